/*
 * Emulates a seven-channel DMA controller: register reads and writes arrive through the bus
 * window, and any write that can start a channel goes through try_start, which checks CHCR, DPCR
 * and the device before calling run. run moves every word at once, through move_words, the
 * ordering-table chain or a linked-list walk, and reports the RAM it changed to the listener. It
 * then schedules complete, which clears the busy, start and trigger bits, sets the DICR flag and
 * raises the DMA interrupt when the master flag goes from clear to set. The shared words_ buffer
 * is lent to one run at a time. io saves or restores the channels and checks each restored
 * completion event.
 */
#include "runtime/dma.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "runtime/bus.h"
#include "runtime/irq.h"
#include "runtime/scheduler.h"
#include "runtime/state_io.h"

namespace zr4 {

namespace {

// Keeps bits 2-20, a word-aligned offset inside RAM; e.g. 0x200004 & mask = 0x4.
constexpr uint32_t kRamWordMask = 0x1FFFFC;  // word addresses wrap inside the 2 MiB

uint32_t width_mask(int size) {
    // Any size other than 1 or 2 is treated as a full word.
    return size == 1 ? 0xFFu : size == 2 ? 0xFFFFu : 0xFFFFFFFFu;
}

// Words of a block: BCR's 16-bit count, 0 meaning the most a block holds.
uint64_t block_words(uint32_t bcr) {
    uint32_t n = bcr & 0xFFFF;
    // E.g. BCR 0x00030000 has a zero lower half, so the block holds 0x10000 words.
    return n == 0 ? Dma::kMostBlockWords : n;
}

// A list walk stops at the node limit, so it moves fewer words than the
// longest block-mode run.
static_assert(Dma::kListNodeLimit * (Dma::kMostNodeWords + 1) <= Dma::kMostBlocks * Dma::kMostBlockWords);

}  // namespace

// The base device is always ready, drops what it is given, reads zeros and takes one cycle per
// word, so a channel whose device overrides nothing still completes.
bool DmaDevice::ready(bool) { return true; }

void DmaDevice::write(std::span<const uint32_t>) {}

void DmaDevice::read(std::span<uint32_t> words) { std::fill(words.begin(), words.end(), 0u); }

int DmaDevice::word_cycles(int) { return 1; }

// The handlers capture `this`, so the controller must stay at this address for as long as the bus
// keeps the range; copying is deleted for that reason.
Dma::Dma(Bus& bus_, Scheduler& scheduler_, IrqController& irq_)
    : bus(bus_), scheduler(scheduler_), irq(irq_) {
    Bus::IoRange range;
    range.base = kBase;
    range.size = kSize;
    range.read = [this](uint32_t offset, int size) { return read_register(offset, size); };
    range.write = [this](uint32_t offset, uint32_t value, int size) {
        write_register(offset, value, size);
    };
    bus.map_io(std::move(range));
}

uint32_t Dma::ram_word(uint32_t address) const {
    uint32_t value;
    // memcpy avoids alignment and aliasing problems; the word is read in host byte order.
    std::memcpy(&value, bus.ram.data() + (address & kRamWordMask), 4);
    return value;
}

void Dma::set_ram_word(uint32_t address, uint32_t value) {
    std::memcpy(bus.ram.data() + (address & kRamWordMask), &value, 4);
}

// Requires an address below Bus::kRamSize; callers pass masked addresses.
uint32_t Dma::move_words(uint32_t address, int64_t step, std::span<uint32_t> words, bool to_ram) {
    uint8_t* ram = bus.ram.data();
    size_t k = 0;
    while (k < words.size()) {
        size_t n = 1;
        // Forward runs copy as many words as fit before the end of RAM, then wrap; backward runs
        // go one word at a time. E.g. from 0x1FFFF8 forward, 4 words: n = min(4, 8/4) = 2, the
        // address wraps to 0, and the last 2 words go to 0 and 4.
        if (step > 0) n = std::min<size_t>(words.size() - k, (Bus::kRamSize - address) / 4);
        if (to_ram) {
            std::memcpy(ram + address, &words[k], n * 4);
        } else {
            std::memcpy(&words[k], ram + address, n * 4);
        }
        // Done in 64 bits so a backward step from 0 wraps: 0 - 4 becomes 0xFFFFFFFC, which is
        // masked to 0x1FFFFC.
        address = uint32_t(int64_t{address} + step * int64_t(n)) & kRamWordMask;
        k += n;
    }
    return address;
}

void Dma::message(const char* text) {
    // Without a sink, messages are dropped.
    if (message_sink) message_sink(text);
}

// Bit 15 forces the flag. Otherwise bit 23 enables it when a channel has both its enable bit
// (16-22) and its flag bit (24-30) set. E.g. bits 23, 18 and 26 set: (dicr>>24) & (dicr>>16) &
// 0x7F = 4, so the flag is true.
bool Dma::master_flag() const {
    if (dicr & (1u << 15)) return true;
    if (dicr & (1u << 23)) return ((dicr >> 24) & (dicr >> 16) & 0x7F) != 0;
    return false;
}

uint32_t Dma::channel_control(int channel) const {
    if (channel < 0 || channel >= kChannels) return 0;
    uint32_t value = channels[channel].chcr;
    // The OTC channel reads back with the backward bit set because its clear always runs downward.
    return channel == kOtcChannel ? value | kBackward : value;
}

uint32_t Dma::block_control(int channel) const {
    if (channel < 0 || channel >= kChannels) return 0;
    return channels[channel].bcr;
}

// Below 0x70, offset>>4 picks channel 0-6 and (offset>>2)&3 picks MADR, BCR or CHCR; the fourth
// slot reads 0. 0x70 is DPCR, 0x74 is DICR with bit 31 replaced by the computed master flag, and
// 0x78-0x7F read 0.
uint32_t Dma::read_register(uint32_t offset, int size) const {
    uint32_t value = 0;
    if (offset < 0x70) {
        int channel = int(offset >> 4);
        switch ((offset >> 2) & 3) {
        case 0: value = channels[channel].madr; break;
        case 1: value = channels[channel].bcr; break;
        case 2: value = channel_control(channel); break;
        default: break;
        }
    } else if (offset < 0x74) {
        value = dpcr;
    } else if (offset < 0x78) {
        value = (master_flag() ? 0x80000000u : 0) | (dicr & 0x7FFFFFFF);
    }
    // A sub-word read shifts the addressed lanes down; e.g. a halfword read at 0x72 of the default
    // DPCR 0x07654321 gives 0x0765.
    return (value >> (8 * (offset & 3))) & width_mask(size);
}

void Dma::write_register(uint32_t offset, uint32_t value, int size) {
    uint32_t shift = 8 * (offset & 3);
    uint32_t lanes = width_mask(size) << shift;
    // Only the written lanes are replaced; e.g. byte 0xAB at offset 0x71 gives lanes 0xFF00 and v
    // 0xAB00.
    uint32_t v = (value & width_mask(size)) << shift;
    auto merged = [&](uint32_t current) { return (current & ~lanes) | v; };

    if (offset < 0x70) {
        int channel = int(offset >> 4);
        Channel& ch = channels[channel];
        switch ((offset >> 2) & 3) {
        case 0: ch.madr = merged(ch.madr) & 0xFFFFFF; break;
        case 1: ch.bcr = merged(ch.bcr); break;
        // Merged into the value as read, and set_control then keeps only the writable bits.
        case 2: set_control(channel, merged(channel_control(channel))); break;
        default: break;
        }
    } else if (offset < 0x74) {
        dpcr = merged(dpcr);
        // New enable bits can release channels that were already armed, so every channel gets a
        // start attempt.
        for (int channel = 0; channel < kChannels; ++channel) try_start(channel);
    } else if (offset < 0x78) {
        // Inside the written lanes bits 0-5 and 15-23 take the written value
        // and flags written as 1 are acknowledged; everything else stays.
        bool before = master_flag();
        dicr = ((dicr & (~lanes | 0xFF007FC0u)) | (v & 0x00FF803Fu)) & (~v | 0x80FFFFFFu);
        // The interrupt is raised only when the flag goes from clear to set, e.g. when bit 15 is
        // written while the flag was false.
        if (!before && master_flag()) irq.raise(IrqController::kDma);
    }
}

// While busy, a write with the start bit set is ignored entirely, with CHCR unchanged; one with
// start clear cancels the pending completion, so no interrupt follows.
void Dma::set_control(int channel, uint32_t value) {
    if (channel < 0 || channel >= kChannels) return;
    Channel& ch = channels[channel];
    if (ch.busy) {
        if (value & kStart) return;
        // Abandoning the transfer: its completion never comes, what it wrote
        // stays written.
        scheduler.cancel(ch.event);
        ch.busy = false;
        ch.event = 0;
    }
    // Only the writable bits are kept; the OTC channel keeps just bits 24, 28 and 30.
    ch.chcr = value & (channel == kOtcChannel ? 0x51000000u : 0x71770703u);
    // A write that sets start can run the transfer right away.
    try_start(channel);
}

void Dma::try_start(int channel) {
    if (channel < 0 || channel >= kChannels) return;
    Channel& ch = channels[channel];
    if (!(ch.chcr & kStart) || ch.busy) return;
    // Each channel's enable is bit 3 of its DPCR nibble. The default 0x07654321 has nibbles 1 to
    // 7, so no channel runs until DPCR is written.
    if (!((dpcr >> (4 * channel)) & 8)) return;
    uint32_t sync_mode = (ch.chcr >> 9) & 3;
    // The OTC channel and sync mode 0 also need the trigger bit, and the OTC channel never asks a
    // device.
    if (channel == kOtcChannel || sync_mode == 0) {
        if (!(ch.chcr & kTrigger)) return;
        if (channel == kOtcChannel) {
            run(channel);
            return;
        }
    }
    DmaDevice* device = devices[channel];
    // to_ram is true when kToDevice is clear. A channel without a device does not wait.
    if (device && !device->ready(!(ch.chcr & kToDevice))) return;
    run(channel);
}

// Tells the listener which byte ranges changed, split in two when the run wraps past the end of
// RAM.
void Dma::report_ram_write(uint32_t start, int64_t step, uint64_t words) {
    if (words == 0 || !ram_write_listener) return;
    const uint64_t ram_size = Bus::kRamSize;
    // A run covering all of RAM or more is reported as the whole of RAM.
    if (4 * words >= ram_size) {
        ram_write_listener(0, uint32_t(ram_size));
        return;
    }
    // For a backward run the lowest word is start - 4*(words-1); adding 2*ram_size keeps the sum
    // positive. E.g. start 0x8, 4 words: low 0x1FFFFC, length 16, reported as (0x1FFFFC, 4) and
    // (0, 12).
    uint64_t low = step >= 0 ? (start & kRamWordMask)
                             : ((uint64_t(start) + ram_size * 2 - 4 * (words - 1)) & kRamWordMask);
    uint64_t length = 4 * words;
    if (low + length > ram_size) {
        ram_write_listener(uint32_t(low), uint32_t(ram_size - low));
        ram_write_listener(0, uint32_t(low + length - ram_size));
    } else {
        ram_write_listener(uint32_t(low), uint32_t(length));
    }
}

void Dma::run(int channel) {
    Channel& ch = channels[channel];
    DmaDevice* device = devices[channel];
    // A device may start another channel from inside its write or read (a
    // port that becomes ready): this channel counts as busy from here on, and
    // a nested run gets its own buffer instead of the one this run is using.
    ch.busy = true;
    // The member buffer is lent out, so a nested run finds words_ empty and allocates its own; it
    // is handed back at the end.
    std::vector<uint32_t> words_buffer = std::move(words_);
    const int64_t step = (ch.chcr & kBackward) ? -4 : 4;
    const bool to_device = ch.chcr & kToDevice;
    uint32_t address = ch.madr & kRamWordMask;
    uint64_t words = 0;
    uint64_t nodes = 0;

    // One block of n words from the current address by the step.
    auto block = [&](uint64_t n) {
        // The buffer grows to the largest block seen and never shrinks.
        if (words_buffer.size() < n) words_buffer.resize(n);
        std::span<uint32_t> buffer(words_buffer.data(), n);
        uint32_t start = address;
        if (to_device) {
            // RAM is read before the device sees the words; in the other direction the device
            // fills them first and RAM is written afterward.
            address = move_words(address, step, buffer, false);
            if (device) device->write(buffer);
        } else {
            if (device) {
                device->read(buffer);
            } else {
                std::fill(buffer.begin(), buffer.end(), 0u);
            }
            address = move_words(address, step, buffer, true);
            report_ram_write(start, step, n);
        }
        words += n;
    };

    if (channel == kOtcChannel) {
        // Ordering-table clear: a backward chain of pointers to the previous
        // word, ended by 0xFFFFFF.
        uint64_t n = block_words(ch.bcr);
        uint32_t start = address;
        for (uint64_t k = 0; k < n; ++k) {
            // E.g. MADR 0x100, BCR 3 writes 0x100←0xFC, 0xFC←0xF8, 0xF8←0xFFFFFF, and the address
            // ends at 0xF4.
            set_ram_word(address, k + 1 == n ? 0xFFFFFFu : (address - 4) & 0xFFFFFC);
            address = (address - 4) & kRamWordMask;
        }
        report_ram_write(start, -4, n);
        words = n;
    } else {
        switch ((ch.chcr >> 9) & 3) {
        case 0:
            block(block_words(ch.bcr));
            break;
        case 1: {
            // The upper half is the block count. Unlike the word count, 0 blocks moves nothing.
            uint32_t blocks = ch.bcr >> 16;
            uint64_t n = block_words(ch.bcr);
            for (uint32_t k = 0; k < blocks; ++k) block(n);
            // E.g. BCR 0x00040010 moves 4 blocks of 16 words and is left at 0x10.
            ch.bcr &= 0xFFFF;
            break;
        }
        case 2: {
            // A device-to-RAM list moves nothing, but its completion is still scheduled one cycle
            // later.
            if (!to_device) {
                message("DMA linked-list transfer must be RAM->device");
                break;
            }
            uint32_t header = 0;
            for (;;) {
                header = ram_word(address);
                // Header: top byte is the payload word count, bit 23 ends the list and the low
                // bits link to the next node. The payload follows the header.
                uint32_t n = header >> 24;
                if (n > 0) {
                    // Without a device, payload words are counted for timing but not read.
                    if (device) {
                        if (words_buffer.size() < n) words_buffer.resize(n);
                        for (uint32_t k = 0; k < n; ++k) {
                            words_buffer[k] = ram_word(address + 4 * (k + 1));
                        }
                        device->write(std::span<const uint32_t>(words_buffer.data(), n));
                    }
                    words += n;
                }
                nodes += 1;
                // The end bit is tested before the limit, so a list ending exactly at the limit is
                // not counted as an overrun.
                if (header & 0x800000) break;
                address = header & kRamWordMask;
                if (nodes >= kListNodeLimit) {
                    list_overruns += 1;
                    message("DMA linked list exceeded the node limit (loop?)");
                    break;
                }
            }
            // MADR is left at the last header's link field: after the end bit that is the end
            // header's own link; after an overrun it is the next node.
            address = header & 0xFFFFFF;
            break;
        }
        default:
            // Mode 3 moves nothing but still completes.
            message("DMA sync mode 3 is reserved");
            break;
        }
    }

    words_ = std::move(words_buffer);
    ch.madr = address & 0xFFFFFF;
    ch.busy = true;
    // E.g. 64 words at 2 cycles each take 128 cycles; 10 list words over 3 nodes at 1 cycle take
    // 13.
    const int64_t delay = transfer_cycles(words, nodes, word_cycles(channel));
    // The id is kept so set_control can cancel the completion and io can save it.
    ch.event = scheduler.schedule(scheduler.ctx.cycles + delay,
                                  [this, channel](int64_t) { complete(channel); });
}

int64_t Dma::word_cycles(int channel) const {
    if (channel == kOtcChannel || devices[channel] == nullptr) return 1;
    // A device rate below 1 is raised to 1.
    return std::max(devices[channel]->word_cycles(channel), 1);
}

void Dma::complete(int channel) {
    Channel& ch = channels[channel];
    ch.busy = false;
    ch.event = 0;
    ch.chcr &= ~(kStart | kTrigger);
    bool before = master_flag();
    // The channel's flag is set only when its enable bit in DICR is on.
    if (dicr & (1u << (16 + channel))) dicr |= 1u << (24 + channel);
    if (!before && master_flag()) irq.raise(IrqController::kDma);
}

// A busy channel waits for its completion and only then takes a new start;
// one that lies beyond the longest transfer, or is missing, would keep the
// channel busy for ever.
void Dma::check_loaded_completion(int channel) const {
    const Channel& ch = channels[channel];
    const int64_t time = scheduler.time_of(ch.event);
    // An event id the scheduler does not hold reports INT64_MAX.
    const bool pending = time != INT64_MAX;
    // The longest run moves the most blocks of the most words; the OTC
    // channel clears one block.
    const uint64_t blocks = channel == kOtcChannel ? 1 : kMostBlocks;
    // The longest run is 0xFFFF blocks of 0x10000 words at the channel's rate.
    const int64_t longest = transfer_cycles(blocks * kMostBlockWords, 0, word_cycles(channel));
    // Busy and pending must agree, and the completion cannot lie later than the longest possible
    // run from now.
    if (pending != ch.busy || (pending && time > scheduler.ctx.cycles + longest))
        throw StateError("save state has an invalid DMA completion");
}

void Dma::io(StateIo& io) {
    StateSection section(io, "DMA0", 1, 1);
    for (int channel = 0; channel < kChannels; ++channel) {
        Channel& ch = channels[channel];
        io.u32(ch.madr);
        io.u32(ch.bcr);
        io.u32(ch.chcr);
        io.flag(ch.busy);
        // The factory rebuilds the completion callback for an event restored from a state.
        scheduler.io_event(io, ch.event, [this, channel]() -> Scheduler::Callback {
            return [this, channel](int64_t) { complete(channel); };
        });
        // Each channel is checked right after its event is restored, before the next channel is
        // read.
        if (io.reading()) check_loaded_completion(channel);
    }
    io.u32(dpcr);
    io.u32(dicr);
    io.u64(list_overruns);
}

}  // namespace zr4
