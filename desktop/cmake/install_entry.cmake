# Run by `cmake --install`: installs the desktop entry with its Exec line
# naming the program just installed (so the launcher and the link schemes work
# whether or not the prefix's bin folder is on PATH), then refreshes the
# desktop database of the prefix's applications folder, when the system has
# update-desktop-database, so the entry owns the link schemes at once.
#
# Set beforehand by install(CODE): FERROWS_ENTRY_TEMPLATE (the entry in the
# source tree), FERROWS_ENTRY_STAGE (where the finished entry is written
# before it is installed) and FERROWS_BINDIR (the program's folder, relative
# to the prefix or absolute).

if(IS_ABSOLUTE "${FERROWS_BINDIR}")
  set(program "${FERROWS_BINDIR}/ferrows")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${FERROWS_BINDIR}/ferrows")
endif()

# The program as the first argument of Exec. A path holding a character the
# Desktop Entry rules reserve (space, tab, newline, " ' \ > < ~ | & ; $ * ? #
# ( ) `) is quoted: inside the quotes a backslash goes before " ` $ and \,
# and every backslash is then doubled once more (the value's own escaping).
# Any other path stays bare, as simple launchers (xdg-open without a desktop
# session) take the first word as it stands. Either way % is written %%
# (field codes start with %).
set(exec_program "${program}")
if(program MATCHES "[ \t\n\"'\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" exec_program "${exec_program}")
  string(REPLACE "\"" "\\\"" exec_program "${exec_program}")
  string(REPLACE "`" "\\`" exec_program "${exec_program}")
  string(REPLACE "$" "\\$" exec_program "${exec_program}")
  string(REPLACE "\\" "\\\\" exec_program "${exec_program}")
  set(exec_program "\"${exec_program}\"")
endif()
string(REPLACE "%" "%%" exec_program "${exec_program}")

file(READ "${FERROWS_ENTRY_TEMPLATE}" entry)
# A plain replace: a regular expression's replacement would take the
# backslashes for its own escapes.
string(REPLACE "\nExec=ferrows " "\nExec=${exec_program} " entry "${entry}")
file(WRITE "${FERROWS_ENTRY_STAGE}" "${entry}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
  RENAME ferrows.desktop FILES "${FERROWS_ENTRY_STAGE}")

# A staged install (DESTDIR) is not the live system: its packager refreshes
# the database where the files finally land.
if("$ENV{DESTDIR}" STREQUAL "")
  find_program(update_desktop_database update-desktop-database NO_CACHE)
  if(update_desktop_database)
    execute_process(COMMAND "${update_desktop_database}" "${CMAKE_INSTALL_PREFIX}/share/applications"
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(STATUS "update-desktop-database failed (${status}); the link schemes take effect once it runs")
    endif()
  else()
    message(STATUS "update-desktop-database not found; the link schemes take effect once the desktop database is refreshed")
  endif()
endif()
