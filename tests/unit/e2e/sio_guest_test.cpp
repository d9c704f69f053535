// End to end: a guest program that drives the serial port's registers itself
// reads and writes memory-card sectors and polls the controller, whose buttons
// the test driver scripts per frame. Runs through the headless driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tests/support/disc_maker.h"
#include "tests/support/guest_module.h"

namespace {

const std::string kGuest = ZR4_TEST_GUEST_DIR;
const std::string kHostrun = std::string(ZR4_TEST_BINARY_DIR) + "/tests/support/zr4-hostrun";
constexpr size_t kSector = 128;

struct DriverRun {
    int status = -1;
    std::vector<std::string> lines;

    std::vector<std::string> game() const {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.rfind("[game] ", 0) == 0) out.push_back(l.substr(7));
        return out;
    }
    std::string dump() const {
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
};

DriverRun hostrun(const std::string& program, const std::vector<std::string>& args) {
    DriverRun r;
    zr4test::GuestModule m = zr4test::guest_program_module(program);
    EXPECT_TRUE(m.ok) << program << ": " << m.error;
    if (!m.ok) return r;
    std::vector<std::string> argv = {kHostrun, kGuest + "/" + program + "/" + program + ".cue", m.path.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    r.status = zr4test::run_program(argv, &out);
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) r.lines.push_back(line);
    return r;
}

// The program's data pattern for sector 0x3FF.
std::vector<uint8_t> pattern() {
    std::vector<uint8_t> p(kSector);
    for (size_t i = 0; i < kSector; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
    return p;
}

const std::vector<std::string> kCardLines = {
    "flag=00000008",     "read 3FF=00000000", "write 3FF=00000047", "read 3FF=00000000",
    "same=00000001",     "bad checksum 3FE=0000004E", "unchanged=00000001", "write 400=000000FF",
    "read 400=FFFFFFFE", "flag=00000000"};

// The "frame N pad=XXXXXXXX" lines as (frame, value).
std::vector<std::pair<int, std::string>> pad_lines(const DriverRun& r) {
    std::vector<std::pair<int, std::string>> out;
    for (const std::string& l : r.game()) {
        if (l.rfind("frame ", 0) != 0) continue;
        const size_t space = l.find(' ', 6);
        out.push_back({std::stoi(l.substr(6, space - 6)), l.substr(l.find('=') + 1)});
    }
    return out;
}

}  // namespace

TEST(SioGuest, CardSectorsOverTheWireReachTheCardFile) {
    zr4test::TempDir dir;
    const std::string card = (dir / "slot1.mcd").string();
    const DriverRun r = hostrun("sio", {"--memcard", card, "--frames", "100"});
    ASSERT_EQ(r.status, 2) << r.dump();
    const std::vector<std::string> game = r.game();
    ASSERT_GE(game.size(), kCardLines.size()) << r.dump();
    EXPECT_EQ(std::vector<std::string>(game.begin(), game.begin() + kCardLines.size()), kCardLines);
    // The written sector went back to the file when the run ended.
    const std::vector<uint8_t> image = zr4test::read_bytes(card);
    ASSERT_EQ(image.size(), 0x20000u);
    const std::vector<uint8_t> written = pattern();
    EXPECT_TRUE(std::equal(written.begin(), written.end(), image.begin() + 0x3FF * kSector));

    // Without a card nothing answers the card's select byte.
    const DriverRun none = hostrun("sio", {"--frames", "100"});
    ASSERT_EQ(none.status, 2) << none.dump();
    EXPECT_EQ(none.game().at(0), "no card");
}

TEST(SioGuest, ScriptedPressesReachThePadFrameByFrame) {
    const DriverRun r = hostrun("sio", {"--frames", "100", "--press", "CROSS@10+5", "--press", "START@12+1", "--press",
                                  "L2@20"});
    ASSERT_EQ(r.status, 2) << r.dump();
    const auto pads = pad_lines(r);
    ASSERT_EQ(pads.size(), 7u) << r.dump();
    // Digital pad (ID 0x41); the buttons as the guest decodes them.
    const std::vector<std::string> values = {"00410000", "00414000", "00414008", "00414000",
                                             "00410000", "00410100", "00410000"};
    for (size_t i = 0; i < pads.size(); ++i) EXPECT_EQ(pads[i].second, values[i]) << i;
    // The guest counts its own frames from a later start; the spacing is the
    // script's: Cross at 10 for 5 frames, Start at 12 for one, L2 at 20 for 6.
    const int offset = 10 - pads[1].first;
    EXPECT_EQ(pads[0].first, 1);
    EXPECT_EQ(pads[2].first + offset, 12);
    EXPECT_EQ(pads[3].first + offset, 13);
    EXPECT_EQ(pads[4].first + offset, 15);
    EXPECT_EQ(pads[5].first + offset, 20);
    EXPECT_EQ(pads[6].first + offset, 26);
}

TEST(SioGuest, MalformedPressesAreRefused) {
    for (const std::string press : {"start@10", "CROSS10", "CROSS@", "CROSS@x", "CROSS@10+", "L3@5"}) {
        const DriverRun r = hostrun("sio", {"--frames", "10", "--press", press});
        EXPECT_EQ(r.status, 3) << press;
    }
    // Trailing characters after the numbers are ignored.
    const DriverRun r = hostrun("sio", {"--frames", "100", "--press", "CIRCLE@10x+2y"});
    ASSERT_EQ(r.status, 2) << r.dump();
    const auto pads = pad_lines(r);
    ASSERT_EQ(pads.size(), 3u) << r.dump();
    EXPECT_EQ(pads[1].second, "00412000");
    EXPECT_EQ(pads[2].first - pads[1].first, 2);
}

// A state taken while the program reads a card sector (the /ACK of a byte
// still to come), loaded into a fresh run over the card as it was then: the run goes
// on exactly as the uninterrupted one did, down to the card file.
TEST(SioGuest, StateTakenInTheMiddleOfAnExchangeContinuesTheSame) {
    zr4test::TempDir dir;
    const std::string pristine = (dir / "pristine.mcd").string();
    ASSERT_EQ(hostrun("hello", {"--memcard", pristine}).status, 2);  // a freshly formatted card
    std::vector<uint8_t> image = zr4test::read_bytes(pristine);
    ASSERT_EQ(image.size(), 0x20000u);

    const std::string straight_card = (dir / "straight.mcd").string();
    const std::string state = (dir / "exchange.state").string();
    ASSERT_TRUE(zr4test::write_file(straight_card, image));
    const DriverRun straight = hostrun("sio", {"--memcard", straight_card, "--frames", "100", "--user-data",
                                         (dir / "user").string(), "--save-at", "1", state});
    ASSERT_EQ(straight.status, 2) << straight.dump();
    // Where the capture fell among the program's lines.
    std::vector<std::string> before_capture;
    std::vector<std::string> after_capture;
    bool captured = false;
    for (const std::string& l : straight.lines) {
        if (l.rfind("save state: captured", 0) == 0) captured = true;
        if (l.rfind("[game] ", 0) == 0) (captured ? after_capture : before_capture).push_back(l.substr(7));
    }
    ASSERT_TRUE(captured) << straight.dump();
    // The capture falls inside the card checks.
    ASSERT_LT(before_capture.size(), kCardLines.size()) << straight.dump();
    ASSERT_EQ(before_capture, std::vector<std::string>(kCardLines.begin(), kCardLines.begin() + before_capture.size()))
        << straight.dump();

    const std::string resumed_card = (dir / "resumed.mcd").string();
    // The card as it was then: sector 0x3FF holds the pattern once its write
    // was reported.
    if (before_capture.size() >= 3) {
        const std::vector<uint8_t> written = pattern();
        std::copy(written.begin(), written.end(), image.begin() + 0x3FF * kSector);
    }
    ASSERT_TRUE(zr4test::write_file(resumed_card, image));
    const DriverRun resumed = hostrun("sio", {"--memcard", resumed_card, "--frames", "100", "--load", state});
    ASSERT_EQ(resumed.status, 2) << resumed.dump();
    EXPECT_EQ(resumed.game(), after_capture);
    EXPECT_EQ(zr4test::read_bytes(resumed_card), zr4test::read_bytes(straight_card));
}
