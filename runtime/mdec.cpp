#include "runtime/mdec.h"

#include <algorithm>

#include "runtime/bus.h"
#include "runtime/state_io.h"

namespace zr4 {

namespace {

constexpr uint32_t kStatusFifoEmpty = 1u << 31;
constexpr uint32_t kStatusBusy = 1u << 29;
constexpr uint32_t kStatusInRequest = 1u << 28;
constexpr uint32_t kStatusOutRequest = 1u << 27;
constexpr uint32_t kControlReset = 1u << 31;
constexpr uint32_t kControlInEnable = 1u << 30;
constexpr uint32_t kControlOutEnable = 1u << 29;

// Parameter words that follow a command word.
uint32_t parameter_words(uint32_t command) {
    switch (command >> 29) {
    case 1:
        return command & 0xFFFF;  // decode: the compressed data
    case 2:
        return (command & 1) ? 32 : 16;  // quantisation tables
    case 3:
        return 32;  // scale table
    default:
        return 0;
    }
}

}  // namespace

bool Mdec::In::ready(bool to_ram) { return !to_ram && mdec.in_request; }
void Mdec::In::write(std::span<const uint32_t> words) {
    for (uint32_t w : words) mdec.write_data(w);
}
void Mdec::In::read(std::span<uint32_t> words) { std::fill(words.begin(), words.end(), 0u); }

// This version never has output words, so the output port is never ready.
bool Mdec::Out::ready(bool) { return false; }
void Mdec::Out::write(std::span<const uint32_t>) {}
void Mdec::Out::read(std::span<uint32_t> words) { std::fill(words.begin(), words.end(), 0u); }

Mdec::Mdec(Bus& bus, Scheduler& scheduler_, Dma& dma_) : scheduler(scheduler_), dma(dma_) {
    bus.map_io({kBase, kSize, [this](uint32_t offset, int) { return read_register(offset); },
                [this](uint32_t offset, uint32_t value, int) { write_register(offset, value); }});
    dma.devices[kInChannel] = &in;
    dma.devices[kOutChannel] = &out;
}

uint32_t Mdec::status() const {
    uint32_t s = kStatusFifoEmpty;
    if (remaining_words != 0) s |= kStatusBusy;
    if (in_request) s |= kStatusInRequest;
    if (out_request) s |= kStatusOutRequest;
    return s | (remaining_words == 0 ? 0xFFFFu : ((remaining_words - 1) & 0xFFFF));
}

uint32_t Mdec::read_register(uint32_t offset) { return offset < 4 ? 0 : status(); }

void Mdec::write_register(uint32_t offset, uint32_t value) {
    if (offset < 4) {
        write_data(value);
        return;
    }
    if (value & kControlReset) {
        command = 0;
        remaining_words = 0;
        in_request = false;
        out_request = false;
        return;
    }
    const bool was_in = in_request;
    in_request = (value & kControlInEnable) != 0;
    out_request = (value & kControlOutEnable) != 0;
    if (in_request && !was_in) dma.try_start(kInChannel);
}

void Mdec::write_data(uint32_t word) {
    if (remaining_words != 0) {
        --remaining_words;
        return;
    }
    command = word;
    remaining_words = parameter_words(word);
}

void Mdec::io(StateIo& io) {
    StateSection section(io, "MDEC", 1, 1);
    io.flag(in_request);
    io.flag(out_request);
    io.u32(command);
    io.u32(remaining_words);
}

}  // namespace zr4
