/* Memory-card files through the BIOS: the first run creates and writes a file,
 * a later run finds it and reads it back. */
#include "bios.h"
#include "guest_io.h"

#define FILE_NAME "bu00:ZR4TEST00"
#define O_READ 0x0001
#define O_WRITE 0x0002
#define O_CREATE 0x0200

static unsigned char block[128];

int main(void) {
    int fd = bios_open(FILE_NAME, O_READ);
    if (fd < 0) {
        fd = bios_open(FILE_NAME, O_CREATE | (1 << 16));
        out_str("create ");
        out_dec(fd >= 0);
        out_str("\n");
        if (fd >= 0) bios_close(fd);
        fd = bios_open(FILE_NAME, O_WRITE);
        for (int i = 0; i < 128; ++i) block[i] = (unsigned char)(i * 3 + 1);
        int n = bios_write(fd, block, 128);
        out_str("written ");
        out_dec(n);
        out_str("\n");
        bios_close(fd);
        return 0;
    }
    int n = bios_read(fd, block, 128);
    bios_close(fd);
    unsigned sum = 0;
    for (int i = 0; i < 128; ++i) sum = sum * 31u + block[i];
    out_str("read ");
    out_dec(n);
    out_str("\n");
    out_line("sum", sum);
    return 0;
}
