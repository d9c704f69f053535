// The geometry transformation engine (coprocessor 2): register file, register
// conversions and the fixed-point command set, with the cycle cost of each
// command.
#pragma once

#include <array>
#include <cstdint>

namespace zr4 {

class PreciseVertexCache;
class StateIo;

class Gte {
public:
    // Data register numbers.
    enum Data : uint32_t {
        VXY0 = 0, VZ0, VXY1, VZ1, VXY2, VZ2, RGBC, OTZ,
        IR0, IR1, IR2, IR3, SXY0, SXY1, SXY2, SXYP,
        SZ0, SZ1, SZ2, SZ3, RGB0, RGB1, RGB2, RES1,
        MAC0, MAC1, MAC2, MAC3, IRGB, ORGB, LZCS, LZCR,
    };
    // Control register numbers.
    enum Ctrl : uint32_t {
        RT11RT12 = 0, RT13RT21, RT22RT23, RT31RT32, RT33, TRX, TRY, TRZ,
        L11L12, L13L21, L22L23, L31L32, L33, RBK, GBK, BBK,
        LR1LR2, LR3LG1, LG2LG3, LB1LB2, LB3, RFC, GFC, BFC,
        OFX, OFY, H, DQA, DQB, ZSF3, ZSF4, FLAG,
    };

    // Command opcodes (command word AND 0x3F).
    enum Op : uint32_t {
        RTPS = 0x01, NCLIP = 0x06, OP = 0x0C, DPCS = 0x10, INTPL = 0x11,
        MVMVA = 0x12, NCDS = 0x13, CDP = 0x14, NCDT = 0x16, NCCS = 0x1B,
        CC = 0x1C, NCS = 0x1E, NCT = 0x20, SQR = 0x28, DCPL = 0x29,
        DPCT = 0x2A, AVSZ3 = 0x2D, AVSZ4 = 0x2E, RTPT = 0x30, GPF = 0x3D,
        GPL = 0x3E, NCCT = 0x3F,
    };

    // Control registers that hold a signed 16-bit value (RT33, L33, LB3, H,
    // DQA, ZSF3, ZSF4), as a bit mask over the register number.
    static constexpr uint32_t kSignedCtrlMask = 0x6C101010u;
    // FLAG bits that set the summary bit 31.
    static constexpr uint32_t kFlagErrorMask = 0x7F87E000u;
    // FLAG bits that can be written or set at all (besides bit 31).
    static constexpr uint32_t kFlagWriteMask = 0x7FFFF000u;

    uint32_t read_data(uint32_t n) const;
    void write_data(uint32_t n, uint32_t value);
    uint32_t read_ctrl(uint32_t n) const;
    void write_ctrl(uint32_t n, uint32_t value);

    // Runs one command; FLAG afterwards describes this command only.
    void execute(uint32_t command);
    // CPU cycles the command takes, by opcode.
    static int command_cycles(uint32_t command);

    // Section "GTE0": the 32 data registers, the 32 control registers and the
    // last command word. The vertex-cache pointer is not saved.
    void io(StateIo& state);

    // Data registers 0-31, then control registers 0-31 at 32-63, stored in
    // the form in which they read back.
    std::array<uint32_t, 64> regs{};
    uint32_t last_command = 0;
    // Receives precise screen positions while precise geometry is on.
    PreciseVertexCache* vertex_cache = nullptr;
};

} // namespace zr4
