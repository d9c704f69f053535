// A 128 KiB memory-card image in the console's layout and the small file
// system on it, plus reading and writing image files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zr4 {

// XOR of bytes 0 to 126 of a 128-byte frame.
uint8_t frame_checksum(const uint8_t* frame);
// Stores the check byte at byte 127.
void seal_frame(uint8_t* frame);
// A frame of at least 128 bytes whose byte 127 is its check byte.
bool frame_ok(std::span<const uint8_t> frame);

// A non-owning view over a card image. The caller owns the bytes.
class CardImage {
public:
    static constexpr size_t kSize = 131072;
    static constexpr uint32_t kBlockSize = 8192;
    static constexpr uint32_t kFrameSize = 128;
    static constexpr int kBlocks = 16;
    static constexpr size_t kNameLength = 20;

    // Error numbers.
    static constexpr int kOk = 0;
    static constexpr int kNoSuchFile = 2;
    static constexpr int kExists = 17;
    static constexpr int kNotACard = 19;
    static constexpr int kInvalid = 22;
    static constexpr int kFull = 28;

    struct FileInfo {
        std::string name;
        uint32_t size = 0;
        // Block numbers in chain order; the first is the file's directory frame.
        std::vector<uint8_t> blocks;
    };

    CardImage() = default;
    explicit CardImage(std::span<uint8_t> bytes) : data(bytes) {}

    // Writes an empty formatted card; a view of any other size is left alone.
    void format();
    // Exactly 131072 bytes, "MC" at the start and sound check bytes in frames 0-15.
    bool is_valid() const;

    // The files in directory order (empty unless the view has the card size).
    std::vector<FileInfo> list() const;
    std::optional<FileInfo> find(std::string_view name) const;

    int create(std::string_view name, uint32_t block_count);
    int remove(std::string_view name);
    int rename(std::string_view old_name, std::string_view new_name);

    // Bytes that a file can hold: min(blocks x 8192, size field).
    static uint32_t capacity(const FileInfo& file);
    // Move up to the buffer's length from or to the file at a position; the
    // result is the number of bytes moved (cut at the file's capacity).
    uint32_t read(const FileInfo& file, uint32_t position, std::span<uint8_t> out) const;
    uint32_t write(const FileInfo& file, uint32_t position, std::span<const uint8_t> in);

    // 1 to 20 characters, no zero byte.
    static bool valid_name(std::string_view name);

    std::span<uint8_t> data;

private:
    uint8_t* frame(int n) const { return data.data() + static_cast<size_t>(n) * kFrameSize; }
};

// Reads an image file: 131072 bytes plain, 131136 bytes beginning "VgsM" or
// 134976 bytes beginning "123-456-STD". Anything else, or a file that cannot
// be read, gives no image. The content is not validated.
std::optional<std::vector<uint8_t>> load_card_file(const std::filesystem::path& path);

// Writes the plain image through "<path>.tmp", synced to disk before it is
// renamed over the path. False when anything fails; the old file then stays.
bool save_card_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Whether a card file is there: an error while asking the file system is
// reported as unknown, so that a caller never formats over a file it merely
// failed to look at.
enum class CardFileState { missing, present, unknown };
CardFileState card_file_state(const std::filesystem::path& path);

}  // namespace zr4
