// The "PS-X EXE" game executable, word reads from segment images and the
// recogniser of the short stubs through which the game calls the BIOS.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "disc/psx_exe.h"

namespace mipsloom {

struct Segment;

// A parsed "PS-X EXE" file: the header fields in file order and a copy of the text.
struct ExeImage : psxdisc::ExeHeader {
    std::vector<uint8_t> text;  // text_size bytes loaded at text_addr
};

// Size of the header that precedes the text.
constexpr uint32_t kExeHeaderSize = psxdisc::kExeHeaderSize;

// Empty when the bytes are not a valid executable.
std::optional<ExeImage> parse_psx_exe(const std::vector<uint8_t>& bytes);

// The little-endian word of the segment's image at a guest address (need not
// be aligned); 0 when the four bytes do not all lie inside the image.
uint32_t read_image_word(const Segment& segment, uint32_t address);

// True when the three words at address form a BIOS call stub
// (addiu t2,zero,vv ; jr t2 ; addiu t1,zero,ff); then vector = vv (0xA0,
// 0xB0 or 0xC0) and function = ff. The outputs are untouched otherwise.
bool match_bios_stub(const Segment& segment, uint32_t address, uint8_t& vector, uint8_t& function);

}  // namespace mipsloom
