/*
 * A polling command layer. cd_command queues the parameters and then writes the command byte.
 * cd_wait spins until an interrupt type shows, drains the response and acknowledges it. cd_call
 * does both steps in turn.
 */
#include "cdrom.h"

void cd_command(unsigned char command, const unsigned char* params, int count) {
    CD_REG(0) = 0;
    for (int i = 0; i < count; ++i) CD_REG(2) = params[i];
    CD_REG(1) = command;
}

int cd_wait(unsigned char* response, int* length) {
    CD_REG(0) = 1;
    int type;
    while ((type = CD_REG(3) & 7) == 0) {
    }
    int n = 0;
    while (CD_REG(0) & 0x20) {
        unsigned char b = CD_REG(1);
        if (response && n < 16) response[n] = b;
        ++n;
    }
    if (length) *length = n;
    CD_REG(0) = 1;
    CD_REG(3) = 0x1F;
    CD_REG(0) = 0;
    return type;
}

int cd_call(unsigned char command, const unsigned char* params, int count) {
    cd_command(command, params, count);
    return cd_wait(0, 0);
}

static unsigned char bcd(unsigned v) { return (unsigned char)((v / 10) * 16 + v % 10); }

int cd_setloc(unsigned lba) {
    /* Adds the 150-sector lead-in and splits the result into BCD minute, second and frame at 75
       frames a second: sector 16 becomes 166, which is 00:02:16. */
    unsigned a = lba + 150;
    unsigned char p[3] = {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75)};
    return cd_call(CD_SETLOC, p, 3);
}
