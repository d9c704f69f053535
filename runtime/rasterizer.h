// The drawing back end the GPU hands its primitives to, and the plain records
// that describe a primitive: the drawing environment, the primitive's flags
// and its vertices. The machine's software rasterizer draws straight into the
// guest VRAM; the GPU renderer keeps its own scaled copy of VRAM and follows
// the read-back/upload protocol below to stay coherent with the guest VRAM.
//
// Guest VRAM is 1024 x 512 unsigned 16-bit pixels, row-major (pixel (x, y) is
// element y * 1024 + x): red in bits 0-4, green 5-9, blue 10-14, the mask bit
// in bit 15. All VRAM coordinates wrap: the column is x AND 0x3FF, the row
// y AND 0x1FF. The GPU owns the array; back ends get it as a view for the
// duration of one call and never keep it.
#pragma once

#include <cstdint>
#include <span>

namespace zr4 {

inline constexpr int kVramWidth = 1024;
inline constexpr int kVramHeight = 512;
inline constexpr int kVramPixels = kVramWidth * kVramHeight;

// A rectangle of VRAM. x 0-1023, y 0-511, w 1-1024, h 1-512; the part past the
// right or bottom edge wraps to column 0 or row 0, as the GPU's own writes do.
struct VramRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
};

// The drawing environment, set by GP0 E1h-E6h and by the texture-page word of
// textured polygons. Every field is 0 after a GPU reset.
struct DrawState {
    int32_t tex_base_x = 0;         // texture page left column: (page bits 0-3) * 64
    int32_t tex_base_y = 0;         // texture page top row: 0 or 256 (page bit 4)
    uint8_t semi_mode = 0;          // semi-transparency mode 0-3 (page bits 5-6)
    uint8_t tex_depth = 0;          // 0 4-bit indexed, 1 8-bit indexed, 2 15-bit direct (page value 3 too)
    uint8_t dither = 0;             // E1h bit 9
    uint8_t draw_to_display = 0;    // E1h bit 10; recorded only
    uint8_t texture_disable = 0;    // page bit 11, honoured only while GP1(09h) allows it
    uint8_t flip_x = 0;             // rectangle texture x-flip (E1h bit 12)
    uint8_t flip_y = 0;             // rectangle texture y-flip (E1h bit 13)
    uint8_t window_mask_x = 0;      // texture window mask, 5 bits, units of 8 texels
    uint8_t window_mask_y = 0;
    uint8_t window_offset_x = 0;    // texture window offset, 5 bits, units of 8 texels
    uint8_t window_offset_y = 0;
    int32_t area_left = 0;          // drawing area, inclusive: columns 0-1023, rows 0-511
    int32_t area_top = 0;
    int32_t area_right = 0;
    int32_t area_bottom = 0;
    int32_t offset_x = 0;           // drawing offset, signed 11-bit; already added into every vertex
    int32_t offset_y = 0;
    uint8_t set_mask = 0;           // force bit 15 on every written pixel (E6h bit 0)
    uint8_t check_mask = 0;         // leave pixels whose bit 15 is set (E6h bit 1)
};

// Per-primitive flags. Lines arrive with textured = raw_texture = 0 and
// clut = 0; rectangles with gouraud = 0.
struct PrimFlags {
    uint8_t textured = 0;           // the primitive samples a texture
    uint8_t raw_texture = 0;        // texels unmodulated (only together with textured)
    uint8_t semi_transparent = 0;
    uint8_t gouraud = 0;            // vertex colours are interpolated
    uint16_t clut = 0;              // colour table: bits 0-5 column / 16, bits 6-14 row
};

// One vertex. x and y are the exact position the game asked for (sign-extended
// 11-bit command coordinate plus the drawing offset); the precise fields are
// an optional sub-pixel refinement that the software rasterizer ignores.
struct GpuVertex {
    int32_t x = 0;
    int32_t y = 0;
    uint8_t r = 0, g = 0, b = 0;    // command colour bytes 0, 1, 2
    uint8_t u = 0, v = 0;           // texture coordinate within the page (0 untextured)
    float precise_x = 0.0f;         // sub-pixel x, drawing offset included
    float precise_y = 0.0f;
    float precise_w = 0.0f;         // the depth the precise-geometry cache stored
    uint8_t has_precise = 0;        // the precise fields are valid
};

// What is being displayed, set by GP1 03h and 05h-08h; read by the presenters
// and the GPU renderer. The aspect is set only by a reset.
struct DisplayState {
    uint8_t enabled = 0;            // GP1(03h) bit 0 clear
    uint8_t color24 = 0;            // GP1(08h) bit 4
    uint8_t interlace = 0;          // GP1(08h) bit 5
    uint8_t pal = 0;                // GP1(08h) bit 3
    int32_t start_x = 0;            // display area left column, even
    int32_t start_y = 0;            // display area top row
    int32_t range_x1 = 512;         // horizontal display range, video clocks (12 bits)
    int32_t range_x2 = 3072;
    int32_t range_y1 = 16;          // vertical display range, lines (10 bits)
    int32_t range_y2 = 256;
    int32_t width = 320;            // 256, 320, 368, 512 or 640
    int32_t height = 240;           // 240 or 480 (NTSC), 256 or 512 (PAL)
    int32_t aspect_x = 4;
    int32_t aspect_y = 3;
};

// A drawing back end. The GPU holds one non-owning pointer to its current back
// end and calls it on the emulation thread, in the order the commands arrive.
//
// Coherence protocol, for back ends that keep pixels of their own:
// - read_back: before the GPU reads guest VRAM or overwrites it piecemeal (the
//   start of either CPU transfer, a declined copy's source and, under
//   check_mask, its destination, the displayed area for display_image, all of
//   VRAM for vram_image and before saving a state), every pixel of the
//   rectangle held in a newer form must be written into the view before the
//   call returns.
// - upload: the guest VRAM is authoritative for the rectangle (the end of a
//   CPU-to-VRAM transfer or its cut by GP1(01h), after a declined fill or
//   copy, all of VRAM after loading a state); the back end takes the pixels
//   from the view and drops anything older it holds there.
// - fill_rect / copy_rect are offered first; true means the back end did the
//   whole operation and the GPU touches nothing and calls nothing else for it;
//   false makes the GPU do it on guest VRAM (with the read_back and upload
//   calls above).
// A back end that draws straight into the guest VRAM needs none of these.
class Rasterizer {
public:
    virtual ~Rasterizer() = default;

    virtual void read_back(std::span<uint16_t> vram, const VramRect& rect) {
        (void)vram;
        (void)rect;
    }
    virtual void upload(std::span<const uint16_t> vram, const VramRect& rect) {
        (void)vram;
        (void)rect;
    }
    // GP0(02h): x a multiple of 16 (0-1008), w a multiple of 16 (16-1024),
    // h 1-511; colour 15-bit with bit 15 clear. Ignores drawing area and mask.
    virtual bool fill_rect(const VramRect& rect, uint16_t colour) {
        (void)rect;
        (void)colour;
        return false;
    }
    // GP0(80h): src position 0-1023 x 0-511, size 1-1024 x 1-512; the copy
    // honours check_mask and set_mask for every written pixel.
    virtual bool copy_rect(const VramRect& src, int32_t dst_x, int32_t dst_y, bool check_mask, bool set_mask) {
        (void)src;
        (void)dst_x;
        (void)dst_y;
        (void)check_mask;
        (void)set_mask;
        return false;
    }
    // One triangle, vertices in command order; a quadrilateral comes as
    // (0, 1, 2) then (1, 2, 3). The draw state already holds the polygon's
    // own texture page; flags.clut comes from vertex 0.
    virtual void draw_triangle(std::span<uint16_t> vram, const DrawState& draw, const PrimFlags& flags,
                               const GpuVertex vertices[3]) = 0;
    // One rectangle: corner is the top-left (texture coordinate of the corner
    // pixel in u, v), width 1-1023, height 1-511.
    virtual void draw_rect(std::span<uint16_t> vram, const DrawState& draw, const PrimFlags& flags,
                           const GpuVertex& corner, int32_t width, int32_t height) = 0;
    // One line segment, both end points included.
    virtual void draw_line(std::span<uint16_t> vram, const DrawState& draw, const PrimFlags& flags,
                           const GpuVertex& a, const GpuVertex& b) = 0;
    // After every GP1(05h), once the new display start is in the DisplayState.
    virtual void display_start() {}
};

}  // namespace zr4
