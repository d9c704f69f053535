// The perspective divider, case by case: for a projection plane distance H and
// a new depth SZ3, the quotient q of the console's reciprocal method (not the
// exact H / SZ3) and what RTPS derives from it, the screen position and MAC0.
// The expected values were worked out with the divider's seed table and its
// two Newton-Raphson steps; several differ from the rounded exact quotient.

#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/gte.h"

namespace zr4 {
namespace {

constexpr uint32_t kSf = 1u << 19;
constexpr int kX = 0x123;
constexpr int kY = -0x45;

struct DivisionCase {
    uint32_t h;
    uint32_t sz3;
    uint32_t q;  // the quotient, for the reader: MAC0 below shows it
    int sx;
    int sy;
    uint32_t mac0;
    uint32_t ir0;
    uint32_t flag;
};

// A depth above 0x7FFF also sets FLAG bit 22 (IR3's range). OFX = 160.0, OFY = 120.0, IR1 = 0x123, IR2 = -0x45, DQA = -0x80,
// DQB = 0x1000000: SX = (OFX + IR1 * q) >> 16, SY likewise, MAC0 = DQB + DQA * q.
const DivisionCase kCases[] = {
    {0x100, 0x200, 0x08000, 305, 85, 0x00C00000, 0xC00, 0},          // exactly one half
    {0x1, 0x1, 0x10000, 451, 51, 0x00800000, 0x800, 0},              // the smallest depth
    {0x155, 0x3000, 0x0071B, 168, 118, 0x00FC7280, 0xFC7, 0},
    {0x100, 0x185, 0x0A87A, 351, 74, 0x00ABC300, 0xABC, 0},          // rounded exact quotient 0xA879
    {0x3FF, 0x734, 0x08E05, 321, 81, 0x00B8FD80, 0xB8F, 0},          // rounded exact quotient 0x8E06
    {0x1000, 0xB5F, 0x16837, 569, 22, 0x004BE480, 0x4BE, 0},        // rounded exact quotient 0x16836
    {0xFFFE, 0xFFFF, 0x0FFFE, 450, 51, 0x00800100, 0x800, 0x00400000},  // rounded exact quotient 0xFFFF
    {0x8000, 0x8001, 0x0FFFE, 450, 51, 0x00800100, 0x800, 0x00400000},  // H with bit 15 set
    {0xFFFF, 0x8000, 0x1FFFE, 741, -18, 0x00000100, 0x0, 0x00400000},
    {0x100, 0x81, 0x1FC08, 737, -17, 0x0001FC00, 0x1F, 0},
    {0xFFFF, 0x8001, 0x1FFFA, 741, -18, 0x00000300, 0x0, 0x00400000},
    // H not below 2 * SZ3: q = 0x1FFFF and the division overflow flag.
    {0x200, 0x100, 0x1FFFF, 741, -18, 0x00000080, 0x0, 0x80020000},
    {0x200, 0x0, 0x1FFFF, 741, -18, 0x00000080, 0x0, 0x80020000},
};

uint32_t xy(int x, int y)
{
    return (static_cast<uint32_t>(y) << 16) | (static_cast<uint32_t>(x) & 0xFFFF);
}

TEST(GteDivision, RtpsQuotientScreenPositionAndMac0)
{
    for (const DivisionCase& c : kCases) {
        SCOPED_TRACE(testing::Message() << std::hex << "H=0x" << c.h << " SZ3=0x" << c.sz3 << " q=0x" << c.q);
        Gte g;
        // Rotation 1.0 on the diagonal, no translation but the depth, which
        // comes from TRZ so that depths above the vertex range work too.
        g.write_ctrl(Gte::RT11RT12, 0x1000);
        g.write_ctrl(Gte::RT22RT23, 0x1000);
        g.write_ctrl(Gte::RT33, 0x1000);
        g.write_ctrl(Gte::TRZ, c.sz3);
        g.write_ctrl(Gte::OFX, 160u << 16);
        g.write_ctrl(Gte::OFY, 120u << 16);
        g.write_ctrl(Gte::H, c.h);
        g.write_ctrl(Gte::DQA, static_cast<uint32_t>(-0x80));
        g.write_ctrl(Gte::DQB, 0x1000000);
        g.write_data(Gte::VXY0, xy(kX, kY));
        g.write_data(Gte::VZ0, 0);
        g.execute(kSf | Gte::RTPS);

        EXPECT_EQ(g.read_data(Gte::SZ3), c.sz3);
        EXPECT_EQ(g.read_data(Gte::SXY2), xy(c.sx, c.sy));
        EXPECT_EQ(g.read_data(Gte::MAC0), c.mac0);
        EXPECT_EQ(g.read_data(Gte::IR0), c.ir0);
        EXPECT_EQ(g.read_ctrl(Gte::FLAG), c.flag);
    }
}

}  // namespace
}  // namespace zr4
