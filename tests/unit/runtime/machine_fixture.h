// Shared helpers of the machine tests: hand-made segment tables whose
// functions record that they ran, and a fatal hook that throws.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/platform.h"
#include "runtime/dispatch.h"
#include "runtime/machine.h"
#include "runtime/state_io.h"
#include "zr4/recomp.h"

namespace zr4test {

// Thrown by the fatal hook the tests install.
struct Fatal {
    std::string message;
};

class FatalHookScope {
public:
    FatalHookScope() {
        zr4app::set_fatal_hook([](const std::string& m) { throw Fatal{m}; });
    }
    ~FatalHookScope() { zr4app::set_fatal_hook({}); }
};

// Distinct functions: each stores its number in v0 so that calls can be told
// apart (and never folded into one).
template <int N>
void tagged(RecompContext* ctx) {
    ctx->r[2] = N;
}

// Owns the rows a RecompSegment points to.
struct SegmentSpec {
    std::string name;
    uint32_t base = 0;
    uint32_t size = 0;
    std::vector<RecompFuncEntry> funcs;
    std::vector<RecompProbe> probes;
    std::vector<RecompRange> ranges;
    uint32_t code_hash = zr4::kFnvOffsetBasis;
    std::vector<uint16_t> stale;
    std::vector<RecompResumeEntry> resume;  // without the end row; empty = null table
    std::vector<uint32_t> image;            // words placed at base by load()
};

// An overlay whose image is `words` at `base`: probed by its first word, with
// one code range over the whole image and the matching code hash.
inline SegmentSpec overlay(std::string name, uint32_t base, uint32_t size, std::vector<uint32_t> words,
                           std::vector<RecompFuncEntry> funcs) {
    SegmentSpec s;
    s.name = std::move(name);
    s.base = base;
    s.size = size;
    s.funcs = std::move(funcs);
    s.probes = {{base, words.at(0)}};
    s.ranges = {{base, base + static_cast<uint32_t>(words.size() * 4)}};
    s.code_hash = zr4::fnv1a32(reinterpret_cast<const uint8_t*>(words.data()), words.size() * 4);
    s.image = std::move(words);
    return s;
}

// An overlay without probes or code ranges, which is never chosen from
// memory alone.
inline SegmentSpec unprobed(std::string name, uint32_t base, uint32_t size, std::vector<RecompFuncEntry> funcs) {
    SegmentSpec s;
    s.name = std::move(name);
    s.base = base;
    s.size = size;
    s.funcs = std::move(funcs);
    return s;
}

class SegmentTable {
public:
    SegmentSpec& add(SegmentSpec spec) {
        specs.push_back(std::move(spec));
        return specs.back();
    }

    // Builds the rows; call after the last change to the specs.
    std::span<const RecompSegment> rows() {
        segments.clear();
        resume_rows.clear();
        for (SegmentSpec& s : specs) {
            std::vector<RecompResumeEntry>& rr = resume_rows.emplace_back(s.resume);
            rr.push_back({0, nullptr});
            RecompSegment row{};
            row.name = s.name.c_str();
            row.base = s.base;
            row.size = s.size;
            row.funcs = s.funcs.empty() ? nullptr : s.funcs.data();
            row.func_count = static_cast<uint32_t>(s.funcs.size());
            row.probes = s.probes.empty() ? nullptr : s.probes.data();
            row.probe_count = static_cast<uint32_t>(s.probes.size());
            row.ranges = s.ranges.empty() ? nullptr : s.ranges.data();
            row.range_count = static_cast<uint32_t>(s.ranges.size());
            row.code_hash = s.code_hash;
            row.stale = s.stale.empty() ? nullptr : s.stale.data();
            row.stale_count = static_cast<uint32_t>(s.stale.size());
            row.resume = s.resume.empty() ? nullptr : rr.data();
            segments.push_back(row);
        }
        return segments;
    }

    std::deque<SegmentSpec> specs;
    std::deque<std::vector<RecompResumeEntry>> resume_rows;
    std::vector<RecompSegment> segments;
};

// A main segment whose only resume point is `safe_point`, so that a machine
// saved there can be loaded again.
inline SegmentSpec resumable_main(uint32_t safe_point) {
    SegmentSpec main;
    main.name = "main";
    main.base = 0x80010000;
    main.size = 0x1000;
    main.funcs = {{safe_point, &tagged<1>}};
    main.resume = {{safe_point, &tagged<2>}};
    return main;
}

// A snapshot of the machine's sections taken at the event check that
// resumes at `safe_point`.
inline std::vector<uint8_t> save_machine(zr4::Machine& m, uint32_t safe_point) {
    m.ctx().safe_point = safe_point;
    zr4::StateIo io;
    m.io(io);
    m.check_event_records(io);
    m.ctx().safe_point = 0;
    return io.buffer;
}

inline void load_machine(zr4::Machine& m, const std::vector<uint8_t>& bytes) {
    zr4::StateIo io(bytes);
    m.io(io);
    m.check_event_records(io);
}

inline void put_word(zr4::Machine& m, uint32_t address, uint32_t value) {
    std::memcpy(m.bus.ram.data() + zr4::ram_offset(address), &value, 4);
}

// Copies an overlay's image into main memory, as the game's loader would,
// without telling the machine.
inline void load(zr4::Machine& m, const SegmentSpec& s) {
    for (size_t i = 0; i < s.image.size(); ++i) put_word(m, s.base + static_cast<uint32_t>(i * 4), s.image[i]);
}

}  // namespace zr4test
