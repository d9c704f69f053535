// XA-ADPCM decoding cost: time per sector pushed through the decoder (ADPCM
// decode, resampling to 44100 Hz and the ring) for the sector formats a game
// streams, and the same as a share of the sector's real-time length.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "runtime/xa_decoder.h"
#include "tests/support/xa_encoder.h"

namespace {

void measure(const char* name, uint8_t coding, double sector_seconds) {
    // Tone sectors, re-labelled with the format under test; the sound data
    // decodes either way.
    std::vector<std::vector<uint8_t>> sectors = zr4test::xa_tone_sectors(0, 64, 1000.0, 12000.0, true);
    for (auto& s : sectors) s[19] = s[23] = coding;
    zr4::XaDecoder xa(nullptr);
    const int rounds = 200;
    int16_t l = 0, r = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < rounds; ++k) {
        for (const auto& s : sectors) xa.push_sector(s.data());
        while (xa.next_frame(l, r)) {
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double per_sector = seconds / (rounds * static_cast<double>(sectors.size()));
    std::printf("%-28s %8.2f us per sector  (%.4f%% of its %.1f ms of sound)\n", name, per_sector * 1e6,
                100.0 * per_sector / sector_seconds, sector_seconds * 1e3);
}

}  // namespace

int main() {
    // Seconds of sound per sector: samples per channel / rate.
    measure("4-bit stereo 37800 Hz", 0x01, 2016.0 / 37800);
    measure("4-bit mono 37800 Hz", 0x00, 4032.0 / 37800);
    measure("4-bit stereo 18900 Hz", 0x05, 2016.0 / 18900);
    measure("8-bit stereo 37800 Hz", 0x11, 1008.0 / 37800);
    return 0;
}
