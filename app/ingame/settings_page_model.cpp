/*
 * Turns the settings table into the page's entry list and turns entries into the text the page
 * shows and the changes it applies. The list is built once and shared by group navigation, text
 * and stepping. Text functions read a settings view and a status; stepping functions return new
 * value text or key and value changes rather than writing settings, which apply_changes does
 * afterwards. Text for the game's windows is encoded into its character codes and ends with a 0
 * byte.
 */
#include "app/ingame/settings_page_model.h"

#include <algorithm>
#include <array>

#include "app/video/display_modes.h"
#include "app/settings/input_bindings.h"
#include "app/settings/presets.h"
#include "app/video/window.h"

namespace zr4app::ingame {

// Fixes the order, short labels and integer steps of the listed settings; a key that is not found
// or not eligible is skipped, and a listed setting shows this label, not the table's.
const PageRow page_rows[39] = {
    {"graphics.preset", "Preset", 1},
    {"graphics.comparison_preset", "F9 Preset", 1},
    {"graphics.internal_res", "3D Scale", 1},
    {"graphics.true_color", "True Color", 1},
    {"graphics.texture_filter", "Texture", 1},
    {"graphics.precise_geometry", "Precise 3D", 1},
    {"graphics.hd_backgrounds", "HD BG", 1},
    {"graphics.seamless_bg", "Seamless BG", 1},
    {"graphics.output_filter", "Output", 1},
    {"graphics.antialiasing", "AA", 1},
    {"graphics.sharpening", "Sharpen", 1},
    {"graphics.color_grade", "Color", 1},
    {"graphics.crt", "CRT", 1},
    {"graphics.scale_mode", "Scaling", 1},
    {"graphics.widescreen", "Widescreen", 1},
    {"graphics.display_mode", "Display", 1},
    {"graphics.monitor", "Monitor", 1},
    {"graphics.vsync", "VSync", 1},
    {"graphics.frame_pacing", "Pacing", 1},
    {"graphics.show_fps", "Show FPS", 1},
    {"graphics.gamma", "Gamma", 5},
    {"graphics.brightness", "Bright", 5},
    {"graphics.hdr", "HDR", 1},
    {"graphics.hdr_peak_nits", "HDR Peak", 50},
    {"graphics.hdr_paper_white", "HDR White", 10},
    {"audio.mute", "Mute", 1},
    {"audio.volume", "Volume", 10},
    {"audio.music_volume", "Music", 10},
    {"audio.sfx_volume", "Effects", 10},
    {"controls.pad", "Gamepad", 1},
    {"controls.left_stick", "Left Stick", 1},
    {"controls.deadzone", "Deadzone", 5},
    {"controls.prompts", "Prompts", 1},
    {"system.fast_forward_speed", "Fast Forward", 1},
    {"gameplay.encounters", "Encounters", 1},
    {"gameplay.game_speed", "Game Speed", 1},
    {"gameplay.god_mode", "God Mode", 1},
    {"gameplay.xp_multiplier", "XP", 1},
    {"gameplay.text_speed", "Text Speed", 1},
};

namespace {

// display_mode values the page treats specially; any other value shows as Desktop and cannot step
// its resolution.
constexpr int32_t kDisplayWindowed = 0;
constexpr int32_t kDisplayExclusive = 2;
// Used as both size limits for common_resolutions when no monitor information is available.
constexpr int32_t kNoLimit = 16384;

// Only visible settings that need no restart and are not free text can appear and be stepped on
// the page.
bool eligible(const SettingInfo& row) { return !row.hidden && row.restart == 0 && row.kind != SettingKind::string; }

// Sections past the fourth fold into group 3, Gameplay; a section value of 5 gives 3.
int32_t group_of(const SettingInfo& row) { return std::min(static_cast<int32_t>(row.section), 3); }

std::vector<PageEntry> build_entries() {
    std::vector<PageEntry> list;
    auto listed = [&](const SettingInfo* s) {
        return std::any_of(list.begin(), list.end(), [&](const PageEntry& e) { return e.setting == s; });
    };
    // page_rows first, in their order, so they lead within their group after the sort.
    for (const PageRow& row : page_rows) {
        const SettingInfo* s = find_setting(row.key);
        if (s != nullptr && eligible(*s)) list.push_back({s, std::string(row.label), row.step, group_of(*s), kEntrySetting, 0});
    }
    // Then every other eligible setting in table order, with step 1 and its own label; listed
    // keeps a page_rows setting from appearing twice.
    for (const SettingInfo& s : setting_infos())
        if (eligible(s) && !listed(&s)) list.push_back({&s, std::string(s.label), 1, group_of(s), kEntrySetting, 0});

    auto monitor = std::find_if(list.begin(), list.end(),
                                [](const PageEntry& e) { return e.setting != nullptr && e.setting->key == "graphics.monitor"; });
    // Res is inserted right after Monitor before sorting, and both are group 0, so the stable sort
    // keeps Res directly after Monitor.
    if (monitor != list.end()) list.insert(monitor + 1, PageEntry{nullptr, "Res", 0, 0, kEntryResolution, 0});

    // stable_sort orders by group 0 to 3 while keeping page order within each group.
    std::stable_sort(list.begin(), list.end(), [](const PageEntry& a, const PageEntry& b) { return a.group < b.group; });

    std::vector<PageEntry> controls;
    // One binding entry per action, then Reset Controls, all group 2, inserted before the first
    // group 3 entry so they close the Controls group; with no group 3 entry they go at the end.
    for (uint8_t n = 0; n < input::kActionCount; ++n)
        controls.push_back({nullptr, std::string(input::action_label(n)), 0, 2, kEntryBinding, n});
    controls.push_back({nullptr, "Reset Controls", 0, 2, kEntryResetControls, 0});
    auto after = std::find_if(list.begin(), list.end(), [](const PageEntry& e) { return e.group > 2; });
    list.insert(after, controls.begin(), controls.end());
    return list;
}

// True for 1 to 8 characters that are all letters, digits, space, '-', '.', '/' or ':'.
bool short_monitor_name(std::string_view name) {
    if (name.empty() || name.size() > 8) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
               c == '.' || c == '/' || c == ':';
    });
}

// 0 means Auto; other values are 1-based indexes into the monitor list. An index out of range, or
// a name that is too long or has other characters, shows the number: 2 with the name "Monitor10"
// shows "2".
std::string monitor_text(int32_t m, const MonitorList* monitors) {
    if (m == 0) return "Auto";
    if (monitors != nullptr && m >= 1 && static_cast<size_t>(m) <= monitors->monitors.size()) {
        const std::string& name = monitors->monitors[static_cast<size_t>(m) - 1].name;
        if (short_monitor_name(name)) return name;
    }
    return std::to_string(m);
}

// A few words get fixed spellings, any word with a colon stays as it is, a digit followed by 'x'
// becomes e.g. "2X", and any other word only gets a capital first letter, as "linear" gives
// "Linear".
std::string choice_label(std::string_view word) {
    if (word.empty()) return "";
    if (word == "smaa") return "SMAA";
    if (word == "xbr") return "xBR";
    if (word == "fsr") return "FSR";
    if (word == "crt") return "Full";
    if (word.find(':') != std::string_view::npos) return std::string(word);
    if (word == "playstation") return "PlayStation";
    if (word == "unlimited") return "Max";
    if (word.size() == 2 && word[0] >= '0' && word[0] <= '9' && word[1] == 'x') return std::string(1, word[0]) + "X";
    std::string label(word);
    if (label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
    return label;
}

// Compares the first 12 characters, so it matches graphics.hdr and also the peak and paper-white
// rows when HDR is not available.
bool hdr_blocked(const SettingInfo& row, const PageStatus& status) {
    return !status.hdr_available && row.key.substr(0, 12) == "graphics.hdr";
}

const MonitorInfo* monitor_for(const Settings& view, const PageStatus& status) {
    return status.monitors != nullptr ? status.monitors->for_setting(view.graphics.monitor) : nullptr;
}

// An unset width or height means the desktop mode. A size with no refresh takes the highest
// refresh listed for that size: 1920x1080 with modes at 60 and 144 gives 144, and 0 when no mode
// matches.
ModeEntry current_exclusive_mode(const Settings& view, const MonitorInfo& monitor) {
    const GraphicsSettings& g = view.graphics;
    if (g.fullscreen_width <= 0 || g.fullscreen_height <= 0) return monitor.desktop;
    ModeEntry mode{g.fullscreen_width, g.fullscreen_height, g.fullscreen_refresh};
    if (mode.refresh <= 0) {
        mode.refresh = 0;
        for (const ModeEntry& m : monitor.modes)
            if (m.width == mode.width && m.height == mode.height) mode.refresh = std::max(mode.refresh, m.refresh);
    }
    return mode;
}

// Windowed shows the window size, exclusive shows the mode plus "Hz" when a monitor is known, and
// every other case shows Desktop.
std::string resolution_text(const Settings& view, const PageStatus& status) {
    const GraphicsSettings& g = view.graphics;
    if (g.display_mode == kDisplayWindowed) return size_text({g.window_width, g.window_height});
    if (g.display_mode == kDisplayExclusive)
        if (const MonitorInfo* monitor = monitor_for(view, status))
            return mode_text(current_exclusive_mode(view, *monitor)) + "Hz";
    return "Desktop";
}

std::string int_text(const Settings& view, const SettingInfo& row, const PageStatus& status) {
    const int32_t v = row.as_int(const_cast<Settings&>(view));
    if (row.key == "graphics.internal_res") return std::to_string(v) + "X";
    // Gamma is held in hundredths: 220 gives "2.20" and 105 gives "1.05".
    if (row.key == "graphics.gamma") {
        const int32_t frac = v % 100;
        return std::to_string(v / 100) + "." + (frac < 10 ? "0" : "") + std::to_string(frac);
    }
    // Positive brightness gets a plus sign: 5 gives "+5", 0 gives "0".
    if (row.key == "graphics.brightness") return (v > 0 ? "+" : "") + std::to_string(v);
    if (row.key == "graphics.monitor") return monitor_text(v, status.monitors);
    return std::to_string(v);
}

}  // namespace

// Built on the first call as a function-local static and then shared by every caller.
const std::vector<PageEntry>& page_entries() {
    static const std::vector<PageEntry> entries = build_entries();
    return entries;
}

std::string_view group_name(int32_t group) {
    static constexpr std::array<std::string_view, 4> kNames{"Graphics", "Audio", "Controls", "Gameplay"};
    // Groups outside 0 to 3 give an empty name.
    return group >= 0 && group <= 3 ? kNames[static_cast<size_t>(group)] : std::string_view();
}

// Scans back and forward from index while neighbors share its group; the sort keeps each group
// contiguous. An index past the end gives count 0. If index 5 lies in a group spanning entries 0
// to 29, the result is first 0, count 30.
GroupBounds group_bounds(size_t index) {
    const std::vector<PageEntry>& list = page_entries();
    if (index >= list.size()) return {index, 0};
    const int32_t group = list[index].group;
    size_t first = index, last = index;
    while (first > 0 && list[first - 1].group == group) --first;
    while (last + 1 < list.size() && list[last + 1].group == group) ++last;
    return {first, last - first + 1};
}

// Returns the first index of the next or previous group with wrap-around: forward from the last
// group gives 0, backward from the first gives the start of the last group; any direction not
// above 0 moves back.
size_t step_group(size_t index, int direction) {
    const std::vector<PageEntry>& list = page_entries();
    const GroupBounds b = group_bounds(index);
    if (direction > 0) {
        const size_t next = b.first + b.count;
        return next >= list.size() ? 0 : next;
    }
    if (b.first == 0) return group_bounds(list.size() - 1).first;
    return group_bounds(b.first - 1).first;
}

std::string value_text(const Settings& view, const PageEntry& entry, const PageStatus& status) {
    switch (entry.kind) {
    case kEntrySetting: {
        const SettingInfo& row = *entry.setting;
        if (hdr_blocked(row, status)) return "N/A";
        const std::string text = format_setting_value(view, row);
        switch (row.kind) {
        case SettingKind::boolean: return text == "true" ? "On" : "Off";
        case SettingKind::integer: return int_text(view, row, status);
        case SettingKind::choice: return choice_label(text);
        case SettingKind::string: return text;
        }
        return text;
    }
    case kEntryBinding: {
        // While a capture runs, only the entry whose action matches the capture's low byte shows
        // "Press key".
        if (status.capturing() && (status.capture & 0xFF) == entry.action) return "Press key";
        const input::Bindings bindings = input::bindings_from_settings(view.controls.bindings);
        return input::binding_label(bindings[entry.action], status.prompt_family);
    }
    case kEntryResetControls: return "";
    case kEntryResolution: return resolution_text(view, status);
    }
    return "";
}

std::string row_text(const Settings& view, const PageEntry& entry, const PageStatus& status) {
    // Reset Controls shows its label alone, and the resolution entry in exclusive mode with a
    // known monitor shows the bare mode without the "Res: " prefix.
    if (entry.kind == kEntryResetControls) return entry.label;
    if (entry.kind == kEntryResolution && view.graphics.display_mode == kDisplayExclusive && monitor_for(view, status))
        return value_text(view, entry, status);
    return entry.label + ": " + value_text(view, entry, status);
}

// Returns the new value as text for the caller to apply, or an empty string when the entry cannot
// step or the value would not change.
std::string stepped_value(const Settings& view, const PageEntry& entry, int direction, const PageStatus& status) {
    if (entry.kind != kEntrySetting || entry.setting == nullptr) return "";
    const SettingInfo& row = *entry.setting;
    if (hdr_blocked(row, status)) return "";
    Settings& v = const_cast<Settings&>(view);  // only read through the row accessors
    switch (row.kind) {
    case SettingKind::boolean: return format_setting_value(view, row) == "true" ? "false" : "true";
    case SettingKind::integer: {
        const int64_t d = row.as_int(v);
        // The upper bound is the row maximum, lowered to the monitor count for graphics.monitor
        // but never below the current value. Maximum 8, 2 monitors, current 2, step +1: upper is
        // 2, n is 3 and clamps to 2, equal to the current value, so the result is empty.
        int64_t limit = row.maximum;
        if (row.key == "graphics.monitor" && status.monitors != nullptr)
            limit = static_cast<int64_t>(status.monitors->monitors.size());
        const int64_t upper = std::min<int64_t>(std::max(limit, d), row.maximum);
        int64_t n = d + int64_t(direction) * entry.step;
        if (n > upper)
            n = upper;
        else if (n < row.minimum)
            n = row.minimum;
        return n == d ? "" : std::to_string(n);
    }
    case SettingKind::choice: {
        if (row.key == "graphics.preset") {
            // Cycles among the first three presets, a custom preset stepping from its base: base 2
            // with +1 gives (1+2+3)%3 = 0, and 0 with -1 gives 2.
            const int32_t p = view.graphics.preset == kPresetCustom ? view.graphics.preset_base : view.graphics.preset;
            const int next = ((direction + p + 3) % 3 + 3) % 3;
            return std::string(preset_at(next).key);
        }
        int64_t count = static_cast<int64_t>(row.choices.size());
        // Without adaptive vsync only the first two choices are offered.
        if (row.key == "graphics.vsync" && !status.adaptive_vsync) count = std::min<int64_t>(count, 2);
        if (count <= 0) return "";
        const std::string word = format_setting_value(view, row);
        const auto at = std::find(row.choices.begin(), row.choices.end(), word);
        const int64_t c = at == row.choices.end() ? -1 : at - row.choices.begin();
        // A current word not among the choices counts as index 0; with 3 choices, index 2 and +1
        // gives (2+1+3)%3 = 0, wrapping to the first.
        const int64_t next = ((std::max<int64_t>(c, 0) + direction + count) % count + count) % count;
        return std::string(row.choices[static_cast<size_t>(next)]);
    }
    case SettingKind::string: return "";
    }
    return "";
}

// Moves one place from the nearest entry of the mode or size list, with no wrap: a step past
// either end returns no changes. Exclusive mode changes width, height and refresh together,
// windowed mode width and height, and other modes nothing.
Changes stepped_resolution(const Settings& view, const PageStatus& status, int direction) {
    const GraphicsSettings& g = view.graphics;
    const MonitorInfo* monitor = monitor_for(view, status);
    if (g.display_mode == kDisplayExclusive) {
        if (monitor == nullptr) return {};
        const std::vector<ModeEntry> modes = fullscreen_modes(monitor->modes);
        if (modes.empty()) return {};
        const int64_t i = static_cast<int64_t>(nearest_mode_index(modes, current_exclusive_mode(view, *monitor))) + direction;
        if (i < 0 || i >= static_cast<int64_t>(modes.size())) return {};
        const ModeEntry& m = modes[static_cast<size_t>(i)];
        return {{"graphics.fullscreen_width", std::to_string(m.width)},
                {"graphics.fullscreen_height", std::to_string(m.height)},
                {"graphics.fullscreen_refresh", std::to_string(m.refresh)}};
    }
    if (g.display_mode != kDisplayWindowed) return {};
    const WindowSize limit = monitor != nullptr ? WindowSize{monitor->usable_width, monitor->usable_height}
                                                : WindowSize{kNoLimit, kNoLimit};
    const WindowSize current{g.window_width, g.window_height};
    const std::vector<WindowSize> sizes = common_resolutions(limit, current);
    if (sizes.empty()) return {};
    const int64_t i = static_cast<int64_t>(nearest_size_index(sizes, current)) + direction;
    if (i < 0 || i >= static_cast<int64_t>(sizes.size())) return {};
    const WindowSize& s = sizes[static_cast<size_t>(i)];
    return {{"graphics.window_width", std::to_string(s.w)}, {"graphics.window_height", std::to_string(s.h)}};
}

Changes control_defaults() {
    // A default-constructed Settings supplies the values; every setting in the controls section is
    // reset through its text form.
    const Settings defaults;
    Changes changes;
    for (const SettingInfo& row : setting_infos())
        if (row.section == SettingSection::controls)
            changes.emplace_back(std::string(row.key), format_setting_value(defaults, row));
    return changes;
}

namespace {

// Each digit and letter becomes one byte at a fixed offset for its range; the apostrophe and '-',
// '.', '/' and ':' become two bytes starting with 1, and any other character, space included,
// becomes the pair 1, 1.
void encode_into(std::vector<uint8_t>& out, std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<uint8_t>(ch);
        if (c >= '0' && c <= '9') {
            out.push_back(static_cast<uint8_t>(c - 44));
        } else if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<uint8_t>(c - 51));
        } else if (c >= 'a' && c <= 'z') {
            out.push_back(static_cast<uint8_t>(c - 57));
        } else {
            out.push_back(1);
            switch (c) {
            case '\'': out.push_back(19); break;
            case '-': out.push_back(26); break;
            case '.': out.push_back(5); break;
            case '/': out.push_back(15); break;
            case ':': out.push_back(7); break;
            default: out.push_back(1); break;
            }
        }
    }
}

}  // namespace

std::vector<uint8_t> encode_game_text(std::string_view text) {
    std::vector<uint8_t> out;
    encode_into(out, text);
    out.push_back(0);
    return out;
}

// Pieces are joined with no separator and a single 0 at the very end, not after each piece.
std::vector<uint8_t> encode_pieces(std::span<const std::string> pieces) {
    std::vector<uint8_t> out;
    for (const std::string& piece : pieces) encode_into(out, piece);
    out.push_back(0);
    return out;
}

// Keys with no setting row are skipped; changes apply in order, so a later change to the same key
// wins.
void apply_changes(Settings& settings, std::span<const Change> changes) {
    std::string error;
    for (const Change& change : changes)
        if (const SettingInfo* row = find_setting(change.first)) parse_setting_value(settings, *row, change.second, error);
}

}  // namespace zr4app::ingame
