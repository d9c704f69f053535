// The in-game settings page as data: its fixed list of entries in four
// groups, the text each entry shows in the game's font, how left and right
// step a value, the reset of the controls and the encoding of text into the
// game's character codes. It works on a settings record (the "view": the
// store's settings with the page's pending changes applied) and never touches
// guest memory or the settings store.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/settings/settings.h"

namespace zr4app {
struct MonitorList;
}

namespace zr4app::ingame {

enum EntryKind : int32_t { kEntrySetting = 0, kEntryBinding = 1, kEntryResetControls = 2, kEntryResolution = 3 };

struct PageEntry {
    const SettingInfo* setting = nullptr;  // null for the other kinds
    std::string label;
    int32_t step = 0;   // step of an int setting
    int32_t group = 0;  // 0 Graphics, 1 Audio, 2 Controls, 3 Gameplay
    int32_t kind = kEntrySetting;
    uint8_t action = 0;  // control action of a binding entry
};

struct PageRow {
    std::string_view key;
    std::string_view label;
    int32_t step;
};

// The short labels and steps of the settings the page shows, in page order.
extern const PageRow page_rows[39];

// What the page needs beyond the settings, gathered afresh for every use.
struct PageStatus {
    uint32_t prompt_family = 1;
    uint16_t capture = 0;  // low byte: action being captured; high byte 1 while a capture runs
    const MonitorList* monitors = nullptr;
    bool adaptive_vsync = false;
    bool hdr_available = false;

    bool capturing() const { return (capture >> 8) == 1; }
};

using Change = std::pair<std::string, std::string>;  // key, value text
using Changes = std::vector<Change>;

struct GroupBounds {
    size_t first = 0;
    size_t count = 0;
};

const std::vector<PageEntry>& page_entries();
std::string_view group_name(int32_t group);
GroupBounds group_bounds(size_t index);
size_t step_group(size_t index, int direction);

std::string value_text(const Settings& view, const PageEntry& entry, const PageStatus& status);
std::string row_text(const Settings& view, const PageEntry& entry, const PageStatus& status);
std::string stepped_value(const Settings& view, const PageEntry& entry, int direction, const PageStatus& status);
Changes stepped_resolution(const Settings& view, const PageStatus& status, int direction);
Changes control_defaults();

// Text as the game's character codes, ending in one 0 byte.
std::vector<uint8_t> encode_game_text(std::string_view text);
std::vector<uint8_t> encode_pieces(std::span<const std::string> pieces);

// Applies changes to a settings record in order; values that do not parse
// are skipped.
void apply_changes(Settings& settings, std::span<const Change> changes);

}  // namespace zr4app::ingame
