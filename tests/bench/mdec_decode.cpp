// MDEC throughput: colour macroblocks decoded per second, in 15 and 24-bit
// output, for a 320 x 240 movie frame (300 macroblocks) of natural-looking
// content at two quantiser scales. Each frame goes in through the input port's
// DMA path and comes out through the output port's, as a movie player drives
// it; the emulated clock jumps forward so that the output is readable.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "runtime/bus.h"
#include "runtime/dma.h"
#include "runtime/irq.h"
#include "runtime/mdec.h"
#include "runtime/scheduler.h"
#include "tests/support/mdec_stream.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kMacroblocks = (kWidth / 16) * (kHeight / 16);

// Smooth gradients with a few hard edges and some texture.
std::vector<uint8_t> frame() {
    std::vector<uint8_t> rgb(kWidth * kHeight * 3);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = &rgb[(y * kWidth + x) * 3];
            const double t = std::sin(x * 0.05) * std::cos(y * 0.07);
            const bool edge = ((x / 40) + (y / 30)) % 2 == 0;
            p[0] = static_cast<uint8_t>(128 + 90 * t + (edge ? 20 : -20));
            p[1] = static_cast<uint8_t>((x * 3 + y * 5 + (x * y) % 17) % 256);
            p[2] = static_cast<uint8_t>(edge ? 200 - y / 2 : 40 + x / 3);
        }
    }
    return rgb;
}

void rate(uint32_t depth, uint32_t qscale, int frames) {
    zr4::Bus bus;
    zr4::Scheduler scheduler(bus.ctx);
    zr4::IrqController irq(bus);
    zr4::Dma dma(bus, scheduler, irq);
    zr4::Mdec mdec(bus, scheduler, dma);

    const std::vector<uint32_t> quant = zr4test::mdec_quant_upload(zr4test::kMdecIntraMatrix);
    mdec.in.write(quant);
    const std::vector<uint32_t> data =
        zr4test::mdec_words(zr4test::mdec_encode_picture(frame(), kWidth, kHeight, zr4test::kMdecIntraMatrix, qscale));
    std::vector<uint32_t> input{zr4test::mdec_decode_command(depth, false, false, static_cast<uint32_t>(data.size()))};
    input.insert(input.end(), data.begin(), data.end());
    const size_t words_per_macroblock = depth == 2 ? 192 : 128;
    std::vector<uint32_t> out(words_per_macroblock * kMacroblocks);

    uint64_t check = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; ++f) {
        mdec.in.write(input);
        bus.ctx.cycles += 1500 * kMacroblocks;
        scheduler.run_due();
        mdec.out.read(out);
        check += out[f % out.size()];
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double per_second = static_cast<double>(frames) * kMacroblocks / s;
    std::printf("mdec %u-bit, qscale %2u (%5zu words/frame): %.0f macroblocks/s = %.0f frames of %dx%d/s  [%llx]\n",
                depth == 2 ? 24u : 15u, qscale, data.size(), per_second, per_second / kMacroblocks, kWidth, kHeight,
                static_cast<unsigned long long>(check));
}

}  // namespace

int main() {
    for (uint32_t qscale : {2u, 8u}) {
        rate(3, qscale, 400);
        rate(2, qscale, 400);
    }
    return 0;
}
