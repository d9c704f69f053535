// Serial port registers, byte timing, the receive FIFO, /ACK and the interrupt.
#include <gtest/gtest.h>

#include "tests/unit/runtime/sio_fixture.h"

namespace {

using zr4test::FakePad;
using zr4test::kSioBaud;
using zr4test::kSioCtrl;
using zr4test::kSioData;
using zr4test::kSioMode;
using zr4test::kSioStat;

class SioPort : public zr4test::SioTest {
protected:
    uint32_t stat() { return bus().read(kSioStat, 4); }
    bool irq_line() { return (machine->irq.stat & 0x80) != 0; }
};

TEST_F(SioPort, ByteTimeFollowsBaudAndMultiplier) {
    struct Case {
        uint16_t mode, baud;
        int64_t cycles;
    };
    for (const Case& c : {Case{0x0D, 0x88, 1088}, Case{0x0C, 0x88, 1088}, Case{0x0E, 0x88, 0x88 * 16 * 8},
                          Case{0x0F, 2, 2 * 64 * 8}, Case{0x0D, 0, 8}}) {
        bus().write(kSioCtrl, 0x40, 2);
        bus().write(kSioMode, c.mode, 2);
        bus().write(kSioBaud, c.baud, 2);
        bus().write(kSioCtrl, 0x0001, 2);
        const int64_t start = now();
        bus().write(kSioData, 0x42, 1);
        EXPECT_EQ(stat() & 0x7, 0x1u) << c.cycles;  // ready for the next byte, not idle, FIFO empty
        run_to(start + c.cycles - 1);
        EXPECT_EQ(stat() & 0x4, 0u) << c.cycles;
        run_to(start + c.cycles);
        EXPECT_EQ(stat() & 0x7, 0x7u) << c.cycles;
        EXPECT_EQ(bus().read(kSioData, 1), 0xFFu) << c.cycles;  // nothing selected
    }
}

TEST_F(SioPort, HeldBytesWaitForTheTransmitterAndOnlyTheLastIsKept) {
    FakePad pad;
    sio().pads[0] = &pad;
    // TX disabled: the byte waits, TX ready is clear.
    bus().write(kSioCtrl, 0x0002, 2);
    bus().write(kSioData, 0x01, 1);
    EXPECT_EQ(stat() & 0x5, 0x4u);
    run_for(5000);
    EXPECT_EQ(stat() & 0x2, 0u);
    bus().write(kSioCtrl, 0x0003, 2);
    EXPECT_EQ(stat() & 0x5, 0x1u);  // sent now
    // Two writes while it runs: only the second goes out after it.
    bus().write(kSioData, 0x99, 1);
    bus().write(kSioData, 0x42, 1);
    run_for(3 * sio().transfer_cycles());
    EXPECT_EQ(bus().read(kSioData, 1), 0xFFu);
    EXPECT_EQ(bus().read(kSioData, 1), 0x41u);  // the pad's ID answers the poll command
    EXPECT_EQ(bus().read(kSioData, 1), 0xFFu);  // empty
    EXPECT_EQ(stat() & 0x7, 0x5u);
}

TEST_F(SioPort, UnselectedBytesReadFFWithoutAck) {
    FakePad pad;
    sio().pads[0] = &pad;
    bus().write(kSioCtrl, 0x1001, 2);  // TX enable and /ACK interrupt, select clear
    zr4test::Exchanged out;
    for (uint8_t b : {0x01, 0x42}) out_byte(b, out);
    EXPECT_EQ(out.rx, (std::vector<uint8_t>{0xFF, 0xFF}));
    EXPECT_EQ(out.ack, (std::vector<bool>{false, false}));
    EXPECT_EQ(pad.polls, 0);
    EXPECT_FALSE(irq_line());
}

TEST_F(SioPort, FifoHoldsEightBytesAndReadsFFWhenEmpty) {
    EXPECT_EQ(bus().read(kSioData, 4), 0xFFu);
    bus().write(kSioCtrl, 0x0001, 2);
    for (int i = 0; i < 9; ++i) {
        bus().write(kSioData, 0, 1);
        run_for(sio().transfer_cycles());
    }
    EXPECT_EQ(sio().rx_count, 8u);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_NE(stat() & 0x2, 0u);
        bus().read(kSioData + (i & 3), 1 << (i % 3));  // any size and offset pops one byte
        EXPECT_EQ(sio().rx_count, 7 - i);
    }
    EXPECT_EQ(stat() & 0x2, 0u);
    EXPECT_EQ(sio().rx_count, 0u);
}

TEST_F(SioPort, RxInterruptAtTheThresholdThenOnlyAfterAcknowledge) {
    bus().write(kSioCtrl, 0x0A01, 2);  // TX enable, RX interrupt at 4 bytes
    for (int i = 1; i <= 4; ++i) {
        bus().write(kSioData, 0, 1);
        run_for(sio().transfer_cycles());
        EXPECT_EQ(irq_line(), i == 4) << i;
        EXPECT_EQ((stat() & 0x200) != 0, i == 4) << i;
    }
    machine->irq.stat = 0;
    bus().write(kSioData, 0, 1);
    run_for(sio().transfer_cycles());
    EXPECT_FALSE(irq_line());  // still latched in STAT, not raised again
    bus().write(kSioCtrl, 0x0A11, 2);
    EXPECT_EQ(stat() & 0x200, 0u);
    EXPECT_EQ(bus().read(kSioCtrl, 2), 0x0A01u);  // acknowledge is not stored
    bus().write(kSioData, 0, 1);
    run_for(sio().transfer_cycles());
    EXPECT_TRUE(irq_line());  // six bytes waiting, above the threshold
}

TEST_F(SioPort, AckPulseTimingAndInterrupt) {
    FakePad pad;
    sio().pads[0] = &pad;
    bus().write(kSioCtrl, 0x1003, 2);
    bus().write(kSioData, 0x01, 1);
    const int64_t end = now() + sio().transfer_cycles();
    run_to(end + 99);
    EXPECT_EQ(stat() & 0x80, 0u);
    EXPECT_FALSE(irq_line());
    run_to(end + 100);
    EXPECT_NE(stat() & 0x80, 0u);
    EXPECT_TRUE(irq_line());
    run_to(end + 199);
    EXPECT_NE(stat() & 0x80, 0u);
    run_to(end + 200);
    EXPECT_EQ(stat() & 0x80, 0u);
    EXPECT_EQ(port_events() + stray_events(), 0u);
}

TEST_F(SioPort, FastBytesLeaveNoOrphanedAckEvent) {
    FakePad pad;
    sio().pads[0] = &pad;
    bus().write(kSioBaud, 1, 2);  // 8 cycles a byte: the next byte ends before /ACK
    bus().write(kSioCtrl, 0x0003, 2);
    bus().write(kSioData, 0x01, 1);
    bus().write(kSioData, 0x42, 1);
    run_for(8);
    run_for(8);
    EXPECT_NE(sio().ack_event, 0u);
    EXPECT_EQ(port_events(), 1u);  // one /ACK start
    EXPECT_EQ(stray_events(), 0u);
    run_for(300);
    EXPECT_EQ(port_events() + stray_events(), 0u);
}

TEST_F(SioPort, RegisterReadsBySizeAndOffset) {
    bus().write(kSioMode, 0x004D, 2);
    bus().write(kSioCtrl, 0x2C00, 2);
    bus().write(kSioBaud, 0x1234, 2);
    EXPECT_EQ(bus().read(kSioMode, 4), 0x2C00004Du);
    EXPECT_EQ(bus().read(kSioCtrl, 2), 0x2C00u);
    EXPECT_EQ(bus().read(kSioCtrl + 1, 1), 0x2Cu);
    EXPECT_EQ(bus().read(0x1F80104C, 4), 0x12340000u);
    EXPECT_EQ(bus().read(kSioBaud, 2), 0x1234u);
    EXPECT_EQ(bus().read(kSioBaud + 1, 1), 0x12u);
    EXPECT_EQ(bus().read(0x1F80104C, 2), 0u);
    // A word write at 0x8 sets MODE and CTRL; STAT and 0xC ignore writes.
    bus().write(kSioMode, 0x0001000E, 4);
    EXPECT_EQ(bus().read(kSioMode, 2), 0x000Eu);
    EXPECT_EQ(bus().read(kSioCtrl, 2), 0x0001u);
    bus().write(kSioStat, 0xFFFFFFFF, 4);
    bus().write(0x1F80104C, 0xFFFF, 2);
    EXPECT_EQ(bus().read(kSioBaud, 2), 0x1234u);
}

TEST_F(SioPort, HighByteWriteOfCtrlSwitchesPortAndRestartsTheExchange) {
    FakePad pad;
    sio().pads[0] = &pad;
    sio().pads[1] = &pad;
    bus().write(kSioCtrl, 0x0003, 2);
    zr4test::Exchanged out;
    out_byte(0x01, out);
    EXPECT_EQ(sio().device, zr4::Sio::kDevicePad);
    bus().write(kSioCtrl + 1, 0x20, 1);  // port 2, low byte untouched
    EXPECT_EQ(bus().read(kSioCtrl, 2), 0x2003u);
    EXPECT_EQ(sio().device, zr4::Sio::kDeviceIdle);
    // The next byte is a select byte again.
    out_byte(0x42, out);
    EXPECT_EQ(out.rx.back(), 0xFF);
    EXPECT_EQ(sio().device, zr4::Sio::kDeviceIgnore);
}

TEST_F(SioPort, ResetKeepsModeAndBaudAndDropsTheTransfer) {
    bus().write(kSioCtrl, 0x1C03, 2);
    bus().write(kSioData, 0x01, 1);
    bus().write(kSioData, 0x42, 1);
    sio().irq_flag = true;
    bus().write(kSioCtrl, 0x0040, 2);
    EXPECT_EQ(bus().read(kSioCtrl, 2), 0u);
    EXPECT_EQ(bus().read(kSioMode, 2), 0x000Du);
    EXPECT_EQ(bus().read(kSioBaud, 2), 0x0088u);
    EXPECT_EQ(stat(), 0x5u);
    EXPECT_EQ(port_events() + stray_events(), 0u);
    run_for(5000);
    EXPECT_EQ(bus().read(kSioData, 1), 0xFFu);
}

}  // namespace
