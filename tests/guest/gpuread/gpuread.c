/* Puts a pattern into VRAM by CPU transfer, fills and copies over part of it,
 * then reads a rectangle back through GPUREAD and again by DMA channel 2,
 * printing a checksum of each. */
#include "guest_io.h"
#include "hw.h"

#define GP0 HW_REG(0x1F801810)
#define GP1 HW_REG(0x1F801814)
#define DPCR HW_REG(0x1F8010F0)
#define GPU_MADR HW_REG(0x1F8010A0)
#define GPU_BCR HW_REG(0x1F8010A4)
#define GPU_CHCR HW_REG(0x1F8010A8)

#define XY(x, y) (((unsigned)(y) << 16) | ((unsigned)(x) & 0xFFFF))
#define READ_WORDS (96 * 48 / 2)

static unsigned dma_buffer[READ_WORDS];

static unsigned pattern(unsigned x, unsigned y) { return ((x * 37u) ^ (y * 101u)) & 0xFFFFu; }

static unsigned checksum_step(unsigned sum, unsigned word) { return sum * 31u + word; }

static void start_read(void) {
    GP0 = 0xC0000000u;
    GP0 = XY(96, 196);
    GP0 = XY(96, 48);
    while (!(GP1 & 0x08000000u)) {
    }
}

int main(void) {
    GP1 = 0x00000000u;
    GP0 = 0xA0000000u;
    GP0 = XY(100, 200);
    GP0 = XY(64, 32);
    for (unsigned y = 0; y < 32; ++y)
        for (unsigned x = 0; x < 64; x += 2) GP0 = pattern(x, y) | (pattern(x + 1, y) << 16);
    GP0 = 0x02302010u; /* fill (128, 200) 32 x 16 */
    GP0 = XY(128, 200);
    GP0 = XY(32, 16);
    GP0 = 0x80000000u; /* copy (100, 200) 16 x 16 to (140, 210) */
    GP0 = XY(100, 200);
    GP0 = XY(140, 210);
    GP0 = XY(16, 16);

    start_read();
    unsigned sum = 0;
    for (unsigned i = 0; i < READ_WORDS; ++i) sum = checksum_step(sum, GP0);
    out_line("status_after", GP1 & 0x08000000u);
    out_line("checksum", sum);

    DPCR = DPCR | 0x00000800u;
    GP1 = 0x04000003u; /* DMA from the GPU */
    start_read();
    GPU_MADR = (unsigned)dma_buffer & 0xFFFFFFu;
    GPU_BCR = ((READ_WORDS / 16) << 16) | 16u;
    GPU_CHCR = 0x01000200u;
    while (GPU_CHCR & 0x01000000u) {
    }
    sum = 0;
    for (unsigned i = 0; i < READ_WORDS; ++i) sum = checksum_step(sum, dma_buffer[i]);
    out_line("dma_checksum", sum);
    return 0;
}
