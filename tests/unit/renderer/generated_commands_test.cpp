// Seeded command mixes through both GPUs at scales 1 to 4: zero differing words.
#include <gtest/gtest.h>

#include <cstdlib>

#include "command_generator.h"
#include "renderer_fixture.h"

namespace {

class GeneratedCommands : public ::testing::TestWithParam<std::tuple<uint32_t, int>> {};

void run_seed(uint32_t seed, int scale, const zr4::HwRenderer::Config& config = {}, int primitives = 20000) {
    ZR4_RENDERER_WITH_OR_SKIP(r, scale, config);
    const zr4test::GeneratedCommands commands = zr4test::generate_commands(seed, primitives);
    zr4test::GpuPair p(*r);
    // Compare at a few points on the way, so that a difference is found near its cause.
    size_t step = commands.words.size() / 4 + 1;
    if (const char* e = std::getenv("ZR4_COMPARE_STEP")) step = std::strtoul(e, nullptr, 10);
    size_t last = 0;
    bool due = false;
    for (size_t i = 0; i < commands.words.size(); ++i) {
        p.gp0(commands.words[i]);
        due = due || (i + 1) % step == 0;
        const bool between_commands = p.hw->gpu.gp0_mode == 0 && p.hw->gpu.fifo.empty();
        if ((due && between_commands) || i + 1 == commands.words.size()) {
            due = false;
            const std::string name = "seed" + std::to_string(seed) + "_s" + std::to_string(scale) + "_word" + std::to_string(i);
            if (p.compare(name) != 0) {
                std::string text;
                for (size_t k = last; k <= i; ++k)
                    text += zr4test::word_hex(commands.words[k] >> 16) + zr4test::word_hex(commands.words[k] & 0xFFFF) + " ";
                ADD_FAILURE() << "words " << last << ".." << i << ": " << text.substr(0, 3000);
                return;
            }
            last = i + 1;
        }
    }
}

// Each seed at its own scale, so that every scale meets a different mix while
// the suite stays affordable under synchronization validation; ZR4_RENDERER_
// ALL_SEEDS=1 runs every seed at every scale.
TEST_P(GeneratedCommands, EqualToSoftwareRasterizer) { run_seed(std::get<0>(GetParam()), std::get<1>(GetParam())); }

INSTANTIATE_TEST_SUITE_P(SeedsAndScales, GeneratedCommands,
                         ::testing::Values(std::tuple{1u, 1}, std::tuple{2u, 2}, std::tuple{3u, 3}, std::tuple{4u, 4}));

// The full draw program writes the same VRAM words whatever the display layer
// shows: true colour with xBR (bilinear where the mapping is not one-to-one).
// A shorter mix: every sync also copies the display layer, which makes each
// primitive several times dearer under validation.
TEST(GeneratedCommandsEnhanced, TrueColourAndFiltersKeepVramEqual) {
    run_seed(5, 2, zr4test::enhanced_config(2), 5000);
}

class GeneratedCommandsMatrix : public GeneratedCommands {};
TEST_P(GeneratedCommandsMatrix, EqualToSoftwareRasterizer) {
    if (std::getenv("ZR4_RENDERER_ALL_SEEDS") == nullptr) GTEST_SKIP() << "set ZR4_RENDERER_ALL_SEEDS=1 to run";
    run_seed(std::get<0>(GetParam()), std::get<1>(GetParam()));
}
INSTANTIATE_TEST_SUITE_P(AllSeedsAllScales, GeneratedCommandsMatrix,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u, 4u), ::testing::Values(1, 2, 3, 4)));

}  // namespace
