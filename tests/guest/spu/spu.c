/* Uploads one looping ADPCM block (a square wave) into sound RAM by DMA
 * channel 4, plays it on voice 0 at pitch 0x1000 for 30 vblanks, then keys
 * it off and lets it release. Prints what the SPU reports on the way. */
#include "bios.h"
#include "guest_io.h"
#include "hw.h"

#define SPU16(offset) (*(volatile unsigned short*)(0x1F801C00u + (offset)))
#define DPCR HW_REG(0x1F8010F0)
#define SPU_MADR HW_REG(0x1F8010C0)
#define SPU_BCR HW_REG(0x1F8010C4)
#define SPU_CHCR HW_REG(0x1F8010C8)

#define SPU_MAIN_VOL_L 0x180
#define SPU_MAIN_VOL_R 0x182
#define SPU_KEY_ON 0x188
#define SPU_KEY_OFF 0x18C
#define SPU_ENDX 0x19C
#define SPU_TRANSFER_ADDR 0x1A6
#define SPU_CONTROL 0x1AA
#define SPU_STATUS 0x1AE

/* Filter 0, shift 0, flags loop start + loop end + repeat; 14 nibbles of 4
 * (+0x4000) then 14 of -4 (-0x4000), little-endian words. */
static const unsigned square_block[4] = {0x44440700u, 0x44444444u, 0xCCCCCC44u, 0xCCCCCCCCu};

static int vblank_event;

static void wait_vblanks(int n) {
    for (int i = 0; i < n; ++i) bios_wait_event(vblank_event);
}

int main(void) {
    enter_critical();
    vblank_event = bios_open_event(EVENT_VBLANK_CLASS, EVENT_SPEC_INTERRUPT, EVENT_MODE_READY, 0);
    bios_enable_event(vblank_event);
    I_MASK = I_MASK | 1u;
    exit_critical();

    SPU16(SPU_CONTROL) = 0;
    SPU16(SPU_MAIN_VOL_L) = 0x3FFF;
    SPU16(SPU_MAIN_VOL_R) = 0x3FFF;
    SPU16(SPU_CONTROL) = 0xC020; /* on, unmuted, DMA write */
    SPU16(SPU_TRANSFER_ADDR) = 0x1000 / 8;

    DPCR = DPCR | 0x00080000u; /* channel 4 enabled */
    SPU_MADR = (unsigned)square_block & 0x1FFFFFu;
    SPU_BCR = (1u << 16) | 4u; /* one block of 4 words */
    SPU_CHCR = 0x01000201u;    /* to the device, block mode, start */
    while (SPU_CHCR & 0x01000000u) {
    }
    SPU16(SPU_CONTROL) = 0xC000;
    out_line("status", SPU16(SPU_STATUS));

    /* Voice 0: volume just below unity, one sample per output frame,
     * instant attack and full sustain, fastest release. */
    SPU16(0x0) = 0x3FFF;
    SPU16(0x2) = 0x3FFF;
    SPU16(0x4) = 0x1000;
    SPU16(0x6) = 0x1000 / 8;
    SPU16(0x8) = 0x000F;
    SPU16(0xA) = 0x0000;
    SPU16(SPU_KEY_ON) = 1;
    wait_vblanks(30);
    out_line("endx", SPU16(SPU_ENDX));
    out_line("level", SPU16(0xC));

    SPU16(SPU_KEY_OFF) = 1;
    wait_vblanks(10);
    out_line("released", SPU16(0xC));
    return 0;
}
