// Per-frame timing series (in nanoseconds) and the report printed at the end
// of a run with --frame-stats: median, 95th and 99th percentiles, the worst
// frame and the frames that missed 60 and 30 Hz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zr4app {

class FrameStats {
public:
    struct Series {
        std::string name;
        std::vector<int64_t> samples;

        int64_t percentile(double q) const;
        int64_t max_sample() const;
        size_t max_index() const;
        size_t count_over(int64_t threshold) const;
    };

    // The sample list of the named series, created empty on first use.
    std::vector<int64_t>& series(std::string_view name);
    std::string report() const;

    std::vector<Series> all;
};

}  // namespace zr4app
