/*
 * Translates one discovered function into the text of a C function. emit_function builds a
 * FunctionEmitter whose run first gathers the labels the function needs: in-function branch
 * targets, return addresses after calls, and entries into delay slots. It then walks the
 * instruction list once. Along the way it emits each jump or branch together with its delay slot,
 * models one-instruction load delays and accumulates cycle counts. finish then adds exits for
 * return addresses outside the function and a resume prologue that jumps to any recorded resume
 * point. Resume points, callee symbols and problems are reported through optional output pointers.
 */
#include "recompiler/translate_function.h"

#include <algorithm>
#include <set>

#include "recompiler/decoder.h"
#include "recompiler/exe_image.h"
#include "recompiler/strformat.h"
#include "recompiler/translate_instruction.h"

namespace mipsloom {

// Eight upper-case, zero-padded hex digits: 0x8001A890 gives "8001A890".
std::string hex8(uint32_t address)
{
    return strformat("%08X", address);
}

std::string label_name(uint32_t address)
{
    return "L_" + hex8(address);
}

// function_symbol("MAIN", 0x80010000) gives "f_MAIN_80010000". The symbol is a C identifier only
// when the segment name is one.
std::string function_symbol(const std::string& segment_name, uint32_t address)
{
    return "f_" + segment_name + "_" + hex8(address);
}

// The state of one translation; lives for one call of emit_function.
class FunctionEmitter {
public:
    // Holds references to job and function. Both outlive the emitter, because emit_function keeps
    // it only for one call of run.
    FunctionEmitter(const EmitJob& job, const FunctionInfo& function,
                    std::vector<std::string>* messages, std::vector<uint32_t>* resume_list,
                    std::set<std::string>* callees)
        : job(job),
          function(function),
          messages(messages),
          resume_list(resume_list),
          callees(callees),
          segment_name(job.segment->name),
          instruction_set(function.instructions.begin(), function.instructions.end())
    {
    }

    std::string run();

private:
    const EmitJob& job;
    const FunctionInfo& function;
    std::vector<std::string>* messages;
    std::vector<uint32_t>* resume_list;
    std::set<std::string>* callees;
    std::string segment_name;
    // The function's C text. run opens it with the signature line, and finish inserts the resume
    // prologue right after that first line and closes the brace.
    std::string body;
    // Addresses that get a C label. add_label admits only addresses that is_inside accepts.
    std::set<uint32_t> labels;
    // In-function re-entry addresses: return addresses of calls, plus backward branch targets when
    // timing is on. Each becomes a case of the resume switch.
    std::set<uint32_t> resume_points;
    // Return addresses of calls that lie outside this function. finish gives each a label that
    // continues through a call, so resuming there still works.
    std::set<uint32_t> outside_resume_points;
    // Cycles counted since the last flush. They are written as one ctx->cycles addition before
    // labels, transfers and exits, and only when the job has timing.
    uint32_t pending_cycles = 0;

    // Lookup copy of the instruction list.
    std::set<uint32_t> instruction_set;
    // Main-loop state.
    uint32_t expected = 0;
    // Together with expected, the address the emitted code falls through to: true after an
    // unconditional exit (return, goto, table switch, break), so a gap in the list then needs no
    // exit call.
    bool no_fallthrough = false;
    // Position in function.instructions. The main loop advances it by 1 or 2, and emit_load_delay
    // by 2 or 3.
    size_t index = 0;

    Instruction decode_at(uint32_t address) const
    {
        return decode(read_image_word(*job.segment, address), address);
    }

    bool in_list(uint32_t address) const { return instruction_set.count(address) != 0; }

    // An address belongs here when it is listed, not below the start, and not another discovered
    // function's start. The own start counts, so a loop back to it stays a goto rather than a
    // recursive call.
    bool is_inside(uint32_t address) const
    {
        if (address < function.start || !in_list(address)) return false;
        return address == function.start || job.analysis->functions.count(address) == 0;
    }

    void emit_line(const std::string& text) { body += "    " + text + "\n"; }
    // The empty statement after the colon lets a label stand right before a declaration or the
    // closing brace, which C otherwise rejects.
    void emit_label(uint32_t address) { body += label_name(address) + ":;\n"; }

    void add_label(uint32_t address)
    {
        if (is_inside(address)) labels.insert(address);
    }

    // Messages look like "MAIN f_MAIN_80010000: text"; with no list they are dropped.
    void add_message(const std::string& text)
    {
        if (!messages) return;
        messages->push_back(segment_name + " " + function_symbol(segment_name, function.start) +
                            ": " + text);
    }

    // Without timing the count is discarded rather than kept, so every flush resets it.
    void flush_cycles()
    {
        if (pending_cycles != 0 && job.timing) {
            emit_line(strformat("ctx->cycles += %u;", pending_cycles));
        }
        pending_cycles = 0;
    }

    void collect_labels();
    std::string emit_call(uint32_t target);
    std::string emit_direct_call(const std::string& symbol);
    std::string emit_fallthrough(uint32_t target);
    std::string emit_branch(uint32_t pc, uint32_t target);
    std::string mark_resume(const std::string& text, uint32_t return_address);
    void emit_transfer(const Instruction& inst, const Instruction& slot, const std::string& delay);
    bool emit_load_delay(const Instruction& load);
    void finish();
};

// Must run before the main loop, which emits a label wherever one is set and refuses to pair a
// load with a labelled next instruction.
void FunctionEmitter::collect_labels()
{
    for (uint32_t address : function.instructions) {
        const Instruction inst = decode_at(address);
        const int cls = op_class(inst);
        if (is_call(inst)) {
            add_label(address + 8);  // the return address; a call's target is no label
        } else if (cls == CLASS_BRANCH || cls == CLASS_JUMP) {
            add_label(inst.target);
        }
    }
    for (const JumpTable& table : function.jump_tables) {
        for (uint32_t target : table.targets) add_label(target);
    }
    // Jumps through memory get no label, since only the word's address is known here, not the
    // target.
    for (const RegisterJump& jump : function.register_jumps) {
        if (!jump.via_memory) add_label(jump.value);
    }
    // A jump into a delay slot continues after it: the instruction that
    // follows the delay slot needs a label too.
    for (uint32_t address : function.instructions) {
        const Instruction inst = decode_at(address);
        // Needs the full label set from the loops above, so it runs as a second pass over the
        // list.
        if (has_delay_slot(inst) && labels.count(address + 4) != 0 && in_list(address + 8)) {
            labels.insert(address + 8);
        }
    }
}

std::string FunctionEmitter::emit_direct_call(const std::string& symbol)
{
    // Every directly called symbol is recorded in callees when that set is given.
    if (callees) callees->insert(symbol);
    return symbol + "(ctx);";
}

// Dispatched addresses always go through zr4_call, even when a generated function exists, so host
// overrides are seen. Otherwise the call goes to this segment's function, then the resident
// segment's, and any other target is resolved at run time.
std::string FunctionEmitter::emit_call(uint32_t target)
{
    if (job.dispatched && job.dispatched->count(target) != 0) {
        return strformat("zr4_call(ctx, 0x%08Xu);", target);
    }
    if (job.analysis->functions.count(target) != 0) {
        return emit_direct_call(function_symbol(segment_name, target));
    }
    if (job.resident && job.resident->functions.count(target) != 0) {
        return emit_direct_call(function_symbol(job.resident_name, target));
    }
    return strformat("zr4_call(ctx, 0x%08Xu);", target);
}

// The statement that leaves the function where execution falls through to an
// address that is not the next instruction. Falling through to the function's
// own start (an empty or broken instruction list) would call the function
// itself forever, so that is reported as a bad jump instead.
std::string FunctionEmitter::emit_fallthrough(uint32_t target)
{
    if (target == function.start) {
        return strformat("zr4_bad_jump(ctx, 0x%08Xu, 0x%08Xu); return;", target, target);
    }
    return emit_call(target) + " return;";
}

std::string FunctionEmitter::emit_branch(uint32_t pc, uint32_t target)
{
    // A target outside the function becomes a call followed by return, so execution goes on in the
    // other code and this function ends.
    if (!is_inside(target)) return emit_call(target) + " return;";
    std::string text = "goto " + label_name(target) + ";";
    // A backward or self branch with timing on gets an event check first and becomes a resume
    // point, so the loop head can be re-entered through the resume switch.
    if (target <= pc && job.timing) {
        resume_points.insert(target);
        text = strformat("ZR4_CHECK_EVENTS(ctx, 0x%08Xu); ", target) + text;
    }
    return text;
}

// Returns the text unchanged and only records the return address, in one set or the other
// depending on is_inside.
std::string FunctionEmitter::mark_resume(const std::string& text, uint32_t return_address)
{
    if (is_inside(return_address)) {
        resume_points.insert(return_address);
    } else {
        outside_resume_points.insert(return_address);
    }
    return text;
}

void FunctionEmitter::emit_transfer(const Instruction& inst, const Instruction& slot,
                                    const std::string& delay)
{
    const uint32_t pc = inst.pc;
    // Return addresses and link values are pc + 8 because the delay slot runs before control comes
    // back.
    const uint32_t ret = pc + 8;
    auto emit_delay = [&] {
        if (!delay.empty()) emit_line(delay);
    };
    // The slot is emitted after the jump register or condition has been captured in t or c, so a
    // slot that overwrites that register does not change the jump.
    auto emit_indented_delay = [&] {
        if (!delay.empty()) emit_line("  " + delay);
    };

    switch (inst.op) {
    case OP_JR: {
        if (inst.rs == 31) {
            // A delay slot that writes $ra makes the translation fail with TranslateError instead
            // of emitting a return.
            if (dest_register(slot) == 31) {
                throw TranslateError(strformat("%s: jr $ra at %08X has a delay slot that writes $ra",
                                               segment_name.c_str(), pc));
            }
            emit_delay();
            emit_line("return;");
            no_fallthrough = true;
            return;
        }
        const RegisterJump* tracked = nullptr;
        // When several tracked jumps share this site, the last one in the list is used; the same
        // holds for jump tables below.
        for (const RegisterJump& jump : function.register_jumps) {
            if (jump.site == pc && !jump.via_memory) tracked = &jump;
        }
        if (tracked) {
            emit_delay();
            emit_line(emit_branch(pc, tracked->value));
            no_fallthrough = true;
            return;
        }
        const JumpTable* table = nullptr;
        for (const JumpTable& candidate : function.jump_tables) {
            if (candidate.site == pc) table = &candidate;
        }
        emit_line("{ uint32_t t = " + register_expr(inst.rs) + ";");
        emit_indented_delay();
        if (table) {
            emit_line("  switch (t) {");
            std::set<uint32_t> emitted;
            for (uint32_t target : table->targets) {
                // Each target appears only once because repeated table entries would give
                // duplicate case labels, which C rejects.
                if (!emitted.insert(target).second) continue;
                emit_line(strformat("  case 0x%08Xu: ", target) + emit_branch(pc, target));
            }
            // Any value not in the table reaches zr4_bad_jump with the jr address and the value.
            emit_line(strformat("  default: zr4_bad_jump(ctx, 0x%08Xu, t); return;", pc));
            emit_line("  } }");
        } else {
            // A jr with nothing known about its target is resolved at run time, and the function
            // returns after it.
            emit_line("  zr4_call(ctx, t); return; }");
        }
        no_fallthrough = true;
        return;
    }
    case OP_JALR:
        emit_line("{ uint32_t t = " + register_expr(inst.rs) + ";");
        // An rd of 0 is skipped because $zero is never written.
        if (inst.rd != 0) emit_line("  " + register_expr(inst.rd) + strformat(" = 0x%08Xu;", ret));
        emit_indented_delay();
        emit_line("  " + mark_resume("zr4_call(ctx, t);", ret) + " }");
        // Calls do not end the function: after the callee returns, execution goes on at pc + 8.
        no_fallthrough = false;
        return;
    case OP_J:
        emit_delay();
        emit_line(emit_branch(pc, inst.target));
        no_fallthrough = true;
        return;
    case OP_JAL:
        // $ra is set before the delay slot, so a slot that reads $ra sees the return address.
        emit_line(register_expr(31) + strformat(" = 0x%08Xu;", ret));
        emit_delay();
        emit_line(mark_resume(emit_call(inst.target), ret));
        no_fallthrough = false;
        return;
    case OP_BLTZAL:
    case OP_BGEZAL:
        if (inst.op == OP_BGEZAL && inst.rs == 0) {
            // bal: always taken, a plain call.
            emit_line(register_expr(31) + strformat(" = 0x%08Xu;", ret));
            emit_delay();
            emit_line(mark_resume(emit_call(inst.target), ret));
        } else {
            // These link whether taken or not, so $ra is written unconditionally while the call
            // depends on c, which is read first.
            emit_line("{ int c = " + emit_condition(inst) + ";");
            emit_line("  " + register_expr(31) + strformat(" = 0x%08Xu;", ret));
            emit_indented_delay();
            emit_line("  if (c) { " + mark_resume(emit_call(inst.target), ret) + " } }");
        }
        no_fallthrough = false;
        return;
    default:
        break;
    }

    // Conditional branches that do not link.
    if (is_always_taken(inst)) {
        // An always-taken branch becomes a plain goto or tail call, so nothing falls through after
        // it.
        emit_delay();
        emit_line(emit_branch(pc, inst.target));
        no_fallthrough = true;
        return;
    }
    // Not taken, a conditional branch falls through to pc + 8; taken, it jumps within the function
    // or leaves through a call and return.
    emit_line("{ int c = " + emit_condition(inst) + ";");
    emit_indented_delay();
    emit_line("  if (c) { " + emit_branch(pc, inst.target) + " } }");
    no_fallthrough = false;
}

// Models the one-instruction load delay for a load and the instruction after
// it (or a chain of two loads and a third instruction). Returns true when it
// emitted the load (and advanced the main loop); false when the load is to be
// translated as a plain statement.
bool FunctionEmitter::emit_load_delay(const Instruction& load)
{
    const uint32_t v = load.pc;
    const std::vector<uint32_t>& list = function.instructions;
    // A load into $zero has no visible result, so there is no delay to model.
    if (!is_register_load(load) || load.rt == 0) return false;
    // Pairing needs the next word to follow in the list and carry no label. A label means that
    // instruction is also reached from elsewhere, where no pending load exists.
    if (index + 1 >= list.size() || list[index + 1] != v + 4 || labels.count(v + 4) != 0) {
        return false;
    }
    const unsigned rt = load.rt;
    const Instruction next = decode_at(v + 4);
    // Example: lw $t0 followed by addu $t1,$t0,$t2 must see the old $t0, so the loaded value waits
    // in ld until after the addu.
    const bool next_reads = source_registers(next).contains(rt);
    // Hazards into a jump or branch are only reported, and the load is translated as a plain
    // statement.
    if (has_delay_slot(next)) {
        if (next_reads) {
            add_message(strformat("load-delay hazard into branch at %08X (not modelled)", v));
        }
        return false;
    }
    // No hazard to model when the next instruction does not read the loaded register, or is an
    // lwl/lwr into that same register.
    const bool merge_same = (next.op == OP_LWL || next.op == OP_LWR) && next.rt == rt;
    if (merge_same || !next_reads) return false;

    add_message(strformat("load-delay hazard at %08X", v));

    // Chain: the second load reads the first one's register and is itself
    // read by the third instruction.
    if (is_register_load(next) && next.rt != 0 && index + 2 < list.size() &&
        list[index + 2] == v + 8 && labels.count(v + 8) == 0) {
        const Instruction third = decode_at(v + 8);
        const unsigned rt2 = next.rt;
        if (!has_delay_slot(third) && !is_register_load(third) &&
            source_registers(third).contains(rt2)) {
            // The load's own cycle was counted by the main loop; these two are for the second load
            // and the third instruction taken with it.
            pending_cycles += 2;
            emit_line("{ uint32_t ld = " + emit_load(load) + ";");
            emit_line("  uint32_t ld2 = " + emit_load(next) + ";");
            // rt gets its value only after the second load has read the old rt. The third
            // instruction then sees the new rt but still the old rt2.
            emit_line("  " + register_expr(rt) + " = ld;");
            const std::string statement = translate_instruction(third);
            if (!statement.empty()) emit_line("  " + statement);
            // When the third instruction writes rt2 itself, its value is the one that stays and
            // the held load is dropped.
            if (dest_register(third) == rt2) {
                emit_line("}");
            } else {
                emit_line("  " + register_expr(rt2) + " = ld2; }");
            }
            expected = v + 12;
            no_fallthrough = false;
            index += 3;
            return true;
        }
    }

    // Pair: the next instruction still sees the old value.
    pending_cycles += 1;
    emit_line("{ uint32_t ld = " + emit_load(load) + ";");
    const std::string statement = translate_instruction(next);
    if (!statement.empty()) emit_line("  " + statement);
    // Likewise, when the next instruction writes the loaded register, its result wins over the
    // delayed load.
    if (dest_register(next) == rt) {
        emit_line("}");
    } else {
        emit_line("  " + register_expr(rt) + " = ld; }");
    }
    // The pair consumed the load and its successor, so execution would fall through to v + 8.
    expected = v + 8;
    no_fallthrough = false;
    index += 2;
    return true;
}

void FunctionEmitter::finish()
{
    // Placed after the body's final statement, these labels are reached only through the resume
    // switch; each continues at the return address through a call and returns.
    for (uint32_t address : outside_resume_points) {
        emit_label(address);
        emit_line(emit_call(address) + " return;");
    }
    if (resume_list) {
        // In-function points come first in ascending order, followed by the outside ones.
        resume_list->assign(resume_points.begin(), resume_points.end());
        resume_list->insert(resume_list->end(), outside_resume_points.begin(),
                            outside_resume_points.end());
    }
    if (!resume_points.empty() || !outside_resume_points.empty()) {
        std::string prologue =
            "    if (ZR4_UNLIKELY(ctx->resume)) {\n"
            "        uint32_t rp = ctx->resume;\n"
            "        ctx->resume = 0;\n"
            "        switch (rp) {\n";
        auto add_case = [&](uint32_t address) {
            prologue += strformat("        case 0x%08Xu: goto ", address) + label_name(address) + ";\n";
        };
        for (uint32_t address : resume_points) add_case(address);
        for (uint32_t address : outside_resume_points) add_case(address);
        // An unknown resume value is stored back into ctx->resume before zr4_bad_resume is called.
        prologue += strformat(
            "        default: ctx->resume = rp; zr4_bad_resume(ctx, 0x%08Xu); return;\n"
            "        }\n"
            "    }\n",
            function.start);
        // Inserted right after the signature line, so the resume check runs before any translated
        // statement.
        body.insert(body.find('\n') + 1, prologue);
    }
    body += "}\n";
}

std::string FunctionEmitter::run()
{
    body = "void " + function_symbol(segment_name, function.start) + "(RecompContext* ctx) {\n";

    // A BIOS stub becomes a fixed call: register 10 gets the vector and register 9 the function
    // number. It has no resume points, so the list is cleared.
    if (function.bios_stub) {
        emit_line(strformat("ctx->r[10] = 0x%02Xu;", function.bios_vector));
        emit_line(strformat("ctx->r[9] = 0x%02Xu;", function.bios_function));
        emit_line(strformat("zr4_bios_call(ctx, 0x%02Xu, 0x%02Xu);", function.bios_vector,
                            function.bios_function));
        body += "}\n";
        if (resume_list) resume_list->clear();
        return body;
    }

    collect_labels();

    const std::vector<uint32_t>& list = function.instructions;
    expected = function.start;
    no_fallthrough = false;
    index = 0;
    while (index < list.size()) {
        const uint32_t v = list[index];
        // A gap in the list reached by fall-through leaves through a call. For example, after a
        // plain instruction at 0x80010104 followed in the list by 0x80010200, a call to 0x80010108
        // and a return are emitted.
        if (!no_fallthrough && v != expected) {
            flush_cycles();
            emit_line(emit_fallthrough(expected));
        }
        if (labels.count(v) != 0) {
            flush_cycles();
            emit_label(v);
        }
        const Instruction inst = decode_at(v);

        if (has_delay_slot(inst)) {
            const Instruction slot = decode_at(v + 4);
            const std::string delay = translate_instruction(slot);
            // The transfer and its slot count as two cycles, flushed before the transfer so every
            // path out is charged.
            pending_cycles += 2;
            flush_cycles();
            expected = v + 8;
            emit_transfer(inst, slot, delay);

            if (has_delay_slot(slot)) add_message(strformat("branch in delay slot at %08X", v + 4));
            if (labels.count(v + 4) != 0) {
                // Code elsewhere jumps into the delay slot: the fall-through
                // path skips the second copy placed after the slot's label.
                if (!no_fallthrough) {
                    if (in_list(v + 8)) {
                        emit_line("goto " + label_name(v + 8) + ";");
                    } else {
                        emit_line(emit_fallthrough(v + 8));
                    }
                }
                emit_label(v + 4);
                // A path entering at the slot label runs only the slot, one cycle, and then falls
                // through past the transfer.
                pending_cycles += 1;
                if (!delay.empty()) emit_line(delay);
                no_fallthrough = false;
            }
            // The delay slot is normally the next entry of the list; it is
            // consumed with the transfer.
            index += (index + 1 < list.size() && list[index + 1] == v + 4) ? 2 : 1;
            continue;
        }

        pending_cycles += 1;
        // break ends the function through zr4_break with the instruction's address.
        if (inst.op == OP_BREAK) {
            flush_cycles();
            emit_line(strformat("zr4_break(ctx, 0x%08Xu); return;", v));
            no_fallthrough = true;
            index += 1;
            continue;
        }
        // When the load-delay model takes the load, it has already advanced index and set
        // expected.
        if (emit_load_delay(inst)) continue;

        const std::string statement = translate_instruction(inst);
        if (!statement.empty()) emit_line(statement);
        expected = v + 4;
        no_fallthrough = false;
        index += 1;
    }
    // If the last instruction can fall through, control leaves for the next address through
    // emit_fallthrough.
    if (!no_fallthrough) {
        flush_cycles();
        emit_line(emit_fallthrough(expected));
    }
    finish();
    return body;
}

std::string emit_function(const EmitJob& job, const FunctionInfo& function,
                          std::vector<std::string>* messages, std::vector<uint32_t>* resume_list,
                          std::set<std::string>* callees)
{
    // A fresh emitter per call means no labels or resume points carry over between functions; any
    // of the output pointers may be null.
    FunctionEmitter emitter(job, function, messages, resume_list, callees);
    return emitter.run();
}

}  // namespace mipsloom
