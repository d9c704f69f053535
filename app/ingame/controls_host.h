// What the in-game settings page asks of the controls: which button glyphs to
// draw, whether a gamepad is there, and capturing a new binding for an action.
#pragma once

#include <cstdint>

namespace zr4app::input {

class ControlsHost {
public:
    virtual ~ControlsHost() = default;
    // 1 Xbox, 2 PlayStation, 3 Nintendo glyphs.
    virtual int prompt_family() = 0;
    virtual bool has_gamepad() = 0;
    // Starts capturing a binding for the action row; returns capture_state().
    virtual uint16_t begin_capture(uint8_t action) = 0;
    // Low byte: the action being captured; bit 8: a capture is running.
    virtual uint16_t capture_state() = 0;
};

}  // namespace zr4app::input
