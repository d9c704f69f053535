// Serial port 0 at 0x1F801040: the controller and memory-card port. It times
// every byte transfer and /ACK pulse on the scheduler, raises interrupt 7, and
// answers the guest's bytes as a digital or analog controller (fed by a
// PadSource) or as a 128 KiB memory card whose image the host lends it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

namespace zr4 {

class Bus;
class IrqController;
class Scheduler;
class StateIo;

// Where the controllers' buttons come from.
class PadSource {
public:
    virtual ~PadSource() = default;
    // Pressed buttons as 1 bits in the console's pad layout: Select 0x0001,
    // L3 0x0002, R3 0x0004, Start 0x0008, Up 0x0010, Right 0x0020, Down 0x0040,
    // Left 0x0080, L2 0x0100, R2 0x0200, L1 0x0400, R1 0x0800,
    // Triangle 0x1000, Circle 0x2000, Cross 0x4000, Square 0x8000.
    virtual uint16_t buttons(int port) = 0;
    virtual bool connected(int port) = 0;
};

class Sio {
public:
    static constexpr uint32_t kBase = 0x1F801040;
    static constexpr uint32_t kSize = 0x10;
    static constexpr uint32_t kCardSize = 131072;
    static constexpr uint32_t kCardSectors = 0x400;
    static constexpr uint32_t kSectorSize = 128;
    static constexpr uint8_t kNewCardFlag = 0x08;
    static constexpr uint32_t kIrqMask = 0x80;
    // CPU cycles from a transfer's end to the /ACK pulse, and its length.
    static constexpr int64_t kAckDelay = 100;
    static constexpr int64_t kAckLength = 100;
    // Bits a byte takes on the wire, and the reload factor each setting of
    // mode bits 0-1 selects.
    static constexpr int64_t kBitsPerByte = 8;
    static constexpr std::array<int64_t, 4> kReloadFactors = {1, 1, 16, 64};

    // CPU cycles one byte takes on the wire at a reload value and mode.
    static constexpr int64_t byte_cycles(uint16_t reload, uint16_t mode) {
        return std::max<int64_t>(reload, 1) * kReloadFactors[mode & 3] * kBitsPerByte;
    }

    // Exchange states.
    static constexpr uint8_t kDeviceIdle = 0;
    static constexpr uint8_t kDevicePad = 1;
    static constexpr uint8_t kDeviceCard = 2;
    static constexpr uint8_t kDeviceIgnore = 3;

    struct CardSlot {
        std::span<uint8_t> image;  // the inserter's buffer; empty = no card
        uint8_t flag = kNewCardFlag;
    };

    struct PadState {
        bool analog = false;
        bool config = false;
        bool analog_locked = false;
        std::array<uint8_t, 6> motor_map{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        std::array<uint8_t, 6> reply{};
        int32_t reply_length = 2;  // data bytes after 0x5A: 2 or 6
        uint8_t config_request = 0xFF;
        bool buttons_live = false;
    };

    Sio(Bus& bus, Scheduler& scheduler, IrqController& irq);
    Sio(const Sio&) = delete;
    Sio& operator=(const Sio&) = delete;

    // Lends a 131072-byte card image to slot (slot & 1); false and no change
    // for any other size. The buffer must stay in place while inserted.
    bool insert_card(int slot, std::span<uint8_t> image);
    void eject_card(int slot);

    uint32_t read_register(uint32_t offset, int size);
    void write_register(uint32_t offset, uint32_t value, int size);

    // The "SIO0" section.
    void io(StateIo& io);

    // Called after each sector the guest writes to a card (slot, sector).
    std::function<void(int32_t slot, uint32_t sector)> card_written;
    Scheduler& scheduler;
    IrqController& irq;
    std::array<PadSource*, 2> pads{};
    std::array<CardSlot, 2> cards{};
    std::array<PadState, 2> pad_states{};
    uint16_t mode = 0;
    uint16_t ctrl = 0;
    uint16_t baud = 0;
    bool irq_flag = false;
    bool rx_error = false;
    bool ack_level = false;
    bool busy = false;
    std::array<uint8_t, 8> rx_fifo{};
    uint32_t rx_read = 0;
    uint32_t rx_count = 0;
    bool tx_pending = false;
    uint8_t tx_pending_byte = 0;
    uint8_t tx_byte = 0;
    uint64_t xfer_event = 0;
    uint64_t ack_event = 0;
    uint64_t ack_end_event = 0;
    uint8_t device = kDeviceIdle;
    int32_t byte_index = 0;
    uint8_t command = 0;
    uint8_t addr_msb = 0;
    uint8_t addr_lsb = 0;
    uint8_t checksum = 0;
    bool checksum_bad = false;
    uint32_t sector = 0;
    std::array<uint8_t, 128> write_buffer{};

    // CPU cycles one byte takes on the wire.
    int64_t transfer_cycles() const;
    uint32_t status() const;

private:
    // A received byte and whether the device pulls /ACK after it.
    using Reply = std::pair<uint8_t, bool>;

    int64_t now() const;
    int port() const { return (ctrl >> 13) & 1; }
    void write_data(uint8_t b);
    void write_control(uint16_t v);
    void write_halfword(uint32_t offset, uint16_t v);
    uint16_t halfword(uint32_t offset) const;
    void start_transfer(uint8_t b);
    uint8_t rx_pop();
    void rx_push(uint8_t b);
    void raise_irq();
    void reset();
    void reset_device();
    Reply exchange(uint8_t b);
    Reply pad_byte(uint8_t b);
    Reply card_byte(uint8_t b);
    uint16_t pad_buttons(int port);
    void notify_card_written(int slot, uint32_t sector);
    void on_transfer_done();
    void on_ack_start();
    std::function<void(int64_t)> xfer_callback();
    std::function<void(int64_t)> ack_callback();
    std::function<void(int64_t)> ack_end_callback();
    void check_loaded_times() const;
};

}  // namespace zr4
