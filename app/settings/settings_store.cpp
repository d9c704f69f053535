/*
 * Keeps the settings in four shapes: `file` is what gets saved, `effective` is what runs,
 * `applied` is the state at startup, and `comparison` holds the user's own look while a preset is
 * shown for comparison. set() checks a value on a scratch copy of the user's look, then writes it
 * into both `effective` and `file`. notify_changes() then diffs the old and new effective
 * settings. It marks rows that need a restart and hands the live rows to the sink in one call.
 * Rows the sink refuses are kept in `pending_restart` until they change again. Saving copies an
 * unreadable file aside first and then writes `file`.
 */
#include "app/settings/settings_store.h"

#include <SDL3/SDL.h>

#include <algorithm>

#include "base/platform.h"
#include "app/settings/presets.h"
#include "app/settings/settings_file.h"

namespace zr4app {

SettingsStore::SettingsStore(Settings file_settings, Settings effective_settings, SettingsSink* sink_,
                             std::filesystem::path path_)
    : file(std::move(file_settings)),
      effective(std::move(effective_settings)),
      applied(effective),
      sink(sink_),
      path(std::move(path_)) {}

// The value is parsed into the scratch copy first, so a refused value leaves `effective`, `file`
// and `comparison` untouched and only fills `result.message`.
SetResult SettingsStore::set(std::string_view key, std::string_view value) {
    SetResult result;
    const SettingInfo* row = find_setting(key);
    if (!row) {
        result.message = "unknown setting " + std::string(key);
        return result;
    }
    // A change made during a comparison applies to the user's own look, not
    // to the preset shown for comparison: restore that look first.
    Settings scratch = comparison ? *comparison : effective;
    if (!parse_setting_value(scratch, *row, value, result.message)) return result;
    // The comparison ends only after the value was accepted: a refused value keeps the compared
    // preset on screen.
    comparison.reset();
    const Settings old = effective;
    effective = std::move(scratch);
    std::string ignored;
    // `file` takes the same text, and its message is dropped because the outcome was already
    // decided on the scratch copy. Command-line overrides stay only in `effective`, since they
    // never pass through here.
    parse_setting_value(file, *row, value, ignored);
    result.ok = true;
    notify_changes(old, result);
    return result;
}

// Each changed row first loses any earlier pending-restart entry for its key, because its fate is
// decided again now. Rows marked `restart` set restart_needed, and the rest are batched for a
// single sink call.
void SettingsStore::notify_changes(const Settings& old, SetResult& result) {
    std::vector<const SettingInfo*> live;
    for (const SettingInfo* row : diff_settings(old, effective)) {
        auto waiting = std::find(pending_restart.begin(), pending_restart.end(), row->key);
        if (waiting != pending_restart.end()) pending_restart.erase(waiting);
        if (row->restart) {
            result.restart_needed = true;
        } else {
            live.push_back(row);
        }
    }
    // With no sink, live rows are neither applied nor recorded as pending.
    if (live.empty() || !sink) return;
    // The sink reports only all-or-nothing, so every row of a refused batch counts as waiting for
    // a restart.
    if (!sink->apply(effective, live)) {
        for (const SettingInfo* row : live) pending_restart.emplace_back(row->key);
        result.restart_needed = true;
    }
}

// Three cases. A comparison is showing: the saved look is restored. The user is not on "original":
// the look is saved and "original" is shown. The user is on "original": the preset numbered
// `comparison_preset` is shown with no snapshot, so the next toggle takes the second branch and
// returns to "original". None of this touches `file`. Returns the label for the shown preset.
std::string SettingsStore::toggle_comparison() {
    const Settings old = effective;
    SetResult result;
    std::string ignored;
    // Relies on "graphics.preset" being in the setting table; the pointer is not checked.
    const SettingInfo& preset = *find_setting("graphics.preset");
    if (comparison) {
        effective = std::move(*comparison);
        comparison.reset();
    } else if (effective.graphics.preset != kPresetOriginal) {
        comparison = effective;
        parse_setting_value(effective, preset, "original", ignored);
    } else {
        parse_setting_value(effective, preset, preset_at(effective.graphics.comparison_preset).key, ignored);
    }
    notify_changes(old, result);
    return preset_label(*this);
}

// Indices 0 to 2 select the preset at that index by its key; any other index, for example 5 or -1,
// selects "custom". It goes through set(), so the choice is saved and reaches the sink like any
// other change.
SetResult SettingsStore::select_preset(int index) {
    return set("graphics.preset", index >= 0 && index <= 2 ? preset_at(index).key : std::string_view("custom"));
}

// Restart rows that differ from the startup state come first, then sink-refused keys not already
// listed. A restart row set back to its startup value drops out, because the diff no longer
// reports it.
std::vector<std::string> SettingsStore::pending_restart_keys() const {
    std::vector<std::string> keys;
    for (const SettingInfo* row : diff_settings(applied, effective))
        if (row->restart) keys.emplace_back(row->key);
    for (const std::string& key : pending_restart)
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    return keys;
}

bool SettingsStore::save(std::string& error) {
    // An empty path means there is no settings file, and that counts as a successful save.
    if (path.empty()) return true;
    // The copy of an unreadable file must succeed before anything is written over it.
    if (!keep_unreadable_settings(path, keep_unreadable, error)) return false;
    return save_settings(path, file, error);
}

bool SettingsStore::save_and_report(const std::function<void(const std::string&)>& show) {
    std::string error;
    if (save(error)) {
        reported_save_error.clear();
        return true;
    }
    // Only an identical error text is suppressed; a different failure is reported again.
    if (error == reported_save_error) return false;
    reported_save_error = error;
    const std::string line = "settings: " + error;
    SDL_Log("%s", line.c_str());
    if (show) show(line);
    return false;
}

bool keep_unreadable_settings(const std::filesystem::path& path, bool& keep_unreadable, std::string& error) {
    if (!keep_unreadable) return true;
    std::filesystem::path bad = path;
    // `+=` appends to the whole name, so "settings.toml" becomes "settings.toml.bad".
    bad += ".bad";
    std::error_code ec;
    std::filesystem::copy_file(path, bad, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        error = "cannot keep the unreadable settings as " + path_to_utf8(bad) + ": " + ec.message() + "; " +
                path_to_utf8(path) + " is left as it is";
        return false;
    }
    SDL_Log("settings: kept the unreadable settings as %s", path_to_utf8(bad).c_str());
    // The flag is cleared only after a successful copy, so a failed copy is tried again at the
    // next save.
    keep_unreadable = false;
    return true;
}

std::string preset_label(const SettingsStore& store) {
    const GraphicsSettings& g = store.effective.graphics;
    // A custom look names the preset it was derived from, as "Custom (<name of preset_base>)".
    if (g.preset == kPresetCustom) return "Custom (" + std::string(preset_name(g.preset_base)) + ")";
    return std::string(preset_name(g.preset));
}

}  // namespace zr4app
