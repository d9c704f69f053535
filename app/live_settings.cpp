/*
 * Routes each changed setting row to the part of the program it affects, and builds small
 * callbacks for game log lines and disc checks. apply_live_settings makes one pass over the rows,
 * applying audio and input changes at once and gathering window and presenter work into two flags.
 * Each flagged action then runs at most once after the loop, so many changed rows cost one window
 * update and one reconfigure.
 */
#include "app/live_settings.h"

#include <algorithm>

#include "app/audio_out.h"
#include "app/prepare/disc_check.h"
#include "app/host_input.h"
#include "base/platform.h"

namespace zr4app {

// Index 0 gives 1.0 and 3 gives 4.0; -1 clamps to 1.0 and 9 to 4.0.
double game_speed_factor(int32_t index) { return 1.0 + std::clamp(index, 0, 3); }

bool apply_live_settings(LiveTargets& targets, const Settings& settings, std::span<const SettingInfo* const> rows) {
    bool window_change = false;
    bool reconfigure = false;
    bool result = true;
    for (const SettingInfo* row : rows) {
        const std::string_view key = row->key;
        // Window and display-mode keys are checked before the general graphics branch, so they
        // move the window without reconfiguring the presenter.
        if (key == "graphics.monitor" || key == "graphics.display_mode" || key.starts_with("graphics.window_") ||
            key.starts_with("graphics.fullscreen_")) {
            window_change = true;
        } else if (key == "audio.mute") {
            if (targets.audio) targets.audio->set_mute(settings.audio.mute);
        } else if (key == "audio.volume") {
            if (targets.audio) targets.audio->set_volume(settings.audio.volume);
        } else if (key == "audio.device") {
            if (targets.audio) targets.audio->set_device(settings.audio.device);
        } else if (key == "audio.music_volume" || key == "audio.sfx_volume") {
            if (targets.apply_group_volumes) targets.apply_group_volumes();
        } else if (key == "gameplay.game_speed") {
            // Game speed changes the audio playback speed and also needs a reconfigure.
            if (targets.audio) targets.audio->set_speed(game_speed_factor(settings.gameplay.game_speed));
            reconfigure = true;
        } else if (key.starts_with("controls.")) {
            if (targets.input) targets.input->reload_bindings();
        } else if (key.starts_with("graphics.")) {
            reconfigure = true;
        }
    }
    if (window_change && targets.apply_window) targets.apply_window(settings);
    // result stays true unless reconfigure runs and returns false.
    if (reconfigure && targets.reconfigure) result = targets.reconfigure(settings);
    return result;
}

TextSink console_sink(TextSink log) {
    // The lambda takes ownership of the log sink by moving it in.
    return [log = std::move(log)](const std::string& line) { log("[game] " + line); };
}

std::function<bool(const std::string&)> disc_test() {
    return [](const std::string& path) {
        // True only when identify_disc reports the disc at the path as supported against the
        // expected disc.
        return zr4setup::identify_disc(path_from_utf8(path), zr4setup::expected_disc()).code == zr4setup::kDiscSupported;
    };
}

}  // namespace zr4app
