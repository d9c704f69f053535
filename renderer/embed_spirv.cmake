# Writes OUT: one `extern const uint32_t k_<name>_<stage>[]` with its word count
# for every SPIR-V file in FILES (named <name>.<stage>.spv).
set(text "// Generated from renderer/shaders: SPIR-V of every shader.\n#include <cstddef>\n#include <cstdint>\n\nnamespace zr4::shaders {\n")
foreach(f ${FILES})
  get_filename_component(base "${f}" NAME_WE)
  get_filename_component(full "${f}" NAME)
  string(REGEX REPLACE "\\.spv$" "" full "${full}")
  string(REPLACE "." "_" sym "${full}")
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR words "${n} / 8")
  # SPIR-V is little-endian words: regroup the bytes of each word.
  string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1u," body "${hex}")
  string(APPEND text "extern const uint32_t k_${sym}[] = {${body}};\nextern const size_t k_${sym}_words = ${words};\n")
endforeach()
string(APPEND text "}  // namespace zr4::shaders\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
