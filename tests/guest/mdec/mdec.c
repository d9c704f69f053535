/* Decodes a small movie frame (two by two colour macroblocks) with the MDEC:
 * the tables by CPU writes to the data port, the stream by DMA channel 0, the
 * 15-bit pixels back into RAM by DMA channel 1, then copied into VRAM at
 * (0, 0) with GP0 A0h, one macroblock at a time in the decoder's column
 * order. Prints a checksum of the pixels and the decoder's final status.
 * Then sends one 4-bit monochrome block that runs to its 64th coefficient
 * without an end code, by DMA channel 0, and counts the words it gives. */
#include "guest_io.h"
#include "hw.h"
#include "mdec_stream.h"

#define MDEC_DATA HW_REG(0x1F801820)
#define MDEC_CONTROL HW_REG(0x1F801824)
#define GP0 HW_REG(0x1F801810)
#define GP1 HW_REG(0x1F801814)
#define GPUSTAT HW_REG(0x1F801814)
#define DPCR HW_REG(0x1F8010F0)
#define MDEC_IN_MADR HW_REG(0x1F801080)
#define MDEC_IN_BCR HW_REG(0x1F801084)
#define MDEC_IN_CHCR HW_REG(0x1F801088)
#define MDEC_OUT_MADR HW_REG(0x1F801090)
#define MDEC_OUT_BCR HW_REG(0x1F801094)
#define MDEC_OUT_CHCR HW_REG(0x1F801098)

#define COLUMNS (MDEC_WIDTH / 16)
#define ROWS (MDEC_HEIGHT / 16)
#define MACROBLOCKS (COLUMNS * ROWS)
#define MACROBLOCK_WORDS 128 /* 16 x 16 pixels of 15 bits */

static unsigned pixels[MACROBLOCKS * MACROBLOCK_WORDS];

static void decode(void) {
    unsigned i;
    MDEC_CONTROL = 0x80000000u; /* reset */
    MDEC_CONTROL = 0x60000000u; /* input and output by DMA */
    for (i = 0; i < sizeof mdec_quant / 4; ++i) MDEC_DATA = mdec_quant[i];
    for (i = 0; i < sizeof mdec_scale / 4; ++i) MDEC_DATA = mdec_scale[i];

    DPCR = DPCR | 0x88u; /* channels 0 and 1 enabled */
    /* Output first: it waits until the whole frame is readable. */
    MDEC_OUT_MADR = (unsigned)pixels;
    MDEC_OUT_BCR = ((MACROBLOCKS * MACROBLOCK_WORDS / 32) << 16) | 32;
    MDEC_OUT_CHCR = 0x01000200u;
    MDEC_DATA = MDEC_COMMAND;
    MDEC_IN_MADR = (unsigned)mdec_data;
    MDEC_IN_BCR = ((MDEC_DATA_WORDS / 32) << 16) | 32;
    MDEC_IN_CHCR = 0x01000201u;
    while (MDEC_OUT_CHCR & 0x01000000u) {
    }
}

static void copy_to_vram(void) {
    unsigned k, w;
    GP1 = 0; /* GPU reset */
    for (k = 0; k < MACROBLOCKS; ++k) {
        const unsigned x = (k / ROWS) * 16;
        const unsigned y = (k % ROWS) * 16;
        while (!(GPUSTAT & 0x04000000u)) {
        }
        GP0 = 0xA0000000u;
        GP0 = (y << 16) | x;
        GP0 = (16u << 16) | 16u;
        for (w = 0; w < MACROBLOCK_WORDS; ++w) GP0 = pixels[k * MACROBLOCK_WORDS + w];
    }
}

/* A DC halfword and 63 AC halfwords of run 0, the last with value 20. */
static unsigned full_block[32];

static unsigned decode_full_block(void) {
    unsigned words = 0, wait;
    full_block[0] = 0x0428u; /* qscale 1, DC 40 */
    full_block[31] = 0x0014u << 16;
    MDEC_CONTROL = 0x80000000u;
    MDEC_CONTROL = 0x40000000u; /* input by DMA */
    MDEC_DATA = 0x20000020u;    /* decode 32 words, 4-bit */
    MDEC_IN_MADR = (unsigned)full_block;
    MDEC_IN_BCR = (1u << 16) | 32u;
    MDEC_IN_CHCR = 0x01000201u;
    while (MDEC_IN_CHCR & 0x01000000u) {
    }
    /* The output matures a little later; a decoder that never finishes the
     * block gives nothing. */
    for (wait = 0; wait < 20000 && (MDEC_CONTROL & 0x80000000u); ++wait) {
    }
    while (!(MDEC_CONTROL & 0x80000000u)) {
        (void)MDEC_DATA;
        ++words;
    }
    return words;
}

int main(void) {
    unsigned i, sum = 0;
    decode();
    for (i = 0; i < MACROBLOCKS * MACROBLOCK_WORDS; ++i) sum = sum * 31u + pixels[i];
    out_line("mdec_sum", sum);
    out_line("mdec_status", MDEC_CONTROL);
    out_line("mdec_full_block_words", decode_full_block());
    copy_to_vram();
    out_str("done\n");
    return 0;
}
