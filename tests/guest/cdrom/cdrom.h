/* The CD-ROM controller's registers and a polling command interface. */
#ifndef ZR4_GUEST_CDROM_H
#define ZR4_GUEST_CDROM_H

#define CD_REG(n) (*(volatile unsigned char*)(0x1F801800 + (n)))

enum {
    CD_GETSTAT = 0x01, CD_SETLOC = 0x02, CD_READN = 0x06, CD_PAUSE = 0x09, CD_INIT = 0x0A, CD_SETFILTER = 0x0D,
    CD_SETMODE = 0x0E, CD_GETLOCL = 0x10, CD_SEEKL = 0x15, CD_READS = 0x1B
};

/* Writes the parameters and the command byte. */
void cd_command(unsigned char command, const unsigned char* params, int count);
/* Polls until an interrupt is signalled, reads the response into `response`
 * (up to 16 bytes, count in *length when not null), acknowledges it and
 * returns its type (1-5). */
int cd_wait(unsigned char* response, int* length);
/* A command and its first response; returns the response type. */
int cd_call(unsigned char command, const unsigned char* params, int count);
/* Setloc to a sector number. */
int cd_setloc(unsigned lba);

#endif
