# Helpers that declare the core's modules: one folder under src/ = one static
# library named ferrows_<folder>, whose headers form its public header set.
#
#   ferrows_module(<name> [NO_PCH] [PUBLIC <deps>...] [PRIVATE <deps>...])
#
# PUBLIC lists what the module's headers include (other modules or packages),
# PRIVATE what only its .cpp files use. A module lists only modules below it,
# so an include that runs upward fails to link.
set(FERROWS_CORE_SRC ${CMAKE_CURRENT_LIST_DIR}/../src)
cmake_path(NORMAL_PATH FERROWS_CORE_SRC)

function(ferrows_module name)
  cmake_parse_arguments(PARSE_ARGV 1 M "NO_PCH" "" "PUBLIC;PRIVATE")
  set(target ferrows_${name})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${FERROWS_CORE_SRC}/${name}/*.cpp)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${FERROWS_CORE_SRC}/${name}/*.hpp)
  add_library(${target} STATIC ${sources})
  target_sources(${target} PUBLIC FILE_SET HEADERS BASE_DIRS ${FERROWS_CORE_SRC} FILES ${headers})
  target_link_libraries(${target} PUBLIC ferrows_defaults ${M_PUBLIC} PRIVATE ${M_PRIVATE})
  if(NOT M_NO_PCH)
    target_precompile_headers(${target} REUSE_FROM ferrows_pch)
  endif()
endfunction()

# A second build of a module's sources with extra compile and link options
# (a sanitizer), as ferrows_<name>_<suffix>. Only for modules that link no
# other module: the copy links the same packages, not instrumented copies of
# lower modules.
function(ferrows_module_variant name suffix)
  set(options ${ARGN})
  get_target_property(sources ferrows_${name} SOURCES)
  get_target_property(libs ferrows_${name} LINK_LIBRARIES)
  foreach(lib IN LISTS libs)
    if(lib MATCHES "^ferrows_" AND NOT lib STREQUAL "ferrows_defaults")
      message(FATAL_ERROR "ferrows_module_variant: ferrows_${name} links ${lib}")
    endif()
  endforeach()
  set(target ferrows_${name}_${suffix})
  add_library(${target} STATIC EXCLUDE_FROM_ALL ${sources})
  target_link_libraries(${target} PUBLIC ${libs})
  target_compile_options(${target} PUBLIC ${options})
  target_link_options(${target} PUBLIC ${options})
endfunction()
