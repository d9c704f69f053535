/*
 * Turns the keyboard, one chosen gamepad and scripted presses into the pad button word for port 0,
 * and captures new bindings. Bindings come from the settings store. A capture started by
 * begin_capture is completed by handle_event, which writes the new binding back to the store, and
 * ended by update once inputs are released or a countdown runs out. update also fires the three
 * edge-triggered hotkeys, and gamepad add and remove events re-run the choice of which gamepad is
 * open.
 */
#include "app/host_input.h"

#include <algorithm>
#include <cmath>

#include "app/settings/settings_store.h"

namespace zr4app::input {

namespace {

// The fixed keys and the action each always presses.
constexpr std::pair<const char*, int> kFixedKeys[] = {
    {"Up", 0}, {"Down", 1}, {"Left", 2}, {"Right", 3}, {"Return", 14}, {"Backspace", 15}, {"Space", 4}, {"Escape", 5},
};

constexpr uint16_t kUp = 0x0010, kDown = 0x0040, kLeft = 0x0080, kRight = 0x0020;

// Unlisted controller types give kPromptNone.
uint32_t family_of(SDL_GamepadType type) {
    switch (type) {
    case SDL_GAMEPAD_TYPE_XBOX360:
    case SDL_GAMEPAD_TYPE_XBOXONE:
        return kPromptXbox;
    case SDL_GAMEPAD_TYPE_PS3:
    case SDL_GAMEPAD_TYPE_PS4:
    case SDL_GAMEPAD_TYPE_PS5:
        return kPromptPlaystation;
    case SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO:
    case SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_LEFT:
    case SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT:
    case SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_PAIR:
        return kPromptNintendo;
    default:
        return kPromptNone;
    }
}

}  // namespace

HostInput::HostInput(SettingsStore& store_, std::function<void(const std::string&)> sink)
    : store(&store_), message_sink(std::move(sink)) {
    // A replaceable reader of the keyboard array, which SDL indexes by scancode.
    keyboard_state = [] { return SDL_GetKeyboardState(nullptr); };
    reload_bindings();
}

HostInput::~HostInput() { close_gamepad(); }

void HostInput::close_gamepad() {
    if (gamepad) SDL_CloseGamepad(gamepad);
    gamepad = nullptr;
    gamepad_choice = {};
}

void HostInput::reload_bindings() {
    bindings = bindings_from_settings(store->effective.controls.bindings);
    select_gamepad();
}

void HostInput::select_gamepad() {
    std::vector<SDL_JoystickID> ids;
    int count = 0;
    if (SDL_JoystickID* list = SDL_GetGamepads(&count)) {
        ids.assign(list, list + count);
        SDL_free(list);
    }
    bool chosen = false;
    SDL_JoystickID id = 0;
    const int32_t n = store->effective.controls.pad;
    if (!ids.empty()) {
        chosen = true;
        // controls.pad is 1-based: pad 2 with three devices picks ids[1]. Out of range, the
        // current choice is kept if still connected; otherwise the first device is taken.
        if (n >= 1 && n <= static_cast<int32_t>(ids.size()))
            id = ids[static_cast<size_t>(n - 1)];
        else if (gamepad_choice.chosen && std::find(ids.begin(), ids.end(), gamepad_choice.id) != ids.end())
            id = gamepad_choice.id;
        else
            id = ids.front();
    }
    const bool differs = chosen != gamepad_choice.chosen || (chosen && id != gamepad_choice.id);
    // The handle disagrees with the recorded choice, so the device is reopened even if the same
    // one is chosen.
    const bool mismatched = gamepad_choice.chosen ? gamepad == nullptr : gamepad != nullptr;
    if (differs || mismatched) {
        if (gamepad) SDL_CloseGamepad(gamepad);
        gamepad = nullptr;
        gamepad_choice = {};
        if (chosen) {
            gamepad = SDL_OpenGamepad(id);
            // The choice is recorded only when opening succeeds, so a failed open is retried by
            // the next selection.
            if (gamepad) gamepad_choice = {id, true};
        }
        if (announce && message_sink) {
            if (gamepad) {
                const char* name = SDL_GetGamepadName(gamepad);
                message_sink(std::string("Gamepad: ") + (name ? name : ""));
            } else {
                message_sink("No gamepad");
            }
        }
    }
    // Selections after this one announce their result when a sink is set.
    announce = true;
}

bool HostInput::key_held(const std::string& name) {
    auto it = scancodes.find(name);
    // Names are looked up once and cached, including names SDL does not know, which then always
    // read as not held.
    if (it == scancodes.end()) it = scancodes.emplace(name, SDL_GetScancodeFromName(name.c_str())).first;
    if (it->second == SDL_SCANCODE_UNKNOWN || it->second >= SDL_SCANCODE_COUNT) return false;
    const bool* keys = keyboard_state();
    return keys && keys[it->second];
}

bool HostInput::gamepad_button_down(PadButton code) {
    if (!gamepad || code < 1 || code > kLastButton) return false;
    // Codes 1 to 15 are SDL buttons shifted by one; higher codes read a trigger axis against
    // kTriggerPressed.
    if (code <= 15) return SDL_GetGamepadButton(gamepad, static_cast<SDL_GamepadButton>(code - 1));
    const auto axis = code == kLeftTrigger ? SDL_GAMEPAD_AXIS_LEFT_TRIGGER : SDL_GAMEPAD_AXIS_RIGHT_TRIGGER;
    return SDL_GetGamepadAxis(gamepad, axis) > kTriggerPressed;
}

bool HostInput::action_down(int row) {
    const Binding& b = bindings[static_cast<size_t>(row)];
    // A key or a gamepad button bound to the row presses it; either alone is enough.
    if (!b.key.empty() && key_held(b.key)) return true;
    return b.button != kNoButton && gamepad_button_down(b.button);
}

uint16_t HostInput::buttons(int port) {
    if (port != 0) return 0;
    uint16_t word = 0;
    for (int i = 0; i < kPadActionCount; ++i)
        if (action_down(i)) word |= action_pad_mask(static_cast<uint8_t>(i));
    for (auto& [key, row] : kFixedKeys)
        if (key_held(key)) word |= action_pad_mask(static_cast<uint8_t>(row));
    const auto& controls = store->effective.controls;
    if (gamepad && controls.left_stick) {
        const double x = std::clamp(SDL_GetGamepadAxis(gamepad, SDL_GAMEPAD_AXIS_LEFTX) / 32767.0, -1.0, 1.0);
        const double y = std::clamp(SDL_GetGamepadAxis(gamepad, SDL_GAMEPAD_AXIS_LEFTY) / 32767.0, -1.0, 1.0);
        const double m = std::hypot(x, y);
        // A stick inside the deadzone percentage, or exactly centered, presses nothing.
        if (m != 0.0 && m >= controls.deadzone / 100.0) {
            // Each direction needs a component of at least 0.38 of the deflection. With x = y =
            // 0.707, both right and down are pressed; with x = 0.9 and y = 0.3 (m about 0.95, t
            // about 0.36), only right is pressed.
            const double t = 0.38 * m;
            if (y <= -t) word |= kUp;
            if (y >= t) word |= kDown;
            if (x <= -t) word |= kLeft;
            if (x >= t) word |= kRight;
        }
    }
    if (presses) {
        const auto f = static_cast<int64_t>(frame);
        // Scripted presses cover run frames from first up to, but not including, end.
        for (const PressEvent& p : *presses)
            if (p.first <= f && f < p.end) word |= p.mask;
    }
    return word;
}

bool HostInput::connected(int port) { return port == 0; }

bool HostInput::handle_event(const SDL_Event& e) {
    if (e.type == SDL_EVENT_GAMEPAD_ADDED) {
        select_gamepad();
    } else if (e.type == SDL_EVENT_GAMEPAD_REMOVED) {
        // Only losing the open device closes it; removing another device just re-runs the
        // selection.
        if (event_from_chosen(e.gdevice.which)) {
            SDL_CloseGamepad(gamepad);
            gamepad = nullptr;
            gamepad_choice.chosen = false;
        }
        // With nothing chosen and no device left the selection changes
        // nothing, so the loss itself is not announced.
        select_gamepad();
    }
    if (!capture.active) return false;
    if (!capture.done) {
        // Repeats are ignored so the capture takes a fresh press.
        if (e.type == SDL_EVENT_KEY_DOWN && !e.key.repeat) {
            const char* name = SDL_GetScancodeName(e.key.scancode);
            capture_key(name ? name : "");
        } else if (e.type == SDL_EVENT_GAMEPAD_AXIS_MOTION && event_from_chosen(e.gaxis.which) &&
                   e.gaxis.value > kTriggerCaptured) {
            if (e.gaxis.axis == SDL_GAMEPAD_AXIS_LEFT_TRIGGER) capture_button(kLeftTrigger);
            if (e.gaxis.axis == SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) capture_button(kRightTrigger);
        } else if (e.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN && event_from_chosen(e.gbutton.which) &&
                   e.gbutton.button <= 14) {
            capture_button(static_cast<PadButton>(e.gbutton.button + 1));
        }
    }
    // While a capture is active, every key or button press is consumed, including those after it
    // is done, so none reaches the fixed keys.
    return e.type == SDL_EVENT_KEY_DOWN || e.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN;
}

void HostInput::capture_key(const std::string& name) {
    // Escape ends the capture without changing any binding.
    if (name == "Escape") {
        capture.done = true;
        capture.countdown = kCaptureFrames;
        return;
    }
    // An empty or disallowed key is ignored, and the capture keeps waiting.
    if (name.empty() || !key_allowed(capture.action, name)) return;
    capture.done = true;
    capture.countdown = kCaptureFrames;
    store_bindings(assign_key(bindings, capture.action, name));
}

void HostInput::capture_button(PadButton code) {
    if (code == kNoButton) return;
    capture.done = true;
    capture.countdown = kCaptureFrames;
    store_bindings(assign_button(bindings, capture.action, code));
}

void HostInput::store_bindings(const Bindings& next) {
    for (uint8_t i = 0; i < kActionCount; ++i) {
        // Only rows that changed are written; the store is saved and reported once for all of
        // them.
        if (next[i] == bindings[i]) continue;
        store->set("controls." + std::string(action_id(i)), format_binding(next[i]));
    }
    store->save_and_report(message_sink);
}

uint16_t HostInput::begin_capture(uint8_t action) {
    capture = {action, true, false, kCaptureFrames};
    return capture_state();
}

uint16_t HostInput::capture_state() { return static_cast<uint16_t>(capture.action | (capture.active ? 0x100 : 0)); }

void HostInput::update() {
    if (capture.active) {
        bool any = false;
        const bool* keys = keyboard_state();
        for (int i = 0; keys && i < SDL_SCANCODE_COUNT && !any; ++i) any = keys[i];
        if (gamepad) {
            for (int b = 0; b <= 25 && !any; ++b) any = SDL_GetGamepadButton(gamepad, static_cast<SDL_GamepadButton>(b));
            any = any || SDL_GetGamepadAxis(gamepad, SDL_GAMEPAD_AXIS_LEFT_TRIGGER) > kTriggerPressed ||
                  SDL_GetGamepadAxis(gamepad, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) > kTriggerPressed;
        }
        const int32_t before = capture.countdown--;
        // The capture ends when the countdown runs out or, once done, when nothing is held, so it
        // keeps consuming events until the binding press is let go.
        if (before < 2 || (capture.done && !any)) capture.active = false;
        // All hotkeys count as held, so one still held after the capture fires only on a fresh
        // press.
        hotkey_prev.fill(true);
        return;
    }
    const std::function<void()>* actions[] = {&on_fast_forward_latch, &on_game_speed, &on_compare};
    // Rows 17 to 19 are the fast-forward latch, game speed and comparison hotkeys; each fires once
    // on the press edge when a handler is set.
    for (int row = 17; row <= 19; ++row) {
        const bool pressed = action_down(row);
        if (pressed && !hotkey_prev[static_cast<size_t>(row)] && *actions[row - 17]) (*actions[row - 17])();
        hotkey_prev[static_cast<size_t>(row)] = pressed;
    }
}

// Fast-forward is not held while a binding is being captured.
bool HostInput::fast_forward_held() { return !capture.active && action_down(16); }

int HostInput::prompt_family() {
    const uint32_t detected = gamepad ? family_of(SDL_GetGamepadType(gamepad)) : kPromptNone;
    return static_cast<int>(resolve_prompt_family(static_cast<uint32_t>(store->effective.controls.prompts), detected));
}

}  // namespace zr4app::input
