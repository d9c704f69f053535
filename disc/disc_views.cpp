/*
 * Adapts one open Disc to both reading interfaces; both go through read_raw_sector and share its
 * stream.
 */
#include "disc/disc_views.h"

#include <algorithm>

#include "disc/disc.h"

namespace zr4::host {

uint64_t DiscBytes::size() { return static_cast<uint64_t>(disc_->sector_count) * psxdisc::kDataSectorSize; }

bool DiscBytes::read(uint64_t offset, uint8_t* data, uint64_t length) {
    const uint64_t total = size();
    // Written as length > total - offset so that offset + length cannot overflow.
    if (offset > total || length > total - offset) return false;
    uint8_t sector[psxdisc::kRawSectorSize];
    while (length > 0) {
        const uint64_t lba = offset / psxdisc::kDataSectorSize;
        const uint64_t within = offset % psxdisc::kDataSectorSize;
        if (!disc_->read_raw_sector(static_cast<uint32_t>(lba), sector)) return false;
        // For example, offset 3000 and length 2000 take 1096 bytes of sector 1 from byte 952, then
        // 904 bytes of sector 2.
        const uint64_t n = std::min<uint64_t>(psxdisc::kDataSectorSize - within, length);
        std::copy_n(sector + psxdisc::kUserDataOffset + within, n, data);
        offset += n;
        data += n;
        length -= n;
    }
    return true;
}

uint32_t DiscSource::sector_count() { return disc_->sector_count; }

bool DiscSource::read_sector(uint32_t lba, uint8_t* buffer) { return disc_->read_raw_sector(lba, buffer); }

}  // namespace zr4::host
