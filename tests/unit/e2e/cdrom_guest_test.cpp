// End to end: guest programs that drive the CD-ROM through its registers,
// on discs with extra data sectors and an XA track, recompiled and run by the
// headless test driver.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/state_io.h"
#include "tests/support/disc_maker.h"
#include "tests/support/guest_module.h"
#include "tests/unit/e2e/hostrun.h"

namespace {

using GuestOutput = zr4test::GuestRunResult;
using zr4test::kGuest;
using zr4test::run_guest;

TEST(CdromGuest, SeekLThenReadsSixteenSectorsAtBothSpeedsByPollingAndDmaThenGetlocL) {
    // What the disc maker placed at sectors 200-215, as each mode delivers it.
    const std::vector<uint8_t> raw = zr4test::read_bytes(kGuest + "/cdread/cdread.bin");
    ASSERT_GE(raw.size(), 216u * 2352);
    std::vector<uint8_t> user;
    std::vector<uint8_t> whole;
    for (uint32_t lba = 200; lba < 216; ++lba) {
        const std::vector<uint8_t> data = zr4test::get_data_sector(raw, lba);
        EXPECT_EQ(data, zr4test::pattern_data(lba));
        user.insert(user.end(), data.begin(), data.end());
        whole.insert(whole.end(), raw.begin() + lba * 2352 + 12, raw.begin() + (lba + 1) * 2352);
    }
    char user_crc[16];
    char whole_crc[16];
    std::snprintf(user_crc, sizeof user_crc, "%08X", zr4::crc32(user));
    std::snprintf(whole_crc, sizeof whole_crc, "%08X", zr4::crc32(whole));

    // GetlocL's line: the header of `lba` as type 3 answers it.
    const auto getlocl = [&raw](const std::string& name, uint32_t lba) {
        std::string line = name + " type=3 header=";
        for (int i = 0; i < 8; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02X", raw[lba * 2352 + 12 + i]);
            line += hex;
        }
        return line;
    };

    const GuestOutput r = run_guest("cdread");
    EXPECT_EQ(r.status, 2);
    ASSERT_EQ(r.game.size(), 6u) << ::testing::PrintToString(r.lines);
    // Before any read, SeekL to 00:02:16 leaves the header of sector 16 (the
    // volume descriptor, Mode 2 with its subheader).
    ASSERT_EQ(raw[16 * 2352 + 15], 2);
    EXPECT_EQ(r.game[0], getlocl("seekl-getlocl", 16));
    // With the drive paused after the reads, the header of sector 215, the
    // last one read.
    EXPECT_EQ(r.game[5], getlocl("getlocl", 215));
    struct Expect {
        std::string name;
        std::string crc;
        long period;
    };
    const std::vector<Expect> expected = {
        {"single-poll-2048", user_crc, 451584},
        {"double-dma-2048", user_crc, 225792},
        {"single-dma-2340", whole_crc, 451584},
        {"double-poll-2340", whole_crc, 225792},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        const Expect& e = expected[i];
        SCOPED_TRACE(e.name);
        char name[32] = {};
        char crc[16] = {};
        long least = 0, most = 0;
        const std::string& line = r.game[1 + i];
        ASSERT_EQ(std::sscanf(line.c_str(), "%31s crc=%15s min=%ld max=%ld", name, crc, &least, &most), 4) << line;
        EXPECT_EQ(name, e.name);
        EXPECT_EQ(crc, e.crc);
        // The counter ticks every 8 cycles and the poll loop adds a little.
        EXPECT_NEAR(least, e.period, 64);
        EXPECT_NEAR(most, e.period, 64);
    }
}

// Strongest frequency between 500 and 1500 Hz, to half a hertz.
double frequency(const std::vector<int16_t>& s) {
    double best = 0, best_power = 0;
    for (double f = 500; f <= 1500; f += 0.5) {
        double re = 0, im = 0;
        const double w = 2 * M_PI * f / 44100.0;
        for (size_t i = 0; i < s.size(); ++i) {
            re += s[i] * std::cos(w * static_cast<double>(i));
            im += s[i] * std::sin(w * static_cast<double>(i));
        }
        if (re * re + im * im > best_power) {
            best_power = re * re + im * im;
            best = f;
        }
    }
    return best;
}

TEST(CdromGuest, XaTrackPlaysIntoTheWavAtItsPitch) {
    zr4test::TempDir dir;
    const std::string wav = (dir / "xa.wav").string();
    const GuestOutput r = run_guest("xaplay", {"--frames", "60", "--wav", wav});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.game, std::vector<std::string>{"playing"});

    const std::vector<uint8_t> bytes = zr4test::read_bytes(wav);
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_EQ(std::memcmp(bytes.data(), "RIFF", 4), 0);
    EXPECT_EQ(std::memcmp(bytes.data() + 8, "WAVEfmt ", 8), 0);
    uint32_t rate = 0, data = 0;
    std::memcpy(&rate, bytes.data() + 24, 4);
    std::memcpy(&data, bytes.data() + 40, 4);
    EXPECT_EQ(rate, 44100u);
    ASSERT_EQ(data, bytes.size() - 44);
    // One second of frames (60 NTSC frames) within a frame's worth.
    EXPECT_NEAR(data / 4.0, 44100.0, 800.0);

    std::vector<int16_t> left, right;
    for (size_t at = 44; at + 4 <= bytes.size(); at += 4) {
        int16_t l = 0, rr = 0;
        std::memcpy(&l, bytes.data() + at, 2);
        std::memcpy(&rr, bytes.data() + at + 2, 2);
        left.push_back(l);
        right.push_back(rr);
    }
    // The last half second: the track is playing by then.
    const size_t from = left.size() / 2;
    const std::vector<int16_t> l2(left.begin() + static_cast<long>(from), left.end());
    const std::vector<int16_t> r2(right.begin() + static_cast<long>(from), right.end());
    EXPECT_NEAR(frequency(l2), 1000.0, 2.0);
    EXPECT_NEAR(frequency(r2), 1000.0, 2.0);
    int peak = 0;
    for (int16_t v : l2) peak = std::max(peak, std::abs(static_cast<int>(v)));
    EXPECT_GT(peak, 4000);
}

}  // namespace
