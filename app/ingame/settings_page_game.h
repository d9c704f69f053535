// How the settings page reaches into the running game: guest memory reads
// and writes, calls of the game's own functions, the game's pad state, its
// feedback cues and its text and cursor windows. Every helper takes the
// current guest context; every call of a game function may change any of its
// registers. A window address of 0 is no window: helpers do nothing for it.
#pragma once

#include <cstdint>
#include <span>

#include "zr4/recomp.h"

namespace zr4app::ingame {

// Main memory read and written directly (the pad masks, the cue and text
// bank function words, the scene word and guard words).
uint32_t ram_word(RecompContext* ctx, uint32_t address);
uint16_t ram_half(RecompContext* ctx, uint32_t address);
void set_ram_half(RecompContext* ctx, uint32_t address, uint16_t value);

// Everything else goes through the machine's ordinary guest memory path.
uint32_t read_word(RecompContext* ctx, uint32_t address);
void write_word(RecompContext* ctx, uint32_t address, uint32_t value);
void write_half(RecompContext* ctx, uint32_t address, uint16_t value);

// The game's own function at an address, ignoring overrides (a handler's
// way to the function it replaces); call_own_function holds a host frame
// around the call, for a handler with work left after it.
RecompFunc own_function(RecompContext* ctx, uint32_t address);
void call_own_function(RecompContext* ctx, uint32_t address);

// Calls the game's function at an address with a0 to a3 and returns v0. The
// call holds a host frame: the caller has work left after it.
uint32_t call_game(RecompContext* ctx, uint32_t address, uint32_t a0, uint32_t a1 = 0, uint32_t a2 = 0,
                   uint32_t a3 = 0);

bool game_button(RecompContext* ctx, uint32_t button, bool repeats);
void consume_game_buttons(RecompContext* ctx);
void play_cue(RecompContext* ctx, uint32_t cue);

// A text window is alive while its update and draw functions are the game's
// text window functions.
bool window_alive(RecompContext* ctx, uint32_t window);
bool window_shows(RecompContext* ctx, uint32_t window, std::span<const uint8_t> text);
// Writes the encoded text (ending in 0) unless the window already shows it.
bool set_window_text(RecompContext* ctx, uint32_t window, std::span<const uint8_t> text);
void layout_window(RecompContext* ctx, uint32_t window);
uint16_t measure_window_text(RecompContext* ctx, uint32_t window);
void place_cursor(RecompContext* ctx, uint32_t cursor, uint32_t x, uint32_t row, bool measured);
// A new text window at (x, y), laid out; 0 when the game could not make one.
uint32_t create_text_window(RecompContext* ctx, int32_t x, int32_t y);

}  // namespace zr4app::ingame
