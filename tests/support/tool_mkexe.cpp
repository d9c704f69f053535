// zr4-mkexe IN.elf OUT.exe [TEMPLATE OUT.toml]: wraps a linked guest program
// as a "PS-X EXE". With a configuration template, also writes the program's
// recompiler configuration with @CODE_END@ replaced by the end of its code
// (the symbol __text_end) and every @SYM:name@ by the address of the symbol
// name.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "tests/support/disc_maker.h"
#include "tests/support/psx_exe_writer.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: zr4-mkexe IN.elf OUT.exe [TEMPLATE OUT.toml]\n");
        return 2;
    }
    std::string error;
    const std::vector<uint8_t> elf = zr4test::read_bytes(argv[1]);
    auto exe = zr4test::elf_to_psx_exe(elf, error);
    if (!exe) {
        std::fprintf(stderr, "zr4-mkexe: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    if (!zr4test::write_file(argv[2], *exe)) {
        std::fprintf(stderr, "zr4-mkexe: cannot write %s\n", argv[2]);
        return 1;
    }
    if (argc == 5) {
        auto text_end = zr4test::elf_symbol(elf, "__text_end");
        if (!text_end) {
            std::fprintf(stderr, "zr4-mkexe: %s has no __text_end symbol\n", argv[1]);
            return 1;
        }
        const std::vector<uint8_t> tmpl = zr4test::read_bytes(argv[3]);
        std::string text(tmpl.begin(), tmpl.end());
        auto hex = [](uint32_t v) {
            char value[16];
            std::snprintf(value, sizeof value, "0x%08X", v);
            return std::string(value);
        };
        for (size_t pos; (pos = text.find("@CODE_END@")) != std::string::npos;) text.replace(pos, 10, hex(*text_end));
        for (size_t pos; (pos = text.find("@SYM:")) != std::string::npos;) {
            const size_t end = text.find('@', pos + 5);
            const std::string name = text.substr(pos + 5, end == std::string::npos ? std::string::npos : end - pos - 5);
            auto address = end == std::string::npos ? std::nullopt : zr4test::elf_symbol(elf, name);
            if (!address) {
                std::fprintf(stderr, "zr4-mkexe: %s: no symbol %s for %s\n", argv[1], name.c_str(), argv[3]);
                return 1;
            }
            text.replace(pos, end + 1 - pos, hex(*address));
        }
        if (!zr4test::write_text(argv[4], text)) {
            std::fprintf(stderr, "zr4-mkexe: cannot write %s\n", argv[4]);
            return 1;
        }
    }
    return 0;
}
