/*
 * Finds function starts in one segment and walks each one into a FunctionInfo. discover() seeds a
 * worklist from configured entries, extra functions and an optional `jal` scan, then drains it,
 * adding each walk's calls and code references back through enqueue_function. After each drain it
 * scans data words for prologue pointers and, when that adds nothing, tries starts inside gaps
 * between known functions; `found` collects every accepted start. A final pass re-walks every
 * start against the complete `found` set, because walks stop at other functions' starts, and then
 * checks neighbouring functions for overlap.
 */
#include "recompiler/discovery.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "recompiler/decoder.h"
#include "recompiler/exe_image.h"

namespace mipsloom {

namespace {

constexpr uint32_t kReturnWord = 0x03E00008u;  // jr ra

uint64_t image_end(const Segment& segment) {
    return uint64_t(segment.base) + segment.image.size();
}

bool contains(const std::set<uint32_t>& set, uint64_t address) {
    return address <= 0xFFFFFFFFu && set.count(uint32_t(address)) != 0;
}

}  // namespace

bool is_prologue(uint32_t word) {
    // The mask keeps the opcode, rs, rt and the immediate's sign bit, so any negative immediate
    // matches.
    return (word & 0xFFFF8000u) == 0x27BD8000u;
}

bool looks_like_data_word(uint32_t word) {
    // Matches only when bits 21-31 equal those of 0x80000000 and bit 15 is set.
    return (word & 0xFFE08000u) == 0x80008000u;
}

std::string format_address(uint32_t address) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", address);
    return buffer;
}

AnalysisContext::AnalysisContext(const Segment& segment_, const SegmentOptions& options_)
    : segment(segment_), options(options_) {
    // A code_end of 0 means the whole image; the result is clamped to kAddressLimit so later pc +
    // 12 arithmetic cannot wrap.
    uint64_t end = options.code_end != 0 ? uint64_t(options.code_end) : image_end(segment);
    code_end = uint32_t(std::min<uint64_t>(end, kAddressLimit));
}

bool AnalysisContext::in_code_range(uint64_t address) const {
    return address >= segment.base && address < code_end;
}

SegmentAnalysis analyze_segment(const Segment& segment, const SegmentOptions& options) {
    AnalysisContext context(segment, options);
    SegmentAnalysis result;
    context.discover(result);
    return result;
}

void AnalysisContext::enqueue_function(uint32_t address, uint32_t kind) {
    // Unaligned, out-of-range and excluded addresses are dropped silently.
    if (address % 4 != 0 || !in_code_range(address) || options.excluded.count(address) != 0) {
        return;
    }
    auto it = found.find(address);
    // A start offered again only gains kind bits; it is queued at most once.
    if (it != found.end()) {
        it->second |= kind;
        return;
    }
    found.emplace(address, kind);
    worklist.push_back(address);
}

void AnalysisContext::discover(SegmentAnalysis& out) {
    for (uint32_t address : options.entries) {
        enqueue_function(address, FunctionKind::entry);
    }
    for (uint32_t address : options.extra_functions) {
        enqueue_function(address, FunctionKind::configured);
    }
    if (options.scan_jal_targets) {
        scan_jal_targets();
    }

    // At most 16 rounds. Each round drains the worklist, then the data scan sees the extents of
    // the functions walked so far; gap filling runs only when that scan found nothing new, and a
    // round that adds no start ends the loop.
    for (int iteration = 0; iteration < 16; ++iteration) {
        while (!worklist.empty()) {
            uint32_t start = worklist.front();
            worklist.pop_front();
            FunctionInfo info;
            analyze_function(info, start);
            for (uint32_t target : info.calls) {
                enqueue_function(target, FunctionKind::call_target);
            }
            for (uint32_t target : info.code_refs) {
                enqueue_function(target, FunctionKind::code_ref);
            }
            functions[start] = std::move(info);
        }
        size_t known = found.size();
        if (options.scan_data_pointers) {
            scan_data_pointers();
        }
        if (found.size() == known && options.fill_gaps) {
            fill_code_gaps();
        }
        if (found.size() == known) {
            break;
        }
    }

    // Second pass: walk every start again now that all starts are known, so
    // that no walk runs into a function found after it.
    for (auto& [start, info] : functions) {
        FunctionInfo fresh;
        analyze_function(fresh, start);
        // Every key of `functions` was queued through enqueue_function, so `found` already holds
        // it and this lookup never inserts.
        fresh.kinds = found[start];
        for (const auto* targets : {&fresh.calls, &fresh.code_refs}) {
            for (uint32_t target : *targets) {
                // Only targets outside [base, code_end) are external; in-range targets are already
                // starts or part of a walk.
                if (!in_code_range(target)) {
                    out.external_targets.insert(target);
                }
            }
        }
        info = std::move(fresh);
    }
    out.functions = std::move(functions);
    // The moved-from map is only valid-but-unspecified, so it is cleared explicitly.
    functions.clear();

    const FunctionInfo* previous = nullptr;
    for (const auto& [start, info] : out.functions) {
        // The map is ordered by start, so each start is compared only with the end of the function
        // just before it.
        if (previous != nullptr && start < previous->end) {
            out.messages.push_back("function " + format_address(previous->start) + " overlaps " +
                                   format_address(start));
        }
        previous = &info;
    }
}

void AnalysisContext::scan_jal_targets() {
    // 64-bit addresses keep a + 4 from wrapping near the top of the range.
    for (uint64_t a = segment.base; a + 4 <= code_end; a += 4) {
        uint32_t word = read_image_word(segment, uint32_t(a));
        // Opcode field 3 is `jal`.
        if ((word & 0xFC000000u) != 0x0C000000u) {
            continue;
        }
        // Same rule as decoding: for a = 0x80010000 and index 0x4000, (a + 4) & 0xF0000000 =
        // 0x80000000, plus 0x4000 * 4 gives 0x80010000.
        uint32_t target = (uint32_t(a + 4) & 0xF0000000u) | ((word & 0x03FFFFFFu) << 2);
        if (in_code_range(target) && is_prologue(read_image_word(segment, target))) {
            enqueue_function(target, FunctionKind::call_target);
        }
    }
}

void AnalysisContext::scan_data_pointers() {
    // Built from the ordered map, so extents are sorted by start, as upper_bound needs.
    std::vector<std::pair<uint32_t, uint32_t>> extents;
    extents.reserve(functions.size());
    for (const auto& [start, info] : functions) {
        extents.emplace_back(start, info.end);
    }
    const uint64_t end = image_end(segment);
    // Scans the whole image, not only the code range, because pointer tables may sit past
    // code_end.
    for (uint64_t a = segment.base; a + 4 <= end; a += 4) {
        // Skip words inside a known function.
        auto next = std::upper_bound(
            extents.begin(), extents.end(), a,
            [](uint64_t address, const std::pair<uint32_t, uint32_t>& e) {
                return address < e.first;
            });
        // upper_bound finds the first extent starting after a; the one before it covers a when its
        // end lies above a.
        if (next != extents.begin() && std::prev(next)->second > a) {
            continue;
        }
        uint32_t value = read_image_word(segment, uint32_t(a));
        if (value % 4 == 0 && in_code_range(value) &&
            is_prologue(read_image_word(segment, value))) {
            enqueue_function(value, FunctionKind::data_pointer);
        }
    }
}

std::optional<uint32_t> AnalysisContext::try_gap_start(uint32_t start, uint64_t gap_end,
                                                       std::optional<uint32_t> return_at,
                                                       uint64_t& covered) {
    // Known and excluded starts are not retried, so an accepted start is never enqueued twice.
    if (found.count(start) != 0 || options.excluded.count(start) != 0) {
        return std::nullopt;
    }
    FunctionInfo info;
    analyze_function(info, start);
    // Accepted only when the walk reported nothing, spans at least two words, stays inside the gap
    // and, when a return is given, contains that `jr ra`.
    bool accepted = info.messages.empty() && uint64_t(info.end) >= uint64_t(info.start) + 8 &&
                    info.end <= gap_end &&
                    (!return_at || (info.start <= *return_at && *return_at < info.end));
    if (!accepted) {
        return std::nullopt;
    }
    enqueue_function(start, FunctionKind::gap_fill);
    // `covered` only grows, so it marks the highest end of any function accepted during this fill.
    covered = std::max<uint64_t>(covered, info.end);
    return info.end;
}

void AnalysisContext::fill_code_gaps() {
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    uint64_t cursor = segment.base;
    // `cursor` is the highest end seen so far, so a function nested inside an earlier one opens no
    // gap.
    for (const auto& [start, info] : functions) {
        if (start > cursor) {
            gaps.emplace_back(cursor, start);
        }
        cursor = std::max<uint64_t>(cursor, info.end);
    }
    if (cursor < code_end) {
        gaps.emplace_back(cursor, code_end);
    }

    auto word_at = [this](uint64_t address) { return read_image_word(segment, uint32_t(address)); };
    auto known = [this](uint64_t address) {
        // The 32-bit limit check stops a truncated address from matching a low start.
        return contains(options.excluded, address) ||
               (address <= 0xFFFFFFFFu && found.count(uint32_t(address)) != 0);
    };

    // Shared by every gap so that returns inside a function accepted earlier are skipped.
    uint64_t covered = 0;
    for (const auto& [gap_start, gap_end] : gaps) {
        // Starts from the front of the gap: one function after another.
        if (gap_start != segment.base) {
            uint64_t p = gap_start;
            for (;;) {
                while (p < gap_end && word_at(p) == 0) {
                    p += 4;
                }
                // Stops at known or excluded addresses and at the first rejected candidate; each
                // accepted function's end becomes the next candidate.
                if (p >= gap_end || known(p)) {
                    break;
                }
                auto end = try_gap_start(uint32_t(p), gap_end, std::nullopt, covered);
                if (!end) {
                    break;
                }
                p = *end;
                if (p >= gap_end) {
                    break;
                }
            }
        }

        // Starts before returns: each `jr ra` in the gap should end a function.
        uint64_t region = gap_start;
        // r + 8 <= gap_end keeps the return's delay slot inside the gap. `region` is the start of
        // the stretch not yet given to a function and moves past each delay slot.
        for (uint64_t r = gap_start; r + 8 <= gap_end; r += 4) {
            if (word_at(r) != kReturnWord) {
                continue;
            }
            if (r < covered) {
                region = r + 8;
                continue;
            }
            std::optional<uint64_t> tried;
            if (r >= region) {
                // Searches backwards for the nearest prologue no lower than `region`; the q < 4
                // check stops the unsigned subtraction from wrapping below 0.
                for (uint64_t q = r;; q -= 4) {
                    if (q < region || q < segment.base) {
                        break;
                    }
                    if (is_prologue(word_at(q))) {
                        tried = q;
                        break;
                    }
                    if (q < 4) {
                        break;
                    }
                }
                if (tried && !known(*tried) &&
                    try_gap_start(uint32_t(*tried), gap_end, uint32_t(r), covered)) {
                    region = r + 8;
                    continue;
                }
            }
            // Forward candidate: the first word after the last thing that
            // cannot be code, past any zero padding.
            uint64_t f = region;
            // The candidate moves past each invalid or data-looking word before the return, so it
            // starts after the last word that cannot be code.
            for (uint64_t q = region; q < r; q += 4) {
                uint32_t word = word_at(q);
                if (decode_op(word) == OP_INVALID || looks_like_data_word(word)) {
                    f = q + 4;
                }
            }
            while (f < r && word_at(f) == 0) {
                f += 4;
            }
            // Skips the forward candidate when it is the same address the backward search already
            // tried.
            if (!tried || f != *tried) {
                try_gap_start(uint32_t(f), gap_end, uint32_t(r), covered);
            }
            region = r + 8;
        }
    }
}

void AnalysisContext::follow_target(FunctionWalk& walk, uint32_t target) const {
    FunctionInfo& out = walk.out;
    // Targets below the start, or outside the code range, are never walked as part of this
    // function.
    if (in_code_range(target) && target >= out.start) {
        // A jump back to the function's own start is a loop, so it is walked; any other known
        // start is a neighbour and becomes a code reference.
        if (target == out.start || found.count(target) == 0) {
            walk.queue.push_back(target);
        } else {
            out.code_refs.insert(target);
        }
        return;
    }
    out.code_refs.insert(target);
}

void AnalysisContext::analyze_function(FunctionInfo& out, uint32_t start) const {
    // Clears any earlier result, since the same FunctionInfo may be walked again.
    out = FunctionInfo{};
    out.start = start;

    uint8_t vector = 0;
    uint8_t function = 0;
    if (match_bios_stub(segment, start, vector, function)) {
        out.bios_stub = true;
        out.bios_vector = vector;
        out.bios_function = function;
        // A BIOS stub is always exactly three words long and is not decoded further.
        out.end = start + 12;
        out.instructions = {start, start + 4, start + 8};
        return;
    }

    // `visited` holds the addresses walked as instructions and stops repeated paths; `recorded`
    // also holds delay slots and supplies the instruction list and the end.
    std::set<uint32_t> visited;
    std::set<uint32_t> recorded;
    uint32_t highest = start;
    FunctionWalk walk{out, {start}};
    auto record = [&](uint32_t address) {
        recorded.insert(address);
        highest = std::max(highest, address);
    };

    while (!walk.queue.empty()) {
        uint32_t pc = walk.queue.front();
        walk.queue.pop_front();
        for (;;) {
            if (visited.count(pc) != 0) {
                break;
            }
            // The code range ends below kAddressLimit, so pc + 12 never wraps.
            if (!in_code_range(pc)) {
                out.messages.push_back("runs off segment at " + format_address(pc));
                break;
            }
            // Running into another candidate's start ends this path there and records it as a code
            // reference.
            if (pc != start && found.count(pc) != 0) {
                out.code_refs.insert(pc);
                break;
            }
            uint32_t word = read_image_word(segment, pc);
            Instruction inst = decode(word, pc);
            // For jr the masked bits are rt, rd and shamt; for jalr they are rt and shamt, since
            // rd is its link register. Either must be zero.
            if ((inst.op == OP_JR && (word & 0x001FFFC0u) != 0) ||
                (inst.op == OP_JALR && (word & 0x001F07C0u) != 0)) {
                out.messages.push_back("malformed jump at " + format_address(pc));
                break;
            }
            if (inst.op == OP_INVALID) {
                out.messages.push_back("invalid instruction at " + format_address(pc));
                break;
            }
            record(pc);
            visited.insert(pc);

            if (has_delay_slot(inst)) {
                uint32_t slot_pc = pc + 4;
                Instruction slot = decode(read_image_word(segment, slot_pc), slot_pc);
                // An invalid delay slot abandons the path, while a branch in a delay slot is only
                // reported.
                if (slot.op == OP_INVALID) {
                    out.messages.push_back("invalid delay slot at " + format_address(slot_pc));
                    break;
                }
                if (has_delay_slot(slot)) {
                    out.messages.push_back("branch in delay slot at " + format_address(slot_pc));
                }
                // Not marked visited: a branch into a delay slot walks it as
                // an address of its own.
                record(slot_pc);
            }

            bool stop = false;
            uint32_t next = pc + 4;
            switch (op_class(inst)) {
            case CLASS_BRANCH:
                if (is_call(inst)) {
                    out.calls.insert(inst.target);  // bltzal, bgezal: not followed
                } else {
                    follow_target(walk, inst.target);
                    stop = is_always_taken(inst);
                }
                // Both the taken and the fall-through paths continue after the delay slot.
                next = pc + 8;
                break;
            case CLASS_JUMP:
                if (is_call(inst)) {
                    out.calls.insert(inst.target);  // jal
                    next = pc + 8;
                } else {
                    follow_target(walk, inst.target);  // j
                    stop = true;
                }
                break;
            case CLASS_REGISTER_JUMP:
                if (is_call(inst)) {
                    out.register_calls.push_back(pc);  // jalr
                    next = pc + 8;
                    break;
                }
                stop = true;
                // `jr ra` is a return and ends the path with nothing followed.
                if (inst.rs == 31) {
                    break;  // a return
                }
                if (auto table = resolve_jump_table(out, pc, inst.rs)) {
                    for (uint32_t target : table->targets) {
                        follow_target(walk, target);
                    }
                    out.jump_tables.push_back(std::move(*table));
                } else if (auto jump = resolve_register_jump(out, pc, inst.rs)) {
                    // A value loaded through memory is recorded but its target is not walked.
                    if (!jump->via_memory) {
                        follow_target(walk, jump->value);
                    }
                    out.register_jumps.push_back(*jump);
                } else {
                    out.unresolved_jumps.push_back(pc);
                }
                break;
            default:
                // `break` ends the path; `syscall` and every other plain instruction fall through.
                stop = inst.op == OP_BREAK;
                break;
            }
            if (stop) {
                break;
            }
            pc = next;
        }
    }

    // The end is exclusive and taken from the highest recorded address, so unwalked holes below it
    // still count as inside the function.
    out.end = highest + 4;
    out.instructions.assign(recorded.begin(), recorded.end());
}

}  // namespace mipsloom
