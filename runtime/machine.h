// The emulated console as one object: bus, CPU context, timing, interrupt
// controller, DMA, GTE and every peripheral, wired together. It is also where
// the recompiled code meets time-driven work (event checks, guest interrupts,
// jobs queued for a safe point), where recompiled functions are looked up by
// guest address, and where a loaded save state is re-entered.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "runtime/bus.h"
#include "runtime/cdrom.h"
#include "runtime/dispatch.h"
#include "runtime/dispatch_cache.h"
#include "runtime/dma.h"
#include "runtime/gpu.h"
#include "runtime/gte.h"
#include "runtime/irq.h"
#include "runtime/mdec.h"
#include "runtime/precise_vertex_cache.h"
#include "runtime/root_counters.h"
#include "runtime/scheduler.h"
#include "runtime/sio.h"
#include "runtime/soft_rasterizer.h"
#include "runtime/spu.h"
#include "runtime/video_timing.h"
#include "runtime/xa_decoder.h"
#include "zr4/recomp.h"

namespace zr4 {

class StateIo;

class Machine {
public:
    using BiosCallHandler = std::function<void(RecompContext& ctx, uint32_t vector, uint32_t function)>;
    using InterruptHandler = std::function<void(RecompContext& ctx)>;
    using SyscallHandler = std::function<void(RecompContext& ctx, uint32_t pc)>;
    using SafePointPredicate = std::function<bool()>;
    using Job = std::function<void()>;

    // Physical addresses and sizes of the registers that belong to no device.
    static constexpr uint32_t kMemoryControlBase = 0x1F801000;
    static constexpr uint32_t kMemoryControlSize = 0x40;
    static constexpr uint32_t kRamSizeRegister = 0x1F801060;
    static constexpr uint32_t kCacheControlRegister = 0xFFFE0130;
    static constexpr uint32_t kRamSizeReset = 0xB88;

    // Builds the machine over a game module's segment table, which must stay
    // valid for the machine's whole life.
    explicit Machine(std::span<const RecompSegment> segment_table);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    RecompContext& ctx() { return bus.ctx; }
    const RecompContext& ctx() const { return bus.ctx; }

    // --- Function dispatch and segment residency (dispatch.cpp) ---

    // The function to run for a guest address: an override, else resolve().
    // Never null; an address without recompiled code ends in the fatal path.
    // Both answer from the dispatch cache when it holds the address and the
    // segment that answered is still the one in memory there, and otherwise
    // ask the uncached forms, which are the rule and fill the cache.
    RecompFunc lookup(uint32_t address);
    // Like lookup() but ignoring overrides.
    RecompFunc resolve(uint32_t address);
    RecompFunc lookup_uncached(uint32_t address);
    RecompFunc resolve_uncached(uint32_t address);
    // Installs or replaces the override of an address (all mirrors share it);
    // a null function removes it.
    void set_override(uint32_t address, RecompFunc function);
    // Index of the segment in memory at the address, negative when none.
    int32_t select_segment(uint32_t address);
    bool probes_match(uint32_t segment) const;
    bool code_hash_matches(uint32_t segment) const;
    // A write into main memory that did not come from the CPU.
    void invalidate_range(uint32_t address, uint32_t length);
    // The function whose resume table holds the address, or null.
    RecompFunc find_resume(uint32_t address);

    // --- Events, safe points and resume (machine.cpp) ---

    // Body of the check_events callback: due events, guest interrupt, jobs.
    void service_events();
    bool at_safe_point() const;
    // Queues a job for the next safe point and lowers the deadline, so that
    // the next event check enters the machine instead of waiting for an event.
    void post_at_safe_point(Job job);
    // Runs the queued jobs in order when at a safe point. A job that throws
    // leaves the ones after it queued for the next safe point.
    void run_safe_point_jobs();
    // Lowers the deadline when jobs wait. Called where a stretch without safe
    // points ends (the BIOS, on leaving its outermost kernel frame): the
    // deadline that the events in between published would otherwise keep
    // the jobs waiting until an event falls due in the game's own code.
    void request_job_check();
    // Writes or reads the machine's sections and those of every device.
    void io(StateIo& io);
    // Every pending scheduler event must have been saved (or restored) by
    // some section of the snapshot; called after the last such section.
    void check_event_records(StateIo& io);
    // Re-enters the recompiled code at a loaded state's resume address.
    void resume();
    void enable_precise_geometry();

    // Guest handlers, installed by the BIOS; the safe-point predicate by the host.
    BiosCallHandler bios_call_handler;
    InterruptHandler interrupt_handler;
    SyscallHandler syscall_handler;
    SafePointPredicate safe_point_predicate;

    Bus bus;
    Gte gte;
    Scheduler scheduler;
    IrqController irq;
    VideoTiming video;
    Timers timers;
    Dma dma;
    Gpu gpu;
    PreciseVertexCache vertex_cache;
    Cdrom cdrom;
    Spu spu;
    XaDecoder xa;
    Sio sio;
    Mdec mdec;
    SoftRasterizer soft_rasterizer;

    // Dispatch state. `verified` changes only through the dispatch functions
    // and state loading, and `overrides` only through set_override: each such
    // change empties the dispatch cache. `traps` may be filled directly: the
    // cache keeps no resolve answer for an address low enough to be a trap's.
    std::span<const RecompSegment> segments;
    std::vector<bool> resident;
    std::vector<bool> verified;
    uint64_t lookups = 0;
    std::unordered_map<uint32_t, RecompFunc> traps;
    std::unordered_map<uint32_t, RecompFunc> overrides;
    std::vector<uint32_t> resume_counts;  // filled on first use
    DispatchCache dispatch_cache;

    std::vector<Job> jobs;
    // Host code (an override handler) that called game code and still has
    // work to do after it returns: while any such frame is live the guest
    // stack holds a host frame that a save state cannot capture, so no safe
    // point is taken (see HostFrameScope).
    uint32_t host_frames = 0;
    // Bumped each time a save state is read, so host code that remembers
    // guest addresses (windows, objects) can tell they may be stale.
    uint64_t restores = 0;
    bool state_loaded = false;
    uint32_t loaded_resume = 0;
    std::array<uint32_t, 16> memory_control{};
    uint32_t ram_size = kRamSizeReset;
    uint32_t cache_control = 0;

private:
    // A segment's probes as main-memory offsets and expected words, taken
    // from the segment table once (its rows never change).
    using ProbeWord = DispatchCache::Probe;
    struct ProbeList {
        uint32_t first = 0;      // index into probe_words
        uint32_t count = 0;
        bool counted = false;    // the segment's probe count is not 0
        bool present = false;    // ... and it has a probe table
        bool matchable = true;   // false when a probe expects a non-zero word past the end of memory
    };

    // The fast pass's test of a verified overlay: no probes, or all match.
    bool fast_pass_accepts(uint32_t segment) const {
        return !probe_lists[segment].counted || probes_match(segment);
    }
    void set_verified(size_t segment, bool value);
    // Stores resolve()'s answer for a key found in a segment's table, with
    // the probe words the segment must keep showing for it to hold.
    void cache_answer(uint32_t key, uint32_t segment, RecompFunc function);
    void list_probes();
    bool in_range(uint32_t segment, uint32_t physical) const;
    void fill_resume_counts();
    void map_registers();

    std::vector<ProbeWord> probe_words;
    std::vector<ProbeList> probe_lists;  // one per segment
};

// Marks a host frame live for its scope: a handler holds one around a call
// into game code when it has work left after that call. Tail calls need none.
class HostFrameScope {
public:
    explicit HostFrameScope(Machine& machine) : machine_(machine) { ++machine_.host_frames; }
    ~HostFrameScope() { --machine_.host_frames; }
    HostFrameScope(const HostFrameScope&) = delete;
    HostFrameScope& operator=(const HostFrameScope&) = delete;

private:
    Machine& machine_;
};

// A cached answer holds while the segment that gave it would still be the
// one select_segment picks at the address, without changing any bit. For the
// main executable that is always so: its bit changes only with the cache
// emptied. For an overlay it is so while its probe words all match (the
// entry carries them): no other overlay holding the address can have become
// verified since the entry was stored, since that empties the cache too. An
// override alone holds until the overrides change. Anything else goes the
// whole way.
inline RecompFunc Machine::lookup(uint32_t address) {
    const DispatchCache::Entry* entry = dispatch_cache.find(dispatch_key(address));
    if (entry != nullptr && dispatch_cache.probes_hold(*entry, ctx().ram)) {
        ++lookups;
        return entry->called;
    }
    return lookup_uncached(address);
}

inline RecompFunc Machine::resolve(uint32_t address) {
    const DispatchCache::Entry* entry = dispatch_cache.find(dispatch_key(address));
    if (entry != nullptr && entry->segment != DispatchCache::kOverrideOnly &&
        dispatch_cache.probes_hold(*entry, ctx().ram)) {
        ++lookups;
        return entry->resolved;
    }
    return resolve_uncached(address);
}

}  // namespace zr4
