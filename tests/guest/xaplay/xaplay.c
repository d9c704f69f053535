/* Plays the XA track at sector 300 (file 1, channel 0) at double speed with
 * the channel filter on, through the SPU's CD-audio input, and keeps
 * acknowledging the drive's interrupts while the frames go by. */
#include "../cdrom/cdrom.h"
#include "bios.h"
#include "guest_io.h"
#include "hw.h"

#define SPU_REG(a) (*(volatile unsigned short*)(a))

int main(void) {
    SPU_REG(0x1F801D80) = 0x3FFF; /* main volume */
    SPU_REG(0x1F801D82) = 0x3FFF;
    SPU_REG(0x1F801DB0) = 0x7FFF; /* CD-audio volume */
    SPU_REG(0x1F801DB2) = 0x7FFF;
    SPU_REG(0x1F801DAA) = 0xC001; /* enabled, unmuted, CD audio on */

    CD_REG(0) = 2;
    CD_REG(2) = 0x80; /* left to left */
    CD_REG(3) = 0x00; /* left to right */
    CD_REG(0) = 3;
    CD_REG(1) = 0x80; /* right to right */
    CD_REG(2) = 0x00; /* right to left */
    CD_REG(3) = 0x20; /* apply */

    unsigned char filter[2] = {1, 0};
    cd_call(CD_SETFILTER, filter, 2);
    unsigned char mode = 0xC8; /* double speed, XA-ADPCM, channel filter */
    cd_call(CD_SETMODE, &mode, 1);
    cd_setloc(300);
    cd_call(CD_READS, 0, 0);
    out_str("playing\n");

    enter_critical();
    int ev = bios_open_event(EVENT_VBLANK_CLASS, EVENT_SPEC_INTERRUPT, EVENT_MODE_READY, 0);
    bios_enable_event(ev);
    I_MASK = I_MASK | 1u;
    exit_critical();
    for (;;) {
        bios_wait_event(ev);
        CD_REG(0) = 1;
        if (CD_REG(3) & 7) CD_REG(3) = 0x1F;
    }
    return 0;
}
