/*
 * Lets the settings page reach into the running guest. Direct accessors use ctx->ram at an aligned
 * address, and the rest go through host_read and host_write. call_game loads a0 to a3, runs a game
 * function inside a host frame and returns v0. Window texts are copied below the guest stack
 * pointer before the window's own set-text function runs.
 */
#include "app/ingame/settings_page_game.h"

#include <algorithm>
#include <cstring>

#include "app/ingame/settings_page_layout.h"
#include "runtime/dispatch.h"
#include "runtime/host_callbacks.h"
#include "runtime/machine.h"

namespace zr4app::ingame {

namespace lay = layout;

namespace {

// MIPS register indexes: a0 to a3 are 4 to 7, v0 is 2, sp is 29.
constexpr int kA0 = 4, kA1 = 5, kA2 = 6, kA3 = 7, kV0 = 2, kSp = 29;

}  // namespace

// Rounds down to a 4-byte boundary, so 0x8004AFC2 reads the word at 0x8004AFC0.
uint32_t ram_word(RecompContext* ctx, uint32_t address) {
    uint32_t v;
    std::memcpy(&v, ctx->ram + zr4::ram_offset(address & ~3u), 4);
    return v;
}

uint16_t ram_half(RecompContext* ctx, uint32_t address) {
    uint16_t v;
    std::memcpy(&v, ctx->ram + zr4::ram_offset(address & ~1u), 2);
    return v;
}

void set_ram_half(RecompContext* ctx, uint32_t address, uint16_t value) {
    std::memcpy(ctx->ram + zr4::ram_offset(address & ~1u), &value, 2);
}

uint32_t read_word(RecompContext* ctx, uint32_t address) { return zr4::host_read(ctx, address, 4); }
void write_word(RecompContext* ctx, uint32_t address, uint32_t value) { zr4::host_write(ctx, address, value, 4); }
void write_half(RecompContext* ctx, uint32_t address, uint16_t value) { zr4::host_write(ctx, address, value, 2); }

RecompFunc own_function(RecompContext* ctx, uint32_t address) { return zr4::machine_of(ctx).resolve(address); }

void call_own_function(RecompContext* ctx, uint32_t address) {
    zr4::HostFrameScope frame(zr4::machine_of(ctx));
    own_function(ctx, address)(ctx);
}

// The function is resolved before a0 to a3 are loaded; every other register keeps whatever the
// callee leaves in it.
uint32_t call_game(RecompContext* ctx, uint32_t address, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
    zr4::HostFrameScope frame(zr4::machine_of(ctx));
    RecompFunc function = zr4::host_call(ctx, address);
    ctx->r[kA0] = a0;
    ctx->r[kA1] = a1;
    ctx->r[kA2] = a2;
    ctx->r[kA3] = a3;
    function(ctx);
    return ctx->r[kV0];
}

// The table gives a logical button's bit number, and a byte of 37 tests bit 5. Both masks are 16
// bits, so bits 16 to 31 never count as pressed.
bool game_button(RecompContext* ctx, uint32_t button, bool repeats) {
    const uint32_t bit = zr4::host_read(ctx, lay::kButtonBits + button, 1) % 32;
    uint32_t mask = ram_half(ctx, lay::kPressMask);
    if (repeats) mask |= ram_half(ctx, lay::kRepeatMask);
    return bit < 16 && ((mask >> bit) & 1) != 0;
}

// Zeroing both masks hides these presses from any game code that reads them later.
void consume_game_buttons(RecompContext* ctx) {
    set_ram_half(ctx, lay::kPressMask, 0);
    set_ram_half(ctx, lay::kRepeatMask, 0);
}

void play_cue(RecompContext* ctx, uint32_t cue) { call_game(ctx, ram_word(ctx, lay::kCueFunction), cue); }

bool window_alive(RecompContext* ctx, uint32_t window) {
    return window != 0 && read_word(ctx, window + lay::kWindowUpdate) == lay::kTextWindowUpdate &&
           read_word(ctx, window + lay::kWindowDraw) == lay::kTextWindowDraw;
}

// Compares as many bytes as the text holds, its last byte included; a window with no text pointer
// shows nothing.
bool window_shows(RecompContext* ctx, uint32_t window, std::span<const uint8_t> text) {
    if (window == 0) return false;
    const uint32_t shown = read_word(ctx, window + lay::kWindowText);
    if (shown == 0) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (zr4::host_read(ctx, shown + static_cast<uint32_t>(i), 1) != text[i]) return false;
    return true;
}

// For a 300-byte text, n is 224: bytes 0 to 222 are copied and byte 223 becomes 0. The stack is
// lowered by 256 so the callee's frame lies below the copy, and it is restored afterwards.
bool set_window_text(RecompContext* ctx, uint32_t window, std::span<const uint8_t> text) {
    if (window == 0 || text.empty() || window_shows(ctx, window, text)) return false;
    const uint32_t sp = ctx->r[kSp];
    const uint32_t at = sp - lay::kTextStackOffset;
    // The copy stays inside the space below the stack pointer and always
    // ends in 0, even for a text longer than that space.
    const size_t n = std::min<size_t>(text.size(), lay::kTextStackOffset);
    for (size_t i = 0; i + 1 < n; ++i) zr4::host_write(ctx, at + static_cast<uint32_t>(i), text[i], 1);
    zr4::host_write(ctx, at + static_cast<uint32_t>(n - 1), 0, 1);
    ctx->r[kSp] = sp - lay::kTextStackFrame;
    call_game(ctx, read_word(ctx, window + lay::kWindowSetText), window, at, 0xFFFFFFFFu, 0);
    ctx->r[kSp] = sp;
    return true;
}

void layout_window(RecompContext* ctx, uint32_t window) {
    if (window == 0) return;
    call_game(ctx, read_word(ctx, window + lay::kWindowLayout), window, 1);
}

// The width is read after a fresh layout, and the field is then set back to 0.
uint16_t measure_window_text(RecompContext* ctx, uint32_t window) {
    if (window == 0) return 0;
    layout_window(ctx, window);
    const auto width = static_cast<uint16_t>(zr4::host_read(ctx, window + lay::kWindowWidth, 2));
    zr4::host_write(ctx, window + lay::kWindowWidth, 0, 2);
    return width;
}

void place_cursor(RecompContext* ctx, uint32_t cursor, uint32_t x, uint32_t row, bool measured) {
    if (cursor == 0) return;
    // Row 2 gives y 49 + 28 = 77. The move is skipped when y matches and, for a measured view, x
    // matches as well.
    const uint32_t y = lay::kRowTop + lay::kRowPitch * row;
    if (read_word(ctx, cursor + lay::kCursorY) == y && (!measured || read_word(ctx, cursor + lay::kCursorX) == x)) return;
    call_game(ctx, read_word(ctx, cursor + lay::kCursorMove), cursor, x, y, 0);
}

uint32_t create_text_window(RecompContext* ctx, int32_t x, int32_t y) {
    const uint32_t window = call_game(ctx, lay::kCreateTextWindow, lay::kWindowArgument, 1, static_cast<uint32_t>(x),
                                      static_cast<uint32_t>(y));
    // layout_window skips a window of 0, so a failed creation returns 0.
    layout_window(ctx, window);
    return window;
}

}  // namespace zr4app::ingame
