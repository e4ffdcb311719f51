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

# The program as one quoted argument of Exec: inside the quotes a backslash
# goes before " ` $ and \, every backslash is then doubled once more (the
# value's own escaping), and % is written %% (field codes start with %).
set(quoted "${program}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")

file(READ "${FERROWS_ENTRY_TEMPLATE}" entry)
string(REGEX REPLACE "\nExec=ferrows " "\nExec=\"${quoted}\" " entry "${entry}")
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
