// Function discovery: finds the functions of one segment and walks each of
// them. Starts come from the segment's entry points and configured addresses,
// from the calls and code references of walked functions, from a scan for
// `jal` instructions, from data words that point at a function prologue and
// from the gaps left between known functions. Every accepted start is walked
// a second time once the final set of starts is known.
//
// Discovery never fails: problems become messages of the function (or of the
// segment, for overlapping functions).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "recompiler/project.h"

namespace mipsloom {

// `addiu sp,sp,-n`: the first instruction of a function that sets up a frame.
bool is_prologue(uint32_t word);

// A word that looks like a pointer into main memory rather than code.
bool looks_like_data_word(uint32_t word);

// "0x%08X".
std::string format_address(uint32_t address);

// The state of one function walk (local to AnalysisContext::analyze_function).
struct FunctionWalk {
    FunctionInfo& out;
    std::deque<uint32_t> queue;  // branch targets still to walk
};

// The state of one segment's discovery. It lives for one call of
// analyze_segment. The jump-table and constant-tracking members are defined
// in jump_tables.cpp.
class AnalysisContext {
public:
    // Guest addresses at or above this are never code, so that an instruction
    // address plus 12 (a BIOS stub's end) always fits in 32 bits.
    static constexpr uint32_t kAddressLimit = 0xFFFFFFF0u;

    AnalysisContext(const Segment& segment, const SegmentOptions& options);

    const Segment& segment;
    const SegmentOptions& options;
    // Effective end of the code range [segment.base, code_end).
    uint32_t code_end = 0;
    // Every candidate start ever accepted, with the FunctionKind bits of all
    // the ways it was found.
    std::map<uint32_t, uint32_t> found;
    std::deque<uint32_t> worklist;
    std::map<uint32_t, FunctionInfo> functions;

    // The whole discovery; fills `out`.
    void discover(SegmentAnalysis& out);

    // Offers a candidate start.
    void enqueue_function(uint32_t address, uint32_t kind);

    void scan_jal_targets();
    void scan_data_pointers();
    void fill_code_gaps();

    // Walks the function at `start`. Reads `found` to stop at other
    // functions' starts; changes nothing in the context.
    void analyze_function(FunctionInfo& out, uint32_t start) const;

    // A branch or jump target met during the walk: walked as part of the
    // function when it lies in the code range, not below the start and is not
    // another candidate's start; otherwise a code reference.
    void follow_target(FunctionWalk& walk, uint32_t target) const;

    // Jump tables and constant tracking (jump_tables.cpp).
    std::optional<JumpTable> resolve_jump_table(const FunctionInfo& function, uint32_t site,
                                                uint8_t reg) const;
    std::optional<RegisterJump> resolve_register_jump(const FunctionInfo& function,
                                                      uint32_t site, uint8_t reg) const;
    std::optional<uint32_t> track_constant(uint8_t reg, uint32_t at, int depth) const;
    std::optional<uint32_t> track_constant_near(uint8_t reg, uint32_t at, uint32_t floor,
                                                unsigned depth) const;
    std::optional<uint32_t> track_spilled_constant(const FunctionInfo& function, uint32_t at,
                                                   uint8_t reg) const;

    // True when base <= address < code_end.
    bool in_code_range(uint64_t address) const;

private:
    // Tries a start inside the gap [gap_start, gap_end) for fill_code_gaps;
    // returns the end of the function when it is accepted.
    std::optional<uint32_t> try_gap_start(uint32_t start, uint64_t gap_end,
                                          std::optional<uint32_t> return_at, uint64_t& covered);
};

}  // namespace mipsloom
