# Writes a file's bytes as a C++ array: cmake -DINPUT=file -DOUTPUT=out.cpp -DNAME=symbol -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}.\n#include <cstddef>\n#include <cstdint>\n"
  "extern const uint8_t ${NAME}[${size}] = {\n${bytes}\n};\n"
  "extern const size_t ${NAME}_size = ${size};\n")
