// Writes "PS-X EXE" files for the guest programs of the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zr4test {

struct PsxExeLayout {
    uint32_t pc = 0;
    uint32_t gp = 0;
    uint32_t text_addr = 0;
    uint32_t bss_addr = 0;
    uint32_t bss_size = 0;
    uint32_t stack_addr = 0;  // 0: the loader's default stack
    uint32_t stack_size = 0;
};

// Header of 2048 bytes, then the text padded to a multiple of 2048 bytes.
std::vector<uint8_t> make_psx_exe(const PsxExeLayout& layout, const std::vector<uint8_t>& text);

// Builds an executable from a statically linked little-endian MIPS ELF file:
// the loadable segments become the text, memory past the file data becomes
// the bss, the entry becomes pc and the symbol _gp (when present) gp.
std::optional<std::vector<uint8_t>> elf_to_psx_exe(const std::vector<uint8_t>& elf, std::string& error);

// The value of a symbol in an ELF file's symbol table.
std::optional<uint32_t> elf_symbol(const std::vector<uint8_t>& elf, const std::string& name);

uint32_t le32(const uint8_t* p);
void put_le32(uint8_t* p, uint32_t v);

}  // namespace zr4test
