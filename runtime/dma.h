// The seven-channel DMA controller at 0x1F801080. A transfer is carried out
// completely when the game starts it; only its completion (busy bit down, DMA
// interrupt) waits for a scheduler event whose delay models the transfer time.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace zr4 {

class Bus;
class IrqController;
class Scheduler;
class StateIo;

// A device that takes part in transfers on one channel. It stores its pointer
// in the controller's device table in its own constructor.
class DmaDevice {
public:
    virtual ~DmaDevice() = default;
    // Whether the device can take part now; to_ram is true for device -> RAM.
    virtual bool ready(bool to_ram);
    // Words from RAM for the device.
    virtual void write(std::span<const uint32_t> words);
    // The device fills the words destined for RAM.
    virtual void read(std::span<uint32_t> words);
    // CPU cycles per transferred word.
    virtual int word_cycles(int channel);
};

class Dma {
public:
    static constexpr uint32_t kBase = 0x1F801080;
    static constexpr uint32_t kSize = 0x80;
    static constexpr int kChannels = 7;
    static constexpr int kOtcChannel = 6;
    // Linked-list walks stop after this many nodes (a list that loops).
    static constexpr uint64_t kListNodeLimit = 0x80000;
    // The most words a list node holds (its header's top byte).
    static constexpr uint64_t kMostNodeWords = 0xFF;
    // The most blocks a block-mode run moves (BCR's upper half) and the most
    // words a block holds (BCR's lower half, 0 meaning 0x10000).
    static constexpr uint64_t kMostBlocks = 0xFFFF;
    static constexpr uint64_t kMostBlockWords = 0x10000;

    // CPU cycles from a run's start to its completion: each word at the
    // channel's rate and one per list node, never less than one.
    static constexpr int64_t transfer_cycles(uint64_t words, uint64_t nodes, int64_t word_cycles) {
        return std::max<int64_t>(static_cast<int64_t>(words) * word_cycles + static_cast<int64_t>(nodes), 1);
    }

    // CHCR bits.
    static constexpr uint32_t kToDevice = 1u << 0;
    static constexpr uint32_t kBackward = 1u << 1;
    static constexpr uint32_t kStart = 1u << 24;
    static constexpr uint32_t kTrigger = 1u << 28;

    struct Channel {
        uint32_t madr = 0;
        uint32_t bcr = 0;
        uint32_t chcr = 0;
        bool busy = false;   // carried out, completion pending
        uint64_t event = 0;  // scheduler id of the completion
    };

    // Registers the register window.
    Dma(Bus& bus, Scheduler& scheduler, IrqController& irq);
    Dma(const Dma&) = delete;
    Dma& operator=(const Dma&) = delete;

    // Register window handlers; offset inside the window, size 1, 2 or 4.
    uint32_t read_register(uint32_t offset, int size) const;
    void write_register(uint32_t offset, uint32_t value, int size);

    // Starts the channel when it is armed, enabled and its device is ready.
    void try_start(int channel);
    // The CHCR as the game reads it (channel 6 always shows bit 1).
    uint32_t channel_control(int channel) const;
    // The BCR of a channel.
    uint32_t block_control(int channel) const;
    // A CHCR write.
    void set_control(int channel, uint32_t value);
    // DICR bit 31 as a read shows it.
    bool master_flag() const;

    // The "DMA0" section.
    void io(StateIo& io);

    std::function<void(uint32_t address, uint32_t length)> ram_write_listener;
    std::function<void(const std::string&)> message_sink;
    Bus& bus;
    Scheduler& scheduler;
    IrqController& irq;
    std::array<Channel, kChannels> channels{};
    std::array<DmaDevice*, kChannels> devices{};
    uint32_t dpcr = 0x07654321;
    uint32_t dicr = 0;
    uint64_t list_overruns = 0;

private:
    void run(int channel);
    void complete(int channel);
    // CPU cycles per word on a channel: its device's rate, one for the OTC
    // channel and a channel without a device.
    int64_t word_cycles(int channel) const;
    void check_loaded_completion(int channel) const;
    void report_ram_write(uint32_t start, int64_t step, uint64_t words);
    void message(const char* text);
    uint32_t ram_word(uint32_t address) const;
    void set_ram_word(uint32_t address, uint32_t value);
    // Copies words between RAM, from a word address on by a step of +4 or
    // -4 and wrapping inside RAM, and `words`; returns the address after the
    // last word. A forward run is copied in pieces up to the end of RAM.
    uint32_t move_words(uint32_t address, int64_t step, std::span<uint32_t> words, bool to_ram);

    std::vector<uint32_t> words_;  // transfer buffer, reused across runs
};

}  // namespace zr4
