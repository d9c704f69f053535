// The serial port's saved state: a save in the middle of a byte transfer
// continues exactly like the uninterrupted run, and damaged sections are refused.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/state_io.h"
#include "tests/unit/runtime/sio_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class SioState : public zr4test::SioTest {
protected:
    void SetUp() override {
        SioTest::SetUp();
        written.clear();
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i ^ (i >> 8));
        ASSERT_TRUE(sio().insert_card(0, image));
        sio().pads[0] = &pad;
        sio().card_written = [this](int32_t slot, uint32_t sector) { written.push_back({slot, sector}); };
    }

    // Saves the scheduler, video timing and port into bytes.
    Bytes save() {
        zr4::StateIo w;
        machine->scheduler.io(w);
        machine->video.io(w);
        sio().io(w);
        return w.buffer;
    }
    void load(const Bytes& bytes) {
        zr4::StateIo r(bytes);
        machine->scheduler.io(r);
        machine->video.io(r);
        sio().io(r);
    }

    // Sends the rest of an exchange byte by byte, the first byte's transfer
    // possibly still running.
    zr4test::Exchanged finish(const Bytes& rest) {
        zr4test::Exchanged out;
        run_for(sio().transfer_cycles() + 150);
        out.ack.push_back((bus().read(zr4test::kSioStat, 4) & 0x80) != 0);
        out.rx.push_back(static_cast<uint8_t>(bus().read(zr4test::kSioData, 1)));
        for (uint8_t b : rest) out_byte(b, out);
        return out;
    }

    Bytes image = Bytes(zr4::Sio::kCardSize);
    zr4test::FakePad pad;
    std::vector<std::pair<int32_t, uint32_t>> written;
};

TEST_F(SioState, SaveInTheMiddleOfATransferContinuesLikeTheOriginal) {
    // A card write and an analog poll, each interrupted while a byte is on
    // the wire, with an /ACK still to come for the byte before.
    Bytes data(128);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x30 + i);
    uint8_t sum = 0x01 ^ 0x23;
    for (uint8_t d : data) sum ^= d;
    Bytes card{0x81, 'W', 0x00, 0x00, 0x01, 0x23};
    card.insert(card.end(), data.begin(), data.end());
    card.insert(card.end(), {sum, 0x00, 0x00, 0x00});

    for (const size_t cut : {size_t{1}, size_t{70}, size_t{135}}) {
        SetUp();
        pad.pressed = 0x1234;
        sio().pad_states[0].analog = true;
        bus().write(zr4test::kSioCtrl, zr4test::kSelectCtrl, 2);
        zr4test::Exchanged before;
        for (size_t i = 0; i < cut; ++i) out_byte(card[i], before);
        bus().write(zr4test::kSioData, card[cut], 1);
        run_for(sio().transfer_cycles() / 2);
        ASSERT_TRUE(sio().busy);

        const Bytes saved_image = image;
        const int64_t saved_cycles = now();
        const Bytes state = save();
        const Bytes rest(card.begin() + static_cast<std::ptrdiff_t>(cut) + 1, card.end());
        const zr4test::Exchanged straight = finish(rest);
        const Bytes straight_image = image;
        const auto straight_written = written;

        SetUp();
        image = saved_image;
        sio().pad_states[0].analog = false;  // must come back from the state
        machine->ctx().cycles = saved_cycles;
        load(state);
        const zr4test::Exchanged resumed = finish(rest);
        EXPECT_EQ(resumed.rx, straight.rx) << cut;
        EXPECT_EQ(resumed.ack, straight.ack) << cut;
        EXPECT_TRUE(image == straight_image) << cut;
        EXPECT_EQ(written, straight_written) << cut;
        EXPECT_EQ(straight.rx.back(), 'G') << cut;
        EXPECT_EQ(stray_events(), 0u);

        // The pad keeps its analog mode across the load.
        bus().write(zr4test::kSioCtrl, 0, 2);
        EXPECT_EQ(exchange({0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}).rx[1], 0x73) << cut;
    }
}

TEST_F(SioState, DamagedSectionsAreRefused) {
    const Bytes good = [this] {
        zr4::StateIo w;
        sio().io(w);
        return w.buffer;
    }();
    // Offsets within the section's data, after its 12-byte header.
    struct Case {
        size_t offset;
        uint32_t value;
        const char* message;
    };
    const Case cases[] = {
        {18, 8, "SIO0: bad FIFO state"},           // read index
        {22, 9, "SIO0: bad FIFO state"},           // count
        {29, 4, "SIO0: bad exchange state"},       // device
        {33, 141, "SIO0: bad byte index"},         // byte index past every command
        {33, 0xFFFFFFFF, "SIO0: bad byte index"},  // negative
        {42, 0x10000, "SIO0: bad card sector"},
        {189, 3, "SIO0: bad controller reply length"},
    };
    for (const Case& c : cases) {
        Bytes bad = good;
        std::memcpy(bad.data() + 12 + c.offset, &c.value, 4);
        sio().rx_read = 5;
        sio().rx_count = 2;
        zr4::StateIo r(bad);
        try {
            sio().io(r);
            ADD_FAILURE() << "accepted " << c.message << " at " << c.offset;
        } catch (const zr4::StateError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.offset;
        }
        if (c.offset < 26) {
            EXPECT_EQ(sio().rx_read, 5u);
            EXPECT_EQ(sio().rx_count, 2u);
        }
    }
    // A pad or card exchange cannot be at index 0: that is the select byte.
    Bytes bad = good;
    const uint32_t pad_device = zr4::Sio::kDevicePad;
    std::memcpy(bad.data() + 12 + 29, &pad_device, 4);
    zr4::StateIo r(bad);
    EXPECT_THROW(sio().io(r), zr4::StateError);
}

}  // namespace
