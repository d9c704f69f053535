// Seeded command mixes through both GPUs at scales 1 to 4: zero differing words.
//
// The mixes below are sized to finish in well under a minute under the
// validation layer. The full matrix, every seed at every scale with 20000
// primitives, is opt-in:
//   ZR4_RENDERER_ALL_SEEDS=1 ZR4_VK_VALIDATION=1 build/tests/tests_renderer \
//       --gtest_filter='AllSeedsAllScales/*'
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "command_generator.h"
#include "renderer_fixture.h"

namespace {

void run_seed(uint32_t seed, int scale, int primitives, const zr4::HwRenderer::Config& config = {}) {
    ZR4_RENDERER_WITH_OR_SKIP(r, scale, config);
    const zr4test::GeneratedCommands commands = zr4test::generate_commands(seed, primitives);
    zr4test::GpuPair p(*r);
    zr4test::replay_and_compare(p, commands.words, "seed" + std::to_string(seed) + "_s" + std::to_string(scale));
}

// Seed, scale, primitives. Each seed at its own scale, so that every scale
// meets a different mix: the long mix at scale 1, where a primitive is
// cheapest, and a few thousand primitives at the higher scales.
class GeneratedCommands : public ::testing::TestWithParam<std::tuple<uint32_t, int, int>> {};

TEST_P(GeneratedCommands, EqualToSoftwareRasterizer) {
    run_seed(std::get<0>(GetParam()), std::get<1>(GetParam()), std::get<2>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(SeedsAndScales, GeneratedCommands,
                         ::testing::Values(std::tuple{1u, 1, 20000}, std::tuple{2u, 2, 5000},
                                           std::tuple{3u, 3, 5000}, std::tuple{4u, 4, 4000}));

// The full draw program writes the same VRAM words whatever the display layer
// shows: true colour with xBR (bilinear where the mapping is not one-to-one).
// A shorter mix: every sync also copies the display layer.
TEST(GeneratedCommandsEnhanced, TrueColourAndFiltersKeepVramEqual) {
    run_seed(5, 2, 5000, zr4test::enhanced_config(2));
}

class GeneratedCommandsMatrix : public ::testing::TestWithParam<std::tuple<uint32_t, int>> {};
TEST_P(GeneratedCommandsMatrix, EqualToSoftwareRasterizer) {
    if (std::getenv("ZR4_RENDERER_ALL_SEEDS") == nullptr) GTEST_SKIP() << "set ZR4_RENDERER_ALL_SEEDS=1 to run";
    run_seed(std::get<0>(GetParam()), std::get<1>(GetParam()), 20000);
}
INSTANTIATE_TEST_SUITE_P(AllSeedsAllScales, GeneratedCommandsMatrix,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u, 4u), ::testing::Values(1, 2, 3, 4)));

}  // namespace
