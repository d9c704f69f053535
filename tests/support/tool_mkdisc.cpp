// zr4-mkdisc FOLDER OUT.bin [--data LBA COUNT]... [--xa-tone LBA COUNT HZ]... [--hidden SECTOR FILE...]
// Makes a raw Mode 2 disc image and its .cue from a folder tree.
// --data places COUNT data sectors of a known pattern from LBA on;
// --xa-tone places COUNT XA audio sectors from LBA on, every 8th a stereo
// sine of HZ in file 1 channel 0 and the others silence in channel 1.
// With --hidden, the listed files are also placed in a directory at SECTOR
// that no other directory links to (it must come last).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/disc_maker.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: zr4-mkdisc FOLDER OUT.bin [--data LBA COUNT]... [--xa-tone LBA COUNT HZ]... "
                     "[--hidden SECTOR FILE...]\n");
        return 2;
    }
    std::optional<uint32_t> hidden_sector;
    std::vector<zr4test::HiddenFile> hidden;
    std::vector<zr4test::ExtraSectors> extra;
    auto number = [](const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 0)); };
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!hidden_sector && arg == "--data" && i + 2 < argc) {
            zr4test::ExtraSectors e;
            e.lba = number(argv[++i]);
            e.count = number(argv[++i]);
            extra.push_back(e);
        } else if (!hidden_sector && arg == "--xa-tone" && i + 3 < argc) {
            zr4test::ExtraSectors e;
            e.kind = zr4test::ExtraSectors::kXaTone;
            e.lba = number(argv[++i]);
            e.count = number(argv[++i]);
            e.hz = std::strtod(argv[++i], nullptr);
            extra.push_back(e);
        } else if (arg == "--hidden" && i + 1 < argc) {
            hidden_sector = number(argv[++i]);
        } else if (hidden_sector) {
            std::filesystem::path p = argv[i];
            hidden.push_back({p.filename().string(), zr4test::read_bytes(p)});
        } else {
            std::fprintf(stderr, "zr4-mkdisc: unexpected argument %s\n", argv[i]);
            return 2;
        }
    }
    std::string error;
    if (!zr4test::make_disc(argv[1], argv[2], error, hidden_sector, hidden, extra)) {
        std::fprintf(stderr, "zr4-mkdisc: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
