// Visual presets: one step that sets nine graphics settings together. The
// preset a record shows is derived from those nine values, never taken from
// what was asked for, so a record whose values match no preset is "custom".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "app/settings/settings_record.h"

namespace zr4app {

struct PresetValues {
    int32_t internal_res = 1;
    bool true_color = false;
    int32_t texture_filter = 0;
    bool precise_geometry = false;
    int32_t output_filter = 0;
    int32_t antialiasing = 0;
    int32_t sharpening = 0;
    int32_t color_grade = 0;
    bool hd_backgrounds = false;

    bool operator==(const PresetValues&) const = default;
};

struct Preset {
    std::string_view key;
    std::string_view name;
    PresetValues values;
};

inline constexpr int kPresetOriginal = 0;
inline constexpr int kPresetEnhanced = 1;
inline constexpr int kPresetRemaster = 2;
inline constexpr int kPresetCustom = 3;

const Preset& preset_at(int number);
std::string_view preset_name(int number);
PresetValues preset_values_of(const Settings& settings);
void apply_preset_values(Settings& settings, const PresetValues& values);
int classify_preset(const Settings& settings);
int refresh_preset(Settings& settings);
const std::array<std::string_view, 9>& preset_keys();
bool is_preset_key(std::string_view key);

}  // namespace zr4app
