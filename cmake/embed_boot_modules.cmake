# Writes OUTPUT, the source of the boot-module table: one byte array per
# module file DIR/<name>.qmb of MODULES, and the table of entries in the
# order of MODULES, ended by an entry without a name.
#   cmake -DOUTPUT=<file.cpp> -DDIR=<dir> -DMODULES=<a;b;...> -P embed_boot_modules.cmake
set(text "// Generated from the assembled boot modules; do not edit.\n#include \"sys/posix/qrts_preload.h\"\n\n")
set(entries "")
foreach(name ${MODULES})
  file(READ ${DIR}/${name}.qmb hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  string(APPEND text "alignas(8) static const byte ${name}_bytes[] = {\n${bytes}};\n\n")
  string(APPEND entries "    {\"${name}\", ${size}, ${name}_bytes},\n")
endforeach()
string(APPEND text "const QrtsPreloaded qrts_boot_table[] = {\n${entries}    {nullptr, 0, nullptr},\n};\n")
file(WRITE ${OUTPUT} "${text}")
