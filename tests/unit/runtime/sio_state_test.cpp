// The serial port's saved state: a save in the middle of a byte transfer
// continues exactly like the uninterrupted run, and damaged sections are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "runtime/state_io.h"
#include "tests/unit/runtime/device_state_table.h"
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

// --- The save/load table's row ---

void run_events(zr4::Machine& m, int64_t cycles) {
    RecompContext& c = m.ctx();
    const int64_t end = c.cycles + cycles;
    m.scheduler.publish_deadline();
    while (c.deadline <= end) {
        c.cycles = std::max(c.cycles, c.deadline);
        m.service_events();
        m.scheduler.publish_deadline();
    }
    c.cycles = end;
}

// A whole exchange, reading every reply, then deselect.
void send(zr4::Machine& m, const Bytes& bytes, uint32_t port) {
    m.bus.write(zr4test::kSioCtrl, 0x0803 | port << 13, 2);
    for (uint8_t b : bytes) {
        m.bus.write(zr4test::kSioData, b, 1);
        run_events(m, m.sio.transfer_cycles() + 250);
        m.bus.read(zr4test::kSioData, 1);
    }
    m.bus.write(zr4test::kSioCtrl, 0x0010, 2);
}

// Data byte k of the row's card write, and its checksum byte.
uint8_t row_data(int32_t k) { return static_cast<uint8_t>(k * 5 + 1); }
uint8_t row_checksum() {
    uint8_t sum = 0x03 ^ 0xFF;
    for (int32_t k = 0; k < 128; ++k) sum ^= row_data(k);
    return sum;
}

ZR4_DEVICE_STATE_ROW(serial_port) {
    zr4test::DeviceStateRow row;
    row.name = "serial port: card write with a byte on the wire and one held, /ACK pulse, modes of both pads";
    // What the host and the shell attach, one set per machine.
    auto cards = std::make_shared<std::deque<Bytes>>();
    auto pads = std::make_shared<std::deque<zr4test::FakePad>>();
    row.prepare = [cards, pads](zr4::Machine& m) {
        Bytes& image = cards->emplace_back(zr4::Sio::kCardSize);
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 3);
        m.sio.insert_card(0, image);
        zr4test::FakePad& pad = pads->emplace_back();
        pad.pressed = 0x4010;
        m.sio.pads[0] = &pad;
        m.sio.pads[1] = &pad;
    };
    row.drive = [](zr4::Machine& m) {
        zr4::Sio& sio = m.sio;
        m.bus.write(zr4test::kSioMode, 0x004E, 2);  // multiplier 16
        m.bus.write(zr4test::kSioBaud, 0x0011, 2);  // 2176 cycles a byte
        // Port 1: configuration mode, analog and locked, a motor map.
        send(m, {0x01, 0x43, 0x00, 0x01, 0x00}, 0);
        send(m, {0x01, 0x44, 0x00, 0x01, 0x03, 0, 0, 0, 0}, 0);
        send(m, {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFE, 0xFD, 0xFC, 0xFB}, 0);
        // Port 2: configuration mode with a reply table loaded.
        send(m, {0x01, 0x43, 0x00, 0x01, 0x00}, 1);
        send(m, {0x01, 0x46, 0x00, 0x01, 0, 0, 0, 0, 0}, 1);
        sio.pad_states[1].config_request = 0x01;
        sio.cards[1].flag = 0x5A;
        // Port 1's card: a write of sector 0x3FF, 40 data bytes in.
        m.bus.write(zr4test::kSioCtrl, 0x0803, 2);
        Bytes bytes{0x81, 'W', 0x00, 0x00, 0x03, 0xFF};
        for (int32_t k = 0; k < 41; ++k) bytes.push_back(row_data(k));
        for (uint8_t b : bytes) {
            m.bus.write(zr4test::kSioData, b, 1);
            run_events(m, sio.transfer_cycles());
        }
        // The 42nd byte goes on the wire after the 41st ends; the 43rd is
        // held; the FIFO holds unread bytes past its wrap and the interrupt is
        // latched; save in the /ACK pulse of the 41st.
        m.bus.write(zr4test::kSioData, row_data(41), 1);
        m.bus.write(zr4test::kSioData, row_data(42), 1);
        for (int i = 0; i < 5; ++i) m.bus.read(zr4test::kSioData, 1);
        run_events(m, 150);
        sio.rx_error = true;
    };
    row.observe = [](zr4::Machine& m) {
        zr4::Sio& sio = m.sio;
        std::vector<uint64_t> v{m.bus.read(zr4test::kSioStat, 4), m.bus.read(zr4test::kSioMode, 4),
                                m.bus.read(0x1F80104C, 4)};
        // The guest reads one reply a step and sends the rest of the write
        // whenever the port is free.
        v.push_back(m.bus.read(zr4test::kSioData, 1));
        if (!sio.busy && !sio.tx_pending && sio.device == zr4::Sio::kDeviceCard) {
            const int32_t i = sio.byte_index;
            const uint8_t b = i <= 133 ? row_data(i - 6) : i == 134 ? row_checksum() : 0;
            m.bus.write(zr4test::kSioData, b, 1);
        }
        // What the guest learns from later exchanges and the card's contents.
        v.insert(v.end(), {sio.rx_count, sio.rx_read, sio.tx_pending_byte, sio.tx_byte, sio.device,
                           static_cast<uint64_t>(sio.byte_index), sio.command, sio.addr_msb, sio.addr_lsb,
                           sio.checksum, sio.checksum_bad, sio.sector, sio.cards[0].flag, sio.cards[1].flag});
        v.insert(v.end(), sio.rx_fifo.begin(), sio.rx_fifo.end());
        v.insert(v.end(), sio.write_buffer.begin(), sio.write_buffer.end());
        for (const zr4::Sio::PadState& p : sio.pad_states) {
            v.insert(v.end(), {p.analog, p.config, p.analog_locked, static_cast<uint64_t>(p.reply_length),
                               p.config_request, p.buttons_live});
            v.insert(v.end(), p.motor_map.begin(), p.motor_map.end());
            v.insert(v.end(), p.reply.begin(), p.reply.end());
        }
        uint64_t hash = 14695981039346656037ull;
        for (uint8_t b : sio.cards[0].image) hash = (hash ^ b) * 1099511628211ull;
        v.push_back(hash);
        return v;
    };
    row.run_cycles = 400'000;
    return row;
}

}  // namespace
