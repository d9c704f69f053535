/* An imitation of the game's field menu, for the in-game settings page: the
 * game's window, cursor, panel, draw and per-frame functions sit at the
 * addresses where the game has them (each in its own section, placed by the
 * link), the pad state, cue function word and scene word where the game keeps
 * them. Every frame it turns the controller of port 1 into the game's press
 * mask, calls the field menu's update and the per-frame function directly
 * (the configuration routes those calls through the runtime, where the
 * settings page overrides them), and prints each text a window is given, so a
 * run shows what the page drew. */
#include "bios.h"
#include "guest_io.h"
#include "hw.h"

#define FIXED(name) __attribute__((section(name), noinline, used))

#define W32(w, off) (*(volatile unsigned*)((w) + (off)))
#define W16(w, off) (*(volatile unsigned short*)((w) + (off)))

#define PRESS_MASK (*(volatile unsigned short*)0x8004AFC0)
#define REPEAT_MASK (*(volatile unsigned short*)0x8004AFC2)
#define BUTTON_BITS ((volatile unsigned char*)0x8004B01C)
#define CUE_FUNCTION (*(volatile unsigned*)0x800553F0)
#define SCENE (*(volatile unsigned*)0x800554D0)
#define FIELD_SCENE 14

#define TEXT_WINDOW_UPDATE 0x8001A890u
#define TEXT_WINDOW_DRAW 0x800142E0u
#define WINDOW_SIZE 0x260u
#define WINDOW_TEXT_BUFFER 0x160u

#define SIO_DATA (*(volatile unsigned char*)0x1F801040)
#define SIO_STAT (*(volatile unsigned*)0x1F801044)
#define SIO_MODE (*(volatile unsigned short*)0x1F801048)
#define SIO_CTRL (*(volatile unsigned short*)0x1F80104A)
#define SIO_BAUD (*(volatile unsigned short*)0x1F80104E)
#define IRQ_SIO 0x80u

/* The game's logical buttons 0 to 15 as bits of the pad word: 0 Select
 * (open), 4 Up, 5 Right, 6 Down, 7 Left, 10 L1, 11 R1, 12 Triangle (close),
 * 13 Cross (activate), 14 Circle (close). */
static const unsigned char kButtonBits[16] = {0, 3, 8, 9, 4, 5, 6, 7, 15, 1, 10, 11, 12, 14, 13, 2};

static unsigned heap = 0x80100000u;
static unsigned draws;

void field_menu_update(unsigned menu);

static unsigned alloc(unsigned size) {
    unsigned p = heap;
    heap += size;
    for (unsigned i = 0; i < size; i += 4) W32(p, i) = 0;
    return p;
}

/* Game text codes back to ASCII. */
static void print_text(unsigned text) {
    char line[128];
    unsigned n = 0;
    const volatile unsigned char* t = (const volatile unsigned char*)text;
    for (unsigned i = 0; t[i] != 0 && n + 2 < sizeof line; ++i) {
        unsigned c = t[i];
        if (c >= 4 && c <= 13) line[n++] = (char)(c + 44);
        else if (c >= 14 && c <= 39) line[n++] = (char)(c + 51);
        else if (c >= 40 && c <= 65) line[n++] = (char)(c + 57);
        else if (c == 1 && t[i + 1] != 0) {
            unsigned m = t[++i];
            line[n++] = m == 1 ? ' ' : m == 7 ? ':' : m == 5 ? '.' : m == 15 ? '/' : m == 26 ? '-' : m == 19 ? '\'' : '#';
        } else line[n++] = '?';
    }
    line[n] = 0;
    out_str(line);
}

/* A window's set-text function: copies the text into the window. */
FIXED(".text.menu_set_text") void window_set_text(unsigned w, unsigned text, int mode, int unused) {
    (void)mode;
    (void)unused;
    const volatile unsigned char* t = (const volatile unsigned char*)text;
    unsigned i = 0;
    for (; t[i] != 0 && i + 1 < 0x100; ++i) *(volatile unsigned char*)(w + WINDOW_TEXT_BUFFER + i) = t[i];
    *(volatile unsigned char*)(w + WINDOW_TEXT_BUFFER + i) = 0;
    W32(w, 0x5C) = w + WINDOW_TEXT_BUFFER;
    out_str("text ");
    print_text(w + WINDOW_TEXT_BUFFER);
    out_str("\n");
}

/* A window's layout function: eight pixels a character code. */
FIXED(".text.menu_layout") void window_layout(unsigned w, int flag) {
    (void)flag;
    unsigned text = W32(w, 0x5C);
    unsigned n = 0;
    if (text != 0)
        while (*(volatile unsigned char*)(text + n) != 0) ++n;
    W16(w, 0xBC) = (unsigned short)(8 * n);
}

FIXED(".text.menu_cursor_move") void cursor_move(unsigned c, unsigned x, unsigned y, int unused) {
    (void)unused;
    W32(c, 0x58) = x;
    W32(c, 0x5C) = y;
}

FIXED(".text.menu_cursor_show") void cursor_show(unsigned c, int on) { W32(c, 0x60) = (unsigned)on; }

FIXED(".text.menu_cue") void play_cue(unsigned id) { out_line("cue", id); }

static unsigned new_text_window(int x, int y) {
    unsigned w = alloc(WINDOW_SIZE);
    W32(w, 0x48) = TEXT_WINDOW_UPDATE;
    W32(w, 0x4C) = TEXT_WINDOW_DRAW;
    W16(w, 0xB0) = (unsigned short)x;
    W16(w, 0xB2) = (unsigned short)y;
    W32(w, 0x114) = (unsigned)window_set_text;
    W32(w, 0x148) = (unsigned)window_layout;
    return w;
}

FIXED(".fixed_panel") unsigned create_panel(unsigned kind, unsigned a, unsigned b, unsigned c) {
    (void)kind;
    (void)a;
    (void)b;
    (void)c;
    return alloc(WINDOW_SIZE);
}

FIXED(".fixed_draw") void draw_window(unsigned w) {
    (void)w;
    ++draws;
}

FIXED(".fixed_frame") void frame_work(void) {}

FIXED(".fixed_text_window") unsigned create_text_window(unsigned kind, unsigned flag, int x, int y) {
    (void)kind;
    (void)flag;
    return new_text_window(x, y);
}

FIXED(".fixed_cursor_window") unsigned create_cursor_window(unsigned kind, unsigned flag, int x, int y) {
    (void)kind;
    (void)flag;
    unsigned c = alloc(WINDOW_SIZE);
    W32(c, 0x58) = (unsigned)x;
    W32(c, 0x5C) = (unsigned)y;
    W32(c, 0x80) = (unsigned)cursor_show;
    W32(c, 0x84) = (unsigned)cursor_move;
    return c;
}

/* The game's own field menu: nothing to show here. */
void field_menu_body(unsigned menu) { (void)menu; }

static int xfer(unsigned char b) {
    SIO_DATA = b;
    while (!(SIO_STAT & 2)) {
    }
    int r = SIO_DATA;
    for (int i = 0; i < 3000; ++i) {
        if (I_STAT & IRQ_SIO) {
            I_STAT = ~IRQ_SIO;
            SIO_CTRL = SIO_CTRL | 0x0010u;
            return r | 0x100;
        }
    }
    return r;
}

/* The buttons held on the controller of port 1, 0 when none answers. */
static unsigned pad_poll(void) {
    SIO_CTRL = 0x1003u;
    if (!(xfer(0x01) & 0x100)) {
        SIO_CTRL = 0;
        return 0;
    }
    xfer(0x42);
    xfer(0);
    unsigned low = (unsigned)xfer(0) & 0xFF;
    unsigned high = (unsigned)xfer(0) & 0xFF;
    SIO_CTRL = 0;
    return ~(high << 8 | low) & 0xFFFF;
}

int main(void) {
    SIO_CTRL = 0x0040u;
    SIO_MODE = 0x000D;
    SIO_BAUD = 0x0088;
    for (unsigned b = 0; b < 16; ++b) BUTTON_BITS[b] = kButtonBits[b];
    CUE_FUNCTION = (unsigned)play_cue;
    SCENE = FIELD_SCENE;

    unsigned menu = alloc(0x100);
    W32(menu, 0x0C) = 2;
    W32(menu, 0x10) = 1;
    W32(menu, 0x48) = (unsigned)field_menu_update;

    enter_critical();
    int ev = bios_open_event(EVENT_VBLANK_CLASS, EVENT_SPEC_INTERRUPT, EVENT_MODE_READY, 0);
    bios_enable_event(ev);
    I_MASK = I_MASK | 1u;
    exit_critical();
    out_str("menu ready\n");
    unsigned held = 0;
    for (;;) {
        bios_wait_event(ev);
        unsigned pad = pad_poll();
        PRESS_MASK = (unsigned short)(pad & ~held);
        REPEAT_MASK = 0;
        held = pad;
        field_menu_update(menu);
        frame_work();
    }
    return 0;
}
