// The two views through which the machine core reads the disc image: the
// 2048-byte user data as one byte stream, and whole raw 2352-byte sectors.
// The disc index and the state codec read through DiscStream, the CD-ROM
// controller through SectorSource; DiscBytes and DiscSource are the host's
// implementations over an open image.
#pragma once

#include <cstdint>

namespace psxdisc {
class Disc;
}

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

namespace zr4::host {

// The disc's 2048-byte user data as one byte stream (Mode 2 Form 1 sectors).
// Holds only the disc, which must outlive it; one thread at a time.
class DiscBytes final : public DiscStream {
public:
    explicit DiscBytes(psxdisc::Disc* disc) : disc_(disc) {}

    uint64_t size() override;
    bool read(uint64_t offset, uint8_t* data, uint64_t length) override;

private:
    psxdisc::Disc* disc_;
};

// Whole raw sectors of the disc, for the CD-ROM controller.
class DiscSource final : public SectorSource {
public:
    explicit DiscSource(psxdisc::Disc* disc) : disc_(disc) {}

    uint32_t sector_count() override;
    bool read_sector(uint32_t lba, uint8_t* buffer) override;

private:
    psxdisc::Disc* disc_;
};

}  // namespace zr4::host
