/*
 * Reads and edits a memory-card image through the span CardImage::data. Frame 0 is a header marked
 * 'MC'. Frames 1 to 15 are directory entries: byte 0 holds a state, bytes 4 to 7 a size, bytes 8
 * and 9 a link and bytes from 10 a name, and every frame ends with an XOR check byte. list walks
 * the link chains into FileInfo records, which find, remove, rename, read and write use as their
 * view of a file. All edits go straight into the span, and the file functions move whole images
 * between disk files of three layouts.
 */
#include "runtime/card_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/platform.h"

namespace zr4 {

namespace {

// These are the states in byte 0 of a directory frame. remove writes 0xA1 to 0xA3, which create
// also treats as free.
constexpr uint8_t kStateFree = 0xA0;
constexpr uint8_t kStateFirst = 0x51;
constexpr uint8_t kStateMiddle = 0x52;
constexpr uint8_t kStateLast = 0x53;
// This link value ends a chain; any other link holds the next block number minus 1.
constexpr uint16_t kNoLink = 0xFFFF;

// Little-endian, whatever the host's byte order.
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The name starts at byte 10 and runs to a zero byte or to kNameLength bytes, so a full-length
// name needs no terminator.
std::string frame_name(const uint8_t* frame) {
    const char* name = reinterpret_cast<const char*>(frame + 10);
    size_t n = 0;
    while (n < CardImage::kNameLength && name[n] != '\0') ++n;
    return std::string(name, n);
}

// The three image file layouts: file size, magic and header length.
struct Layout {
    uint64_t file_size;
    const char* magic;
    size_t header;
};
// Each file size equals its header length plus 131072 bytes; a file matches a layout only by exact
// size and its magic bytes.
constexpr Layout kLayouts[] = {
    {131072, "", 0},
    {131136, "VgsM", 64},
    {134976, "123-456-STD", 3904},
};

}  // namespace

// XOR of bytes 0 to 126; a sealed frame stores it in byte 127.
uint8_t frame_checksum(const uint8_t* frame) {
    uint8_t x = 0;
    for (int i = 0; i < 127; ++i) x ^= frame[i];
    return x;
}

void seal_frame(uint8_t* frame) { frame[127] = frame_checksum(frame); }

// A frame shorter than 128 bytes is never accepted.
bool frame_ok(std::span<const uint8_t> frame) {
    return frame.size() >= 128 && frame[127] == frame_checksum(frame.data());
}

void CardImage::format() {
    // An image of the wrong size is left untouched. Otherwise every frame written below is sealed,
    // and frame 63 gets a copy of the header.
    if (data.size() != kSize) return;
    std::fill(data.begin(), data.end(), uint8_t{0});
    uint8_t* header = frame(0);
    header[0] = 'M';
    header[1] = 'C';
    seal_frame(header);
    for (int n = 1; n <= 15; ++n) {
        uint8_t* f = frame(n);
        f[0] = kStateFree;
        put16(f + 8, kNoLink);
        seal_frame(f);
    }
    for (int n = 16; n <= 35; ++n) {
        uint8_t* f = frame(n);
        put32(f, 0xFFFFFFFFu);
        seal_frame(f);
    }
    std::memcpy(frame(63), header, kFrameSize);
}

// Checks the size, the 'MC' mark and the check bytes of frames 0 to 15 only; later frames and the
// chains are not examined.
bool CardImage::is_valid() const {
    if (data.size() != kSize) return false;
    if (data[0] != 'M' || data[1] != 'C') return false;
    for (int n = 0; n <= 15; ++n)
        if (!frame_ok(data.subspan(static_cast<size_t>(n) * kFrameSize, kFrameSize))) return false;
    return true;
}

std::vector<CardImage::FileInfo> CardImage::list() const {
    std::vector<FileInfo> files;
    if (data.size() != kSize) return files;
    for (int n = 1; n <= 15; ++n) {
        const uint8_t* f = frame(n);
        // Only first-block frames start a file; middle, last and deleted frames are reached
        // through links.
        if (f[0] != kStateFirst) continue;
        FileInfo info;
        info.name = frame_name(f);
        info.size = get32(f + 4);
        // Links are followed whatever the state of the frame they reach; the
        // cap of 15 blocks ends a chain that loops.
        int block = n;
        for (;;) {
            info.blocks.push_back(static_cast<uint8_t>(block));
            if (info.blocks.size() >= 15) break;
            const uint16_t link = get16(frame(block) + 8);
            // A link above 14 ends the chain, kNoLink among them; a link of 4 continues to block
            // 5.
            if (link > 14) break;
            block = link + 1;
        }
        files.push_back(std::move(info));
    }
    return files;
}

// Returns the first file of that name in directory order.
std::optional<CardImage::FileInfo> CardImage::find(std::string_view name) const {
    for (FileInfo& file : list())
        if (file.name == name) return std::move(file);
    return std::nullopt;
}

// Refuses empty names, names longer than kNameLength and names containing a zero byte.
bool CardImage::valid_name(std::string_view name) {
    return !name.empty() && name.size() <= kNameLength && name.find('\0') == std::string_view::npos;
}

int CardImage::create(std::string_view name, uint32_t block_count) {
    if (!is_valid()) return kNotACard;
    // Errors come out in this order: not a card, bad name or count, name taken, not enough free
    // blocks. Nothing changes until all checks pass.
    if (!valid_name(name) || block_count < 1 || block_count > 15) return kInvalid;
    if (find(name)) return kExists;
    std::vector<int> blocks;
    for (int n = 1; n <= 15 && blocks.size() < block_count; ++n)
        if ((frame(n)[0] & 0xFC) == kStateFree) blocks.push_back(n);
    if (blocks.size() < block_count) return kFull;

    for (size_t i = 0; i < blocks.size(); ++i) {
        uint8_t* f = frame(blocks[i]);
        std::memset(f, 0, kFrameSize);
        const bool last = i + 1 == blocks.size();
        if (i == 0) {
            f[0] = kStateFirst;
            // The stored size is the full block space, block_count * kBlockSize.
            put32(f + 4, block_count * kBlockSize);
            std::memcpy(f + 10, name.data(), name.size());
        } else {
            f[0] = last ? kStateLast : kStateMiddle;
        }
        // Each link names the next chosen block minus 1. Example: blocks 3 and 5 give frame 3 a
        // link of 4 and frame 5 kNoLink.
        put16(f + 8, last ? kNoLink : static_cast<uint16_t>(blocks[i + 1] - 1));
        seal_frame(f);
        std::memset(data.data() + static_cast<size_t>(blocks[i]) * kBlockSize, 0, kBlockSize);
    }
    return kOk;
}

int CardImage::remove(std::string_view name) {
    if (!is_valid()) return kNotACard;
    const std::optional<FileInfo> file = find(name);
    if (!file) return kNoSuchFile;
    for (uint8_t block : file->blocks) {
        uint8_t* f = frame(block);
        // Only the state byte changes, while name, size and links stay. list skips the entry from
        // then on, and create treats it as free.
        f[0] = f[0] == kStateFirst ? 0xA1 : f[0] == kStateMiddle ? 0xA2 : 0xA3;
        seal_frame(f);
    }
    return kOk;
}

int CardImage::rename(std::string_view old_name, std::string_view new_name) {
    if (!is_valid()) return kNotACard;
    if (!valid_name(new_name)) return kInvalid;
    const std::optional<FileInfo> file = find(old_name);
    if (!file) return kNoSuchFile;
    // Renaming a file to its own name is allowed and just rewrites that name.
    if (new_name != old_name && find(new_name)) return kExists;
    uint8_t* f = frame(file->blocks.front());
    // The whole name field is cleared first, so no bytes of a longer old name remain.
    std::memset(f + 10, 0, kNameLength);
    std::memcpy(f + 10, new_name.data(), new_name.size());
    seal_frame(f);
    return kOk;
}

uint32_t CardImage::capacity(const FileInfo& file) {
    // Bounded by both the chain's block space and the stored size, so a chain cut short by list
    // lowers the capacity.
    const uint64_t by_blocks = static_cast<uint64_t>(file.blocks.size()) * kBlockSize;
    return static_cast<uint32_t>(std::min<uint64_t>(by_blocks, file.size));
}

namespace {

// Calls copy(image offset, buffer offset, length) for each piece of a file
// range; pieces never cross a block boundary.
template <typename Copy>
uint32_t for_each_piece(const CardImage::FileInfo& file, uint32_t position, size_t length, Copy copy) {
    const uint32_t cap = CardImage::capacity(file);
    if (position >= cap) return 0;
    // Example: position kBlockSize - 16 with length 48 gives a 16-byte piece at the end of
    // blocks[0] and a 32-byte piece at the start of blocks[1].
    const uint32_t total = static_cast<uint32_t>(std::min<uint64_t>(cap - position, length));
    uint32_t done = 0;
    while (done < total) {
        const uint32_t at = position + done;
        const uint32_t offset = at % CardImage::kBlockSize;
        const uint32_t piece = std::min(CardImage::kBlockSize - offset, total - done);
        const size_t image_offset =
            static_cast<size_t>(file.blocks[at / CardImage::kBlockSize]) * CardImage::kBlockSize + offset;
        copy(image_offset, done, piece);
        done += piece;
    }
    return total;
}

bool blocks_in_image(const CardImage::FileInfo& file) {
    // Block numbers outside 1 to 15 are refused before any copy uses them to index the image.
    for (uint8_t block : file.blocks)
        if (block < 1 || block > 15) return false;
    return true;
}

}  // namespace

uint32_t CardImage::read(const FileInfo& file, uint32_t position, std::span<uint8_t> out) const {
    // A wrong-sized image or a bad block list reads nothing; otherwise the result is the byte
    // count copied, at most out.size().
    if (data.size() != kSize || !blocks_in_image(file)) return 0;
    return for_each_piece(file, position, out.size(), [&](size_t image, uint32_t buffer, uint32_t n) {
        std::memcpy(out.data() + buffer, data.data() + image, n);
    });
}

uint32_t CardImage::write(const FileInfo& file, uint32_t position, std::span<const uint8_t> in) {
    // This is the same bound as read, copying from in into the image.
    if (data.size() != kSize || !blocks_in_image(file)) return 0;
    return for_each_piece(file, position, in.size(), [&](size_t image, uint32_t buffer, uint32_t n) {
        std::memcpy(data.data() + image, in.data() + buffer, n);
    });
}

// ---------------------------------------------------------------------------
// Image files

std::optional<std::vector<uint8_t>> load_card_file(const std::filesystem::path& path) {
    std::error_code ec;
    // Anything but a regular file, including a missing one, gives nullopt.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
#ifdef _WIN32
    std::FILE* f = _wfopen(path.c_str(), L"rb");
#else
    std::FILE* f = std::fopen(path.c_str(), "rb");
#endif
    if (!f) return std::nullopt;
    // Only files of one of the three layout sizes are read, so a large file
    // never becomes a large allocation. One byte more is asked for than the
    // largest layout holds to see a file that is longer.
    std::vector<uint8_t> bytes(134976 + 1);
    // A file longer than 134976 bytes fills the whole buffer, so got then matches no layout size.
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::nullopt;
    // The first layout whose size and magic both match wins; its header is skipped and the next
    // kSize bytes are returned.
    for (const Layout& layout : kLayouts) {
        if (got != layout.file_size) continue;
        const size_t magic = std::strlen(layout.magic);
        if (std::memcmp(bytes.data(), layout.magic, magic) != 0) continue;
        return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(layout.header),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(layout.header + CardImage::kSize));
    }
    return std::nullopt;
}

bool save_card_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    std::error_code ec;
    // Directory creation errors are not checked here; a directory that is still missing makes the
    // open below fail.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    // The data goes to path plus ".tmp" and is renamed over path only after a successful write.
    std::filesystem::path temp = path;
    temp += ".tmp";
#ifdef _WIN32
    std::FILE* f = _wfopen(temp.c_str(), L"wb");
#else
    std::FILE* f = std::fopen(temp.c_str(), "wb");
#endif
    if (!f) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Player data: flushed and synced to disk before the rename, so the card
    // file never names content that is still in flight.
    ok = zr4app::finish_replacement_file(f, ok);
    if (!ok) return false;
    // If the rename fails, the temporary file is removed and the existing card file is left as it
    // was.
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return false;
    }
    return true;
}

CardFileState card_file_state(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    // not_found is tested before ec, because status also sets ec for a missing path.
    if (status.type() == std::filesystem::file_type::not_found) return CardFileState::missing;
    // Other errors, or a type that cannot be told, give unknown rather than present.
    if (ec || status.type() == std::filesystem::file_type::none ||
        status.type() == std::filesystem::file_type::unknown)
        return CardFileState::unknown;
    return CardFileState::present;
}

}  // namespace zr4
