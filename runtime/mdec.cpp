/*
 * Emulates a macroblock decoder that turns run-length coded DCT data into pixel words. Input words
 * arrive through the data register or DMA channel 0, and write_data routes them by state: an idle
 * word starts a command, and later words feed macroblock decoding, quantisation table upload or
 * IDCT table upload. Each finished block is dequantised, transformed by two IDCT passes and, once
 * a picture is whole, converted and appended to the output list. Each append also adds a Release
 * record with a future time. available_words advances through those records by the scheduler
 * clock, so only matured words can be read, and a scheduler event offers them to DMA channel 1.
 * The running counters produced, released and consumed tie the output list, register reads, DMA
 * reads and the save state together.
 */
#include "runtime/mdec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

#include "runtime/bus.h"
#include "runtime/scheduler.h"
#include "runtime/state_io.h"

namespace zr4 {

namespace {

// Status and control bits. status() fills the lower bits with status_count in bits 0-15, then
// current_block, set_bit15, signed_output and depth up to bit 26.
constexpr uint32_t kStatusNoOutput = 1u << 31;
constexpr uint32_t kStatusBusy = 1u << 29;
constexpr uint32_t kStatusInRequest = 1u << 28;
constexpr uint32_t kStatusOutReady = 1u << 27;
constexpr uint32_t kControlReset = 1u << 31;
constexpr uint32_t kControlInRequest = 1u << 30;
constexpr uint32_t kControlOutRequest = 1u << 29;
// A halfword that pads the data stream where a block would start.
constexpr uint32_t kPadding = 0xFE00;

// Natural index (row * 8 + column) of each coded position.
constexpr std::array<uint8_t, 64> kZigZag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Coefficients are kept in an 11-bit signed range, -1024..1023.
int32_t clamp_coefficient(int32_t v) { return std::clamp(v, -1024, 1023); }

// A signed pixel value as the byte the decoder outputs.
uint8_t pixel_byte(int32_t v, bool signed_output) {
    // Example: v = 200 clamps to 127 (0x7F), and unsigned output flips bit 7 to give 0xFF. v =
    // -128 gives 0x80 and then 0x00. The XOR shifts the signed range up by 128.
    const uint8_t b = static_cast<uint8_t>(std::clamp(v, -128, 127));
    return signed_output ? b : static_cast<uint8_t>(b ^ 0x80);
}

// out[j][i] = (sum over k of s[k][i] * in[k][j] + 4095) >> 13. Zero inputs are
// skipped: coded blocks are mostly zeros.
void idct_pass(const std::array<int32_t, 64>& s, const int32_t* in, int32_t* out) {
    // 64-bit accumulators hold the eight summed products of table entries and coefficients, so
    // large sums cannot overflow before the shift.
    int64_t acc[64] = {};
    for (int k = 0; k < 8; ++k) {
        const int32_t* row = &s[k * 8];
        for (int j = 0; j < 8; ++j) {
            const int64_t x = in[k * 8 + j];
            if (x == 0) continue;
            int64_t* a = &acc[j * 8];
            for (int i = 0; i < 8; ++i) a[i] += row[i] * x;
        }
    }
    // Adding 4095 before the shift rounds halves down. acc = 4097 gives 1, and acc = 4096 gives 0.
    for (int n = 0; n < 64; ++n) out[n] = static_cast<int32_t>((acc[n] + 4095) >> 13);
}

// 32-bit products that wrap as the hardware's do, then an arithmetic shift.
int32_t colour_term(uint32_t sum) { return static_cast<int32_t>(sum) >> 16; }

}  // namespace

// Channel 0 only accepts transfers from RAM, and only while the control register has set
// in_request.
bool Mdec::In::ready(bool to_ram) { return !to_ram && mdec->in_request; }

void Mdec::In::write(std::span<const uint32_t> words) {
    for (uint32_t w : words) mdec->write_data(w);
}

// Reading from the input side yields zeros.
void Mdec::In::read(std::span<uint32_t> words) { std::fill(words.begin(), words.end(), 0u); }

bool Mdec::Out::ready(bool to_ram) {
    if (!to_ram || !mdec->out_request) return false;
    const uint32_t bcr = mdec->dma.block_control(kOutChannel);
    // Transfers are only offered once the whole transfer can be filled. The low 16 bits of the
    // block control give the words per block, where 0 counts as 0x10000. When the channel control
    // field at bits 9-10 is 1, that is multiplied by the count in the high 16 bits. For example,
    // 0x00040020 gives 32 * 4 = 128 words.
    uint64_t size = (bcr & 0xFFFF) == 0 ? 0x10000 : (bcr & 0xFFFF);
    if (((mdec->dma.channel_control(kOutChannel) >> 9) & 3) == 1) size *= bcr >> 16;
    return mdec->available_words() >= std::max<uint64_t>(1, size);
}

void Mdec::Out::write(std::span<const uint32_t>) {}

void Mdec::Out::read(std::span<uint32_t> words) {
    Mdec& m = *mdec;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(m.available_words(), words.size()));
    std::copy_n(m.output.begin() + m.read_index, n, words.begin());
    m.read_index += n;
    m.consumed += n;
    // Once every written word is read, the list rewinds to the front.
    if (m.read_index == m.write_count) m.empty_output();
    std::fill(words.begin() + n, words.end(), 0u);
}

// reset() runs last, so the tables built or zeroed here survive. reset never touches the
// quantisation tables, the IDCT table, colour_tables or macroblocks.
Mdec::Mdec(Bus& bus, Scheduler& scheduler_, Dma& dma_) : scheduler(scheduler_), dma(dma_) {
    output.assign(kOutputWords, 0);
    scale_table = build_idct_table();
    bus.map_io({kBase, kSize, [this](uint32_t offset, int size) { return read_register(offset, size); },
                [this](uint32_t offset, uint32_t value, int size) { write_register(offset, value, size); }});
    dma.devices[kInChannel] = &in;
    dma.devices[kOutChannel] = &out;
    reset();
}

std::array<int32_t, 64> Mdec::build_idct_table() {
    std::array<int32_t, 64> t{};
    for (int n = 0; n < 8; ++n) t[n] = 23170 >> 3;
    for (int k = 1; k < 8; ++k) {
        for (int n = 0; n < 8; ++n) {
            const double c = 32768.0 * std::cos((2 * n + 1) * k * std::numbers::pi / 16.0);
            t[k * 8 + n] = static_cast<int32_t>(std::lround(c)) >> 3;
        }
    }
    return t;
}

int64_t Mdec::now() const { return scheduler.ctx.cycles; }

// --- Registers ---

uint32_t Mdec::read_register(uint32_t offset, int size) {
    // lane is the bit offset of the access inside the word. Offsets 4-7 read status, and 0-3 read
    // the next matured output word.
    const uint32_t lane = (offset & 3) * 8;
    const uint32_t mask = size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    if (offset >= 4) return (status() >> lane) & mask;
    const uint32_t word = available_words() > 0 ? output[read_index] : 0;
    // A word is consumed only by an access that reaches its top byte. Byte reads at offsets 0, 1
    // and 2 peek at the same word, and the read at offset 3 pops it. A halfword read pops at
    // offset 2.
    if (size >= 4 || lane + 8 * size >= 32) pop_word();
    return (word >> lane) & mask;
}

void Mdec::write_register(uint32_t offset, uint32_t value, int size) {
    uint32_t word = value;
    if (size < 4) {
        const uint32_t lane = (offset & 3) * 8;
        const uint32_t mask = (1u << (8 * size)) - 1;
        // Narrow writes merge into one accumulator until the top byte arrives, and only then does
        // the full word go out. For example, halfwords written at offsets 0 and 2 make one word.
        // The accumulator is shared by the data and control offsets.
        write_accumulator = (write_accumulator & ~(mask << lane)) | ((value & mask) << lane);
        if (lane + 8 * size < 32) return;
        word = write_accumulator;
        write_accumulator = 0;
    }
    if (offset >= 4) {
        write_control(word);
    } else {
        write_data(word);
    }
}

void Mdec::write_control(uint32_t word) {
    // Reset comes first so that the request bits of the same word survive it.
    if (word & kControlReset) reset();
    in_request = (word & kControlInRequest) != 0;
    out_request = (word & kControlOutRequest) != 0;
    if (in_request) dma.try_start(kInChannel);
    // Channel 1 is kicked only if some output has already matured. Otherwise output_step offers it
    // later.
    if (out_request && available_words() > 0) dma.try_start(kOutChannel);
}

void Mdec::reset() {
    // Cancelling the pending event keeps a stale release from reaching the DMA after the output is
    // discarded.
    if (output_event != 0) scheduler.cancel(output_event);
    output_event = 0;
    state = kIdle;
    have_dc = 0;
    remaining = 0;
    received = 0;
    block_index = 0;
    position = 0;
    read_index = 0;
    write_count = 0;
    releases.clear();
    depth = 0;
    signed_output = false;
    set_bit15 = false;
    release_cursor = 0;
    released = 0;
    produced = 0;
    consumed = 0;
    last_ready_time = 0;
    current_block = 4;
    status_count = 0;
    write_accumulator = 0;
}

uint32_t Mdec::status() {
    const uint32_t readable = available_words();
    uint32_t s = (status_count & 0xFFFF) | (current_block & 7) << 16 | uint32_t{set_bit15} << 23 |
                 uint32_t{signed_output} << 24 | (depth & 3) << 25;
    if (out_request && readable > 0) s |= kStatusOutReady;
    if (in_request) s |= kStatusInRequest;
    // Busy holds while a command takes parameters, and also while produced words are still
    // maturing.
    if (state != kIdle || (produced != consumed && now() < last_ready_time)) s |= kStatusBusy;
    if (readable == 0) s |= kStatusNoOutput;
    return s;
}

// --- Input ---

void Mdec::write_data(uint32_t word) {
    // A word that starts a command is not counted. Each word in the other states counts toward
    // remaining.
    switch (state) {
    case kIdle:
        start_command(word);
        return;
    case kMacroblocks:
        decode_halfword(word & 0xFFFF);
        decode_halfword(word >> 16);
        break;
    case kQuantTables: {
        // The first 16 words fill the luminance table and the next 16 fill the colour table.
        // received & 15 picks a group of four bytes, lowest byte first. A luminance-only upload
        // stops after 16 words.
        uint8_t* table = received < 16 ? luminance_table.data() : colour_table.data();
        for (int b = 0; b < 4; ++b) table[4 * (received & 15) + b] = static_cast<uint8_t>(word >> (8 * b));
        break;
    }
    case kScaleTable: {
        // Each word holds two signed halfwords, so 32 words fill all 64 entries. Each halfword is
        // sign-extended and then shifted like build_idct_table.
        const uint32_t k = 2 * received;
        scale_table[k] = static_cast<int16_t>(word & 0xFFFF) >> 3;
        scale_table[k + 1] = static_cast<int16_t>(word >> 16) >> 3;
        break;
    }
    default:
        return;
    }
    ++received;
    // The check compares before the decrement. With remaining = 3, the first word leaves 2 and
    // status 1, and the third word returns to idle with status 0xFFFF.
    if (remaining-- == 1) {
        state = kIdle;
        have_dc = 0;
        current_block = 4;
        status_count = 0xFFFF;
    } else {
        status_count = (remaining - 1) & 0xFFFF;
    }
}

void Mdec::start_command(uint32_t word) {
    // Bits 29-31 pick the command, and bits 25-28 set the output format for every later block. A
    // block-decode command with a zero count, or an unknown command, stays idle.
    depth = (word >> 27) & 3;
    signed_output = (word >> 26) & 1;
    set_bit15 = (word >> 25) & 1;
    received = 0;
    have_dc = 0;
    block_index = 0;
    current_block = 4;
    switch (word >> 29) {
    case 1:
        remaining = word & 0xFFFF;
        if (remaining != 0) {
            state = kMacroblocks;
            status_count = remaining - 1;
        } else {
            state = kIdle;
            status_count = 0xFFFF;
        }
        break;
    case 2:
        // Bit 0 asks for the colour table as well, doubling the upload to 32 words.
        colour_tables = (word & 1) != 0;
        remaining = colour_tables ? 32 : 16;
        state = kQuantTables;
        status_count = remaining - 1;
        break;
    case 3:
        remaining = 32;
        state = kScaleTable;
        status_count = 31;
        break;
    default:
        state = kIdle;
        remaining = 0;
        status_count = 0xFFFF;
        break;
    }
}

void Mdec::decode_halfword(uint32_t halfword) {
    // Shifting left by 22 puts bit 9 at the sign bit, so the low 10 bits become signed: 0x1FF
    // gives 511 and 0x3FF gives -1. The top 6 bits are either qscale or a run.
    const int32_t v = static_cast<int32_t>(halfword << 22) >> 22;
    // Both colour depths (kDepth24 and kDepth15 are 2 and 3) use the colour table for Cr and Cb.
    // Monochrome always uses luminance.
    const std::array<uint8_t, 64>& table =
        depth >= kDepth24 && block_index < 2 ? colour_table : luminance_table;
    if (have_dc == 0) {
        // The DC halfword carries qscale in its top bits. Its coefficient is the table entry
        // alone, with no qscale factor.
        if (halfword == kPadding) return;
        block.fill(0);
        qscale = halfword >> 10;
        position = 0;
        store(v * table[0], v);
        have_dc = 1;
        return;
    }
    // The top six bits skip that many zero coefficients. A halfword whose top bits are all set,
    // such as kPadding, adds 64 and always ends the block.
    position += (halfword >> 10) + 1;
    if (position >= 64) {
        decode();
        return;
    }
    // Example: qscale 2, v 3 and table entry 16 give (96 + 4) >> 3 = 12.
    store((static_cast<int32_t>(qscale) * v * table[position] + 4) >> 3, v);
    // The 64th coefficient completes the block at once; an end code that
    // follows it then arrives where a DC is expected and is skipped as padding.
    if (position == 63) decode();
}

void Mdec::store(int32_t value, int32_t v) {
    // With qscale 0, the raw value doubled goes to its natural index, bypassing both the table and
    // the zig-zag order.
    if (qscale != 0) {
        block[kZigZag[position]] = clamp_coefficient(value);
    } else {
        block[position] = clamp_coefficient(v * 2);
    }
}

void Mdec::decode() {
    // Clearing have_dc makes the next halfword a DC that starts a new block.
    have_dc = 0;
    if (depth < kDepth24) {
        idct(block, y[0]);
        output_mono();
        ++macroblocks;
        return;
    }
    // Colour blocks arrive as Cr, Cb, Y1-Y4. current_block then reports the next expected one, as
    // 4, 5 or 0-3.
    Block& target = block_index == 0 ? cr : block_index == 1 ? cb : y[block_index - 2];
    idct(block, target);
    if (++block_index == kBlocksPerMacroblock) {
        block_index = 0;
        output_colour();
        ++macroblocks;
    }
    current_block = block_index == 0 ? 4 : block_index == 1 ? 5 : block_index - 2;
}

void Mdec::idct(const Block& coefficients, Block& pixels) const {
    int32_t t[64];
    // Each pass writes its result transposed. The pair therefore computes S^T · C · S and leaves
    // the pixels row-major.
    idct_pass(scale_table, coefficients.data(), t);
    idct_pass(scale_table, t, pixels.data());
}

// --- Output ---

void Mdec::output_mono() {
    uint8_t bytes[64];
    for (int n = 0; n < 64; ++n) bytes[n] = pixel_byte(y[0][n], signed_output);
    uint32_t words[16];
    size_t count = 16;
    // 8-bit output sends 64 bytes as 16 words. 4-bit output packs each pair with the even pixel in
    // the low nibble, giving 32 bytes and 8 words.
    if (depth == kDepth8) {
        std::memcpy(words, bytes, sizeof bytes);
    } else {
        uint8_t packed[32];
        for (int k = 0; k < 32; ++k) packed[k] = static_cast<uint8_t>((bytes[2 * k + 1] & 0xF0) | (bytes[2 * k] >> 4));
        std::memcpy(words, packed, sizeof packed);
        count = 8;
    }
    schedule_output(std::span<const uint32_t>(words, count), 1);
}

void Mdec::output_colour() {
    uint8_t rgb[256][3];
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            // Each chroma sample covers 2x2 pixels. The quadrant picks y[0] for top-left, y[1]
            // top-right, y[2] bottom-left and y[3] bottom-right. Example: pixel (9, 3) reads c =
            // 33 and y[2][11].
            const int c = (i / 2) * 8 + j / 2;
            // Casting to unsigned makes the products wrap as 32-bit values. colour_term then
            // reinterprets the result as signed before shifting.
            const uint32_t r_chroma = static_cast<uint32_t>(cr[c]);
            const uint32_t b_chroma = static_cast<uint32_t>(cb[c]);
            const int32_t luma = y[(i >= 8 ? 2 : 0) + (j >= 8 ? 1 : 0)][(i & 7) * 8 + (j & 7)];
            const int32_t r = luma + colour_term(91881u * r_chroma + 32768u);
            const int32_t g = luma + colour_term(32768u - 22525u * b_chroma - 46812u * r_chroma);
            const int32_t b = luma + colour_term(116130u * b_chroma + 32768u);
            uint8_t* px = rgb[i * 16 + j];
            px[0] = pixel_byte(r, signed_output);
            px[1] = pixel_byte(g, signed_output);
            px[2] = pixel_byte(b, signed_output);
        }
    }
    uint32_t words[192];
    size_t count = 192;
    // 24-bit output is 256 pixels of three bytes, 192 words. 15-bit output keeps the top 5 bits of
    // each channel, red lowest, plus the optional bit 15, packed into 128 words.
    if (depth == kDepth24) {
        std::memcpy(words, rgb, sizeof rgb);
    } else {
        uint16_t halves[256];
        const uint16_t top = set_bit15 ? 0x8000 : 0;
        for (int p = 0; p < 256; ++p) {
            halves[p] = static_cast<uint16_t>((rgb[p][0] >> 3) | (rgb[p][1] >> 3) << 5 | (rgb[p][2] >> 3) << 10 | top);
        }
        std::memcpy(words, halves, sizeof halves);
        count = 128;
    }
    schedule_output(std::span<const uint32_t>(words, count), kBlocksPerMacroblock);
}

void Mdec::schedule_output(std::span<const uint32_t> words, int64_t blocks) {
    const uint64_t needed = uint64_t{write_count} + words.size();
    // When the appended words will not fit, unread words move to the front first. Records before
    // the cursor can go, because released already holds their total. The list doubles only if
    // compacting is not enough.
    if (output.size() < needed) {
        // Move the unread words to the front; matured release records are no
        // longer needed once their words are this far behind.
        std::copy(output.begin() + read_index, output.begin() + write_count, output.begin());
        write_count -= read_index;
        read_index = 0;
        releases.erase(releases.begin(), releases.begin() + static_cast<ptrdiff_t>(release_cursor));
        release_cursor = 0;
        const uint64_t compact_needed = uint64_t{write_count} + words.size();
        if (output.size() < compact_needed) output.resize(std::max<uint64_t>(output.size() * 2, compact_needed), 0);
    }
    std::copy(words.begin(), words.end(), output.begin() + write_count);
    write_count += static_cast<uint32_t>(words.size());

    // Batches queue behind each other. With now 1000 and last_ready_time 1200, a colour macroblock
    // matures at 1200 + 6 * 250 = 2700.
    const int64_t ready = std::max(now(), last_ready_time) + kBlockCycles * blocks;
    last_ready_time = ready;
    produced += words.size();
    releases.push_back({produced, ready});
    if (output_event == 0) schedule_next();
}

uint32_t Mdec::available_words() {
    const int64_t t = now();
    // Records are in time order, so the cursor stops at the first one not yet due. released takes
    // the cumulative total of the last matured record.
    while (release_cursor < releases.size() && releases[release_cursor].time <= t) {
        released = releases[release_cursor].total;
        ++release_cursor;
    }
    return static_cast<uint32_t>(released - consumed);
}

void Mdec::pop_word() {
    // Reads with nothing matured return the peeked word (or 0) without consuming anything.
    if (available_words() == 0) return;
    ++read_index;
    ++consumed;
    if (read_index == write_count) empty_output();
}

void Mdec::empty_output() {
    // released, produced and consumed keep running across the rewind. Only positions in the list
    // restart.
    read_index = 0;
    write_count = 0;
    release_cursor = 0;
    releases.clear();
}

void Mdec::schedule_next() {
    // Advancing the cursor first means the event is set for the earliest record still due, or not
    // set if none remains.
    available_words();
    if (release_cursor >= releases.size()) return;
    output_event = scheduler.schedule(releases[release_cursor].time, [this](int64_t t) { output_step(t); });
}

void Mdec::output_step(int64_t) {
    output_event = 0;
    if (out_request && available_words() > 0) dma.try_start(kOutChannel);
    // A new event is scheduled only if nothing during the DMA start already set output_event.
    if (output_event == 0) schedule_next();
}

// --- Save state ---

void Mdec::io(StateIo& io) {
    // The field order here is the section layout, so reading and writing must stay in step.
    StateSection section(io, "MDEC", 1, 1);
    io.flag(in_request);
    io.flag(out_request);
    io.u32(depth);
    io.flag(signed_output);
    io.flag(set_bit15);
    io.u32(current_block);
    io.u32(status_count);
    io.u32(state);
    io.u32(remaining);
    io.u32(received);
    io.flag(colour_tables);
    io.bytes(luminance_table.data(), 64);
    io.bytes(colour_table.data(), 64);
    for (int32_t& s : scale_table) io.i32(s);
    io.u32(write_accumulator);
    io.u32(have_dc);
    io.u32(block_index);
    io.u32(position);
    io.u32(qscale);
    for (int32_t& v : block) io.i32(v);
    for (int32_t& v : cr) io.i32(v);
    for (int32_t& v : cb) io.i32(v);
    for (Block& b : y) {
        for (int32_t& v : b) io.i32(v);
    }
    io.u64(macroblocks);

    const uint32_t unread = io.length(write_count - read_index, 4);
    if (io.reading()) {
        // On load, the unread words sit at the front of a list at least kOutputWords long, so
        // read_index and write_count restart at 0 and unread.
        output.assign(std::max(kOutputWords, unread), 0);
        read_index = 0;
        write_count = unread;
    }
    io.bytes(output.data() + read_index, size_t{unread} * 4);

    const uint32_t records = io.length(releases.size(), 16);
    if (io.reading()) releases.assign(records, Release{});
    for (Release& r : releases) {
        io.u64(r.total);
        io.i64(r.time);
    }
    io.u64(release_cursor);
    io.u64(released);
    io.u64(produced);
    io.u64(consumed);
    io.i64(last_ready_time);

    if (io.reading()) {
        if (release_cursor > releases.size()) throw StateError("MDEC: bad chunk index");
        if (depth > 3 || state > kScaleTable || current_block > 5 || have_dc > 1 ||
            block_index >= kBlocksPerMacroblock || position > 127 || qscale > 63) {
            throw StateError("MDEC: bad decoder position");
        }
        // A macroblock command can ask for up to 0xFFFF words, while table uploads have fixed
        // lengths.
        const uint32_t words_expected = state == kMacroblocks ? 0xFFFF
                                        : state == kQuantTables ? (colour_tables ? 32 : 16)
                                                                : 32;
        if (state != kIdle && (remaining == 0 || uint64_t{received} + remaining > words_expected)) {
            throw StateError("MDEC: bad words received");
        }
        // The release timeline must never make more words readable than the
        // output holds.
        bool counts_ok = consumed <= released && released <= produced && produced - consumed == unread;
        uint64_t previous = 0;
        for (size_t i = 0; i < releases.size() && counts_ok; ++i) {
            const uint64_t total = releases[i].total;
            // Totals must never decrease or exceed produced. Records the cursor has not passed
            // must not be below released.
            counts_ok = total >= previous && total <= produced && (i < release_cursor || total >= released);
            previous = total;
        }
        if (!counts_ok) throw StateError("MDEC: bad output counts");
    }
    // The pending output event is saved or restored through the scheduler with a factory for its
    // callback. Its time is then checked against the loaded timeline.
    scheduler.io_event(io, output_event, [this] { return [this](int64_t t) { output_step(t); }; });
    if (io.reading()) check_loaded_times();
}

// Output matures block by block from the moment it is made, so the release
// times can lie ahead of the clock by at most one colour macroblock per
// release still to come. A later time would keep the decoded words from the
// game for ever.
void Mdec::check_loaded_times() const {
    const uint64_t to_come = releases.size() - release_cursor;
    // Example: at clock 10000 with 2 records to come, no release may lie after 10000 + 1500 * 2 =
    // 13000.
    const int64_t latest = now() + kBlockCycles * kBlocksPerMacroblock * static_cast<int64_t>(to_come);
    bool ok = last_ready_time >= 0 && last_ready_time <= latest;
    int64_t previous = 0;
    for (const Release& r : releases) {
        ok = ok && r.time >= previous && r.time <= last_ready_time;
        previous = r.time;
    }
    const int64_t planned = scheduler.time_of(output_event);
    // A planned time of INT64_MAX is accepted. Any other planned time must not fall after
    // last_ready_time.
    ok = ok && (planned == INT64_MAX || planned <= last_ready_time);
    if (!ok) throw StateError("MDEC: bad release time");
}

}  // namespace zr4
