// zr4-mkexe IN.elf OUT.exe: wraps a linked guest program as a "PS-X EXE".
#include <cstdio>

#include "tests/support/disc_maker.h"
#include "tests/support/psx_exe_writer.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zr4-mkexe IN.elf OUT.exe\n");
        return 2;
    }
    std::string error;
    auto exe = zr4test::elf_to_psx_exe(zr4test::read_bytes(argv[1]), error);
    if (!exe) {
        std::fprintf(stderr, "zr4-mkexe: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    if (!zr4test::write_file(argv[2], *exe)) {
        std::fprintf(stderr, "zr4-mkexe: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
