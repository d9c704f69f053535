/* The scene that the GPU drawing programs send: display set-up, textures
 * uploaded by CPU transfer, then packets of GP0 words. */
#ifndef ZR4_GUEST_SCENE_H
#define ZR4_GUEST_SCENE_H

#include "hw.h"

#define GP0 HW_REG(0x1F801810)
#define GP1 HW_REG(0x1F801814)

/* Packets as [word count, words...], ended by a count of 0. */
extern const unsigned scene_packets[];

/* Resets the GPU and shows 320 x 240 from VRAM (0, 0). */
void scene_display(void);
/* Uploads the 4-, 8- and 15-bit textures and their colour tables. */
void scene_upload_textures(void);

#endif
