// The MDEC, the console's macroblock decoder, at 0x1F801820. The game feeds it
// commands and run-length coded DCT data (normally by DMA channel 0) and reads
// decoded pixels back (normally by DMA channel 1). It dequantises the
// coefficients, runs an 8x8 inverse DCT and converts YCbCr macroblocks to 15 or
// 24-bit colour, or monochrome blocks to 4 or 8-bit. Output matures on a
// release timeline: each block becomes readable 250 cycles after the previous
// one, and a scheduler event offers the matured words to the DMA.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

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
    // Cycles between one decoded block becoming readable and the next.
    static constexpr int64_t kBlockCycles = 250;
    // Blocks of a colour macroblock: Cr, Cb, Y1-Y4. A monochrome block stands
    // alone.
    static constexpr int64_t kBlocksPerMacroblock = 6;
    // Initial room of the output list, in words.
    static constexpr uint32_t kOutputWords = 65536;

    // Decoder states.
    static constexpr uint32_t kIdle = 0;
    static constexpr uint32_t kMacroblocks = 1;
    static constexpr uint32_t kQuantTables = 2;
    static constexpr uint32_t kScaleTable = 3;

    // Output depths (command bits 27-28).
    static constexpr uint32_t kDepth4 = 0;
    static constexpr uint32_t kDepth8 = 1;
    static constexpr uint32_t kDepth24 = 2;
    static constexpr uint32_t kDepth15 = 3;

    using Block = std::array<int32_t, 64>;

    // Channel 0: RAM to decoder.
    class In : public DmaDevice {
    public:
        explicit In(Mdec& m) : mdec(&m) {}
        bool ready(bool to_ram) override;
        void write(std::span<const uint32_t> words) override;
        void read(std::span<uint32_t> words) override;
        Mdec* mdec;
    };

    // Channel 1: decoder to RAM.
    class Out : public DmaDevice {
    public:
        explicit Out(Mdec& m) : mdec(&m) {}
        bool ready(bool to_ram) override;
        void write(std::span<const uint32_t> words) override;
        void read(std::span<uint32_t> words) override;
        Mdec* mdec;
    };

    // From its time on, the words up to `total` (a running count of words
    // produced) are readable.
    struct Release {
        uint64_t total = 0;
        int64_t time = 0;
    };

    Mdec(Bus& bus, Scheduler& scheduler, Dma& dma);
    Mdec(const Mdec&) = delete;
    Mdec& operator=(const Mdec&) = delete;

    // Register window handlers; offset inside the window, size 1, 2 or 4.
    uint32_t read_register(uint32_t offset, int size);
    void write_register(uint32_t offset, uint32_t value, int size);

    void write_control(uint32_t word);
    // A word of the data input: a command or a parameter word.
    void write_data(uint32_t word);
    void reset();
    uint32_t status();

    // Words readable now (brings the release timeline up to date).
    uint32_t available_words();
    // Takes one readable word out; nothing when none is readable.
    void pop_word();

    // The IDCT matrix the decoder starts with, each entry already shifted
    // right by 3 as uploaded values are.
    static std::array<int32_t, 64> build_idct_table();

    // The "MDEC" section.
    void io(StateIo& io);

    Scheduler& scheduler;
    Dma& dma;
    In in{*this};
    Out out{*this};
    bool in_request = false;
    bool out_request = false;
    uint32_t depth = 0;
    bool signed_output = false;
    bool set_bit15 = false;
    uint32_t current_block = 4;  // 0-3 Y1-Y4, 4 Cr, 5 Cb
    uint32_t status_count = 0;   // parameter words still expected minus 1, 0xFFFF for none
    uint32_t state = kIdle;
    uint32_t remaining = 0;  // parameter words still expected
    uint32_t received = 0;   // parameter words taken since the command
    bool colour_tables = false;
    std::array<uint8_t, 64> luminance_table{};  // zig-zag order
    std::array<uint8_t, 64> colour_table{};     // zig-zag order
    std::array<int32_t, 64> scale_table{};      // row-major, entries >> 3
    uint32_t write_accumulator = 0;
    uint32_t have_dc = 0;      // 1 inside a block
    uint32_t block_index = 0;  // colour macroblock position: Cr, Cb, Y1-Y4
    uint32_t position = 0;     // zig-zag coefficient position
    uint32_t qscale = 0;
    Block block{};
    Block cr{};
    Block cb{};
    std::array<Block, 4> y{};
    uint64_t macroblocks = 0;
    std::vector<uint32_t> output;
    uint32_t read_index = 0;
    uint32_t write_count = 0;
    std::vector<Release> releases;
    uint64_t release_cursor = 0;
    uint64_t released = 0;
    uint64_t produced = 0;
    uint64_t consumed = 0;
    int64_t last_ready_time = 0;
    uint64_t output_event = 0;

private:
    void start_command(uint32_t word);
    void decode_halfword(uint32_t halfword);
    void store(int32_t value, int32_t v);
    // A block is complete: inverse transform and, when a picture is whole,
    // colour conversion and output.
    void decode();
    void idct(const Block& coefficients, Block& pixels) const;
    void output_mono();
    void output_colour();
    void schedule_output(std::span<const uint32_t> words, int64_t blocks);
    void schedule_next();
    void output_step(int64_t time);
    void check_loaded_times() const;
    void empty_output();
    int64_t now() const;
};

}  // namespace zr4
