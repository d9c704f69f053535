/*
 * Decodes XA-ADPCM sectors and converts them to 44100 Hz stereo. push_sector decodes into a reused
 * scratch buffer and feeds each frame to resample, which pushes 7 interpolated frames into the
 * ring for every 6 inputs. next_frame pops a frame and applies the controller's mute bit and
 * volume matrix. The predictor state in old and older and the resampler's history, counter and
 * phase carry over between sectors and are saved by io.
 */
#include "runtime/xa_decoder.h"

#include <algorithm>

#include "runtime/state_io.h"

namespace zr4 {

namespace {

// Prediction weights in 1/64ths, indexed by filter number; the filter comes from two bits, so only
// the first four entries are reached.
constexpr int32_t kK0[5] = {0, 60, 115, 98, 122};
constexpr int32_t kK1[5] = {0, 0, -52, -55, -60};

constexpr size_t kGroups = 18;
constexpr size_t kGroupBytes = 128;
// The 18 groups of 128 bytes begin at sector offset 24; each group holds its parameter bytes from
// offset 4 and 28 four-byte sample words from offset 16.
constexpr size_t kFirstGroup = 24;
constexpr size_t kSamplesPerUnit = 28;

int16_t clamp16(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

}  // namespace

const int16_t XaDecoder::kZigzag[7][29] = {
    {0, 0, 0, 0, 0, -0x0002, +0x000A, -0x0022, +0x0041, -0x0054, +0x0034, +0x0009, -0x010A, +0x0400, -0x0A78,
     +0x234C, +0x6794, -0x1780, +0x0BCD, -0x0623, +0x0350, -0x016D, +0x006B, +0x000A, -0x0010, +0x0011, -0x0008,
     +0x0003, -0x0001},
    {0, 0, 0, -0x0002, 0, +0x0003, -0x0013, +0x003C, -0x004B, +0x00A2, -0x00E3, +0x0132, -0x0043, -0x0267, +0x0C9D,
     +0x74BB, -0x11B4, +0x09B8, -0x05BF, +0x0372, -0x01A8, +0x00A6, -0x001B, +0x0005, +0x0006, -0x0008, +0x0003,
     -0x0001, 0},
    {0, 0, -0x0001, +0x0003, -0x0002, -0x0005, +0x001F, -0x004A, +0x00B3, -0x0192, +0x02B1, -0x039E, +0x04F8,
     -0x05A6, +0x7939, -0x05A6, +0x04F8, -0x039E, +0x02B1, -0x0192, +0x00B3, -0x004A, +0x001F, -0x0005, -0x0002,
     +0x0003, -0x0001, 0, 0},
    {0, -0x0001, +0x0003, -0x0008, +0x0006, +0x0005, -0x001B, +0x00A6, -0x01A8, +0x0372, -0x05BF, +0x09B8, -0x11B4,
     +0x74BB, +0x0C9D, -0x0267, -0x0043, +0x0132, -0x00E3, +0x00A2, -0x004B, +0x003C, -0x0013, +0x0003, 0, -0x0002,
     0, 0, 0},
    {-0x0001, +0x0003, -0x0008, +0x0011, -0x0010, +0x000A, +0x006B, -0x016D, +0x0350, -0x0623, +0x0BCD, -0x1780,
     +0x6794, +0x234C, -0x0A78, +0x0400, -0x010A, +0x0009, +0x0034, -0x0054, +0x0041, -0x0022, +0x000A, -0x0001, 0,
     +0x0001, 0, 0, 0},
    {+0x0002, -0x0008, +0x0010, -0x0023, +0x002B, +0x001A, -0x00EB, +0x027B, -0x0548, +0x0AFA, -0x16FA, +0x53E0,
     +0x3C07, -0x1249, +0x080E, -0x0347, +0x015B, -0x0044, -0x0017, +0x0046, -0x0023, +0x0011, -0x0005, 0, 0, 0, 0,
     0, 0},
    {-0x0005, +0x0011, -0x0023, +0x0046, -0x0017, -0x0044, +0x015B, -0x0347, +0x080E, -0x1249, +0x3C07, +0x53E0,
     -0x16FA, +0x0AFA, -0x0548, +0x027B, -0x00EB, +0x001A, +0x002B, -0x0023, +0x0010, -0x0008, +0x0002, 0, 0, 0, 0,
     0, 0},
};

XaDecoder::XaDecoder(Cdrom* controller_) : controller(controller_) {
    // Capacities match the most samples a sector yields: 18 groups * 8 units * 28 = 4032 for 4-bit
    // mono, and half that per channel in stereo.
    scratch_.left.reserve(4032);
    scratch_.right.reserve(2016);
}

void XaDecoder::decode_sector(const uint8_t* sector, Decoded& out) {
    const uint8_t coding = sector[19];
    out.stereo = (coding & 0x01) != 0;
    out.half_rate = (coding & 0x04) != 0;
    const bool eight_bit = (coding & 0x10) != 0;
    out.left.clear();
    out.right.clear();
    const int units = eight_bit ? 4 : 8;
    for (size_t g = 0; g < kGroups; ++g) {
        const uint8_t* group = sector + kFirstGroup + g * kGroupBytes;
        for (int u = 0; u < units; ++u) {
            const uint8_t param = group[4 + u];
            int shift = param & 0x0F;
            if (shift > 12) shift = 9;
            const int filter = (param >> 4) & 3;
            // In stereo the even units feed the left channel and the odd units the right; in mono
            // every unit goes to the left.
            const int ch = (out.stereo && (u & 1)) ? 1 : 0;
            std::vector<int16_t>& list = ch == 1 ? out.right : out.left;
            int32_t o = old[ch];
            int32_t oo = older[ch];
            for (size_t i = 0; i < kSamplesPerUnit; ++i) {
                int32_t s;
                if (eight_bit) {
                    s = static_cast<int16_t>(static_cast<int8_t>(group[16 + 4 * i + u]) * 256);
                } else {
                    const uint8_t b = group[16 + 4 * i + u / 2];
                    const int nibble = (u & 1) ? (b >> 4) : (b & 0x0F);
                    s = static_cast<int16_t>(static_cast<uint16_t>(nibble << 12));
                }
                // Samples sit in the top bits of a 16-bit value, so this arithmetic shift scales
                // them; nibble 0x8 becomes -32768 and, with shift 12, -8.
                s >>= shift;
                // Rounded prediction from the two previous outputs; with filter 1, o = 640 and oo
                // = 0, it adds (60 * 640 + 32) >> 6 = 600.
                s += (kK0[filter] * o + kK1[filter] * oo + 32) >> 6;
                s = clamp16(s);
                oo = o;
                o = s;
                list.push_back(static_cast<int16_t>(s));
            }
            old[ch] = o;
            older[ch] = oo;
        }
    }
}

void XaDecoder::resample(int16_t left, int16_t right) {
    // Per channel, a 32-entry circular buffer indexed by the low five bits of counter, so counter
    // may wrap freely.
    history[0][counter & 31] = left;
    history[1][counter & 31] = right;
    ++counter;
    // phase counts down from 6, so 7 outputs follow every sixth input: 37800 * 7 / 6 = 44100.
    if (--phase > 0) return;
    phase = 6;
    for (const auto& row : kZigzag) {
        int32_t out[2];
        for (int ch = 0; ch < 2; ++ch) {
            int32_t sum = 0;
            // Each product is divided by 32768 on its own, truncating toward zero, before the sum
            // is taken.
            for (uint32_t m = 0; m < 29; ++m) sum += history[ch][(counter - 1 - m) & 31] * row[m] / 32768;
            out[ch] = clamp16(sum);
        }
        ring.push(static_cast<int16_t>(out[0]), static_cast<int16_t>(out[1]));
    }
}

void XaDecoder::push_sector(const uint8_t* sector) {
    decode_sector(sector, scratch_);
    const std::vector<int16_t>& left = scratch_.left;
    const std::vector<int16_t>& right = scratch_.stereo ? scratch_.right : scratch_.left;
    const size_t n = left.size();
    for (size_t i = 0; i < n; ++i) {
        resample(left[i], right[i]);
        // Half-rate sectors feed each sample twice, raising 18900 Hz to the 37800 Hz the resampler
        // expects.
        if (scratch_.half_rate) resample(left[i], right[i]);
    }
    ++sectors;
}

bool XaDecoder::next_frame(int16_t& left, int16_t& right) {
    int16_t l = 0;
    int16_t r = 0;
    if (!ring.pop(l, r)) {
        left = right = 0;
        return false;
    }
    // Muting still consumes the frame and returns true, so the ring keeps draining at the SPU's
    // pace.
    if (controller != nullptr && controller->adpcm_mute) {
        left = right = 0;
        return true;
    }
    // 0x80 is unity gain given the shift by 7, so with no controller frames pass unchanged;
    // entries 0 to 3 weigh left to left, left to right, right to left and right to right.
    int32_t ll = 0x80, lr = 0, rl = 0, rr = 0x80;
    if (controller != nullptr) {
        ll = controller->volume[0];
        lr = controller->volume[1];
        rl = controller->volume[2];
        rr = controller->volume[3];
    }
    left = clamp16((l * ll + r * rl) >> 7);
    right = clamp16((l * lr + r * rr) >> 7);
    return true;
}

void XaDecoder::io(StateIo& io) {
    StateSection section(io, "XADC", 1, 1);
    for (int32_t* v : {&old[0], &old[1], &older[0], &older[1]}) {
        io.i32(*v);
        // The history holds decoded samples, which are clamped to 16 bits;
        // the filter's products assume them so.
        if (io.reading() && *v != clamp16(*v)) throw StateError("save state has an invalid XA decoder history");
    }
    io.bytes(history[0].data(), sizeof history[0]);
    io.bytes(history[1].data(), sizeof history[1]);
    io.u32(counter);
    io.i32(phase);
    // resample resets phase to 6 when it reaches zero, so between calls it always lies in 1 to 6.
    if (io.reading() && (phase < 1 || phase > 6)) throw StateError("save state has an invalid XA resampler phase");
    io.u64(sectors);
    ring.io(io);
}

}  // namespace zr4
