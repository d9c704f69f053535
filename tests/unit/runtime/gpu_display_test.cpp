// GP1, GPUSTAT, GPUREAD, the reset, the 32-bit pictures and the "GPU0" save
// section with its checked loads.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device_state_table.h"
#include "gpu_test_support.h"
#include "runtime/dispatch.h"
#include "runtime/state_io.h"

namespace {

using zr4test::GpuRig;
using Calls = std::vector<std::string>;

std::vector<uint8_t> save_gpu(zr4::Gpu& gpu) {
    zr4::StateIo io;
    gpu.io(io);
    return io.buffer;
}

void load_gpu(zr4::Gpu& gpu, const std::vector<uint8_t>& bytes) {
    zr4::StateIo io(bytes);
    io.mode = zr4::StateIo::kRead;
    gpu.io(io);
}

TEST(GpuDisplay, StatusAfterResetFollowsTheBeam) {
    GpuRig rig;
    zr4::VideoTiming& video = rig.machine->video;
    auto at_line = [&](int line) {
        rig.machine->bus.ctx.cycles = static_cast<int64_t>(video.to_cpu_cycles(3413ull * line + 5));
    };
    at_line(6);
    EXPECT_EQ(rig.gpustat(), 0x14802000u);
    at_line(7);
    EXPECT_EQ(rig.gpustat(), 0x94802000u);
    at_line(241);  // vblank
    EXPECT_EQ(rig.gpustat(), 0x14802000u);
}

TEST(GpuDisplay, DisplayModeSetsSizeTimingAndStatus) {
    const struct {
        uint32_t mode;
        int width, height, divider;
        bool pal, color24, interlace;
        uint32_t status;  // bits 14 and 16-22
    } cases[] = {
        {0x37, 640, 480, 4, false, true, true, 0x6E0000},
        {0x08, 256, 256, 10, true, false, false, 0x100000},
        {0x04, 256, 240, 10, false, false, false, 0x080000},  // tall needs interlace
        {0x2D, 320, 512, 8, true, false, true, 0x5A0000},
        {0xC2, 368, 240, 7, false, false, false, 0x054000},
    };
    for (const auto& c : cases) {
        GpuRig rig;
        rig.machine->bus.ctx.cycles = 0;
        rig.gp1(0x08000000 | c.mode);
        const zr4::DisplayState& d = rig.gpu.display_state();
        EXPECT_EQ(d.width, c.width) << std::hex << c.mode;
        EXPECT_EQ(d.height, c.height) << std::hex << c.mode;
        EXPECT_EQ(d.pal, c.pal);
        EXPECT_EQ(d.color24, c.color24);
        EXPECT_EQ(d.interlace, c.interlace);
        EXPECT_EQ(rig.machine->video.dot_divider, c.divider);
        EXPECT_EQ(rig.machine->video.pal, c.pal);
        EXPECT_EQ(rig.machine->video.interlace, c.interlace);
        EXPECT_EQ(rig.gpustat() & 0x7F4000u, c.status) << std::hex << c.mode;
    }
}

TEST(GpuDisplay, DisplayCommandsAndReset) {
    GpuRig rig;
    rig.gp1(0x03000000);
    rig.gp1(0x05000000 | (300u << 10) | 513u);
    rig.gp1(0x06000000 | (0xC00u << 12) | 0x260u);
    rig.gp1(0x07000000 | (0x100u << 10) | 0x10u);
    rig.gp1(0x04000002);
    const zr4::DisplayState& d = rig.gpu.display_state();
    EXPECT_EQ(d.enabled, 1);
    EXPECT_EQ(d.start_x, 512);
    EXPECT_EQ(d.start_y, 300);
    EXPECT_EQ(d.range_x1, 0x260);
    EXPECT_EQ(d.range_x2, 0xC00);
    EXPECT_EQ(d.range_y1, 0x10);
    EXPECT_EQ(d.range_y2, 0x100);
    EXPECT_EQ(rig.rec.calls, (Calls{"display_start"}));
    EXPECT_EQ(rig.gpustat() & 0x60800000u, 0x40000000u);
    rig.gp1(0x0A000000);  // unrecognised
    rig.gp1(0x20000000);
    EXPECT_EQ(d.start_x, 512);

    // The reset leaves VRAM, counters and the latch alone.
    rig.gp0({0xE1000208u, 0x020000FFu, 0, 0x00010010u});
    rig.gp1(0x10000007);
    rig.gp1(0x00000000);
    EXPECT_EQ(d.enabled, 0);
    EXPECT_EQ(d.start_x, 0);
    EXPECT_EQ(d.range_x1, 512);
    EXPECT_EQ(d.range_y2, 256);
    EXPECT_EQ(d.width, 320);
    EXPECT_EQ(d.aspect_x, 4);
    EXPECT_EQ(d.aspect_y, 3);
    EXPECT_EQ(rig.gpu.draw.dither, 0);
    EXPECT_EQ(rig.gpu.draw.tex_base_x, 0);
    EXPECT_EQ(rig.gpu.stored_status, 0x14802000u);
    EXPECT_EQ(rig.pixel(0, 0), 31);
    EXPECT_EQ(rig.gpu.command_count, 2u);
    EXPECT_EQ(rig.gpuread(), 2u);
}

TEST(GpuDisplay, InformationRequestsSetTheReadLatch) {
    GpuRig rig;
    rig.gp0({0xE2000000u | (4u << 15) | (3u << 10) | (2u << 5) | 1u, 0xE3000000u | (20u << 10) | 10u,
             0xE4000000u | (511u << 10) | 1023u, 0xE5000000u | (0x7FEu << 11) | 0x7FFu});
    const struct {
        uint32_t request;
        uint32_t latch;
    } cases[] = {{0x10000007, 2}, {0x10000000, 2}, {0x10000001, 2}, {0x10000006, 2},
                 {0x10000002, (4u << 15) | (3u << 10) | (2u << 5) | 1u},
                 {0x10000003, (20u << 10) | 10u},
                 {0x1F000004, (511u << 10) | 1023u},  // 10h-1Fh all request
                 {0x10000005, (0x7FEu << 11) | 0x7FFu}};
    for (const auto& c : cases) {
        rig.gp1(c.request);
        EXPECT_EQ(rig.gpuread(), c.latch) << std::hex << c.request;
        EXPECT_EQ(rig.gpuread(), c.latch);
    }
}

TEST(GpuDisplay, OnePixelReadEndsAtOnce) {
    GpuRig rig;
    rig.pixel(7, 3) = 0xBEEF;
    rig.pixel(8, 3) = 0x1111;
    rig.gp0({0xC0000000u, 0x00030007u, 0x00010001u});
    EXPECT_EQ(rig.gpuread(), 0x0000BEEFu);
    EXPECT_EQ(rig.gpu.read_transfer, false);
    EXPECT_EQ(rig.gpuread(), 0x0000BEEFu);
}

TEST(GpuDisplay, DmaRequestBitFollowsTheDirection) {
    GpuRig rig;
    auto bit25 = [&] { return (rig.gpustat() >> 25) & 1; };
    EXPECT_EQ(bit25(), 0u);
    rig.gp1(0x04000001);
    EXPECT_EQ(bit25(), 1u);
    rig.gp1(0x04000002);
    EXPECT_EQ(bit25(), 1u);
    rig.gp0({0x48000000u, 0, 0x00010001u});  // a poly-line in progress
    EXPECT_EQ(bit25(), 0u);
    EXPECT_EQ(rig.gpustat() & (1u << 28), 0u);
    rig.gp0({0x50005000u});
    EXPECT_EQ(bit25(), 1u);
    rig.gp1(0x04000003);
    EXPECT_EQ(bit25(), 0u);
    rig.gp0({0xC0000000u, 0, 0x00010001u});
    EXPECT_EQ(bit25(), 1u);
    EXPECT_EQ(rig.gpustat() >> 29 & 3, 3u);
}

TEST(GpuDisplay, DisplayedPictureIn15And24Bits) {
    GpuRig rig;
    std::vector<uint32_t> pixels;
    int w = 0, h = 0;
    // Disabled: black at the current size, nothing read back.
    EXPECT_FALSE(rig.gpu.display_image(pixels, w, h));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    ASSERT_EQ(pixels.size(), 320u * 240u);
    EXPECT_EQ(pixels[5], 0xFF000000u);
    EXPECT_TRUE(rig.rec.calls.empty());

    rig.gp1(0x03000000);
    rig.gp1(0x05000000 | (511u << 10) | 1022u);
    rig.pixel(1022, 511) = 0x801F;               // red, mask bit ignored
    rig.pixel(1023, 511) = (1u << 10) | (16u << 5);
    rig.pixel(0, 511) = 0x0421;                   // column 1024 wraps to 0
    rig.pixel(0, 0) = 0x7FFF;                     // row 1 of the picture wraps to row 0
    rig.rec.calls.clear();
    ASSERT_TRUE(rig.gpu.display_image(pixels, w, h));
    EXPECT_EQ(rig.rec.calls, (Calls{"read_back 1022,511,320x240"}));
    EXPECT_EQ(pixels[0], 0xFF0000FFu);
    EXPECT_EQ(pixels[1], 0xFF088400u);
    EXPECT_EQ(pixels[2], 0xFF080808u);
    EXPECT_EQ(pixels[320 + 2], 0xFFFFFFFFu);

    // 24 bits: three bytes a pixel, low byte first, wrapping after halfword 1023.
    rig.gp1(0x08000011);  // 320 wide, 24-bit
    rig.pixel(1022, 511) = 0x2211;
    rig.pixel(1023, 511) = 0x4433;
    rig.pixel(0, 511) = 0x6655;
    rig.rec.calls.clear();
    ASSERT_TRUE(rig.gpu.display_image(pixels, w, h));
    EXPECT_EQ(rig.rec.calls, (Calls{"read_back 1022,511,480x240"}));
    EXPECT_EQ(pixels[0], 0xFF332211u);
    EXPECT_EQ(pixels[1], 0xFF665544u);
}

TEST(GpuDisplay, WholeVramPicture) {
    GpuRig rig;
    rig.pixel(1023, 511) = 0x7C00;
    std::vector<uint32_t> pixels;
    rig.gpu.vram_image(pixels);
    EXPECT_EQ(rig.rec.calls, (Calls{"read_back 0,0,1024x512"}));
    ASSERT_EQ(pixels.size(), 1024u * 512u);
    EXPECT_EQ(pixels.back(), 0xFFFF0000u);
    EXPECT_EQ(pixels[0], 0xFF000000u);
}

}  // namespace

namespace zr4test {

// Sets every field of the "GPU0" section away from its reset value: a read
// transfer and a semi-transparent gouraud poly-line in progress (the next word
// is a colour), the interrupt requested, textures disabled.
void drive_gpu_busy(zr4::Machine& m) {
    auto gp0 = [&](std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) m.bus.write(0x1F801810, w, 4);
    };
    auto gp1 = [&](uint32_t w) { m.bus.write(0x1F801814, w, 4); };
    m.gpu.vram[88 * 1024 + 77] = 0x1234;
    m.gpu.vram[89 * 1024 + 78] = 0x4321;
    m.gpu.vram[26 * 1024 + 28] = 0x8421;  // on the poly-line's path: kept by check mask
    gp1(0x09000001);
    gp0({0xE1003FFFu, 0xE2012345u, 0xE3000C02u, 0xE407D3E8u, 0xE5001004u, 0xE6000003u});
    gp1(0x0800003D);
    gp1(0x03000000);
    gp1(0x05000000 | (10u << 10) | 64u);
    gp1(0x06000000 | (0xA00u << 12) | 0x300u);
    gp1(0x07000000 | (0x120u << 10) | 0x20u);
    gp1(0x04000003);
    gp0({0x1F000000u});
    gp0({0xC0000000u, 0x0058004Du, 0x00030003u});  // 3 x 3 at (77, 88)
    (void)m.bus.read(0x1F801810, 4);
    gp0({0x5A010203u, 0x0000FFFCu, 0x00040506u, 0x00100020u, 0x00F0F8FCu, 0x00200010u});
    gp1(0x10000005);
}

}  // namespace zr4test

namespace {

TEST(GpuState, SaveLoadRoundTripsAndTalksToTheRasterizer) {
    GpuRig a;
    zr4test::drive_gpu_busy(*a.machine);
    a.rec.calls.clear();
    const std::vector<uint8_t> bytes = save_gpu(a.gpu);
    EXPECT_EQ(a.rec.calls, (Calls{"read_back 0,0,1024x512"}));

    GpuRig b;
    b.rec.calls.clear();
    load_gpu(b.gpu, bytes);
    EXPECT_EQ(b.rec.calls, (Calls{"upload 0,0,1024x512"}));
    EXPECT_EQ(save_gpu(b.gpu), bytes);
    EXPECT_EQ(b.gpustat(), a.gpustat());
    EXPECT_EQ(b.gpuread(), a.gpuread());
    EXPECT_EQ(b.gpu.display_state().width, 320);
    EXPECT_EQ(b.gpu.display_state().height, 512);
}

TEST(GpuState, LoadInTheMiddleOfACommandOrTransferContinues) {
    // A transfer cut by a save and continued on the loaded GPU leaves the same
    // VRAM as one that ran through; so does a half-collected triangle.
    const std::vector<uint32_t> head = {0xE6000001u, 0xA0000000u, 0x0002000Fu, 0x00020003u, 0x11112222u};
    const std::vector<uint32_t> tail = {0x33334444u, 0x55556666u, 0x20FF0000u, 0x00000000u};
    const std::vector<uint32_t> rest = {0x00000010u, 0x00100000u};
    GpuRig straight;
    for (const auto* part : {&head, &tail, &rest})
        for (uint32_t w : *part) straight.gp0({w});

    GpuRig a;
    for (uint32_t w : head) a.gp0({w});
    GpuRig b;
    load_gpu(b.gpu, save_gpu(a.gpu));
    for (uint32_t w : tail) b.gp0({w});
    GpuRig c;
    load_gpu(c.gpu, save_gpu(b.gpu));
    for (uint32_t w : rest) c.gp0({w});
    EXPECT_EQ(c.gpu.vram, straight.gpu.vram);
    EXPECT_EQ(c.pixel(17, 3), 0xD555);
    ASSERT_EQ(c.rec.triangles.size(), 1u);
    EXPECT_EQ(c.rec.triangles[0].v[1].x, 16);
    EXPECT_EQ(c.rec.triangles[0].v[0].r, 0);
    EXPECT_EQ(c.rec.triangles[0].v[0].b, 0xFF);
    EXPECT_EQ(c.gpu.primitive_count, straight.gpu.primitive_count);
}

// A VRAM-to-CPU read left open while a CPU-to-VRAM transfer reuses and
// finishes the rectangle: the state saves and loads, and the next GPUREAD
// reads on and ends the read as on the GPU that was saved.
TEST(GpuState, AReadLeftOpenByAWriteTransferSavesAndLoads) {
    GpuRig a;
    a.gp0({0xC0000000u, 0x00000000u, 0x00010002u});              // read 2 x 1 at (0, 0)
    a.gp0({0xA0000000u, 0x00000004u, 0x00010002u, 0x7FFF1234u});  // write 2 x 1 at (4, 0)
    ASSERT_TRUE(a.gpu.read_transfer);
    GpuRig b;
    load_gpu(b.gpu, save_gpu(a.gpu));
    EXPECT_EQ(b.gpustat(), a.gpustat());
    EXPECT_EQ(b.gpuread(), a.gpuread());
    EXPECT_FALSE(b.gpu.read_transfer);
    EXPECT_EQ(b.gpu.read_transfer, a.gpu.read_transfer);
}

TEST(GpuState, LoadRejectsValuesThatSizeOrIndex) {
    const struct {
        const char* what;
        std::function<void(zr4::Gpu&)> spoil;
    } cases[] = {
        {"bad VRAM size", [](zr4::Gpu& g) { g.vram.resize(1000); }},
        {"bad GP0 mode", [](zr4::Gpu& g) { g.gp0_mode = 3; }},
        {"bad command buffer", [](zr4::Gpu& g) { g.fifo.assign(12, 0x3C000000u); g.expected_words = 12; }},
        {"bad command buffer", [](zr4::Gpu& g) { g.fifo = {0x20000000u, 0, 0}; g.expected_words = 3; }},
        {"bad command buffer", [](zr4::Gpu& g) { g.fifo = {0x20000000u}; g.expected_words = 9; }},
        {"bad command buffer", [](zr4::Gpu& g) { g.fifo = {0x20000000u}; g.expected_words = 4; g.gp0_mode = 1; }},
        {"bad command length", [](zr4::Gpu& g) { g.expected_words = 13; }},
        {"bad transfer", [](zr4::Gpu& g) { g.transfer_w = 4; g.transfer_h = 1; g.transfer_column = 4; }},
        {"bad transfer", [](zr4::Gpu& g) { g.transfer_x = 1024; }},
        {"bad transfer", [](zr4::Gpu& g) { g.transfer_w = 0; g.transfer_h = 0; g.read_transfer = true; }},
        {"bad transfer", [](zr4::Gpu& g) { g.gp0_mode = 1; }},  // no rectangle yet
        {"bad texture depth", [](zr4::Gpu& g) { g.draw.tex_depth = 3; }},
        {"bad texture page", [](zr4::Gpu& g) { g.draw.tex_base_x = 1024; }},
        {"bad texture page", [](zr4::Gpu& g) { g.draw.tex_base_y = 128; }},
        {"bad semi-transparency mode", [](zr4::Gpu& g) { g.draw.semi_mode = 4; }},
        {"bad texture window", [](zr4::Gpu& g) { g.draw.window_offset_y = 32; }},
        {"bad drawing area", [](zr4::Gpu& g) { g.draw.area_bottom = 512; }},
        {"bad drawing offset", [](zr4::Gpu& g) { g.draw.offset_x = -1025; }},
        {"bad display start", [](zr4::Gpu& g) { g.display.start_x = 1023; }},
        {"bad display width", [](zr4::Gpu& g) { g.display.width = 1000; }},
        {"bad display height", [](zr4::Gpu& g) { g.display.height = 256; }},
        {"bad poly-line vertex", [](zr4::Gpu& g) { g.polyline_last.x = 0x7FFFFFFF; }},
        {"bad DMA direction", [](zr4::Gpu& g) { g.dma_direction = 4; }},
    };
    for (const auto& c : cases) {
        GpuRig a;
        c.spoil(a.gpu);
        const std::vector<uint8_t> bytes = save_gpu(a.gpu);
        GpuRig b;
        try {
            load_gpu(b.gpu, bytes);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const zr4::StateError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("GPU state: ") + c.what);
        }
    }
}

}  // namespace

// --- Rows of the device save/load table ---

namespace {

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001B3ull; }

// Passes every call on to the machine's software rasterizer and keeps a hash
// of what a drawing back end is handed, precise fields included.
class HashingRasterizer : public zr4::Rasterizer {
public:
    explicit HashingRasterizer(zr4::Rasterizer& next) : next_(next) {}
    uint64_t hash = 0;

    void draw_triangle(std::span<uint16_t> vram, const zr4::DrawState& d, const zr4::PrimFlags& f,
                       const zr4::GpuVertex v[3]) override {
        add(d, f);
        for (int i = 0; i < 3; ++i) add(v[i]);
        next_.draw_triangle(vram, d, f, v);
    }
    void draw_rect(std::span<uint16_t> vram, const zr4::DrawState& d, const zr4::PrimFlags& f,
                   const zr4::GpuVertex& c, int32_t w, int32_t h) override {
        add(d, f);
        add(c);
        hash = mix(mix(hash, static_cast<uint64_t>(w)), static_cast<uint64_t>(h));
        next_.draw_rect(vram, d, f, c, w, h);
    }
    void draw_line(std::span<uint16_t> vram, const zr4::DrawState& d, const zr4::PrimFlags& f,
                   const zr4::GpuVertex& a, const zr4::GpuVertex& b) override {
        add(d, f);
        add(a);
        add(b);
        next_.draw_line(vram, d, f, a, b);
    }

private:
    void add(const zr4::DrawState& d, const zr4::PrimFlags& f) {
        for (int64_t v : {int64_t{d.tex_base_x}, int64_t{d.tex_base_y}, int64_t{d.semi_mode}, int64_t{d.tex_depth},
                          int64_t{d.dither}, int64_t{d.draw_to_display}, int64_t{d.texture_disable},
                          int64_t{d.flip_x}, int64_t{d.flip_y}, int64_t{d.window_mask_x}, int64_t{d.window_mask_y},
                          int64_t{d.window_offset_x}, int64_t{d.window_offset_y}, int64_t{d.area_left},
                          int64_t{d.area_top}, int64_t{d.area_right}, int64_t{d.area_bottom}, int64_t{d.offset_x},
                          int64_t{d.offset_y}, int64_t{d.set_mask}, int64_t{d.check_mask}, int64_t{f.textured},
                          int64_t{f.raw_texture}, int64_t{f.semi_transparent}, int64_t{f.gouraud}, int64_t{f.clut}})
            hash = mix(hash, static_cast<uint64_t>(v));
    }
    void add(const zr4::GpuVertex& v) {
        uint32_t px, py, pw;
        std::memcpy(&px, &v.precise_x, 4);
        std::memcpy(&py, &v.precise_y, 4);
        std::memcpy(&pw, &v.precise_w, 4);
        for (int64_t x : {int64_t{v.x}, int64_t{v.y}, int64_t{v.r}, int64_t{v.g}, int64_t{v.b}, int64_t{v.u},
                          int64_t{v.v}, int64_t{px}, int64_t{py}, int64_t{pw}, int64_t{v.has_precise}})
            hash = mix(hash, static_cast<uint64_t>(x));
    }
    zr4::Rasterizer& next_;
};

// Per machine: its hashing back end and how many observations it has made.
struct RowProbe {
    std::unique_ptr<HashingRasterizer> rasterizer;
    size_t step = 0;
};
std::map<const zr4::Machine*, RowProbe>& probes() {
    static std::map<const zr4::Machine*, RowProbe> map;
    return map;
}

void prepare_probe(zr4::Machine& m) {
    RowProbe& p = probes()[&m];
    p.rasterizer = std::make_unique<HashingRasterizer>(m.soft_rasterizer);
    p.step = 0;
    m.gpu.set_rasterizer(p.rasterizer.get());
}

// Feeds the script's next group of GP0 words, then reports what the guest
// (GPUSTAT, GPUREAD, VRAM), the presenters (the display description), the
// exit report (counters) and a drawing back end can see.
std::vector<uint64_t> observe_gpu(zr4::Machine& m, const std::vector<std::vector<uint32_t>>& script) {
    RowProbe& p = probes()[&m];
    if (p.step < script.size())
        for (uint32_t w : script[p.step]) m.bus.write(0x1F801810, w, 4);
    ++p.step;
    const zr4::DisplayState& d = m.gpu.display_state();
    std::vector<uint64_t> v = {m.bus.read(0x1F801814, 4), m.bus.read(0x1F801810, 4), m.gpu.stats().commands,
                               m.gpu.stats().primitives, p.rasterizer->hash};
    p.rasterizer->hash = 0;  // each observation covers the calls since the last
    for (int64_t x : {int64_t{d.enabled}, int64_t{d.color24}, int64_t{d.interlace}, int64_t{d.pal},
                      int64_t{d.start_x}, int64_t{d.start_y}, int64_t{d.range_x1}, int64_t{d.range_x2},
                      int64_t{d.range_y1}, int64_t{d.range_y2}, int64_t{d.width}, int64_t{d.height}})
        v.push_back(static_cast<uint64_t>(x));
    v.push_back(zr4::fnv1a32(reinterpret_cast<const uint8_t*>(m.gpu.vram.data()), m.gpu.vram.size() * 2));
    return v;
}

zr4test::DeviceStateRow gpu_row(std::string name, std::function<void(zr4::Machine&)> drive,
                                std::vector<std::vector<uint32_t>> script) {
    zr4test::DeviceStateRow row;
    row.name = std::move(name);
    row.prepare = prepare_probe;
    row.drive = [drive = std::move(drive)](zr4::Machine& m) {
        drive(m);
        probes()[&m].rasterizer->hash = 0;  // the loaded machine never saw these calls
    };
    row.observe = [script = std::move(script)](zr4::Machine& m) { return observe_gpu(m, script); };
    row.run_cycles = 10'000;
    return row;
}

}  // namespace

// Environment, display, a read transfer and a gouraud poly-line that goes on
// after the load; its last vertex carries precise fields.
ZR4_DEVICE_STATE_ROW(gpu_read_and_polyline) {
    return gpu_row(
        "gpu read transfer and poly-line",
        [](zr4::Machine& m) {
            m.enable_precise_geometry();
            m.vertex_cache.store(16, 32, 16.5, 32.25, 7.0);
            zr4test::drive_gpu_busy(m);
        },
        {{0x00405060u, 0x00300030u, 0x55555555u},
         {0x7C808080u, 0x00400040u, 0x7FC00000u},  // textured sprite, textures disabled
         {}});
}

// A CPU-to-VRAM transfer that wraps at both edges, finished after the load;
// then a texture page whose disable bit the loaded GPU must still allow, and a
// sprite drawn from the page and window set before the save.
ZR4_DEVICE_STATE_ROW(gpu_cpu_transfer) {
    return gpu_row(
        "gpu CPU-to-VRAM transfer",
        [](zr4::Machine& m) {
            m.bus.write(0x1F801814, 0x09000001u, 4);
            for (uint32_t w : {0xE10031A3u, 0xE2000421u, 0xE3000000u, 0xE407FFFFu, 0xE6000001u})
                m.bus.write(0x1F801810, w, 4);
            m.bus.write(0x1F801814, 0x10000004u, 4);  // the latch: bottom-right of the area
            for (uint32_t w : {0xA0000000u, 0x01FF03FEu, 0x00030005u, 0x7C1F03E0u, 0x001F7FFFu, 0x03E07C00u})
                m.bus.write(0x1F801810, w, 4);
        },
        {{0x11112222u}, {0x33334444u}, {0x55556666u, 0x77778888u},
         {0x7C808080u, 0x00200010u, 0x00000000u},  // 16 x 16 sprite from the page
         {0xE1000800u}});
}

// A textured gouraud quad cut after five of its twelve words.
ZR4_DEVICE_STATE_ROW(gpu_half_command) {
    return gpu_row(
        "gpu half-collected command",
        [](zr4::Machine& m) {
            for (uint32_t w : {0xE3000000u, 0xE407FFFFu, 0x3C102030u, 0x00100010u, 0x00000000u, 0x00405060u,
                               0x00100040u})
                m.bus.write(0x1F801810, w, 4);
        },
        {{0x00000000u, 0x00708090u, 0x00400010u, 0x00000000u, 0x00A0B0C0u, 0x00400040u, 0x00000000u}});
}

// A flat poly-line, whose kept colour paints the segments that follow the load.
ZR4_DEVICE_STATE_ROW(gpu_flat_polyline) {
    return gpu_row(
        "gpu flat poly-line",
        [](zr4::Machine& m) {
            for (uint32_t w : {0xE3000000u, 0xE407FFFFu, 0x48C08040u, 0x00100010u, 0x00100040u})
                m.bus.write(0x1F801810, w, 4);
        },
        {{0x00400040u}, {0x00400010u, 0x55555555u}});
}
