// The CD-ROM drive: seek and sector timing at both speeds, play, XA routing,
// the data FIFO and DMA channel 3, read failures, and a save/load taken with
// a seek, a queued response and a read in flight.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cdrom_fixture.h"
#include "machine_fixture.h"
#include "runtime/state_io.h"

namespace {

using zr4test::CdDriver;
using zr4test::CdIrq;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kSingle = 451584;
constexpr int64_t kDouble = 225792;

// Header bytes 12-19 of the fixture's data sector at `lba`.
Bytes header_of(uint32_t lba) {
    uint8_t raw[2352];
    zr4test::make_data_sector(lba, raw);
    return Bytes(raw + 12, raw + 20);
}

// Sends a command and takes its first response.
CdIrq send(CdDriver& d, uint8_t code, Bytes params = {}) {
    d.command(code, std::move(params));
    return d.next_irq();
}

TEST(CdromDrive, FirstSectorAndSectorPeriodAtBothSpeeds) {
    struct Case {
        std::string name;
        std::function<void(CdDriver&)> setup;
        uint8_t read_command;
        int64_t first;   // from the read command byte to the first INT1
        int64_t period;  // between INT1s
        int64_t first_sector;
    };
    const std::vector<Case> cases = {
        {"ReadN, single speed, no Setloc", [](CdDriver&) {}, 0x06, 4000 + kSingle, kSingle, 0},
        {"ReadN, double speed", [](CdDriver& d) { send(d, 0x0E, {0x80}); }, 0x06, 4000 + kDouble, kDouble, 0},
        {"Setloc 1000 then ReadS, double speed",
         [](CdDriver& d) {
             send(d, 0x0E, {0x80});
             send(d, 0x02, {0x00, 0x15, 0x25});
         },
         0x1B, 4000 + 200000 + 24000 + kDouble, kDouble, 1000},
        {"ReadN with the motor stopped",
         [](CdDriver& d) {
             send(d, 0x08);
             EXPECT_EQ(d.next_irq().bytes, Bytes{0x00});
         },
         0x06, 4000 + 1000000 + kSingle, kSingle, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CdDriver d;
        d.disc.count = 2000;
        c.setup(d);
        const int64_t start = d.now();
        const CdIrq ack = send(d, c.read_command);
        EXPECT_EQ(ack.type, 3);
        EXPECT_EQ(d.cd().drive_state, zr4::Cdrom::kSeeking);
        const CdIrq first = d.next_irq();
        EXPECT_EQ(first.type, 1);
        EXPECT_EQ(first.time - start, c.first);
        EXPECT_EQ(first.bytes, Bytes{0x22});
        // GetlocL answers the header of the sector just delivered.
        EXPECT_EQ(send(d, 0x10).bytes, header_of(static_cast<uint32_t>(c.first_sector)));
        const CdIrq second = d.next_irq();
        EXPECT_EQ(second.type, 1);
        EXPECT_EQ(second.time - first.time, c.period);
        EXPECT_EQ(d.cd().position, c.first_sector + 1);
    }
}

// GetlocL answers the header of the last sector read while the drive reads
// and after it stopped; only a drive that has read nothing since the disc
// went in has none to give.
TEST(CdromDrive, GetlocLKeepsTheLastHeaderOverPauseAndInit) {
    CdDriver d;
    EXPECT_EQ(send(d, 0x10).bytes, (Bytes{0x03, 0x80})) << "nothing read yet";
    send(d, 0x06);
    EXPECT_EQ(d.next_irq().type, 1);
    EXPECT_EQ(d.next_irq().type, 1);
    send(d, 0x09);  // Pause
    EXPECT_EQ(d.next_irq().type, 2);
    EXPECT_EQ(d.cd().drive_state, zr4::Cdrom::kIdle);
    EXPECT_EQ(send(d, 0x10).bytes, header_of(1));
    send(d, 0x0A);  // Init
    EXPECT_EQ(d.next_irq().type, 2);
    EXPECT_EQ(send(d, 0x10).bytes, header_of(1));
    // A disc put in anew has had nothing read from it.
    d.cd().set_disc(&d.disc);
    EXPECT_EQ(send(d, 0x10).bytes, (Bytes{0x03, 0x80}));
}

// SeekL reads headers to find its target and leaves the one it landed on
// for GetlocL, as a read of that sector would; SeekP does not. A SeekL that
// finds no readable sector fails with 0x04 and leaves the drive, its
// position and its header as they were.
TEST(CdromDrive, SeekLLeavesTheHeaderOfItsTarget) {
    struct Case {
        std::string name;
        std::function<void(CdDriver&)> setup;
        Bytes setloc;
        uint8_t seek;
        CdIrq done;  // the seek's second response, time left out
        Bytes getlocl;
        int64_t position;
    };
    const Bytes no_header{0x03, 0x80};
    const auto read_sector_0 = [](CdDriver& d) {
        send(d, 0x06);
        EXPECT_EQ(d.next_irq().type, 1);
        send(d, 0x09);
        EXPECT_EQ(d.next_irq().type, 2);
    };
    const std::vector<Case> cases = {
        {"Init, SeekL 00:02:16", [](CdDriver&) {}, {0x00, 0x02, 0x16}, 0x15, {0, 2, {0x02}}, header_of(16), 16},
        {"SeekL after a read", read_sector_0, {0x00, 0x02, 0x40}, 0x15, {0, 2, {0x02}}, header_of(40), 40},
        {"SeekP", [](CdDriver&) {}, {0x00, 0x02, 0x16}, 0x16, {0, 2, {0x02}}, no_header, 16},
        {"SeekL past the end", [](CdDriver&) {}, {0x00, 0x04, 0x00}, 0x15, {0, 5, {0x03, 0x04}}, no_header, 0},
        {"SeekL into the lead-in", [](CdDriver&) {}, {0x00, 0x01, 0x00}, 0x15, {0, 5, {0x03, 0x04}}, no_header, 0},
        {"SeekL to an unreadable sector", [](CdDriver& d) { d.disc.unreadable = {16}; }, {0x00, 0x02, 0x16}, 0x15,
         {0, 5, {0x03, 0x04}}, no_header, 0},
        {"SeekL to an unreadable sector after a read",
         [&read_sector_0](CdDriver& d) {
             read_sector_0(d);
             d.disc.unreadable = {16};
         },
         {0x00, 0x02, 0x16}, 0x15, {0, 5, {0x03, 0x04}}, header_of(0), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CdDriver d;
        send(d, 0x0A);  // Init
        EXPECT_EQ(d.next_irq().type, 2);
        c.setup(d);
        EXPECT_EQ(send(d, 0x02, c.setloc).type, 3);
        EXPECT_EQ(send(d, c.seek).type, 3);
        CdIrq done = d.next_irq();
        done.time = 0;
        EXPECT_EQ(done, c.done);
        EXPECT_EQ(d.cd().drive_state, zr4::Cdrom::kIdle);
        const CdIrq loc = send(d, 0x10);
        EXPECT_EQ(loc.bytes, c.getlocl);
        EXPECT_EQ(loc.type, c.getlocl == no_header ? 5 : 3);
        EXPECT_EQ(d.cd().position, c.position);
    }
}

TEST(CdromDrive, RepeatedReadGoesOnAndPlayRestartsIt) {
    CdDriver d;
    send(d, 0x06);
    const CdIrq first = d.next_irq();
    send(d, 0x06);  // a second ReadN, no Setloc: the timer runs on unchanged
    EXPECT_EQ(d.cd().drive_state, zr4::Cdrom::kReading);
    EXPECT_EQ(d.next_irq().time, first.time + kSingle);

    // Play restarts the timer as a play: a new first-sector delay, no INT1,
    // the position moving one sector per period.
    const int64_t play_at = d.now();
    send(d, 0x03);
    EXPECT_EQ(d.cd().drive_state, zr4::Cdrom::kSeeking);
    d.run_until(play_at + 4000 + kSingle);
    EXPECT_EQ(d.cd().drive_state, zr4::Cdrom::kPlaying);
    const int64_t p = d.cd().position;
    EXPECT_EQ(d.next_irq(kSingle - 1).type, 0);
    d.run_for(1);
    EXPECT_EQ(send(d, 0x11).bytes[4], p + 1);  // GetlocP's frame within the track
    // ReadN restarts it as a read.
    const int64_t read_at = d.now();
    send(d, 0x06);
    const CdIrq data = d.next_irq();
    EXPECT_EQ(data.type, 1);
    EXPECT_EQ(data.time - read_at, 4000 + kSingle);
}

TEST(CdromDrive, PlayEndsAtTheEndOfTheDisc) {
    CdDriver d;
    d.disc.count = 3;
    send(d, 0x03);
    const CdIrq end = d.next_irq(10 * kSingle);
    EXPECT_EQ(end, (CdIrq{end.time, 4, {0x82}}));
    EXPECT_EQ(d.cd().drive_state, zr4::Cdrom::kIdle);
    EXPECT_EQ(d.cd().position, 2);
}

TEST(CdromDrive, ReadFailuresEndTheRead) {
    struct Case {
        std::string name;
        std::function<void(CdDriver&)> setup;
        uint8_t command;
        int sectors_before;  // INT1s delivered before the failure
        CdIrq expected;      // time from the command byte
    };
    const std::vector<Case> cases = {
        {"reading past the last sector", [](CdDriver& d) { d.disc.count = 1; }, 0x06, 1,
         {4000 + 2 * kSingle, 4, {0x22}}},
        {"unreadable sector", [](CdDriver& d) { d.disc.unreadable = {0}; }, 0x06, 0,
         {4000 + kSingle, 5, {0x23, 0x04}}},
        // An image shorter than its sector count says: the missing sectors fail to read.
        {"image shorter than its count",
         [](CdDriver& d) {
             d.disc.count = 10;
             d.disc.unreadable = {5, 6, 7, 8, 9};
             send(d, 0x02, {0x00, 0x02, 0x05});
         },
         0x06, 0, {4000 + 200000 + 24 * 5 + kSingle, 5, {0x23, 0x04}}},
        {"seek past the end", [](CdDriver& d) { send(d, 0x02, {0x00, 0x04, 0x00}); }, 0x15, 0,
         {4000 + 200000 + 24 * 150, 5, {0x03, 0x04}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CdDriver d;
        c.setup(d);
        const int64_t start = d.now();
        EXPECT_EQ(send(d, c.command).type, 3);
        for (int i = 0; i < c.sectors_before; ++i) EXPECT_EQ(d.next_irq().type, 1);
        CdIrq got = d.next_irq();
        got.time -= start;
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(d.cd().drive_state, zr4::Cdrom::kIdle);
        EXPECT_EQ(d.cd().sector_event, 0u);
        EXPECT_EQ(d.next_irq(3 * kSingle).type, 0) << "no sector after the failure";
    }
}

struct RecordingSink : zr4::XaSink {
    void push_sector(const uint8_t* sector) override { pushed.push_back(sector[17]); }
    std::vector<uint8_t> pushed;  // channel bytes
};

TEST(CdromDrive, AudioSectorsGoToTheDecoderByModeAndFilter) {
    struct Case {
        std::string name;
        uint8_t mode;
        uint8_t channel;
        uint8_t submode;
        bool delivered;
        bool pushed;
    };
    // The filter is file 1, channel 2; sector 0 carries the case's subheader.
    const std::vector<Case> cases = {
        {"XA on, filter on, our channel", 0x48, 2, 0x64, false, true},
        {"XA on, filter on, another channel", 0x48, 3, 0x64, false, false},
        {"XA on, filter off, another channel", 0x40, 3, 0x64, false, true},
        {"XA off: audio sector read as data", 0x08, 2, 0x64, true, false},
        {"form 2 without the real-time bit", 0x48, 2, 0x24, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CdDriver d;
        RecordingSink sink;
        d.cd().xa_sink = &sink;
        d.disc.special = [&c](uint32_t lba, uint8_t* out) {
            if (lba != 0) return false;
            zr4test::make_data_sector(lba, out, c.submode);
            out[16] = out[20] = 1;
            out[17] = out[21] = c.channel;
            return true;
        };
        send(d, 0x0D, {1, 2});
        send(d, 0x0E, {c.mode});
        const int64_t start = d.now();
        send(d, 0x06);
        const CdIrq irq = d.next_irq();
        EXPECT_EQ(irq.type, 1);
        EXPECT_EQ(irq.time - start, 4000 + (c.delivered ? 1 : 2) * kSingle);
        EXPECT_EQ(sink.pushed, c.pushed ? Bytes{c.channel} : Bytes{});
    }
}

TEST(CdromDrive, SectorsArriveWhileAnInterruptWaitsAreDropped) {
    CdDriver d;
    send(d, 0x06);
    d.run_for(4000 + 4 * kSingle);  // INT1 of sector 0 never acknowledged
    EXPECT_EQ(d.cd().dropped_sectors, 3u);
    EXPECT_EQ(d.cd().position, 3);
    d.acknowledge();
    const CdIrq next = d.next_irq();
    EXPECT_EQ(next.type, 1);
    EXPECT_EQ(d.cd().position, 4);
    // The data FIFO holds the user data of the last delivered sector.
    d.write(0, 3, 0x80);
    EXPECT_EQ(d.cd().data_size, 2048u);
    EXPECT_EQ(d.read(0, 2), static_cast<uint8_t>(4 * 7));
}

TEST(CdromDrive, WholeSectorModeThroughDmaChannel3) {
    CdDriver d;
    send(d, 0x0E, {0x20});
    send(d, 0x06);
    EXPECT_EQ(d.next_irq().type, 1);
    send(d, 0x09);  // Pause: the sector stays in the buffer
    d.write(0, 3, 0x80);
    EXPECT_EQ(d.cd().data_size, 2340u);
    EXPECT_EQ(d.read(0, 0) & 0x40, 0x40);

    zr4::Bus& bus = d.m->bus;
    std::fill(bus.ram.begin(), bus.ram.begin() + 0x1000, 0xEE);
    bus.write(0x1F8010F0, 0x07654321 | 0x8000, 4);  // enable channel 3
    bus.write(0x1F8010B0, 0x100, 4);
    bus.write(0x1F8010B4, 600, 4);
    const int64_t start = d.now();
    bus.write(0x1F8010B8, 0x11000000, 4);  // to RAM, block mode 0, start and trigger
    uint8_t raw[2352];
    zr4test::make_data_sector(0, raw);
    EXPECT_TRUE(std::equal(raw + 12, raw + 2352, bus.ram.begin() + 0x100));
    EXPECT_TRUE(std::all_of(bus.ram.begin() + 0x100 + 2340, bus.ram.begin() + 0x100 + 2400,
                            [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(bus.ram[0x100 + 2400], 0xEE);
    EXPECT_EQ(d.read(0, 0) & 0x40, 0);
    EXPECT_EQ(d.m->scheduler.time_of(d.m->dma.channels[3].event), start + 600 * 24);

    // Request bit 7 again reloads the same sector; bit 7 clear empties the FIFO.
    d.write(0, 3, 0x80);
    EXPECT_EQ(d.read(0, 2), raw[12]);
    d.write(0, 3, 0x00);
    EXPECT_EQ(d.read(0, 0) & 0x40, 0);
}

// --- Save and load ---

constexpr uint32_t kSafePoint = 0x80010000;

class CdromSaveLoad : public ::testing::Test {
protected:
    void SetUp() override {
        table.add(zr4test::resumable_main(kSafePoint));
    }
    std::unique_ptr<CdDriver> driver() {
        auto d = std::make_unique<CdDriver>(true, table.rows());
        d->m->ctx().safe_point = kSafePoint;
        return d;
    }
    static std::vector<uint8_t> save(CdDriver& d) {
        zr4::StateIo w;
        d.m->io(w);
        d.m->check_event_records(w);
        return w.buffer;
    }
    static void load(CdDriver& d, const std::vector<uint8_t>& bytes) {
        zr4::StateIo r(bytes);
        d.m->io(r);
        d.m->check_event_records(r);
    }
    zr4test::SegmentTable table;
};

TEST_F(CdromSaveLoad, SeekQueuedResponseAndReadInFlightContinueExactly) {
    auto a = driver();
    send(*a, 0x02, {0x00, 0x02, 0x50});  // Setloc sector 50
    a->command(0x06);                      // ReadN: seek, then the read
    a->run_for(4000);                      // INT3 of ReadN, not acknowledged
    a->command(0x01);                      // GetStat: its INT3 will queue
    a->run_for(4000);
    ASSERT_EQ(a->cd().queue.size(), 1u);
    a->acknowledge();  // the flush is now pending too
    a->run_for(10);
    ASSERT_EQ(a->cd().drive_state, zr4::Cdrom::kSeeking);
    ASSERT_NE(a->cd().flush_event, 0u);
    ASSERT_NE(a->cd().sector_event, 0u);

    auto b = driver();
    b->command(0x01);  // a pending action of its own, forgotten by the load
    load(*b, save(*a));
    EXPECT_EQ(b->now(), a->now());

    std::vector<CdIrq> ra;
    std::vector<CdIrq> rb;
    for (int i = 0; i < 4; ++i) {
        ra.push_back(a->next_irq());
        rb.push_back(b->next_irq());
    }
    EXPECT_EQ(ra, rb);
    // The acknowledge came 8000 cycles after the ReadN byte, which ran 4000 after it.
    const int64_t read_at = ra[0].time - 1000 - 8000 + 4000;
    EXPECT_EQ(ra[0].type, 3);  // the queued GetStat, 1000 cycles after the acknowledge
    EXPECT_EQ(ra[0].bytes, Bytes{0x42});
    EXPECT_EQ(ra[1].type, 1);
    EXPECT_EQ(ra[1].time, read_at + 200000 + 24 * 50 + kSingle);
    EXPECT_EQ(ra[2].time, ra[1].time + kSingle);
    EXPECT_EQ(b->cd().position, 52);
}

TEST_F(CdromSaveLoad, SeekLInFlightLandsWithItsHeaderAfterLoad) {
    auto a = driver();
    send(*a, 0x02, {0x00, 0x02, 0x16});
    EXPECT_EQ(send(*a, 0x15).type, 3);
    auto b = driver();
    load(*b, save(*a));
    EXPECT_EQ(b->next_irq().bytes, Bytes{0x02});
    const CdIrq loc = send(*b, 0x10);
    EXPECT_EQ(loc.type, 3);
    EXPECT_EQ(loc.bytes, header_of(16));
}

TEST_F(CdromSaveLoad, LoadKeepsEventsThatOtherSectionsRestored) {
    // The saved machine has a DMA completion pending under the id that the
    // loading machine's controller uses for a delayed action of its own.
    auto a = driver();
    zr4::Bus& bus = a->m->bus;
    bus.write(0x1F8010F0, 0x08000000, 4);
    bus.write(0x1F8010E0, 0x100, 4);
    bus.write(0x1F8010E4, 16, 4);
    bus.write(0x1F8010E8, 0x11000002, 4);
    auto b = driver();
    b->command(0x01);
    ASSERT_EQ(b->cd().deferred.back().event, a->m->dma.channels[6].event);
    load(*b, save(*a));
    EXPECT_TRUE(b->cd().deferred.empty());
    EXPECT_NE(b->m->scheduler.time_of(b->m->dma.channels[6].event), INT64_MAX);
}

TEST_F(CdromSaveLoad, OutOfRangeCountsAndIndexesAreRefused) {
    // Offsets inside the "CDRM" payload of a machine with an empty queue and
    // no delayed actions.
    auto a = driver();
    const std::vector<uint8_t> bytes = save(*a);
    const std::string all(bytes.begin(), bytes.end());
    const size_t cdrm = all.find("CDRM") + 12;
    struct Case {
        std::string name;
        size_t offset;
        std::vector<uint8_t> value;
    };
    const size_t fifo = cdrm + 6 + 4 + 16 + 2 + 4;  // data FIFO after params, response, counts, queue
    const std::vector<Case> cases = {
        {"index", cdrm, {4}},
        {"parameter count", cdrm + 6, {17, 0, 0, 0}},
        {"response count", cdrm + 6 + 4 + 16, {17}},
        {"response read past count", cdrm + 6 + 4 + 16 + 1, {1}},
        {"queue length", cdrm + 6 + 4 + 16 + 2, {0xFF, 0xFF, 0xFF, 0x0F}},
        {"data size", fifo + 2352, {0x31, 0x09, 0, 0}},
        {"data read past size", fifo + 2352 + 4, {1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> broken = bytes;
        std::copy(c.value.begin(), c.value.end(), broken.begin() + static_cast<std::ptrdiff_t>(c.offset));
        auto b = driver();
        EXPECT_THROW(load(*b, broken), zr4::StateError);
    }
}

TEST_F(CdromSaveLoad, PositionsTheDriveCannotReachAreRefused) {
    // A seek to sector 50 is on its way: a delayed seek completion with that
    // destination is in the saved list. SeekP lands wherever it was aimed,
    // readable sector or not.
    auto a = driver();
    send(*a, 0x02, {0x00, 0x02, 0x50});
    EXPECT_EQ(send(*a, 0x16).type, 3);
    ASSERT_TRUE(a->cd().queue.empty());
    ASSERT_EQ(a->cd().deferred.size(), 1u);
    ASSERT_EQ(a->cd().deferred[0].kind, zr4::Cdrom::kSeekDone);
    const std::vector<uint8_t> bytes = save(*a);
    const std::string all(bytes.begin(), bytes.end());
    // Offsets inside the "CDRM" payload: the data FIFO follows the empty
    // parameter list, the response, its counts and the empty queue.
    const size_t fifo = all.find("CDRM") + 12 + 6 + 4 + 16 + 2 + 4;
    const size_t next_sector = fifo + 4735;
    const size_t position = next_sector + 8;
    const size_t seek_target = position + 8 + 1;
    const size_t destination = seek_target + 8 + 1 + 8 + 8 + 8 + 4 + 4 + 1;
    int64_t saved_destination = 0;
    std::memcpy(&saved_destination, bytes.data() + destination, 8);
    ASSERT_EQ(saved_destination, 50);

    constexpr int64_t kLastSector = int64_t{UINT32_MAX} - 1;  // of the largest disc a 32-bit count allows
    const struct Case {
        const char* what;
        size_t offset;
        int64_t value;
        bool loads;
    } cases[] = {
        {"seek target", seek_target, -150, true},  // Setloc 00:00:00
        {"seek target", seek_target, 449849, true},  // Setloc 99:59:74
        {"seek target", seek_target, -151, false},
        {"seek target", seek_target, 449850, false},
        {"seek target", seek_target, INT64_MIN, false},
        {"next sector", next_sector, -150, true},
        {"next sector", next_sector, kLastSector + 1, true},
        {"next sector", next_sector, kLastSector + 2, false},
        {"next sector", next_sector, INT64_MIN, false},
        {"drive position", position, kLastSector, true},
        {"drive position", position, -1, false},
        {"drive position", position, kLastSector + 1, false},
        {"drive position", position, INT64_MIN, false},
        {"drive position", position, INT64_MAX, false},
        {"seek destination", destination, kLastSector, true},
        {"seek destination", destination, -1, false},
        {"seek destination", destination, INT64_MAX, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.value));
        std::vector<uint8_t> changed = bytes;
        std::memcpy(changed.data() + c.offset, &c.value, 8);
        auto b = driver();
        if (!c.loads) {
            try {
                load(*b, changed);
                ADD_FAILURE() << "loaded";
            } catch (const zr4::StateError& e) {
                EXPECT_EQ(std::string(e.what()), std::string("save state has an invalid CD-ROM ") + c.what);
            }
            continue;
        }
        load(*b, changed);
        // The seek completes, then the position is asked for and a read is
        // aimed from wherever the drive now is.
        EXPECT_EQ(b->next_irq().type, 2);
        EXPECT_EQ(send(*b, 0x11).type, 3);
        send(*b, 0x02, {0x00, 0x02, 0x00});
        EXPECT_EQ(send(*b, 0x06).type, 3);
    }
}

}  // namespace

// --- The controller's row of the device save/load table ---

#include "device_state_table.h"

namespace {

uint64_t hash_bytes(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Every saved field, through the status and interrupt registers where the
// guest sees it and directly where only later behaviour would show it. The
// interrupt is acknowledged afterwards, so that queued responses keep coming.
std::vector<uint64_t> observe_cdrom(zr4::Machine& m) {
    zr4::Cdrom& cd = m.cdrom;
    zr4::Bus& bus = m.bus;
    std::vector<uint64_t> v;
    const uint32_t status = bus.read(zr4::Cdrom::kBase, 1);
    v.push_back(status);
    for (uint32_t bank : {0u, 1u}) {
        bus.write(zr4::Cdrom::kBase, bank, 1);
        v.push_back(bus.read(zr4::Cdrom::kBase + 3, 1));
    }
    bus.write(zr4::Cdrom::kBase, status & 3, 1);
    for (uint64_t x : {uint64_t{cd.irq_line}, uint64_t{cd.request}, uint64_t{cd.response_count},
                       uint64_t{cd.response_read}, uint64_t{cd.data_size}, uint64_t{cd.data_read},
                       uint64_t{cd.sector_ready}, uint64_t{cd.adpcm_mute}, uint64_t{cd.mute},
                       uint64_t{cd.sound_map_data}, uint64_t{cd.sound_map_coding}, uint64_t{cd.drive_state},
                       uint64_t{cd.playing}, uint64_t{cd.motor_on}, uint64_t{cd.shell_open}, uint64_t{cd.mode},
                       uint64_t{cd.filter_file}, uint64_t{cd.filter_channel}, static_cast<uint64_t>(cd.next_sector),
                       static_cast<uint64_t>(cd.position), uint64_t{cd.seek_pending},
                       static_cast<uint64_t>(cd.seek_target), uint64_t{cd.header_valid}, cd.dropped_sectors,
                       cd.next_deferred_id})
        v.push_back(x);
    v.push_back(hash_bytes(cd.params.data(), cd.params.size()));
    v.push_back(hash_bytes(cd.response.data(), cd.response.size()));
    v.push_back(hash_bytes(cd.data_fifo.data(), cd.data_fifo.size()));
    v.push_back(hash_bytes(cd.sector_buffer.data(), cd.sector_buffer.size()));
    v.push_back(hash_bytes(cd.header.data(), cd.header.size()));
    v.push_back(hash_bytes(cd.volume.data(), 4));
    v.push_back(hash_bytes(cd.pending_volume.data(), 4));
    for (const zr4::Cdrom::Response& r : cd.queue) {
        v.push_back(r.type);
        v.push_back(hash_bytes(r.bytes.data(), r.bytes.size()));
        v.push_back(r.clears_busy);
    }
    for (const zr4::Cdrom::Deferred& d : cd.deferred) {
        for (uint64_t x : {uint64_t{d.kind}, uint64_t{d.argument}, static_cast<uint64_t>(d.value), d.id,
                           static_cast<uint64_t>(m.scheduler.time_of(d.event))})
            v.push_back(x);
        v.push_back(hash_bytes(d.parameters.data(), d.parameters.size()));
    }
    v.push_back(static_cast<uint64_t>(m.scheduler.time_of(cd.flush_event)));
    v.push_back(static_cast<uint64_t>(m.scheduler.time_of(cd.sector_event)));
    if (cd.irq_flag != 0) {
        bus.write(zr4::Cdrom::kBase, 1, 1);
        bus.write(zr4::Cdrom::kBase + 3, 0x1F, 1);
        bus.write(zr4::Cdrom::kBase, status & 3, 1);
    }
    return v;
}

zr4test::MemoryDisc& row_disc() {
    static zr4test::MemoryDisc disc;
    return disc;
}

}  // namespace

ZR4_DEVICE_STATE_ROW(cdrom) {
    zr4test::DeviceStateRow row;
    row.name = "CD-ROM controller and drive";
    row.prepare = [](zr4::Machine& m) { m.cdrom.set_disc(&row_disc()); };
    row.drive = [](zr4::Machine& m) {
        zr4::Bus& bus = m.bus;
        auto run_to = [&m](int64_t end) {
            RecompContext& c = m.ctx();
            while (c.deadline <= end) {
                c.cycles = std::max(c.cycles, c.deadline);
                m.scheduler.run_due();
            }
            c.cycles = std::max(c.cycles, end);
        };
        auto put = [&bus](uint32_t bank, uint32_t offset, uint8_t value) {
            bus.write(zr4::Cdrom::kBase, bank, 1);
            bus.write(zr4::Cdrom::kBase + offset, value, 1);
        };
        auto command = [&](uint8_t code, std::initializer_list<uint8_t> params) {
            for (uint8_t p : params) put(0, 2, p);
            put(0, 1, code);
            run_to(m.ctx().cycles + 4000);
            put(1, 3, 0x1F);
        };
        put(1, 2, 0x1D);
        put(1, 1, 0x5A);  // sound map bytes
        put(2, 1, 0xA5);
        put(2, 2, 0x40);  // volumes, applied, then pending ones changed again
        put(2, 3, 0x21);
        put(3, 1, 0x60);
        put(3, 2, 0x11);
        put(3, 3, 0x21);
        put(3, 1, 0x33);
        command(0x0B, {});            // Mute
        command(0x0D, {0x03, 0x04});  // Setfilter
        command(0x0E, {0xA8});        // double speed, whole sectors, filter
        command(0x02, {0x00, 0x02, 0x20});
        command(0x06, {});
        run_to(m.ctx().cycles + 200000 + 24 * 20 + 3 * 225792);  // INT1 waits: two sectors dropped
        put(1, 3, 0x1F);
        run_to(m.ctx().cycles + 225792);
        put(0, 3, 0x80);  // whole sector into the data FIFO
        for (int i = 0; i < 10; ++i) bus.read(zr4::Cdrom::kBase + 2, 1);
        put(1, 3, 0x1F);
        command(0x03, {});  // Play: the read becomes a play
        m.cdrom.shell_open = true;
        command(0x02, {0x00, 0x03, 0x00});  // a Setloc for later
        put(0, 1, 0x01);                    // GetStat, unacknowledged
        run_to(m.ctx().cycles + 4000);
        bus.read(zr4::Cdrom::kBase + 1, 1);
        put(0, 1, 0x1A);  // GetID: first response queued behind GetStat's
        run_to(m.ctx().cycles + 4000);
        put(0, 2, 0x77);  // parameters left in the FIFO
        put(0, 2, 0x88);
        put(0, 1, 0x19);  // lost: GetID's first response has not come out
        put(1, 3, 0x07);  // flush pending
        run_to(m.ctx().cycles + 100);
        put(2, 0, 0);  // leave bank 2 selected
    };
    row.observe = observe_cdrom;
    return row;
}
