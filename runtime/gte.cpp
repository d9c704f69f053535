/*
 * Runs a fixed-point geometry and colour coprocessor over one register array, with the data
 * registers first and the control registers 32 entries later. Register reads and writes apply
 * per-register sign extension, masking and FIFO pushes. Gte::execute builds a fresh Exec over the
 * array, and Exec dispatches one command on its low six bits. Most commands chain multiply, the
 * 44-bit check, set_mac_ir's shift and IR limit, then colour_push into the RGB FIFO. perspective
 * also feeds the SZ and SXY FIFOs and an optional precise vertex cache, and execute stores the
 * gathered FLAG bits with bit 31 summarising the error bits.
 */
#include "runtime/gte.h"

#include <algorithm>
#include <bit>

#include "runtime/precise_vertex_cache.h"
#include "runtime/state_io.h"

namespace zr4 {

namespace {

// Control register n lives at regs[32 + n], and every control access adds this offset.
constexpr uint32_t kCtrl = 32;  // control registers follow the data registers

// FLAG bits.
constexpr uint32_t kFlagMacPos[4] = {0, 1u << 30, 1u << 29, 1u << 28};
constexpr uint32_t kFlagMacNeg[4] = {0, 1u << 27, 1u << 26, 1u << 25};
// These tables are indexed by result number i. Entry 0 of the MAC and colour tables is 0 because
// MAC0 has its own bits and there is no colour 0, while kFlagIr[0] is IR0's bit.
constexpr uint32_t kFlagIr[4] = {1u << 12, 1u << 24, 1u << 23, 1u << 22};
constexpr uint32_t kFlagColour[4] = {0, 1u << 21, 1u << 20, 1u << 19};
constexpr uint32_t kFlagSz = 1u << 18;
constexpr uint32_t kFlagDivide = 1u << 17;
constexpr uint32_t kFlagMac0Pos = 1u << 16;
constexpr uint32_t kFlagMac0Neg = 1u << 15;
constexpr uint32_t kFlagSx = 1u << 14;
constexpr uint32_t kFlagSy = 1u << 13;

// The signed 44-bit range, from -2^43 to 2^43 - 1.
constexpr int64_t kMacMax = 0x7FFFFFFFFFFll;
constexpr int64_t kMacMin = -0x80000000000ll;

constexpr int32_t sext16(uint32_t v) { return static_cast<int16_t>(v & 0xFFFF); }

constexpr int64_t sext44(int64_t v) {
    // Shifting left 20 then arithmetically right 20 keeps the low 44 bits, sign-extended; e.g.
    // 2^43 becomes -2^43.
    return static_cast<int64_t>(static_cast<uint64_t>(v) << 20) >> 20;
}

// Seed table of the perspective divider's Newton-Raphson reciprocal.
struct ReciprocalTable {
    uint8_t v[257];
    constexpr ReciprocalTable() : v() {
        for (int i = 0; i < 257; ++i) {
            // For example, i = 0 gives 0x40000 / 0x100 = 0x400, then (0x401) / 2 = 0x200, minus
            // 0x101 is 0xFF; i = 256 gives 0x100 - 0x101 = -1, which max raises to 0.
            v[i] = static_cast<uint8_t>(std::max(0, (0x40000 / (i + 0x100) + 1) / 2 - 0x101));
        }
    }
};
constexpr ReciprocalTable kReciprocal;

// Cycle cost of every opcode; unknown opcodes cost 1.
struct CycleTable {
    // Indexed by the command's low six bits, so every opcode has an entry.
    uint8_t v[64];
    constexpr CycleTable() : v() {
        for (auto& c : v) c = 1;
        v[Gte::RTPS] = 15;
        v[Gte::NCLIP] = 8;
        v[Gte::OP] = 6;
        v[Gte::DPCS] = 8;
        v[Gte::INTPL] = 8;
        v[Gte::MVMVA] = 8;
        v[Gte::NCDS] = 19;
        v[Gte::CDP] = 13;
        v[Gte::NCDT] = 44;
        v[Gte::NCCS] = 17;
        v[Gte::CC] = 11;
        v[Gte::NCS] = 14;
        v[Gte::NCT] = 30;
        v[Gte::SQR] = 5;
        v[Gte::DCPL] = 8;
        v[Gte::DPCT] = 17;
        v[Gte::AVSZ3] = 5;
        v[Gte::AVSZ4] = 6;
        v[Gte::RTPT] = 23;
        v[Gte::GPF] = 5;
        v[Gte::GPL] = 5;
        v[Gte::NCCT] = 39;
    }
};
constexpr CycleTable kCycles;

// Control register bases of the three matrices and three vectors.
constexpr uint32_t kRotation = Gte::RT11RT12;
constexpr uint32_t kLight = Gte::L11L12;
constexpr uint32_t kLightColour = Gte::LR1LR2;
constexpr uint32_t kTranslation = Gte::TRX;
constexpr uint32_t kBackground = Gte::RBK;
constexpr uint32_t kFarColour = Gte::RFC;

struct Matrix {
    int32_t m[9];  // row order
};
struct Vector {
    int32_t v[3];
};

// The working state of one command: the register file, the flag word being
// built and the command's shift and limit mode.
class Exec {
public:
    // Bit 19 selects a result shift of 12 or 0, and bit 10 raises the IR lower limit to 0. code_
    // keeps RGBC's top byte, which every pushed colour carries.
    Exec(uint32_t* regs, PreciseVertexCache* cache, uint32_t command)
        : r_(regs),
          cache_(cache),
          sf_((command & (1u << 19)) ? 12 : 0),
          lm_((command & (1u << 10)) != 0),
          code_(regs[Gte::RGBC] >> 24) {}

    uint32_t flag() const { return flag_; }

    void run(uint32_t command);

private:
    // Registers are stored unsigned and reinterpreted as signed here.
    int32_t data(uint32_t n) const { return static_cast<int32_t>(r_[n]); }
    int32_t ctrl(uint32_t n) const { return static_cast<int32_t>(r_[kCtrl + n]); }
    int32_t ir(int i) const { return data(Gte::IR0 + i); }
    int32_t mac(int i) const { return data(Gte::MAC0 + i); }

    // Nine 16-bit entries are packed two per word, low half first. Entry 8 is the low half of word
    // base + 4, and that word's high half is ignored.
    Matrix matrix(uint32_t base) const {
        Matrix out;
        for (int e = 0; e < 9; ++e) {
            const uint32_t word = r_[kCtrl + base + e / 2];
            out.m[e] = sext16((e & 1) ? word >> 16 : word);
        }
        return out;
    }
    Vector vertex(int k) const {
        const uint32_t xy = r_[Gte::VXY0 + 2 * k];
        // Vertex k's XY word sits at VXY0 + 2k and its Z at VZ0 + 2k; Z uses only its low 16 bits.
        return {{sext16(xy), sext16(xy >> 16), sext16(r_[Gte::VZ0 + 2 * k])}};
    }
    Vector ir_vector() const { return {{ir(1), ir(2), ir(3)}}; }
    Vector ctrl_vector(uint32_t base) const {
        return {{ctrl(base), ctrl(base + 1), ctrl(base + 2)}};
    }

    // 44-bit accumulator check of result i (1-3).
    int64_t check(int i, int64_t v) {
        // The overflow only sets a flag. The wrapped 44-bit value is returned, so later sums
        // continue from it.
        if (v > kMacMax) {
            flag_ |= kFlagMacPos[i];
        } else if (v < kMacMin) {
            flag_ |= kFlagMacNeg[i];
        }
        return sext44(v);
    }

    void set_mac0(int64_t v) {
        // The flag records the direction of a 32-bit overflow, but the register keeps the low 32
        // bits of v regardless.
        if (v > INT32_MAX) {
            flag_ |= kFlagMac0Pos;
        } else if (v < INT32_MIN) {
            flag_ |= kFlagMac0Neg;
        }
        r_[Gte::MAC0] = static_cast<uint32_t>(v);
    }

    int32_t limit_ir(int i, int64_t v, bool lm) {
        // With lm set the lower limit is 0 instead of -0x8000. Both directions of saturation share
        // one flag bit per i.
        const int64_t lo = lm ? 0 : -0x8000;
        if (v < lo) {
            flag_ |= kFlagIr[i];
            return static_cast<int32_t>(lo);
        }
        if (v > 0x7FFF) {
            flag_ |= kFlagIr[i];
            return 0x7FFF;
        }
        return static_cast<int32_t>(v);
    }

    // MACi from a 44-bit result, IRi from MACi.
    void set_mac_ir(int i, int64_t out) {
        // The shift by sf_ is truncated to 32 bits without any flag. IRi is limited from that
        // truncated value.
        const int32_t m = static_cast<int32_t>(out >> sf_);
        r_[Gte::MAC0 + i] = static_cast<uint32_t>(m);
        r_[Gte::IR0 + i] = static_cast<uint32_t>(limit_ir(i, m, lm_));
    }
    void set_mac_ir(const int64_t out[3]) {
        // out[0] to out[2] go to results 1 to 3.
        for (int i = 1; i <= 3; ++i) set_mac_ir(i, out[i - 1]);
    }

    // Matrix times vector plus translation (t == nullptr for none).
    void multiply(const Matrix& m, const Vector& v, const Vector* t, int64_t out[3]) {
        for (int row = 0; row < 3; ++row) {
            const int i = row + 1;
            // The translation is shifted left 12 so it adds at the products' scale; e.g. TRX = 1
            // contributes 0x1000.
            const int64_t base = t ? static_cast<int64_t>(t->v[row]) << 12 : 0;
            // Checking after each addition flags an intermediate overflow even when the final sum
            // comes back into range.
            int64_t acc = check(i, base + int64_t{m.m[row * 3]} * v.v[0]);
            acc = check(i, acc + int64_t{m.m[row * 3 + 1]} * v.v[1]);
            out[row] = check(i, acc + int64_t{m.m[row * 3 + 2]} * v.v[2]);
        }
    }

    void colour_push() {
        uint32_t c[4] = {};
        for (int i = 1; i <= 3; ++i) {
            // MAC is divided by 16 and clamped to 0-255 with a flag; e.g. MAC1 = 0x1234 gives
            // 0x123, which is stored as 0xFF.
            const int32_t v = mac(i) >> 4;
            if (v < 0) {
                flag_ |= kFlagColour[i];
                c[i] = 0;
            } else if (v > 0xFF) {
                flag_ |= kFlagColour[i];
                c[i] = 0xFF;
            } else {
                c[i] = static_cast<uint32_t>(v);
            }
        }
        // This shifts the colour FIFO, dropping RGB0's old value.
        r_[Gte::RGB0] = r_[Gte::RGB1];
        r_[Gte::RGB1] = r_[Gte::RGB2];
        r_[Gte::RGB2] = (code_ << 24) | (c[3] << 16) | (c[2] << 8) | c[1];
    }

    // Interpolates each input towards the far colour by IR0.
    void depth_cue(const int64_t in[3]) {
        // Each result is in + ((FC << 12) - in) shifted and limited, then times IR0. With IR0 = 0
        // the input passes through, and with sf = 12 and IR0 = 0x1000 the result approaches FC <<
        // 12.
        const int64_t ir0 = ir(0);
        const Vector fc = ctrl_vector(kFarColour);
        for (int i = 1; i <= 3; ++i) {
            const int64_t t = check(i, (static_cast<int64_t>(fc.v[i - 1]) << 12) - in[i - 1]);
            // The shifted difference passes through the 32-bit MAC register
            // before it is limited, so with sf = 0 a large difference wraps.
            const int64_t u = limit_ir(i, static_cast<int32_t>(t >> sf_), false);
            // The limit above ignores lm, while set_mac_ir here applies it.
            set_mac_ir(i, check(i, u * ir0 + in[i - 1]));
        }
    }

    void light_colour() {
        // The result is the background colour plus the light colour matrix times IR1-IR3.
        int64_t out[3];
        const Vector bk = ctrl_vector(kBackground);
        multiply(matrix(kLightColour), ir_vector(), &bk, out);
        set_mac_ir(out);
    }

    void normal_colour(int k) {
        int64_t out[3];
        // The light matrix times vertex k goes to IR, which then feeds light_colour.
        multiply(matrix(kLight), vertex(k), nullptr, out);
        set_mac_ir(out);
        light_colour();
    }

    // i = 1 is RGBC's low byte, i = 3 its third byte.
    uint32_t rgbc_component(int i) const { return (r_[Gte::RGBC] >> (8 * (i - 1))) & 0xFF; }

    void colour_depth() {
        int64_t in[3];
        // Each IR is scaled by the matching RGBC byte times 16 before the depth cue.
        for (int i = 1; i <= 3; ++i) in[i - 1] = int64_t{ir(i)} * (rgbc_component(i) << 4);
        depth_cue(in);
        colour_push();
    }

    // This is colour_depth without the depth cue: products go straight to MAC and IR.
    void colour() {
        for (int i = 1; i <= 3; ++i) {
            const int64_t v = int64_t{ir(i)} * (rgbc_component(i) << 4);
            const int32_t m = static_cast<int32_t>(v >> sf_);
            r_[Gte::MAC0 + i] = static_cast<uint32_t>(m);
            r_[Gte::IR0 + i] = static_cast<uint32_t>(limit_ir(i, m, lm_));
        }
        colour_push();
    }

    void depth_cue_colour(uint32_t rgb) {
        // Each byte of rgb is shifted left 16 to form the depth cue input.
        const int64_t in[3] = {int64_t{rgb & 0xFF} << 16, int64_t{(rgb >> 8) & 0xFF} << 16,
                               int64_t{(rgb >> 16) & 0xFF} << 16};
        depth_cue(in);
        colour_push();
    }

    void perspective(int k, bool last);
    void mvmva(uint32_t command);
    void average_z(uint32_t zsf_reg, int first_sz);

    uint32_t* r_;
    PreciseVertexCache* cache_;
    uint32_t flag_ = 0;
    int sf_;
    bool lm_;
    uint32_t code_;
};

void Exec::perspective(int k, bool last) {
    int64_t out[3];
    const Vector tr = ctrl_vector(kTranslation);
    // Rotation times vertex k plus translation gives the view-space position.
    multiply(matrix(kRotation), vertex(k), &tr, out);

    for (int i = 1; i <= 3; ++i) {
        const int32_t m = static_cast<int32_t>(out[i - 1] >> sf_);
        r_[Gte::MAC0 + i] = static_cast<uint32_t>(m);
        if (i < 3) {
            r_[Gte::IR0 + i] = static_cast<uint32_t>(limit_ir(i, m, lm_));
        } else {
            // IR3 saturates silently; its flag reports the unshifted depth
            // leaving the 16-bit range instead.
            const int64_t lo = lm_ ? 0 : -0x8000;
            r_[Gte::IR3] = static_cast<uint32_t>(std::clamp<int64_t>(m, lo, 0x7FFF));
        }
    }
    // Depth uses a fixed shift of 12 whatever sf is, for both the IR3 flag and SZ3.
    const int64_t z = out[2] >> 12;
    if (z < -0x8000 || z > 0x7FFF) flag_ |= kFlagIr[3];

    // Depth FIFO.
    r_[Gte::SZ0] = r_[Gte::SZ1];
    r_[Gte::SZ1] = r_[Gte::SZ2];
    r_[Gte::SZ2] = r_[Gte::SZ3];
    // SZ3 is the depth clamped to 0-0xFFFF with the SZ flag; the FIFO shift above drops SZ0's old
    // value.
    uint32_t z3;
    if (z < 0) {
        flag_ |= kFlagSz;
        z3 = 0;
    } else if (z > 0xFFFF) {
        flag_ |= kFlagSz;
        z3 = 0xFFFF;
    } else {
        z3 = static_cast<uint32_t>(z);
    }
    r_[Gte::SZ3] = z3;

    // Projection factor h / z3 by the hardware's reciprocal method.
    const uint32_t h = r_[kCtrl + Gte::H] & 0xFFFF;
    // The quotient is computed only when h < 2 * z3, that is when it stays below 2. Otherwise,
    // including z3 = 0, q saturates to 0x1FFFF with the divide flag; e.g. h = 0x100 and z3 = 0x80
    // saturate.
    const bool divided = h < 2 * z3;
    int64_t q;
    if (divided) {
        // z3 is nonzero here. Shifting out its leading zeros puts d0 in 0x8000-0xFFFF.
        const int s = std::countl_zero(static_cast<uint16_t>(z3));
        const uint64_t d0 = uint64_t{z3} << s;
        // The index runs from (0x8000 - 0x7FC0) >> 7 = 0 to (0xFFFF - 0x7FC0) >> 7 = 256, matching
        // the table's 257 entries. The seed u ranges from 0x101 to 0x200.
        const uint64_t u = kReciprocal.v[(d0 - 0x7FC0) >> 7] + 0x101u;
        // One Newton-Raphson refinement of the seed: d1 is about 2 minus d0 times u, and d2 is d1
        // times u.
        const uint64_t d1 = (0x2000080u - d0 * u) >> 8;
        const uint64_t d2 = (d1 * u + 0x80) >> 8;
        // The refined reciprocal times h, rescaled by the same s, is rounded to a 16-bit fraction
        // and capped at 0x1FFFF.
        q = static_cast<int64_t>(std::min<uint64_t>((d2 * (uint64_t{h} << s) + 0x8000) >> 16, 0x1FFFF));
    } else {
        q = 0x1FFFF;
        flag_ |= kFlagDivide;
    }

    // Screen positions carry 16 fractional bits: OF plus IR times q.
    const int64_t x = int64_t{ctrl(Gte::OFX)} + int64_t{ir(1)} * q;
    const int64_t y = int64_t{ctrl(Gte::OFY)} + int64_t{ir(2)} * q;
    // Whether each position fits 32 bits is remembered only for the cache decision below.
    const bool x_fits = x >= INT32_MIN && x <= INT32_MAX;
    const bool y_fits = y >= INT32_MIN && y <= INT32_MAX;
    if (x > INT32_MAX || y > INT32_MAX) flag_ |= kFlagMac0Pos;
    if (x < INT32_MIN || y < INT32_MIN) flag_ |= kFlagMac0Neg;

    // The integer part is clamped to -0x400-0x3FF, and only the axis that left the range is
    // flagged.
    int64_t sx = x >> 16;
    int64_t sy = y >> 16;
    const bool sx_limited = sx < -0x400 || sx > 0x3FF;
    const bool sy_limited = sy < -0x400 || sy > 0x3FF;
    if (sx_limited) {
        flag_ |= kFlagSx;
        sx = std::clamp<int64_t>(sx, -0x400, 0x3FF);
    }
    if (sy_limited) {
        flag_ |= kFlagSy;
        sy = std::clamp<int64_t>(sy, -0x400, 0x3FF);
    }
    r_[Gte::SXY0] = r_[Gte::SXY1];
    r_[Gte::SXY1] = r_[Gte::SXY2];
    // The packed word holds sy in the high half and sx in the low 16 bits.
    r_[Gte::SXY2] = (static_cast<uint32_t>(sy) << 16) | (static_cast<uint32_t>(sx) & 0xFFFF);

    // The cache gets only results that were divided, unclamped and within 32 bits, with their
    // fractional position and depth.
    if (cache_ != nullptr && !sx_limited && !sy_limited && divided && x_fits && y_fits) {
        cache_->store(static_cast<int>(sx), static_cast<int>(sy), static_cast<double>(x) / 65536.0,
                      static_cast<double>(y) / 65536.0, static_cast<double>(z3));
    }

    if (last) {
        // Only the last vertex sets MAC0 from DQB + DQA * q. IR0 is that value shifted right 12,
        // clamped to 0-0x1000.
        const int64_t depth = int64_t{ctrl(Gte::DQB)} + int64_t{sext16(r_[kCtrl + Gte::DQA])} * q;
        set_mac0(depth);
        const int64_t ir0 = depth >> 12;
        if (ir0 < 0) {
            flag_ |= kFlagIr[0];
            r_[Gte::IR0] = 0;
        } else if (ir0 > 0x1000) {
            flag_ |= kFlagIr[0];
            r_[Gte::IR0] = 0x1000;
        } else {
            r_[Gte::IR0] = static_cast<uint32_t>(ir0);
        }
    }
}

void Exec::mvmva(uint32_t command) {
    // The matrix selector is bits 17-18, the vector selector bits 15-16 and the translation
    // selector bits 13-14.
    const uint32_t mx = (command >> 17) & 3;
    const uint32_t vx = (command >> 15) & 3;
    const uint32_t cv = (command >> 13) & 3;

    Matrix m;
    switch (mx) {
    case 0: m = matrix(kRotation); break;
    case 1: m = matrix(kLight); break;
    case 2: m = matrix(kLightColour); break;
    default: {
        // The undocumented fourth matrix selection.
        const int32_t red = static_cast<int32_t>(rgbc_component(1) << 4);
        const Matrix rt = matrix(kRotation);
        const int32_t rt13 = rt.m[2];
        const int32_t rt22 = rt.m[4];
        // The rows are (-R, R, IR0), then RT13 three times, then RT22 three times, with R being
        // RGBC's low byte times 16.
        m = {{-red, red, ir(0), rt13, rt13, rt13, rt22, rt22, rt22}};
        break;
    }
    }
    // Selector 3 takes IR1-IR3; 0-2 take that vertex.
    const Vector v = vx == 3 ? ir_vector() : vertex(static_cast<int>(vx));

    int64_t out[3];
    if (cv == 2) {
        // With the far colour as translation the hardware computes the first
        // column only for its flags and leaves it out of the result.
        const Vector fc = ctrl_vector(kFarColour);
        for (int row = 0; row < 3; ++row) {
            const int i = row + 1;
            const int64_t first =
                check(i, (static_cast<int64_t>(fc.v[row]) << 12) + int64_t{m.m[row * 3]} * v.v[0]);
            const int64_t shifted = first >> sf_;
            if (shifted < -0x8000 || shifted > 0x7FFF) flag_ |= kFlagIr[i];
            // The sum restarts at the second column, so the first column and the far colour reach
            // only the flags.
            const int64_t acc = check(i, int64_t{m.m[row * 3 + 1]} * v.v[1]);
            out[row] = check(i, acc + int64_t{m.m[row * 3 + 2]} * v.v[2]);
        }
    } else {
        // Selector 0 uses the translation, 1 the background colour and 3 no translation at all.
        const Vector t = cv == 0 ? ctrl_vector(kTranslation) : ctrl_vector(kBackground);
        multiply(m, v, cv == 3 ? nullptr : &t, out);
    }
    set_mac_ir(out);
}

// This sums SZ first_sz to SZ3 (three or four values), multiplies by ZSF and clamps OTZ = MAC0 >>
// 12 to 0-0xFFFF. E.g. three 100s with ZSF3 = 0x555 give 409500, so OTZ = 99.
void Exec::average_z(uint32_t zsf_reg, int first_sz) {
    int64_t sum = 0;
    for (int n = first_sz; n <= 3; ++n) sum += r_[Gte::SZ0 + n] & 0xFFFF;
    const int64_t v = int64_t{sext16(r_[kCtrl + zsf_reg])} * sum;
    set_mac0(v);
    const int64_t otz = v >> 12;
    if (otz < 0) {
        flag_ |= kFlagSz;
        r_[Gte::OTZ] = 0;
    } else if (otz > 0xFFFF) {
        flag_ |= kFlagSz;
        r_[Gte::OTZ] = 0xFFFF;
    } else {
        r_[Gte::OTZ] = static_cast<uint32_t>(otz);
    }
}

// An unlisted opcode changes no register here, so execute then stores a FLAG of 0.
void Exec::run(uint32_t command) {
    switch (command & 0x3F) {
    case Gte::RTPS:
        perspective(0, true);
        break;
    case Gte::RTPT:
        // Vertices go in order 0, 1, 2, and only the third sets MAC0 and IR0 from its own q.
        perspective(0, false);
        perspective(1, false);
        perspective(2, true);
        break;
    case Gte::NCLIP: {
        const int64_t sx0 = sext16(r_[Gte::SXY0]), sy0 = sext16(r_[Gte::SXY0] >> 16);
        const int64_t sx1 = sext16(r_[Gte::SXY1]), sy1 = sext16(r_[Gte::SXY1] >> 16);
        const int64_t sx2 = sext16(r_[Gte::SXY2]), sy2 = sext16(r_[Gte::SXY2] >> 16);
        // This is twice the signed area of the triangle in the SXY FIFO; its sign gives the
        // winding order.
        set_mac0(sx0 * sy1 + sx1 * sy2 + sx2 * sy0 - sx0 * sy2 - sx1 * sy0 - sx2 * sy1);
        break;
    }
    case Gte::OP: {
        const Matrix rt = matrix(kRotation);
        // The cross product of the rotation matrix's diagonal with IR1-IR3.
        const int64_t d1 = rt.m[0], d2 = rt.m[4], d3 = rt.m[8];
        const int64_t out[3] = {check(1, d2 * ir(3) - d3 * ir(2)), check(2, d3 * ir(1) - d1 * ir(3)),
                                check(3, d1 * ir(2) - d2 * ir(1))};
        set_mac_ir(out);
        break;
    }
    case Gte::DPCS:
        depth_cue_colour(r_[Gte::RGBC]);
        break;
    case Gte::INTPL: {
        // IR is shifted left 12 to enter the depth cue at MAC scale.
        const int64_t in[3] = {int64_t{ir(1)} << 12, int64_t{ir(2)} << 12, int64_t{ir(3)} << 12};
        depth_cue(in);
        colour_push();
        break;
    }
    case Gte::MVMVA:
        mvmva(command);
        break;
    case Gte::NCDS:
        normal_colour(0);
        colour_depth();
        break;
    case Gte::CDP:
        light_colour();
        colour_depth();
        break;
    case Gte::NCDT:
        for (int k = 0; k < 3; ++k) {
            normal_colour(k);
            colour_depth();
        }
        break;
    case Gte::NCCS:
        normal_colour(0);
        colour();
        break;
    case Gte::CC:
        light_colour();
        colour();
        break;
    case Gte::NCS:
        normal_colour(0);
        colour_push();
        break;
    case Gte::NCT:
        for (int k = 0; k < 3; ++k) {
            normal_colour(k);
            colour_push();
        }
        break;
    case Gte::SQR: {
        const int64_t out[3] = {check(1, int64_t{ir(1)} * ir(1)), check(2, int64_t{ir(2)} * ir(2)),
                                check(3, int64_t{ir(3)} * ir(3))};
        set_mac_ir(out);
        break;
    }
    case Gte::DCPL:
        colour_depth();
        break;
    case Gte::DPCT:
        // Each push moves the next colour of the FIFO into RGB0.
        for (int n = 0; n < 3; ++n) depth_cue_colour(r_[Gte::RGB0]);
        break;
    case Gte::AVSZ3:
        average_z(Gte::ZSF3, 1);
        break;
    case Gte::AVSZ4:
        // AVSZ4 includes SZ0, while AVSZ3 starts at SZ1.
        average_z(Gte::ZSF4, 0);
        break;
    case Gte::GPF: {
        const int64_t ir0 = ir(0);
        const int64_t out[3] = {check(1, ir0 * ir(1)), check(2, ir0 * ir(2)), check(3, ir0 * ir(3))};
        set_mac_ir(out);
        colour_push();
        break;
    }
    case Gte::GPL: {
        const int64_t ir0 = ir(0);
        int64_t out[3];
        for (int i = 1; i <= 3; ++i) {
            // The previous MAC is shifted back up by sf_ so it adds at the product's unshifted
            // scale.
            out[i - 1] = check(i, ir0 * ir(i) + (int64_t{mac(i)} << sf_));
        }
        set_mac_ir(out);
        colour_push();
        break;
    }
    case Gte::NCCT:
        for (int k = 0; k < 3; ++k) {
            normal_colour(k);
            colour();
        }
        break;
    default:
        break;
    }
}

// Colour component of IRGB/ORGB from one IR register: 5 bits of IR / 128.
uint32_t ir_to_colour(uint32_t ir) {
    const int32_t v = static_cast<int32_t>(ir);
    // Values below 128, including negatives, give 0; others are IR / 128 capped at 31, e.g. 0x1000
    // gives 32, stored as 31.
    if (v < 128) return 0;
    return std::min<uint32_t>(static_cast<uint32_t>(v) >> 7, 31);
}

} // namespace

uint32_t Gte::read_data(uint32_t n) const {
    // Only the low five bits of n select a register.
    n &= 31;
    switch (n) {
    case VZ0:
    case VZ1:
    case VZ2:
        return static_cast<uint32_t>(sext16(regs[n]));
    case OTZ:
    case SZ0:
    case SZ1:
    case SZ2:
    case SZ3:
        return regs[n] & 0xFFFF;
    case SXYP:
        // SXYP reads as the newest screen position.
        return regs[SXY2];
    case IRGB:
    case ORGB:
        // IRGB and ORGB read the same packed 5-bit value, with IR1 in the low bits.
        return ir_to_colour(regs[IR1]) | (ir_to_colour(regs[IR2]) << 5) |
               (ir_to_colour(regs[IR3]) << 10);
    case LZCR: {
        // Leading copies of LZCS's sign bit.
        const uint32_t v = regs[LZCS];
        // Negative values are inverted so leading zeros count sign bits; e.g. 0 and -1 both give
        // 32, and 0x10000 gives 15.
        const uint32_t x = v ^ static_cast<uint32_t>(static_cast<int32_t>(v) >> 31);
        return static_cast<uint32_t>(std::countl_zero(x));
    }
    default:
        return regs[n];
    }
}

void Gte::write_data(uint32_t n, uint32_t value) {
    n &= 31;
    switch (n) {
    case VZ0:
    case VZ1:
    case VZ2:
    case IR0:
    case IR1:
    case IR2:
    case IR3:
        // Writes keep only the low 16 bits, sign-extended.
        regs[n] = static_cast<uint32_t>(sext16(value));
        break;
    case OTZ:
    case SZ0:
    case SZ1:
    case SZ2:
    case SZ3:
        regs[n] = value & 0xFFFF;
        break;
    case SXYP:
        // Writing SXYP pushes the FIFO instead of overwriting SXY2.
        regs[SXY0] = regs[SXY1];
        regs[SXY1] = regs[SXY2];
        regs[SXY2] = value;
        break;
    case IRGB:
        // Each 5-bit field becomes IR × 128, so reading IRGB returns the same fields; e.g. 0x1F
        // gives 0xF80, then 31.
        regs[IR1] = (value & 0x1F) << 7;
        regs[IR2] = ((value >> 5) & 0x1F) << 7;
        regs[IR3] = ((value >> 10) & 0x1F) << 7;
        break;
    case ORGB:
    // Writes to ORGB and LZCR are dropped, since both are derived on read.
    case LZCR:
        break;
    default:
        regs[n] = value;
        break;
    }
}

uint32_t Gte::read_ctrl(uint32_t n) const {
    n &= 31;
    const uint32_t v = regs[kCtrl + n];
    if (n == FLAG) {
        // Only bits in kFlagWriteMask are reported, and bit 31 is recomputed from the error bits.
        const uint32_t f = v & kFlagWriteMask;
        return (f & kFlagErrorMask) ? (f | 0x80000000u) : f;
    }
    // kSignedCtrlMask has one bit per control register whose low 16 bits are read sign-extended.
    if (kSignedCtrlMask & (1u << n)) return static_cast<uint32_t>(sext16(v));
    return v;
}

void Gte::write_ctrl(uint32_t n, uint32_t value) {
    n &= 31;
    if (n == FLAG) {
        // FLAG keeps only the bits in kFlagWriteMask.
        regs[kCtrl + n] = value & kFlagWriteMask;
    } else if (kSignedCtrlMask & (1u << n)) {
        regs[kCtrl + n] = static_cast<uint32_t>(sext16(value));
    } else {
        regs[kCtrl + n] = value;
    }
}

void Gte::execute(uint32_t command) {
    // last_command is kept only for the save state.
    last_command = command;
    // A fresh Exec starts with an empty flag, so no bits carry over from the previous command.
    Exec exec(regs.data(), vertex_cache, command);
    exec.run(command);
    uint32_t flag = exec.flag();
    if (flag & kFlagErrorMask) flag |= 0x80000000u;
    regs[kCtrl + FLAG] = flag;
}

int Gte::command_cycles(uint32_t command) {
    // Only the low six bits select the entry, and unlisted opcodes cost 1.
    return kCycles.v[command & 0x3F];
}

void Gte::io(StateIo& state) {
    StateSection section(state, "GTE0", 1, 1);
    // Every register, FLAG included, is saved in array order, then the last command; a load must
    // read them in the same order.
    for (uint32_t& r : regs) state.u32(r);
    state.u32(last_command);
}

} // namespace zr4
