# Run by `cmake --install`: writes the application-menu entry zelvar.desktop into
# PREFIX/share/applications with Exec naming the installed program by its absolute path, since
# the prefix is known only now (--prefix) and a menu's session may not have PREFIX/bin on its
# search path. The template is ZELVAR_DESKTOP_TEMPLATE; the entry is written to
# ZELVAR_DESKTOP_OUT before it is installed.

set(program "${CMAKE_INSTALL_PREFIX}/bin/zelvar")
if(program MATCHES "[\r\n]")
    message(FATAL_ERROR "The installation prefix holds a line break; a menu entry cannot name it")
endif()
# A path of plain characters stands as it is. Any other is quoted for Exec (", `, $ and \
# escaped inside double quotes), and a backslash is escaped once more for the value itself.
if(program MATCHES "^[A-Za-z0-9/._+-]+$")
    set(exec "${program}")
else()
    string(REPLACE "\\" "\\\\" exec "${program}")
    string(REPLACE "\"" "\\\"" exec "${exec}")
    string(REPLACE "`" "\\`" exec "${exec}")
    string(REPLACE "$" "\\$" exec "${exec}")
    string(REPLACE "\\" "\\\\" exec "\"${exec}\"")
endif()
# A percent sign would start a field code.
string(REPLACE "%" "%%" exec "${exec}")

file(READ "${ZELVAR_DESKTOP_TEMPLATE}" text)
string(REPLACE "@ZELVAR_EXEC@" "${exec}" text "${text}")
file(WRITE "${ZELVAR_DESKTOP_OUT}" "${text}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${ZELVAR_DESKTOP_OUT}")
