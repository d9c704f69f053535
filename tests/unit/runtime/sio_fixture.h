// Shared helpers of the serial-port tests: a machine, a scripted pad, and a
// guest-side byte exchange through the registers that records what came back
// and whether the device pulled /ACK after each byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/machine.h"

namespace zr4test {

struct FakePad : zr4::PadSource {
    uint16_t pressed = 0;
    bool plugged = true;
    int polls = 0;
    uint16_t buttons(int) override {
        ++polls;
        return pressed;
    }
    bool connected(int) override { return plugged; }
};

inline constexpr uint32_t kSioData = 0x1F801040;
inline constexpr uint32_t kSioStat = 0x1F801044;
inline constexpr uint32_t kSioMode = 0x1F801048;
inline constexpr uint32_t kSioCtrl = 0x1F80104A;
inline constexpr uint32_t kSioBaud = 0x1F80104E;
// TX enable, select, RX interrupt enable, /ACK interrupt enable.
inline constexpr uint32_t kSelectCtrl = 0x1803;

struct Exchanged {
    std::vector<uint8_t> rx;
    std::vector<bool> ack;
};

class SioTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine = std::make_unique<zr4::Machine>(std::span<const RecompSegment>());
        machine->bus.write(kSioMode, 0x000D, 2);  // multiplier 1, 8 data bits
        machine->bus.write(kSioBaud, 0x0088, 2);  // 1088 cycles a byte
        other_events = machine->scheduler.events.size();
    }

    // Pending events the port holds ids of, and pending events nobody
    // accounts for (the other devices' count is taken at the start).
    size_t port_events() {
        size_t n = 0;
        for (uint64_t id : {sio().xfer_event, sio().ack_event, sio().ack_end_event})
            n += id != 0 && machine->scheduler.time_of(id) != INT64_MAX ? 1 : 0;
        return n;
    }
    size_t stray_events() { return machine->scheduler.events.size() - other_events - port_events(); }

    zr4::Sio& sio() { return machine->sio; }
    zr4::Bus& bus() { return machine->bus; }
    int64_t now() { return machine->ctx().cycles; }

    void run_for(int64_t cycles) { run_to(now() + cycles); }
    // Advances the clock event by event, as the recompiled code's checks would.
    void run_to(int64_t time) {
        zr4::Scheduler& s = machine->scheduler;
        while (!s.order.empty() && s.order.begin()->first.first <= time) {
            machine->ctx().cycles = std::max(now(), s.order.begin()->first.first);
            s.run_due();
        }
        machine->ctx().cycles = time;
    }

    // Sends each byte once the previous one is done, then deselects unless
    // told not to.
    Exchanged exchange(const std::vector<uint8_t>& bytes, int port = 0, bool deselect = true) {
        bus().write(kSioCtrl, kSelectCtrl | (port ? 0x2000u : 0u), 2);
        Exchanged out;
        for (uint8_t b : bytes) out_byte(b, out);
        if (deselect) bus().write(kSioCtrl, 0x0010, 2);
        return out;
    }

    void out_byte(uint8_t b, Exchanged& out) {
        bus().write(kSioData, b, 1);
        // /ACK is low from 100 to 200 cycles after the byte's end.
        run_for(sio().transfer_cycles() + 150);
        out.ack.push_back((bus().read(kSioStat, 4) & 0x80) != 0);
        out.rx.push_back(static_cast<uint8_t>(bus().read(kSioData, 1)));
        bus().write(kSioCtrl, (bus().read(kSioCtrl, 2) & 0xFFFF) | 0x10, 2);  // acknowledge
        run_for(100);
    }

    std::unique_ptr<zr4::Machine> machine;
    size_t other_events = 0;
};

// Acks of an exchange whose every byte but the last is acknowledged.
inline std::vector<bool> acked_but_last(size_t n) {
    std::vector<bool> a(n, true);
    if (n) a.back() = false;
    return a;
}

}  // namespace zr4test
