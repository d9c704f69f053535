/*
 * Collects named lists of frame times and prints one summary line per list in the order the names
 * were first used. Percentiles use the nearest-rank rule on a copy, so the stored order still
 * gives the index of the worst frame.
 */
#include "app/video/frame_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zr4app {

int64_t FrameStats::Series::percentile(double q) const {
    const size_t n = samples.size();
    if (n == 0) return 0;
    q = std::clamp(q, 0.0, 1.0);
    // Nearest rank: n=10 and q=0.95 give k=10, index 9, the largest; q=0.5 gives index 4; an empty
    // list gives 0.
    const size_t k = static_cast<size_t>(std::ceil(static_cast<double>(n) * q));
    const size_t index = k == 0 ? 0 : k - 1;
    std::vector<int64_t> copy = samples;
    std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(index), copy.end());
    return copy[index];
}

int64_t FrameStats::Series::max_sample() const { return samples.empty() ? 0 : samples[max_index()]; }

size_t FrameStats::Series::max_index() const {
    size_t best = 0;
    // Strict comparison keeps the first of equal maxima; an empty list gives index 0.
    for (size_t i = 1; i < samples.size(); ++i)
        if (samples[i] > samples[best]) best = i;
    return best;
}

size_t FrameStats::Series::count_over(int64_t threshold) const {
    return static_cast<size_t>(std::count_if(samples.begin(), samples.end(), [&](int64_t s) { return s > threshold; }));
}

std::vector<int64_t>& FrameStats::series(std::string_view name) {
    for (Series& s : all)
        if (s.name == name) return s.samples;
    // Adding a name can move every Series in all, so a reference returned earlier should not be
    // held across a call that adds one.
    all.push_back(Series{std::string(name), {}});
    return all.back().samples;
}

std::string FrameStats::report() const {
    std::string out;
    for (const Series& s : all) {
        char line[200];
        // Thresholds are in nanoseconds: 16,700,000 and 33,000,000; a line longer than the buffer
        // is cut by snprintf.
        std::snprintf(line, sizeof line,
                      "  frame-stats %-8s n=%zu p50 %.2f p95 %.2f p99 %.2f max %.2f ms (frame %zu), over 16.7 ms: %zu, "
                      "over 33 ms: %zu\n",
                      s.name.c_str(), s.samples.size(), static_cast<double>(s.percentile(0.5)) / 1e6,
                      static_cast<double>(s.percentile(0.95)) / 1e6, static_cast<double>(s.percentile(0.99)) / 1e6,
                      static_cast<double>(s.max_sample()) / 1e6, s.max_index(), s.count_over(16700000),
                      s.count_over(33000000));
        out += line;
    }
    return out;
}

}  // namespace zr4app
