#include "runtime/gte.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "runtime/precise_vertex_cache.h"
#include "runtime/state_io.h"

namespace zr4 {
namespace {

constexpr uint32_t kSf = 1u << 19;
constexpr uint32_t kLm = 1u << 10;

uint32_t xy(int x, int y) {
    return (static_cast<uint32_t>(y) << 16) | (static_cast<uint32_t>(x) & 0xFFFF);
}

// A matrix with `d` on its diagonal, written to the five registers at `base`.
void set_diagonal(Gte& g, uint32_t base, int d) {
    const uint32_t v = static_cast<uint32_t>(d) & 0xFFFF;
    g.write_ctrl(base + 0, v);        // m11, m12 = 0
    g.write_ctrl(base + 1, 0);        // m13, m21
    g.write_ctrl(base + 2, v);        // m22, m23 = 0
    g.write_ctrl(base + 3, 0);        // m31, m32
    g.write_ctrl(base + 4, v);        // m33
}

void set_vertex(Gte& g, int k, int x, int y, int z) {
    g.write_data(Gte::VXY0 + 2 * k, xy(x, y));
    g.write_data(Gte::VZ0 + 2 * k, static_cast<uint32_t>(z));
}

void set_ir(Gte& g, int ir1, int ir2, int ir3) {
    g.write_data(Gte::IR1, static_cast<uint32_t>(ir1));
    g.write_data(Gte::IR2, static_cast<uint32_t>(ir2));
    g.write_data(Gte::IR3, static_cast<uint32_t>(ir3));
}

int32_t mac(const Gte& g, int i) { return static_cast<int32_t>(g.read_data(Gte::MAC0 + i)); }
int32_t ir(const Gte& g, int i) { return static_cast<int32_t>(g.read_data(Gte::IR0 + i)); }

struct RegCase {
    bool control;
    uint32_t reg;
    uint32_t written;
    uint32_t read;
};

TEST(Gte, RegisterConversions) {
    const RegCase cases[] = {
        {false, Gte::VZ0, 0x00018000, 0xFFFF8000},
        {false, Gte::VZ2, 0x00007FFF, 0x00007FFF},
        {false, Gte::IR0, 0x0000F000, 0xFFFFF000},
        {false, Gte::IR1, 0x00008000, 0xFFFF8000},
        {false, Gte::IR3, 0xABCD1234, 0x00001234},
        {false, Gte::OTZ, 0xFFFFFFFF, 0x0000FFFF},
        {false, Gte::SZ0, 0x00012345, 0x00002345},
        {false, Gte::SZ3, 0x0000FFFF, 0x0000FFFF},
        {false, Gte::VXY1, 0x80007FFF, 0x80007FFF},
        {false, Gte::RGBC, 0x2C808080, 0x2C808080},
        {false, Gte::RES1, 0xDEADBEEF, 0xDEADBEEF},
        {false, Gte::MAC2, 0x80000000, 0x80000000},
        {false, Gte::LZCS, 0x12345678, 0x12345678},
        {false, Gte::ORGB, 0x7FFF, 0},  // ignored; reads IR1-IR3 (all 0)
        {true, Gte::RT11RT12, 0x8000FFFF, 0x8000FFFF},
        {true, Gte::RT33, 0x12348000, 0xFFFF8000},
        {true, Gte::L33, 0x00007FFF, 0x00007FFF},
        {true, Gte::LB3, 0x0000FFFF, 0xFFFFFFFF},
        {true, Gte::H, 0x00008000, 0xFFFF8000},
        {true, Gte::DQA, 0x0001FFFF, 0xFFFFFFFF},
        {true, Gte::ZSF3, 0x00000155, 0x00000155},
        {true, Gte::ZSF4, 0xFFFF8001, 0xFFFF8001},
        {true, Gte::TRX, 0x80000000, 0x80000000},
        {true, Gte::DQB, 0x12345678, 0x12345678},
        {true, Gte::OFY, 0xFFFF0000, 0xFFFF0000},
        {true, Gte::FLAG, 0xFFFFFFFF, 0xFFFFF000},
        {true, Gte::FLAG, 0x00001FFF, 0x00001000},  // bit 12 alone: no summary bit
        {true, Gte::FLAG, 0x00400000, 0x00400000},  // IR3 saturation: no summary bit
        {true, Gte::FLAG, 0x00002000, 0x80002000},
        {true, Gte::FLAG, 0x00800000, 0x80800000},
    };
    for (const RegCase& c : cases) {
        Gte g;
        if (c.control) {
            g.write_ctrl(c.reg, c.written);
            EXPECT_EQ(g.read_ctrl(c.reg), c.read) << "control " << c.reg;
            // Register numbers wrap at 32.
            EXPECT_EQ(g.read_ctrl(c.reg + 32), c.read) << "control " << c.reg;
        } else {
            g.write_data(c.reg, c.written);
            EXPECT_EQ(g.read_data(c.reg), c.read) << "data " << c.reg;
            EXPECT_EQ(g.read_data(c.reg + 64), c.read) << "data " << c.reg;
        }
    }
}

TEST(Gte, LzcrCountsLeadingSignBits) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 32}, {0xFFFFFFFF, 32}, {1, 31}, {0x80000000, 1},
        {0x7FFFFFFF, 1}, {0x00010000, 15}, {0xFFFF0000, 16},
    };
    Gte g;
    for (auto [lzcs, lzcr] : cases) {
        g.write_data(Gte::LZCS, lzcs);
        EXPECT_EQ(g.read_data(Gte::LZCR), lzcr) << std::hex << lzcs;
    }
    g.write_data(Gte::LZCR, 5);  // ignored
    EXPECT_EQ(g.read_data(Gte::LZCR), 16u);
}

TEST(Gte, SxypWritesPushTheScreenFifo) {
    Gte g;
    g.write_data(Gte::SXYP, 0x00010001);
    g.write_data(Gte::SXYP, 0x00020002);
    g.write_data(Gte::SXYP, 0x00030003);
    EXPECT_EQ(g.read_data(Gte::SXY0), 0x00010001u);
    EXPECT_EQ(g.read_data(Gte::SXY1), 0x00020002u);
    EXPECT_EQ(g.read_data(Gte::SXY2), 0x00030003u);
    EXPECT_EQ(g.read_data(Gte::SXYP), 0x00030003u);
}

TEST(Gte, IrgbAndOrgbConvertBetweenIrAndFiveBitColour) {
    Gte g;
    g.write_data(Gte::IRGB, 0x7FFF);
    EXPECT_EQ(g.read_data(Gte::IR1), 0xF80u);
    EXPECT_EQ(g.read_data(Gte::IR2), 0xF80u);
    EXPECT_EQ(g.read_data(Gte::IR3), 0xF80u);
    EXPECT_EQ(g.read_data(Gte::IRGB), 0x7FFFu);
    EXPECT_EQ(g.read_data(Gte::ORGB), 0x7FFFu);

    g.write_data(Gte::IRGB, (3 << 10) | (2 << 5) | 1);
    EXPECT_EQ(g.read_data(Gte::IR1), 0x080u);
    EXPECT_EQ(g.read_data(Gte::IR2), 0x100u);
    EXPECT_EQ(g.read_data(Gte::IR3), 0x180u);

    // Negative and small values read 0, large ones saturate at 31.
    set_ir(g, -5, 127, 0x7FFF);
    EXPECT_EQ(g.read_data(Gte::IRGB), 31u << 10);
    set_ir(g, 0x17F, 0x80, 0xFFF);
    EXPECT_EQ(g.read_data(Gte::ORGB), 2u | (1u << 5) | (31u << 10));
}

// Identity rotation (1.0 = 0x1000), screen centre (160, 120), H = 0x100.
Gte projection_setup() {
    Gte g;
    set_diagonal(g, Gte::RT11RT12, 0x1000);
    g.write_ctrl(Gte::OFX, 160u << 16);
    g.write_ctrl(Gte::OFY, 120u << 16);
    g.write_ctrl(Gte::H, 0x100);
    return g;
}

TEST(Gte, RtpsProjectsAndComputesDepthCueFactor) {
    Gte g = projection_setup();
    g.write_ctrl(Gte::DQA, 0x100);
    g.write_ctrl(Gte::DQB, 0x1000000);
    set_vertex(g, 0, 0x10, 0x20, 0x200);
    g.write_ctrl(Gte::FLAG, 0x7FFFF000);  // FLAG describes only the last command
    g.execute(kSf | Gte::RTPS);

    EXPECT_EQ(mac(g, 1), 0x10);
    EXPECT_EQ(mac(g, 2), 0x20);
    EXPECT_EQ(mac(g, 3), 0x200);
    EXPECT_EQ(ir(g, 3), 0x200);
    EXPECT_EQ(g.read_data(Gte::SZ3), 0x200u);
    // q = H / SZ3 = 0.5 (0x8000): 160 + 0x10 / 2, 120 + 0x20 / 2.
    EXPECT_EQ(g.read_data(Gte::SXY2), xy(168, 136));
    // MAC0 = DQB + DQA * q; IR0 saturates at 0x1000 (bit 12, no summary bit).
    EXPECT_EQ(g.read_data(Gte::MAC0), 0x1800000u);
    EXPECT_EQ(ir(g, 0), 0x1000);
    EXPECT_EQ(g.read_ctrl(Gte::FLAG), 0x00001000u);
    EXPECT_EQ(g.last_command, kSf | Gte::RTPS);
}

TEST(Gte, RtpsWithZeroDepthFlagsDivisionOverflow) {
    Gte g = projection_setup();
    g.write_ctrl(Gte::DQA, 1);
    set_vertex(g, 0, 0, 0, 0);
    g.execute(kSf | Gte::RTPS);
    EXPECT_EQ(g.read_data(Gte::SZ3), 0u);
    EXPECT_EQ(g.read_data(Gte::MAC0), 0x1FFFFu);  // DQA * q with q = 0x1FFFF
    EXPECT_EQ(g.read_ctrl(Gte::FLAG), 0x80020000u);
}

TEST(Gte, RtpsDivisionStaysCloseToTheExactQuotient) {
    // The reciprocal carries about 17 significant bits, so q may be off by
    // up to 2 near its top. MAC0 = q with DQA = 1, DQB = 0; vary H and the depth.
    Gte g = projection_setup();
    g.write_ctrl(Gte::DQA, 1);
    int checked = 0;
    for (uint32_t z = 1; z <= 0xFFFF; z = z * 3 / 2 + 1) {
        for (uint32_t h : {1u, 0x55u, 0x100u, 0x3FFu, 0x7FFFu, 0x8000u, 0xFFFFu}) {
            if (h >= 2 * z) continue;
            g.write_ctrl(Gte::H, h);
            set_vertex(g, 0, 0, 0, static_cast<int>(z));
            g.write_ctrl(Gte::TRZ, 0);
            if (z > 0x7FFF) {
                // Depths above the vertex range come from the translation.
                set_vertex(g, 0, 0, 0, 0);
                g.write_ctrl(Gte::TRZ, z);
            }
            g.execute(kSf | Gte::RTPS);
            ASSERT_EQ(g.read_data(Gte::SZ3), z);
            const double exact = std::min(h * 65536.0 / z, double{0x1FFFF});
            EXPECT_NEAR(static_cast<double>(g.read_data(Gte::MAC0)), exact, 2.0)
                << "h=" << h << " z=" << z;
            EXPECT_EQ(g.read_ctrl(Gte::FLAG) & (1u << 17), 0u);
            ++checked;
        }
    }
    EXPECT_GT(checked, 50);
}

TEST(Gte, RtpsIr3SaturatesSilentlyButFlagsDepthOverflow) {
    // sf = 0: MAC3 = 0x200000 does not fit IR3, yet the depth (>> 12) does.
    Gte g = projection_setup();
    set_vertex(g, 0, 0, 0, 0x200);
    g.execute(Gte::RTPS);
    EXPECT_EQ(mac(g, 3), 0x200000);
    EXPECT_EQ(ir(g, 3), 0x7FFF);
    EXPECT_EQ(g.read_ctrl(Gte::FLAG), 0u);

    // A depth beyond 16 bits flags IR3 whatever sf, and saturates SZ3.
    g.write_ctrl(Gte::TRZ, 0x10000);
    set_vertex(g, 0, 0, 0, 0x7FFF);
    g.execute(kSf | Gte::RTPS);
    EXPECT_EQ(mac(g, 3), 0x17FFF);
    EXPECT_EQ(ir(g, 3), 0x7FFF);
    EXPECT_EQ(g.read_data(Gte::SZ3), 0xFFFFu);
    EXPECT_EQ(g.read_ctrl(Gte::FLAG), 0x80440000u);  // bits 22, 18 and 31
}

TEST(Gte, RtpsSaturatesScreenCoordinates) {
    Gte g = projection_setup();
    g.write_ctrl(Gte::OFX, 0);
    g.write_ctrl(Gte::OFY, 0);
    g.write_ctrl(Gte::H, 0x1FF);
    set_vertex(g, 0, 0x7FFF, -0x8000, 0x100);
    g.execute(kSf | Gte::RTPS);
    // q is almost 2.0: X and Y leave the 32-bit range.
    EXPECT_EQ(g.read_data(Gte::SXY2), xy(0x3FF, -0x400));
    EXPECT_EQ(g.read_ctrl(Gte::FLAG), 0x8001E000u);  // bits 16, 15, 14, 13
}

TEST(Gte, RtptPushesThreeVerticesAndTheDepthFifo) {
    Gte g = projection_setup();
    g.write_data(Gte::SZ3, 0x77);
    set_vertex(g, 0, 2, 4, 0x100);
    set_vertex(g, 1, -2, -4, 0x200);
    set_vertex(g, 2, 8, 0, 0x400);
    g.execute(kSf | Gte::RTPT);
    EXPECT_EQ(g.read_data(Gte::SZ0), 0x77u);
    EXPECT_EQ(g.read_data(Gte::SZ1), 0x100u);
    EXPECT_EQ(g.read_data(Gte::SZ2), 0x200u);
    EXPECT_EQ(g.read_data(Gte::SZ3), 0x400u);
    EXPECT_EQ(g.read_data(Gte::SXY0), xy(162, 124));  // q = 1.0
    EXPECT_EQ(g.read_data(Gte::SXY1), xy(159, 118));  // q = 0.5, -1 and -2
    EXPECT_EQ(g.read_data(Gte::SXY2), xy(162, 120));  // q = 0.25
    EXPECT_EQ(Gte::command_cycles(Gte::RTPT), 23);
    EXPECT_EQ(Gte::command_cycles(kSf | Gte::RTPS), 15);
}

TEST(Gte, PerspectiveFeedsThePreciseVertexCache) {
    Gte g = projection_setup();
    PreciseVertexCache cache;
    g.vertex_cache = &cache;
    // 0x11 * 0.5 = 8.5 pixels right of the centre.
    set_vertex(g, 0, 0x11, -0x3, 0x200);
    g.execute(kSf | Gte::RTPS);
    EXPECT_EQ(g.read_data(Gte::SXY2), xy(168, 118));
    PreciseVertex v;
    ASSERT_TRUE(cache.lookup(xy(168, 118), v));
    EXPECT_FLOAT_EQ(v.x, 168.5f);
    EXPECT_FLOAT_EQ(v.y, 118.5f);
    EXPECT_FLOAT_EQ(v.z, 512.0f);

    // A saturated coordinate or a failed division stores nothing.
    cache.reset();
    g.write_ctrl(Gte::OFX, 0x3FFu << 16);
    g.execute(kSf | Gte::RTPS);
    EXPECT_FALSE(cache.lookup(g.read_data(Gte::SXY2), v));
    g.write_ctrl(Gte::OFX, 0);
    set_vertex(g, 0, 0x11, -0x3, 0x40);  // H = 0x100 >= 2 * 0x40
    g.execute(kSf | Gte::RTPS);
    EXPECT_NE(g.read_ctrl(Gte::FLAG) & (1u << 17), 0u);
    EXPECT_FALSE(cache.lookup(g.read_data(Gte::SXY2), v));
}

TEST(Gte, AverageZ) {
    Gte g;
    g.write_data(Gte::SZ0, 0xFFFF);  // not part of AVSZ3
    g.write_data(Gte::SZ1, 0x1000);
    g.write_data(Gte::SZ2, 0x1000);
    g.write_data(Gte::SZ3, 0x1000);
    g.write_ctrl(Gte::ZSF3, 0x155);
    g.execute(Gte::AVSZ3);
    EXPECT_EQ(g.read_data(Gte::MAC0), 0x3FF000u);
    EXPECT_EQ(g.read_data(Gte::OTZ), 0x3FFu);
    EXPECT_EQ(g.read_ctrl(Gte::FLAG), 0u);
    EXPECT_EQ(Gte::command_cycles(Gte::AVSZ3), 5);

    // Overflow of MAC0 and of OTZ.
    for (uint32_t r = Gte::SZ0; r <= Gte::SZ3; ++r) g.write_data(r, 0xFFFF);
    g.write_ctrl(Gte::ZSF4, 0x7FFF);
    g.execute(Gte::AVSZ4);
    EXPECT_EQ(g.read_data(Gte::MAC0), 0xFFFA0004u);  // low 32 bits of 0x1FFFA0004
    EXPECT_EQ(g.read_data(Gte::OTZ), 0xFFFFu);
    EXPECT_EQ(g.read_ctrl(Gte::FLAG), 0x80050000u);

    // Negative factor: OTZ saturates at 0.
    g.write_ctrl(Gte::ZSF4, 0xFFFF);
    g.execute(Gte::AVSZ4);
    EXPECT_EQ(static_cast<int32_t>(g.read_data(Gte::MAC0)), -0x3FFFC);
    EXPECT_EQ(g.read_data(Gte::OTZ), 0u);
    EXPECT_EQ(g.read_ctrl(Gte::FLAG), 0x80040000u);
}

TEST(Gte, Nclip) {
    Gte g;
    g.write_data(Gte::SXY0, xy(0, 0));
    g.write_data(Gte::SXY1, xy(10, 0));
    g.write_data(Gte::SXY2, xy(0, 10));
    g.execute(Gte::NCLIP);
    EXPECT_EQ(mac(g, 0), 100);
    g.write_data(Gte::SXY1, xy(0, 10));
    g.write_data(Gte::SXY2, xy(10, 0));
    g.execute(Gte::NCLIP);
    EXPECT_EQ(mac(g, 0), -100);
    EXPECT_EQ(g.read_ctrl(Gte::FLAG), 0u);

    g.write_data(Gte::SXY0, xy(0x7FFF, 0));
    g.write_data(Gte::SXY1, xy(0, 0x7FFF));
    g.write_data(Gte::SXY2, xy(-0x8000, -0x8000));
    g.execute(Gte::NCLIP);
    EXPECT_EQ(g.read_data(Gte::MAC0), 0xBFFE0001u);
    EXPECT_EQ(g.read_ctrl(Gte::FLAG), 0x80010000u);
}

TEST(Gte, MvmvaSelectsMatrixVectorAndTranslation) {
    auto mvmva = [](uint32_t mx, uint32_t v, uint32_t cv) {
        return (mx << 17) | (v << 15) | (cv << 13) | Gte::MVMVA;
    };
    Gte g;
    set_diagonal(g, Gte::RT11RT12, 0x1000);
    set_diagonal(g, Gte::L11L12, 0x2000);
    set_diagonal(g, Gte::LR1LR2, -0x1000);
    g.write_ctrl(Gte::TRX, 1);
    g.write_ctrl(Gte::TRY, 2);
    g.write_ctrl(Gte::TRZ, 3);
    g.write_ctrl(Gte::RBK, 10);
    g.write_ctrl(Gte::GBK, 20);
    g.write_ctrl(Gte::BBK, 30);
    set_vertex(g, 0, 100, -200, 300);
    set_vertex(g, 1, 1, 2, 3);
    set_vertex(g, 2, 7, 8, 9);

    g.execute(kSf | mvmva(0, 0, 0));
    EXPECT_EQ(mac(g, 1), 101);
    EXPECT_EQ(mac(g, 2), -198);
    EXPECT_EQ(mac(g, 3), 303);
    EXPECT_EQ(ir(g, 2), -198);
    EXPECT_EQ(g.read_ctrl(Gte::FLAG), 0u);

    // lm clamps negative IR at 0 and flags it.
    g.execute(kSf | kLm | mvmva(0, 0, 0));
    EXPECT_EQ(mac(g, 2), -198);
    EXPECT_EQ(ir(g, 2), 0);
    EXPECT_EQ(g.read_ctrl(Gte::FLAG), 0x80800000u);

    g.execute(kSf | mvmva(1, 1, 1));  // LLM x V1 + BK
    EXPECT_EQ(mac(g, 1), 12);
    EXPECT_EQ(mac(g, 2), 24);
    EXPECT_EQ(mac(g, 3), 36);

    g.execute(kSf | mvmva(2, 2, 3));  // LCM x V2, no translation
    EXPECT_EQ(mac(g, 1), -7);
    EXPECT_EQ(mac(g, 2), -8);
    EXPECT_EQ(mac(g, 3), -9);

    set_ir(g, 5, 6, 7);
    g.execute(mvmva(0, 3, 3));  // RT x IR, sf = 0
    EXPECT_EQ(mac(g, 1), 5 * 0x1000);
    EXPECT_EQ(ir(g, 1), 0x5000);
    EXPECT_EQ(mac(g, 3), 7 * 0x1000);
    EXPECT_EQ(ir(g, 3), 0x7000);

    // The fourth matrix: rows (-R*16, R*16, IR0), (RT13 x3), (RT22 x3).
    g.write_data(Gte::RGBC, 0x00000010);
    g.write_data(Gte::IR0, 0x800);
    g.write_ctrl(Gte::RT13RT21, 5);
    g.write_ctrl(Gte::RT22RT23, 7);
    g.execute(mvmva(3, 1, 3));
    EXPECT_EQ(mac(g, 1), -256 + 512 + 0x800 * 3);
    EXPECT_EQ(mac(g, 2), 5 * 6);
    EXPECT_EQ(mac(g, 3), 7 * 6);
}

TEST(Gte, MvmvaWithFarColourDropsTheFirstColumn) {
    const uint32_t cmd = kSf | (0u << 17) | (1u << 15) | (2u << 13) | Gte::MVMVA;
    Gte g;
    set_diagonal(g, Gte::RT11RT12, 0x1000);
    set_vertex(g, 1, 1, 2, 3);
    g.write_ctrl(Gte::RFC, 0x10);
    g.execute(cmd);
    EXPECT_EQ(mac(g, 1), 0);  // neither FC nor RT11 x V.x is in the result
    EXPECT_EQ(mac(g, 2), 2);
    EXPECT_EQ(mac(g, 3), 3);
    EXPECT_EQ(g.read_ctrl(Gte::FLAG), 0u);

    // The discarded term still reports a 16-bit overflow as IR1 saturation.
    g.write_ctrl(Gte::RFC, 0x8000);
    g.execute(cmd);
    EXPECT_EQ(mac(g, 1), 0);
    EXPECT_EQ(ir(g, 1), 0);
    EXPECT_EQ(g.read_ctrl(Gte::FLAG), 0x81000000u);
}

TEST(Gte, MacOverflowFlagsAndWraps) {
    Gte g;
    g.write_ctrl(Gte::RT11RT12, 0x7FFF);
    g.write_ctrl(Gte::TRX, 0x7FFFFFFF);
    g.write_ctrl(Gte::TRY, 0x80000000);
    g.write_ctrl(Gte::RT22RT23, 0x7FFF);
    set_vertex(g, 0, 0x7FFF, -0x8000, 0);
    g.execute(kSf | Gte::MVMVA);  // RT x V0 + TR
    const uint32_t flag = g.read_ctrl(Gte::FLAG);
    EXPECT_NE(flag & (1u << 30), 0u);  // MAC1 positive overflow
    EXPECT_NE(flag & (1u << 26), 0u);  // MAC2 negative overflow
    EXPECT_NE(flag & 0x80000000u, 0u);
    // The 44-bit accumulator wraps: 0x7FFFFFFF000 + 0x3FFF0001 becomes negative.
    EXPECT_LT(mac(g, 1), 0);
    EXPECT_GT(mac(g, 2), 0);
}

// LLM and LCM identity; V0 = (0x800, 0x400, 0x200); BK = (0x10, 0x20, 0x30):
// the light-colour result is (0x810, 0x420, 0x230).
Gte lighting_setup() {
    Gte g;
    set_diagonal(g, Gte::L11L12, 0x1000);
    set_diagonal(g, Gte::LR1LR2, 0x1000);
    g.write_ctrl(Gte::RBK, 0x10);
    g.write_ctrl(Gte::GBK, 0x20);
    g.write_ctrl(Gte::BBK, 0x30);
    set_vertex(g, 0, 0x800, 0x400, 0x200);
    g.write_data(Gte::RGBC, 0x2C808080);
    return g;
}

TEST(Gte, NormalColourCommands) {
    {
        Gte g = lighting_setup();
        g.execute(kSf | Gte::NCS);
        EXPECT_EQ(ir(g, 1), 0x810);
        EXPECT_EQ(ir(g, 3), 0x230);
        EXPECT_EQ(g.read_data(Gte::RGB2), 0x2C234281u);
        EXPECT_EQ(g.read_ctrl(Gte::FLAG), 0u);
    }
    {
        // Colour step: IR x RGBC (0x80 = half) -> (0x408, 0x210, 0x118).
        Gte g = lighting_setup();
        g.execute(kSf | Gte::NCCS);
        EXPECT_EQ(mac(g, 1), 0x408);
        EXPECT_EQ(g.read_data(Gte::RGB2), 0x2C112140u);
    }
    {
        // With IR0 = 0 the depth cue leaves the colour as it is.
        Gte g = lighting_setup();
        g.execute(kSf | Gte::NCDS);
        EXPECT_EQ(mac(g, 1), 0x408);
        EXPECT_EQ(g.read_data(Gte::RGB2), 0x2C112140u);
    }
    {
        // With IR0 = 1.0 the colour becomes the far colour; red saturates.
        Gte g = lighting_setup();
        g.write_data(Gte::IR0, 0x1000);
        g.write_ctrl(Gte::RFC, 0x1000);
        g.write_ctrl(Gte::GFC, 0);
        g.write_ctrl(Gte::BFC, 0x100);
        g.execute(kSf | Gte::NCDS);
        EXPECT_EQ(mac(g, 1), 0x1000);
        EXPECT_EQ(mac(g, 2), 0);
        EXPECT_EQ(mac(g, 3), 0x100);
        EXPECT_EQ(g.read_data(Gte::RGB2), 0x2C1000FFu);
        EXPECT_EQ(g.read_ctrl(Gte::FLAG), 0x00200000u);  // colour R: no summary bit
    }
}

TEST(Gte, TripleNormalColourCommandsFillTheColourFifo) {
    for (uint32_t op : {uint32_t{Gte::NCT}, uint32_t{Gte::NCCT}, uint32_t{Gte::NCDT}}) {
        Gte g = lighting_setup();
        g.write_ctrl(Gte::RBK, 0);
        g.write_ctrl(Gte::GBK, 0);
        g.write_ctrl(Gte::BBK, 0);
        set_vertex(g, 0, 0x100, 0x200, 0x300);
        set_vertex(g, 1, 0x400, 0x500, 0x600);
        set_vertex(g, 2, 0x700, 0x800, 0x900);
        g.execute(kSf | op);
        // NCT pushes IR / 16; NCCT and NCDT apply RGBC (half) first.
        const int shift = op == Gte::NCT ? 4 : 5;
        auto colour = [&](int r, int gr, int b) {
            return 0x2C000000u | (uint32_t(b >> shift) << 16) | (uint32_t(gr >> shift) << 8) |
                   uint32_t(r >> shift);
        };
        EXPECT_EQ(g.read_data(Gte::RGB0), colour(0x100, 0x200, 0x300)) << op;
        EXPECT_EQ(g.read_data(Gte::RGB1), colour(0x400, 0x500, 0x600)) << op;
        EXPECT_EQ(g.read_data(Gte::RGB2), colour(0x700, 0x800, 0x900)) << op;
    }
    EXPECT_EQ(Gte::command_cycles(Gte::NCDT), 44);
    EXPECT_EQ(Gte::command_cycles(Gte::NCCT), 39);
    EXPECT_EQ(Gte::command_cycles(Gte::NCT), 30);
}

TEST(Gte, ColourCommandsWithoutNormals) {
    {
        // CC and CDP light the current IR vector.
        Gte g = lighting_setup();
        set_ir(g, 0x800, 0x400, 0x200);
        g.execute(kSf | Gte::CC);
        EXPECT_EQ(g.read_data(Gte::RGB2), 0x2C112140u);
        set_ir(g, 0x800, 0x400, 0x200);
        g.execute(kSf | Gte::CDP);
        EXPECT_EQ(g.read_data(Gte::RGB2), 0x2C112140u);
    }
    {
        // DCPL: IR x RGBC, then half way to the far colour.
        Gte g;
        g.write_data(Gte::RGBC, 0x00FFFFFF);
        g.write_data(Gte::IR0, 0x800);
        set_ir(g, 0x1000, 0x800, 0);
        g.write_ctrl(Gte::RFC, 0);
        g.write_ctrl(Gte::GFC, 0);
        g.write_ctrl(Gte::BFC, 0xFF0);
        g.execute(kSf | Gte::DCPL);
        EXPECT_EQ(mac(g, 1), 0x7F8);
        EXPECT_EQ(mac(g, 2), 0x3FC);
        EXPECT_EQ(mac(g, 3), 0x7F8);
        EXPECT_EQ(g.read_data(Gte::RGB2), 0x007F3F7Fu);
    }
    {
        // DPCS: RGBC half way to black.
        Gte g;
        g.write_data(Gte::RGBC, 0x00FF8040);
        g.write_data(Gte::IR0, 0x800);
        g.execute(kSf | Gte::DPCS);
        EXPECT_EQ(g.read_data(Gte::RGB2), 0x007F4020u);
    }
    {
        // Without sf the difference to the far colour passes through a 32-bit
        // register before it is limited: GFC << 12 wraps to a negative value.
        Gte g;
        g.write_data(Gte::RGBC, 0x0000F604);
        g.write_data(Gte::IR0, 0x7FFF);
        g.write_ctrl(Gte::RFC, 0xECDA);
        g.write_ctrl(Gte::GFC, 0x7FFF7FFF);
        g.write_ctrl(Gte::BFC, 0x98B5DBEC);
        g.execute(Gte::DPCS);
        EXPECT_EQ(static_cast<uint32_t>(mac(g, 1)), 0x40030001u);
        EXPECT_EQ(static_cast<uint32_t>(mac(g, 2)), 0xC0F68000u);
        EXPECT_EQ(static_cast<uint32_t>(mac(g, 3)), 0x3FFF0001u);
    }
    {
        // INTPL: IR half way to FC.
        Gte g;
        set_ir(g, 0x100, 0x200, 0x300);
        g.write_data(Gte::IR0, 0x800);
        g.write_ctrl(Gte::RFC, 0x300);
        g.write_ctrl(Gte::GFC, 0x200);
        g.write_ctrl(Gte::BFC, 0x100);
        g.execute(kSf | Gte::INTPL);
        EXPECT_EQ(mac(g, 1), 0x200);
        EXPECT_EQ(mac(g, 2), 0x200);
        EXPECT_EQ(mac(g, 3), 0x200);
        EXPECT_EQ(g.read_data(Gte::RGB2), 0x00202020u);
    }
    {
        // DPCT works through the colour FIFO: each push brings the next
        // colour into RGB0. With IR0 = 0 the colours keep their values and
        // take RGBC's code byte.
        Gte g;
        g.write_data(Gte::RGBC, 0x2C000000);
        g.write_data(Gte::RGB0, 0x00010203);
        g.write_data(Gte::RGB1, 0x00404040);
        g.write_data(Gte::RGB2, 0x00FF00FF);
        g.execute(kSf | Gte::DPCT);
        EXPECT_EQ(g.read_data(Gte::RGB0), 0x2C010203u);
        EXPECT_EQ(g.read_data(Gte::RGB1), 0x2C404040u);
        EXPECT_EQ(g.read_data(Gte::RGB2), 0x2CFF00FFu);
    }
}

TEST(Gte, SmallArithmeticCommands) {
    Gte g;
    // SQR
    set_ir(g, 3, -4, 0x7FFF);
    g.execute(Gte::SQR);
    EXPECT_EQ(mac(g, 1), 9);
    EXPECT_EQ(mac(g, 2), 16);
    EXPECT_EQ(mac(g, 3), 0x3FFF0001);
    EXPECT_EQ(ir(g, 3), 0x7FFF);
    EXPECT_EQ(g.read_ctrl(Gte::FLAG), 0x00400000u);
    set_ir(g, 3, -4, 0x7FFF);
    g.execute(kSf | Gte::SQR);
    EXPECT_EQ(mac(g, 3), 0x3FFF0);

    // OP: cross product of the rotation diagonal and IR.
    g.write_ctrl(Gte::RT11RT12, 2);
    g.write_ctrl(Gte::RT22RT23, 3);
    g.write_ctrl(Gte::RT33, 4);
    set_ir(g, 5, 6, 7);
    g.execute(kLm | Gte::OP);
    EXPECT_EQ(mac(g, 1), 3 * 7 - 4 * 6);
    EXPECT_EQ(mac(g, 2), 4 * 5 - 2 * 7);
    EXPECT_EQ(mac(g, 3), 2 * 6 - 3 * 5);
    EXPECT_EQ(ir(g, 1), 0);
    EXPECT_EQ(ir(g, 2), 6);
    EXPECT_EQ(ir(g, 3), 0);
    EXPECT_EQ(g.read_ctrl(Gte::FLAG), 0x81400000u);

    // GPF and GPL
    g.write_data(Gte::RGBC, 0x2C000000);
    g.write_data(Gte::IR0, 0x800);
    set_ir(g, 0x100, 0x200, -0x100);
    g.execute(kSf | Gte::GPF);
    EXPECT_EQ(mac(g, 1), 0x80);
    EXPECT_EQ(mac(g, 2), 0x100);
    EXPECT_EQ(mac(g, 3), -0x80);
    EXPECT_EQ(g.read_data(Gte::RGB2), 0x2C001008u);
    EXPECT_EQ(g.read_ctrl(Gte::FLAG), 0x00080000u);  // colour B below 0

    g.write_data(Gte::MAC1, 0x10);
    g.write_data(Gte::MAC2, 0x20);
    g.write_data(Gte::MAC3, 0x30);
    set_ir(g, 0x100, 0x200, -0x100);
    g.execute(kSf | Gte::GPL);
    EXPECT_EQ(mac(g, 1), 0x90);
    EXPECT_EQ(mac(g, 2), 0x120);
    EXPECT_EQ(mac(g, 3), -0x50);
}

TEST(Gte, UnknownOpcodeCostsOneCycleAndClearsFlag) {
    Gte g;
    g.write_ctrl(Gte::FLAG, 0xFFFFFFFF);
    g.write_data(Gte::MAC1, 0x1234);
    for (uint32_t op : {0x00u, 0x02u, 0x3Cu}) {
        EXPECT_EQ(Gte::command_cycles(kSf | op), 1);
        g.execute(kSf | op);
        EXPECT_EQ(g.read_ctrl(Gte::FLAG), 0u);
        EXPECT_EQ(g.read_data(Gte::MAC1), 0x1234u);
    }
}

TEST(Gte, SaveLoadSaveGivesIdenticalBytes) {
    Gte g = projection_setup();
    set_vertex(g, 0, 0x11, -0x3, 0x200);
    g.execute(kSf | Gte::RTPT);
    for (uint32_t i = 0; i < 64; ++i) g.regs[i] ^= i * 0x01010101u;

    StateIo writer;
    g.io(writer);
    ASSERT_EQ(writer.buffer.size(), 12u + 65 * 4);
    EXPECT_EQ(std::string(writer.buffer.begin(), writer.buffer.begin() + 4), "GTE0");

    Gte loaded;
    StateIo reader(writer.buffer);
    loaded.io(reader);
    EXPECT_EQ(loaded.regs, g.regs);
    EXPECT_EQ(loaded.last_command, kSf | Gte::RTPT);
    EXPECT_EQ(loaded.vertex_cache, nullptr);

    StateIo again;
    loaded.io(again);
    EXPECT_EQ(again.buffer, writer.buffer);

    // A section cut short is refused.
    std::vector<uint8_t> cut(writer.buffer.begin(), writer.buffer.end() - 4);
    cut[8] -= 4;  // keep the framing consistent with the shorter payload
    StateIo short_reader(cut);
    Gte other;
    EXPECT_THROW(other.io(short_reader), StateError);
}

} // namespace
} // namespace zr4
