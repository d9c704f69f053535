// Function translation: one analysed guest function becomes the text of one
// C function working on a RecompContext. This owns the control flow of the
// generated code: labels and gotos, delay slots, calls and returns, indirect
// jumps and jump-table switches, event checks, cycle accounting, load delays,
// BIOS call stubs and the resume prologue through which a saved call chain
// re-enters the function.
#pragma once

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "recompiler/project.h"

namespace mipsloom {

// The translation input of one segment, shared by all its functions.
struct EmitJob {
    const Segment* segment = nullptr;            // the segment being translated
    const SegmentAnalysis* analysis = nullptr;   // its analysis
    const SegmentAnalysis* resident = nullptr;   // analysis of the executable (segment 0)
    std::string resident_name = "MAIN";          // symbol prefix of the executable's functions
    bool timing = true;                          // cycle statements and event checks
    // Targets reached through zr4_call even when their function is known, so
    // that an override installed at run time sees every call (may be null).
    const std::set<uint32_t>* dispatched = nullptr;
};

// The one translation failure: a `jr $ra` whose delay slot writes $ra. The
// text names the segment and the jr's address; it ends the whole run.
class TranslateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "f_" + segment name + "_" + the address as eight upper-case hex digits.
std::string function_symbol(const std::string& segment_name, uint32_t address);

// "L_" + the address as eight upper-case hex digits.
std::string label_name(uint32_t address);

// The address as eight upper-case hex digits.
std::string hex8(uint32_t address);

// The complete C text of one function, ending with "}\n". Warnings are
// appended to `messages`, the function's resume points replace
// `resume_list`, and the symbol of every function the text calls directly is
// added to `callees` (all three optional). Throws TranslateError (see above).
std::string emit_function(const EmitJob& job, const FunctionInfo& function,
                          std::vector<std::string>* messages,
                          std::vector<uint32_t>* resume_list,
                          std::set<std::string>* callees = nullptr);

}  // namespace mipsloom
