// Jump tables and constant tracking for `jr` through a register other than
// $ra. A jump table is a `jr` fed by a load from a table of code addresses
// whose base is a constant; a register jump is a `jr` whose register holds a
// constant address or was loaded from one. Both rest on a backwards search
// through straight-line code for the instructions that built a register's
// value; branches are not followed.
//
// The resolvers are members of AnalysisContext (discovery.h); this header
// names the search windows and depth limits they use.
#pragma once

#include <cstdint>

#include "recompiler/discovery.h"

namespace mipsloom {

// Instructions searched back from a `jr` for the writer of its register.
constexpr uint32_t kJumpWriterWindow = 16;
// Instructions searched back from a table load for its `sltiu` bound.
constexpr uint32_t kJumpBoundWindow = 32;
// Entries read from a table without a bound.
constexpr uint32_t kUnboundedTableEntries = 512;
// track_constant: window and the depth at which it gives up.
constexpr uint32_t kTrackWindow = 256;
constexpr int kTrackDepth = 7;
// track_constant_near: window and the depth at which it gives up.
constexpr uint32_t kTrackNearWindow = 16;
constexpr unsigned kTrackNearDepth = 5;
// track_spilled_constant: window for the reload and for the spill before it.
constexpr uint32_t kReloadWindow = 16;
constexpr uint32_t kSpillWindow = 512;

}  // namespace mipsloom
