// CD-ROM controller: register window, interrupt line, responses and the
// command engine.
#include <algorithm>
#include <utility>

#include "runtime/bus.h"
#include "runtime/cdrom.h"
#include "disc/disc_views.h"
#include "runtime/irq.h"

namespace zr4 {

namespace {

// Turns a value from 0 to 99 into packed BCD by adding 6 for each ten: 47 gives 47 + 24 = 71,
// which is 0x47.
uint8_t to_bcd(int64_t v) { return static_cast<uint8_t>(v + 6 * (v / 10)); }

// Both nibbles must be decimal digits: 0x59 passes, while 0x5A and 0xA0 fail.
bool valid_bcd(uint8_t b) { return b < 0xA0 && (b & 0x0F) < 10; }

// Reads packed BCD back as a number, so 0x59 gives 5 * 10 + 9 = 59.
int bcd_value(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

// Parameter counts each command accepts: {least, most}; {-1, -1} marks a byte
// that is no command.
struct ParamRange {
    int8_t least;
    int8_t most;
};

// execute() checks these counts before running a command. A byte that maps to {-1, -1} gets error
// code 0x40, and a count outside the range gets 0x20.
ParamRange param_range(uint8_t command) {
    switch (command) {
    case 0x01: case 0x04: case 0x05: case 0x06: case 0x07: case 0x08: case 0x09: case 0x0A: case 0x0B:
    case 0x0C: case 0x0F: case 0x10: case 0x11: case 0x13: case 0x15: case 0x16: case 0x1A: case 0x1B:
    case 0x1E:
        return {0, 0};
    case 0x02:
        return {3, 3};
    case 0x03:
        return {0, 1};
    case 0x0D:
        return {2, 2};
    case 0x0E: case 0x12: case 0x14: case 0x19:
        return {1, 1};
    default:
        return {-1, -1};
    }
}

}  // namespace

// Maps the four-byte register window onto the bus and takes DMA channel 3. It then resets, so
// motor_on starts false because no disc is attached yet.
Cdrom::Cdrom(Bus& bus, Scheduler& scheduler_, IrqController& irq_, Dma& dma) : scheduler(scheduler_), irq(irq_) {
    bus.map_io({kBase, kSize, [this](uint32_t offset, int size) { return read_register(offset, size); },
                [this](uint32_t offset, uint32_t value, int size) { write_register(offset, value, size); }});
    dma.devices[kDmaChannel] = this;
    reset();
}

void Cdrom::reset() {
    // Every pending delayed action and the flush and sector events are cancelled in the scheduler
    // before the lists and ids are cleared, so no old event fires after a reset. shell_open and
    // source are kept as they were.
    for (const Deferred& action : deferred) scheduler.cancel(action.event);
    deferred.clear();
    scheduler.cancel(flush_event);
    scheduler.cancel(sector_event);
    flush_event = sector_event = 0;
    index = irq_enable = irq_flag = request = 0;
    irq_line = busy = false;
    params.clear();
    response_count = response_read = 0;
    queue.clear();
    data_size = data_read = 0;
    sector_ready = false;
    volume = pending_volume = {0x80, 0, 0, 0x80};
    adpcm_mute = mute = false;
    sound_map_data = sound_map_coding = 0;
    drive_state = kIdle;
    playing = false;
    motor_on = source != nullptr;
    mode = filter_file = filter_channel = 0;
    header_valid = false;
    dropped_sectors = 0;
    next_sector = position = 0;
    seek_pending = false;
}

// Time here is the scheduler's CPU cycle count, and every delay in this file is added to it.
int64_t Cdrom::now() const { return scheduler.ctx.cycles; }

// Dropping header_valid makes GetlocL answer error 0x80 until a sector from the new disc has been
// read or landed on.
void Cdrom::set_disc(SectorSource* disc) {
    source = disc;
    cancel_read();
    motor_on = disc != nullptr;
    header_valid = false;
}

uint32_t Cdrom::disc_sectors() const { return source != nullptr ? source->sector_count() : 0; }

// Every DMA word costs a flat 24 cycles, whatever the channel.
int Cdrom::word_cycles(int) { return 24; }

// --- Register window ---

uint32_t Cdrom::read_register(uint32_t offset, int size) {
    // Only the low two bits select a register, so the window repeats across its mapping.
    offset &= 3;
    uint32_t value = 0;
    // A 2- or 4-byte read at offset 2 takes that many bytes from the data FIFO, the first byte
    // lowest. A 4-byte read therefore consumes four data bytes.
    if (offset == 2 && size > 1) {
        for (int i = 0; i < size; ++i) value |= static_cast<uint32_t>(pop_data_byte()) << (8 * i);
        return value;
    }
    // Other accesses are split into byte accesses, clipped at the end of the window. For example,
    // offset 3 with size 4 touches only byte 3.
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(size), 4 - offset);
    for (uint32_t i = 0; i < n; ++i) value |= static_cast<uint32_t>(read_byte(offset + i)) << (8 * i);
    return value;
}

void Cdrom::write_register(uint32_t offset, uint32_t value, int size) {
    offset &= 3;
    // Writes use the same clipping, but there is no wide data path. A 4-byte write at offset 0
    // therefore also hits bytes 1 to 3 under the index it has just set.
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(size), 4 - offset);
    for (uint32_t i = 0; i < n; ++i) write_byte(offset + i, static_cast<uint8_t>(value >> (8 * i)));
}

uint8_t Cdrom::read_byte(uint32_t offset) {
    switch (offset) {
    case 0: {
        // The status byte holds the bank index in bits 0-1. The other bits are: 0x08 parameter
        // FIFO empty, 0x10 not full, 0x20 response bytes left, 0x40 data bytes left, and 0x80 a
        // command still busy.
        uint8_t status = index;
        if (params.empty()) status |= 0x08;
        if (params.size() < kFifoBytes) status |= 0x10;
        if (response_read < response_count) status |= 0x20;
        if (data_read < data_size) status |= 0x40;
        if (busy) status |= 0x80;
        return status;
    }
    case 1:
        // Reading past the end of the response returns 0 and does not advance.
        return response_read < response_count ? response[response_read++] : 0;
    case 2:
        return pop_data_byte();
    default:
        // Offset 3 shows the interrupt flags under an odd index and the enable mask under an even
        // one. The top three bits always read as set.
        return static_cast<uint8_t>(((index & 1) ? irq_flag : irq_enable) | 0xE0);
    }
}

void Cdrom::write_byte(uint32_t offset, uint8_t value) {
    if (offset == 0) {
        // Offset 0 only selects the bank, and that bank then decodes offsets 1 to 3.
        index = value & 3;
        return;
    }
    // The key combines offset and bank, so offset 2 under index 1 gives 9, the interrupt enable.
    switch (offset * 4 + index) {
    case 1 * 4 + 0: write_command(value); break;
    case 1 * 4 + 1: sound_map_data = value; break;
    case 1 * 4 + 2: sound_map_coding = value; break;
    case 1 * 4 + 3: pending_volume[3] = value; break;
    case 2 * 4 + 0:
        // Bytes past the 16-byte limit are dropped silently.
        if (params.size() < kFifoBytes) params.push_back(value);
        break;
    case 2 * 4 + 1:
        irq_enable = value & 0x1F;
        update_irq();
        break;
    case 2 * 4 + 2: pending_volume[0] = value; break;
    case 2 * 4 + 3: pending_volume[2] = value; break;
    case 3 * 4 + 0:
        request = value;
        // With bit 7 clear the data FIFO is emptied. With it set, a new sector is loaded only once
        // the current one has been fully read.
        if ((value & 0x80) == 0) {
            data_size = data_read = 0;
        } else if (data_read >= data_size) {
            load_data_fifo();
        }
        break;
    case 3 * 4 + 1: acknowledge(value); break;
    case 3 * 4 + 2: pending_volume[1] = value; break;
    case 3 * 4 + 3:
        adpcm_mute = (value & 1) != 0;
        // Volume writes collect in pending_volume, and bit 5 here copies all four into use at
        // once.
        if (value & 0x20) volume = pending_volume;
        break;
    default: break;
    }
}

// --- Interrupts and responses ---

uint8_t Cdrom::stat() const {
    // Bit 1 means the motor is on, bit 4 the shell is open, and bits 5, 6 and 7 mean reading,
    // seeking and playing. Bit 0, the error bit, is added only by error responses.
    uint8_t s = 0;
    if (motor_on) s |= 0x02;
    if (shell_open) s |= 0x10;
    if (drive_state == kSeeking) s |= 0x40;
    if (drive_state == kReading) s |= 0x20;
    if (drive_state == kPlaying) s |= 0x80;
    return s;
}

void Cdrom::update_irq() {
    // The controller is raised only on the rising edge. irq_line remembers the level so that
    // repeated calls while the line stays active raise nothing more.
    const bool active = (irq_flag & irq_enable & 0x1F) != 0;
    if (active && !irq_line) irq.raise(IrqController::kCdrom);
    irq_line = active;
}

void Cdrom::respond(uint8_t type, std::vector<uint8_t> bytes, bool clears_busy) {
    Response r{type, std::move(bytes), clears_busy};
    // A response waits in the queue while a flag is still unacknowledged or older responses are
    // waiting, which keeps responses in order.
    if (irq_flag != 0 || !queue.empty()) {
        queue.push_back(std::move(r));
        return;
    }
    deliver_response(r);
}

void Cdrom::deliver_response(Response& r) {
    // Only the first 16 bytes fit. The low three bits of the type become the flag the host must
    // acknowledge.
    const size_t n = std::min(r.bytes.size(), kFifoBytes);
    std::copy_n(r.bytes.begin(), n, response.begin());
    response_count = static_cast<uint8_t>(n);
    response_read = 0;
    irq_flag = r.type & 7;
    if (r.clears_busy) busy = false;
    update_irq();
}

void Cdrom::acknowledge(uint8_t value) {
    // Each set bit in bits 0-4 clears that flag bit, and bit 6 also empties the parameter FIFO.
    // When the last flag is cleared and responses are waiting, the next one arrives kFlushDelay
    // cycles later.
    irq_flag &= static_cast<uint8_t>(~(value & 0x1F));
    if (value & 0x40) params.clear();
    update_irq();
    if (irq_flag == 0 && !queue.empty()) schedule_flush();
}

void Cdrom::schedule_flush() {
    // A flush that is already scheduled is not scheduled again. A time of INT64_MAX is taken to
    // mean no event is pending.
    if (scheduler.time_of(flush_event) != INT64_MAX) return;
    flush_event = scheduler.schedule(now() + kFlushDelay, flush_callback());
}

Scheduler::Callback Cdrom::flush_callback() {
    return [this](int64_t) {
        flush_event = 0;
        // This checks again because a response may have been delivered, or the flag set, between
        // scheduling and firing.
        if (irq_flag != 0 || queue.empty()) return;
        Response r = std::move(queue.front());
        queue.pop_front();
        deliver_response(r);
    };
}

void Cdrom::first_response(uint8_t status, std::initializer_list<uint8_t> extra) {
    // The status byte always comes first, followed by any extra bytes.
    std::vector<uint8_t> bytes{status};
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    respond(kIntAcknowledge, std::move(bytes), true);
}

void Cdrom::error_response(uint8_t status, uint8_t code) {
    // Error responses set bit 0 of the status and carry the error code as their second byte.
    respond(kIntError, {static_cast<uint8_t>(status | 0x01), code}, true);
}

// --- Commands and delayed actions ---

void Cdrom::write_command(uint8_t command) {
    // A command byte written while the previous command is busy is ignored, parameters and all.
    if (busy) return;
    busy = true;
    std::vector<uint8_t> taken;
    // The parameters are taken when the command byte is written, so bytes written afterwards
    // belong to the next command.
    taken.swap(params);
    defer(kFirstResponseDelay, kRunCommand, command, 0, std::move(taken));
}

void Cdrom::defer(int64_t delay, uint8_t kind, uint8_t argument, int64_t value, std::vector<uint8_t> parameters) {
    Deferred action;
    action.kind = kind;
    action.argument = argument;
    action.value = value;
    action.parameters = std::move(parameters);
    // Each action gets a unique id, and its callback looks the action up by that id rather than by
    // position, since the vector shifts as actions are erased.
    action.id = ++next_deferred_id;
    action.event = scheduler.schedule(now() + delay, deferred_callback(action.id));
    deferred.push_back(std::move(action));
}

Scheduler::Callback Cdrom::deferred_callback(uint64_t id) {
    return [this, id](int64_t) {
        // An action that is no longer in the list, for instance after a reset, does nothing.
        auto it = std::find_if(deferred.begin(), deferred.end(), [id](const Deferred& d) { return d.id == id; });
        if (it == deferred.end()) return;
        // The action is moved out and erased before it fires, because firing may call defer() and
        // push into the same vector.
        Deferred action = std::move(*it);
        deferred.erase(it);
        fire_deferred(action);
    };
}

void Cdrom::fire_deferred(const Deferred& action) {
    switch (action.kind) {
    case kRunCommand:
        execute(action.argument, action.parameters);
        return;
    case kComplete:
        break;
    case kError:
        // This late error does not clear busy; the command's first response has already done that.
        respond(kIntError, {static_cast<uint8_t>(stat() | 0x01), action.argument}, false);
        return;
    case kMotorOn:
        motor_on = true;
        break;
    case kMotorOff:
        motor_on = false;
        break;
    case kInitDone:
        motor_on = source != nullptr;
        break;
    case kSeekDone:
        // SeekL finds its target by reading sector headers and lands with
        // the target's header in hand, as a read would leave it; a target it
        // cannot read ends the seek as an unreachable one does, the drive
        // where it was. SeekP goes by the subchannel and reads no header.
        drive_state = kIdle;
        // Only SeekL (0x15) reads the target's header on landing. A failed read answers error 0x04
        // and leaves position unchanged.
        if (action.argument == 0x15 && !fetch_sector(action.value)) {
            respond(kIntError, {static_cast<uint8_t>(stat() | 0x01), 0x04}, false);
            return;
        }
        position = next_sector = action.value;
        break;
    case kIdMissing:
        respond(kIntError, {0x08, 0x40, 0, 0, 0, 0, 0, 0}, false);
        return;
    case kIdLicensed:
        respond(kIntComplete, {stat(), 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'}, false);
        return;
    default:
        return;
    }
    // Every kind that breaks out of the switch ends with a second response carrying the status
    // after the change, such as the motor bit after MotorOn.
    respond(kIntComplete, {stat()}, false);
}

void Cdrom::execute(uint8_t command, const std::vector<uint8_t>& p) {
    // The status is taken before the command acts, so first responses report the drive as it was.
    const uint8_t s = stat();
    const bool no_disc = source == nullptr || shell_open;
    const ParamRange range = param_range(command);
    if (range.least < 0) {
        error_response(s, 0x40);
        return;
    }
    if (static_cast<int>(p.size()) < range.least || static_cast<int>(p.size()) > range.most) {
        error_response(s, 0x20);
        return;
    }
    // Commands that need a disc answer at once and report its absence later.
    auto needs_disc = [&]() {
        first_response(s);
        if (no_disc) defer(kNoDiscDelay, kError, 0x80);
        return !no_disc;
    };

    switch (command) {
    case 0x01:  // GetStat
    case 0x04:  // Forward
    case 0x05:  // Backward
        first_response(s);
        return;
    case 0x02: {  // Setloc
        // Seconds must be 0-59 and frames 0-74, while minutes need only be valid BCD.
        if (!valid_bcd(p[0]) || !valid_bcd(p[1]) || !valid_bcd(p[2]) || bcd_value(p[1]) > 59 ||
            bcd_value(p[2]) > 74) {
            error_response(s, 0x10);
            return;
        }
        // The 150-sector offset makes 00:02:00 sector 0: 2 * 75 - 150 = 0. The target waits in
        // seek_target until a seek or read consumes it.
        seek_target = bcd_value(p[0]) * 4500 + bcd_value(p[1]) * 75 + bcd_value(p[2]) - 150;
        seek_pending = true;
        first_response(s);
        return;
    }
    case 0x03:  // Play
        if (needs_disc()) start_reading(true);
        return;
    case 0x06:  // ReadN
    case 0x1B:  // ReadS
        if (needs_disc()) start_reading(false);
        return;
    case 0x07:  // MotorOn
        if (motor_on) {
            error_response(s, 0x20);
            return;
        }
        first_response(s);
        defer(kMotorOnDelay, kMotorOn);
        return;
    case 0x08:  // Stop
        first_response(s);
        cancel_read();
        // Stopping a running motor takes kStopDelay, and an already still one kStopStillDelay.
        defer(motor_on ? kStopDelay : kStopStillDelay, kMotorOff);
        return;
    case 0x09: {  // Pause
        first_response(s);
        const bool moving = drive_state != kIdle;
        cancel_read();
        // A drive that is not idle takes longer to pause, and less at double speed (mode bit 7).
        defer(moving ? ((mode & 0x80) ? kPauseDoubleDelay : kPauseSingleDelay) : kPauseStillDelay, kComplete);
        return;
    }
    case 0x0A:  // Init
        first_response(s);
        cancel_read();
        mode = 0;
        mute = false;
        seek_pending = false;
        // kInitDone sets the motor to match whether a disc is attached.
        defer(kInitDelay, kInitDone);
        return;
    case 0x0B:  // Mute
        mute = true;
        first_response(s);
        return;
    case 0x0C:  // Demute
        mute = false;
        first_response(s);
        return;
    case 0x0D:  // Setfilter
        filter_file = p[0];
        filter_channel = p[1];
        first_response(s);
        return;
    case 0x0E:  // Setmode
        mode = p[0];
        first_response(s);
        return;
    case 0x0F:  // Getparam
        first_response(s, {mode, 0x00, filter_file, filter_channel});
        return;
    case 0x10:  // GetlocL: the header of the last sector read or SeekL landed on, kept over Pause and Init
        if (!header_valid) {
            error_response(s, 0x80);
            return;
        }
        respond(kIntAcknowledge, std::vector<uint8_t>(header.begin(), header.end()), true);
        return;
    case 0x11: {  // GetlocP
        // The first three bytes are the position within the track and the next three the absolute
        // time, 150 sectors later. Position 0 gives 00:00:00 and 00:02:00.
        const int64_t p0 = std::max<int64_t>(position, 0);
        const int64_t p1 = p0 + 150;
        respond(kIntAcknowledge,
                {0x01, 0x01, to_bcd(p0 / 4500), to_bcd(p0 / 75 % 60), to_bcd(p0 % 75), to_bcd(p1 / 4500),
                 to_bcd(p1 / 75 % 60), to_bcd(p1 % 75)},
                true);
        return;
    }
    case 0x12:  // SetSession
        if (p[0] == 0) {
            error_response(s, 0x10);
            return;
        }
        first_response(s);
        if (p[0] == 1) {
            defer(kSessionDelay, kComplete);
        } else {
            defer(kSessionDelay, kError, 0x40);
        }
        return;
    case 0x13:  // GetTN
        first_response(s, {0x01, 0x01});
        return;
    case 0x14: {  // GetTD
        if (no_disc) {
            error_response(s, 0x80);
            return;
        }
        if (!valid_bcd(p[0])) {
            error_response(s, 0x10);
            return;
        }
        const int track = bcd_value(p[0]);
        if (track == 0) {
            // Track 0 reports the disc's end as minutes and seconds. For 1000 sectors, 1150 gives
            // minute 0 and second 15, sent as 0x00, 0x15.
            const int64_t end = static_cast<int64_t>(disc_sectors()) + 150;
            first_response(s, {to_bcd(end / 4500), to_bcd(end / 75 % 60)});
        } else if (track == 1) {
            // Track 1 always starts at 00:02, and any other track gets error 0x10.
            first_response(s, {0x00, 0x02});
        } else {
            error_response(s, 0x10);
        }
        return;
    }
    case 0x15:  // SeekL
    case 0x16: {  // SeekP
        if (!needs_disc()) return;
        cancel_read();
        // A Setloc target is used once. Without one, the seek goes to next_sector.
        const int64_t target = seek_pending ? seek_target : next_sector;
        // The delay grows with distance from the current position. From 0 to 1000 it is 200000 +
        // 24 * 1000 = 224000 cycles, and it stops growing at a distance of 250000.
        const int64_t delay = seek_cycles(position, target);
        seek_pending = false;
        // An out-of-range target still takes the seek's time, then answers error 0x04 with the
        // drive left idle where it was.
        if (target < 0 || target >= static_cast<int64_t>(disc_sectors())) {
            defer(delay, kError, 0x04);
        } else {
            drive_state = kSeeking;
            defer(delay, kSeekDone, command, target);
        }
        return;
    }
    case 0x19:  // Test
        switch (p[0]) {
        case 0x04: first_response(s); return;
        case 0x05: respond(kIntAcknowledge, {0x00, 0x00}, true); return;
        case 0x20: respond(kIntAcknowledge, {0x94, 0x09, 0x19, 0xC0}, true); return;
        default: error_response(s, 0x10); return;
        }
    case 0x1A:  // GetID
        first_response(s);
        // Whether a disc is present is decided now, when the command runs, not when the second
        // response fires.
        defer(kIdDelay, no_disc ? kIdMissing : kIdLicensed);
        return;
    case 0x1E:  // ReadTOC
        if (needs_disc()) defer(kTocDelay, kComplete);
        return;
    default:
        error_response(s, 0x40);
        return;
    }
}

}  // namespace zr4
