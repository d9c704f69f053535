// Serial port 0: registers, byte transfers with their /ACK timing, the receive
// FIFO, the interrupt and the saved state. The controller and memory-card
// answers are in sio_devices.cpp.
#include "runtime/sio.h"

#include <algorithm>
#include <cstdint>

#include "runtime/bus.h"
#include "runtime/irq.h"
#include "runtime/scheduler.h"
#include "runtime/state_io.h"
#include "zr4/recomp.h"

namespace zr4 {

namespace {

// Bits of the status word that status() assembles from the port's state on every read; none of
// them is stored as a register of its own.
constexpr uint32_t kStatTxReady = 1u << 0;
constexpr uint32_t kStatRxNotEmpty = 1u << 1;
constexpr uint32_t kStatTxIdle = 1u << 2;
constexpr uint32_t kStatRxError = 1u << 3;
constexpr uint32_t kStatAck = 1u << 7;
constexpr uint32_t kStatIrq = 1u << 9;

// Bits of CTRL. write_control stores the value masked with 0xFFAF, which drops kCtrlAcknowledge
// and kCtrlReset, so those two act once per write, never read back and never survive a byte-wise
// merge.
constexpr uint16_t kCtrlTxEnable = 1u << 0;
constexpr uint16_t kCtrlSelect = 1u << 1;
constexpr uint16_t kCtrlAcknowledge = 1u << 4;
constexpr uint16_t kCtrlReset = 1u << 6;
constexpr uint16_t kCtrlTxIrq = 1u << 10;
constexpr uint16_t kCtrlRxIrq = 1u << 11;
constexpr uint16_t kCtrlAckIrq = 1u << 12;
// Picks which port's controller and card answer; port() reads this bit, and changing it restarts
// the exchange just as changing kCtrlSelect does.
constexpr uint16_t kCtrlPort = 1u << 13;

// The last index a card read reaches, plus one: no exchange goes further.
constexpr int32_t kMaxByteIndex = 140;

// The slowest byte on the wire: the largest reload at the largest factor.
constexpr int64_t kSlowestByte = std::max({Sio::byte_cycles(0xFFFF, 0), Sio::byte_cycles(0xFFFF, 1),
                                           Sio::byte_cycles(0xFFFF, 2), Sio::byte_cycles(0xFFFF, 3)});

}  // namespace

// The bus hands the handlers offsets inside the 16-byte window; reset() then brings the registers
// and the exchange to their idle values.
Sio::Sio(Bus& bus, Scheduler& scheduler_, IrqController& irq_) : scheduler(scheduler_), irq(irq_) {
    bus.map_io({kBase, kSize, [this](uint32_t offset, int size) { return read_register(offset, size); },
                [this](uint32_t offset, uint32_t value, int size) { write_register(offset, value, size); }});
    reset();
}

// slot & 1 maps any slot number to 0 or 1. The card returns the new-card flag for every command
// byte until the first accepted sector write clears it.
bool Sio::insert_card(int slot, std::span<uint8_t> image) {
    if (image.size() != kCardSize) return false;
    CardSlot& card = cards[static_cast<size_t>(slot & 1)];
    card.image = image;
    card.flag = kNewCardFlag;
    return true;
}

// With an empty image the select byte 0x81 goes unanswered, and card_byte ends an exchange that
// was already running.
void Sio::eject_card(int slot) {
    CardSlot& card = cards[static_cast<size_t>(slot & 1)];
    card.image = {};
    card.flag = kNewCardFlag;
}

int64_t Sio::now() const { return scheduler.ctx.cycles; }

// For example, baud 0x88 with mode bits 0-1 = 1 gives 136 * 1 * 8 = 1088 cycles; a baud of 0
// counts as 1.
int64_t Sio::transfer_cycles() const { return byte_cycles(baud, mode); }

uint32_t Sio::status() const {
    uint32_t s = 0;
    if (!tx_pending) s |= kStatTxReady;
    if (rx_count != 0) s |= kStatRxNotEmpty;
    if (!busy) s |= kStatTxIdle;
    if (rx_error) s |= kStatRxError;
    if (ack_level) s |= kStatAck;
    if (irq_flag) s |= kStatIrq;
    return s;
}

// ---------------------------------------------------------------------------
// Registers

uint32_t Sio::read_register(uint32_t offset, int size) {
    // Offset bits 2-3 pick the 32-bit register: data, status, mode with CTRL in the upper half, or
    // baud in the upper half. Any read that touches bytes 0-3 pops one FIFO byte, whatever its
    // size.
    uint32_t word = 0;
    switch (offset & 0xC) {
    case 0x0:
        word = rx_pop();
        break;
    case 0x4:
        word = status();
        break;
    case 0x8:
        word = mode | static_cast<uint32_t>(ctrl) << 16;
        break;
    default:
        word = static_cast<uint32_t>(baud) << 16;
        break;
    }
    if (size == 4) return word;
    // Narrower reads shift their byte or halfword down: a halfword read at 0xA gives word >> 16,
    // which is CTRL.
    word >>= 8 * (offset & 3);
    return size == 1 ? word & 0xFF : word & 0xFFFF;
}

// Current value of a writable halfword, used to merge single-byte writes; 0xC has no writable half
// and gives 0.
uint16_t Sio::halfword(uint32_t offset) const {
    switch (offset) {
    case 0x8:
        return mode;
    case 0xA:
        return ctrl;
    case 0xE:
        return baud;
    default:
        return 0;
    }
}

void Sio::write_halfword(uint32_t offset, uint16_t v) {
    switch (offset) {
    case 0x8:
        mode = v;
        break;
    case 0xA:
        write_control(v);
        break;
    case 0xE:
        baud = v;
        break;
    default:
        break;
    }
}

// Any write to bytes 0-3 sends only the value's low byte, and status at 0x4-0x7 ignores writes.
// Example: a 32-bit write at 0x8 sets mode from bits 0-15 and CTRL from bits 16-31, while a byte
// write at 0xB replaces CTRL's high byte and keeps its low one. The loop stops at kSize, so a
// write running past 0xF is cut off.
void Sio::write_register(uint32_t offset, uint32_t value, int size) {
    offset &= 0xF;
    if (offset < 0x4) {
        write_data(static_cast<uint8_t>(value));
        return;
    }
    if (offset < 0x8) return;
    // Walk the value's bytes over the halfword registers: whole halfwords
    // where they line up, otherwise one byte merged into its register.
    uint32_t pos = offset;
    while (pos < offset + static_cast<uint32_t>(size) && pos < kSize) {
        const uint32_t shift = 8 * (pos - offset);
        const uint32_t left = offset + static_cast<uint32_t>(size) - pos;
        if ((pos & 1) == 0 && left >= 2) {
            write_halfword(pos, static_cast<uint16_t>(value >> shift));
            pos += 2;
            continue;
        }
        const uint16_t byte = static_cast<uint16_t>((value >> shift) & 0xFF);
        const uint32_t reg = pos & ~1u;
        const uint16_t current = halfword(reg);
        const uint16_t merged = (pos & 1) ? static_cast<uint16_t>((current & 0x00FF) | byte << 8)
                                          : static_cast<uint16_t>((current & 0xFF00) | byte);
        write_halfword(reg, merged);
        pos += 1;
    }
}

// While the port is busy or TX is disabled, the byte waits in a single slot; a second such write
// replaces the first.
void Sio::write_data(uint8_t b) {
    if (!busy && (ctrl & kCtrlTxEnable)) {
        start_transfer(b);
        return;
    }
    tx_pending_byte = b;
    tx_pending = true;
}

// Reset returns before any other bit takes effect and leaves CTRL at 0. Acknowledge clears the
// latched interrupt and the error before the new value is stored.
void Sio::write_control(uint16_t v) {
    if (v & kCtrlReset) {
        reset();
        return;
    }
    if (v & kCtrlAcknowledge) {
        irq_flag = false;
        rx_error = false;
    }
    const uint16_t previous = ctrl;
    ctrl = v & 0xFFAF;
    // Changing select or port drops any /ACK still to come and sends the exchange back to idle, so
    // the next byte is read as a select byte; a byte already on the wire still finishes.
    if ((previous ^ ctrl) & (kCtrlSelect | kCtrlPort)) {
        scheduler.cancel(ack_event);
        scheduler.cancel(ack_end_event);
        ack_event = 0;
        ack_end_event = 0;
        ack_level = false;
        reset_device();
    }
    // Enabling TX releases a byte that was written while it was off.
    if ((ctrl & kCtrlTxEnable) && tx_pending && !busy) {
        tx_pending = false;
        start_transfer(tx_pending_byte);
    }
}

// Mode, baud, the controllers' states and the cards are kept, and the FIFO is emptied by zeroing
// its indices. The ids are zeroed so that the saved state and later cancels find no event.
void Sio::reset() {
    scheduler.cancel(xfer_event);
    scheduler.cancel(ack_event);
    scheduler.cancel(ack_end_event);
    ctrl = 0;
    irq_flag = false;
    rx_error = false;
    ack_level = false;
    busy = false;
    rx_read = 0;
    rx_count = 0;
    tx_pending = false;
    xfer_event = 0;
    ack_event = 0;
    ack_end_event = 0;
    reset_device();
}

void Sio::reset_device() {
    device = kDeviceIdle;
    byte_index = 0;
}

// ---------------------------------------------------------------------------
// Transfers

void Sio::start_transfer(uint8_t b) {
    // The time uses baud and mode as they are now; later register writes do not change a byte
    // already on the wire.
    busy = true;
    tx_byte = b;
    scheduler.cancel(xfer_event);
    xfer_event = scheduler.schedule(now() + transfer_cycles(), xfer_callback());
}

// An empty FIFO reads as 0xFF and stays empty.
uint8_t Sio::rx_pop() {
    if (rx_count == 0) return 0xFF;
    const uint8_t b = rx_fifo[rx_read];
    rx_read = (rx_read + 1) % 8;
    --rx_count;
    return b;
}

// A ninth unread byte is dropped, and nothing records the loss.
void Sio::rx_push(uint8_t b) {
    if (rx_count >= 8) return;
    rx_fifo[(rx_read + rx_count) % 8] = b;
    ++rx_count;
}

// Latched: only the first rise reaches the interrupt controller until an acknowledge or a reset
// clears irq_flag.
void Sio::raise_irq() {
    if (irq_flag) return;
    irq_flag = true;
    irq.raise(kIrqMask);
}

void Sio::on_transfer_done() {
    xfer_event = 0;
    busy = false;
    // Without select, the wire answers 0xFF and no device sees the byte.
    Reply reply{0xFF, false};
    if (ctrl & kCtrlSelect) reply = exchange(tx_byte);
    rx_push(reply.first);
    // CTRL bits 8-9 pick how many received bytes raise the RX interrupt: with bits 8-9 = 2, it
    // rises once the FIFO holds 4.
    static constexpr uint32_t kThreshold[4] = {1, 2, 4, 8};
    if ((ctrl & kCtrlRxIrq) && rx_count >= kThreshold[(ctrl >> 8) & 3]) raise_irq();
    if (ctrl & kCtrlTxIrq) raise_irq();
    if (reply.second) {
        // At fast rates the next byte can end before the last /ACK began;
        // the old event goes so that it is never left behind unsaved.
        scheduler.cancel(ack_event);
        ack_event = scheduler.schedule(now() + kAckDelay, ack_callback());
    }
    // A byte queued during this transfer goes out now, so consecutive writes chain without a gap.
    if (tx_pending && (ctrl & kCtrlTxEnable)) {
        tx_pending = false;
        start_transfer(tx_pending_byte);
    }
}

// Runs kAckDelay cycles after the byte's end; /ACK stays high for kAckLength cycles and can raise
// the interrupt as it begins.
void Sio::on_ack_start() {
    ack_event = 0;
    ack_level = true;
    if (ctrl & kCtrlAckIrq) raise_irq();
    scheduler.cancel(ack_end_event);
    ack_end_event = scheduler.schedule(now() + kAckLength, ack_end_callback());
}

// The same factories serve both scheduling and io_event, so an event restored from a state calls
// the same handler as the one that was saved.
std::function<void(int64_t)> Sio::xfer_callback() {
    return [this](int64_t) { on_transfer_done(); };
}

std::function<void(int64_t)> Sio::ack_callback() {
    return [this](int64_t) { on_ack_start(); };
}

std::function<void(int64_t)> Sio::ack_end_callback() {
    return [this](int64_t) {
        ack_end_event = 0;
        ack_level = false;
    };
}

void Sio::notify_card_written(int slot, uint32_t written) {
    if (card_written) card_written(slot, written);
}

// ---------------------------------------------------------------------------
// Save state

void Sio::io(StateIo& io) {
    // One routine both saves and loads, and the order of the fields is the format. Values that
    // index arrays or select states are read into temporaries and checked before they are stored;
    // a bad one throws StateError.
    StateSection section(io, "SIO0", 1, 1);
    io.u16(mode);
    io.u16(ctrl);
    io.u16(baud);
    io.flag(irq_flag);
    io.flag(rx_error);
    io.flag(ack_level);
    io.flag(busy);
    io.bytes(rx_fifo.data(), rx_fifo.size());
    uint32_t read_index = rx_read;
    uint32_t count = rx_count;
    io.u32(read_index);
    io.u32(count);
    if (io.reading()) {
        if (read_index > 7 || count > 8) throw StateError("SIO0: bad FIFO state");
        rx_read = read_index;
        rx_count = count;
    }
    io.flag(tx_pending);
    io.u8(tx_pending_byte);
    io.u8(tx_byte);
    uint32_t device_word = device;
    io.u32(device_word);
    int32_t index = byte_index;
    io.i32(index);
    if (io.reading()) {
        if (device_word > kDeviceIgnore) throw StateError("SIO0: bad exchange state");
        // After a select byte, exchange sets byte_index to 1, so a pad or card exchange never lies
        // at 0; kMaxByteIndex is where a finished card read leaves it.
        const int32_t lowest = (device_word == kDevicePad || device_word == kDeviceCard) ? 1 : 0;
        if (index < lowest || index > kMaxByteIndex) throw StateError("SIO0: bad byte index");
        device = static_cast<uint8_t>(device_word);
        byte_index = index;
    }
    io.u8(command);
    io.u8(addr_msb);
    io.u8(addr_lsb);
    io.u8(checksum);
    io.flag(checksum_bad);
    // A sector is built from two address bytes, so it never exceeds 0xFFFF, even when it lies past
    // the end of the card.
    uint32_t sector_number = sector;
    io.u32(sector_number);
    if (io.reading()) {
        if (sector_number > 0xFFFF) throw StateError("SIO0: bad card sector");
        sector = sector_number;
    }
    io.bytes(write_buffer.data(), write_buffer.size());
    for (PadState& pad : pad_states) {
        io.flag(pad.analog);
        io.flag(pad.config);
        io.flag(pad.analog_locked);
        io.bytes(pad.motor_map.data(), pad.motor_map.size());
        io.bytes(pad.reply.data(), pad.reply.size());
        int32_t length = pad.reply_length;
        io.i32(length);
        if (io.reading()) {
            if (length != 2 && length != 6) throw StateError("SIO0: bad controller reply length");
            pad.reply_length = length;
        }
        io.u8(pad.config_request);
        io.flag(pad.buttons_live);
    }
    // Only the flags are saved; the images belong to whoever inserted them.
    for (CardSlot& card : cards) io.u8(card.flag);
    // Events are restored after the fields their handlers read, and their times are then checked
    // against the restored state.
    scheduler.io_event(io, xfer_event, [this] { return xfer_callback(); });
    scheduler.io_event(io, ack_event, [this] { return ack_callback(); });
    scheduler.io_event(io, ack_end_event, [this] { return ack_end_callback(); });
    if (io.reading()) check_loaded_times();
}

// A byte is busy exactly while its end is planned, and every event lies at
// most its own delay ahead of the clock: a byte at the slowest rate, /ACK and
// its end their fixed delays. A later time would leave the game waiting for
// the byte or /ACK for ever.
void Sio::check_loaded_times() const {
    // busy must match whether a transfer end is pending; at_most_ahead accepts an id of 0.
    const bool transferring = scheduler.time_of(xfer_event) != INT64_MAX;
    if (transferring != busy || !scheduler.at_most_ahead(xfer_event, kSlowestByte) ||
        !scheduler.at_most_ahead(ack_event, kAckDelay) || !scheduler.at_most_ahead(ack_end_event, kAckLength)) {
        throw StateError("SIO0: bad event time");
    }
}

}  // namespace zr4
