// zr4-disclist IMAGE [HIDDEN_SECTOR PREFIX]: prints the files of a disc image
// (path, first sector, size) as the disc code reads them.
#include <cstdio>
#include <cstdlib>

#include "disc/disc.h"
#include "disc/iso9660.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: zr4-disclist IMAGE [HIDDEN_SECTOR PREFIX]\n");
        return 2;
    }
    // Opening fails for anything that is not a raw image of 2352-byte sectors.
    auto disc = psxdisc::Disc::open(argv[1]);
    if (!disc) {
        std::fprintf(stderr, "zr4-disclist: %s is not a raw disc image of 2352-byte sectors\n", argv[1]);
        return 1;
    }
    std::printf("%s: %u sectors\n", argv[1], disc->sector_count);
    std::vector<psxdisc::FileEntry> files;
    // Without an ISO9660 volume the listing still goes on to the hidden directory when one is
    // given.
    if (auto root = psxdisc::read_root_directory(*disc)) {
        files = psxdisc::list_files(*disc, root->lba, root->size, "");
    } else {
        std::printf("no ISO9660 volume\n");
    }
    if (argc == 4) {
        // The sector is parsed with base 0, so decimal, 0x hex or leading-0 octal all work. The
        // directory is read as one 2048-byte sector, each path gets PREFIX, and the entries come
        // after the ISO files.
        auto hidden = psxdisc::list_files(*disc, static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)), 2048, argv[3]);
        files.insert(files.end(), hidden.begin(), hidden.end());
    }
    for (const auto& f : files) std::printf("%8u %10u  %s\n", f.lba, f.size, f.path.c_str());
    return 0;
}
