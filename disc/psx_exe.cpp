/*
 * Validates an executable image and reads its header: after the length and magic checks it takes
 * ten little-endian words from offset 0x10 into a local ExeHeader, and copies it out only when the
 * text fits after the header.
 */
#include "disc/psx_exe.h"

#include <cstring>

namespace psxdisc {

namespace {

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

ExeError read_exe_header(std::span<const uint8_t> file, ExeHeader& header) {
    if (file.size() < kExeHeaderSize || std::memcmp(file.data(), "PS-X EXE", 8) != 0) return ExeError::not_exe;
    const uint8_t* p = file.data();
    ExeHeader h;
    h.pc = le32(p + 0x10);
    h.gp = le32(p + 0x14);
    h.text_addr = le32(p + 0x18);
    h.text_size = le32(p + 0x1C);
    h.data_addr = le32(p + 0x20);
    h.data_size = le32(p + 0x24);
    h.bss_addr = le32(p + 0x28);
    h.bss_size = le32(p + 0x2C);
    h.stack_addr = le32(p + 0x30);
    h.stack_size = le32(p + 0x34);
    // The length check above keeps this subtraction from wrapping; a 0x1000-byte file allows text
    // of up to 0x800 bytes.
    if (h.text_size > file.size() - kExeHeaderSize) return ExeError::truncated_text;
    header = h;
    return ExeError::none;
}

}  // namespace psxdisc
