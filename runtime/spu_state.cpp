// The SPU's save state: "SPU0" with the "SPNZ" (noise) and "SPRV" (reverb)
// chunks. Every loaded address and index is checked before it is used.
#include <limits>
#include <string>

#include "runtime/scheduler.h"
#include "runtime/spu.h"
#include "runtime/state_io.h"

namespace zr4 {

namespace {

void volume_io(StateIo& io, Spu::Volume& volume) {
    io.u16(volume.reg);
    io.i32(volume.current);
    io.u32(volume.sweep_counter);
}

void check(bool ok, const char* what) {
    if (!ok) throw StateError(std::string("SPU state has an invalid ") + what);
}

}  // namespace

void Spu::noise_io(StateIo& io) {
    StateSection section(io, "SPNZ", 1, 1);
    io.u16(noise_level);
    io.i32(noise_counter);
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
        volume_io(io, voice.volume_left);
        volume_io(io, voice.volume_right);
        if (io.reading()) {
            check(voice.address < kRamSize && voice.repeat_address < kRamSize, "voice address");
            check(voice.pitch_counter < kBlockSpan, "voice pitch counter");
            check(phase <= kRelease, "envelope phase");
        }
    }
    volume_io(io, main_volume_left);
    volume_io(io, main_volume_right);
    noise_io(io);
    reverb_io(io);
    io.u32(capture_index);
    io.i64(last_frame_time);
    io.u64(frames_generated);
    bool timed = scheduler != nullptr && scheduler->time_of(batch_event) != std::numeric_limits<int64_t>::max();
    io.flag(timed);
    if (io.reading()) {
        check(transfer_address < kRamSize, "transfer address");
        check(capture_index < 512, "capture index");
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
