/* An ordering-table clear through DMA channel 6 and a few GTE commands
 * through coprocessor 2; prints what the hardware produced. */
#include "guest_io.h"
#include "hw.h"

#define DPCR HW_REG(0x1F8010F0)
#define OTC_MADR HW_REG(0x1F8010E0)
#define OTC_BCR HW_REG(0x1F8010E4)
#define OTC_CHCR HW_REG(0x1F8010E8)

/* Each move to or from coprocessor 2 is followed by two nops, so the transferred register is
   settled before the next instruction touches it. */
#define MTC2(reg, value) __asm__ volatile("mtc2 %0, $" #reg "\n\tnop\n\tnop" ::"r"(value))
#define CTC2(reg, value) __asm__ volatile("ctc2 %0, $" #reg "\n\tnop\n\tnop" ::"r"(value))
#define MFC2(reg, out) __asm__ volatile("mfc2 %0, $" #reg "\n\tnop\n\tnop" : "=r"(out))
#define CFC2(reg, out) __asm__ volatile("cfc2 %0, $" #reg "\n\tnop\n\tnop" : "=r"(out))
#define GTE_CMD(word) __asm__ volatile("nop\n\tnop\n\tcop2 " #word "\n\tnop\n\tnop")

static void enable_cop2(void) {
    unsigned sr;
    __asm__ volatile("mfc0 %0, $12\n\tnop" : "=r"(sr));
    /* Bit 30 of the status register (COP0 register 12) enables coprocessor 2, which the GTE
       commands below need. */
    sr |= 0x40000000u;
    __asm__ volatile("mtc0 %0, $12\n\tnop" ::"r"(sr));
}

static void dma_ot_clear(void) {
    volatile unsigned* ot = (volatile unsigned*)0x80100100;
    /* Marks six words around the start address, so the printout shows which of them the clear
       rewrote. */
    for (int i = -1; i < 5; ++i) ot[i] = 0xAAAAAAAAu;
    DPCR = DPCR | 0x08000000u; /* channel 6 enabled */
    OTC_MADR = 0x00100100u;
    OTC_BCR = 4;
    OTC_CHCR = 0x11000002u;
    /* Bit 24 stays set while the channel runs. */
    while (OTC_CHCR & 0x01000000u) {
    }
    for (int i = -1; i < 5; ++i) out_line("ot", ot[i]);
    out_line("madr", OTC_MADR);
}

static void gte_checks(void) {
    unsigned v;
    enable_cop2();
    /* Identity rotation, translation (0, 0, 1000), screen offset (160, 120), H = 200. */
    CTC2(0, 0x00001000u);
    CTC2(1, 0x00000000u);
    CTC2(2, 0x00001000u);
    CTC2(3, 0x00000000u);
    CTC2(4, 0x00001000u);
    CTC2(5, 0);
    CTC2(6, 0);
    CTC2(7, 1000);
    /* The screen offsets are 16.16 fixed point, hence the shift; 0x1000 on the diagonal is 1.0 in
       4.12. */
    CTC2(24, 160u << 16);
    CTC2(25, 120u << 16);
    CTC2(26, 200);
    CTC2(27, 0);
    CTC2(28, 0);
    /* Vertex (100, -50, 0) */
    MTC2(0, ((unsigned)(unsigned short)-50 << 16) | 100u);
    MTC2(1, 0);
    /* With z = 1000 and H = 200 the scale is 0.2, so x 100 becomes 160 + 20 = 180 and y -50
       becomes 120 - 10 = 110. */
    GTE_CMD(0x0180001); /* RTPS */
    MFC2(14, v);
    out_line("rtps_sxy2", v);
    MFC2(19, v);
    out_line("rtps_sz3", v);
    CFC2(31, v);
    out_line("rtps_flag", v);

    /* NCLIP over three screen points */
    MTC2(12, (10u << 16) | 10u);
    MTC2(13, (10u << 16) | 50u);
    MTC2(14, (60u << 16) | 10u);
    /* The points are (10, 10), (50, 10) and (10, 60), so the cross product is (50 - 10) * (60 -
       10) = 2000. */
    GTE_CMD(0x1400006); /* NCLIP */
    MFC2(24, v);
    out_line("nclip_mac0", v);

    /* SQR with IR1..IR3 = 3, -4, 5 */
    MTC2(9, 3);
    MTC2(10, (unsigned)-4);
    MTC2(11, 5);
    /* MAC1 to MAC3 should become 9, 16 and 25. */
    GTE_CMD(0x0A00428); /* SQR, sf = 0 */
    MFC2(25, v);
    out_line("sqr_mac1", v);
    MFC2(26, v);
    out_line("sqr_mac2", v);
    MFC2(27, v);
    out_line("sqr_mac3", v);

    /* Leading-zero count */
    MTC2(30, 0x00F00000u);
    MFC2(31, v);
    out_line("lzcr", v);
}

int main(void) {
    dma_ot_clear();
    gte_checks();
    return 0;
}
