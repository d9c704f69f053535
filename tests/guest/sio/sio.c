/* The controller and the memory card through the serial port's registers,
 * the way a game's own driver talks to them: select, send each byte, take
 * the reply and wait for the device's /ACK interrupt before the next one.
 * First the card in slot 1: sector reads and writes, a write with a bad
 * checksum, and the first sector past the card's end. Then the controller
 * in port 1, polled once a frame; each change of its answer is printed. */
#include "bios.h"
#include "guest_io.h"
#include "hw.h"

#define SIO_DATA (*(volatile unsigned char*)0x1F801040)
#define SIO_STAT (*(volatile unsigned*)0x1F801044)
#define SIO_MODE (*(volatile unsigned short*)0x1F801048)
#define SIO_CTRL (*(volatile unsigned short*)0x1F80104A)
#define SIO_BAUD (*(volatile unsigned short*)0x1F80104E)

#define CTRL_SELECT 0x1003u /* TX enable, select, /ACK interrupt */
#define CTRL_ACKNOWLEDGE 0x0010u
#define CTRL_RESET 0x0040u
#define IRQ_SIO 0x80u
#define ACKED 0x100
#define LAST_SECTOR 0x3FF
#define FRAMES 40

static unsigned char sector_buf[128];
static unsigned char pattern[128];

static void select_port(void) { SIO_CTRL = CTRL_SELECT; }

static void deselect(void) { SIO_CTRL = 0; }

/* Sends one byte; the reply, with ACKED set when the device pulled /ACK. */
static int xfer(unsigned char b) {
    SIO_DATA = b;
    while (!(SIO_STAT & 2)) {
    }
    int r = SIO_DATA;
    for (int i = 0; i < 3000; ++i) {
        if (I_STAT & IRQ_SIO) {
            I_STAT = ~IRQ_SIO;
            SIO_CTRL = SIO_CTRL | CTRL_ACKNOWLEDGE;
            return r | ACKED;
        }
    }
    return r;
}

/* 0 when the sector was read with a good checksum; -1 no card, -2 the
 * card refused the sector, -3 a bad checksum or end byte. */
static int card_read(unsigned sector, unsigned char* out) {
    select_port();
    if (!(xfer(0x81) & ACKED)) {
        deselect();
        return -1;
    }
    xfer('R');
    xfer(0);
    xfer(0);
    xfer((unsigned char)(sector >> 8));
    xfer((unsigned char)sector);
    xfer(0);
    xfer(0);
    xfer(0);
    if (!(xfer(0) & ACKED)) {
        deselect();
        return -2;
    }
    unsigned char sum = (unsigned char)((sector >> 8) ^ sector);
    for (int i = 0; i < 128; ++i) {
        out[i] = (unsigned char)xfer(0);
        sum ^= out[i];
    }
    int checksum = xfer(0) & 0xFF;
    int end = xfer(0) & 0xFF;
    deselect();
    return checksum == sum && end == 'G' ? 0 : -3;
}

/* The card's end status ('G', 'N' or 0xFF), or -1 without a card. */
static int card_write(unsigned sector, const unsigned char* data, unsigned char checksum_error) {
    select_port();
    if (!(xfer(0x81) & ACKED)) {
        deselect();
        return -1;
    }
    xfer('W');
    xfer(0);
    xfer(0);
    xfer((unsigned char)(sector >> 8));
    xfer((unsigned char)sector);
    unsigned char sum = (unsigned char)((sector >> 8) ^ sector);
    for (int i = 0; i < 128; ++i) {
        xfer(data[i]);
        sum ^= data[i];
    }
    xfer(sum ^ checksum_error);
    xfer(0);
    xfer(0);
    int status = xfer(0) & 0xFF;
    deselect();
    return status;
}

/* The card's FLAG byte, from an identify command. */
static int card_flag(void) {
    select_port();
    if (!(xfer(0x81) & ACKED)) {
        deselect();
        return -1;
    }
    int flag = xfer('S') & 0xFF;
    for (int i = 0; i < 8; ++i) xfer(0);
    deselect();
    return flag;
}

/* ID << 16 | the pressed buttons, or 0xFFFFFFFF when nothing answers. */
static unsigned pad_poll(void) {
    select_port();
    if (!(xfer(0x01) & ACKED)) {
        deselect();
        return 0xFFFFFFFFu;
    }
    unsigned id = (unsigned)xfer(0x42) & 0xFF;
    xfer(0);
    unsigned low = (unsigned)xfer(0) & 0xFF;
    unsigned high = (unsigned)xfer(0) & 0xFF;
    deselect();
    return id << 16 | (~(high << 8 | low) & 0xFFFF);
}

static unsigned hash(const unsigned char* p) {
    unsigned h = 0;
    for (int i = 0; i < 128; ++i) h = h * 31u + p[i];
    return h;
}

static void card_checks(void) {
    int flag = card_flag();
    if (flag < 0) {
        out_str("no card\n");
        return;
    }
    out_line("flag", (unsigned)flag);
    for (int i = 0; i < 128; ++i) pattern[i] = (unsigned char)(i * 7 + 3);

    out_line("read 3FF", (unsigned)card_read(LAST_SECTOR, sector_buf));
    out_line("write 3FF", (unsigned)card_write(LAST_SECTOR, pattern, 0));
    out_line("read 3FF", (unsigned)card_read(LAST_SECTOR, sector_buf));
    out_line("same", hash(sector_buf) == hash(pattern));
    card_read(LAST_SECTOR - 1, sector_buf);
    unsigned before = hash(sector_buf);
    out_line("bad checksum 3FE", (unsigned)card_write(LAST_SECTOR - 1, pattern, 0x40));
    card_read(LAST_SECTOR - 1, sector_buf);
    out_line("unchanged", hash(sector_buf) == before);
    out_line("write 400", (unsigned)card_write(LAST_SECTOR + 1, pattern, 0));
    out_line("read 400", (unsigned)card_read(LAST_SECTOR + 1, sector_buf));
    out_line("flag", (unsigned)card_flag());
}

int main(void) {
    SIO_CTRL = CTRL_RESET;
    SIO_MODE = 0x000D;
    SIO_BAUD = 0x0088;
    card_checks();

    enter_critical();
    int ev = bios_open_event(EVENT_VBLANK_CLASS, EVENT_SPEC_INTERRUPT, EVENT_MODE_READY, 0);
    bios_enable_event(ev);
    I_MASK = I_MASK | 1u;
    exit_critical();
    unsigned last = 0;
    for (int frame = 1; frame <= FRAMES; ++frame) {
        bios_wait_event(ev);
        unsigned pad = pad_poll();
        if (frame == 1 || pad != last) {
            out_str("frame ");
            out_dec(frame);
            out_line(" pad", pad);
        }
        last = pad;
    }
    return 0;
}
