#include "runtime/machine.h"

#include <cstddef>
#include <cstdio>
#include <iterator>
#include <string>
#include <utility>

#include "base/platform.h"
#include "runtime/state_io.h"

namespace zr4 {

namespace {

constexpr uint32_t kStatusRegister = 12;
constexpr uint32_t kCauseRegister = 13;
constexpr uint32_t kCauseInterruptPending = 1u << 10;
// SR bits that must both be set for a hardware interrupt to be taken:
// interrupts enabled (bit 0) and the hardware-interrupt mask bit (bit 10).
constexpr uint32_t kInterruptEnableBits = 0x401;
// The cycle count starts at 0 and 2^60 cycles are over a thousand years of
// play; the devices' times are checked against the count, and below this
// bound their sums of clock and delay, and the video frame grid, stay in range.
constexpr int64_t kLatestClock = int64_t{1} << 60;

}  // namespace

Machine::Machine(std::span<const RecompSegment> segment_table)
    : bus(),
      gte(),
      scheduler(bus.ctx),
      irq(bus),
      video(scheduler, irq),
      timers(bus, scheduler, irq, video),
      dma(bus, scheduler, irq),
      gpu(bus, irq, video, dma),
      vertex_cache(),
      cdrom(bus, scheduler, irq, dma),
      spu(bus, irq, dma),
      xa(&cdrom),
      sio(bus, scheduler, irq),
      mdec(bus, scheduler, dma),
      soft_rasterizer(),
      segments(segment_table),
      resident(segment_table.size(), false),
      verified(segment_table.size(), false) {
    RecompContext& c = bus.ctx;
    c.machine = this;
    gpu.set_rasterizer(&soft_rasterizer);
    cdrom.xa_sink = &xa;
    spu.cd_audio = &xa;

    map_registers();

    if (!segments.empty()) {
        resident[0] = true;
        verified[0] = true;
    }
    list_probes();
    dispatch_cache.set_probes(probe_words.data());

    dma.ram_write_listener = [this](uint32_t address, uint32_t length) { invalidate_range(address, length); };
    irq.line_listener = [this](bool level) {
        RecompContext& context = bus.ctx;
        if (level) {
            context.cop0[kCauseRegister] |= kCauseInterruptPending;
            scheduler.request_entry();
        } else {
            context.cop0[kCauseRegister] &= ~kCauseInterruptPending;
        }
    };
}

Machine::~Machine() = default;

void Machine::map_registers() {
    bus.map_io({kMemoryControlBase, kMemoryControlSize,
                [this](uint32_t offset, int) { return memory_control[(offset / 4) & 15]; },
                [this](uint32_t offset, uint32_t value, int) { memory_control[(offset / 4) & 15] = value; }});
    bus.map_io({kRamSizeRegister, 4, [this](uint32_t, int) { return ram_size; },
                [this](uint32_t, uint32_t value, int) { ram_size = value; }});
    bus.map_io({kCacheControlRegister, 4, [this](uint32_t, int) { return cache_control; },
                [this](uint32_t, uint32_t value, int) { cache_control = value; }});
}

void Machine::service_events() {
    RecompContext& c = bus.ctx;
    // The host is entered: a requested entry is served here (run_due
    // publishes the deadline again).
    scheduler.entry_requested = false;
    scheduler.run_due();
    if (interrupt_handler && (irq.stat & irq.mask) != 0 &&
        (c.cop0[kStatusRegister] & kInterruptEnableBits) == kInterruptEnableBits) {
        const uint32_t saved = c.safe_point;
        interrupt_handler(c);
        c.safe_point = saved;
    }
    if (!jobs.empty()) run_safe_point_jobs();
}

bool Machine::at_safe_point() const {
    if (bus.ctx.safe_point == 0 || host_frames != 0) return false;
    return safe_point_predicate ? safe_point_predicate() : true;
}

void Machine::post_at_safe_point(Job job) {
    jobs.push_back(std::move(job));
    request_job_check();
}

void Machine::request_job_check() {
    if (!jobs.empty()) bus.ctx.deadline = bus.ctx.cycles;
}

void Machine::run_safe_point_jobs() {
    if (!at_safe_point()) return;
    std::vector<Job> taken;
    taken.swap(jobs);
    size_t next = 0;
    try {
        while (next < taken.size()) taken[next++]();
    } catch (...) {
        // A job that ends by throwing (a loaded state unwinds the guest's
        // calls back to the run loop) takes none of the later ones with it:
        // they wait for the next safe point, still in the order they were
        // posted and ahead of any job posted while this batch ran.
        jobs.insert(jobs.begin(), std::make_move_iterator(taken.begin() + static_cast<ptrdiff_t>(next)),
                    std::make_move_iterator(taken.end()));
        scheduler.publish_deadline();
        request_job_check();
        throw;
    }
    // The lowered deadline has served; jobs posted by these wait for the next
    // event check.
    scheduler.publish_deadline();
    request_job_check();
}

namespace {

// Writes the names of the segments whose bit is set; reads a list of names.
void io_segment_names(StateIo& io, std::span<const RecompSegment> segments, const std::vector<bool>& bits,
                      std::vector<std::string>& names) {
    if (io.writing()) {
        uint64_t count = 0;
        for (bool bit : bits) count += bit ? 1 : 0;
        io.length(count);
        for (size_t i = 0; i < segments.size(); ++i) {
            if (!bits[i]) continue;
            std::string name = segments[i].name ? segments[i].name : "";
            io.string(name);
        }
        return;
    }
    const uint32_t count = io.length(0, 4);
    names.clear();
    names.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        std::string name;
        io.string(name);
        names.push_back(std::move(name));
    }
}

void apply_segment_names(std::span<const RecompSegment> segments, const std::vector<std::string>& names,
                         std::vector<bool>& bits) {
    bits.assign(segments.size(), false);
    for (const std::string& name : names) {
        size_t i = 0;
        while (i < segments.size() && name != (segments[i].name ? segments[i].name : "")) ++i;
        if (i == segments.size())
            throw StateError("save state needs the overlay " + name + ", which this build lacks");
        bits[i] = true;
    }
}

}  // namespace

void Machine::io(StateIo& io) {
    RecompContext& c = bus.ctx;
    // States are written and read inside the host, where a requested entry
    // has been served; the deadline is the events' alone on both sides.
    scheduler.entry_requested = false;
    scheduler.publish_deadline();
    {
        StateSection section(io, "MACH", 1, 1);
        for (uint32_t& word : memory_control) io.u32(word);
        io.u32(ram_size);
        io.u32(cache_control);
        std::vector<std::string> resident_names;
        std::vector<std::string> verified_names;
        io_segment_names(io, segments, resident, resident_names);
        io_segment_names(io, segments, verified, verified_names);
        if (io.reading()) {
            // Cached dispatch answers rest on the bits replaced here, even
            // when a name below turns out to be missing.
            dispatch_cache.clear();
            apply_segment_names(segments, resident_names, resident);
            apply_segment_names(segments, verified_names, verified);
        }
        for (uint32_t& reg : c.r) io.u32(reg);
        io.u32(c.hi);
        io.u32(c.lo);
        for (uint32_t& reg : c.cop0) io.u32(reg);
        io.i64(c.cycles);
        if (io.reading() && (c.cycles < 0 || c.cycles > kLatestClock))
            throw StateError("save state has an invalid cycle count");
        if (io.writing()) {
            if (!at_safe_point()) throw StateError("a save state can only be taken at a safe point");
            io.u32(c.safe_point);
        } else {
            uint32_t safe_point = 0;
            io.u32(safe_point);
            if (safe_point == 0) throw StateError("save state has no resume address");
            loaded_resume = safe_point;
            c.safe_point = 0;
            c.resume = 0;
        }
    }
    {
        StateSection section(io, "MEM0", 1, 1);
        io.bytes(bus.ram.data(), bus.ram.size());
        io.bytes(bus.scratchpad.data(), bus.scratchpad.size());
    }

    io.event_count = 0;
    scheduler.io(io);
    irq.io(io);
    video.io(io);
    timers.io(io);
    dma.io(io);
    gte.io(io);
    gpu.io(io);
    cdrom.io(io);
    xa.io(io);
    spu.io(io);
    sio.io(io);
    mdec.io(io);

    if (io.reading()) {
        vertex_cache.reset();
        if (find_resume(loaded_resume) == nullptr) {
            char text[96];
            std::snprintf(text, sizeof text, "this build has no entry point at 0x%08X, where the save state resumes",
                          loaded_resume);
            throw StateError(text);
        }
        state_loaded = true;
        ++restores;
    }
}

void Machine::check_event_records(StateIo& io) {
    if (io.event_count == scheduler.events.size()) return;
    if (io.reading()) throw StateError("save state has inconsistent scheduler events");
    throw StateError("scheduler holds events no device saves");
}

void Machine::resume() {
    if (!state_loaded) zr4app::fatal("resume without a loaded state");
    state_loaded = false;
    RecompContext& c = bus.ctx;
    uint32_t a = loaded_resume;
    while (a != 0) {
        RecompFunc f = find_resume(a);
        if (f == nullptr) {
            char text[112];
            std::snprintf(text, sizeof text,
                          "guest returned to 0x%08X, which has no resume entry in the recompiled code", a);
            zr4app::fatal(text);
        }
        c.resume = a;
        f(&c);
        a = c.r[31];
    }
}

void Machine::enable_precise_geometry() {
    vertex_cache.clock = [this] { return video.frame_count; };
    gte.vertex_cache = &vertex_cache;
    gpu.precise_cache = &vertex_cache;
}

}  // namespace zr4
