// Prints how long the frame-statistics report takes over 4 million samples
// per series, and how long a settings file takes to save and load.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <unistd.h>

#include "app/video/frame_stats.h"
#include "app/settings/settings_file.h"

namespace {

// Measures from the steady clock, which only moves forward, so a change to the system clock during
// a run cannot skew the timings.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    zr4app::FrameStats stats;
    std::mt19937_64 random(1);
    for (const char* name : {"emu", "present", "sleep", "host"}) {
        // The series is filled directly through the reference that series() returns, and the
        // reserve keeps the four-million-element fill from reallocating; each sample is below
        // 40,000,000.
        std::vector<int64_t>& s = stats.series(name);
        s.reserve(4'000'000);
        for (int i = 0; i < 4'000'000; ++i) s.push_back(static_cast<int64_t>(random() % 40'000'000));
    }
    auto start = std::chrono::steady_clock::now();
    const std::string report = stats.report();
    std::printf("frame stats report, 4 series x 4,000,000 samples: %.3f s\n%s", seconds_since(start), report.c_str());

    // The pid in the directory name keeps concurrent runs apart, and the remove_all at the end
    // deletes that whole directory through parent_path.
    const auto path = std::filesystem::temp_directory_path() / ("zr4-bench-settings-" + std::to_string(::getpid())) /
                      "settings.toml";
    zr4app::Settings settings;
    std::string error;
    constexpr int kRounds = 200;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) zr4app::save_settings(path, settings, error);
    // The figures are per round: for example, 0.4 s over the 200 rounds prints as 2.000 ms.
    const double save = seconds_since(start) / kRounds;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        zr4app::SettingsLoadReport r;
        // Each load is assigned back to settings.
        settings = zr4app::load_settings(path, r);
    }
    const double load = seconds_since(start) / kRounds;
    std::printf("settings save (synced to disk): %.3f ms, load: %.3f ms\n", save * 1e3, load * 1e3);
    std::filesystem::remove_all(path.parent_path());
    return 0;
}
