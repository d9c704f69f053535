// zr4-ovlcut IN.elf IN.bin SYMBOL OUT.bin: writes a copy of an overlay image
// in which everything from SYMBOL's address on is zero. The result shares the
// code before SYMBOL with the original but lacks the rest, which is how an
// overlay whose code lies inside another overlay's image is made for tests.
#include <cstdio>

#include "tests/support/disc_maker.h"
#include "tests/support/psx_exe_writer.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: zr4-ovlcut IN.elf IN.bin SYMBOL OUT.bin\n");
        return 2;
    }
    const std::vector<uint8_t> elf = zr4test::read_bytes(argv[1]);
    std::vector<uint8_t> image = zr4test::read_bytes(argv[2]);
    auto base = zr4test::elf_symbol(elf, "overlay_entry");
    auto cut = zr4test::elf_symbol(elf, argv[3]);
    if (!base || !cut || *cut < *base || *cut - *base > image.size()) {
        std::fprintf(stderr, "zr4-ovlcut: cannot place %s in %s\n", argv[3], argv[1]);
        return 1;
    }
    std::fill(image.begin() + (*cut - *base), image.end(), 0);
    if (!zr4test::write_file(argv[4], image)) {
        std::fprintf(stderr, "zr4-ovlcut: cannot write %s\n", argv[4]);
        return 1;
    }
    return 0;
}
