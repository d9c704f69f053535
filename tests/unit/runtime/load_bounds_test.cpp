// How far ahead of its clock a loaded state may plan each device is exactly
// as far as the device itself ever plans. Each row drives one device through
// its registers (or the kernel call a game makes) to its longest schedule and
// saves there: that state must load. The same state with the time moved one
// cycle past its bound must be refused. So a delay that grows without its
// bound, and a bound with room to spare, both fail here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "runtime/bios.h"
#include "runtime/card_image.h"
#include "runtime/state_io.h"
#include "tests/unit/runtime/cdrom_fixture.h"
#include "tests/unit/runtime/sio_fixture.h"

namespace {

constexpr uint32_t kSafePoint = 0x80010000;

// The machine and the kernel, saved and loaded together as the host does.
struct Console {
    explicit Console(std::span<const RecompSegment> segments) : m(segments), bios(m) {}
    zr4::Machine m;
    zr4::Bios bios;
};

std::vector<uint8_t> save(Console& console) {
    console.m.ctx().safe_point = kSafePoint;
    zr4::StateIo io;
    console.m.io(io);
    console.bios.io(io);
    console.m.check_event_records(io);
    console.m.ctx().safe_point = 0;
    return io.buffer;
}

void load(Console& console, const std::vector<uint8_t>& bytes) {
    zr4::StateIo io(bytes);
    console.m.io(io);
    console.bios.io(io);
    console.m.check_event_records(io);
}

// Fires the events due up to `end` at their own times, as the generated
// code's event checks would, and leaves the clock at `end`.
void run_until(zr4::Machine& m, int64_t end) {
    RecompContext& c = m.ctx();
    while (c.deadline <= end) {
        c.cycles = std::max(c.cycles, c.deadline);
        m.service_events();
    }
    c.cycles = std::max(c.cycles, end);
}

// Runs to a pending event's time; it fires, and the clock stays there.
void run_to(zr4::Machine& m, uint64_t event) {
    const int64_t time = m.scheduler.time_of(event);
    if (time == INT64_MAX) throw std::runtime_error("no such event is pending");
    run_until(m, time);
}

// --- DMA ---

constexpr uint32_t kDpcr = 0x1F8010F0;
constexpr uint32_t kEveryChannelEnabled = 0x0FEDCBA9;
constexpr uint32_t kBlockMode = 1u << 9;  // CHCR sync mode 1

// Channel n's MADR, BCR and CHCR, then the start.
void dma_start(zr4::Machine& m, int channel, uint32_t bcr, uint32_t chcr) {
    const uint32_t base = zr4::Dma::kBase + 0x10 * static_cast<uint32_t>(channel);
    m.bus.write(kDpcr, kEveryChannelEnabled, 4);
    m.bus.write(base, 0x00100000, 4);
    m.bus.write(base + 4, bcr, 4);
    m.bus.write(base + 8, chcr, 4);
}

// --- CD-ROM ---

void cd_write(zr4::Machine& m, uint32_t bank, uint32_t offset, uint8_t value) {
    m.bus.write(zr4::Cdrom::kBase, bank, 1);
    m.bus.write(zr4::Cdrom::kBase + offset, value, 1);
}

void cd_acknowledge(zr4::Machine& m) { cd_write(m, 1, 3, 0x1F); }

// Sends a command and runs to where the controller takes it up; its first
// response stays unacknowledged.
void cd_command(zr4::Machine& m, uint8_t code, std::initializer_list<uint8_t> params = {}) {
    for (uint8_t p : params) cd_write(m, 0, 2, p);
    cd_write(m, 0, 1, code);
    run_to(m, m.cdrom.deferred.back().event);
}

// Setloc to 99:59:74, the farthest target there is from sector 0, where a
// machine starts.
void cd_set_farthest(zr4::Machine& m) {
    cd_command(m, 0x02, {0x99, 0x59, 0x74});
    cd_acknowledge(m);
}

void cd_longest_seek(zr4::Machine& m, uint8_t seek) {
    cd_set_farthest(m);
    cd_command(m, seek);
}

// --- Serial port ---

constexpr uint32_t kSioFactor64 = 0x000F;  // 8 data bits, reload factor 64
constexpr uint32_t kSioFactor1 = 0x000D;   // 8 data bits, reload factor 1
constexpr uint32_t kSioTxEnable = 0x0001;

// A controller on port 0 is selected and sent its address byte, which it
// answers with /ACK.
void sio_address_pad(zr4::Machine& m) {
    m.bus.write(zr4test::kSioMode, kSioFactor1, 2);
    m.bus.write(zr4test::kSioBaud, 0x0088, 2);
    m.bus.write(zr4test::kSioCtrl, zr4test::kSelectCtrl, 2);
    m.bus.write(zr4test::kSioData, 0x01, 1);
    run_to(m, m.sio.xfer_event);
}

// --- Root counters ---

uint32_t counter_register(int counter, uint32_t offset) {
    return zr4::Timers::kBase + 0x10 * static_cast<uint32_t>(counter) + offset;
}

// A target, then a mode, whose write plans the counter's event.
void counter_set(zr4::Machine& m, int counter, uint32_t target, uint32_t mode) {
    m.bus.write(counter_register(counter, 8), target, 4);
    m.bus.write(counter_register(counter, 4), mode, 4);
}

// --- MDEC ---

// Colour macroblocks, all written at one moment: each block a DC of 0 and an
// end code in one word.
void mdec_feed(zr4::Machine& m, uint32_t macroblocks) {
    const uint32_t words = macroblocks * zr4::Mdec::kBlocksPerMacroblock;
    m.bus.write(zr4::Mdec::kBase, 0x38000000 | words, 4);  // decode with 15-bit output
    for (uint32_t i = 0; i < words; ++i) m.bus.write(zr4::Mdec::kBase, 0xFE000000, 4);
}

// --- Video ---

constexpr uint32_t kGp1 = 0x1F801814;
constexpr uint32_t kDisplayPalInterlaced = 0x08000029;  // GP1(08): 320 wide, PAL, interlaced

struct Bound {
    std::string name;
    // What the host attaches, on the saved and the loading console alike.
    std::function<void(Console&)> prepare;
    // The device's longest schedule, made as a game would make it; the
    // console is saved right after, at the moment it was made.
    std::function<void(Console&)> drive;
    // Moves that time one cycle past its bound.
    std::function<void(Console&)> past;
    std::string message;
};

// Moves the event that `event_of` names one cycle later.
std::function<void(Console&)> event_later(uint64_t (*event_of)(Console&)) {
    return [event_of](Console& c) {
        zr4::Scheduler& scheduler = c.m.scheduler;
        const uint64_t event = event_of(c);
        const int64_t time = scheduler.time_of(event);
        if (time == INT64_MAX) throw std::runtime_error("no such event is pending");
        scheduler.reschedule(event, time + 1);
    };
}

std::vector<Bound> bounds() {
    // Attached media, one per console, kept alive by the rows.
    auto discs = std::make_shared<std::deque<zr4test::MemoryDisc>>();
    auto pads = std::make_shared<std::deque<zr4test::FakePad>>();
    auto cards = std::make_shared<std::deque<std::vector<uint8_t>>>();
    // A disc that holds 99:59:74, so that seeks there land.
    auto with_disc = [discs](Console& c) {
        zr4test::MemoryDisc& disc = discs->emplace_back();
        disc.count = 450'000;
        c.m.cdrom.set_disc(&disc);
    };
    auto with_pad = [pads](Console& c) { c.m.sio.pads[0] = &pads->emplace_back(); };
    auto with_card = [cards](Console& c) {
        std::vector<uint8_t>& image = cards->emplace_back(zr4::CardImage::kSize);
        zr4::CardImage(image).format();
        c.m.sio.insert_card(0, image);
    };
    auto with_sound = [](Console& c) { c.m.spu.start(c.m.scheduler); };

    // Interlaced PAL from cycle 100,000 on, up to its second vblank.
    auto pal_vblanks = [](Console& c) {
        run_until(c.m, 100'000);
        c.m.bus.write(kGp1, kDisplayPalInterlaced, 4);
        run_to(c.m, c.m.video.vblank_event);
        run_to(c.m, c.m.video.vblank_event);
    };

    const std::string dma = "save state has an invalid DMA completion";
    const std::string cd_deferred = "save state has an invalid CD-ROM delayed command time";
    const std::string sio = "SIO0: bad event time";
    const std::string counter = "save state section TMRS holds an invalid counter event";
    const std::string mdec = "MDEC: bad release time";
    const std::string vblank = "save state has an invalid video timing vblank";
    const std::string frames = "save state has an invalid video timing frame count";

    return {
        // A block-mode run of the most blocks of the most words, at the
        // channel's rate: one cycle a word without a device, the CD-ROM's
        // rate on its channel.
        {"DMA channel 5 (no device), 0xFFFF blocks of 0x10000 words", nullptr,
         [](Console& c) { dma_start(c.m, 5, 0xFFFF0000, zr4::Dma::kStart | kBlockMode | zr4::Dma::kToDevice); },
         event_later([](Console& c) { return c.m.dma.channels[5].event; }), dma},
        {"DMA CD-ROM channel, 0xFFFF blocks of 0x10000 words", nullptr,
         [](Console& c) { dma_start(c.m, zr4::Cdrom::kDmaChannel, 0xFFFF0000, zr4::Dma::kStart | kBlockMode); },
         event_later([](Console& c) { return c.m.dma.channels[zr4::Cdrom::kDmaChannel].event; }), dma},
        {"DMA ordering-table clear of 0x10000 words", nullptr,
         [](Console& c) { dma_start(c.m, zr4::Dma::kOtcChannel, 0, zr4::Dma::kStart | zr4::Dma::kTrigger); },
         event_later([](Console& c) { return c.m.dma.channels[zr4::Dma::kOtcChannel].event; }), dma},

        // The CD-ROM's longest answer is a seek from sector 0 to 99:59:74.
        {"CD-ROM SeekL to the farthest target", with_disc, [](Console& c) { cd_longest_seek(c.m, 0x15); },
         event_later([](Console& c) { return c.m.cdrom.deferred.at(0).event; }), cd_deferred},
        {"CD-ROM SeekP to the farthest target", with_disc, [](Console& c) { cd_longest_seek(c.m, 0x16); },
         event_later([](Console& c) { return c.m.cdrom.deferred.at(0).event; }), cd_deferred},
        // GetID's second answer waits behind its first; acknowledging that
        // one plans the flush.
        {"CD-ROM response flush", with_disc,
         [](Console& c) {
             cd_command(c.m, 0x1A);
             run_to(c.m, c.m.cdrom.deferred.at(0).event);
             cd_acknowledge(c.m);
         },
         event_later([](Console& c) { return c.m.cdrom.flush_event; }),
         "save state has an invalid CD-ROM response time"},
        // ReadN at single speed with the motor stopped, to 99:59:74: the
        // longest seek, the spin-up and one sector.
        {"CD-ROM first sector of ReadN: farthest seek, spin-up, single speed", with_disc,
         [](Console& c) {
             cd_command(c.m, 0x08);  // Stop
             cd_acknowledge(c.m);
             run_to(c.m, c.m.cdrom.deferred.at(0).event);
             cd_acknowledge(c.m);
             cd_set_farthest(c.m);
             cd_command(c.m, 0x06);
         },
         event_later([](Console& c) { return c.m.cdrom.sector_event; }),
         "save state has an invalid CD-ROM sector time"},

        {"serial port byte at reload 0xFFFF, factor 64", nullptr,
         [](Console& c) {
             c.m.bus.write(zr4test::kSioMode, kSioFactor64, 2);
             c.m.bus.write(zr4test::kSioBaud, 0xFFFF, 2);
             c.m.bus.write(zr4test::kSioCtrl, kSioTxEnable, 2);
             c.m.bus.write(zr4test::kSioData, 0x01, 1);
         },
         event_later([](Console& c) { return c.m.sio.xfer_event; }), sio},
        {"serial port /ACK after a byte", with_pad, [](Console& c) { sio_address_pad(c.m); },
         event_later([](Console& c) { return c.m.sio.ack_event; }), sio},
        {"serial port end of /ACK", with_pad,
         [](Console& c) {
             sio_address_pad(c.m);
             run_to(c.m, c.m.sio.ack_event);
         },
         event_later([](Console& c) { return c.m.sio.ack_end_event; }), sio},

        // A counter whose target no advance within the look-ahead reaches
        // plans a wake-up one look-ahead after its mode write.
        {"counter 0 counting only in hblank, interrupt at target 0xFFFF", nullptr,
         [](Console& c) { counter_set(c.m, 0, 0xFFFF, 0x0015); },
         event_later([](Console& c) { return c.m.timers.counters[0].event; }), counter},
        {"counter 1 on hblanks, interrupt at target 0xFFFF", nullptr,
         [](Console& c) { counter_set(c.m, 1, 0xFFFF, 0x0110); },
         event_later([](Console& c) { return c.m.timers.counters[1].event; }), counter},
        {"counter 2 stopped, interrupt at target", nullptr, [](Console& c) { counter_set(c.m, 2, 0x0100, 0x0011); },
         event_later([](Console& c) { return c.m.timers.counters[2].event; }), counter},
        {"counter 2 pulse at its target", nullptr,
         [](Console& c) {
             counter_set(c.m, 2, 0x0100, 0x0058);  // reset at target, repeated pulse interrupt at target
             run_to(c.m, c.m.timers.counters[2].event);
         },
         [](Console& c) { c.m.timers.counters[2].pulse_end += 1; },
         "save state section TMRS holds an invalid pulse end"},

        {"MDEC ready time after 2000 macroblocks", nullptr, [](Console& c) { mdec_feed(c.m, 2000); },
         [](Console& c) { c.m.mdec.last_ready_time += 1; }, mdec},
        {"MDEC last release after 2000 macroblocks", nullptr, [](Console& c) { mdec_feed(c.m, 2000); },
         [](Console& c) { c.m.mdec.releases.back().time += 1; }, mdec},
        {"MDEC output event of one macroblock", nullptr, [](Console& c) { mdec_feed(c.m, 1); },
         event_later([](Console& c) { return c.m.mdec.output_event; }), mdec},

        // B0:4F reads a card sector and answers later.
        {"memory card completion of a sector read", with_card,
         [](Console& c) {
             RecompContext& ctx = c.m.ctx();
             ctx.r[4] = 0x00;  // port 0
             ctx.r[5] = 1;     // sector
             ctx.r[6] = 0x80100000;
             c.m.bios_call_handler(ctx, 0xB0, 0x4F);
         },
         event_later([](Console& c) { return c.bios.pending_cards.back().event; }),
         "save state has an invalid memory card completion time"},

        // The first batch makes every frame up to its time and plans the next.
        {"SPU next batch", with_sound, [](Console& c) { run_to(c.m, c.m.spu.batch_event); },
         event_later([](Console& c) { return c.m.spu.batch_event; }), "SPU state has an invalid batch time"},
        {"SPU frames made", with_sound, [](Console& c) { run_to(c.m, c.m.spu.batch_event); },
         [](Console& c) { c.m.spu.last_frame_time += 1; }, "SPU state has an invalid frame time"},

        // The pending vblank lies on the frame grid.
        {"vblank one cycle late", nullptr, pal_vblanks, event_later([](Console& c) { return c.m.video.vblank_event; }),
         vblank},
        {"vblank one cycle early", nullptr, pal_vblanks,
         [](Console& c) {
             const int64_t time = c.m.scheduler.time_of(c.m.video.vblank_event);
             c.m.scheduler.reschedule(c.m.video.vblank_event, time - 1);
         },
         vblank},
        // The first vblank after power-on comes after the shortest gap there is.
        {"frames counted at the first vblank", nullptr, [](Console& c) { run_to(c.m, c.m.video.vblank_event); },
         [](Console& c) { c.m.video.frame_count += 1; }, frames},
        {"frames since a timing change at its first vblank", nullptr,
         [](Console& c) {
             run_to(c.m, c.m.video.vblank_event);
             c.m.bus.write(kGp1, kDisplayPalInterlaced, 4);
             run_to(c.m, c.m.video.vblank_event);
         },
         [](Console& c) { c.m.video.frames_since_epoch += 1; }, frames},
        // A timing change at the first hblank: one line counted before the
        // epoch, as many as the 2560 video clocks since power-on can hold.
        {"lines counted before a timing change at the first hblank", nullptr,
         [](Console& c) {
             run_until(c.m, c.m.video.next_hblank(0));
             c.m.bus.write(kGp1, kDisplayPalInterlaced, 4);
         },
         [](Console& c) { c.m.video.hblank_base += 1; }, "save state has an invalid video timing line count"},
    };
}

class LoadBounds : public ::testing::Test {
protected:
    void SetUp() override { table.add(zr4test::resumable_main(kSafePoint)); }

    std::unique_ptr<Console> make(const Bound& bound) {
        auto console = std::make_unique<Console>(table.rows());
        if (bound.prepare) bound.prepare(*console);
        return console;
    }

    void check(const Bound& bound);

    zr4test::SegmentTable table;
};

void LoadBounds::check(const Bound& bound) {
    auto saved = make(bound);
    bound.drive(*saved);
    const std::vector<uint8_t> longest = save(*saved);
    try {
        load(*make(bound), longest);
    } catch (const zr4::StateError& e) {
        ADD_FAILURE() << "the longest schedule was refused: " << e.what();
    }

    bound.past(*saved);
    const std::vector<uint8_t> beyond = save(*saved);
    try {
        load(*make(bound), beyond);
        ADD_FAILURE() << "one cycle past the bound was accepted";
    } catch (const zr4::StateError& e) {
        EXPECT_EQ(std::string(e.what()), bound.message);
    }
}

TEST_F(LoadBounds, TheLongestScheduleLoadsAndOneCycleMoreIsRefused) {
    zr4test::FatalHookScope fatal;
    for (const Bound& bound : bounds()) {
        SCOPED_TRACE(bound.name);
        try {
            check(bound);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

}  // namespace
