/*
 * Resolves `jr` targets by walking backwards through the segment image, decoding one word at a
 * time. resolve_jump_table needs the jump register to come from an lw whose base register tracks
 * to a constant. It then checks the table address, takes the entry count from a nearby sltiu
 * immediate if one is found, and reads targets until one fails. resolve_register_jump accepts
 * either a constant loaded from an address or a constant built directly. The three trackers
 * rebuild register values from lui/addiu/ori chains; the spilled variant first follows an $sp
 * reload back to the store that filled that slot.
 */
#include "recompiler/jump_tables.h"

#include "recompiler/decoder.h"
#include "recompiler/exe_image.h"

namespace mipsloom {

namespace {

// Register 29 is $sp in the MIPS calling convention; spill slots are recognized by this base
// register.
constexpr uint8_t kStackPointer = 29;

// The nearest address before `at` (at - 4, at - 8, ... at most `window`
// instructions, never below `floor`) whose instruction satisfies `match`.
template <typename Match>
std::optional<Instruction> search_back(const Segment& segment, uint32_t at, uint32_t window,
                                       uint32_t floor, Match match) {
    // k starts at 1, so the instruction at `at` itself is never examined; offsets are 64-bit so k
    // * 4 cannot wrap. With at = floor + 8, only floor + 4 and floor are decoded.
    for (uint32_t k = 1; k <= window; ++k) {
        uint64_t offset = uint64_t(k) * 4;
        if (offset > at || at - offset < floor) {
            break;
        }
        uint32_t address = uint32_t(at - offset);
        Instruction inst = decode(read_image_word(segment, address), address);
        if (match(inst)) {
            return inst;
        }
    }
    return std::nullopt;
}

std::optional<Instruction> find_writer(const Segment& segment, uint8_t reg, uint32_t at,
                                       uint32_t window, uint32_t floor) {
    // Takes the nearest earlier instruction writing reg, whatever its op; callers reject the ops
    // they cannot use.
    return search_back(segment, at, window, floor,
                       [reg](const Instruction& inst) { return dest_register(inst) == reg; });
}

}  // namespace

std::optional<JumpTable> AnalysisContext::resolve_jump_table(const FunctionInfo& function,
                                                            uint32_t site, uint8_t reg) const {
    // The floor of function.start keeps the search inside the function.
    auto load = find_writer(segment, reg, site, kJumpWriterWindow, function.start);
    if (!load || load->op != OP_LW) {
        return std::nullopt;
    }
    // A plain lui/addiu/ori chain is tried first; failing that, a base that was spilled to the
    // stack and reloaded.
    std::optional<uint32_t> base_value = track_constant(load->rs, load->pc, 0);
    if (!base_value) {
        base_value = track_spilled_constant(function, load->pc, load->rs);
    }
    if (!base_value) {
        return std::nullopt;
    }
    // The signed offset wraps through uint32_t, so base 0x80010000 with offset -8 gives
    // 0x8000FFF8.
    const uint32_t table = *base_value + uint32_t(load->simm);
    const uint64_t image_end = uint64_t(segment.base) + segment.image.size();
    // Only the first entry must lie inside the image here; later entries are checked one by one as
    // they are read.
    if (table < segment.base || table % 4 != 0 || table >= image_end) {
        return std::nullopt;
    }

    uint32_t bound = 0;
    // The nearest sltiu within the window supplies the count from its immediate; its registers are
    // not compared with the load's.
    if (auto check = search_back(segment, load->pc, kJumpBoundWindow, function.start,
                                 [](const Instruction& inst) { return inst.op == OP_SLTIU; })) {
        bound = check->uimm;
    }

    // Without a bound the table ends before the next known start.
    uint64_t limit = code_end;
    // found is ordered by address, so upper_bound gives the first known start above this
    // function's start, and the table's targets must stay below it.
    auto next_start = found.upper_bound(function.start);
    if (next_start != found.end()) {
        limit = next_start->first;
    }

    JumpTable result{site, table, {}};
    // A bounded table must be valid in every entry; an unbounded one is read until the first entry
    // that fails the checks, at most kUnboundedTableEntries.
    const uint32_t count = bound != 0 ? bound : kUnboundedTableEntries;
    for (uint32_t k = 0; k < count; ++k) {
        uint64_t entry = uint64_t(table) + uint64_t(k) * 4;
        if (entry >= image_end) {
            break;
        }
        uint32_t t = read_image_word(segment, uint32_t(entry));
        // Each target must lie in the code range, be word-aligned, not precede the function, stay
        // below the next start when unbounded, and decode to a valid opcode.
        bool good = in_code_range(t) && t % 4 == 0 && t >= function.start &&
                    (bound != 0 || t < limit) &&
                    decode_op(read_image_word(segment, t)) != OP_INVALID;
        if (!good) {
            if (bound != 0) {
                // With a bound, one bad entry rejects the whole table instead of truncating it.
                return std::nullopt;
            }
            break;
        }
        result.targets.push_back(t);
    }
    if (result.targets.empty()) {
        return std::nullopt;
    }
    return result;
}

std::optional<RegisterJump> AnalysisContext::resolve_register_jump(const FunctionInfo& function,
                                                                  uint32_t site,
                                                                  uint8_t reg) const {
    auto writer = find_writer(segment, reg, site, kJumpWriterWindow, function.start);
    if (!writer) {
        return std::nullopt;
    }
    if (writer->op == OP_LW) {
        auto base_value = track_constant_near(writer->rs, writer->pc, function.start, 0);
        if (!base_value) {
            return std::nullopt;
        }
        // For a loaded register, the result is the address of the loaded word rather than its
        // contents, flagged true.
        return RegisterJump{site, *base_value + uint32_t(writer->simm), true};
    }
    // Any other writer: the jump register itself is tracked from the site with the short-window
    // tracker.
    auto value = track_constant_near(reg, site, function.start, 0);
    if (!value) {
        return std::nullopt;
    }
    return RegisterJump{site, *value, false};
}

std::optional<uint32_t> AnalysisContext::track_constant(uint8_t reg, uint32_t at,
                                                        int depth) const {
    if (reg == 0) {
        // $zero always reads as 0, which ends a chain.
        return 0u;
    }
    if (depth >= kTrackDepth) {
        return std::nullopt;
    }
    // Unlike the near variant, this search may pass the function start and go back to the segment
    // base.
    auto writer = find_writer(segment, reg, at, kTrackWindow, segment.base);
    if (!writer) {
        return std::nullopt;
    }
    switch (writer->op) {
    case OP_LUI:
        // lui 0x8001 yields 0x80010000.
        return writer->uimm << 16;
    case OP_ADDI:
    case OP_ADDIU:
        if (auto v = track_constant(writer->rs, writer->pc, depth + 1)) {
            // addiu of -4 to 0x80010000 yields 0x8000FFFC.
            return *v + uint32_t(writer->simm);
        }
        return std::nullopt;
    case OP_ORI:
        if (auto v = track_constant(writer->rs, writer->pc, depth + 1)) {
            // ori 0x1234 on 0x80010000 yields 0x80011234.
            return *v | writer->uimm;
        }
        return std::nullopt;
    case OP_ADD:
    case OP_ADDU:
        // A base plus an index resolves to the base; the two are never added.
        if (auto v = track_constant(writer->rs, writer->pc, depth + 1)) {
            return v;
        }
        // The rt operand is tried only when rs does not resolve.
        return track_constant(writer->rt, writer->pc, depth + 1);
    default:
        return std::nullopt;
    }
}

std::optional<uint32_t> AnalysisContext::track_constant_near(uint8_t reg, uint32_t at,
                                                             uint32_t floor,
                                                             unsigned depth) const {
    if (reg == 0) {
        return 0u;
    }
    if (depth >= kTrackNearDepth) {
        return std::nullopt;
    }
    // The near tracker keeps the caller's floor and a short window, and knows only lui, addiu and
    // ori.
    auto writer = find_writer(segment, reg, at, kTrackNearWindow, floor);
    if (!writer) {
        return std::nullopt;
    }
    switch (writer->op) {
    case OP_LUI:
        return writer->uimm << 16;
    case OP_ADDIU:
        if (auto v = track_constant_near(writer->rs, writer->pc, floor, depth + 1)) {
            return *v + uint32_t(writer->simm);
        }
        return std::nullopt;
    case OP_ORI:
        if (auto v = track_constant_near(writer->rs, writer->pc, floor, depth + 1)) {
            return *v | writer->uimm;
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

std::optional<uint32_t> AnalysisContext::track_spilled_constant(const FunctionInfo& function,
                                                                uint32_t at,
                                                                uint8_t reg) const {
    auto reload = find_writer(segment, reg, at, kReloadWindow, function.start);
    // The base register must have been reloaded from an $sp-relative slot shortly before the table
    // load.
    if (!reload || reload->op != OP_LW || reload->rs != kStackPointer) {
        return std::nullopt;
    }
    const int32_t slot = reload->simm;
    // The closest earlier store to the same $sp offset, searched over a wider window, gives the
    // register whose value was spilled.
    auto spill = search_back(segment, reload->pc, kSpillWindow, function.start,
                             [slot](const Instruction& inst) {
                                 return inst.op == OP_SW && inst.rs == kStackPointer &&
                                        inst.simm == slot;
                             });
    if (!spill) {
        return std::nullopt;
    }
    // Tracking restarts at depth 0 from the store's source register.
    return track_constant(spill->rt, spill->pc, 0);
}

}  // namespace mipsloom
