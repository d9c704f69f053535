/*
 * Reads cue sheets and raw 2352-byte-sector images, and converts sector addresses. Disc::open
 * parses an optional cue sheet to find the image beside it, checks the image size and keeps one
 * open stream. read_raw_sector is the only place that seeks and reads that stream; the
 * data-sector, extent and header reads all go through it. The two MSF helpers map BCD
 * minute:second:frame to a sector number and back, with a 150-frame lead-in.
 */
#include "disc/disc.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <system_error>

namespace psxdisc {

namespace {

// Splits on whitespace only and ignores quotes, so a quoted name containing spaces spans several
// words.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

// Takes the decimal prefix of the word ("01" gives 1, "3x" gives 3); false only when no digits
// start it.
bool parse_int(const std::string& word, int32_t& out) {
    if (word.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(word.c_str(), &end, 10);
    if (end == word.c_str()) return false;
    out = static_cast<int32_t>(v);
    return true;
}

}  // namespace

std::optional<CueSheet> parse_cue_sheet(const std::string& text) {
    CueSheet sheet;
    bool have_file = false;
    size_t start = 0;
    // Using <= means a last line without a newline, or an empty text, is still handled; start is
    // then set past the end to stop the loop.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = (end == std::string::npos) ? text.size() + 1 : end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();

        std::vector<std::string> words = split_words(line);
        if (words.empty()) continue;
        std::string keyword = words[0];
        // Keywords match in any letter case.
        for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

        if (keyword == "FILE") {
            size_t first = line.find('"');
            size_t last = line.rfind('"');
            // A second FILE, or a line with fewer than two quotes, rejects the whole sheet.
            if (have_file || first == std::string::npos || first == last) return std::nullopt;
            sheet.file = line.substr(first + 1, last - first - 1);
            have_file = true;
        } else if (keyword == "TRACK") {
            CueTrack track;
            // A missing or non-numeric number leaves 0.
            if (words.size() > 1 && !parse_int(words[1], track.number)) track.number = 0;
            if (words.size() > 2) track.mode = words[2];
            sheet.tracks.push_back(track);
        } else if (keyword == "INDEX") {
            // INDEX lines before any TRACK, and indexes other than 01, are ignored, but an INDEX
            // 01 with a bad time rejects the sheet.
            if (sheet.tracks.empty()) continue;
            int32_t number = -1;
            if (words.size() < 2 || !parse_int(words[1], number) || number != 1) continue;
            int m = 0, s = 0, f = 0;
            if (words.size() < 3 || std::sscanf(words[2].c_str(), "%d:%d:%d", &m, &s, &f) != 3)
                return std::nullopt;
            // There are 75 frames per second, so "00:02:16" gives (0*60+2)*75+16 = 166.
            sheet.tracks.back().index1 = (m * 60 + s) * 75 + f;
        }
    }
    // Requiring at least one track is also what makes tracks.front() in Disc::open valid.
    if (sheet.file.empty() || sheet.tracks.empty()) return std::nullopt;
    return sheet;
}

std::optional<Disc> Disc::open(const std::filesystem::path& path) {
    std::filesystem::path image = path;
    std::string ext = path.extension().string();
    if (ext == ".cue" || ext == ".CUE") {
        std::ifstream cue(path, std::ios::binary);
        if (!cue) return std::nullopt;
        std::ostringstream text;
        text << cue.rdbuf();
        std::optional<CueSheet> sheet = parse_cue_sheet(text.str());
        // Only a sheet whose first track is MODE2/2352 is accepted.
        if (!sheet || sheet->tracks.front().mode != "MODE2/2352") return std::nullopt;
        // The name is taken as UTF-8 and resolved against the cue sheet's folder.
        const std::u8string name(sheet->file.begin(), sheet->file.end());
        image = path.parent_path() / std::filesystem::path(name);
    }
    std::error_code ec;
    uintmax_t size = std::filesystem::file_size(image, ec);
    // An image whose size is not a whole number of raw sectors is refused.
    if (ec || size % kRawSectorSize != 0) return std::nullopt;
    Disc disc;
    disc.stream_.open(image, std::ios::binary);
    if (!disc.stream_) return std::nullopt;
    disc.sector_count = static_cast<uint32_t>(size / kRawSectorSize);
    return disc;
}

bool Disc::read_raw_sector(uint32_t lba, uint8_t* out2352) {
    if (lba >= sector_count) return false;
    // Clears the eof or fail state left by an earlier short read; otherwise seekg and read would
    // keep failing.
    stream_.clear();
    stream_.seekg(static_cast<std::streamoff>(static_cast<uint64_t>(lba) * kRawSectorSize));
    stream_.read(reinterpret_cast<char*>(out2352), kRawSectorSize);
    return static_cast<bool>(stream_);
}

bool Disc::read_data_sector(uint32_t lba, uint8_t* out2048) {
    uint8_t raw[kRawSectorSize];
    if (!read_raw_sector(lba, raw)) return false;
    // The user data follows the 24-byte sync, header and subheader area of a Mode 2 Form 1 sector.
    std::memcpy(out2048, raw + kUserDataOffset, kDataSectorSize);
    return true;
}

std::vector<uint8_t> Disc::read_extent(uint32_t lba, uint32_t size) {
    if (size == 0) return {};
    // The size comes from the disc itself: make sure the extent lies inside
    // the image before reserving anything.
    uint64_t sectors = (static_cast<uint64_t>(size) + kDataSectorSize - 1) / kDataSectorSize;
    // For example, size 5000 needs 3 sectors, read as 2048 + 2048 + 904 bytes.
    if (static_cast<uint64_t>(lba) + sectors > sector_count) return {};
    std::vector<uint8_t> out;
    out.reserve(size);
    uint8_t data[kDataSectorSize];
    for (uint64_t i = 0; out.size() < size; ++i) {
        if (!read_data_sector(static_cast<uint32_t>(lba + i), data)) return {};
        size_t take = std::min<size_t>(kDataSectorSize, size - out.size());
        out.insert(out.end(), data, data + take);
    }
    return out;
}

uint64_t Disc::read_sector_header(uint32_t lba) {
    uint8_t raw[kRawSectorSize] = {};
    read_raw_sector(lba, raw);
    uint64_t v = 0;
    // Walks bytes 19 down to 12, so byte 12 ends up in the low bits.
    for (int i = 7; i >= 0; --i) v = (v << 8) | raw[12 + i];
    return v;
}

int32_t bcd_msf_to_lba(uint8_t minute, uint8_t second, uint8_t frame) {
    // Converts a nibble pair to binary: 0x16 gives 22 - 6 = 16.
    auto bcd = [](uint8_t x) { return static_cast<int32_t>(x - (x / 16) * 6); };
    // There are 4500 frames per minute; 00:02:00 gives 150 - 150 = 0.
    return bcd(minute) * 4500 + bcd(second) * 75 + bcd(frame) - 150;
}

void lba_to_bcd_msf(uint32_t lba, uint8_t& minute, uint8_t& second, uint8_t& frame) {
    auto to_bcd = [](uint32_t x) {
        uint8_t v = static_cast<uint8_t>(x);
        return static_cast<uint8_t>(v + (v / 10) * 6);
    };
    // Adds the 150-frame lead-in back, so LBA 0 becomes 00:02:00, encoded 0x00, 0x02, 0x00.
    uint32_t a = lba + 150;
    minute = to_bcd(a / 4500);
    second = to_bcd((a / 75) % 60);
    frame = to_bcd(a % 75);
}

}  // namespace psxdisc
