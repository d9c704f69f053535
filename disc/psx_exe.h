// The "PS-X EXE" header: the 2048 bytes in front of the game executable's
// text. The recompiler and the BIOS's loader both read it through here.
#pragma once

#include <cstdint>
#include <span>

namespace psxdisc {

// Size of the header; the text follows it.
inline constexpr uint32_t kExeHeaderSize = 0x800;

// The header fields from offset 0x10, in file order.
struct ExeHeader {
    uint32_t pc = 0;
    uint32_t gp = 0;
    uint32_t text_addr = 0;
    uint32_t text_size = 0;
    uint32_t data_addr = 0;
    uint32_t data_size = 0;
    uint32_t bss_addr = 0;
    uint32_t bss_size = 0;
    uint32_t stack_addr = 0;
    uint32_t stack_size = 0;
};

enum class ExeError {
    none,
    not_exe,         // shorter than the header, or without the "PS-X EXE" magic
    truncated_text,  // the text size runs past the end of the file
};

// Reads the header of a whole executable file into `header`; on an error
// `header` is left unchanged.
ExeError read_exe_header(std::span<const uint8_t> file, ExeHeader& header);

}  // namespace psxdisc
