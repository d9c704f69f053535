// End to end: the guest program "spu" uploads a looping square-wave block by
// DMA and plays it on one voice; the test driver writes the SPU's output ring
// to a WAV file, which must hold the tone at 44100/28 Hz for as long as the
// voice played, one frame per 768 emulated cycles.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/disc_maker.h"
#include "tests/support/guest_module.h"
#include "tests/support/spu_adpcm.h"

namespace {

const std::string kGuest = ZR4_TEST_GUEST_DIR;
const std::string kHostrun = std::string(ZR4_TEST_BINARY_DIR) + "/tests/support/zr4-hostrun";

struct Wav {
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    std::vector<int16_t> samples;  // interleaved
};

Wav parse_wav(const std::vector<uint8_t>& b) {
    Wav w;
    if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVEfmt ", 8) != 0 ||
        std::memcmp(b.data() + 36, "data", 4) != 0)
        return w;
    uint32_t riff = 0, data = 0;
    std::memcpy(&riff, b.data() + 4, 4);
    std::memcpy(&w.format, b.data() + 20, 2);
    std::memcpy(&w.channels, b.data() + 22, 2);
    std::memcpy(&w.rate, b.data() + 24, 4);
    std::memcpy(&w.bits, b.data() + 34, 2);
    std::memcpy(&data, b.data() + 40, 4);
    if (riff != 36 + data || data != b.size() - 44) return Wav{};
    w.samples.resize(data / 2);
    std::memcpy(w.samples.data(), b.data() + 44, data);
    return w;
}

std::string value(const std::string& out, const std::string& key) {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    return {};
}

TEST(SpuPlay, GuestToneReachesTheWavFile) {
    // The guest's block is what the test-side encoder makes of the wave.
    std::vector<int16_t> square(28, 0x4000);
    for (size_t i = 14; i < 28; ++i) square[i] = -0x4000;
    const std::vector<uint8_t> block = zr4test::encode_spu_adpcm(square, true);
    const uint32_t words[4] = {0x44440700u, 0x44444444u, 0xCCCCCC44u, 0xCCCCCCCCu};
    ASSERT_EQ(block.size(), 16u);
    EXPECT_EQ(std::memcmp(block.data(), words, 16), 0);

    zr4test::GuestModule m = zr4test::guest_program_module("spu");
    ASSERT_TRUE(m.ok) << m.error;
    zr4test::TempDir dir;
    const std::string wav_path = (dir / "spu.wav").string();
    std::string out;
    const int status = zr4test::run_program(
        {kHostrun, kGuest + "/spu/spu.cue", m.path.string(), "--frames", "200", "--wav", wav_path}, &out);
    ASSERT_EQ(status, 2) << out;
    EXPECT_NE(out.find("[game] status=00000000"), std::string::npos) << out;
    EXPECT_NE(out.find("[game] endx=00000001"), std::string::npos) << out;
    EXPECT_NE(out.find("[game] level=00007FFF"), std::string::npos) << out;
    EXPECT_NE(out.find("[game] released=00000000"), std::string::npos) << out;

    const Wav wav = parse_wav(zr4test::read_bytes(wav_path));
    ASSERT_EQ(wav.format, 1);
    ASSERT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.rate, 44100u);
    EXPECT_EQ(wav.bits, 16);
    const size_t frames = wav.samples.size() / 2;
    EXPECT_EQ(value(out, "wav: " + wav_path + " frames="), std::to_string(frames));

    // One frame per 768 cycles since the host started the SPU at cycle 0; the
    // last batch (256 frames) may not have come due before the program ended.
    const int64_t cycles = std::stoll(value(out, "cycles: "));
    EXPECT_LE(static_cast<int64_t>(frames), cycles / 768);
    EXPECT_GE(static_cast<int64_t>(frames), cycles / 768 - 256);

    // The tone: after its attack, left equals right and the wave repeats
    // every 28 frames, with one rising and one falling sign change, for about
    // the 30 vblanks the voice was held (30 x 735 frames).
    size_t first = 0;
    while (first < frames && wav.samples[2 * first] == 0) ++first;
    size_t last = frames;
    while (last > first && wav.samples[2 * (last - 1)] == 0) --last;
    ASSERT_LT(first, frames);
    EXPECT_NEAR(static_cast<double>(last - first), 30 * 735.0, 735.0);
    int sign_changes = 0;
    int16_t peak = 0;
    for (size_t i = first + 10; i + 28 < last - 10; ++i) {
        ASSERT_EQ(wav.samples[2 * i], wav.samples[2 * i + 1]) << i;
        ASSERT_EQ(wav.samples[2 * i], wav.samples[2 * (i + 28)]) << i;
        if ((wav.samples[2 * i] < 0) != (wav.samples[2 * (i + 1)] < 0)) ++sign_changes;
        peak = std::max(peak, wav.samples[2 * i]);
    }
    const double periods = static_cast<double>(last - first - 48) / 28.0;
    EXPECT_NEAR(sign_changes, 2 * periods, 2.0);
    EXPECT_GT(peak, 0x3C00);
}

}  // namespace
