/* The scene: flat and gouraud triangles and quads, lines and a poly-line,
 * sprites with 4-, 8- and 15-bit textures (raw and modulated), the four
 * semi-transparency modes, the mask bits, a dithered triangle and a copy. */
#include "scene.h"

#define XY(x, y) (((unsigned)(y) << 16) | ((unsigned)(x) & 0xFFFF))

const unsigned scene_packets[] = {
    /* Environment: page 0, no dither, area (0, 0)-(319, 239), no offset or mask. */
    4, 0xE1000000u, 0xE3000000u, 0xE4000000u | (239u << 10) | 319u, 0xE5000000u,
    1, 0xE6000000u,
    /* Background fill. */
    3, 0x02402020u, XY(0, 0), XY(320, 240),
    /* Flat triangle and quad. */
    4, 0x200000FFu, XY(10, 10), XY(60, 10), XY(10, 50),
    5, 0x2800FF00u, XY(70, 10), XY(120, 10), XY(70, 50), XY(120, 50),
    /* Gouraud triangle and quad. */
    6, 0x300000FFu, XY(130, 10), 0x0000FF00u, XY(180, 10), 0x00FF0000u, XY(130, 60),
    8, 0x38FFFFFFu, XY(190, 10), 0x00000000u, XY(240, 10), 0x0000FFFFu, XY(190, 50), 0x00FF00FFu, XY(240, 55),
    /* Lines: flat, gouraud, and a flat poly-line. */
    3, 0x40FFFF00u, XY(10, 70), XY(60, 90),
    4, 0x500000FFu, XY(10, 100), 0x00FF0000u, XY(60, 95),
    5, 0x48FFFFFFu, XY(70, 70), XY(100, 70), XY(100, 90), 0x55555555u,
    /* 4-bit sprites, raw and modulated; 8-bit and 15-bit raw sprites. */
    1, 0xE1000008u,
    3, 0x7D000000u, XY(10, 120), 0x78200000u,
    3, 0x7C4080FFu, XY(30, 120), 0x78200000u,
    1, 0xE1000089u,
    3, 0x7D000000u, XY(50, 120), 0x78600000u,
    1, 0xE100010Au,
    3, 0x7D000000u, XY(70, 120), 0x00000000u,
    /* Semi-transparent rectangles in the four modes. */
    1, 0xE1000000u,
    3, 0x62F84080u, XY(10, 150), XY(16, 16),
    1, 0xE1000020u,
    3, 0x62F84080u, XY(30, 150), XY(16, 16),
    1, 0xE1000040u,
    3, 0x62F84080u, XY(50, 150), XY(16, 16),
    1, 0xE1000060u,
    3, 0x62F84080u, XY(70, 150), XY(16, 16),
    /* Mask: a rectangle that sets bit 15, then one that respects it. */
    1, 0xE6000001u,
    3, 0x6000FFFFu, XY(100, 150), XY(20, 20),
    1, 0xE6000002u,
    3, 0x60FF0000u, XY(110, 160), XY(20, 20),
    1, 0xE6000000u,
    /* Dithered gouraud triangle. */
    1, 0xE1000200u,
    6, 0x30202020u, XY(130, 70), 0x00E0E0E0u, XY(180, 70), 0x00104080u, XY(130, 110),
    1, 0xE1000000u,
    /* Copy of the flat triangle's corner. */
    4, 0x80000000u, XY(10, 10), XY(250, 120), XY(50, 40),
    0};

void scene_display(void) {
    GP1 = 0x00000000u;
    GP1 = 0x08000001u;                            /* 320 x 240, NTSC, 15-bit */
    GP1 = 0x05000000u;                            /* display start (0, 0) */
    GP1 = 0x06000000u | (3168u << 12) | 608u;     /* horizontal range */
    GP1 = 0x07000000u | (256u << 10) | 16u;       /* vertical range */
    GP1 = 0x03000000u;                            /* display on */
}

static void upload(unsigned x, unsigned y, unsigned w, unsigned h, unsigned (*pixel)(unsigned, unsigned)) {
    GP0 = 0xA0000000u;
    GP0 = XY(x, y);
    GP0 = XY(w, h);
    unsigned n = w * h;
    for (unsigned i = 0; i < n; i += 2) {
        unsigned lo = pixel(i % w, i / w);
        unsigned hi = (i + 1 < n) ? pixel((i + 1) % w, (i + 1) / w) : 0;
        GP0 = lo | (hi << 16);
    }
}

/* 16 x 16 texels of 4 bits: index (u + v) & 15, four to a halfword. */
static unsigned tex4(unsigned x, unsigned v) {
    unsigned word = 0;
    for (unsigned k = 0; k < 4; ++k) word |= ((x * 4 + k + v) & 15) << (4 * k);
    return word;
}
/* 16 x 16 texels of 8 bits: index (u * 16 + v) & 255, two to a halfword. */
static unsigned tex8(unsigned x, unsigned v) {
    unsigned word = 0;
    for (unsigned k = 0; k < 2; ++k) word |= (((x * 2 + k) * 16 + v) & 255) << (8 * k);
    return word;
}
static unsigned tex15(unsigned u, unsigned v) {
    return (u * 2) | ((v * 2) << 5) | (((u + v) & 31) << 10) | (u == v ? 0x8000u : 0);
}
static unsigned clut4(unsigned i, unsigned row) {
    (void)row;
    return i == 0 ? 0 : i == 15 ? 0x8000u : (i << 1) | (i << 6) | (i << 11);
}
static unsigned clut8(unsigned i, unsigned row) {
    (void)row;
    return (i & 31) | ((i >> 3) << 5) | ((31 - (i & 31)) << 10);
}

void scene_upload_textures(void) {
    upload(512, 0, 4, 16, tex4);
    upload(576, 0, 8, 16, tex8);
    upload(640, 0, 16, 16, tex15);
    upload(512, 480, 16, 1, clut4);
    upload(512, 481, 256, 1, clut8);
}
