// How setting changes reach the running game: the settings store's sink and
// the one dispatch that knows which part of the system each setting touches.
// Also the small text sinks through which other parts hand log lines and
// on-screen messages to the program.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "app/settings/settings.h"
#include "app/settings/settings_store.h"

namespace zr4app {

class AudioOut;
namespace input {
class HostInput;
}

// Forwards to `callback`, which the program sets once the audio output, the
// input and the in-game layer exist. Calling apply before that is a
// programming error (std::bad_function_call).
class LiveSink : public SettingsSink {
public:
    bool apply(const Settings& settings, std::span<const SettingInfo* const> rows) override {
        return callback(settings, rows);
    }

    std::function<bool(const Settings&, std::span<const SettingInfo* const>)> callback;
};

// What live changes act on. Window and presenter work is reached through
// callbacks so this compiles without them; an empty callback is skipped.
struct LiveTargets {
    AudioOut* audio = nullptr;
    // Writes audio.music_volume and audio.sfx_volume into the SPU's voice groups.
    std::function<void()> apply_group_volumes;
    input::HostInput* input = nullptr;
    // Applies the display mode and size to the window, then re-reads the
    // display facts (display list, refresh rate, HDR).
    std::function<void(const Settings&)> apply_window;
    // Applies precise geometry, then configures the presenter; false when the
    // presenter rejected the configuration.
    std::function<bool(const Settings&)> reconfigure;
};

// True when every change was applied live; false only when the presenter
// rejected its new configuration.
bool apply_live_settings(LiveTargets& targets, const Settings& settings, std::span<const SettingInfo* const> rows);

// The game speed factor of a gameplay.game_speed index (1.0 for "1x" to 4.0
// for "4x"; indexes outside are clamped).
double game_speed_factor(int32_t index);

using TextSink = std::function<void(const std::string&)>;
// Logs a line of the guest's console as "[game] ...".
TextSink console_sink(TextSink log);
// True when the disc at the UTF-8 path is the supported release.
std::function<bool(const std::string&)> disc_test();

}  // namespace zr4app
