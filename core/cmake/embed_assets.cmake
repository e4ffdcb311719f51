# Writes one embedded file table: a C++ source holding every file under
# ASSET_DIR (names relative to it, "/"-separated) with its bytes and its SHA-256,
# the entries sorted by name in byte order so that lookups can binary-search.
# The table is returned by FUNCTION (a qualified name in NAMESPACE, declared in
# HEADER) as std::span<const ferrows::assets::Asset>, so several tables (the
# Inspector's files, the desktop's page) can live in one program.
#
#   cmake -DTABLE=<name> -DASSET_DIR=<dir> -DOUTPUT=<file.cpp>
#         [-DNAMESPACE=ferrows::assets] [-DFUNCTION=Assets::entries]
#         [-DHEADER=assets/assets.hpp] -P embed_assets.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT TABLE OR NOT ASSET_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "embed_assets: TABLE, ASSET_DIR and OUTPUT are required")
endif()
if(NOT TABLE MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
  message(FATAL_ERROR "embed_assets: TABLE must be an identifier, not '${TABLE}'")
endif()
if(NOT NAMESPACE)
  set(NAMESPACE "ferrows::assets")
endif()
if(NOT FUNCTION)
  set(FUNCTION "Assets::entries")
endif()
if(NOT HEADER)
  set(HEADER "assets/assets.hpp")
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

  string(APPEND data "// ${name}\nconstexpr char k${TABLE}Data${index}[] =\n    \"${hex}\";\n\n")
  string(APPEND entries
    "    ::ferrows::assets::Asset{\"${name}\", std::string_view(k${TABLE}Data${index}, ${size}),\n"
    "          {${digest_list}}, std::nullopt, std::nullopt},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// The ${TABLE} file table, generated at build time by core/cmake/embed_assets.cmake. Do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {

${data}constexpr ::ferrows::assets::Asset k${TABLE}Entries[] = {
${entries}};

}  // namespace

std::span<const ::ferrows::assets::Asset> ${FUNCTION}() noexcept { return k${TABLE}Entries; }

}  // namespace ${NAMESPACE}
")

# Replace the output only on change so that an unchanged table does not recompile.
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
