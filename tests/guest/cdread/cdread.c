/* Before reading anything, Init, a SeekL to 00:02:16 and GetlocL for the
 * header of the sector the seek landed on. Then reads 16 data sectors from
 * sector 200 with Setloc/ReadN, four times: at single and double speed, by
 * polling the data register and by DMA channel 3, with 2048-byte and whole
 * 2340-byte sectors. Prints a CRC-32 of what it read and the shortest and
 * longest spacing of the data interrupts in CPU cycles, measured with root
 * counter 2 at the system clock / 8. Then asks GetlocL, with the drive
 * paused, for the header of the last sector read. */
#include "../cdrom/cdrom.h"
#include "guest_io.h"
#include "hw.h"

#define T2_VALUE HW_REG(0x1F801120)
#define T2_MODE HW_REG(0x1F801124)
#define DPCR HW_REG(0x1F8010F0)
#define CD_MADR HW_REG(0x1F8010B0)
#define CD_BCR HW_REG(0x1F8010B4)
#define CD_CHCR HW_REG(0x1F8010B8)

static unsigned crc_table[256];
static unsigned char buffer[2352];

static void crc_init(void) {
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
}

static unsigned crc_update(unsigned crc, const unsigned char* p, int n) {
    for (int i = 0; i < n; ++i) crc = crc_table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

static void run(const char* name, unsigned char mode, int dma) {
    const int size = (mode & 0x20) ? 2340 : 2048;
    cd_call(CD_SETMODE, &mode, 1);
    cd_setloc(200);
    cd_call(CD_READN, 0, 0);
    unsigned crc = 0xFFFFFFFFu;
    unsigned prev = 0, least = 0xFFFFFFFFu, most = 0;
    int got = 0;
    while (got < 16) {
        int type = cd_wait(0, 0);
        unsigned now = T2_VALUE & 0xFFFF;
        if (type != 1) continue;
        if (got > 0) {
            unsigned spacing = ((now - prev) & 0xFFFF) * 8;
            if (spacing < least) least = spacing;
            if (spacing > most) most = spacing;
        }
        prev = now;
        CD_REG(0) = 0;
        CD_REG(3) = 0x80;
        if (dma) {
            CD_MADR = (unsigned)buffer & 0x1FFFFF;
            CD_BCR = (unsigned)size / 4;
            CD_CHCR = 0x11000000;
            while (CD_CHCR & 0x01000000) {
            }
        } else {
            for (int i = 0; i < size; ++i) buffer[i] = CD_REG(2);
        }
        CD_REG(3) = 0x00;
        crc = crc_update(crc, buffer, size);
        ++got;
    }
    cd_call(CD_PAUSE, 0, 0);
    cd_wait(0, 0);
    out_str(name);
    out_str(" crc=");
    out_hex(~crc);
    out_str(" min=");
    out_dec((int)least);
    out_str(" max=");
    out_dec((int)most);
    out_str("\n");
}

/* Prints GetlocL's response type and bytes after `name`. */
static void getlocl(const char* name) {
    unsigned char header[16];
    int length = 0;
    cd_command(CD_GETLOCL, 0, 0);
    const int type = cd_wait(header, &length);
    out_str(name);
    out_str(" type=");
    out_dec(type);
    out_str(" header=");
    for (int i = 0; i < length && i < 16; i += 4) {
        out_hex((unsigned)header[i] << 24 | (unsigned)header[i + 1] << 16 | (unsigned)header[i + 2] << 8 | header[i + 3]);
    }
    out_str("\n");
}

int main(void) {
    crc_init();
    T2_MODE = 0x200; /* system clock / 8, free running */
    DPCR = DPCR | 0x8000;

    cd_call(CD_INIT, 0, 0);
    cd_wait(0, 0);
    cd_setloc(16);
    cd_call(CD_SEEKL, 0, 0);
    cd_wait(0, 0);
    getlocl("seekl-getlocl");

    run("single-poll-2048", 0x00, 0);
    run("double-dma-2048", 0x80, 1);
    run("single-dma-2340", 0x20, 1);
    run("double-poll-2340", 0xA0, 0);
    getlocl("getlocl");
    return 0;
}
