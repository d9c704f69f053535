// The host input on SDL virtual gamepads, with keys held through the
// keyboard-state seam.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

#include "app/host_input.h"
#include "app/live_settings.h"
#include "app/settings/settings_store.h"
#include "runtime/host.h"
#include "runtime/machine.h"

namespace {

using namespace zr4app;
using zr4app::input::HostInput;

// Pad word bits that buttons() returns for one port; tests compare whole words made of them.
constexpr uint16_t kUp = 0x0010, kRight = 0x0020, kDown = 0x0040, kLeft = 0x0080, kCross = 0x4000,
                   kCircle = 0x2000, kStart = 0x0008, kL2 = 0x0100;

struct VirtualPad {
    SDL_JoystickID id = 0;
    SDL_Joystick* joystick = nullptr;

    // SDL_INIT_INTERFACE sets the description's version field before use; attaching it as a
    // gamepad with every axis and button lets SDL map it like a real controller, and opening it
    // keeps it present until unplug.
    VirtualPad(const char* name, uint16_t vendor, uint16_t product) {
        SDL_VirtualJoystickDesc desc;
        SDL_INIT_INTERFACE(&desc);
        desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
        desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
        desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
        desc.vendor_id = vendor;
        desc.product_id = product;
        desc.name = name;
        id = SDL_AttachVirtualJoystick(&desc);
        joystick = SDL_OpenJoystick(id);
    }
    ~VirtualPad() { unplug(); }
    // Unplugging twice does nothing, so a test can unplug early and the destructor still runs
    // safely.
    void unplug() {
        if (!joystick) return;
        SDL_CloseJoystick(joystick);
        SDL_DetachVirtualJoystick(id);
        joystick = nullptr;
    }
    // Updating the joysticks right away makes the new state readable without waiting for an event
    // pump.
    void button(SDL_GamepadButton b, bool down) {
        SDL_SetJoystickVirtualButton(joystick, b, down);
        SDL_UpdateJoysticks();
    }
    void axis(SDL_GamepadAxis a, int16_t value) {
        SDL_SetJoystickVirtualAxis(joystick, a, value);
        SDL_UpdateJoysticks();
    }
};

class HostInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD | SDL_INIT_EVENTS)) << SDL_GetError();
        dir = std::filesystem::temp_directory_path() / ("zr4_input_" + std::to_string(getpid()));
        // Store changes flow through this sink into apply_live_settings, whose targets point at
        // the current HostInput, so a rebind reloads the input's own bindings.
        sink.callback = [this](const Settings& s, std::span<const SettingInfo* const> rows) {
            return apply_live_settings(targets, s, rows);
        };
    }
    void TearDown() override {
        input.reset();
        pads.clear();
        SDL_Quit();
        std::filesystem::remove_all(dir);
    }
    void make(Settings settings = {}) {
        // The store saves into the per-process folder; nothing creates that folder here.
        store = std::make_unique<SettingsStore>(settings, settings, &sink, dir / "settings.toml");
        input = std::make_unique<HostInput>(*store, [this](const std::string& m) { messages.push_back(m); });
        // The seam returns the fixture's array, so hold() changes what the input sees on its next
        // read without any SDL event.
        input->keyboard_state = [this] { return keys; };
        targets.input = input.get();
    }
    VirtualPad& plug(const char* name = "Test Pad", uint16_t vendor = 0x045e, uint16_t product = 0x028e) {
        pads.push_back(std::make_unique<VirtualPad>(name, vendor, product));
        pump();
        return *pads.back();
    }
    // Hot-plug and button events reach the input only through this loop, so plug and unplug both
    // call it.
    void pump() {
        SDL_UpdateJoysticks();
        SDL_PumpEvents();
        SDL_Event e;
        while (SDL_PollEvent(&e)) input->handle_event(e);
    }
    void hold(SDL_Scancode code, bool down = true) { keys[code] = down; }
    // The result is whether the input consumed the key, which it does during a capture.
    bool key_event(SDL_Scancode code, bool repeat = false) {
        SDL_Event e{};
        e.type = SDL_EVENT_KEY_DOWN;
        e.key.scancode = code;
        e.key.repeat = repeat;
        return input->handle_event(e);
    }

    bool keys[SDL_SCANCODE_COUNT] = {};
    std::filesystem::path dir;
    LiveSink sink;
    LiveTargets targets;
    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<HostInput> input;
    std::vector<std::unique_ptr<VirtualPad>> pads;
    std::vector<std::string> messages;
};

TEST_F(HostInputTest, KeysAndFixedKeys) {
    Settings s;
    // A binding reads as key, then "|", then gamepad button; index 4 is cross, 5 circle and 14
    // start.
    s.controls.bindings[4] = "K|South";   // cross
    s.controls.bindings[5] = "L|East";    // circle
    // An unreadable binding gives start its default key, which is why Return still yields kStart
    // below.
    s.controls.bindings[14] = "junk";     // start: falls back to its default
    make(s);
    struct Case {
        std::vector<SDL_Scancode> held;
        uint16_t word;
    } cases[] = {
        {{SDL_SCANCODE_K}, kCross},
        {{SDL_SCANCODE_SPACE}, kCross},
        {{SDL_SCANCODE_K, SDL_SCANCODE_SPACE}, kCross},
        {{SDL_SCANCODE_ESCAPE}, kCircle},
        {{SDL_SCANCODE_Z}, 0},  // cross's default key is no longer bound
        {{SDL_SCANCODE_RETURN}, kStart},
        {{SDL_SCANCODE_1, SDL_SCANCODE_UP}, kL2 | kUp},
        {{SDL_SCANCODE_TAB, SDL_SCANCODE_F10}, 0},  // host functions press no pad bit
    };
    for (const Case& c : cases) {
        // The key state is cleared between cases so that only this case's keys are held.
        std::fill(std::begin(keys), std::end(keys), false);
        for (SDL_Scancode k : c.held) hold(k);
        EXPECT_EQ(input->buttons(0), c.word) << SDL_GetScancodeName(c.held[0]);
        // Port 1 stays at 0 in every case, and only port 0 reports connected.
        EXPECT_EQ(input->buttons(1), 0);
    }
    EXPECT_TRUE(input->connected(0));
    EXPECT_FALSE(input->connected(1));
    EXPECT_FALSE(input->has_gamepad());
    // With no gamepad the prompt family is 1.
    EXPECT_EQ(input->prompt_family(), 1);
}

TEST_F(HostInputTest, GamepadButtonsTriggersAndStick) {
    make();
    VirtualPad& pad = plug();
    ASSERT_TRUE(input->has_gamepad());
    EXPECT_EQ(messages, std::vector<std::string>{"Gamepad: Test Pad"});

    // Key and button of one action press it once; either one keeps it pressed.
    hold(SDL_SCANCODE_Z);
    pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
    EXPECT_EQ(input->buttons(0), kCross);
    hold(SDL_SCANCODE_Z, false);
    EXPECT_EQ(input->buttons(0), kCross);
    pad.button(SDL_GAMEPAD_BUTTON_SOUTH, false);
    EXPECT_EQ(input->buttons(0), 0);

    // The left trigger is pressed beyond 8192 as the gamepad reports it.
    std::vector<int16_t> seen_values;
    // The virtual axis runs over the full signed range and SDL reports the trigger on its own
    // scale, so the expectation follows the reported value: −16383 is seen as 8192 and not
    // pressed, −16381 as 8193 and pressed.
    for (int16_t raw : {-32768, -16383, -16381, 0, 32767}) {
        pad.axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, raw);
        const int16_t seen = SDL_GetGamepadAxis(input->gamepad, SDL_GAMEPAD_AXIS_LEFT_TRIGGER);
        seen_values.push_back(seen);
        EXPECT_EQ(input->buttons(0), seen > 8192 ? kL2 : 0) << seen;
    }
    EXPECT_EQ(seen_values[1], 8192);
    EXPECT_EQ(seen_values[2], 8193);
    pad.axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, -32768);

    // Left stick: 45 degrees gives two directions, 75 one; the dead zone.
    struct Stick {
        int16_t x, y;
        int32_t deadzone;
        bool left_stick;
        uint16_t word;
    } sticks[] = {
        {23170, 23170, 25, true, kRight | kDown},  // full tilt at 45 degrees
        {-8481, -31651, 25, true, kUp},           // 75 degrees up
        {-32767, 0, 25, true, kLeft},
        {13107, 0, 50, true, 0},                   // 40 % inside a 50 % dead zone
        {13107, 0, 25, true, kRight},
        {32767, 0, 25, false, 0},                  // stick switched off
    };
    for (const Stick& st : sticks) {
        store->effective.controls.deadzone = st.deadzone;
        store->effective.controls.left_stick = st.left_stick;
        pad.axis(SDL_GAMEPAD_AXIS_LEFTX, st.x);
        pad.axis(SDL_GAMEPAD_AXIS_LEFTY, st.y);
        EXPECT_EQ(input->buttons(0), st.word) << st.x << "," << st.y;
    }
}

TEST_F(HostInputTest, HotPlugChoiceAndPromptFamilies) {
    make();
    EXPECT_FALSE(input->has_gamepad());
    plug("Pad A");
    EXPECT_EQ(messages, std::vector<std::string>{"Gamepad: Pad A"});
    messages.clear();
    pads.back()->unplug();
    pump();
    EXPECT_FALSE(input->has_gamepad());
    EXPECT_TRUE(messages.empty());  // the loss is not announced

    // controls.pad 2 with one gamepad: that one, as in auto.
    Settings s;
    // With only one gamepad plugged in, asking for pad 2 still picks it.
    s.controls.pad = 2;
    input.reset();
    make(s);
    plug("Pad B");
    ASSERT_TRUE(input->has_gamepad());
    EXPECT_EQ(std::string(SDL_GetGamepadName(input->gamepad)), "Pad B");
    pads.clear();
    pump();

    struct Family {
        uint16_t vendor, product;
        int32_t setting;
        int family;
    } families[] = {
        {0x045e, 0x028e, 0, 1},  // Xbox 360
        {0x054c, 0x05c4, 0, 2},  // DualShock 4
        {0x057e, 0x2009, 0, 3},  // Switch Pro
        {0x054c, 0x05c4, 3, 3},  // the setting wins over the detection
        {0x1234, 0x5678, 0, 1},  // unknown: Xbox glyphs
    };
    for (const Family& f : families) {
        // A non-zero prompts setting overrides the family detected from the vendor and product
        // ids.
        store->effective.controls.prompts = f.setting;
        plug("Pad", f.vendor, f.product);
        ASSERT_TRUE(input->has_gamepad());
        EXPECT_EQ(input->prompt_family(), f.family) << std::hex << f.vendor << ":" << f.product;
        pads.clear();
        pump();
    }
}

TEST_F(HostInputTest, ScriptedPressesOnTheirFramesOnly) {
    make();
    // Each press holds its bits from the first frame up to, but not including, the last one: start
    // is held on frames 300 to 305.
    const std::vector<PressEvent> presses = {{kStart, 300, 306}, {kCross, 305, 307}};
    input->presses = &presses;
    const std::pair<uint64_t, uint16_t> frames[] = {
        {299, 0}, {300, kStart}, {304, kStart}, {305, kStart | kCross}, {306, kCross}, {307, 0}};
    for (auto [frame, word] : frames) {
        input->frame = frame;
        EXPECT_EQ(input->buttons(0), word) << frame;
    }
}

TEST_F(HostInputTest, CaptureRebindsThroughTheStore) {
    make();
    VirtualPad& pad = plug();
    int latches = 0;
    input->on_fast_forward_latch = [&] { ++latches; };

    // Escape ends a capture without a change; the capture lasts until keys
    // are released.
    EXPECT_EQ(input->begin_capture(4), 0x104);
    hold(SDL_SCANCODE_TAB);
    EXPECT_FALSE(input->fast_forward_held());
    // Escape ends the capture without a change, so cross keeps its default "Z|South", and the
    // event is consumed.
    EXPECT_TRUE(key_event(SDL_SCANCODE_ESCAPE));
    EXPECT_EQ(store->effective.controls.bindings[4], "Z|South");
    hold(SDL_SCANCODE_ESCAPE);
    input->update();
    // The capture stays reported while any key is held and changes only once Escape and Tab are
    // both released and update() runs.
    EXPECT_EQ(input->capture_state(), 0x104);
    hold(SDL_SCANCODE_ESCAPE, false);
    hold(SDL_SCANCODE_TAB, false);
    input->update();
    EXPECT_EQ(input->capture_state(), 0x004);

    // Return is start's fixed key: ignored for cross; "X" moves from circle.
    input->begin_capture(4);
    // Return is start's fixed key, so the input consumes it but the capture goes on waiting.
    EXPECT_TRUE(key_event(SDL_SCANCODE_RETURN));
    EXPECT_FALSE(input->capture.done);
    EXPECT_TRUE(key_event(SDL_SCANCODE_X));
    EXPECT_EQ(store->effective.controls.bindings[4], "X|South");
    // X already belonged to circle, so it moves: circle keeps its button and loses its key.
    EXPECT_EQ(store->effective.controls.bindings[5], "|East");
    // The new key shows in the input's bindings only because the store's change went through the
    // live sink.
    EXPECT_EQ(input->bindings[4].key, "X");  // reloaded through the live sink
    EXPECT_TRUE(std::filesystem::exists(dir / "settings.toml"));
    input->update();
    EXPECT_FALSE(input->capture.active);

    // A gamepad button moves from its action; the right trigger by its axis.
    input->begin_capture(6);
    SDL_Event e{};
    e.type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
    e.gbutton.which = pad.id;
    e.gbutton.button = SDL_GAMEPAD_BUTTON_SOUTH;
    EXPECT_TRUE(input->handle_event(e));
    EXPECT_EQ(store->effective.controls.bindings[6], "A|South");
    // The south button moves off cross, leaving cross with only its key.
    EXPECT_EQ(store->effective.controls.bindings[4], "X|");
    input->update();
    input->begin_capture(7);
    e = {};
    e.type = SDL_EVENT_GAMEPAD_AXIS_MOTION;
    e.gaxis.which = pad.id;
    e.gaxis.axis = SDL_GAMEPAD_AXIS_RIGHT_TRIGGER;
    e.gaxis.value = 16000;
    // The axis must pass 16000: 16000 is not taken and not consumed, 16001 is.
    EXPECT_FALSE(input->handle_event(e));  // not beyond 16000
    e.gaxis.value = 16001;
    input->handle_event(e);
    EXPECT_EQ(store->effective.controls.bindings[7], "S|RightTrigger");
    // The right trigger moves off binding 11, which keeps its key.
    EXPECT_EQ(store->effective.controls.bindings[11], "2|");

    // A capture that gets nothing times out after 300 frames.
    input->begin_capture(8);
    // 299 updates leave the capture waiting; the 300th ends it with no change.
    for (int i = 0; i < 299; ++i) input->update();
    EXPECT_TRUE(input->capture.active);
    input->update();
    EXPECT_FALSE(input->capture.active);

    // A hotkey held through a capture fires only after a new press.
    hold(SDL_SCANCODE_F10);
    input->update();
    // F10 was held through the capture, so it does not latch until it is released and pressed
    // again.
    EXPECT_EQ(latches, 0);
    hold(SDL_SCANCODE_F10, false);
    input->update();
    hold(SDL_SCANCODE_F10);
    input->update();
    input->update();
    EXPECT_EQ(latches, 1);
    // Outside a capture key events are not consumed, so they pass on to other handlers.
    EXPECT_FALSE(key_event(SDL_SCANCODE_F5));  // nothing is consumed outside a capture
}

TEST_F(HostInputTest, ARebindThatCannotBeSavedIsShownOnce) {
    // A file sits where the settings folder should be, so every save fails with "Not a directory".
    ASSERT_TRUE(std::ofstream(dir) << "a file where the settings folder belongs");
    make();
    for (SDL_Scancode key : {SDL_SCANCODE_K, SDL_SCANCODE_L}) {
        input->begin_capture(4);
        EXPECT_TRUE(key_event(key));
        input->update();
    }
    EXPECT_EQ(store->effective.controls.bindings[4], "L|South");  // the binding holds for the run
    // Both rebinds fail to save, yet only one message is shown.
    EXPECT_EQ(messages, std::vector<std::string>{"settings: cannot write " + (dir / "settings.toml.tmp").string() +
                                                 ": Not a directory"});
}

// The guest polls the pad through the serial port once a frame and prints
// each change of its answer: the scripted buttons show on their frames only.
TEST_F(HostInputTest, GuestSeesScriptedPressesOnTheirFrames) {
    std::filesystem::create_directories(dir);
    // APPDATA points at the test folder for the run and is removed again once the run is over.
    setenv("APPDATA", dir.c_str(), 1);
    make();
    zr4::host::Config config;
    config.disc_path = std::string(ZR4_TEST_GUEST_DIR) + "/sio/sio.cue";
    config.module_path = std::string(ZR4_TEST_GUEST_DIR) + "/sio/module/zr4game-00000000deadbeef.so";
    config.card_mode = 1;
    std::string error;
    auto host = zr4::host::Host::create(config, error);
    ASSERT_TRUE(host) << error;
    std::vector<std::pair<uint64_t, std::string>> pads;
    uint64_t now = 0;
    host->on_console = [&](const std::string& l) {
        if (l.rfind("frame ", 0) == 0) pads.push_back({now, l.substr(l.find('=') + 1)});
    };
    // Cross is held on frames 10 to 14 and start on frame 12, so the guest should print five
    // answers: the first one, cross added, start added, start gone and cross gone.
    const std::vector<PressEvent> presses = {{kCross, 10, 15}, {kStart, 12, 13}};
    input->presses = &presses;
    // The guest's first pad port reads this input, which takes its frame from the run callback.
    host->machine->sio.pads[0] = input.get();
    const auto result = host->run([&](uint64_t frame) {
        input->frame = frame;
        now = frame;
        // The run stops at frame 201 by throwing StopRun from the frame callback.
        if (frame > 200) throw zr4::host::StopRun{};
    });
    unsetenv("APPDATA");
    EXPECT_NE(result.status, 1) << result.message;
    const std::vector<std::string> values = {"00410000", "00414000", "00414008", "00414000", "00410000"};
    ASSERT_EQ(pads.size(), values.size());
    for (size_t i = 0; i < pads.size(); ++i) EXPECT_EQ(pads[i].second, values[i]) << i;
    // A change is printed in the frame after the poll that saw it.
    EXPECT_EQ(pads[2].first - pads[1].first, 2u);
    EXPECT_EQ(pads[3].first - pads[2].first, 1u);
    EXPECT_EQ(pads[4].first - pads[3].first, 2u);
}

}  // namespace
