// zr4-mkdisc FOLDER OUT.bin [--hidden SECTOR FILE...]
// Makes a raw Mode 2 disc image and its .cue from a folder tree. With
// --hidden, the listed files are also placed in a directory at SECTOR that no
// other directory links to.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/disc_maker.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zr4-mkdisc FOLDER OUT.bin [--hidden SECTOR FILE...]\n");
        return 2;
    }
    std::optional<uint32_t> hidden_sector;
    std::vector<zr4test::HiddenFile> hidden;
    for (int i = 3; i < argc; ++i) {
        if (std::string(argv[i]) == "--hidden" && i + 1 < argc) {
            hidden_sector = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (hidden_sector) {
            std::filesystem::path p = argv[i];
            hidden.push_back({p.filename().string(), zr4test::read_bytes(p)});
        } else {
            std::fprintf(stderr, "zr4-mkdisc: unexpected argument %s\n", argv[i]);
            return 2;
        }
    }
    std::string error;
    if (!zr4test::make_disc(argv[1], argv[2], error, hidden_sector, hidden)) {
        std::fprintf(stderr, "zr4-mkdisc: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
