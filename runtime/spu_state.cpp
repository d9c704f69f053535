// The SPU's save state: "SPU0" with the "SPNZ" (noise) and "SPRV" (reverb)
// chunks. Every loaded address and index is checked before it is used, and
// so is every level, history value and timer that the mixing arithmetic
// takes to lie where the SPU itself keeps it.
#include <limits>
#include <string>

#include "runtime/scheduler.h"
#include "runtime/spu.h"
#include "runtime/spu_common.h"
#include "runtime/state_io.h"

namespace zr4 {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw StateError(std::string("SPU state has an invalid ") + what);
}

bool level_in_range(int32_t level) { return level >= Spu::kLevelMin && level <= Spu::kLevelMax; }

// An envelope counter is set back to 0 the moment its bit 15 comes up.
bool envelope_counter_in_range(uint32_t counter) { return counter < Spu::kEnvelopeCounterBit; }

void volume_io(StateIo& io, Spu::Volume& volume, const char* what) {
    io.u16(volume.reg);
    io.i32(volume.current);
    io.u32(volume.sweep_counter);
    if (io.reading()) {
        check(level_in_range(volume.current), what);
        check(envelope_counter_in_range(volume.sweep_counter), "volume sweep counter");
    }
}

}  // namespace

void Spu::noise_io(StateIo& io) {
    StateSection section(io, "SPNZ", 1, 1);
    io.u16(noise_level);
    io.i32(noise_counter);
    // The timer starts at 0 and each frame takes 4 to 7 from it; when that
    // leaves it below 0 it gets the refill, twice if once is not enough.
    if (io.reading()) check(noise_counter >= 0 && noise_counter < kNoiseTimerRefill, "noise counter");
}

void Spu::reverb_io(StateIo& io) {
    StateSection section(io, "SPRV", 1, 1);
    Reverb& r = reverb_state;
    io.u32(r.area_start);
    io.u32(r.area_address);
    io.u32(r.phase);
    io.bytes(r.input_left.data(), sizeof(r.input_left));
    io.bytes(r.input_right.data(), sizeof(r.input_right));
    io.bytes(r.output_left.data(), sizeof(r.output_left));
    io.bytes(r.output_right.data(), sizeof(r.output_right));
    io.u32(r.input_count);
    io.u32(r.output_count);
    if (io.reading()) {
        // The area must hold at least one sample, or its size would be 0.
        check(r.area_start < kRamSize && r.area_start % 8 == 0, "reverb area start");
        check(r.area_address >= r.area_start && r.area_address < kRamSize && r.area_address % 2 == 0,
              "reverb address");
        check(r.phase <= 1, "reverb phase");
        for (uint32_t i = 0; i < 128; ++i) {
            r.input_run_left[i] = r.input_left[i & 63];
            r.input_run_right[i] = r.input_right[i & 63];
        }
        for (uint32_t i = 0; i < 64; ++i) {
            r.output_run_left[i] = r.output_left[i & 31];
            r.output_run_right[i] = r.output_right[i & 31];
        }
        r.quiet_steps = 0;
    }
}

void Spu::io(StateIo& io) {
    StateSection section(io, "SPU0", 1, 1);
    const uint32_t ram_size = io.length(ram.size(), 1);
    if (io.reading() && ram_size != kRamSize) throw StateError("SPU state has a sound RAM of another size");
    io.bytes(ram.data(), ram.size());
    io.bytes(regs.data(), sizeof(regs));
    io.u32(transfer_address);
    io.u32(active_voices);
    io.u32(endx);
    for (Voice& voice : voices) {
        io.u32(voice.address);
        io.u32(voice.repeat_address);
        io.u32(voice.pitch_counter);
        io.bytes(voice.samples.data(), sizeof(voice.samples));
        io.i32(voice.adpcm_old);
        io.i32(voice.adpcm_older);
        io.u8(voice.block_flags);
        uint32_t phase = voice.adsr_phase;
        io.u32(phase);
        voice.adsr_phase = static_cast<uint8_t>(phase);
        io.i32(voice.adsr_level);
        io.u32(voice.adsr_counter);
        io.bytes(&voice.last_output, 2);
        volume_io(io, voice.volume_left, "voice volume");
        volume_io(io, voice.volume_right, "voice volume");
        if (io.reading()) {
            check(voice.address < kRamSize && voice.repeat_address < kRamSize, "voice address");
            check(voice.pitch_counter < kBlockSpan, "voice pitch counter");
            // The history holds decoded samples, which are clamped to 16 bits.
            check(voice.adpcm_old == spu::clamp16(voice.adpcm_old) &&
                      voice.adpcm_older == spu::clamp16(voice.adpcm_older),
                  "ADPCM history");
            check(phase <= kRelease, "envelope phase");
            check(level_in_range(voice.adsr_level), "envelope level");
            check(envelope_counter_in_range(voice.adsr_counter), "envelope counter");
        }
    }
    volume_io(io, main_volume_left, "main volume");
    volume_io(io, main_volume_right, "main volume");
    noise_io(io);
    reverb_io(io);
    io.u32(capture_index);
    io.i64(last_frame_time);
    io.u64(frames_generated);
    bool timed = scheduler != nullptr && scheduler->time_of(batch_event) != std::numeric_limits<int64_t>::max();
    io.flag(timed);
    if (io.reading()) {
        check(transfer_address < kRamSize, "transfer address");
        check(capture_index < kCaptureSamples, "capture index");
        reclassify = true;
        output.clear();
        if (timed && scheduler == nullptr)
            throw StateError("SPU state has timed generation but start() was not called");
        if (!timed) batch_event = 0;
    }
    if (timed) {
        scheduler->io_event(io, batch_event, [this] {
            return Scheduler::Callback([this](int64_t t) { batch_callback(t); });
        });
    }
    if (io.reading() && scheduler != nullptr) {
        // Frames are made up to the clock, never past it: a later time would
        // hold the output back until the clock got there. The next batch is
        // planned one batch after the last, which came at or before the clock.
        const int64_t now = scheduler_now();
        check(last_frame_time >= 0 && last_frame_time <= now, "frame time");
        check(!timed || scheduler->time_of(batch_event) <= now + kBatchCycles, "batch time");
    }
}

}  // namespace zr4
