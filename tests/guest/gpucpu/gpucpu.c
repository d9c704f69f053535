/* Draws the scene by writing every GP0 word through the port. */
#include "guest_io.h"
#include "scene.h"

int main(void) {
    scene_display();
    scene_upload_textures();
    for (const unsigned* p = scene_packets; *p != 0; p += *p + 1) {
        for (unsigned i = 1; i <= *p; ++i) GP0 = p[i];
    }
    out_str("scene drawn\n");
    return 0;
}
