/*
 * Serves the guest's BIOS calls, syscalls and interrupts in host code, entered through the three
 * handlers the constructor installs on the machine. Its state lives in plain fields: sixteen event
 * slots named by handles, four interrupt chains kept as linked lists in guest memory, pad report
 * buffers and a console line buffer. Paths that run guest code for the kernel save the guest
 * registers around it. The event, wait and interrupt paths also hold a Frame, so job checks are
 * requested only when the outermost frame ends. io carries this state into save states and refuses
 * to save while a frame is active.
 */
#include "runtime/bios.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/platform.h"
#include "disc/psx_exe.h"
#include "runtime/host_callbacks.h"
#include "runtime/machine.h"
#include "runtime/state_io.h"

namespace zr4 {

namespace {

constexpr uint32_t kIStat = 0x1F801070;
constexpr uint32_t kIMask = 0x1F801074;
constexpr uint32_t kGp0 = 0x1F801810;
// cop0 register numbers of the status and cause registers, used as indices into c.cop0.
constexpr uint32_t kSr = 12;
constexpr uint32_t kCause = 13;
// Offsets are wrapped with these masks, so an access that runs past the end of a region lands back
// at that region's start.
constexpr uint32_t kRamMask = Bus::kRamSize - 1;
constexpr uint32_t kScratchMask = Bus::kScratchpadSize - 1;
// Caps how many links a chain walk follows, so a cycle in guest memory cannot hang the kernel.
constexpr int kChainLimit = 64;

// Register numbers.
constexpr int kV0 = 2;
constexpr int kA0 = 4;
constexpr int kA1 = 5;
constexpr int kA2 = 6;
constexpr int kA3 = 7;
constexpr int kGpReg = 28;
constexpr int kSp = 29;
constexpr int kFp = 30;
constexpr int kRa = 31;

// Where a guest address lands for the kernel's direct accesses.
enum class Region { ram, scratchpad, io };

// Works on the physical address. Anything below ZR4_RAM_MIRRORS_END is main memory folded by
// kRamMask, so every mirror reaches the same byte. An address whose bits above kScratchMask equal
// kScratchpadBase is scratchpad. Everything else goes to the bus.
Region region_of(uint32_t address, uint32_t& offset) {
    const uint32_t physical = Bus::physical(address);
    if (physical < ZR4_RAM_MIRRORS_END) {
        offset = physical & kRamMask;
        return Region::ram;
    }
    if ((physical & ~kScratchMask) == Bus::kScratchpadBase) {
        offset = physical & kScratchMask;
        return Region::scratchpad;
    }
    return Region::io;
}

// Prints at least two uppercase hex digits for fatal messages; wider values print in full, and 16
// bytes hold any 32-bit value.
std::string hex2(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X", v);
    return text;
}

}  // namespace

Bios::Bios(Machine& owner) : machine(owner) {
    // The handlers capture this, so they call into this object for as long as the machine keeps
    // them; copying is deleted for that reason.
    machine.bios_call_handler = [this](RecompContext& c, uint32_t vector, uint32_t function) {
        call(c, vector, function);
    };
    machine.syscall_handler = [this](RecompContext& c, uint32_t pc) { syscall(c, pc); };
    machine.interrupt_handler = [this](RecompContext& c) { interrupt(c); };
    write_devices();
}

RecompContext& Bios::ctx() { return machine.bus.ctx; }

// Jobs posted while the kernel ran could not be taken there; back in the
// game's code, its next event check takes them.
Bios::Frame::~Frame() {
    // Only the outermost frame, the one that brings the depth back to zero, requests the check.
    if (--bios_.kernel_depth == 0) bios_.machine.request_job_check();
}

// ---------------------------------------------------------------------------
// Guest memory. Main memory and scratchpad are reached directly, wrapping
// inside their own size byte by byte, so no access of the kernel can leave
// them; everything else goes through the bus.

uint8_t Bios::guest_read8(uint32_t address) {
    uint32_t offset = 0;
    switch (region_of(address, offset)) {
    case Region::ram: return machine.bus.ram[offset];
    case Region::scratchpad: return machine.bus.scratchpad[offset];
    case Region::io: break;
    }
    return static_cast<uint8_t>(machine.bus.read(address, 1));
}

void Bios::guest_write8(uint32_t address, uint8_t value) {
    uint32_t offset = 0;
    switch (region_of(address, offset)) {
    case Region::ram: machine.bus.ram[offset] = value; return;
    case Region::scratchpad: machine.bus.scratchpad[offset] = value; return;
    case Region::io: break;
    }
    machine.bus.write(address, value, 1);
}

uint32_t Bios::guest_read32(uint32_t address) {
    uint32_t offset = 0;
    const Region region = region_of(address, offset);
    if (region == Region::io) return machine.bus.read(address, 4);
    const uint8_t* base = region == Region::ram ? machine.bus.ram.data() : machine.bus.scratchpad.data();
    const uint32_t mask = region == Region::ram ? kRamMask : kScratchMask;
    uint32_t value = 0;
    // Assembles the word low byte first, wrapping each offset on its own. At offset kRamMask-1,
    // for example, the bytes come from kRamMask-1, kRamMask, 0 and 1.
    for (uint32_t i = 0; i < 4; ++i) value |= static_cast<uint32_t>(base[(offset + i) & mask]) << (8 * i);
    return value;
}

void Bios::guest_write32(uint32_t address, uint32_t value) {
    uint32_t offset = 0;
    const Region region = region_of(address, offset);
    if (region == Region::io) {
        machine.bus.write(address, value, 4);
        return;
    }
    uint8_t* base = region == Region::ram ? machine.bus.ram.data() : machine.bus.scratchpad.data();
    const uint32_t mask = region == Region::ram ? kRamMask : kScratchMask;
    // Stores low byte first, with the same per-byte wrap as guest_read32.
    for (uint32_t i = 0; i < 4; ++i) base[(offset + i) & mask] = static_cast<uint8_t>(value >> (8 * i));
}

// ---------------------------------------------------------------------------
// Registers and guest calls

Bios::Registers Bios::save_registers() const {
    const RecompContext& c = machine.bus.ctx;
    Registers saved;
    // Only the general registers, hi and lo are kept; callers that change cop0 save it themselves,
    // as interrupt does with the status register.
    std::memcpy(saved.r.data(), c.r, sizeof c.r);
    saved.hi = c.hi;
    saved.lo = c.lo;
    return saved;
}

void Bios::restore_registers(const Registers& saved) {
    RecompContext& c = ctx();
    std::memcpy(c.r, saved.r.data(), sizeof c.r);
    c.hi = saved.hi;
    c.lo = saved.lo;
}

void Bios::call_function(uint32_t address) {
    RecompContext& c = ctx();
    // The RecompFunc that host_call gives for the address runs on the shared context. Control
    // comes back here when it returns, which is why callers set ra to 0 first.
    RecompFunc function = host_call(&c, address);
    function(&c);
}

// ---------------------------------------------------------------------------
// Executable loading

uint32_t Bios::load_exe(std::span<const uint8_t> exe, uint32_t initial_sp) {
    psxdisc::ExeHeader header;
    switch (psxdisc::read_exe_header(exe, header)) {
    case psxdisc::ExeError::none: break;
    case psxdisc::ExeError::not_exe: zr4app::fatal("load_exe: not a PS-X EXE");
    case psxdisc::ExeError::truncated_text: zr4app::fatal("load_exe: truncated text");
    }
    const uint32_t entry = header.pc;
    const uint32_t gp = header.gp;
    const uint32_t text_address = header.text_addr;
    const uint32_t text_size = header.text_size;
    const uint32_t bss_address = header.bss_addr;
    const uint32_t bss_size = header.bss_size;
    const uint32_t stack_address = header.stack_addr;
    const uint32_t stack_size = header.stack_size;

    // The ends are summed in 64 bits: a size near 4 GiB must not wrap below
    // the end of main memory.
    const uint64_t text_start = Bus::physical(text_address) & kRamMask;
    const uint64_t bss_start = Bus::physical(bss_address) & kRamMask;
    if (text_start + text_size > Bus::kRamSize || bss_start + bss_size > Bus::kRamSize)
        zr4app::fatal("load_exe: image exceeds RAM");

    std::vector<uint8_t>& ram = machine.bus.ram;
    // The text is copied from just past the header; a file shorter than text_size was already
    // refused as truncated_text above.
    if (text_size != 0) std::memcpy(ram.data() + text_start, exe.data() + psxdisc::kExeHeaderSize, text_size);
    if (bss_size != 0) std::memset(ram.data() + bss_start, 0, bss_size);
    machine.invalidate_range(text_address, text_size);

    RecompContext& c = ctx();
    std::memset(c.r, 0, sizeof c.r);
    c.r[kGpReg] = gp;
    // With no stack address in the header, sp and fp take initial_sp. Otherwise they start at the
    // top of the stack area: stack_addr 0x801FFF00 with stack_size 0x100 gives 0x80200000.
    const uint32_t sp = stack_address != 0 ? stack_address + stack_size : initial_sp;
    c.r[kSp] = sp;
    c.r[kFp] = sp;
    c.cop0[kSr] = 0x40000000;

    // The CD-ROM controller's interrupt enable, as the console's loader leaves it.
    machine.bus.write(0x1F801800, 0x01, 1);
    machine.bus.write(0x1F801802, 0x1F, 1);
    machine.bus.write(0x1F801800, 0x00, 1);
    return entry;
}

void Bios::start(uint32_t entry) {
    ctx().r[kRa] = 0;
    call_function(entry);
}

// ---------------------------------------------------------------------------
// BIOS calls

void Bios::call(RecompContext& c, uint32_t vector, uint32_t function) {
    ++bios_calls;
    if (trace_sink) {
        char line[96];
        std::snprintf(line, sizeof line, "BIOS %02X:%02X(%08X, %08X, %08X, %08X)", vector, function, c.r[kA0],
                      c.r[kA1], c.r[kA2], c.r[kA3]);
        trace_sink(line);
    }
    // Dispatch order: vector 0xDE goes to the device traps, then the memory-card file calls get
    // the first claim, then the built-in kernel calls. A call none of them takes ends the run.
    if (vector == 0xDE) {
        device_trap(c, function);
        return;
    }
    if (card_file_call(c, vector, function)) return;
    if (!kernel_call(c, vector, function)) unimplemented(vector, function);
}

void Bios::unimplemented(uint32_t vector, uint32_t function) {
    zr4app::fatal("unimplemented BIOS function " + hex2(vector) + ":" + hex2(function));
}

bool Bios::kernel_call(RecompContext& c, uint32_t vector, uint32_t function) {
    uint32_t* r = c.r;
    // Returns true when it handled the call, with any result in v0; false sends call() to
    // unimplemented. Functions that only return true do nothing here.
    if (vector == 0xA0) {
        switch (function) {
        case 0x39:
        case 0x44:
        case 0x70:
        case 0x72: return true;
        // a0 is forwarded as one word to the kGp0 port.
        case 0x49: machine.bus.write(kGp0, r[kA0], 4); return true;
        default: return false;
        }
    }
    if (vector == 0xB0) {
        switch (function) {
        case 0x07: {
            // Delivery can run guest handlers, so the caller's registers are saved around it and
            // come back unchanged.
            const Registers saved = save_registers();
            deliver_event(r[kA0], r[kA1]);
            restore_registers(saved);
            return true;
        }
        case 0x08: r[kV0] = open_event(r[kA0], r[kA1], r[kA2], r[kA3]); return true;
        case 0x09: {
            const int slot = find_event(r[kA0]);
            // Closing frees the slot; v0 is 1 when the handle named an open event and 0 otherwise.
            if (slot >= 0) events[slot].status = kEventFree;
            r[kV0] = slot >= 0 ? 1 : 0;
            return true;
        }
        case 0x0A: {
            const int slot = find_event(r[kA0]);
            if (slot < 0) {
                r[kV0] = 0;
                return true;
            }
            const Registers saved = save_registers();
            // Waits until a mark-mode delivery makes the slot ready, then sets it back to enabled
            // so the next wait blocks again.
            wait_event(c, [this, slot] { return events[slot].status == kEventReady; });
            events[slot].status = kEventEnabled;
            restore_registers(saved);
            // Set after the restore, which would otherwise overwrite the result.
            c.r[kV0] = 1;
            return true;
        }
        case 0x0B: {
            const int slot = find_event(r[kA0]);
            // Tests without waiting: a ready event reports 1 and is set back to enabled; any other
            // state reports 0 and is left as it was.
            const bool ready = slot >= 0 && events[slot].status == kEventReady;
            if (ready) events[slot].status = kEventEnabled;
            r[kV0] = ready ? 1 : 0;
            return true;
        }
        case 0x0C: {
            const int slot = find_event(r[kA0]);
            if (slot >= 0) events[slot].status = kEventEnabled;
            r[kV0] = slot >= 0 ? 1 : 0;
            return true;
        }
        case 0x12:
            // update_pads writes a port's report only when its buffer address is nonzero and its
            // size is at least 4.
            pad_buffer[0] = r[kA0];
            pad_size[0] = r[kA1];
            pad_buffer[1] = r[kA2];
            pad_size[1] = r[kA3];
            r[kV0] = 2;
            return true;
        case 0x13:
            pads_started = true;
            // Also unmasks interrupt bit 0, the bit interrupt() treats as the pad tick.
            machine.bus.write(kIMask, machine.bus.read(kIMask, 4) | 1, 4);
            return true;
        case 0x15:
            pad_word_dest = r[kA1];
            pads_started = true;
            return true;
        case 0x17:
            // Only the interrupt entry catches this; anywhere else there is
            // nothing to return to, and letting it escape would end the run
            // without a word.
            if (!in_interrupt)
                zr4app::fatal("ReturnFromException (B0:17) called outside an interrupt handler");
            throw ReturnFromException{};
        case 0x18: entry_hook = 0; return true;
        // entry_hook names a guest block of saved registers; interrupt() loads them and runs the
        // code at the saved ra after the chains. 0 turns this off.
        case 0x19: entry_hook = r[kA0]; return true;
        case 0x35:
            // Only a0 == 1 goes to the console; any other value is left unhandled and ends the
            // run.
            if (r[kA0] != 1) return false;
            console_write(r[kA1], r[kA2]);
            // v0 reports the full requested length, even when console_write took only the first
            // kConsoleChunk bytes.
            r[kV0] = c.r[kA2];
            return true;
        case 0x4A:
        case 0x4B:
        case 0x4C: return true;
        case 0x56: r[kV0] = 0x674; return true;
        case 0x57: r[kV0] = 0x874; return true;
        case 0x5B: clear_pad_irq = r[kA0] != 0; return true;
        default: return false;
        }
    }
    if (vector == 0xC0) {
        switch (function) {
        case 0x02:
            // Links a1 at the head of chain a0, with the old head stored as its first word.
            // Priorities above 3 are ignored.
            if (r[kA0] <= 3) {
                guest_write32(r[kA1], chains[r[kA0]]);
                chains[r[kA0]] = r[kA1];
            }
            return true;
        case 0x03:
            if (r[kA0] <= 3) unlink_chain(r[kA0], r[kA1]);
            return true;
        case 0x0A:
            if (r[kA0] <= 3) {
                const bool previous = clear_counter_irq[r[kA0]];
                clear_counter_irq[r[kA0]] = r[kA1] != 0;
                // v0 receives the previous flag only for counters 0-3; otherwise it keeps its old
                // value.
                r[kV0] = previous ? 1 : 0;
            }
            return true;
        default: return false;
        }
    }
    return false;
}

// A node's first word links to the next node. Removing the head takes its link. Otherwise the walk
// finds the node before entry and points it past entry. It gives up at a zero link or after
// kChainLimit steps, so an entry that is not in the chain leaves it unchanged.
void Bios::unlink_chain(uint32_t priority, uint32_t entry) {
    uint32_t head = chains[priority];
    if (head == 0) return;
    if (head == entry) {
        chains[priority] = guest_read32(entry);
        return;
    }
    uint32_t current = head;
    for (int i = 0; i < kChainLimit; ++i) {
        const uint32_t next = guest_read32(current);
        if (next == 0) return;
        if (next == entry) {
            guest_write32(current, guest_read32(entry));
            return;
        }
        current = next;
    }
}

void Bios::console_write(uint32_t buffer, uint32_t length) {
    // At most kConsoleChunk bytes are taken per call; the rest of a longer buffer is not read.
    const uint32_t n = length < kConsoleChunk ? length : static_cast<uint32_t>(kConsoleChunk);
    for (uint32_t i = 0; i < n; ++i) tty_line.push_back(static_cast<char>(guest_read8(buffer + i)));
    // A line ends at a newline, or after 4096 bytes without one, so the
    // buffer stays bounded whatever the game writes.
    for (;;) {
        const size_t newline = tty_line.find('\n');
        size_t cut;
        size_t drop;
        // A newline within the first 4096 bytes ends the line and is itself dropped. With "ab\ncd"
        // buffered, "ab" is emitted and "cd" waits for the next call.
        if (newline != std::string::npos && newline < kConsoleChunk) {
            cut = newline;
            drop = newline + 1;
        } else if (tty_line.size() >= kConsoleChunk) {
            cut = kConsoleChunk;
            drop = kConsoleChunk;
        } else {
            break;
        }
        std::string line = tty_line.substr(0, cut);
        tty_line.erase(0, drop);
        if (tty_sink) tty_sink(line);
    }
}

// ---------------------------------------------------------------------------
// Events

uint32_t Bios::open_event(uint32_t event_class, uint32_t spec, uint32_t mode, uint32_t func) {
    // Takes the lowest free slot and stores the event as disabled. The handle is kHandleBase ORed
    // with the index, so slot 3 gives 0xF1000003. With all 16 slots in use it returns 0xFFFFFFFF.
    for (uint32_t i = 0; i < events.size(); ++i) {
        if (events[i].status != kEventFree) continue;
        events[i] = EventSlot{event_class, spec, mode, func, kEventDisabled};
        return kHandleBase | i;
    }
    return 0xFFFFFFFFu;
}

int Bios::find_event(uint32_t handle) const {
    // Accepts only handles from kHandleBase to 0xF100FFFF whose low 16 bits index an open slot;
    // anything else gives -1.
    if (handle < kHandleBase || handle > 0xF100FFFFu) return -1;
    const uint32_t index = handle & 0xFFFF;
    if (index > 15 || events[index].status == kEventFree) return -1;
    return static_cast<int>(index);
}

void Bios::deliver_event(uint32_t event_class, uint32_t spec) {
    Frame frame(*this);
    for (EventSlot& slot : events) {
        // Every enabled slot matching both class and spec is served. Call mode runs func with ra
        // 0, restoring the registers afterwards. Mark mode sets the slot ready for the wait and
        // test calls. Call mode with func 0 does nothing.
        if (slot.status != kEventEnabled || slot.event_class != event_class || slot.spec != spec) continue;
        if (slot.mode == kModeCall && slot.func != 0) {
            const Registers saved = save_registers();
            ctx().r[kRa] = 0;
            call_function(slot.func);
            restore_registers(saved);
        } else if (slot.mode == kModeMark) {
            slot.status = kEventReady;
        }
    }
}

void Bios::wait_event(RecompContext& c, const std::function<bool()>& predicate) {
    Frame frame(*this);
    while (!predicate()) {
        // A deadline of the int64 maximum means nothing is scheduled, so the predicate could never
        // change and the run ends.
        if (c.deadline == std::numeric_limits<int64_t>::max())
            zr4app::fatal("WaitEvent would wait forever (no pending hardware events)");
        // Time jumps straight to the next deadline, never backwards, and pending events are
        // processed until the predicate holds.
        if (c.cycles < c.deadline) c.cycles = c.deadline;
        host_check_events(&c);
    }
}

// ---------------------------------------------------------------------------
// Interrupts and syscalls

void Bios::interrupt(RecompContext& c) {
    // An interrupt raised while a handler runs is ignored, not nested.
    if (in_interrupt) return;
    Frame frame(*this);
    // in_interrupt falls back on every way out, also when the run ends
    // inside a handler.
    struct Entry {
        bool& flag;
        explicit Entry(bool& f) : flag(f) { flag = true; }
        ~Entry() { flag = false; }
    } entry(in_interrupt);
    ++irqs;

    const Registers saved = save_registers();
    const uint32_t saved_sr = c.cop0[kSr];
    // The two low status bit pairs move up one place and the current pair becomes zero, so
    // interrupts stay disabled while the handlers run.
    c.cop0[kSr] = (saved_sr & ~0x3Fu) | ((saved_sr & 0x0F) << 2);
    // The mask is 0xFFFFFF83, so only cause bits 2 to 6 are cleared.
    c.cop0[kCause] &= ~0xFFu | 0x83u;

    // A ReturnFromException thrown from any handler below lands at the empty catch, skipping the
    // remaining steps, and falls through to the restore.
    try {
        // Only sources that are both raised and unmasked are served.
        const uint32_t pending = machine.bus.read(kIStat, 4) & machine.bus.read(kIMask, 4);
        if (pending & 1) {
            update_pads();
            // The value has every bit set except bit 0, so only the pad bit is written as zero.
            if (clear_pad_irq && pads_started) machine.bus.write(kIStat, 0xFFFFFFFEu, 4);
        }
        run_interrupt_chains(c);
        // Counter 3 uses bit 0, the same bit as the pad tick, so one raised bit 0 both refreshes
        // the pads and delivers the counter 3 event.
        static constexpr uint32_t kCounterBits[4] = {0x10, 0x20, 0x40, 0x01};
        for (uint32_t i = 0; i < 4; ++i) {
            if (!(pending & kCounterBits[i])) continue;
            deliver_event(kClassCounter | i, 0x0002);
            if (clear_counter_irq[i]) machine.bus.write(kIStat, ~kCounterBits[i], 4);
        }
        if (entry_hook != 0) {
            uint32_t* r = c.r;
            r[kRa] = guest_read32(entry_hook + 0);
            r[kSp] = guest_read32(entry_hook + 4);
            r[kFp] = guest_read32(entry_hook + 8);
            // The hook block holds ra, sp and fp at offsets 0, 4 and 8, registers 16-23 at offsets
            // 12 through 40, and gp at 44. The code at the loaded ra then runs with v0 = 1.
            for (int i = 0; i < 8; ++i) r[16 + i] = guest_read32(entry_hook + 12 + 4 * static_cast<uint32_t>(i));
            r[kGpReg] = guest_read32(entry_hook + 44);
            r[kV0] = 1;
            call_function(r[kRa]);
        }
    } catch (const ReturnFromException&) {
    }

    // Guest registers and the status register go back to what they were when the interrupt came,
    // whatever the handlers left.
    restore_registers(saved);
    c.cop0[kSr] = saved_sr;
}

void Bios::run_interrupt_chains(RecompContext& c) {
    Frame frame(*this);
    for (uint32_t priority = 0; priority < 4; ++priority) {
        uint32_t entry = chains[priority];
        // A node holds its link at +0, a second function at +4 and a first function at +8. The
        // first runs, and a nonzero v0 from it is passed in a0 to the second. The link is read
        // before either call, so a handler that unlinks its own node does not derail the walk.
        for (int i = 0; i < kChainLimit && entry != 0; ++i) {
            const uint32_t next = guest_read32(entry);
            const uint32_t second = guest_read32(entry + 4);
            const uint32_t first = guest_read32(entry + 8);
            if (first != 0) {
                c.r[kRa] = 0;
                call_function(first);
                const uint32_t result = c.r[kV0];
                if (result != 0 && second != 0) {
                    c.r[kA0] = result;
                    c.r[kRa] = 0;
                    call_function(second);
                }
            }
            entry = next;
        }
    }
}

void Bios::syscall(RecompContext& c, uint32_t pc) {
    uint32_t& sr = c.cop0[kSr];
    // a0 selects the operation. 0 does nothing. 1 reports in v0 whether both status bits of 0x401
    // were set, then clears them. 2 sets them and asks the scheduler for an entry. Any other value
    // ends the run.
    switch (c.r[kA0]) {
    case 0: return;
    case 1:
        c.r[kV0] = (sr & 0x401) == 0x401 ? 1 : 0;
        sr &= ~0x401u;
        return;
    case 2:
        sr |= 0x401;
        machine.scheduler.request_entry();
        return;
    default: {
        char address[16];
        std::snprintf(address, sizeof address, "%08X", pc);
        zr4app::fatal("unsupported syscall(" + std::to_string(c.r[kA0]) + ") at " + address);
    }
    }
}

void Bios::update_pads() {
    if (!pads_started) return;
    std::vector<uint8_t>& ram = machine.bus.ram;
    for (int p = 0; p < 2; ++p) {
        if (pad_buffer[p] == 0 || pad_size[p] < 4) continue;
        const PadPort& port = pad_ports[p];
        // Byte 0 is 0x00 for a connected pad and 0xFF otherwise, byte 1 is 0x41, and then the
        // buttons follow low byte first in wire sense.
        const uint8_t report[4] = {static_cast<uint8_t>(port.connected ? 0x00 : 0xFF), 0x41,
                                   static_cast<uint8_t>(port.buttons), static_cast<uint8_t>(port.buttons >> 8)};
        // Straight into main memory; each byte wraps inside the 2 MiB, so a
        // buffer at the very top cannot write past it.
        const uint32_t base = Bus::physical(pad_buffer[p]) & kRamMask;
        for (uint32_t i = 0; i < 4; ++i) ram[(base + i) & kRamMask] = report[i];
    }
    if (pad_word_dest != 0) {
        // Port 1's buttons go in the high half and port 0's in the low half, and the word is
        // inverted so pressed buttons read 1; with nothing pressed on either port the word is 0.
        const uint32_t word = ~(static_cast<uint32_t>(pad_ports[1].buttons) << 16 | pad_ports[0].buttons);
        guest_write32(pad_word_dest, word);
    }
}

// ---------------------------------------------------------------------------
// Save states

void Bios::io(StateIo& io) {
    // An active frame is part of the host call stack, which a save state cannot hold; loading
    // instead resets the depth and in_interrupt below.
    if (io.writing() && (kernel_depth != 0 || in_interrupt))
        throw StateError("BIOS state cannot be saved while a kernel frame is active");
    StateSection section(io, "BIOS", 1, 1);
    for (EventSlot& slot : events) {
        io.u32(slot.event_class);
        io.u32(slot.spec);
        io.u32(slot.mode);
        io.u32(slot.func);
        io.u32(slot.status);
    }
    for (uint32_t& head : chains) io.u32(head);
    io.u32(entry_hook);
    io.u32(pad_buffer[0]);
    io.u32(pad_buffer[1]);
    io.u32(pad_size[0]);
    io.u32(pad_size[1]);
    io.u32(pad_word_dest);
    io.flag(pads_started);
    io.flag(clear_pad_irq);
    for (bool& flag : clear_counter_irq) io.flag(flag);
    for (OpenFile& file : files) {
        io.flag(file.used);
        io.u32(file.slot);
        io.string(file.name);
        io.u32(file.position);
        io.u32(file.flags);
        // The slot is checked right after it is read, so a loaded file can only name card slot 0
        // or 1.
        if (io.reading() && file.slot > 1) throw StateError("save state has an invalid memory card slot");
    }
    io.flag(dir_search.active);
    io.u32(dir_search.slot);
    if (io.reading() && dir_search.slot > 1) throw StateError("save state has an invalid memory card slot");
    io.u32(dir_search.last);
    io.string(dir_search.pattern);
    io.string(dir_search.device);
    io.u32(error_code);
    io.string(tty_line);
    io.u64(irqs);
    io.u64(bios_calls);

    // Each completion takes at least its spec, its flag and one event byte,
    // so a count that the section cannot hold is refused before anything
    // is built.
    const uint32_t count = io.length(pending_cards.size(), 6);
    if (io.reading()) {
        pending_cards.clear();
        for (uint32_t i = 0; i < count; ++i) {
            // std::list never moves its elements, so the pointer captured for the scheduler
            // callback stays valid while other entries are added or removed.
            PendingCard& entry = pending_cards.emplace_back();
            io.u32(entry.spec);
            io.flag(entry.software);
            PendingCard* pointer = &entry;
            machine.scheduler.io_event(io, entry.event, [this, pointer] { return card_completion(pointer); });
            if (entry.event == 0) {
                // A completion saved without its event could never fire.
                pending_cards.pop_back();
            } else if (machine.scheduler.time_of(entry.event) > ctx().cycles + kCardDelay) {
                // Each is queued kCardDelay cycles ahead of the clock.
                throw StateError("save state has an invalid memory card completion time");
            }
        }
        // Loading always leaves the kernel outside any frame, matching the rule that refuses
        // saving inside one.
        kernel_depth = 0;
        in_interrupt = false;
    } else {
        for (PendingCard& entry : pending_cards) {
            io.u32(entry.spec);
            io.flag(entry.software);
            // The callback captures the list element itself, which stays put until it is erased.
            machine.scheduler.io_event(io, entry.event, [this, &entry] { return card_completion(&entry); });
        }
    }
}

}  // namespace zr4
