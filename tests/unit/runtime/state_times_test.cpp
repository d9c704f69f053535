// Saved values that no run can reach are refused: times far from the state's
// own clock, and levels, histories and timers outside what the device keeps
// them to. Each case takes a busy machine from one of the device rows (see
// device_state_table.h), moves one field or event before saving, and loads
// the bytes into a fresh machine. Values at the very edge of what a run can
// reach must load, and the machine plays on from them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "machine_fixture.h"
#include "runtime/spu.h"
#include "runtime/state_io.h"
#include "tests/unit/runtime/device_state_table.h"

namespace {

// Given both to resumable_main in SetUp and to save_machine, and set as ctx().safe_point before
// driving, so saving and loading use the same value.
constexpr uint32_t kSafePoint = 0x80010000;
// 2^44 cycles (17592186044416): the amount by which times and counts are moved forwards or
// backwards to put them out of reach.
constexpr int64_t kFar = int64_t{1} << 44;

// Returns the first row, in table order, whose name starts with prefix (rfind at position 0 is a
// prefix test); since the first match wins, a prefix shared by several rows always picks the same
// row. A prefix that matches nothing throws instead of returning a reference.
const zr4test::DeviceStateRow& row_named(const std::string& prefix) {
    for (const zr4test::DeviceStateRow& row : zr4test::device_state_rows())
        if (row.name.rfind(prefix, 0) == 0) return row;
    throw std::runtime_error("no device row " + prefix);
}

// Moves a pending event by `delta` cycles; the row must have left it pending.
void push_event(zr4::Machine& m, uint64_t id, int64_t delta) {
    // time_of gives INT64_MAX for an event that is not pending; adding delta to that would
    // overflow, so the case stops with an error instead.
    const int64_t time = m.scheduler.time_of(id);
    if (time == INT64_MAX) throw std::runtime_error("the row left no such event pending");
    m.scheduler.reschedule(id, time + delta);
}

// One table row: which busy machine to start from, how to disturb it before saving, and the exact
// StateError text the load must raise.
struct Case {
    std::string name;
    std::string row;  // prefix of the device row that makes the busy machine
    // Applied to the saved machine after the row has driven it and before its bytes are taken.
    std::function<void(zr4::Machine&)> push;
    std::string message;  // empty: the state is accepted
};

class LoadedState : public ::testing::Test {
protected:
    void SetUp() override { table.add(zr4test::resumable_main(kSafePoint)); }

    // Builds a machine from the segment table and runs the row's optional prepare; both the saved
    // and the loaded machine come from here, so the loader starts from the same setup as the
    // writer.
    std::unique_ptr<zr4::Machine> make(const zr4test::DeviceStateRow& row) {
        auto m = std::make_unique<zr4::Machine>(table.rows());
        if (row.prepare) row.prepare(*m);
        return m;
    }

    // Filled in SetUp with the resumable main segment; every machine in the test is built from it.
    zr4test::SegmentTable table;
};

TEST_F(LoadedState, ValuesOutOfReachAreRefused) {
    using zr4::Spu;
    zr4test::FatalHookScope fatal;
    const std::string video = "video timing";
    const std::string counters = "root counters";
    const std::string spu = "spu:";
    // Some cases change a field directly, others move the device's scheduler event with
    // push_event. Events moved far behind are expected to fail with the generic scheduler message,
    // while the same events moved ahead fail with the owning device's own message.
    const std::vector<Case> cases = {
        {"clock before power-on", video, [](zr4::Machine& m) { m.ctx().cycles = -1; },
         "save state has an invalid cycle count"},
        {"clock past any run", video, [](zr4::Machine& m) { m.ctx().cycles += int64_t{1} << 61; },
         "save state has an invalid cycle count"},
        // An epoch moved far ahead: no vblank would ever come.
        {"video epoch ahead", video, [](zr4::Machine& m) { m.video.epoch += kFar; },
         "save state has an invalid video timing epoch"},
        {"video epoch behind power-on", video, [](zr4::Machine& m) { m.video.epoch -= kFar; },
         "save state has an invalid video timing epoch"},
        {"lines before the epoch", video, [](zr4::Machine& m) { m.video.hblank_base += kFar; },
         "save state has an invalid video timing line count"},
        {"frames since power-on", video, [](zr4::Machine& m) { m.video.frame_count += kFar; },
         "save state has an invalid video timing frame count"},
        {"frames since the epoch", video, [](zr4::Machine& m) { m.video.frames_since_epoch += kFar; },
         "save state has an invalid video timing frame count"},
        {"vblank ahead", video, [](zr4::Machine& m) { push_event(m, m.video.vblank_event, kFar); },
         "save state has an invalid video timing vblank"},
        {"vblank behind", video, [](zr4::Machine& m) { push_event(m, m.video.vblank_event, -kFar); },
         "save state has an invalid scheduler event time"},
        {"counter updated ahead", counters, [](zr4::Machine& m) { m.timers.counters[1].last_update += kFar; },
         "save state section TMRS holds counter times out of order"},
        {"counter epoch behind power-on", counters, [](zr4::Machine& m) { m.timers.counters[2].epoch -= kFar; },
         "save state section TMRS holds counter times out of order"},
        {"counter pulse ahead", counters, [](zr4::Machine& m) { m.timers.counters[0].pulse_end += kFar; },
         "save state section TMRS holds an invalid pulse end"},
        {"counter event ahead", counters,
         [](zr4::Machine& m) { push_event(m, m.timers.counters[0].event, kFar); },
         "save state section TMRS holds an invalid counter event"},
        {"DMA completion ahead", "dma:", [](zr4::Machine& m) { push_event(m, m.dma.channels[6].event, kFar); },
         "save state has an invalid DMA completion"},
        {"DMA completion behind", "dma:", [](zr4::Machine& m) { push_event(m, m.dma.channels[6].event, -kFar); },
         "save state has an invalid scheduler event time"},
        {"CD-ROM delayed command ahead", "CD-ROM",
         [](zr4::Machine& m) { push_event(m, m.cdrom.deferred.at(0).event, kFar); },
         "save state has an invalid CD-ROM delayed command time"},
        {"CD-ROM response flush ahead", "CD-ROM",
         [](zr4::Machine& m) { push_event(m, m.cdrom.flush_event, kFar); },
         "save state has an invalid CD-ROM response time"},
        {"CD-ROM sector ahead", "CD-ROM", [](zr4::Machine& m) { push_event(m, m.cdrom.sector_event, kFar); },
         "save state has an invalid CD-ROM sector time"},
        {"CD-ROM sector behind", "CD-ROM", [](zr4::Machine& m) { push_event(m, m.cdrom.sector_event, -kFar); },
         "save state has an invalid scheduler event time"},
        {"SPU frames made ahead", spu, [](zr4::Machine& m) { m.spu.last_frame_time += kFar; },
         "SPU state has an invalid frame time"},
        {"SPU batch ahead", spu, [](zr4::Machine& m) { push_event(m, m.spu.batch_event, kFar); },
         "SPU state has an invalid batch time"},
        // Levels, volumes, ADPCM history and timers one past what the SPU
        // keeps them to; the mixing arithmetic would overflow on the
        // levels, volumes and history.
        {"SPU envelope level above the top", spu,
         [](zr4::Machine& m) { m.spu.voices[0].adsr_level = Spu::kLevelMax + 1; },
         "SPU state has an invalid envelope level"},
        {"SPU envelope level below the bottom", spu,
         [](zr4::Machine& m) { m.spu.voices[7].adsr_level = Spu::kLevelMin - 1; },
         "SPU state has an invalid envelope level"},
        {"SPU voice volume above the top", spu,
         [](zr4::Machine& m) { m.spu.voices[0].volume_left.current = Spu::kLevelMax + 1; },
         "SPU state has an invalid voice volume"},
        {"SPU voice volume below the bottom", spu,
         [](zr4::Machine& m) { m.spu.voices[23].volume_right.current = Spu::kLevelMin - 1; },
         "SPU state has an invalid voice volume"},
        {"SPU main volume above the top", spu,
         [](zr4::Machine& m) { m.spu.main_volume_left.current = Spu::kLevelMax + 1; },
         "SPU state has an invalid main volume"},
        {"SPU main volume below the bottom", spu,
         [](zr4::Machine& m) { m.spu.main_volume_right.current = Spu::kLevelMin - 1; },
         "SPU state has an invalid main volume"},
        {"SPU ADPCM history above 16 bits", spu, [](zr4::Machine& m) { m.spu.voices[2].adpcm_old = 0x8000; },
         "SPU state has an invalid ADPCM history"},
        {"SPU ADPCM history below 16 bits", spu, [](zr4::Machine& m) { m.spu.voices[9].adpcm_older = -0x8001; },
         "SPU state has an invalid ADPCM history"},
        {"SPU envelope counter at bit 15", spu,
         [](zr4::Machine& m) { m.spu.voices[1].adsr_counter = Spu::kEnvelopeCounterBit; },
         "SPU state has an invalid envelope counter"},
        {"SPU voice sweep counter at bit 15", spu,
         [](zr4::Machine& m) { m.spu.voices[3].volume_left.sweep_counter = Spu::kEnvelopeCounterBit; },
         "SPU state has an invalid volume sweep counter"},
        {"SPU main sweep counter at bit 15", spu,
         [](zr4::Machine& m) { m.spu.main_volume_right.sweep_counter = Spu::kEnvelopeCounterBit; },
         "SPU state has an invalid volume sweep counter"},
        {"SPU noise timer below 0", spu, [](zr4::Machine& m) { m.spu.noise_counter = -1; },
         "SPU state has an invalid noise counter"},
        {"SPU noise timer at its refill", spu, [](zr4::Machine& m) { m.spu.noise_counter = Spu::kNoiseTimerRefill; },
         "SPU state has an invalid noise counter"},
        // The same fields at the edges a running SPU reaches load.
        {"SPU values at their tops", spu,
         [](zr4::Machine& m) {
             // Each field sits one step inside a bound whose next step is refused above:
             // kLevelMax, 0x7FFF, kEnvelopeCounterBit - 1 and kNoiseTimerRefill - 1; the load must
             // succeed and the run after it goes on from these values.
             Spu::Voice& voice = m.spu.voices[0];
             voice.adsr_level = voice.volume_left.current = m.spu.main_volume_left.current = Spu::kLevelMax;
             voice.adpcm_old = 0x7FFF;
             voice.adsr_counter = voice.volume_right.sweep_counter = m.spu.main_volume_right.sweep_counter =
                 Spu::kEnvelopeCounterBit - 1;
             m.spu.noise_counter = Spu::kNoiseTimerRefill - 1;
         },
         ""},
        {"SPU values at their bottoms", spu,
         [](zr4::Machine& m) {
             // The lower edges: kLevelMin, -0x8000 for the ADPCM history and 0 for the noise
             // timer, each one step above a refused case.
             Spu::Voice& voice = m.spu.voices[0];
             voice.adsr_level = voice.volume_right.current = m.spu.main_volume_right.current = Spu::kLevelMin;
             voice.adpcm_older = -0x8000;
             m.spu.noise_counter = 0;
         },
         ""},
        {"XA decoder history above 16 bits", "XA", [](zr4::Machine& m) { m.xa.old[1] = 0x8000; },
         "save state has an invalid XA decoder history"},
        {"XA decoder history below 16 bits", "XA", [](zr4::Machine& m) { m.xa.older[0] = -0x8001; },
         "save state has an invalid XA decoder history"},
        {"serial byte ahead", "serial port", [](zr4::Machine& m) { push_event(m, m.sio.xfer_event, kFar); },
         "SIO0: bad event time"},
        {"serial /ACK end ahead", "serial port",
         [](zr4::Machine& m) { push_event(m, m.sio.ack_end_event, kFar); }, "SIO0: bad event time"},
        {"MDEC output ready ahead", "MDEC", [](zr4::Machine& m) { m.mdec.last_ready_time += kFar; },
         "MDEC: bad release time"},
        {"MDEC release ahead", "MDEC", [](zr4::Machine& m) { m.mdec.releases.back().time += kFar; },
         "MDEC: bad release time"},
        {"MDEC output event ahead", "MDEC", [](zr4::Machine& m) { push_event(m, m.mdec.output_event, kFar); },
         "MDEC: bad release time"},
    };
    // Each case gets its own pair of machines: the saved one is driven by the row to a busy state,
    // disturbed by push and saved at kSafePoint; the loaded one is fresh, built from the same
    // table and row setup.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Throws if no row matches, which ends the whole test rather than just this case.
        const zr4test::DeviceStateRow& row = row_named(c.row);
        auto saved = make(row);
        // Set before drive, so the row runs with the same safe point that save_machine is given.
        saved->ctx().safe_point = kSafePoint;
        row.drive(*saved);
        c.push(*saved);
        const std::vector<uint8_t> bytes = zr4test::save_machine(*saved, kSafePoint);

        auto loaded = make(row);
        try {
            // A load that returns normally reaches the check below, which fails with "accepted"
            // for every case that expected a message.
            zr4test::load_machine(*loaded, bytes);
            EXPECT_EQ(c.message, "") << "accepted";
        } catch (const zr4::StateError& e) {
            // A refused state must fail with exactly the case's text; continue skips running on,
            // which only accepted states do.
            EXPECT_EQ(std::string(e.what()), c.message);
            continue;
        }
        // An accepted state plays on from its edge values.
        loaded->ctx().cycles += row.run_cycles;
        loaded->scheduler.run_due();
    }
}

}  // namespace
