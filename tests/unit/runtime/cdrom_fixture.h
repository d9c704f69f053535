// Shared pieces of the CD-ROM tests: a disc held in memory whose sectors are
// made on demand, and a driver that talks to the controller through the bus
// and runs the machine's events at their own times.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "disc/disc.h"
#include "disc/disc_views.h"
#include "runtime/machine.h"

namespace zr4test {

// A data sector (Mode 2 Form 1) at `lba` whose user data is a pattern of the
// address, unless a maker for the sector is given.
inline void make_data_sector(uint32_t lba, uint8_t* out, uint8_t submode = 0x08) {
    std::memset(out, 0, 2352);
    for (int i = 1; i <= 10; ++i) out[i] = 0xFF;
    psxdisc::lba_to_bcd_msf(lba, out[12], out[13], out[14]);
    out[15] = 2;
    out[18] = out[22] = submode;
    for (int i = 0; i < 2048; ++i) out[24 + i] = static_cast<uint8_t>(lba * 7 + i);
}

struct MemoryDisc : zr4::SectorSource {
    uint32_t count = 100;
    std::set<uint32_t> unreadable;
    // Sectors that differ from the default data sector.
    std::function<bool(uint32_t lba, uint8_t* out)> special;

    uint32_t sector_count() override { return count; }
    bool read_sector(uint32_t lba, uint8_t* out) override {
        if (lba >= count || unreadable.count(lba) != 0) return false;
        if (special && special(lba, out)) return true;
        make_data_sector(lba, out);
        return true;
    }
};

// One interrupt as the game saw it.
struct CdIrq {
    int64_t time = 0;
    int type = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const CdIrq&) const = default;
};

class CdDriver {
public:
    explicit CdDriver(bool with_disc = true, std::span<const RecompSegment> segments = {})
        : m(std::make_unique<zr4::Machine>(segments)) {
        if (with_disc) m->cdrom.set_disc(&disc);
        write(1, 2, 0x1F);  // every interrupt enabled
    }

    zr4::Cdrom& cd() { return m->cdrom; }
    int64_t now() const { return m->ctx().cycles; }

    void write(int bank, uint32_t offset, uint8_t value) {
        m->bus.write(zr4::Cdrom::kBase, static_cast<uint32_t>(bank), 1);
        m->bus.write(zr4::Cdrom::kBase + offset, value, 1);
    }
    uint8_t read(int bank, uint32_t offset) {
        m->bus.write(zr4::Cdrom::kBase, static_cast<uint32_t>(bank), 1);
        return static_cast<uint8_t>(m->bus.read(zr4::Cdrom::kBase + offset, 1));
    }

    void command(uint8_t code, std::vector<uint8_t> params = {}) {
        for (uint8_t p : params) write(0, 2, p);
        write(0, 1, code);
    }
    void acknowledge() { write(1, 3, 0x1F); }
    int flag() { return read(1, 3) & 7; }

    // Runs due events one time after another up to `end`.
    void run_until(int64_t end) {
        RecompContext& c = m->ctx();
        while (c.deadline <= end) {
            c.cycles = std::max(c.cycles, c.deadline);
            m->scheduler.run_due();
        }
        c.cycles = std::max(c.cycles, end);
    }
    void run_for(int64_t cycles) { run_until(now() + cycles); }

    // Runs until the controller signals an interrupt (or `limit` cycles
    // pass), reads the response and acknowledges it.
    CdIrq next_irq(int64_t limit = 20'000'000) {
        RecompContext& c = m->ctx();
        const int64_t end = now() + limit;
        while (flag() == 0 && c.deadline <= end) {
            c.cycles = std::max(c.cycles, c.deadline);
            m->scheduler.run_due();
        }
        CdIrq irq;
        irq.time = now();
        irq.type = flag();
        if (irq.type == 0) {
            c.cycles = end;
            return irq;
        }
        while (read(0, 0) & 0x20) irq.bytes.push_back(read(1, 1));
        acknowledge();
        return irq;
    }

    MemoryDisc disc;
    std::unique_ptr<zr4::Machine> m;
};

}  // namespace zr4test
