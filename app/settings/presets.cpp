/*
 * Holds the nine graphics values of the three presets and copies those values between a Settings
 * record and a PresetValues block. classify_preset derives the preset from the values alone:
 * internal_res picks the only candidate, then all nine values must equal that preset's, otherwise
 * the record is custom. refresh_preset stores that result and, for a real preset, also the base.
 * Callers run it after changing any key that is_preset_key lists.
 */
#include "app/settings/presets.h"

#include <algorithm>

namespace zr4app {

namespace {

// Choice indexes: texture filter nearest/bilinear/xbr, output filter
// nearest/linear/fsr, sharpening off/low/medium/high, colour grade
// neutral/vivid/warm/cool.
constexpr std::array<Preset, 3> kPresets{{
    {"original", "Original", {1, false, 0, false, 0, 0, 0, 0, false}},
    {"enhanced", "Enhanced", {4, true, 1, true, 1, 0, 1, 0, false}},
    {"remaster", "Remaster", {8, true, 2, true, 1, 0, 2, 1, true}},
}};

// The same nine fields as PresetValues. A change to any of them means the preset must be derived
// again.
constexpr std::array<std::string_view, 9> kPresetKeys{
    "graphics.internal_res",  "graphics.true_color", "graphics.texture_filter",
    "graphics.precise_geometry", "graphics.output_filter", "graphics.antialiasing",
    "graphics.sharpening",    "graphics.color_grade", "graphics.hd_backgrounds",
};

}  // namespace

// Out-of-range numbers clamp, so kPresetCustom (3) gives Remaster and -1 gives Original.
const Preset& preset_at(int number) { return kPresets[static_cast<size_t>(std::clamp(number, 0, 2))]; }

std::string_view preset_name(int number) {
    if (number < 0 || number > 2) return "Custom";
    return kPresets[static_cast<size_t>(number)].name;
}

PresetValues preset_values_of(const Settings& settings) {
    const GraphicsSettings& g = settings.graphics;
    return {g.internal_res, g.true_color, g.texture_filter, g.precise_geometry, g.output_filter,
            g.antialiasing, g.sharpening, g.color_grade, g.hd_backgrounds};
}

void apply_preset_values(Settings& settings, const PresetValues& v) {
    GraphicsSettings& g = settings.graphics;
    g.internal_res = v.internal_res;
    g.true_color = v.true_color;
    g.texture_filter = v.texture_filter;
    g.precise_geometry = v.precise_geometry;
    g.output_filter = v.output_filter;
    g.antialiasing = v.antialiasing;
    g.sharpening = v.sharpening;
    g.color_grade = v.color_grade;
    g.hd_backgrounds = v.hd_backgrounds;
}

// Any anti-aliasing means custom at once, since all three presets keep it at 0. For example,
// internal_res 4 with Enhanced's other values gives 1, and raising sharpening from 1 to 2 gives 3.
int classify_preset(const Settings& settings) {
    const GraphicsSettings& g = settings.graphics;
    if (g.antialiasing != 0) return kPresetCustom;
    int candidate = g.internal_res == 1 ? kPresetOriginal
                    : g.internal_res == 4 ? kPresetEnhanced
                    : g.internal_res == 8 ? kPresetRemaster
                                          : kPresetCustom;
    if (candidate == kPresetCustom) return kPresetCustom;
    return preset_values_of(settings) == kPresets[static_cast<size_t>(candidate)].values ? candidate : kPresetCustom;
}

int refresh_preset(Settings& settings) {
    const int number = classify_preset(settings);
    settings.graphics.preset = number;
    // Custom leaves the base alone, so the last preset matched or chosen stays recorded.
    if (number != kPresetCustom) settings.graphics.preset_base = number;
    return number;
}

const std::array<std::string_view, 9>& preset_keys() { return kPresetKeys; }

bool is_preset_key(std::string_view key) {
    return std::find(kPresetKeys.begin(), kPresetKeys.end(), key) != kPresetKeys.end();
}

}  // namespace zr4app
