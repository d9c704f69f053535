// Save-state serialisation: one object that writes or reads tagged, versioned,
// length-framed sections, the "ZR4S" storage container around a snapshot, and
// the atomic writer for state files.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zr4 {

static_assert(std::endian::native == std::endian::little,
              "save states store the host's bytes of little-endian values");

// Every save-state failure: truncated or damaged data, unknown versions,
// container errors.
class StateError : public std::exception {
public:
    explicit StateError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// What a "ZR4S" container says about the snapshot inside it.
struct StateContainerInfo {
    uint32_t encoding = 0;  // 0 plain, 1 encoded against the disc index
    uint64_t raw_size = 0;  // snapshot size before that encoding
};

// Largest count or length a section may hold.
inline constexpr uint32_t kStateMaxLength = 0x10000000;

class StateIo {
public:
    static constexpr uint8_t kWrite = 0;
    static constexpr uint8_t kRead = 1;

    // One open section; header_offset is used when writing, end_offset when reading.
    struct Section {
        uint64_t header_offset = 0;
        uint64_t end_offset = 0;
        uint32_t version = 0;
        char tag[4] = {};
    };

    // A writer with an empty buffer.
    StateIo();
    // A reader over bytes that must outlive it.
    explicit StateIo(std::span<const uint8_t> data);

    bool writing() const { return mode == kWrite; }
    bool reading() const { return mode == kRead; }

    // n raw bytes in the object's direction.
    void bytes(void* data, size_t n);

    // Fixed-width little-endian values.
    void u64(uint64_t& value) { bytes(&value, 8); }
    void i64(int64_t& value) { bytes(&value, 8); }
    void u32(uint32_t& value) { bytes(&value, 4); }
    void i32(int32_t& value) { bytes(&value, 4); }
    void u16(uint16_t& value) { bytes(&value, 2); }
    void u8(uint8_t& value) { bytes(&value, 1); }
    // One byte; any non-zero byte reads as true.
    void flag(bool& value);

    // A count or length as 4 bytes; returns the value written or read (the
    // argument is ignored when reading). When element_bytes is non-zero, a read
    // count whose elements (at least element_bytes each) cannot fit in the rest
    // of the current section is rejected as truncated, before anyone allocates.
    uint32_t length(uint64_t n, uint64_t element_bytes = 0);

    // Length, then the bytes, no terminator.
    void string(std::string& text);

    void begin_section(std::string_view tag, uint32_t version, uint32_t oldest_readable);
    void end_section();

    // Read mode: bytes left before the end of the innermost open section (or
    // of the input).
    uint64_t remaining() const;
    // Version of the innermost open section (the version read, when reading).
    uint32_t section_version() const;

    uint32_t event_count = 0;
    uint8_t mode = kWrite;
    std::vector<uint8_t> buffer;
    std::span<const uint8_t> input;
    uint64_t position = 0;
    uint64_t input_end = 0;
    std::vector<Section> sections;

private:
    uint64_t limit() const;
};

// Opens a section on construction and closes it when the scope is left
// normally; while an exception is propagating the section stays open, since
// the whole StateIo is discarded anyway.
class StateSection {
public:
    StateSection(StateIo& io, std::string_view tag, uint32_t version, uint32_t oldest_readable)
        : io_(io), exceptions_(std::uncaught_exceptions()) {
        io_.begin_section(tag, version, oldest_readable);
    }
    ~StateSection() noexcept(false) {
        if (std::uncaught_exceptions() == exceptions_) io_.end_section();
    }
    StateSection(const StateSection&) = delete;
    StateSection& operator=(const StateSection&) = delete;

private:
    StateIo& io_;
    int exceptions_;
};

// The common reflected CRC-32 (polynomial 0xEDB88320, as in zlib).
uint32_t crc32(std::span<const uint8_t> data);

// Wraps a snapshot in the "ZR4S" container (40-byte header, zstd level 6).
std::vector<uint8_t> write_state_container(std::span<const uint8_t> payload, uint64_t identity,
                                           const StateContainerInfo& info);

// Checks and expands a container; throws StateError.
std::vector<uint8_t> read_state_container(std::span<const uint8_t> container,
                                          uint64_t expected_identity, StateContainerInfo& info);

// Writes a state file through "<path>.tmp" and a rename. False with a message
// on failure; an existing file is never damaged.
bool write_state_file(const std::string& path_utf8, std::span<const uint8_t> data,
                      std::string& error);

}  // namespace zr4
