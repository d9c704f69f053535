// Read access to a raw PlayStation disc image (2352-byte sectors), directly or
// through a cue sheet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace psxdisc {

inline constexpr uint32_t kRawSectorSize = 2352;
inline constexpr uint32_t kDataSectorSize = 2048;
inline constexpr uint32_t kUserDataOffset = 24;

struct CueTrack {
    int32_t number = 0;   // TRACK number, 0 when the word is not a number
    std::string mode;     // mode word exactly as written, e.g. "MODE2/2352"
    int32_t index1 = 0;   // INDEX 01 position in frames
};

struct CueSheet {
    std::string file;             // image file name between the quotes of FILE
    std::vector<CueTrack> tracks; // in file order
};

std::optional<CueSheet> parse_cue_sheet(const std::string& text);

// One open raw image. Reads move a shared stream position, so a Disc serves
// one thread at a time.
class Disc {
public:
    static std::optional<Disc> open(const std::filesystem::path& path);

    Disc(Disc&&) noexcept = default;
    Disc& operator=(Disc&&) noexcept = default;
    Disc(const Disc&) = delete;
    Disc& operator=(const Disc&) = delete;

    bool read_raw_sector(uint32_t lba, uint8_t* out2352);
    bool read_data_sector(uint32_t lba, uint8_t* out2048);
    // `size` bytes of user data starting at `lba`; empty on any failure,
    // including an extent that runs past the end of the image.
    std::vector<uint8_t> read_extent(uint32_t lba, uint32_t size);
    // Bytes 12-19 of the raw sector as a little-endian value; 0 when unreadable.
    uint64_t read_sector_header(uint32_t lba);

    uint32_t sector_count = 0;

private:
    Disc() = default;
    std::ifstream stream_;
};

int32_t bcd_msf_to_lba(uint8_t minute, uint8_t second, uint8_t frame);
void lba_to_bcd_msf(uint32_t lba, uint8_t& minute, uint8_t& second, uint8_t& frame);

}  // namespace psxdisc
