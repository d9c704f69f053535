// End to end: guest programs draw a known scene through GP0, once by CPU
// writes and once through an ordering table walked by DMA, and read VRAM back
// through GPUREAD. The test driver's VRAM dump and screenshot are compared
// with pictures painted here by a small reference of the console's drawing
// rules, written apart from the rasterizer.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/disc_maker.h"
#include "tests/support/guest_module.h"
#include "tests/unit/e2e/hostrun.h"

namespace {

using GuestRun = zr4test::GuestRunResult;
using zr4test::run_guest;

// A BMP as 32-bit pixels, red in the low byte.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
};

// Any failure to load or convert gives a 0 x 0 picture with no pixels, which first_difference then
// reports as a difference at pixel 0.
Picture load_bmp(const std::string& path) {
    Picture p;
    SDL_Surface* loaded = SDL_LoadBMP(path.c_str());
    if (loaded == nullptr) return p;
    // ABGR8888 is a packed format, so each 32-bit value holds red in its low byte on any byte
    // order; the surface it came from is freed at once.
    SDL_Surface* s = SDL_ConvertSurface(loaded, SDL_PIXELFORMAT_ABGR8888);
    SDL_DestroySurface(loaded);
    if (s == nullptr) return p;
    p.width = s->w;
    p.height = s->h;
    for (int y = 0; y < s->h; ++y) {
        // Rows are copied one by one because the pitch can be wider than width times 4 bytes.
        const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(s->pixels) + y * s->pitch);
        p.pixels.insert(p.pixels.end(), row, row + s->w);
    }
    SDL_DestroySurface(s);
    return p;
}

// Turns a 5-5-5 VRAM pixel, red lowest, into the Picture layout by repeating each channel's top 3
// bits in its low bits: 31 gives 255 and 16 gives 132; bit 15 is dropped and alpha is always 0xFF.
uint32_t widen(uint16_t p) {
    auto w = [](uint32_t v) { return (v << 3) | (v >> 2); };
    return 0xFF000000u | (w((p >> 10) & 31) << 16) | (w((p >> 5) & 31) << 8) | w(p & 31);
}

// Rounds toward minus infinity where C division truncates: -7 / 2 is -3 in C, but the remainder is
// non-zero and the signs differ, so the result is -4; b must not be 0.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Colour fields default to 0, so a vertex written with only x and y is black; flat shapes use only
// the first vertex's colour.
struct V {
    int x, y;
    int r = 0, g = 0, b = 0;
};

// The console's drawing rules, pixel by pixel, for what the scenes use: no
// drawing offset, no texture window, drawing area from (0, 0).
struct Reference {
    // VRAM is 1024 x 512 halfwords, all 0 at first. right and bottom are inclusive limits that
    // only triangles and lines clip to. semi_mode picks one of four blends, and depth 0 is 4-bit,
    // 1 is 8-bit and any other value is direct 15-bit texels at page_x, page_y.
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512, 0);
    int right = 1023, bottom = 511;
    int semi_mode = 0;
    bool dither = false;
    bool set_mask = false, check_mask = false;
    int page_x = 0, page_y = 0, depth = 0;

    // Masking both coordinates wraps anything out of range, negative values included, back into
    // VRAM instead of indexing past it.
    uint16_t& at(int x, int y) { return vram[static_cast<size_t>(y & 511) * 1024 + static_cast<size_t>(x & 1023)]; }

    // Steps run in this order: skip if the target's mask bit is set and checked, dither the 8-bit
    // channels, cut them to 5 bits, blend with the target's 5-bit channels, then add the mask
    // bits.
    void plot(int x, int y, int r, int g, int b, bool semi, uint16_t mask_bit, bool dithered) {
        uint16_t& p = at(x, y);
        if (check_mask && (p & 0x8000)) return;
        if (dithered) {
            static const int table[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
            // The table is indexed by row, then by column, and the same offset is added to all
            // three channels before they are clamped to 0..255.
            const int d = table[y & 3][x & 3];
            r = std::clamp(r + d, 0, 255);
            g = std::clamp(g + d, 0, 255);
            b = std::clamp(b + d, 0, 255);
        }
        int c[3] = {r >> 3, g >> 3, b >> 3};
        if (semi) {
            for (int i = 0; i < 3; ++i) {
                const int back = (p >> (5 * i)) & 31;
                const int f = c[i];
                // Mode 0 averages (back 8, front 16 gives 12), 1 adds with a ceiling of 31, 2
                // subtracts with a floor of 0, and 3 adds a quarter of the front colour with a
                // ceiling of 31.
                c[i] = semi_mode == 0   ? (back + f) >> 1
                       : semi_mode == 1 ? std::min(back + f, 31)
                       : semi_mode == 2 ? std::max(back - f, 0)
                                        : std::min(back + (f >> 2), 31);
            }
        }
        // The mask bit comes from the source (a texel's bit 15) or from set_mask; either one sets
        // bit 15.
        p = static_cast<uint16_t>(c[0] | (c[1] << 5) | (c[2] << 10) | mask_bit | (set_mask ? 0x8000 : 0));
    }

    // Stores the colour as it is: no mask check, no clipping, and out-of-range coordinates wrap
    // through at.
    void fill(int x, int y, int w, int h, uint16_t colour) {
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) at(x + i, y + j) = colour;
    }

    // A pixel belongs to the triangle when it lies strictly inside every edge,
    // or on an edge that is top or left (pixel centres at integer positions).
    void triangle(V a, V b, V c, bool gouraud) {
        // A zero cross product means a degenerate triangle and nothing is drawn; swapping b and c
        // when it is negative leaves every later step with a single winding, so area is always
        // positive.
        int64_t cross = int64_t{b.x - a.x} * (c.y - a.y) - int64_t{b.y - a.y} * (c.x - a.x);
        if (cross == 0) return;
        if (cross < 0) std::swap(b, c);
        const int64_t area = std::abs(cross);
        auto gradients = [&](int qa, int qb, int qc, int64_t& ddx, int64_t& ddy) {
            const int64_t d1 = qb - qa, d2 = qc - qa;
            // Per-channel change for one pixel step in x and in y, in 1/4096 units, from the plane
            // through the three colours; the division truncates toward zero.
            ddx = ((int64_t{c.y - a.y} * d1 - int64_t{b.y - a.y} * d2) * 4096) / area;
            ddy = ((int64_t{b.x - a.x} * d2 - int64_t{c.x - a.x} * d1) * 4096) / area;
        };
        int64_t gx[3], gy[3];
        const int qa[3] = {a.r, a.g, a.b}, qb[3] = {b.r, b.g, b.b}, qc[3] = {c.r, c.g, c.b};
        for (int i = 0; i < 3; ++i) gradients(qa[i], qb[i], qc[i], gx[i], gy[i]);
        const V edges[3][2] = {{a, b}, {b, c}, {c, a}};
        // The vertices' bounding box, cut to 0 and to right and bottom, with both ends inclusive;
        // the edge test then decides each pixel.
        for (int y = std::max(std::min({a.y, b.y, c.y}), 0); y <= std::min(std::max({a.y, b.y, c.y}), bottom); ++y) {
            for (int x = std::max(std::min({a.x, b.x, c.x}), 0); x <= std::min(std::max({a.x, b.x, c.x}), right);
                 ++x) {
                bool inside = true;
                for (const auto& e : edges) {
                    const int64_t dx = e[1].x - e[0].x, dy = e[1].y - e[0].y;
                    const bool bias = dy > 0 || (dy == 0 && dx <= 0);
                    const int64_t s = (x - e[0].x) * dy - (y - e[0].y) * dx;
                    // A pixel is inside when s < 0 for all three edges; s == 0 still counts, but
                    // only on edges where bias is false, that is dy < 0, or a horizontal edge with
                    // dx > 0.
                    if (!(s < 0 || (s == 0 && !bias))) inside = false;
                }
                if (!inside) continue;
                int col[3] = {a.r, a.g, a.b};
                if (gouraud) {
                    for (int i = 0; i < 3; ++i) {
                        // The first vertex's value in 12-bit fixed point plus a half, then the
                        // gradients times the offset from that vertex, floored and clamped to
                        // 0..255; at vertex a itself this gives exactly its own value.
                        const int64_t q = qa[i] * 4096 + 2048 + (x - a.x) * gx[i] + (y - a.y) * gy[i];
                        col[i] = static_cast<int>(std::clamp<int64_t>(floor_div(q, 4096), 0, 255));
                    }
                }
                // Only Gouraud triangles are dithered, and triangles never blend or set a mask bit
                // of their own.
                plot(x, y, col[0], col[1], col[2], false, 0, gouraud && dither);
            }
        }
    }

    // Points at the nearest pixel (a column half way goes left, a row half
    // way goes down); Gouraud colours add a step of 12-bit fixed point,
    // truncated, to the first colour plus a half; every line is dithered
    // when dithering is on.
    void line(V a, V b, bool gouraud) {
        // n is the longer axis, and the loop plots n + 1 points, so both endpoints are drawn.
        const int n = std::max(std::abs(b.x - a.x), std::abs(b.y - a.y));
        for (int i = 0; i <= n; ++i) {
            auto step = [&](int from, int to, int half) {
                // Example for (10, 100) to (60, 95): n = 50, and at i = 5 the y value is
                // floor((-50 + 50) / 100) = 0, so y stays at 100 (half way goes down); at i = 15
                // it is floor(-100 / 100) = -1, giving 99.
                return n == 0 ? from : from + static_cast<int>(floor_div(int64_t{to - from} * 2 * i + n - half, 2 * n));
            };
            auto colour = [&](int from, int to) {
                if (!gouraud || n == 0) return from;
                // The per-point step is (to - from) * 4096 / n, truncated before it is multiplied
                // by i; for red going from 255 to 0 over n = 50, the last point gives (1044480 +
                // 2048 - 1044450) >> 12 = 0.
                return static_cast<int>((int64_t{from} * 4096 + 2048 + int64_t{to - from} * 4096 / n * i) >> 12);
            };
            const int x = step(a.x, b.x, 1), y = step(a.y, b.y, 0);
            // Points outside the drawing area are dropped one at a time, so the rest of the line
            // is still drawn.
            if (x < 0 || y < 0 || x > right || y > bottom) continue;
            plot(x, y, colour(a.r, b.r), colour(a.g, b.g), colour(a.b, b.b), false, 0, dither);
        }
    }

    // Neither clipped nor dithered; the top-left corner is at c, and set_mask and check_mask still
    // apply through plot.
    void rect(V c, int w, int h, bool semi) {
        for (int y = c.y; y < c.y + h; ++y)
            for (int x = c.x; x < c.x + w; ++x) plot(x, y, c.r, c.g, c.b, semi, 0, false);
    }

    // A 16 x 16 sprite from the current page, u and v from 0.
    void sprite(V c, uint16_t clut, bool raw) {
        // Bits 0..5 times 16 give the table's x and bits 6..14 its y: 0x7820 gives (512, 480), and
        // 0x7860 gives (512, 481).
        const int clut_x = (clut & 0x3F) * 16, clut_y = (clut >> 6) & 0x1FF;
        for (int v = 0; v < 16; ++v) {
            for (int u = 0; u < 16; ++u) {
                uint16_t texel;
                if (depth == 0) {
                    // In 4-bit mode each halfword holds four indices, lowest nibble first; in
                    // 8-bit mode it holds two, low byte first.
                    const int index = (at(page_x + (u >> 2), page_y + v) >> ((u & 3) * 4)) & 15;
                    texel = at(clut_x + index, clut_y);
                } else if (depth == 1) {
                    const int index = (at(page_x + (u >> 1), page_y + v) >> ((u & 1) * 8)) & 255;
                    texel = at(clut_x + index, clut_y);
                } else {
                    texel = at(page_x + u, page_y + v);
                }
                // Only an all-zero texel is transparent; a texel that is just 0x8000 is drawn
                // black with its mask bit set.
                if (texel == 0) continue;
                int t[3] = {(texel & 31) << 3, ((texel >> 5) & 31) << 3, ((texel >> 10) & 31) << 3};
                if (!raw) {
                    const int m[3] = {c.r, c.g, c.b};
                    // Multiplying by 128 leaves a channel unchanged, and brighter factors are
                    // capped: 248 * 255 >> 7 is 494, which becomes 255.
                    for (int i = 0; i < 3; ++i) t[i] = std::min((t[i] * m[i]) >> 7, 255);
                }
                plot(c.x + u, c.y + v, t[0], t[1], t[2], false, texel & 0x8000, false);
            }
        }
    }

    // Each source row is read in full before any of it is written, so a copy whose source and
    // destination overlap within a row reads the old pixels; the target's mask check and set_mask
    // still apply.
    void copy(int sx, int sy, int dx, int dy, int w, int h) {
        for (int j = 0; j < h; ++j) {
            std::vector<uint16_t> row(w);
            for (int i = 0; i < w; ++i) row[i] = at(sx + i, sy + j);
            for (int i = 0; i < w; ++i) {
                uint16_t& p = at(dx + i, dy + j);
                if (!(check_mask && (p & 0x8000))) p = static_cast<uint16_t>(row[i] | (set_mask ? 0x8000 : 0));
            }
        }
    }
};

// Each 8-bit channel keeps its top 5 bits and bit 15 stays clear: bgr(0x20, 0x20, 0x40) is 4 | 4
// << 5 | 8 << 10.
uint16_t bgr(int r, int g, int b) { return static_cast<uint16_t>((r >> 3) | ((g >> 3) << 5) | ((b >> 3) << 10)); }

// The scene of tests/guest/gpuscene, painted by the reference.
Reference scene_reference() {
    Reference ref;
    // Textures and colour tables, as the program uploads them.
    for (int v = 0; v < 16; ++v)
        for (int u = 0; u < 16; ++u) {
            // VRAM starts at 0, so OR-ing builds each halfword from its four 4-bit indices (u + v)
            // & 15; the 8-bit page at 576 is built the same way two bytes at a time.
            ref.at(512 + u / 4, v) |= static_cast<uint16_t>(((u + v) & 15) << (4 * (u & 3)));
            ref.at(576 + u / 2, v) |= static_cast<uint16_t>(((u * 16 + v) & 255) << (8 * (u & 1)));
            // Direct texels have their mask bit set on the diagonal u == v, so those pixels must
            // come out with bit 15 set in the dump.
            ref.at(640 + u, v) = static_cast<uint16_t>((u * 2) | ((v * 2) << 5) | (((u + v) & 31) << 10) |
                                                       (u == v ? 0x8000 : 0));
        }
    for (int i = 0; i < 16; ++i)
        ref.at(512 + i, 480) = static_cast<uint16_t>(i == 0 ? 0 : i == 15 ? 0x8000 : (i << 1) | (i << 6) | (i << 11));
    for (int i = 0; i < 256; ++i)
        ref.at(512 + i, 481) = static_cast<uint16_t>((i & 31) | ((i >> 3) << 5) | ((31 - (i & 31)) << 10));

    // The 320 x 240 area matters only for triangles and lines; the fill and the shapes after it
    // are placed inside it by hand.
    ref.right = 319;
    ref.bottom = 239;
    ref.fill(0, 0, 320, 240, bgr(0x20, 0x20, 0x40));
    ref.triangle({10, 10, 255, 0, 0}, {60, 10}, {10, 50}, false);
    ref.triangle({70, 10, 0, 255, 0}, {120, 10}, {70, 50}, false);
    // With the triangle before it, forms a rectangle from two triangles that share the edge from
    // (120, 10) to (70, 50).
    ref.triangle({120, 10, 0, 255, 0}, {70, 50}, {120, 50}, false);
    ref.triangle({130, 10, 255, 0, 0}, {180, 10, 0, 255, 0}, {130, 60, 0, 0, 255}, true);
    const V q[4] = {{190, 10, 255, 255, 255}, {240, 10, 0, 0, 0}, {190, 50, 255, 255, 0}, {240, 55, 255, 0, 255}};
    ref.triangle(q[0], q[1], q[2], true);
    ref.triangle(q[1], q[2], q[3], true);
    ref.line({10, 70, 0, 255, 255}, {60, 90, 0, 255, 255}, false);
    ref.line({10, 100, 255, 0, 0}, {60, 95, 0, 0, 255}, true);
    ref.line({70, 70, 255, 255, 255}, {100, 70, 255, 255, 255}, false);
    // The two lines meet at (100, 70), so that pixel is drawn twice in the same colour.
    ref.line({100, 70, 255, 255, 255}, {100, 90, 255, 255, 255}, false);
    ref.page_x = 512;
    ref.depth = 0;
    ref.sprite({10, 120}, 0x7820, true);
    // The same texture modulated by (255, 128, 64): green is unchanged at 128, red is brightened
    // up to the cap and blue is darkened.
    ref.sprite({30, 120, 255, 128, 64}, 0x7820, false);
    ref.page_x = 576;
    ref.depth = 1;
    ref.sprite({50, 120}, 0x7860, true);
    ref.page_x = 640;
    ref.depth = 2;
    ref.sprite({70, 120}, 0, true);
    ref.page_x = 0;
    ref.depth = 0;
    // One square per blend mode, each drawn over the background fill, so every mode's result can
    // be compared on the same colours.
    for (int mode = 0; mode < 4; ++mode) {
        ref.semi_mode = mode;
        ref.rect({10 + 20 * mode, 150, 0x80, 0x40, 0xF8}, 16, 16, true);
    }
    ref.semi_mode = 0;
    ref.set_mask = true;
    // The yellow square sets mask bits, and the blue square checked against them overlaps it at x
    // 110..119, y 160..169, where the pixels must stay yellow.
    ref.rect({100, 150, 255, 255, 0}, 20, 20, false);
    ref.set_mask = false;
    ref.check_mask = true;
    ref.rect({110, 160, 0, 0, 255}, 20, 20, false);
    ref.check_mask = false;
    ref.dither = true;
    ref.triangle({130, 70, 0x20, 0x20, 0x20}, {180, 70, 0xE0, 0xE0, 0xE0}, {130, 110, 0x80, 0x40, 0x10}, true);
    ref.dither = false;
    // The copy comes last, so it carries the first triangles exactly as they were drawn, mask bits
    // and all.
    ref.copy(10, 10, 250, 120, 50, 40);
    return ref;
}

// Index of the first pixel where the picture differs from the expected one,
// or -1.
long first_difference(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want) {
    // A size mismatch, such as an empty picture after a failed load, counts as a difference at
    // pixel 0.
    if (got.size() != want.size()) return 0;
    auto it = std::mismatch(got.begin(), got.end(), want.begin());
    return it.first == got.end() ? -1 : static_cast<long>(it.first - got.begin());
}

}  // namespace

TEST(GpuScene, CpuWritesAndOrderingTableDrawTheReferenceScene) {
    const Reference ref = scene_reference();
    std::vector<uint32_t> want_vram(ref.vram.size());
    std::transform(ref.vram.begin(), ref.vram.end(), want_vram.begin(), widen);
    std::vector<uint32_t> want_screen;
    // The screenshot must equal the top-left 320 x 240 of the expected VRAM.
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) want_screen.push_back(want_vram[static_cast<size_t>(y) * 1024 + x]);

    // Both programs must give the same command counts and identical pictures, whether the commands
    // came from CPU writes or from the DMA walk.
    for (const std::string name : {"gpucpu", "gpuot"}) {
        SCOPED_TRACE(name);
        zr4test::TempDir dir;
        const std::string dump = (dir / "vram.bmp").string();
        const std::string shot = (dir / "shot.bmp").string();
        GuestRun r = run_guest(name, {"--vram-dump", dump, "--screenshot", shot});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.has("gpu: commands=42 primitives=21 display=320x240 enabled=1"));
        EXPECT_TRUE(r.has("saved VRAM dump " + dump));

        const Picture vram = load_bmp(dump);
        ASSERT_EQ(vram.width, 1024);
        ASSERT_EQ(vram.height, 512);
        const long diff = first_difference(vram.pixels, want_vram);
        // The index turns into x and y for a 1024-wide dump, and the pixel values are printed only
        // when there is a real index.
        EXPECT_EQ(diff, -1) << "first difference at (" << diff % 1024 << ", " << diff / 1024 << "): "
                            << std::hex << (diff >= 0 ? vram.pixels[diff] : 0) << " instead of "
                            << (diff >= 0 ? want_vram[diff] : 0);

        const Picture screen = load_bmp(shot);
        EXPECT_EQ(screen.width, 320);
        EXPECT_EQ(screen.height, 240);
        EXPECT_EQ(first_difference(screen.pixels, want_screen), -1);
    }
}

TEST(GpuScene, VramReadBackChecksumsMatchThePaintedPixels) {
    Reference ref;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x)
            ref.at(100 + x, 200 + y) = static_cast<uint16_t>(((x * 37) ^ (y * 101)) & 0xFFFF);
    // The fill and the copy both land on the pattern, so the reference repeats the same order of
    // steps as the program.
    ref.fill(128, 200, 32, 16, bgr(0x10, 0x20, 0x30));
    ref.copy(100, 200, 140, 210, 16, 16);
    uint32_t sum = 0;
    std::vector<uint16_t> halves;
    // The read rectangle, 96 x 48 from (96, 196), is larger than what was drawn, so the zeros
    // around the drawing are summed too.
    for (int y = 196; y < 244; ++y)
        for (int x = 96; x < 192; ++x) halves.push_back(ref.at(x, y));
    // Halfwords are packed two at a time into a 32-bit word, the first in the low half, then
    // folded in with sum * 31 + word; 4608 halfwords is an even count, so i + 1 always stays in
    // range.
    for (size_t i = 0; i < halves.size(); i += 2) sum = sum * 31u + (halves[i] | (uint32_t{halves[i + 1]} << 16));
    char expected[32];
    std::snprintf(expected, sizeof expected, "%08X", sum);

    GuestRun r = run_guest("gpuread", {});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.has("[game] status_after=00000000"));
    // The same checksum is expected from the CPU readback and from the DMA readback.
    EXPECT_TRUE(r.has(std::string("[game] checksum=") + expected));
    EXPECT_TRUE(r.has(std::string("[game] dma_checksum=") + expected));
    // The display was never switched on: the picture is reported off at the
    // reset size.
    EXPECT_TRUE(r.has("gpu: commands=5 primitives=0 display=320x240 enabled=0"));
}

TEST(GpuScene, SaveInTheMiddleOfATransferLoadsAndFinishesTheSamePicture) {
    zr4test::TempDir dir;
    const std::string state = (dir / "slow.state").string();
    const std::string straight = (dir / "straight.bmp").string();
    const std::string resumed = (dir / "resumed.bmp").string();
    const GuestRun first = run_guest(
        "gpuslow", {"--user-data", (dir / "userdata").string(), "--save-at", "6", state, "--vram-dump", straight});
    ASSERT_EQ(first.status, 2);
    ASSERT_TRUE(first.has("saved: " + state));
    // The capture fell between two rows of the transfer.
    int rows_before = -1;
    // Only "[game] row N" lines printed before the capture line count; N + 1 is the number of rows
    // finished when the state was saved.
    for (const std::string& l : first.lines) {
        if (l.rfind("save state: captured ", 0) == 0) break;
        if (l.rfind("[game] row ", 0) == 0) rows_before = std::stoi(l.substr(11)) + 1;
    }
    ASSERT_GE(rows_before, 1);
    // The capture must fall strictly inside the 16-row transfer, or the test would not check a
    // save in the middle of it.
    ASSERT_LT(rows_before, 16);

    const GuestRun second = run_guest("gpuslow", {"--load", state, "--vram-dump", resumed});
    EXPECT_EQ(second.status, 2);
    EXPECT_TRUE(second.has("loaded: " + state));
    // Resuming must continue with the next unfinished row and must not print the last row finished
    // before the save.
    EXPECT_TRUE(second.has("[game] row " + std::to_string(rows_before)));
    EXPECT_FALSE(second.has("[game] row " + std::to_string(rows_before - 1)));

    Reference ref;
    ref.set_mask = true;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x)
            ref.at(200 + x, 300 + y) = static_cast<uint16_t>(((x * 977 + y * 131) & 0xFFFF) | 0x8000);
    ref.set_mask = false;
    ref.check_mask = true;
    ref.triangle({190, 290, 0x40, 0x80, 0xFF}, {250, 290}, {190, 330}, false);
    std::vector<uint32_t> want(ref.vram.size());
    std::transform(ref.vram.begin(), ref.vram.end(), want.begin(), widen);
    const Picture a = load_bmp(straight);
    const Picture b = load_bmp(resumed);
    EXPECT_EQ(first_difference(a.pixels, want), -1);
    // The straight run and the resumed run must both match the entire expected VRAM.
    EXPECT_EQ(first_difference(b.pixels, want), -1);
}
