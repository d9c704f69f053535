// GP0: command lengths, primitives handed to the rasterizer, the drawing
// environment, fills, copies, CPU transfers and the read-back/upload calls
// around them, and GP0 words arriving by DMA.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu_test_support.h"

namespace {

using zr4test::GpuRig;
using Calls = std::vector<std::string>;

TEST(GpuCommands, WordCountsOfEveryCommandGroup) {
    const struct {
        uint8_t op;
        int words;
    } cases[] = {{0x00, 1}, {0x02, 3}, {0x1F, 1}, {0x20, 4}, {0x24, 7}, {0x28, 5}, {0x2C, 9},  {0x30, 6},
                 {0x34, 9}, {0x38, 8}, {0x3C, 12}, {0x40, 3}, {0x48, 3}, {0x50, 4}, {0x60, 3}, {0x64, 4},
                 {0x68, 2}, {0x6C, 3}, {0x78, 2}, {0x7C, 3}, {0x80, 4}, {0xA0, 3}, {0xC0, 3}, {0xE1, 1},
                 {0xFF, 1}};
    for (const auto& c : cases) {
        GpuRig rig;
        // Parameter words that would be commands of their own if taken as such.
        rig.gp0({static_cast<uint32_t>(c.op) << 24});
        for (int i = 1; i < c.words; ++i) {
            EXPECT_EQ(rig.gpu.command_count, 0u) << std::hex << int(c.op) << " word " << i;
            rig.gp0({0x1F000000u});
        }
        EXPECT_EQ(rig.gpu.command_count, 1u) << std::hex << int(c.op);
        EXPECT_EQ(rig.gpu.fifo.size(), 0u);
    }
}

TEST(GpuCommands, TexturedGouraudQuadBecomesTwoTriangles) {
    GpuRig rig;
    rig.gp0({0xE5000000u | (5u << 11) | 10u});  // drawing offset (10, 5)
    rig.gp0({0x3C112233u, 0x07FF07FFu, 0x7FC01020u,   // colour 0, (-1, -1), uv (0x20, 0x10), clut
             0x00445566u, 0x00000010u, 0x01953040u,   // colour 1, (16, 0), page 0x195
             0x00778899u, 0x00100000u, 0x00005060u,   // colour 2, (0, 16)
             0x00AABBCCu, 0x00100010u, 0x12347080u}); // colour 3, (16, 16)
    EXPECT_EQ(rig.gpu.command_count, 2u);
    EXPECT_EQ(rig.gpu.primitive_count, 2u);
    ASSERT_EQ(rig.rec.triangles.size(), 2u);
    const auto& t0 = rig.rec.triangles[0];
    const auto& t1 = rig.rec.triangles[1];
    EXPECT_EQ(t0.v[0].x, 9);
    EXPECT_EQ(t0.v[0].y, 4);
    EXPECT_EQ(t0.v[0].r, 0x33);
    EXPECT_EQ(t0.v[0].b, 0x11);
    EXPECT_EQ(t0.v[0].u, 0x20);
    EXPECT_EQ(t0.v[0].v, 0x10);
    EXPECT_EQ(t0.v[1].x, 26);
    EXPECT_EQ(t0.v[1].r, 0x66);
    EXPECT_EQ(t0.v[2].y, 21);
    EXPECT_EQ(t0.v[2].u, 0x60);
    // The second triangle shares vertices 1 and 2.
    EXPECT_EQ(t1.v[0].x, t0.v[1].x);
    EXPECT_EQ(t1.v[1].y, t0.v[2].y);
    EXPECT_EQ(t1.v[2].x, 26);
    EXPECT_EQ(t1.v[2].r, 0xCC);
    EXPECT_EQ(t1.v[2].u, 0x80);
    // Flags from the command, clut from vertex 0, page from vertex 1 (0x195:
    // x 5 * 64, y 256, semi mode 0, 15-bit) already in force for both.
    EXPECT_EQ(t0.flags.textured, 1);
    EXPECT_EQ(t0.flags.gouraud, 1);
    EXPECT_EQ(t0.flags.semi_transparent, 0);
    EXPECT_EQ(t0.flags.clut, 0x7FC0);
    for (const auto& t : rig.rec.triangles) {
        EXPECT_EQ(t.draw.tex_base_x, 320);
        EXPECT_EQ(t.draw.tex_base_y, 256);
        EXPECT_EQ(t.draw.tex_depth, 2);
    }
    EXPECT_EQ(rig.gpustat() & 0x1FF, 0x195u);
    // A following rectangle uses that page.
    rig.gp0({0x7D808080u, 0, 0x7FC00000u});
    ASSERT_EQ(rig.rec.rects.size(), 1u);
    EXPECT_EQ(rig.rec.rects[0].draw.tex_base_x, 320);
    EXPECT_EQ(rig.rec.rects[0].flags.raw_texture, 1);
}

TEST(GpuCommands, OversizedPrimitivesAreDroppedUncounted) {
    GpuRig rig;
    rig.gp0({0x20FFFFFFu, 0x00000000u, 0x000003FFu, 0x01FF0000u});  // 1023 x 511: drawn
    rig.gp0({0x20FFFFFFu, 0x00000000u, 0x00000400u, 0x00000000u});  // x from 0 to -1024
    rig.gp0({0x20FFFFFFu, 0x00000000u, 0x02000000u, 0x00000000u});  // y 512 high
    rig.gp0({0x40FFFFFFu, 0x00000600u, 0x00000200u});                // (-512, 0) to (512, 0)
    rig.gp0({0x40FFFFFFu, 0x00000000u, 0x01FF03FFu});                // (0, 0) to (1023, 511)
    EXPECT_EQ(rig.gpu.primitive_count, 2u);
    EXPECT_EQ(rig.rec.calls, (Calls{"triangle", "line"}));
    EXPECT_EQ(rig.rec.lines[0].b.x, 1023);
    EXPECT_EQ(rig.rec.lines[0].b.y, 511);
}

TEST(GpuCommands, PolyLinesRunUntilTheTerminator) {
    GpuRig rig;
    // Flat, semi-transparent: three segments from four points.
    rig.gp0({0x4A102030u, 0x00000000u, 0x00000004u, 0x00040004u, 0x00040000u, 0x55555555u});
    ASSERT_EQ(rig.rec.lines.size(), 3u);
    EXPECT_EQ(rig.rec.lines[2].a.x, 4);
    EXPECT_EQ(rig.rec.lines[2].a.y, 4);
    EXPECT_EQ(rig.rec.lines[2].b.x, 0);
    EXPECT_EQ(rig.rec.lines[2].b.y, 4);
    EXPECT_EQ(rig.rec.lines[2].b.r, 0x30);
    EXPECT_EQ(rig.rec.lines[2].flags.semi_transparent, 1);
    EXPECT_EQ(rig.gpu.command_count, 1u);
    EXPECT_EQ(rig.gpu.gp0_mode, 0);

    // Gouraud: colour and position words alternate; a terminator in the
    // place of a colour ends it too.
    rig.rec.lines.clear();
    rig.gp0({0x58000001u, 0x00000000u, 0x00000002u, 0x00000008u, 0x00000003u, 0x00080008u});
    EXPECT_EQ(rig.gpu.gp0_mode, 2);
    EXPECT_EQ(rig.gpustat() & (1u << 26), 0u);
    rig.gp0({0x55555555u});
    EXPECT_EQ(rig.gpu.gp0_mode, 0);
    ASSERT_EQ(rig.rec.lines.size(), 2u);
    EXPECT_EQ(rig.rec.lines[0].a.r, 1);
    EXPECT_EQ(rig.rec.lines[0].b.r, 2);
    EXPECT_EQ(rig.rec.lines[1].a.r, 2);
    EXPECT_EQ(rig.rec.lines[1].b.r, 3);
    EXPECT_EQ(rig.rec.lines[1].b.y, 8);
    EXPECT_EQ(rig.rec.lines[1].flags.gouraud, 1);
    EXPECT_EQ(rig.gpu.command_count, 2u);
    rig.gp0({0xE1000000u});
    EXPECT_EQ(rig.gpu.command_count, 3u);
}

TEST(GpuCommands, RectangleSizesAndTexture) {
    GpuRig rig;
    rig.gp0({0x60010203u, 0x00050004u, 0x00070006u});  // variable: 6 x 7
    rig.gp0({0x68FFFFFFu, 0x00000000u});              // 1 x 1
    rig.gp0({0x72FFFFFFu, 0x00000000u});              // 8 x 8, semi-transparent
    rig.gp0({0x7CFFFFFFu, 0x00000000u, 0xABCD3412u});  // 16 x 16, textured
    rig.gp0({0x60FFFFFFu, 0x00000000u, 0x00070000u});  // zero width: nothing
    ASSERT_EQ(rig.rec.rects.size(), 4u);
    EXPECT_EQ(rig.gpu.primitive_count, 4u);
    const int sizes[4] = {6, 1, 8, 16};
    const int heights[4] = {7, 1, 8, 16};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rig.rec.rects[i].width, sizes[i]);
        EXPECT_EQ(rig.rec.rects[i].height, heights[i]);
    }
    EXPECT_EQ(rig.rec.rects[0].corner.x, 4);
    EXPECT_EQ(rig.rec.rects[0].corner.y, 5);
    EXPECT_EQ(rig.rec.rects[0].corner.r, 3);
    EXPECT_EQ(rig.rec.rects[2].flags.semi_transparent, 1);
    EXPECT_EQ(rig.rec.rects[3].flags.textured, 1);
    EXPECT_EQ(rig.rec.rects[3].flags.raw_texture, 0);
    EXPECT_EQ(rig.rec.rects[3].flags.clut, 0xABCD);
    EXPECT_EQ(rig.rec.rects[3].corner.u, 0x12);
    EXPECT_EQ(rig.rec.rects[3].corner.v, 0x34);
    EXPECT_EQ(rig.gpustat() & 0x1FF, 0u);  // rectangles leave the page alone
}

TEST(GpuCommands, EnvironmentCommandsSetDrawStateAndStatus) {
    GpuRig rig;
    rig.gp0({0xE1003FFFu});  // texture disable requested but not allowed
    zr4::DrawState d = rig.gpu.draw;
    EXPECT_EQ(d.tex_base_x, 15 * 64);
    EXPECT_EQ(d.tex_base_y, 256);
    EXPECT_EQ(d.semi_mode, 3);
    EXPECT_EQ(d.tex_depth, 2);  // 3 stands for 15-bit
    EXPECT_EQ(d.dither, 1);
    EXPECT_EQ(d.draw_to_display, 1);
    EXPECT_EQ(d.texture_disable, 0);
    EXPECT_EQ(d.flip_x, 1);
    EXPECT_EQ(d.flip_y, 1);
    EXPECT_EQ(rig.gpustat() & 0x87FF, 0x07FFu);  // depth bits stay 3 in the status
    rig.gp1(0x09000001);
    rig.gp0({0xE1000800u});
    EXPECT_EQ(rig.gpu.draw.texture_disable, 1);
    EXPECT_EQ(rig.gpustat() & 0x87FF, 0x8000u);

    rig.gp0({0xE2000000u | (3u << 15) | (2u << 10) | (1u << 5) | 31u, 0xE3000000u | (17u << 10) | 16u,
             0xE4000000u | (239u << 10) | 319u, 0xE5000000u | (0x7FFu << 11) | 0x400u, 0xE6000003u});
    d = rig.gpu.draw;
    EXPECT_EQ(d.window_mask_x, 31);
    EXPECT_EQ(d.window_mask_y, 1);
    EXPECT_EQ(d.window_offset_x, 2);
    EXPECT_EQ(d.window_offset_y, 3);
    EXPECT_EQ(d.area_left, 16);
    EXPECT_EQ(d.area_top, 17);
    EXPECT_EQ(d.area_right, 319);
    EXPECT_EQ(d.area_bottom, 239);
    EXPECT_EQ(d.offset_x, -1024);
    EXPECT_EQ(d.offset_y, -1);
    EXPECT_EQ(d.set_mask, 1);
    EXPECT_EQ(d.check_mask, 1);
    EXPECT_EQ(rig.gpustat() & 0x1800, 0x1800u);
}

TEST(GpuCommands, InterruptRequestRaisesOncePerCommand) {
    GpuRig rig;
    zr4::IrqController& irq = rig.machine->irq;
    rig.gp0({0x1F000000u});
    EXPECT_EQ(irq.stat & 2, 2u);
    EXPECT_NE(rig.gpustat() & (1u << 24), 0u);
    irq.stat = 0;
    rig.gp0({0x00000000u});
    EXPECT_EQ(irq.stat & 2, 0u);
    rig.gp1(0x02000000);
    EXPECT_EQ(rig.gpustat() & (1u << 24), 0u);
    EXPECT_EQ(irq.stat & 2, 0u);  // the controller is not touched
}

TEST(GpuCommands, VerticesTakePreciseCachePositions) {
    GpuRig rig;
    rig.gp0({0xE5000000u | (4u << 11) | 8u});
    rig.gp0({0x20000000u, 0x00100010u, 0x00100020u, 0x00200010u});
    EXPECT_EQ(rig.rec.triangles[0].v[0].has_precise, 0);  // no cache yet
    rig.machine->enable_precise_geometry();
    rig.machine->vertex_cache.store(16, 16, 16.25, 16.5, 100.0);
    rig.gp0({0x20000000u, 0x00100010u, 0x00100020u, 0x00200010u});
    const zr4::GpuVertex& v = rig.rec.triangles[1].v[0];
    EXPECT_EQ(v.has_precise, 1);
    EXPECT_EQ(v.x, 24);
    EXPECT_FLOAT_EQ(v.precise_x, 24.25f);
    EXPECT_FLOAT_EQ(v.precise_y, 20.5f);
    EXPECT_FLOAT_EQ(v.precise_w, 100.0f);
    EXPECT_EQ(rig.rec.triangles[1].v[1].has_precise, 0);
}

TEST(GpuCommands, CpuToVramTransferIsReadBackThenUploaded) {
    GpuRig rig;
    rig.pixel(103, 7) = 0x7777;
    rig.gp0({0xE6000001u});                         // set mask on every written pixel
    rig.gp0({0xA0000000u, 0x00070064u, 0x00010003u});  // 3 x 1 at (100, 7)
    EXPECT_EQ(rig.rec.calls, (Calls{"read_back 100,7,3x1"}));
    EXPECT_EQ(rig.gpustat() & (1u << 26), 0u);
    rig.gp0({0x22221111u, 0x44443333u});
    EXPECT_EQ(rig.rec.calls, (Calls{"read_back 100,7,3x1", "upload 100,7,3x1"}));
    EXPECT_EQ(rig.pixel(100, 7), 0x9111);
    EXPECT_EQ(rig.pixel(101, 7), 0xA222);
    EXPECT_EQ(rig.pixel(102, 7), 0xB333);
    EXPECT_EQ(rig.pixel(103, 7), 0x7777);  // the second half of the last word is dropped
    EXPECT_EQ(rig.gpu.gp0_mode, 0);
    // A following word is a command again.
    rig.gp0({0x1F000000u});
    EXPECT_EQ(rig.gpu.command_count, 3u);

    // Check mask keeps masked pixels; a transfer wraps at the right edge.
    rig.pixel(0, 0) = 0x8001;
    rig.gp0({0xE6000002u, 0xA0000000u, 0x000003FFu, 0x00010003u, 0x66665555u, 0x00007777u});
    EXPECT_EQ(rig.pixel(1023, 0), 0x5555);
    EXPECT_EQ(rig.pixel(0, 0), 0x8001);
    EXPECT_EQ(rig.pixel(1, 0), 0x7777);
}

TEST(GpuCommands, ControlCommandsCutATransferShortAndUploadIt) {
    for (uint32_t gp1 : {0x01000000u, 0x00000000u}) {
        GpuRig rig;
        rig.gp0({0xA0000000u, 0x00100010u, 0x00020004u, 0xAAAABBBBu});
        rig.gp1(gp1);
        EXPECT_EQ(rig.rec.calls, (Calls{"read_back 16,16,4x2", "upload 16,16,4x2"})) << std::hex << gp1;
        EXPECT_EQ(rig.pixel(17, 16), 0xAAAA);
        EXPECT_EQ(rig.gpu.gp0_mode, 0);
        rig.gp0({0x1F000000u});
        EXPECT_EQ(rig.gpu.command_count, 2u);
        // Without a transfer in progress nothing is uploaded.
        rig.gp1(gp1);
        EXPECT_EQ(rig.rec.calls.size(), 2u);
    }
}

TEST(GpuCommands, VramToCpuTransferReadsBackFirst) {
    GpuRig rig;
    rig.pixel(5, 6) = 0x1234;
    rig.pixel(6, 6) = 0x5678;
    rig.pixel(5, 7) = 0x0ABC;
    rig.gp0({0xC0000000u, 0x00060005u, 0x00020002u});
    EXPECT_EQ(rig.rec.calls, (Calls{"read_back 5,6,2x2"}));
    EXPECT_EQ(rig.gpustat() & (1u << 27), 1u << 27);
    // Commands are still accepted while the picture is read.
    rig.gp0({0xE3000000u | 3u});
    EXPECT_EQ(rig.gpu.draw.area_left, 3);
    EXPECT_EQ(rig.gpuread(), 0x56781234u);
    EXPECT_EQ(rig.gpuread(), 0x00000ABCu);
    EXPECT_EQ(rig.gpustat() & (1u << 27), 0u);
    EXPECT_EQ(rig.gpuread(), 0x00000ABCu);  // the last value stays
}

TEST(GpuCommands, FillsIgnoreTheEnvironmentAndWrap) {
    GpuRig rig;
    rig.gp0({0xE6000003u, 0xE5000000u | 100u});  // mask bits and offset do not apply
    rig.pixel(1008, 10) = 0x8000;
    rig.gp0({0x02F80008u, 0x000A03F5u, 0x00020020u});  // x 1013 -> 1008, 32 x 2
    EXPECT_EQ(rig.rec.calls, (Calls{"fill 1008,10,32x2 31745", "upload 1008,10,32x2"}));
    for (int x : {1008, 1023, 0, 15}) EXPECT_EQ(rig.pixel(x, 11), 0x7C01) << x;
    EXPECT_EQ(rig.pixel(1008, 10), 0x7C01);
    EXPECT_EQ(rig.pixel(16, 11), 0);
    EXPECT_EQ(rig.pixel(1007, 11), 0);
    EXPECT_EQ(rig.pixel(0, 12), 0);

    const struct {
        uint32_t size;
        const char* call;
    } sizes[] = {{0x00010001u, "fill 0,0,16x1 31"}, {0x000103FFu, "fill 0,0,1024x1 31"}, {0x000003FFu, nullptr}};
    for (const auto& s : sizes) {
        rig.rec.calls.clear();
        rig.gp0({0x000000FFu | 0x02000000u, 0, s.size});
        if (s.call == nullptr) {
            EXPECT_TRUE(rig.rec.calls.empty());
        } else {
            ASSERT_EQ(rig.rec.calls.size(), 2u);
            EXPECT_EQ(rig.rec.calls[0], s.call);
        }
    }
    EXPECT_EQ(rig.pixel(1023, 0), 31);

    // A back end that takes the fill gets no upload and VRAM is untouched.
    rig.rec.calls.clear();
    rig.rec.take_fills = true;
    rig.gp0({0x02000000u, 0x00200000u, 0x00010010u});
    EXPECT_EQ(rig.rec.calls, (Calls{"fill 0,32,16x1 0"}));
    rig.rec.take_fills = false;
}

TEST(GpuCommands, WithoutRasterizerFillsStillWriteAndPrimitivesStillCount) {
    GpuRig rig;
    rig.gpu.set_rasterizer(nullptr);
    rig.gp0({0x020000F8u, 0x00000000u, 0x00010010u});
    EXPECT_EQ(rig.pixel(15, 0), 0x001F);
    rig.gp0({0x20FFFFFFu, 0x00000000u, 0x00000010u, 0x00100000u});
    EXPECT_EQ(rig.gpu.primitive_count, 1u);
    rig.gp0({0xA0000000u, 0x00100010u, 0x00010001u, 0x00001234u});
    EXPECT_EQ(rig.pixel(16, 16), 0x1234);
    EXPECT_TRUE(rig.rec.calls.empty());
}

TEST(GpuCommands, CopiesMoveRowsAndHonourTheMask) {
    GpuRig rig;
    for (int x = 0; x < 4; ++x) rig.pixel(x, 0) = static_cast<uint16_t>(x + 1);
    // Overlap within a row: moved one column right as a whole.
    rig.gp0({0x80000000u, 0x00000000u, 0x00000001u, 0x00010004u});
    EXPECT_EQ(rig.rec.calls, (Calls{"copy 0,0,4x1 to 1,0", "read_back 0,0,4x1", "upload 1,0,4x1"}));
    for (int x = 0; x < 5; ++x) EXPECT_EQ(rig.pixel(x, 0), x == 0 ? 1 : x) << x;

    // Overlap across rows: row 1 is read after row 0 has been written to it.
    rig.pixel(0, 10) = 0xA;
    rig.pixel(0, 11) = 0xB;
    rig.gp0({0x80000000u, 0x000A0000u, 0x000B0000u, 0x00020001u});
    EXPECT_EQ(rig.pixel(0, 11), 0xA);
    EXPECT_EQ(rig.pixel(0, 12), 0xA);

    // Check mask reads the destination back too; set mask marks written pixels.
    rig.rec.calls.clear();
    rig.pixel(51, 20) = 0x8005;
    rig.pixel(50, 0) = 3;
    rig.pixel(51, 0) = 4;
    rig.gp0({0xE6000003u, 0x80000000u, 0x00000032u, 0x00140032u, 0x00010002u});
    EXPECT_EQ(rig.rec.calls, (Calls{"copy 50,0,2x1 to 50,20 check set", "read_back 50,0,2x1",
                                    "read_back 50,20,2x1", "upload 50,20,2x1"}));
    EXPECT_EQ(rig.pixel(50, 20), 0x8003);
    EXPECT_EQ(rig.pixel(51, 20), 0x8005);

    // Size 0 is the whole VRAM; a back end that takes it gets nothing else.
    rig.rec.calls.clear();
    rig.rec.take_copies = true;
    rig.gp0({0x80000000u, 0u, 0u, 0u});
    EXPECT_EQ(rig.rec.calls, (Calls{"copy 0,0,1024x512 to 0,0 check set"}));
}

TEST(GpuCommands, DmaBlocksAndLinkedListsFeedGp0) {
    GpuRig rig;
    zr4::Bus& bus = rig.machine->bus;
    auto put = [&](uint32_t address, uint32_t v) { std::memcpy(bus.ram.data() + address, &v, 4); };
    auto dma = [&](uint32_t reg, uint32_t v) { bus.write(0x1F801080 + reg, v, 4); };
    // Lets the previous transfer's completion pass.
    auto settle = [&] {
        bus.ctx.cycles += 100000;
        rig.machine->scheduler.run_due();
    };
    dma(0x70, 0x0FEDCBA9);  // every channel enabled

    // Block mode: the command of a 2 x 2 CPU-to-VRAM transfer through the
    // port, its two pixel words by DMA in two blocks.
    rig.gp0({0xA0000000u, 0x00000000u, 0x00020002u});
    put(0x1000, 0x00020001u);
    put(0x1004, 0x00040003u);
    dma(0x20, 0x1000);
    dma(0x24, 0x00020001u);  // 2 blocks of 1 word
    dma(0x28, 0x01000201u);
    EXPECT_EQ(rig.pixel(1, 0), 2);
    EXPECT_EQ(rig.pixel(1, 1), 4);
    EXPECT_EQ(rig.gpu.gp0_mode, 0);
    settle();

    // Linked list: an ordering table of two nodes, the later one holding a
    // triangle, the first an empty node, ended by 0xFFFFFF.
    put(0x2000, 0x00002010u);                 // empty node -> 0x2010
    put(0x2010, 0x04FFFFFFu);                 // 4 words, end of list
    put(0x2014, 0x20FFFFFFu);
    put(0x2018, 0x00000000u);
    put(0x201C, 0x00000010u);
    put(0x2020, 0x00100000u);
    dma(0x20, 0x2000);
    dma(0x28, 0x01000401u);
    EXPECT_EQ(rig.rec.calls.back(), "triangle");
    EXPECT_EQ(rig.gpu.primitive_count, 1u);
    settle();

    // VRAM to RAM by a block read.
    rig.gp0({0xC0000000u, 0x00000000u, 0x00020002u});
    dma(0x20, 0x3000);
    dma(0x24, 0x00010002u);
    dma(0x28, 0x01000200u);
    uint32_t back[2];
    std::memcpy(back, bus.ram.data() + 0x3000, 8);
    EXPECT_EQ(back[0], 0x00020001u);
    EXPECT_EQ(back[1], 0x00040003u);
}

}  // namespace
