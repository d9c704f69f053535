// The settings of a running game: what the file holds, what the running
// system uses (the file plus command-line overrides plus live changes), and
// what the process started with. Every change while the game runs goes
// through set(), which hands the rows that can change live to the sink and
// remembers the ones that wait for a restart.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/settings.h"

namespace zr4app {

// Where setting changes reach the running system. False: not every change
// could be applied while the game runs.
class SettingsSink {
public:
    virtual ~SettingsSink() = default;
    virtual bool apply(const Settings& settings, std::span<const SettingInfo* const> rows) = 0;
};

struct SetResult {
    bool ok = false;
    std::string message;
    bool restart_needed = false;
};

class SettingsStore {
public:
    SettingsStore(Settings file_settings, Settings effective_settings, SettingsSink* sink, std::filesystem::path path);

    SetResult set(std::string_view key, std::string_view value);
    void notify_changes(const Settings& old, SetResult& result);
    std::string toggle_comparison();
    SetResult select_preset(int index);
    std::vector<std::string> pending_restart_keys() const;
    bool save(std::string& error);
    // Saves after a change made while the game runs. A failure is logged as
    // "settings: <error>" and the same line goes to `show` (when set), but
    // only once while the same error repeats, since the callers save after
    // every change. A successful save forgets the error.
    bool save_and_report(const std::function<void(const std::string&)>& show);

    Settings file;
    Settings effective;
    Settings applied;
    SettingsSink* sink = nullptr;
    std::filesystem::path path;
    std::optional<Settings> comparison;
    std::vector<std::string> pending_restart;
    // Set when the file at `path` could not be read or parsed: the first save
    // copies it to "<path>.bad" before replacing it (see below).
    bool keep_unreadable = false;
    // The save error reported last; empty after a successful save.
    std::string reported_save_error;
};

// Before the first write over a settings file that could not be read or
// parsed (`keep_unreadable` set): copies the user's bytes to "<path>.bad",
// replacing an older copy, logs that and clears the flag. False with the
// reason in `error` when the copy fails; the caller then writes nothing, so
// the file stays as the user left it.
bool keep_unreadable_settings(const std::filesystem::path& path, bool& keep_unreadable, std::string& error);

std::string preset_label(const SettingsStore& store);

}  // namespace zr4app
