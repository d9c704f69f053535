// Tests of the generated-code header compiled as C++: the memory fast paths
// route exactly like the bus, and the inline arithmetic and merge helpers give
// the R3000's results.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "toolchain/include/zr4/recomp.h"

namespace {

// Each Machine constructor resets this global, so the recorded addresses and counters start empty
// in every test.
struct FakeHost {
    std::vector<uint32_t> reads;   // addresses that reached the callback
    std::vector<uint32_t> writes;
    int check_events = 0;
    uint32_t safe_point_seen = 0;
    int called = 0;
} host;

// Shifting by 32 - 8 * size keeps one 0x5A byte per accessed byte: size 1 gives 0x5A, size 2 gives
// 0x5A5A and size 4 the whole word, so a test can tell a callback result from RAM contents.
uint32_t fake_read(RecompContext*, uint32_t address, uint32_t size)
{
    host.reads.push_back(address);
    return 0x5A5A5A5Au >> (32 - 8 * size);
}
void fake_write(RecompContext*, uint32_t address, uint32_t, uint32_t) { host.writes.push_back(address); }
void fake_check_events(RecompContext* ctx)
{
    ++host.check_events;
    host.safe_point_seen = ctx->safe_point;
}
void called_function(RecompContext* ctx) { host.called = int(ctx->r[4]); }
// Only 0x80020000 resolves to a function; any other address yields nullptr.
RecompFunc fake_call(RecompContext*, uint32_t address)
{
    return address == 0x80020000u ? called_function : nullptr;
}

RecompHostApi make_api()
{
    RecompHostApi api{};
    api.version = ZR4_HOST_API_VERSION;
    api.read = fake_read;
    api.write = fake_write;
    api.call = fake_call;
    api.check_events = fake_check_events;
    return api;
}
const RecompHostApi fake_api = make_api();

}  // namespace

extern "C" {
// The header's helpers reach the fake callbacks through this pointer; the tests expect it to stay
// untouched on fast paths, as the empty read and write lists show.
const RecompHostApi* zr4_host = &fake_api;
}

namespace {

// The vectors hold 2 MiB of main memory and 1 KiB of scratchpad, zero-filled. The deadline is
// INT64_MAX, so event checks stay quiet unless a test lowers it.
struct Machine {
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x200000);
    std::vector<uint8_t> scratchpad = std::vector<uint8_t>(0x400);
    RecompContext ctx{};
    Machine()
    {
        host = FakeHost{};
        ctx.ram = ram.data();
        ctx.scratchpad = scratchpad.data();
        ctx.deadline = INT64_MAX;
    }
};

// Each address drops its segment bits and wraps modulo 2 MiB within the first 8 MiB, so all seven
// reach byte 0x1234.
TEST(RecompHeader, MainMemoryMirrorsAndSegments)
{
    Machine m;
    m.ram[0x1234] = 0xAB;
    for (uint32_t address : {0x00001234u, 0x80001234u, 0xA0001234u, 0x00201234u, 0x00401234u,
                             0x00601234u, 0x80601234u}) {
        EXPECT_EQ(zr4_read8(&m.ctx, address), 0xABu) << std::hex << address;
    }
    // This is offset 0x1236 via KSEG1 and the first mirror. The bytes EF BE land at 0x1236 and
    // 0x1237, so the little-endian word at 0x1234 reads AB 00 EF BE as 0xBEEF00AB.
    zr4_write16(&m.ctx, 0xA0201236u, 0xBEEF);
    EXPECT_EQ(zr4_read32(&m.ctx, 0x80001234u), 0xBEEF00ABu);
    EXPECT_TRUE(host.reads.empty());
    EXPECT_TRUE(host.writes.empty());
}

TEST(RecompHeader, ScratchpadAndOtherAddresses)
{
    Machine m;
    zr4_write8(&m.ctx, 0x1F800000u, 0x11);
    zr4_write8(&m.ctx, 0x9F8003FFu, 0x22);
    EXPECT_EQ(m.scratchpad[0], 0x11);
    EXPECT_EQ(m.scratchpad[0x3FF], 0x22);
    EXPECT_TRUE(host.writes.empty());

    // The bus folds KSEG1 onto the scratchpad as well.
    EXPECT_EQ(zr4_read8(&m.ctx, 0xBF800000u), 0x11u);

    // Past the scratchpad, past the mirrors, I/O, KSEG2 and an access that
    // would run past the end of main memory or scratchpad take the callback.
    for (uint32_t address : {0x1F800400u, 0x00800000u, 0x1F801070u, 0xFFFE0130u}) {
        EXPECT_EQ(zr4_read8(&m.ctx, address), 0x5Au) << std::hex << address;
    }
    // A word at 0x801FFFFE would end past 0x200000, and the scratchpad accesses at 0x3FF and 0x3FD
    // cross 0x400, so all three take the callbacks.
    EXPECT_EQ(zr4_read32(&m.ctx, 0x801FFFFEu), 0x5A5A5A5Au);
    EXPECT_EQ(zr4_read16(&m.ctx, 0x1F8003FFu), 0x5A5Au);
    zr4_write32(&m.ctx, 0x1F8003FDu, 1);
    EXPECT_EQ(host.reads, (std::vector<uint32_t>{0x1F800400u, 0x00800000u, 0x1F801070u, 0xFFFE0130u,
                                                 0x801FFFFEu, 0x1F8003FFu}));
    EXPECT_EQ(host.writes, (std::vector<uint32_t>{0x1F8003FDu}));
}

TEST(RecompHeader, UnalignedLoadsAndStores)
{
    Machine m;
    const uint8_t bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    std::memcpy(&m.ram[0x100], bytes, sizeof bytes);
    // The unaligned word at 0x101 through lwr then lwl.
    uint32_t r = zr4_lwr(&m.ctx, 0x80000101u, 0xAABBCCDDu);
    EXPECT_EQ(r, 0xAA443322u);
    // With low bits 0, lwl puts only byte 0x104 (0x55) into the top byte.
    r = zr4_lwl(&m.ctx, 0x80000104u, r);
    EXPECT_EQ(r, 0x55443322u);
    EXPECT_EQ(zr4_lwl(&m.ctx, 0x80000101u, 0xAABBCCDDu), 0x2211CCDDu);
    EXPECT_EQ(zr4_lwl(&m.ctx, 0x80000103u, 0xAABBCCDDu), 0x44332211u);
    EXPECT_EQ(zr4_lwr(&m.ctx, 0x80000100u, 0xAABBCCDDu), 0x44332211u);

    // The unaligned store of 0xA1B2C3D4 at 0x201 through swr then swl.
    std::memset(&m.ram[0x200], 0xEE, 8);
    // swr writes D4 C3 B2 to 0x201..0x203, and swl at 0x204 writes the top byte A1; the
    // neighbouring 0xEE bytes stay.
    zr4_swr(&m.ctx, 0x80000201u, 0xA1B2C3D4u);
    zr4_swl(&m.ctx, 0x80000204u, 0xA1B2C3D4u);
    const uint8_t expected[] = {0xEE, 0xD4, 0xC3, 0xB2, 0xA1, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(std::memcmp(&m.ram[0x200], expected, sizeof expected), 0);
    // With an aligned address, swl stores only the top byte, so 0x301 keeps its zero.
    zr4_swl(&m.ctx, 0x80000300u, 0xA1B2C3D4u);
    EXPECT_EQ(m.ram[0x300], 0xA1);
    EXPECT_EQ(m.ram[0x301], 0x00);
}

TEST(RecompHeader, MultiplyAndDivide)
{
    Machine m;
    struct Case {
        void (*op)(RecompContext*, uint32_t, uint32_t);
        uint32_t a, b, hi, lo;
    };
    // A division by zero leaves the dividend in hi, with lo -1 for a non-negative dividend and 1
    // for a negative one. 0x80000000 / -1 gives lo 0x80000000 and hi 0. Signed division truncates:
    // -7 / 2 is -3 with remainder -1.
    const Case cases[] = {
        {zr4_mult, uint32_t(-2), 3, 0xFFFFFFFFu, 0xFFFFFFFAu},
        {zr4_multu, 0xFFFFFFFFu, 2, 1, 0xFFFFFFFEu},
        {zr4_div, uint32_t(-7), 2, uint32_t(-1), uint32_t(-3)},
        {zr4_div, 7, 0, 7, 0xFFFFFFFFu},
        {zr4_div, uint32_t(-7), 0, uint32_t(-7), 1},
        {zr4_div, 0x80000000u, uint32_t(-1), 0, 0x80000000u},
        {zr4_divu, 7, 0, 7, 0xFFFFFFFFu},
        {zr4_divu, 0xFFFFFFFFu, 16, 15, 0x0FFFFFFFu},
    };
    for (const Case& c : cases) {
        c.op(&m.ctx, c.a, c.b);
        EXPECT_EQ(m.ctx.hi, c.hi) << std::hex << c.a << " " << c.b;
        EXPECT_EQ(m.ctx.lo, c.lo) << std::hex << c.a << " " << c.b;
    }
}

TEST(RecompHeader, EventCheckAndCall)
{
    Machine m;
    m.ctx.cycles = 99;
    m.ctx.deadline = 100;
    // The callback runs only once cycles reach the deadline, so 99 < 100 leaves it uncalled. The
    // callback sees the safe point, which is zero afterwards.
    ZR4_CHECK_EVENTS(&m.ctx, 0x80010004u);
    EXPECT_EQ(host.check_events, 0);
    m.ctx.cycles = 100;
    ZR4_CHECK_EVENTS(&m.ctx, 0x80010004u);
    EXPECT_EQ(host.check_events, 1);
    EXPECT_EQ(host.safe_point_seen, 0x80010004u);
    EXPECT_EQ(m.ctx.safe_point, 0u);

    m.ctx.r[4] = 42;
    // The call resolves through fake_call, and called_function copies r[4] into host.called.
    zr4_call(&m.ctx, 0x80020000u);
    EXPECT_EQ(host.called, 42);
    EXPECT_TRUE(ZR4_UNLIKELY(5));
    EXPECT_FALSE(ZR4_UNLIKELY(0));
}

}  // namespace
