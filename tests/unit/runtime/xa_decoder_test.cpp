// The XA-ADPCM decoder: sound-group decoding, the 37800 -> 44100 Hz
// resampler, the ring, the CD volume matrix and the saved state.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "device_state_table.h"
#include "runtime/machine.h"
#include "runtime/state_io.h"
#include "tests/support/xa_encoder.h"

namespace {

using zr4::XaDecoder;

// The console's zigzag interpolation table, row t = output t of each group.
constexpr int16_t kTable[7][29] = {
    {0, 0, 0, 0, 0, -0x2, 0xA, -0x22, 0x41, -0x54, 0x34, 0x9, -0x10A, 0x400, -0xA78, 0x234C, 0x6794, -0x1780, 0xBCD,
     -0x623, 0x350, -0x16D, 0x6B, 0xA, -0x10, 0x11, -0x8, 0x3, -0x1},
    {0, 0, 0, -0x2, 0, 0x3, -0x13, 0x3C, -0x4B, 0xA2, -0xE3, 0x132, -0x43, -0x267, 0xC9D, 0x74BB, -0x11B4, 0x9B8,
     -0x5BF, 0x372, -0x1A8, 0xA6, -0x1B, 0x5, 0x6, -0x8, 0x3, -0x1, 0},
    {0, 0, -0x1, 0x3, -0x2, -0x5, 0x1F, -0x4A, 0xB3, -0x192, 0x2B1, -0x39E, 0x4F8, -0x5A6, 0x7939, -0x5A6, 0x4F8,
     -0x39E, 0x2B1, -0x192, 0xB3, -0x4A, 0x1F, -0x5, -0x2, 0x3, -0x1, 0, 0},
    {0, -0x1, 0x3, -0x8, 0x6, 0x5, -0x1B, 0xA6, -0x1A8, 0x372, -0x5BF, 0x9B8, -0x11B4, 0x74BB, 0xC9D, -0x267, -0x43,
     0x132, -0xE3, 0xA2, -0x4B, 0x3C, -0x13, 0x3, 0, -0x2, 0, 0, 0},
    {-0x1, 0x3, -0x8, 0x11, -0x10, 0xA, 0x6B, -0x16D, 0x350, -0x623, 0xBCD, -0x1780, 0x6794, 0x234C, -0xA78, 0x400,
     -0x10A, 0x9, 0x34, -0x54, 0x41, -0x22, 0xA, -0x1, 0, 0x1, 0, 0, 0},
    {0x2, -0x8, 0x10, -0x23, 0x2B, 0x1A, -0xEB, 0x27B, -0x548, 0xAFA, -0x16FA, 0x53E0, 0x3C07, -0x1249, 0x80E,
     -0x347, 0x15B, -0x44, -0x17, 0x46, -0x23, 0x11, -0x5, 0, 0, 0, 0, 0, 0},
    {-0x5, 0x11, -0x23, 0x46, -0x17, -0x44, 0x15B, -0x347, 0x80E, -0x1249, 0x3C07, 0x53E0, -0x16FA, 0xAFA, -0x548,
     0x27B, -0xEB, 0x1A, 0x2B, -0x23, 0x10, -0x8, 0x2, 0, 0, 0, 0, 0, 0},
};

// Pops frames until next_frame reports an empty ring, so the result holds every queued frame in
// order.
std::vector<std::pair<int16_t, int16_t>> drain(XaDecoder& xa) {
    std::vector<std::pair<int16_t, int16_t>> out;
    int16_t l = 0, r = 0;
    while (xa.next_frame(l, r)) out.push_back({l, r});
    return out;
}

// A sector whose every group uses one coding and one parameter byte.
std::vector<uint8_t> uniform_sector(uint8_t coding, uint8_t param, uint8_t data) {
    // A 2352-byte raw sector: byte 19 is the coding byte that picks width, channels and rate, and
    // 18 sound groups of 128 bytes each start at byte 24.
    std::vector<uint8_t> s(2352, 0);
    s[15] = 2;
    s[18] = 0x64;
    s[19] = coding;
    for (int g = 0; g < 18; ++g) {
        uint8_t* group = s.data() + 24 + g * 128;
        // The first 16 bytes of a group hold parameters and the other 112 hold samples, so a
        // sector carries 18 * 112 = 2016 data bytes.
        for (int i = 0; i < 16; ++i) group[i] = param;
        for (int i = 16; i < 128; ++i) group[i] = data;
    }
    return s;
}

TEST(XaDecoder, ImpulseThroughTheResamplerGivesTheFilterTable) {
    // An impulse of -32768 at input j comes out of row t of group g as
    // -tap[6g + 5 - j]; six placements of the impulse visit every tap.
    int16_t seen[7][29] = {};
    bool visited[29] = {};
    for (int j = 0; j < 6; ++j) {
        XaDecoder xa(nullptr);
        // Each run feeds 36 inputs, six groups of six, which gives 42 outputs at the 6-to-7 ratio.
        for (int i = 0; i < 36; ++i) {
            const int16_t v = i == j ? -32768 : 0;
            xa.resample(v, v);
        }
        const auto frames = drain(xa);
        ASSERT_EQ(frames.size(), 42u);
        for (int g = 0; g < 6; ++g) {
            // With the impulse at input j, group g meets it at tap 6g + 5 - j; j from 0 to 5 with
            // g from 0 to 5 covers 0 to 35, and taps past 28 do not exist.
            const int m = 6 * g + 5 - j;
            if (m > 28) continue;
            visited[m] = true;
            for (int t = 0; t < 7; ++t) {
                const auto [l, r] = frames[static_cast<size_t>(7 * g + t)];
                // Both channels got the same input, so they must agree, and negating the output
                // recovers the tap.
                EXPECT_EQ(l, r);
                seen[t][m] = static_cast<int16_t>(-l);
            }
        }
    }
    for (int m = 0; m < 29; ++m) EXPECT_TRUE(visited[m]) << m;
    for (int t = 0; t < 7; ++t)
        for (int m = 0; m < 29; ++m) EXPECT_EQ(seen[t][m], kTable[t][m]) << "row " << t << " tap " << m;
}

TEST(XaDecoder, SectorsFillTheRingBySampleFormat) {
    struct Case {
        std::string name;
        uint8_t coding;
        uint64_t frames;
    };
    // Counts follow from 2016 data bytes. 4-bit mono gives 4032 samples and 4032 * 7 / 6 = 4704.
    // 4-bit stereo gives 2016 frames, doubled at half rate. 8-bit stereo at half rate gives 1008
    // frames, doubled to 2016, which resample to 2352.
    const std::vector<Case> cases = {
        {"4-bit mono 37800 Hz", 0x00, 4704},
        {"4-bit stereo 18900 Hz", 0x05, 4704},
        {"4-bit stereo 37800 Hz", 0x01, 2352},
        {"8-bit mono 37800 Hz", 0x10, 2352},
        {"8-bit stereo 18900 Hz", 0x15, 2352},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XaDecoder xa(nullptr);
        xa.push_sector(uniform_sector(c.coding, 0x0C, 0x11).data());
        EXPECT_EQ(xa.ring.count, c.frames);
        EXPECT_EQ(xa.sectors, 1u);
    }
    // The 6-to-7 grouping runs on across sectors: with 3 inputs still owed,
    // the next group comes after the third input frame.
    XaDecoder xa(nullptr);
    // phase counts the inputs since the last group of seven outputs; from 3, three more inputs are
    // needed before any output appears.
    for (int i = 0; i < 3; ++i) xa.resample(1, 1);
    EXPECT_EQ(xa.phase, 3);
    xa.resample(1, 1);
    xa.resample(1, 1);
    EXPECT_EQ(xa.ring.count, 0u);
    xa.resample(1, 1);
    EXPECT_EQ(xa.ring.count, 7u);
    // Half rate feeds every frame twice.
    XaDecoder half(nullptr);
    half.push_sector(uniform_sector(0x05, 0x0C, 0x21).data());
    // Each row's two entries match because every decoded frame is fed to the resampler twice, and
    // the two rows differ because 0x21 gives nibble 1 to one channel and 2 to the other.
    EXPECT_EQ(half.history[0][0], half.history[0][1]);
    EXPECT_EQ(half.history[1][0], half.history[1][1]);
    EXPECT_NE(half.history[0][0], half.history[1][0]);
}

TEST(XaDecoder, DecodesShiftsFiltersAndWidths) {
    struct Case {
        std::string name;
        uint8_t coding;
        uint8_t param;
        uint8_t data;
        std::vector<int16_t> left;   // first samples
        std::vector<int16_t> right;  // first samples, stereo only
    };
    // The parameter's low nibble is the shift and the high nibble the filter. With filter 1 and
    // nibble 1 at shift 12, the first sample is 1, then 1 + (60 + 32) >> 6 = 2, then 1 + (120 +
    // 32) >> 6 = 3. In the stereo case, nibble 2 gives 0x2000 >> 12 = 2 and nibble F, signed -1,
    // gives -1. In the 8-bit case, 0x80 becomes -32768 and >> 8 gives -128.
    const std::vector<Case> cases = {
        // 0x0D: shift 13 is taken as 9, filter 0. Nibble 7 -> 0x7000 >> 9.
        {"shift 13 reads as 9", 0x00, 0x0D, 0x77, {56, 56, 56}, {}},
        // Filter 1: s + (60 old + 32) >> 6, with nibble 1 at shift 12.
        {"filter 1 predicts", 0x00, 0x1C, 0x11, {1, 2, 3, 4}, {}},
        // Low nibble to even units (left), high to odd (right) in stereo.
        {"stereo nibbles", 0x01, 0x0C, 0xF2, {2, 2}, {-1, -1}},
        // 8-bit: the byte times 256, shifted.
        {"8-bit", 0x10, 0x08, 0x80, {-128, -128}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XaDecoder xa(nullptr);
        XaDecoder::Decoded d;
        xa.decode_sector(uniform_sector(c.coding, c.param, c.data).data(), d);
        ASSERT_GE(d.left.size(), c.left.size());
        // Only the leading samples are compared, as many as the case lists.
        EXPECT_EQ(std::vector<int16_t>(d.left.begin(), d.left.begin() + static_cast<long>(c.left.size())), c.left);
        EXPECT_EQ(std::vector<int16_t>(d.right.begin(), d.right.begin() + static_cast<long>(c.right.size())),
                  c.right);
    }
    // old and older carry over to the next sector: filter 1 keeps climbing.
    XaDecoder xa(nullptr);
    XaDecoder::Decoded d;
    xa.decode_sector(uniform_sector(0x00, 0x1C, 0x11).data(), d);
    const int16_t last = d.left.back();
    // The second decode writes over d; its first sample can exceed 1 only if the predictor state
    // from the first sector was kept.
    xa.decode_sector(uniform_sector(0x00, 0x1C, 0x11).data(), d);
    EXPECT_GT(d.left.front(), 1);
    EXPECT_GE(d.left.front(), last);
}

TEST(XaDecoder, FullRingKeepsTheNewestFrames) {
    XaDecoder xa(nullptr);
    const auto sector = uniform_sector(0x00, 0x0C, 0x11);
    for (int i = 0; i < 8; ++i) xa.push_sector(sector.data());
    // Eight sectors of 4704 frames make 37632, so 37632 - 32768 = 4864 frames are counted as
    // dropped while the count stays at capacity.
    EXPECT_EQ(xa.ring.count, 32768u);
    EXPECT_EQ(xa.ring.dropped, 4864u);
}

TEST(XaDecoder, VolumeMatrixAndMuteApplyWhenTaken) {
    // A whole Machine is needed because the volume matrix and mute belong to its Cdrom, which
    // next_frame reads when a frame is taken.
    auto m = std::make_unique<zr4::Machine>(std::span<const RecompSegment>());
    XaDecoder& xa = m->xa;
    zr4::Cdrom& cd = m->cdrom;
    struct Case {
        std::string name;
        std::array<uint8_t, 4> volume;  // L->L, L->R, R->L, R->R
        bool mute;
        int16_t in_l, in_r;
        int16_t out_l, out_r;
    };
    // Each output sums both inputs times their matrix entries over 0x80. In the mixing case that
    // is (1000 + 3000) * 0x40 / 0x80 = 2000 on both sides, and 0xFF on full scale clips to 32767.
    const std::vector<Case> cases = {
        {"unity", {0x80, 0, 0, 0x80}, false, 1000, -2000, 1000, -2000},
        {"swap", {0, 0x80, 0x80, 0}, false, 1000, -2000, -2000, 1000},
        {"saturates", {0xFF, 0, 0, 0x80}, false, 32767, 0, 32767, 0},
        {"mixes", {0x40, 0x40, 0x40, 0x40}, false, 1000, 3000, 2000, 2000},
        {"muted", {0x80, 0, 0, 0x80}, true, 1000, 1000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cd.volume = c.volume;
        cd.adpcm_mute = c.mute;
        // Frames pushed straight into the ring show that the matrix and mute are applied on the
        // way out, not when a sector is decoded.
        xa.ring.push(c.in_l, c.in_r);
        // l and r start at 1 so the empty case shows that next_frame writes 0 when it has nothing.
        int16_t l = 1, r = 1;
        EXPECT_TRUE(xa.next_frame(l, r));
        EXPECT_EQ(l, c.out_l);
        EXPECT_EQ(r, c.out_r);
        EXPECT_EQ(xa.ring.count, 0u);
    }
    int16_t l = 1, r = 1;
    EXPECT_FALSE(xa.next_frame(l, r));
    EXPECT_EQ(l, 0);
    EXPECT_EQ(r, 0);
}

// The strongest frequency between 500 and 1500 Hz of one channel of 44100 Hz
// frames, to half a hertz.
double frequency(const std::vector<std::pair<int16_t, int16_t>>& frames, bool right) {
    // Scans in 0.5 Hz steps and keeps the step with the largest single-frequency DFT power over
    // all frames.
    double best = 0, best_power = 0;
    for (double f = 500; f <= 1500; f += 0.5) {
        double re = 0, im = 0;
        const double w = 2 * M_PI * f / 44100.0;
        for (size_t i = 0; i < frames.size(); ++i) {
            const double x = right ? frames[i].second : frames[i].first;
            re += x * std::cos(w * static_cast<double>(i));
            im += x * std::sin(w * static_cast<double>(i));
        }
        if (re * re + im * im > best_power) {
            best_power = re * re + im * im;
            best = f;
        }
    }
    return best;
}

int peak(const std::vector<std::pair<int16_t, int16_t>>& frames, bool right) {
    int p = 0;
    for (const auto& [l, r] : frames) p = std::max(p, std::abs(right ? r : l));
    return p;
}

TEST(XaDecoder, ToneComesOutAtItsPitchAndTheMatrixMovesIt) {
    auto m = std::make_unique<zr4::Machine>(std::span<const RecompSegment>());
    XaDecoder& xa = m->xa;
    // Four stereo sectors of a 1000 Hz tone at amplitude 12000; 4 * 2352 frames means each
    // sector's 2016 frames at 37800 Hz become 2352.
    for (const auto& s : zr4test::xa_tone_sectors(0, 4, 1000.0, 12000.0, true)) xa.push_sector(s.data());
    const auto both = drain(xa);
    EXPECT_EQ(both.size(), 4u * 2352);
    EXPECT_NEAR(frequency(both, false), 1000.0, 2.0);
    EXPECT_NEAR(frequency(both, true), 1000.0, 2.0);
    EXPECT_NEAR(peak(both, false), 12000, 600);

    // A left-only tone, sent to the right by the matrix.
    m->cdrom.volume = {0x00, 0x80, 0x00, 0x00};
    for (const auto& s : zr4test::xa_tone_sectors(0, 4, 1000.0, 12000.0, false)) xa.push_sector(s.data());
    const auto moved = drain(xa);
    EXPECT_EQ(peak(moved, false), 0);
    EXPECT_NEAR(frequency(moved, true), 1000.0, 2.0);
    EXPECT_NEAR(peak(moved, true), 12000, 600);
}

TEST(XaDecoder, RingChunkLoadsIntoAnyCapacityAndRefusesOvercounts) {
    // A ring of 8 holding 6 frames is saved together with both counters.
    zr4::AudioRing big(8);
    for (int16_t i = 1; i <= 6; ++i) big.push(i, static_cast<int16_t>(-i));
    big.dropped = 3;
    big.missed = 5;
    zr4::StateIo w;
    big.io(w);

    zr4::AudioRing small(4);
    zr4::StateIo r(w.buffer);
    // Loading into capacity 4 keeps the newest four frames, 3 to 6.
    small.io(r);
    EXPECT_EQ(small.count, 4u);
    EXPECT_EQ(small.dropped, 3u);  // the saved counters replace the ones the load moved
    EXPECT_EQ(small.missed, 5u);
    int16_t l = 0, rr = 0;
    ASSERT_TRUE(small.pop(l, rr));
    EXPECT_EQ(l, 3);  // the newest four frames
    EXPECT_EQ(rr, -3);

    std::vector<uint8_t> broken = w.buffer;
    // Offset 12 + 8 lands on the saved count, and 9 exceeds the target ring's capacity of 8.
    broken[12 + 8] = 9;  // count 9 in a ring of 8
    zr4::AudioRing any(8);
    zr4::StateIo bad(broken);
    try {
        any.io(bad);
        ADD_FAILURE() << "loaded";
    } catch (const zr4::StateError& e) {
        EXPECT_STREQ(e.what(), "audio ring holds more frames than its capacity");
    }
}

}  // namespace

// Registers the decoder's row in the device-state table: drive leaves the decoder and its ring
// busy and mid-group, and observe reduces that state to numbers.
ZR4_DEVICE_STATE_ROW(xa_decoder) {
    zr4test::DeviceStateRow row;
    row.name = "XA decoder and its ring";
    row.drive = [](zr4::Machine& m) {
        XaDecoder& xa = m.xa;
        // Two tone sectors are followed by a half-rate stereo sector built from 2016 constant
        // samples per side.
        for (const auto& s : zr4test::xa_tone_sectors(0, 2, 700.0, 9000.0, true)) xa.push_sector(s.data());
        const auto half = zr4test::raw_xa_sector(
            2, 1, 0, zr4test::kXaStereo | zr4test::kXaHalfRate,
            zr4test::encode_xa_groups(std::vector<int16_t>(2016, -3000), std::vector<int16_t>(2016, 2500), true));
        xa.push_sector(half.data());
        // Five inputs leave a partial group pending, so the resampler's mid-group inputs become
        // part of the observed state.
        for (int i = 0; i < 5; ++i) xa.resample(static_cast<int16_t>(100 * i), 7);  // phase away from 6
        int16_t l = 0, r = 0;
        // Taking ten frames moves the ring's read position as well as its count.
        for (int i = 0; i < 10; ++i) xa.next_frame(l, r);
        xa.ring.dropped = 11;
        xa.ring.missed = 13;
    };
    row.observe = [](zr4::Machine& m) {
        XaDecoder& xa = m.xa;
        std::vector<uint64_t> v{xa.ring.count, xa.ring.dropped, xa.ring.missed, xa.counter,
                                static_cast<uint64_t>(xa.phase), xa.sectors};
        // The next frame the SPU would mix, and what the next sector decodes to.
        int16_t l = 0, r = 0;
        xa.next_frame(l, r);
        v.push_back(static_cast<uint16_t>(l));
        v.push_back(static_cast<uint16_t>(r));
        // The probe gets copies of the predictor, history, counter and phase, so decoding in it
        // reflects the machine's state without changing the machine's decoder.
        XaDecoder probe(nullptr);
        probe.old = xa.old;
        probe.older = xa.older;
        probe.history = xa.history;
        probe.counter = xa.counter;
        probe.phase = xa.phase;
        // Seven inputs always complete at least one group, so the probe's frames are shaped by the
        // copied history and phase.
        for (int i = 0; i < 7; ++i) probe.resample(0, 0);
        XaDecoder::Decoded d;
        const auto sector = zr4test::raw_xa_sector(
            0, 1, 0, zr4test::kXaStereo,
            std::vector<uint8_t>(2304, 0x13));  // filter 1: depends on old and older
        probe.decode_sector(sector.data(), d);
        for (int i = 0; i < 7; ++i) {
            int16_t a = 0, b = 0;
            probe.next_frame(a, b);
            // Left goes in the low 16 bits and right in the next 16, giving one number per frame.
            v.push_back(static_cast<uint16_t>(a) | static_cast<uint64_t>(static_cast<uint16_t>(b)) << 16);
        }
        v.push_back(static_cast<uint16_t>(d.left[0]));
        v.push_back(static_cast<uint16_t>(d.right[0]));
        return v;
    };
    row.run_cycles = 20000;
    return row;
}
