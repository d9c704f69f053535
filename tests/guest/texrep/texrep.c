/* Texture replacement scene. Reads the stage pack S001PACK.BIN from the
 * disc's root folder, uploads its two cell pictures and their palettes, and
 * uploads two 8-bit textures of its own with one shared palette. Then, for 60
 * frames, draws the cells' list-0 pieces where the stage places them, seen
 * from the stage offset (-40, -50) under the drawing offset (16, 8), leaving
 * out piece 3 of cell 0 and piece 1 of cell 1, and draws the two textures
 * side by side, 48 pixels apart. A last frame overwrites both textures
 * (a fill and a copy) around drawing them. Prints "texrep frames=61" and
 * returns. */
#include "../cdrom/cdrom.h"
#include "bios.h"
#include "guest_io.h"
#include "hw.h"

#define GP0 HW_REG(0x1F801810)
#define GP1 HW_REG(0x1F801814)
#define XY(x, y) (((unsigned)(y) << 16) | ((unsigned)(x) & 0xFFFF))

#define STAGE_DX (-40)
#define STAGE_DY (-50)
#define OFFSET_X 16
#define OFFSET_Y 8
#define CELL_PAGE_X 768 /* VRAM word of the cells' texture page */
#define TEX_PAGE_X 640  /* the two textures' page */
#define SPRITE_COLOUR 0x00807060u
#define MAX_SECTORS 32

static unsigned char sector_buffer[2048];
static unsigned char pack[MAX_SECTORS * 2048];
static unsigned short texture[16 * 32];

static unsigned rd16(const unsigned char* p) { return p[0] | (p[1] << 8); }
static unsigned rd32(const unsigned char* p) { return rd16(p) | (rd16(p + 2) << 16); }

/* Reads `count` 2048-byte sectors from `lba` on by polling the data port. */
static void read_sectors(unsigned lba, unsigned count, unsigned char* out) {
    unsigned char mode = 0x80;
    cd_call(CD_SETMODE, &mode, 1);
    cd_setloc(lba);
    cd_call(CD_READN, 0, 0);
    unsigned got = 0;
    while (got < count) {
        if (cd_wait(0, 0) != 1) continue;
        CD_REG(0) = 0;
        CD_REG(3) = 0x80;
        for (int i = 0; i < 2048; ++i) out[got * 2048 + i] = CD_REG(2);
        CD_REG(3) = 0x00;
        ++got;
    }
    cd_call(CD_PAUSE, 0, 0);
    cd_wait(0, 0);
}

/* The size of the root folder's file `name` ("NAME.EXT"), 0 when missing. */
static unsigned find_file(const char* name, unsigned* lba) {
    read_sectors(16, 1, sector_buffer);
    const unsigned root = rd32(sector_buffer + 156 + 2);
    read_sectors(root, 1, sector_buffer);
    for (unsigned at = 0; at < 2048 && sector_buffer[at] != 0; at += sector_buffer[at]) {
        const unsigned char* rec = sector_buffer + at;
        const unsigned length = rec[32];
        unsigned k = 0;
        while (name[k] != 0 && k < length && rec[33 + k] == (unsigned char)name[k]) ++k;
        if (name[k] == 0 && (k == length || rec[33 + k] == ';')) {
            *lba = rd32(rec + 2);
            return rd32(rec + 10);
        }
    }
    return 0;
}

static void upload(unsigned x, unsigned y, unsigned w, unsigned h, const unsigned char* words) {
    GP0 = 0xA0000000u;
    GP0 = XY(x, y);
    GP0 = XY(w, h);
    for (unsigned i = 0; i < w * h; i += 2) GP0 = rd16(words + 2 * i) | (rd16(words + 2 * i + 2) << 16);
}

static void sprite(int x, int y, unsigned u, unsigned v, unsigned clut_row, unsigned w, unsigned h) {
    GP0 = 0x64000000u | SPRITE_COLOUR;
    GP0 = XY(x, y); /* the GPU adds the drawing offset */
    GP0 = (clut_row << 22) | (v << 8) | u;
    GP0 = XY(w, h);
}

struct cell {
    int column, row;
    unsigned vram_x;          /* where its picture is uploaded */
    const unsigned char* pieces; /* list 0's records */
    unsigned count;
};

int main(void) {
    unsigned lba = 0;
    const unsigned size = find_file("S001PACK.BIN", &lba);
    if (size == 0 || size > sizeof pack) {
        out_str("texrep: no stage pack\n");
        return 1;
    }
    read_sectors(lba, (size + 2047) / 2048, pack);

    GP1 = 0x00000000u;
    GP1 = 0x08000001u;                        /* 320 x 240, NTSC, 15-bit */
    GP1 = 0x06000000u | (3168u << 12) | 608u; /* horizontal range */
    GP1 = 0x07000000u | (256u << 10) | 16u;   /* vertical range */
    GP1 = 0x03000000u;                        /* display on */

    /* The cells: pictures side by side from the cells' page on, palettes
     * on rows 481 and 482. */
    struct cell cells[2];
    unsigned ncells = 0;
    const unsigned columns = rd32(pack + 4), rows = rd32(pack + 8), cell_size = rd32(pack + 12);
    unsigned vram_x = CELL_PAGE_X;
    for (unsigned i = 0; i < columns * rows && ncells < 2; ++i) {
        if (rd16(pack + 16 + 2 * i) == 0) continue;
        const unsigned char* c = pack + 2048 + i * cell_size;
        const unsigned char* tim = c + rd32(c);
        const unsigned palette_block = rd32(tim + 8);
        const unsigned w = rd16(tim + 16 + palette_block), h = rd16(tim + 18 + palette_block);
        upload(vram_x, 0, w, h, tim + 20 + palette_block);
        upload(0, 481 + ncells, 256, 1, tim + 20);
        cells[ncells].column = (int)(i % columns);
        cells[ncells].row = (int)(i / columns);
        cells[ncells].vram_x = vram_x;
        cells[ncells].count = rd32(c + 4);
        cells[ncells].pieces = c + 8;
        ++ncells;
        vram_x += w;
    }

    /* Two 32 x 32 textures of 8 bits (16 words each) and their palette. */
    for (unsigned t = 0; t < 2; ++t) {
        for (unsigned i = 0; i < 16 * 32; ++i) {
            const unsigned x = 2 * (i % 16), y = i / 16;
            const unsigned a = (x * 7 + y * 3 + t * 90) & 255, b = ((x + 1) * 7 + y * 3 + t * 90) & 255;
            texture[i] = (unsigned short)(a | (b << 8));
        }
        upload(TEX_PAGE_X + 16 * t, 0, 16, 32, (const unsigned char*)texture);
    }
    static unsigned short palette[256];
    for (unsigned i = 0; i < 256; ++i)
        palette[i] = (unsigned short)(((i * 5) & 31) | (((i * 3) & 31) << 5) | ((i & 31) << 10) | 1);
    upload(0, 480, 256, 1, (const unsigned char*)palette);

    enter_critical();
    int ev = bios_open_event(EVENT_VBLANK_CLASS, EVENT_SPEC_INTERRUPT, EVENT_MODE_READY, 0);
    bios_enable_event(ev);
    I_MASK = I_MASK | 1u;
    exit_critical();

    for (int frame = 0; frame < 60; ++frame) {
        bios_wait_event(ev);
        GP0 = 0xE3000000u;
        GP0 = 0xE4000000u | (239u << 10) | 319u;
        GP0 = 0xE5000000u | ((unsigned)OFFSET_Y << 11) | (unsigned)OFFSET_X;
        GP0 = 0x02302010u;
        GP0 = XY(0, 0);
        GP0 = XY(320, 240);
        GP0 = 0xE1000080u | (CELL_PAGE_X / 64); /* 8-bit texture page */
        for (unsigned c = 0; c < ncells; ++c) {
            for (unsigned k = 0; k < cells[c].count; ++k) {
                if ((c == 0 && k == 3) || (c == 1 && k == 1)) continue; /* left out */
                const unsigned char* p = cells[c].pieces + 12 * k;
                const int x = cells[c].column * 128 + (int)rd16(p) - STAGE_DX;
                const int y = cells[c].row * 128 + (int)rd16(p + 2) - STAGE_DY;
                const unsigned u = (cells[c].vram_x - CELL_PAGE_X) * 2 + rd16(p + 4);
                sprite(x, y, u, rd16(p + 6), 481 + c, rd16(p + 8), rd16(p + 10));
            }
        }
        GP0 = 0xE1000080u | (TEX_PAGE_X / 64);
        sprite(20, 150, 0, 0, 480, 32, 32);
        sprite(68, 150, 32, 0, 480, 32, 32);
        GP1 = 0x05000000u; /* display start (0, 0) */
    }
    /* One more frame: a sprite whose texture straddles both textures, then
     * a fill over the second texture and a copy onto the first, then both
     * textures again. */
    bios_wait_event(ev);
    sprite(20, 190, 16, 0, 480, 32, 32);
    GP0 = 0x02000000u;
    GP0 = XY(TEX_PAGE_X + 16, 0);
    GP0 = XY(16, 32);
    GP0 = 0x80000000u;
    GP0 = XY(0, 0);
    GP0 = XY(TEX_PAGE_X, 0);
    GP0 = XY(16, 32);
    sprite(20, 150, 0, 0, 480, 32, 32);
    sprite(68, 150, 32, 0, 480, 32, 32);
    GP1 = 0x05000000u;
    out_str("texrep frames=61\n");
    return 0;
}
