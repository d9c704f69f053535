// The controller on the wire: polls, IDs, configuration and analog modes.
#include <gtest/gtest.h>

#include "tests/unit/runtime/sio_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class SioPad : public zr4test::SioTest {
protected:
    void SetUp() override {
        SioTest::SetUp();
        sio().pads[0] = &pad;
    }
    Bytes send(const Bytes& bytes, int port = 0) { return exchange(bytes, port).rx; }

    zr4test::FakePad pad;
};

TEST_F(SioPad, DigitalPollSendsTheComplementedButtons) {
    struct Case {
        uint16_t pressed;
        uint8_t low, high;
    };
    for (const Case& c : {Case{0x0000, 0xFF, 0xFF}, Case{0x4008, 0xF7, 0xBF}, Case{0xFFFF, 0x00, 0x00},
                          Case{0x0010, 0xEF, 0xFF}}) {
        pad.pressed = c.pressed;
        const zr4test::Exchanged out = exchange({0x01, 0x42, 0x00, 0x00, 0x00});
        EXPECT_EQ(out.rx, (Bytes{0xFF, 0x41, 0x5A, c.low, c.high})) << c.pressed;
        EXPECT_EQ(out.ack, zr4test::acked_but_last(5)) << c.pressed;
    }
    // Bytes after the end read FF without /ACK until deselect.
    const zr4test::Exchanged longer = exchange({0x01, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(longer.rx[5], 0xFF);
    EXPECT_EQ(longer.rx[6], 0xFF);
    EXPECT_FALSE(longer.ack[6]);
}

TEST_F(SioPad, ButtonsAreSampledAgainAsEachByteGoesOut) {
    bus().write(zr4test::kSioCtrl, zr4test::kSelectCtrl, 2);
    zr4test::Exchanged out;
    for (uint8_t b : {0x01, 0x42, 0x00}) out_byte(b, out);
    pad.pressed = 0x0001;  // Select pressed before the low byte goes
    out_byte(0x00, out);
    pad.pressed = 0x8000;  // Square pressed before the high byte
    out_byte(0x00, out);
    EXPECT_EQ(out.rx, (Bytes{0xFF, 0x41, 0x5A, 0xFE, 0x7F}));
}

TEST_F(SioPad, NoControllerMeansNoAnswer) {
    pad.plugged = false;
    zr4test::Exchanged out = exchange({0x01, 0x42, 0x00});
    EXPECT_EQ(out.rx, (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(out.ack, (std::vector<bool>{false, false, false}));
    // Port 2 has no source at all; port 1's pad is not asked.
    pad.plugged = true;
    pad.polls = 0;
    EXPECT_EQ(send({0x01, 0x42, 0x00}, 1), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(pad.polls, 0);
    // Any other select byte: ignored until deselect.
    EXPECT_EQ(send({0x02, 0x01, 0x42}), (Bytes{0xFF, 0xFF, 0xFF}));
}

TEST_F(SioPad, ConfigurationModeAndAnalogLock) {
    pad.pressed = 0x0008;
    // 0x43 with 01 outside configuration mode answers like a poll and enters it.
    EXPECT_EQ(send({0x01, 0x43, 0x00, 0x01, 0x00}), (Bytes{0xFF, 0x41, 0x5A, 0xF7, 0xFF}));
    EXPECT_TRUE(sio().pad_states[0].config);
    const zr4test::Exchanged poll = exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(poll.rx, (Bytes{0xFF, 0xF3, 0x5A, 0xF7, 0xFF, 0x80, 0x80, 0x80, 0x80}));
    EXPECT_EQ(poll.ack, zr4test::acked_but_last(9));

    // 0x44 01 03: analog and locked.
    EXPECT_EQ(send({0x01, 0x44, 0x00, 0x01, 0x03, 0, 0, 0, 0}), (Bytes{0xFF, 0xF3, 0x5A, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(sio().pad_states[0].analog);
    EXPECT_TRUE(sio().pad_states[0].analog_locked);
    // Locked: 0x44 00 leaves analog on, and its second byte clears the lock.
    send({0x01, 0x44, 0x00, 0x00, 0x00, 0, 0, 0, 0});
    EXPECT_TRUE(sio().pad_states[0].analog);
    EXPECT_FALSE(sio().pad_states[0].analog_locked);
    // The status reports analog mode.
    EXPECT_EQ(send({0x01, 0x45, 0x00, 0, 0, 0, 0, 0, 0}), (Bytes{0xFF, 0xF3, 0x5A, 0x01, 0x02, 0x01, 0x02, 0x01, 0x00}));
    send({0x01, 0x44, 0x00, 0x00, 0x00, 0, 0, 0, 0});
    EXPECT_FALSE(sio().pad_states[0].analog);
    send({0x01, 0x44, 0x00, 0x01, 0x00, 0, 0, 0, 0});

    // Leaving configuration mode: the leave command is still six bytes long;
    // the next poll is analog, nine bytes.
    const zr4test::Exchanged leave = exchange({0x01, 0x43, 0x00, 0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(leave.ack, zr4test::acked_but_last(9));
    EXPECT_FALSE(sio().pad_states[0].config);
    const zr4test::Exchanged analog = exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(analog.rx, (Bytes{0xFF, 0x73, 0x5A, 0xF7, 0xFF, 0x80, 0x80, 0x80, 0x80}));
    EXPECT_EQ(analog.ack, zr4test::acked_but_last(9));
    // The second port keeps its own modes.
    EXPECT_FALSE(sio().pad_states[1].analog);
}

TEST_F(SioPad, ConfigurationCommandReplies) {
    send({0x01, 0x43, 0x00, 0x01, 0x00});
    struct Case {
        Bytes sent;
        Bytes replies;  // after FF F3 5A
    };
    const Case cases[] = {
        {{0x47, 0x00, 0, 0, 0, 0, 0, 0}, {0x00, 0x00, 0x02, 0x00, 0x01, 0x00}},
        {{0x46, 0x00, 0x00, 0, 0, 0, 0, 0}, {0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}},
        {{0x46, 0x00, 0x01, 0, 0, 0, 0, 0}, {0x00, 0x00, 0x01, 0x01, 0x01, 0x14}},
        {{0x4C, 0x00, 0x00, 0, 0, 0, 0, 0}, {0x00, 0x00, 0x00, 0x04, 0x00, 0x00}},
        {{0x4C, 0x00, 0x01, 0, 0, 0, 0, 0}, {0x00, 0x00, 0x00, 0x07, 0x00, 0x00}},
        // The motor map is echoed: first the old one, then what was sent.
        {{0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {{0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}},
        {{0x40, 0x00, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Bytes sent{0x01};
        sent.insert(sent.end(), c.sent.begin(), c.sent.end());
        Bytes expected{0xFF, 0xF3, 0x5A};
        expected.insert(expected.end(), c.replies.begin(), c.replies.end());
        EXPECT_EQ(send(sent), expected) << int(c.sent[0]);
    }
}

}  // namespace
