// Runs every registered device row (see device_state_table.h) and holds the
// rows of the machine core: the machine's own registers, root counters, DMA,
// interrupt controller with video timing, and the GTE.
#include "device_state_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "machine_fixture.h"
#include "runtime/state_io.h"

namespace zr4test {

// A function-local static is built on first call, so registrars in any test file can add rows
// during static initialisation without depending on the order in which files are initialised.
std::vector<DeviceStateRow>& device_state_rows() {
    static std::vector<DeviceStateRow> rows;
    return rows;
}

}  // namespace zr4test

namespace {

using zr4test::DeviceStateRow;

// The same address goes into the segment table in SetUp and into the saved machine's safe_point,
// so the state is written at a point the table can resume.
constexpr uint32_t kSafePoint = 0x80010000;

// What every row compares besides its own observations: interrupts raised
// since the last step (acknowledged afterwards, so each one is seen at the
// step it happened in), the interrupt mask, the times of pending events, the
// deadline. Memory is compared directly.
std::vector<uint64_t> observe_machine(zr4::Machine& m) {
    std::vector<uint64_t> v;
    v.push_back(m.irq.stat);
    v.push_back(m.irq.mask);
    // The status is pushed before this write and cleared by it, so the next call sees only
    // interrupts raised since this one; both machines are cleared the same way and stay
    // comparable.
    m.irq.write_register(0, 0, 4);
    std::vector<uint64_t> times;
    // Only the time part of each key goes in, in the scheduler's own order; which event sits at a
    // time is left to the rows' observations.
    for (const auto& [key, id] : m.scheduler.order) times.push_back(static_cast<uint64_t>(key.first));
    v.insert(v.end(), times.begin(), times.end());
    v.push_back(static_cast<uint64_t>(m.ctx().deadline));
    return v;
}

// Hex values each followed by a space cannot run together, so two strings are equal exactly when
// the vectors are, and a failing EXPECT_EQ prints readable values.
std::string describe(const std::vector<uint64_t>& v) {
    std::ostringstream out;
    out << std::hex;
    for (uint64_t x : v) out << x << ' ';
    return out.str();
}

// Example: cycles 1000, advance 500, deadline 1200: cycles becomes 1200, events run and the
// deadline is republished; if it is now 1700, which is past 1500, the loop ends and cycles is set
// to 1500.
void advance(zr4::Machine& m, int64_t cycles) {
    RecompContext& c = m.ctx();
    const int64_t end = c.cycles + cycles;
    // Fire events at their own times, as the generated code's event checks would.
    while (c.deadline <= end) {
        // std::max keeps the clock from moving back when the deadline lies in the past.
        c.cycles = std::max(c.cycles, c.deadline);
        m.service_events();
        // The loop tests c.deadline, so it must be refreshed after the events have rescheduled
        // themselves.
        m.scheduler.publish_deadline();
    }
    c.cycles = end;
}

class DeviceStateTable : public ::testing::Test {
protected:
    void SetUp() override {
        table.add(zr4test::resumable_main(kSafePoint));
    }

    // Both machines come from the same rows and the same prepare, so after the load they can
    // differ only through what the state bytes carried.
    std::unique_ptr<zr4::Machine> make_machine(const DeviceStateRow& row) {
        auto m = std::make_unique<zr4::Machine>(table.rows());
        if (row.prepare) row.prepare(*m);
        return m;
    }

    void run_row(const DeviceStateRow& row);

    zr4test::SegmentTable table;
};

TEST_F(DeviceStateTable, EveryDeviceContinuesAfterALoadAsItWouldHave) {
    zr4test::FatalHookScope fatal;
    // With no rows registered the loop would pass without testing anything.
    ASSERT_FALSE(zr4test::device_state_rows().empty());
    for (const DeviceStateRow& row : zr4test::device_state_rows()) {
        SCOPED_TRACE(row.name);
        // Each row runs in its own try, so an exception from one row is reported under its name
        // and the remaining rows still run.
        try {
            run_row(row);
        } catch (const std::exception& e) {
            ADD_FAILURE() << row.name << ": " << e.what();
        }
    }
}

void DeviceStateTable::run_row(const DeviceStateRow& row) {
    {
        auto saved = make_machine(row);
        saved->ctx().safe_point = kSafePoint;
        row.drive(*saved);
        // Publishing after drive makes the deadline reflect the events drive scheduled before the
        // bytes are written.
        saved->scheduler.publish_deadline();

        zr4::StateIo writer;
        saved->io(writer);
        saved->check_event_records(writer);

        auto loaded = make_machine(row);
        // The reader walks the same calls in the same order as the writer (io, then
        // check_event_records), so each field is read from where it was written.
        zr4::StateIo reader(writer.buffer);
        loaded->io(reader);
        loaded->check_event_records(reader);
        // Without this the loaded machine would keep the deadline of a fresh machine instead of
        // one taken from its loaded events.
        loaded->scheduler.publish_deadline();

        bool same = true;
        // t = 0 compares right after the load without advancing; the loop stops after the first
        // step that differs. Example: run_cycles 2000 with step 500 observes at 0, 500, 1000, 1500
        // and 2000.
        for (int64_t t = 0; t <= row.run_cycles && same; t += row.step_cycles) {
            if (t > 0) {
                advance(*saved, row.step_cycles);
                advance(*loaded, row.step_cycles);
            }
            // The row's observation comes before observe_machine on both machines, because
            // observe_machine clears the interrupt status and the row's reads may raise or catch
            // up state.
            std::vector<uint64_t> a = row.observe(*saved);
            std::vector<uint64_t> b = row.observe(*loaded);
            std::vector<uint64_t> ma = observe_machine(*saved);
            std::vector<uint64_t> mb = observe_machine(*loaded);
            EXPECT_EQ(describe(a), describe(b)) << "device differs " << t << " cycles after the load";
            EXPECT_EQ(describe(ma), describe(mb)) << "machine differs " << t << " cycles after the load";
            const bool memory_same = saved->bus.ram == loaded->bus.ram &&
                                     saved->bus.scratchpad == loaded->bus.scratchpad;
            EXPECT_TRUE(memory_same) << "memory differs " << t << " cycles after the load";
            same = a == b && ma == mb && memory_same;
        }
    }
}

// --- The machine core's rows ---

ZR4_DEVICE_STATE_ROW(machine_registers) {
    DeviceStateRow row;
    row.name = "machine: memory control, RAM size, cache control, CPU registers";
    row.drive = [](zr4::Machine& m) {
        // Each register gets a distinct value, so a field dropped from the state shows as a
        // difference rather than matching a default.
        for (uint32_t i = 0; i < 9; ++i) m.bus.write(0x1F801000 + i * 4, 0x1F000000u + i * 0x1111, 4);
        m.bus.write(0x1F801060, 0x00000B88u ^ 0x300, 4);
        m.bus.write(0xFFFE0130, 0x0001E988, 4);
        RecompContext& c = m.ctx();
        for (uint32_t i = 1; i < 32; ++i) c.r[i] = 0x01010101u * i;
        c.hi = 0xDEADBEEF;
        c.lo = 0x12345678;
        c.cop0[12] = 0x40000401;
        c.cop0[14] = 0x80012340;
        // Setting cycles here puts the saved clock away from a fresh machine's, and observe reads
        // it back directly.
        c.cycles = 123457;
        m.bus.ram[0x1234] = 0x5A;
        m.bus.scratchpad[0x3FF] = 0xA5;
    };
    row.observe = [](zr4::Machine& m) {
        std::vector<uint64_t> v;
        for (uint32_t i = 0; i < 9; ++i) v.push_back(m.bus.read(0x1F801000 + i * 4, 4));
        v.push_back(m.bus.read(0x1F801060, 4));
        v.push_back(m.bus.read(0xFFFE0130, 4));
        const RecompContext& c = m.ctx();
        for (uint32_t r : c.r) v.push_back(r);
        v.push_back(c.hi);
        v.push_back(c.lo);
        for (uint32_t r : c.cop0) v.push_back(r);
        v.push_back(static_cast<uint64_t>(c.cycles));
        return v;
    };
    row.run_cycles = 2000;
    return row;
}

ZR4_DEVICE_STATE_ROW(root_counters) {
    DeviceStateRow row;
    row.name = "root counters: targets, interrupts, clock sources, blank synchronisation";
    row.drive = [](zr4::Machine& m) {
        m.irq.write_register(4, 0x70, 4);
        // Counter 1: horizontal-blank clock, paused until the next vblank and
        // free-running from then on, interrupt at 0xFFFF.
        m.bus.write(0x1F801118, 0x0005, 4);
        m.bus.write(0x1F801114, 0x0127, 4);
        advance(m, 12345);
        // Counter 0: system clock, reset at target, repeated toggling interrupt at target.
        m.bus.write(0x1F801108, 0x0123, 4);
        m.bus.write(0x1F801104, 0x00D8, 4);
        advance(m, 3);
        // Counter 2: system clock / 8 from an odd phase, one-shot target interrupt.
        m.bus.write(0x1F801128, 0x0777, 4);
        m.bus.write(0x1F801124, 0x0218, 4);
        advance(m, 600'001);
        m.bus.write(0x1F801100, 0x0042, 4);
        // Counters catch up when read: bring every one to the present.
        for (uint32_t i = 0; i < 3; ++i) m.bus.read(0x1F801100 + i * 16, 4);
        advance(m, 441);
    };
    row.observe = [](zr4::Machine& m) {
        std::vector<uint64_t> v;
        for (uint32_t i = 0; i < 3; ++i) {
            v.push_back(m.bus.read(0x1F801100 + i * 16, 4));
            v.push_back(m.bus.read(0x1F801104 + i * 16, 4));
            v.push_back(m.bus.read(0x1F801108 + i * 16, 4));
        }
        return v;
    };
    row.run_cycles = 600'000;
    // With these values the loop observes at t = 0, 997, ..., 599'197: 602 observations.
    row.step_cycles = 997;
    return row;
}

ZR4_DEVICE_STATE_ROW(dma_ordering_table) {
    DeviceStateRow row;
    row.name = "dma: ordering-table clear with its completion interrupt pending";
    row.drive = [](zr4::Machine& m) {
        m.irq.write_register(4, 0x08, 4);
        m.bus.write(0x1F8010F0, 0x0F654321, 4);  // DPCR: every channel enabled, channel 6 priority 0
        m.bus.write(0x1F8010F4, 0x00FF8000 | 0x40, 4);  // DICR: master enable, channel 6 enabled
        m.bus.write(0x1F8010E0, 0x00100400, 4);
        m.bus.write(0x1F8010E4, 0x00000100, 4);
        m.bus.write(0x1F8010E8, 0x11000002, 4);
    };
    row.observe = [](zr4::Machine& m) {
        std::vector<uint64_t> v;
        // Thirty-two words from 0x1F801080 to 0x1F8010FC, read after every step.
        for (uint32_t a = 0x1F801080; a < 0x1F801100; a += 4) v.push_back(m.bus.read(a, 4));
        return v;
    };
    row.run_cycles = 20'000;
    // 20'000 with steps of 37 gives 541 observations, at t = 0 through 19'980.
    row.step_cycles = 37;
    return row;
}

ZR4_DEVICE_STATE_ROW(video_and_interrupts) {
    DeviceStateRow row;
    row.name = "video timing and interrupt controller: PAL, interlaced, vblank pending";
    row.drive = [](zr4::Machine& m) {
        advance(m, 77'777);
        m.video.set_pal(true);
        advance(m, 33'333);
        m.video.set_interlace(true);
        m.video.set_dot_divider(7);
        // Counter 0 on the dot clock shows the divider.
        m.bus.write(0x1F801104, 0x0100, 4);
        advance(m, 1'000'000);
        m.irq.write_register(4, 0x7FD, 4);
        // Both interrupts are raised after the mask write, so they are pending when the state is
        // saved.
        m.irq.raise(zr4::IrqController::kTimer2 | zr4::IrqController::kSpu);
    };
    row.observe = [](zr4::Machine& m) {
        // Every video query uses the same instant, so both machines are asked about the same
        // cycle.
        const int64_t now = m.ctx().cycles;
        return std::vector<uint64_t>{m.video.frame_count, m.video.current_line(now),
                                     m.video.lines_since_epoch(now), static_cast<uint64_t>(m.video.next_hblank(now)),
                                     static_cast<uint64_t>(m.video.in_vblank(now)), m.bus.read(0x1F801100, 4)};
    };
    row.run_cycles = 2'000'000;
    row.step_cycles = 2153;
    return row;
}

ZR4_DEVICE_STATE_ROW(gte_registers) {
    DeviceStateRow row;
    row.name = "gte: every register after a perspective transform";
    row.drive = [](zr4::Machine& m) {
        for (uint32_t n = 0; n < 32; ++n) m.gte.write_ctrl(n, 0x00010001u * (n + 3) + 0x100 * n);
        // Written after the loop, this replaces the value the loop gave register 26.
        m.gte.write_ctrl(26, 200);  // H
        for (uint32_t n = 0; n < 6; ++n) m.gte.write_data(n, 0x00400020u + n * 0x00110013u);
        m.gte.write_data(6, 0x30405060);
        m.gte.write_data(8, 0x1000);
        m.gte.execute(0x00280030);  // RTPT
        m.gte.execute(0x0068002D);  // AVSZ3
    };
    // Computing on from the loaded registers shows the ones no read returns as stored.
    row.observe = [](zr4::Machine& m) {
        // Observing changes the registers, but both machines run the same commands from their own
        // registers, so any stored value the load lost shows in the results.
        m.gte.execute(0x00E80413);  // NCDT
        m.gte.execute(0x00080001);  // RTPS
        std::vector<uint64_t> v;
        for (uint32_t n = 0; n < 32; ++n) v.push_back(m.gte.read_data(n));
        for (uint32_t n = 0; n < 32; ++n) v.push_back(m.gte.read_ctrl(n));
        return v;
    };
    // With 0 the loop observes once, at t = 0, so the commands above run once per machine.
    row.run_cycles = 0;
    return row;
}

}  // namespace
