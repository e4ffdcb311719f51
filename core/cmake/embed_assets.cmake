# Writes the embedded file table: one C++ source holding every file under
# ASSET_DIR (names relative to it, "/"-separated) with its bytes and its SHA-256,
# the entries sorted by name in byte order so that lookups can binary-search.
#
#   cmake -DASSET_DIR=<dir> -DOUTPUT=<file.cpp> [-DTABLE=<name> -DHEADER=<h>] -P embed_assets.cmake
#
# Without TABLE the file defines the Inspector's ferrows::assets::Assets::entries().
# With TABLE it defines the function of that fully qualified name, declared in
# HEADER as `std::span<const ferrows::assets::Asset> TABLE() noexcept;`, so a
# program can carry a second table of its own.
cmake_minimum_required(VERSION 3.25)

if(NOT ASSET_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "embed_assets: ASSET_DIR and OUTPUT are required")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ASSET_DIR}" "${ASSET_DIR}/*")
# STRING order with CASE SENSITIVE is std::string's operator<, i.e. byte order.
list(SORT files COMPARE STRING CASE SENSITIVE)

# 64 bytes per source line keep the generated file readable by editors.
string(REPEAT "[0-9a-f]" 128 line_of_hex)

set(data "")
set(entries "")
set(index 0)
foreach(name IN LISTS files)
  file(READ "${ASSET_DIR}/${name}" hex HEX)
  file(SHA256 "${ASSET_DIR}/${name}" digest)
  file(SIZE "${ASSET_DIR}/${name}" size)

  string(REGEX REPLACE "(${line_of_hex})" "\\1\"\n    \"" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " digest_list "${digest}")

  string(APPEND data "// ${name}\nconstexpr char kData${index}[] =\n    \"${hex}\";\n\n")
  string(APPEND entries
    "    Asset{\"${name}\", std::string_view(kData${index}, ${size}),\n"
    "          {${digest_list}}, std::nullopt, std::nullopt},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(TABLE)
  set(include_line "#include \"${HEADER}\"")
  set(definition "std::span<const ferrows::assets::Asset> ${TABLE}() noexcept { return ferrows::assets::kEntries; }")
else()
  set(include_line "#include \"assets/assets.hpp\"")
  set(definition "namespace ferrows::assets {\nstd::span<const Asset> Assets::entries() noexcept { return kEntries; }\n}  // namespace ferrows::assets")
endif()

set(text "// Generated at build time by core/cmake/embed_assets.cmake. Do not edit.
${include_line}

namespace ferrows::assets {
namespace {

${data}constexpr Asset kEntries[] = {
${entries}};

}  // namespace
}  // namespace ferrows::assets

${definition}
")

# Replace the output only on change so that an unchanged table does not recompile.
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
