// The two views through which the machine core reads the disc image: the
// 2048-byte user data as one byte stream, and whole raw 2352-byte sectors.
// Header-only: the disc library's index and state codec read through
// DiscStream without linking the runtime.
#pragma once

#include <cstdint>

namespace zr4 {

class DiscStream {
public:
    virtual ~DiscStream() = default;
    // Number of user-data bytes.
    virtual uint64_t size() = 0;
    // Copies [offset, offset + length); true when the whole range was copied.
    virtual bool read(uint64_t offset, uint8_t* data, uint64_t length) = 0;
};

struct SectorSource {
    static constexpr uint32_t kSectorBytes = 2352;

    virtual ~SectorSource() = default;
    virtual uint32_t sector_count() = 0;
    // Reads raw sector `lba` into a 2352-byte buffer.
    virtual bool read_sector(uint32_t lba, uint8_t* buffer) = 0;
};

}  // namespace zr4
