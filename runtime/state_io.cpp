/*
 * Serializes state into tagged, versioned sections and wraps the result in a checksummed,
 * zstd-compressed container that can be written to a file. StateIo has two modes. Writing appends
 * to buffer, and end_section back-patches each section's length. Reading walks a span, finds
 * sections by tag and bounds every read by the innermost open section's end. The container adds a
 * 40-byte header with magic, format version, encoding, identity, both sizes and a CRC-32 of the
 * uncompressed payload. write_state_file stores the bytes through a temporary file that is renamed
 * over the target.
 */
#include "runtime/state_io.h"

#include "base/platform.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

namespace zr4 {

namespace {

// Header layout: magic at 0, format version at 4, encoding at 8, identity at 12, payload size at
// 20, raw size at 28 and CRC at 36. The identity and both sizes are 8 bytes each; the other fields
// are 4.
constexpr size_t kHeaderSize = 40;
constexpr uint32_t kFormatVersion = 1;
// Both header sizes above 1 GiB are refused before any decompression starts.
constexpr uint64_t kMaxPayload = 0x40000000;
constexpr int kCompressionLevel = 6;

[[noreturn]] void fail(std::string message) { throw StateError(std::move(message)); }

// Going through memcpy lets header fields sit at any alignment. Values are stored in the host's
// byte order.
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint64_t get64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Builds the byte-wise lookup table for the reflected CRC-32 computed by crc32().
std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    return table;
}

}  // namespace

// ---------------------------------------------------------------------------
// StateIo

StateIo::StateIo() : mode(kWrite) {}

StateIo::StateIo(std::span<const uint8_t> data)
    : mode(kRead), input(data), position(0), input_end(data.size()) {}

// Reads may not pass the end of the innermost open section, or of the whole input when no section
// is open.
uint64_t StateIo::limit() const { return sections.empty() ? input_end : sections.back().end_offset; }

uint64_t StateIo::remaining() const {
    const uint64_t end = limit();
    // Returns 0 rather than wrapping when position is already past the limit.
    return position < end ? end - position : 0;
}

uint32_t StateIo::section_version() const { return sections.empty() ? 0 : sections.back().version; }

void StateIo::bytes(void* data, size_t n) {
    if (mode == kWrite) {
        const auto* p = static_cast<const uint8_t*>(data);
        buffer.insert(buffer.end(), p, p + n);
        return;
    }
    // A short input throws before anything is copied, so data keeps its previous contents.
    if (remaining() < n) fail("save state is truncated");
    if (n != 0) std::memcpy(data, input.data() + position, n);
    position += n;
}

void StateIo::flag(bool& value) {
    uint8_t b = value ? 1 : 0;
    bytes(&b, 1);
    // Any nonzero byte reads as true.
    value = b != 0;
}

// On read, count times element_bytes must fit in what is left of the section. For example, 1000
// elements of 4 bytes need 4000 bytes remaining, so a forged count fails before the caller
// allocates. An element_bytes of 0 skips this check.
uint32_t StateIo::length(uint64_t n, uint64_t element_bytes) {
    if (mode == kWrite) {
        if (n > kStateMaxLength) fail("container too large to save");
        uint32_t v = static_cast<uint32_t>(n);
        bytes(&v, 4);
        return v;
    }
    uint32_t v = 0;
    bytes(&v, 4);
    if (v > kStateMaxLength) fail("save state has an implausible length");
    if (element_bytes != 0 && static_cast<uint64_t>(v) * element_bytes > remaining())
        fail("save state is truncated");
    return v;
}

void StateIo::string(std::string& text) {
    const uint32_t n = length(text.size(), 1);
    if (mode == kWrite) {
        bytes(text.data(), n);
        return;
    }
    // length() has checked that n bytes are left, so the resize is bounded by
    // the input's own size.
    try {
        text.resize(n);
    } catch (const std::bad_alloc&) {
        fail("save state is implausibly large");
    }
    bytes(text.data(), n);
}

// On write, emits the tag, the version and a zero length that end_section fills in; header_offset
// points at the version field. On read, scans forward through the headers within the current limit
// and skips bodies with other tags. The found section's body end becomes the new limit. Because
// the scan only moves forward, a section passed over while looking for another cannot be found
// later.
void StateIo::begin_section(std::string_view tag, uint32_t version, uint32_t oldest_readable) {
    Section entry;
    std::memcpy(entry.tag, tag.data(), std::min<size_t>(tag.size(), 4));
    if (mode == kWrite) {
        buffer.insert(buffer.end(), entry.tag, entry.tag + 4);
        entry.header_offset = buffer.size();
        uint32_t zero = 0;
        bytes(&version, 4);
        bytes(&zero, 4);
        entry.version = version;
        sections.push_back(entry);
        return;
    }
    const std::string wanted(entry.tag, 4);
    const uint64_t end = limit();
    // Each header is 12 bytes: tag, version and body length. Checking position <= end first keeps
    // the unsigned subtraction from wrapping.
    while (position <= end && end - position >= 12) {
        const uint8_t* p = input.data() + position;
        const std::string found(reinterpret_cast<const char*>(p), 4);
        const uint32_t v = get32(p + 4);
        const uint32_t n = get32(p + 8);
        position += 12;
        // A body that would cross the enclosing limit fails here, before any of it is read.
        if (end - position < n) fail("save state section " + found + " is truncated");
        if (found == wanted) {
            // Only versions from oldest_readable to version are accepted; StateSection(io, "SPU0",
            // 1, 1), for example, reads version 1 alone.
            if (v > version)
                fail("save state section " + wanted + " has version " + std::to_string(v) +
                     ", this build reads up to " + std::to_string(version) +
                     " (state from a newer build)");
            if (v < oldest_readable)
                fail("save state section " + wanted + " has version " + std::to_string(v) +
                     ", older than the oldest supported (" + std::to_string(oldest_readable) +
                     ")");
            entry.end_offset = position + n;
            entry.version = v;
            sections.push_back(entry);
            return;
        }
        position += n;
    }
    fail("save state has no " + wanted + " section");
}

void StateIo::end_section() {
    if (sections.empty()) fail("unbalanced save state section");
    const Section entry = sections.back();
    sections.pop_back();
    if (mode == kWrite) {
        // The length counts the bytes after the version and length fields. With header_offset 4
        // and a 20-byte buffer, 20 - 4 - 8 = 8.
        const uint64_t length = buffer.size() - entry.header_offset - 8;
        if (length > 0xFFFFFFFFu) fail("container too large to save");
        put32(buffer.data() + entry.header_offset + 4, static_cast<uint32_t>(length));
        return;
    }
    // The reader must have consumed exactly the section's body; leftover bytes in the section also
    // fail here.
    if (position != entry.end_offset)
        fail("save state section " + std::string(entry.tag, 4) +
             " does not match its layout version");
}

// ---------------------------------------------------------------------------
// Container

uint32_t crc32(std::span<const uint8_t> data) {
    // The table is built once, on first use.
    static const std::array<uint32_t, 256> table = make_crc_table();
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> write_state_container(std::span<const uint8_t> payload, uint64_t identity,
                                           const StateContainerInfo& info) {
    // Sizing the output by ZSTD_compressBound lets one compress call always fit; the vector is
    // then shrunk to the bytes actually written.
    const size_t bound = ZSTD_compressBound(payload.size());
    std::vector<uint8_t> out(kHeaderSize + bound);
    uint8_t* h = out.data();
    std::memcpy(h, "ZR4S", 4);
    put32(h + 4, kFormatVersion);
    put32(h + 8, info.encoding);
    put64(h + 12, identity);
    put64(h + 20, payload.size());
    put64(h + 28, info.raw_size);
    // The CRC covers the uncompressed payload. info.raw_size is stored as given and not compared
    // with anything.
    put32(h + 36, crc32(payload));
    const size_t written =
        ZSTD_compress(out.data() + kHeaderSize, bound, payload.data(), payload.size(), kCompressionLevel);
    if (ZSTD_isError(written))
        fail(std::string("cannot compress save state: ") + ZSTD_getErrorName(written));
    out.resize(kHeaderSize + written);
    return out;
}

namespace {

struct DctxDeleter {
    // Lets unique_ptr release the context on every exit, including the throws from fail().
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Expands one zstd frame that must produce exactly `expected` bytes. The
// output grows only as data is actually produced, so a forged size in the
// header cannot make a small file allocate a large buffer.
std::vector<uint8_t> decompress_exact(std::span<const uint8_t> frame, uint64_t expected) {
    const char* damaged = "save state is damaged (cannot decompress)";
    const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (declared == ZSTD_CONTENTSIZE_ERROR) fail(damaged);
    // A frame that states its content size must state exactly expected. A frame that leaves it
    // unknown is checked by the final output count instead.
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != expected) fail(damaged);

    std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx(ZSTD_createDCtx());
    if (!dctx) throw std::bad_alloc();

    // One byte beyond the expected size reveals a frame that expands further.
    const uint64_t capacity = expected + 1;
    // The buffer starts at no more than 1 MiB and doubles, capped at expected + 1. With expected
    // at 3 MiB it goes 1 MiB, 2 MiB, then 3 MiB + 1.
    std::vector<uint8_t> out(static_cast<size_t>(std::min<uint64_t>(capacity, 1u << 20)));
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    for (;;) {
        const size_t in_before = in.pos;
        const size_t out_before = o.pos;
        const size_t r = ZSTD_decompressStream(dctx.get(), &o, &in);
        if (ZSTD_isError(r)) fail(damaged);
        if (r == 0) break;  // frame complete
        if (o.pos == o.size) {
            // A full buffer already at capacity means the frame has produced more than expected
            // bytes.
            if (out.size() >= capacity) fail(damaged);
            const size_t grown =
                static_cast<size_t>(std::min<uint64_t>(capacity, static_cast<uint64_t>(out.size()) * 2));
            out.resize(grown);
            o.dst = out.data();
            o.size = out.size();
        } else if (in.pos == in.size) {
            fail(damaged);  // the frame ends early
        } else if (in.pos == in_before && o.pos == out_before) {
            fail(damaged);  // no progress possible
        }
    }
    // Trailing input after the frame, or output short of expected, is refused as well.
    if (in.pos != in.size || o.pos != expected) fail(damaged);
    out.resize(static_cast<size_t>(expected));
    return out;
}

}  // namespace

// Checks go from cheap to costly: magic and header fields, then identity and size bounds, then
// decompression, and last the CRC of the result. info is filled only after every check has passed.
std::vector<uint8_t> read_state_container(std::span<const uint8_t> container,
                                          uint64_t expected_identity, StateContainerInfo& info) {
    if (container.size() < kHeaderSize || std::memcmp(container.data(), "ZR4S", 4) != 0)
        fail("not a Tolvane save state");
    const uint8_t* h = container.data();
    const uint32_t version = get32(h + 4);
    if (version >= 2)
        fail("save state container has format version " + std::to_string(version) +
             ", this build reads up to 1");
    if (version == 0) fail("save state has an invalid format version");
    const uint32_t encoding = get32(h + 8);
    if (encoding > 1) fail("save state uses an encoding this build does not know");
    if (get64(h + 12) != expected_identity) fail("save state was written for a different game or disc");
    const uint64_t payload_size = get64(h + 20);
    const uint64_t raw_size = get64(h + 28);
    if (payload_size > kMaxPayload || raw_size > kMaxPayload) fail("save state is implausibly large");
    const uint32_t crc = get32(h + 36);

    std::vector<uint8_t> payload;
    try {
        payload = decompress_exact(container.subspan(kHeaderSize), payload_size);
    } catch (const std::bad_alloc&) {
        fail("save state is implausibly large");
    }
    if (crc32(payload) != crc) fail("save state is damaged (checksum mismatch)");
    info.encoding = encoding;
    info.raw_size = raw_size;
    return payload;
}

// ---------------------------------------------------------------------------
// State files

bool write_state_file(const std::string& path_utf8, std::span<const uint8_t> data, std::string& error) {
    // A path that is not valid UTF-8 is refused before any conversion.
    if (!zr4app::is_valid_utf8(path_utf8)) {
        error = "cannot write " + path_utf8;
        return false;
    }
    const std::filesystem::path path = zr4app::path_from_utf8(path_utf8);
    if (path.has_parent_path()) {
        std::error_code ec;
        // The error code is not checked here; opening the temporary file below decides success.
        std::filesystem::create_directories(path.parent_path(), ec);
    }
    // Writing goes to the path plus ".tmp", so an existing file at path keeps its old contents
    // until the rename.
    std::filesystem::path temp = path;
    temp += ".tmp";

    auto remove_temp = [&temp] {
        std::error_code ec;
        std::filesystem::remove(temp, ec);
    };

#ifdef _WIN32
    std::FILE* f = _wfopen(temp.c_str(), L"wb");
#else
    std::FILE* f = std::fopen(temp.c_str(), "wb");
#endif
    bool ok = f != nullptr;
    if (ok) {
        // An empty payload skips fwrite and leaves an empty file.
        if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) ok = false;
        // Flush and sync before the rename, so the new name never points to
        // a file whose contents are still in flight.
        ok = zr4app::finish_replacement_file(f, ok);
    }
    if (!ok) {
        remove_temp();
        error = "cannot write " + path_utf8;
        return false;
    }

    std::error_code ec;
    // The rename replaces any existing file at path. On failure the temporary file is removed and
    // the system message is added to the error.
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        remove_temp();
        error = "cannot write " + path_utf8 + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace zr4
