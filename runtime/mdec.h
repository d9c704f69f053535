// The MDEC's register window at 0x1F801820 and its two DMA ports (channel 0
// in, channel 1 out). This version accepts commands and input words, produces
// no picture and keeps its output port idle.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/dma.h"

namespace zr4 {

class Bus;
class Scheduler;
class StateIo;

class Mdec {
public:
    static constexpr uint32_t kBase = 0x1F801820;
    static constexpr uint32_t kSize = 8;
    static constexpr int kInChannel = 0;
    static constexpr int kOutChannel = 1;

    // Channel 0: RAM to decoder.
    class In : public DmaDevice {
    public:
        explicit In(Mdec& m) : mdec(m) {}
        bool ready(bool to_ram) override;
        void write(std::span<const uint32_t> words) override;
        void read(std::span<uint32_t> words) override;
        Mdec& mdec;
    };

    // Channel 1: decoder to RAM.
    class Out : public DmaDevice {
    public:
        explicit Out(Mdec& m) : mdec(m) {}
        bool ready(bool to_ram) override;
        void write(std::span<const uint32_t> words) override;
        void read(std::span<uint32_t> words) override;
        Mdec& mdec;
    };

    Mdec(Bus& bus, Scheduler& scheduler, Dma& dma);
    Mdec(const Mdec&) = delete;
    Mdec& operator=(const Mdec&) = delete;

    uint32_t read_register(uint32_t offset);
    void write_register(uint32_t offset, uint32_t value);
    // A word of the data input (command or parameter).
    void write_data(uint32_t word);
    uint32_t status() const;

    // The "MDEC" section.
    void io(StateIo& io);

    Scheduler& scheduler;
    Dma& dma;
    In in{*this};
    Out out{*this};
    bool in_request = false;
    bool out_request = false;
    uint32_t command = 0;
    uint32_t remaining_words = 0;  // parameter words the current command still takes
    uint64_t output_event = 0;
};

}  // namespace zr4
