// The player's keyboard and one gamepad as the controller of the first port,
// the three hotkeys of the controls table, gamepad selection with hot-plug,
// and capture of a new binding for the in-game settings page.
#pragma once

#include <SDL3/SDL.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/ingame/controls_host.h"
#include "app/settings/input_bindings.h"
#include "app/options.h"
#include "runtime/sio.h"

namespace zr4app {
class SettingsStore;
}

namespace zr4app::input {

class HostInput : public zr4::PadSource, public ControlsHost {
public:
    static constexpr int32_t kCaptureFrames = 300;
    static constexpr int16_t kTriggerPressed = 8192;    // a trigger beyond this is a pressed button
    static constexpr int16_t kTriggerCaptured = 16000;  // a trigger beyond this is captured

    HostInput(SettingsStore& store, std::function<void(const std::string&)> message_sink);
    ~HostInput() override;
    HostInput(const HostInput&) = delete;
    HostInput& operator=(const HostInput&) = delete;

    void reload_bindings();
    void select_gamepad();
    uint16_t buttons(int port) override;
    bool connected(int port) override;
    bool handle_event(const SDL_Event& e);
    void update();
    bool fast_forward_held();
    // Closes the open gamepad (the exit report does it before SDL quits).
    void close_gamepad();

    int prompt_family() override;
    bool has_gamepad() override { return gamepad != nullptr; }
    uint16_t begin_capture(uint8_t action) override;
    uint16_t capture_state() override;

    bool key_held(const std::string& name);
    bool gamepad_button_down(PadButton code);
    bool action_down(int row);

    std::function<void()> on_fast_forward_latch, on_game_speed, on_compare;
    const std::vector<PressEvent>* presses = nullptr;
    uint64_t frame = 0;
    SettingsStore* store;
    std::function<void(const std::string&)> message_sink;
    Bindings bindings{};
    SDL_Gamepad* gamepad = nullptr;
    struct {
        SDL_JoystickID id = 0;
        bool chosen = false;
    } gamepad_choice;
    std::unordered_map<std::string, SDL_Scancode> scancodes;
    struct {
        uint8_t action = 0;
        bool active = false;
        bool done = false;
        int32_t countdown = 0;
    } capture;
    std::array<bool, kActionCount> hotkey_prev{};
    bool announce = false;

    // The keyboard state, SDL_SCANCODE_COUNT entries indexed by scancode
    // (SDL_GetKeyboardState unless replaced; tests hold keys through it).
    std::function<const bool*()> keyboard_state;

private:
    void capture_key(const std::string& name);
    void capture_button(PadButton code);
    void store_bindings(const Bindings& next);
    bool event_from_chosen(SDL_JoystickID id) const { return gamepad_choice.chosen && id == gamepad_choice.id; }
};

}  // namespace zr4app::input
