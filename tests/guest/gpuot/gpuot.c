/* Draws the scene through an ordering table: DMA channel 6 clears the table,
 * each packet is linked in at a depth that keeps the scene's order, and DMA
 * channel 2 walks the list in linked-list mode. */
#include "guest_io.h"
#include "scene.h"

#define DPCR HW_REG(0x1F8010F0)
#define GPU_MADR HW_REG(0x1F8010A0)
#define GPU_BCR HW_REG(0x1F8010A4)
#define GPU_CHCR HW_REG(0x1F8010A8)
#define OTC_MADR HW_REG(0x1F8010E0)
#define OTC_BCR HW_REG(0x1F8010E4)
#define OTC_CHCR HW_REG(0x1F8010E8)

#define OT_SIZE 64
static unsigned ot[OT_SIZE];
static unsigned packets[512];

int main(void) {
    scene_display();
    scene_upload_textures();
    DPCR = DPCR | 0x08000800u; /* channels 2 and 6 */
    OTC_MADR = (unsigned)&ot[OT_SIZE - 1] & 0xFFFFFFu;
    OTC_BCR = OT_SIZE;
    OTC_CHCR = 0x11000002u;
    while (OTC_CHCR & 0x01000000u) {
    }
    /* The list runs from the last entry down, so the k-th packet goes to
     * depth OT_SIZE - 1 - k. */
    unsigned used = 0;
    unsigned k = 0;
    for (const unsigned* p = scene_packets; *p != 0; p += *p + 1, ++k) {
        unsigned* packet = &packets[used];
        unsigned depth = OT_SIZE - 1 - k;
        packet[0] = (*p << 24) | (ot[depth] & 0xFFFFFFu);
        for (unsigned i = 1; i <= *p; ++i) packet[i] = p[i];
        ot[depth] = (unsigned)packet & 0xFFFFFFu;
        used += *p + 1;
    }
    GP1 = 0x04000002u; /* DMA to the GPU */
    GPU_MADR = (unsigned)&ot[OT_SIZE - 1] & 0xFFFFFFu;
    GPU_BCR = 0;
    GPU_CHCR = 0x01000401u;
    while (GPU_CHCR & 0x01000000u) {
    }
    out_str("packets=");
    out_dec((int)k);
    out_str("\n");
    return 0;
}
