// Progress of a long preparation job (module build, HD installer), published
// by the job under its own mutex and read by other threads as a snapshot.
#pragma once

#include <string>

namespace zr4setup {

struct Progress {
    int stage = 0;
    std::string text;
    double fraction = -1.0;  // 0..1, or -1 when no fraction can be given
};

}  // namespace zr4setup
