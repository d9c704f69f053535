/* Draws the GPU scene (shaded and textured primitives, semi-transparency,
 * masks) once and keeps showing it, waiting for vblanks forever: a picture
 * that stays on screen for the presenters' comparisons. */
#include "bios.h"
#include "guest_io.h"
#include "hw.h"
#include "scene.h"

int main(void) {
    scene_display();
    scene_upload_textures();
    for (const unsigned* p = scene_packets; *p != 0; p += *p + 1) {
        for (unsigned i = 1; i <= *p; ++i) GP0 = p[i];
    }
    out_str("scene shown\n");

    enter_critical();
    int ev = bios_open_event(EVENT_VBLANK_CLASS, EVENT_SPEC_INTERRUPT, EVENT_MODE_READY, 0);
    bios_enable_event(ev);
    I_MASK = I_MASK | 1u;
    exit_critical();
    for (;;) bios_wait_event(ev);
    return 0;
}
