// A guest program's GPU words, recorded by the test driver (--gpu-trace),
// replayed into a software GPU and a renderer GPU: equal VRAM at 1x and 4x.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "renderer_fixture.h"
#include "tests/unit/e2e/hostrun.h"

namespace {

struct TraceWord {
    int port = 0;  // 0 GP0, 1 GP1
    uint32_t word = 0;
};

std::vector<TraceWord> read_trace(const std::string& path) {
    std::vector<TraceWord> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        TraceWord t;
        fields >> t.port >> std::hex >> t.word;
        EXPECT_TRUE(fields && (t.port == 0 || t.port == 1)) << "bad trace line: " << line;
        out.push_back(t);
    }
    return out;
}

TEST(GpuTrace, GuestSceneReplaysEquallyAtOneAndFourTimes) {
    zr4test::TempDir dir;
    const std::string path = (dir / "gpuot.trace").string();
    const zr4test::GuestRunResult run = zr4test::run_guest("gpuot", {"--gpu-trace", path});
    ASSERT_EQ(run.status, 2);
    const std::vector<TraceWord> trace = read_trace(path);
    ASSERT_TRUE(run.has("gpu trace: " + path + " words=" + std::to_string(trace.size())));
    for (int scale : {1, 4}) {
        ZR4_RENDERER_OR_SKIP(r, scale);
        zr4test::GpuPair p(*r);
        for (const TraceWord& t : trace) t.port == 0 ? p.gp0(t.word) : p.gp1(t.word);
        // The replay is the whole scene: the same command counts as the run.
        const zr4::GpuStats stats = p.soft->gpu.stats();
        EXPECT_TRUE(run.has("gpu: commands=" + std::to_string(stats.commands) +
                            " primitives=" + std::to_string(stats.primitives) + " display=320x240 enabled=1"));
        EXPECT_GT(stats.primitives, 0u);
        EXPECT_EQ(p.compare("gpuot_trace_s" + std::to_string(scale)), 0u);
    }
}

}  // namespace
