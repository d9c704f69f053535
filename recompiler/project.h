// The recompiler's project: its input segments and their analysis records,
// and the reading of the game configuration that names the segments' files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "recompiler/file_source.h"

namespace mipsloom {

struct Summary;  // the result of a recompiler run, declared with the source writer

// Progress and cancellation of a long step. The caller owns both members.
struct RunControl {
    // (stage text, done, total); may be empty. Stages: "Analysing", "Writing code".
    std::function<void(const std::string& stage, size_t done, size_t total)> progress;
    // When non-null and set, the running step stops early and reports failure.
    const std::atomic<bool>* cancel = nullptr;
};

// How a function start was found (bits of FunctionInfo::kinds).
struct FunctionKind {
    static constexpr uint32_t entry = 1;
    static constexpr uint32_t call_target = 2;
    static constexpr uint32_t code_ref = 4;
    static constexpr uint32_t data_pointer = 8;
    static constexpr uint32_t gap_fill = 16;
    static constexpr uint32_t configured = 32;
};

// The discovery settings of one segment.
struct SegmentOptions {
    std::vector<uint32_t> entries;      // certain function starts
    std::set<uint32_t> extra_functions;  // starts from the configuration
    std::set<uint32_t> excluded;         // never accepted as starts
    uint32_t code_end = 0;               // starts only below it; 0 = end of image
    bool scan_data_pointers = true;
    bool scan_jal_targets = true;
    bool fill_gaps = true;
};

// One unit of recompilation: code loaded as a whole at one guest address.
// Guest address base + i holds image byte i.
struct Segment {
    std::string name;  // "MAIN" for the executable, the file's stem for an overlay
    uint32_t base = 0;
    std::vector<uint8_t> image;
    SegmentOptions options;
};

// A jump table found for a `jr`.
struct JumpTable {
    uint32_t site = 0;   // address of the jr
    uint32_t table = 0;  // guest address of the first table word
    std::vector<uint32_t> targets;  // case addresses in table order
};

// A `jr` through a register whose value was tracked to a constant. With
// via_memory false, value is the jump target; with it true, value is the
// address of the memory word the register was loaded from.
struct RegisterJump {
    uint32_t site = 0;
    uint32_t value = 0;
    bool via_memory = false;
};

// One discovered function.
struct FunctionInfo {
    uint32_t start = 0;
    uint32_t end = 0;  // one past the highest instruction reached
    bool bios_stub = false;
    uint32_t kinds = 0;  // FunctionKind bits
    uint8_t bios_vector = 0;    // 0xA0, 0xB0 or 0xC0 for a stub
    uint8_t bios_function = 0;  // the stub's function number
    std::vector<uint32_t> instructions;  // ascending, delay slots included
    std::set<uint32_t> calls;            // targets of jal, bltzal, bgezal
    std::set<uint32_t> code_refs;        // targets not taken into the function
    std::vector<JumpTable> jump_tables;
    std::vector<uint32_t> register_calls;  // addresses of jalr instructions
    std::vector<RegisterJump> register_jumps;
    std::vector<uint32_t> unresolved_jumps;  // jr sites without a target
    std::vector<std::string> messages;       // problems met while walking
};

// The result of discovery for one segment.
struct SegmentAnalysis {
    std::map<uint32_t, FunctionInfo> functions;
    std::set<uint32_t> external_targets;
    std::vector<std::string> messages;
};

// What the writers need of one segment. The pointers stay valid as long as
// the project is neither reloaded nor re-analysed.
struct EmitPlan {
    const Segment* segment = nullptr;
    const SegmentAnalysis* analysis = nullptr;
    uint32_t code_size = 0;  // configured code_end - base, or 0
};

class Project {
public:
    std::vector<Segment> segments;  // load order; "MAIN" first
    std::vector<SegmentAnalysis> analyses;
    std::vector<EmitPlan> plans;
    // Functions that the host may replace: every call, jump or fall-through
    // to one of them goes through the runtime lookup, which sees overrides.
    std::set<uint32_t> dispatch_functions;

    // Builds the segments named by the configuration. On failure sets error
    // (no final period) and returns false; segments appended before the
    // failing file stay.
    bool load(const toml::table& config, const FileSource& source, std::string& error);

    // Analyses every segment in order and fills the plans. False when cancelled.
    bool analyze(const RunControl& control);

    // The analysis counts of the project (defined with the source writer).
    Summary summarize() const;
};

// Function discovery for one segment (defined with the discovery code).
SegmentAnalysis analyze_segment(const Segment& segment, const SegmentOptions& options);

// A configuration value read as an unsigned 32-bit number: integers in range
// give their value, finite whole floats in range give their value, booleans 0
// or 1, everything else (and a missing value) 0.
uint32_t config_number(const toml::node* node);

// The segment name of a file path: its last component without its final extension.
std::string path_stem(std::string_view path);

// True when a segment name is non-empty and made only of A-Z, a-z, 0-9 and '_'.
bool is_valid_segment_name(std::string_view name);

// The built-in game configuration (a TOML document).
const char* builtin_game_config();

}  // namespace mipsloom
