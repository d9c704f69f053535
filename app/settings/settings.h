// Every user setting, described once by a row of one constant table and held
// once in a typed field of the settings record. Everything that handles
// settings by key (the settings file, command-line overrides, presets, the
// in-game page) goes through the table.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/settings_record.h"

namespace zr4app {

enum class SettingSection : uint32_t { graphics = 0, audio = 1, controls = 2, system = 3, gameplay = 4 };
enum class SettingKind : uint32_t { boolean = 0, integer = 1, choice = 2, string = 3 };

struct SettingInfo {
    std::string_view key;
    std::string_view label;
    std::string_view help;
    SettingSection section;
    SettingKind kind;
    uint32_t restart;
    int32_t minimum;
    int32_t maximum;
    std::span<const std::string_view> choices;
    bool hidden;
    // The row's field in a record: bool*, int32_t* or std::string* by kind.
    void* (*field)(Settings&);

    bool& as_bool(Settings& s) const { return *static_cast<bool*>(field(s)); }
    int32_t& as_int(Settings& s) const { return *static_cast<int32_t*>(field(s)); }
    std::string& as_string(Settings& s) const { return *static_cast<std::string*>(field(s)); }
};

inline constexpr size_t kSettingCount = 72;

std::span<const SettingInfo> setting_infos();
const SettingInfo* find_setting(std::string_view key);
std::string_view section_name(uint32_t section);
std::string format_setting_value(const Settings& settings, const SettingInfo& row);
bool parse_setting_value(Settings& settings, const SettingInfo& row, std::string_view text, std::string& error);
std::vector<const SettingInfo*> diff_settings(const Settings& a, const Settings& b);

}  // namespace zr4app
