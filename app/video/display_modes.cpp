/*
 * Builds the resolution and fullscreen-mode lists shown to the user, finds the entry closest to a
 * current setting, and provides the labels and the gamma and brightness math. Sizes are ordered by
 * area, then width. Modes are ordered by size, then refresh, which is held in hundredths of a
 * hertz and compared for duplicates in whole hertz.
 */
#include "app/video/display_modes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zr4app {

namespace {

// Candidate sizes in 4:3, 16:9 and 16:10 groups; common_resolutions filters and sorts them, so
// their order here does not matter.
constexpr WindowSize kStandardSizes[] = {
    {640, 480},   {800, 600},   {960, 720},   {1024, 768},  {1280, 960},  {1440, 1080}, {1600, 1200},
    {1920, 1440}, {2560, 1920}, {3200, 2400}, {1280, 720},  {1600, 900},  {1920, 1080}, {2560, 1440},
    {3200, 1800}, {3840, 2160}, {1280, 800},  {1440, 900},  {1680, 1050}, {1920, 1200}, {2560, 1600},
};

// Returns the first index of the smallest distance, so ties keep the earlier entry; an empty list
// still yields 0.
template <typename T, typename Distance>
size_t nearest_index(const std::vector<T>& list, Distance distance) {
    size_t best = 0;
    for (size_t i = 1; i < list.size(); ++i)
        if (distance(list[i]) < distance(list[best])) best = i;
    return best;
}

}  // namespace

int64_t size_area(WindowSize size) { return int64_t(size.w) * size.h; }

// 1280x720 (921600) sorts before 1280x800 (1024000); with equal areas, as with 1440x640, the
// narrower comes first.
bool size_less(WindowSize a, WindowSize b) {
    if (size_area(a) != size_area(b)) return size_area(a) < size_area(b);
    return a.w < b.w;
}

std::vector<WindowSize> common_resolutions(WindowSize limit, WindowSize current) {
    std::vector<WindowSize> list;
    for (WindowSize s : kStandardSizes)
        if (s.w <= limit.w && s.h <= limit.h) list.push_back(s);
    // The current size is added when it is not a listed one, even if it exceeds limit.
    if (current.w > 0 && current.h > 0 && std::find(list.begin(), list.end(), current) == list.end())
        list.push_back(current);
    std::stable_sort(list.begin(), list.end(), size_less);
    return list;
}

size_t nearest_size_index(const std::vector<WindowSize>& list, WindowSize target) {
    return nearest_index(list, [&](WindowSize s) {
        // Target 1366x768 (1049088) against 1280x800 scores 25088+86=25174, while 1280x720 scores
        // 127488+86, so 1280x800 wins.
        return std::llabs(size_area(s) - size_area(target)) + std::llabs(int64_t(s.w) - target.w);
    });
}

std::vector<ModeEntry> fullscreen_modes(const std::vector<ModeEntry>& modes) {
    std::vector<ModeEntry> kept;
    for (const ModeEntry& m : modes) {
        // Modes under 640x480 are dropped. Duplicates keep the first seen, e.g. 5994 and 6000 both
        // round to 60 Hz.
        if (m.width < 640 || m.height < 480) continue;
        const bool duplicate = std::any_of(kept.begin(), kept.end(), [&](const ModeEntry& k) {
            return k.width == m.width && k.height == m.height && centihz_to_hz(k.refresh) == centihz_to_hz(m.refresh);
        });
        if (!duplicate) kept.push_back(m);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const ModeEntry& a, const ModeEntry& b) {
        const WindowSize sa{a.width, a.height}, sb{b.width, b.height};
        if (size_less(sa, sb)) return true;
        if (size_less(sb, sa)) return false;
        return a.refresh < b.refresh;
    });
    return kept;
}

size_t nearest_mode_index(const std::vector<ModeEntry>& list, const ModeEntry& target) {
    const int64_t area = int64_t(target.width) * target.height;
    return nearest_index(list, [&](const ModeEntry& m) {
        // With the 100000 weight, any area difference outweighs a refresh gap under 1000 Hz.
        return std::llabs(int64_t(m.width) * m.height - area) * 100000 + std::llabs(int64_t(m.refresh) - target.refresh);
    });
}

std::string size_text(WindowSize size) { return std::to_string(size.w) + "x" + std::to_string(size.h); }

std::string mode_text(const ModeEntry& mode) {
    return size_text({mode.width, mode.height}) + " " + std::to_string(centihz_to_hz(mode.refresh));
}

// Rounds to the nearest hertz, e.g. 5994 gives 60 and 14950 gives 150.
int32_t centihz_to_hz(int32_t centihz) { return (centihz + 50) / 100; }

// Gamma 100 maps to 1.0; brightness 20 adds 0.1.
float gamma_factor(int32_t percent) { return static_cast<float>(percent) / 100.0f; }
float brightness_offset(int32_t value) { return static_cast<float>(value) / 200.0f; }

// x 0.25 with gamma 2 gives 0.5, plus offset 0.1 gives 0.6; the input and the result are both
// clamped to 0..1.
float gamma_curve(float x, float gamma, float offset) {
    return std::clamp(std::pow(std::clamp(x, 0.0f, 1.0f), 1.0f / gamma) + offset, 0.0f, 1.0f);
}

}  // namespace zr4app
