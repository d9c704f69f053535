/*
 * Parses a "PS-X EXE" into its header and a copy of its text, reads little-endian words from a
 * segment image with bounds checks, and recognises the three-word BIOS call stub.
 */
#include "recompiler/exe_image.h"

#include "disc/psx_exe.h"
#include "recompiler/project.h"

namespace mipsloom {

namespace {

uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

std::optional<ExeImage> parse_psx_exe(const std::vector<uint8_t>& bytes)
{
    psxdisc::ExeHeader header;
    if (psxdisc::read_exe_header(bytes, header) != psxdisc::ExeError::none) {
        return std::nullopt;
    }
    ExeImage exe;
    // Copies the parsed header into the base subobject of ExeImage.
    static_cast<psxdisc::ExeHeader&>(exe) = header;
    // Copies text_size bytes that follow the header.
    exe.text.assign(bytes.begin() + kExeHeaderSize, bytes.begin() + kExeHeaderSize + exe.text_size);
    return exe;
}

uint32_t read_image_word(const Segment& segment, uint32_t address)
{
    // 64-bit arithmetic: base + size and address + 4 may pass 2^32.
    const uint64_t base = segment.base;
    const uint64_t end = base + segment.image.size();
    const uint64_t addr = address;
    if (addr < base || addr + 4 > end) {
        return 0;
    }
    return le32(segment.image.data() + (addr - base));
}

bool match_bios_stub(const Segment& segment, uint32_t address, uint8_t& vector, uint8_t& function)
{
    const uint64_t last = static_cast<uint64_t>(address) + 8;
    if (last > 0xFFFFFFFFu) {
        return false;  // the stub's words would lie past the top of the address space
    }
    const uint32_t w0 = read_image_word(segment, address);
    const uint32_t w1 = read_image_word(segment, address + 4);
    const uint32_t w2 = read_image_word(segment, address + 8);
    const uint32_t vv = w0 & 0xFF;
    // The first word must match 0x240A0000 in all but its low byte, and that byte must be one of
    // the three vectors.
    if ((w0 & ~0xFFu) != 0x240A0000u || (vv != 0xA0 && vv != 0xB0 && vv != 0xC0)) {
        return false;
    }
    if (w1 != 0x01400008u || (w2 & ~0xFFu) != 0x24090000u) {
        return false;
    }
    vector = static_cast<uint8_t>(vv);
    // The BIOS function number is the low byte of the third word.
    function = static_cast<uint8_t>(w2 & 0xFF);
    return true;
}

}  // namespace mipsloom
