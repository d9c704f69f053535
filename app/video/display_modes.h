// The window sizes and exclusive full-screen modes offered to the player, the
// texts that show them, and the gamma and brightness conversions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zr4app {

struct WindowSize {
    int32_t w = 0;
    int32_t h = 0;
    bool operator==(const WindowSize&) const = default;
};

struct ModeEntry {
    int32_t width = 0;
    int32_t height = 0;
    int32_t refresh = 0;  // hundredths of a hertz
    bool operator==(const ModeEntry&) const = default;
};

// Asks for the highest refresh of the nearest size.
inline constexpr int32_t kAnyRefresh = 0x1FFFFFFF;

std::vector<WindowSize> common_resolutions(WindowSize limit, WindowSize current);
int64_t size_area(WindowSize size);
bool size_less(WindowSize a, WindowSize b);
size_t nearest_size_index(const std::vector<WindowSize>& list, WindowSize target);
std::vector<ModeEntry> fullscreen_modes(const std::vector<ModeEntry>& modes);
size_t nearest_mode_index(const std::vector<ModeEntry>& list, const ModeEntry& target);
std::string size_text(WindowSize size);
std::string mode_text(const ModeEntry& mode);
int32_t centihz_to_hz(int32_t centihz);

float gamma_factor(int32_t percent);
float brightness_offset(int32_t value);
float gamma_curve(float x, float gamma, float offset);

}  // namespace zr4app
