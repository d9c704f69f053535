// SPU registers, the sound-RAM data port and DMA, key-on and key-off, the IRQ
// address and the voice classifier.
#include "runtime/spu.h"

#include "runtime/bus.h"
#include "runtime/irq.h"

namespace zr4 {

// Maps the register window onto the bus and installs this object as the device of DMA channel
// kDmaChannel, so guest loads, stores and DMA all reach the register and data-port methods below.
Spu::Spu(Bus& bus, IrqController& irq_, Dma& dma) : irq(irq_), ram(kRamSize, 0) {
    Bus::IoRange window;
    window.base = kBase;
    window.size = kSize;
    // A word access is two register accesses, low half first; a byte read
    // takes its half of the register; a byte write sets the whole register.
    window.read = [this](uint32_t offset, int size) -> uint32_t {
        // For example, a word read at offset 0x1AC returns register 0x1AC in bits 0-15 and
        // register 0x1AE in bits 16-31, while a byte read at 0x1AD returns bits 8-15 of register
        // 0x1AC.
        if (size == 4) return read_register(offset) | (static_cast<uint32_t>(read_register(offset + 2)) << 16);
        const uint32_t value = read_register(offset & ~1u);
        return size == 1 ? (value >> (8 * (offset & 1))) & 0xFF : value;
    };
    window.write = [this](uint32_t offset, uint32_t value, int size) {
        if (size == 4) {
            write_register(offset, static_cast<uint16_t>(value));
            write_register(offset + 2, static_cast<uint16_t>(value >> 16));
        } else {
            // The value is cut to 16 bits, so a byte write of 0x34 stores 0x0034 into the whole
            // register.
            write_register(offset & ~1u, static_cast<uint16_t>(value));
        }
    };
    bus.map_io(std::move(window));
    dma.devices[kDmaChannel] = this;
}

// The low six bits mirror the control register and the IRQ flag comes from the stored status word.
// Mode 2 adds 0x180 and mode 3 adds 0x280; for example, control 0x0020 gives mode 2 and status
// 0x01A0. Bit 0x800 is set once capture_index reaches half of kCaptureSamples.
uint16_t Spu::status() const {
    const uint16_t c = reg(kControl);
    uint16_t s = static_cast<uint16_t>((c & 0x3F) | (reg(kStatus) & kStatIrq));
    const int mode = (c >> 4) & 3;
    if (mode == 2) s |= 0x180;
    if (mode == 3) s |= 0x280;
    if (capture_index >= kCaptureSamples / 2) s |= 0x800;
    return s;
}

uint16_t Spu::read_register(uint32_t offset) {
    const uint32_t o = offset & 0x3FF;
    // Voice registers lie below 0x180 in 16-byte blocks, so o >> 4 picks the voice, and the
    // ADSR-level read returns the live level, not the stored word.
    if (o < 0x180 && (o & 0xF) == kAdsrLevel) return static_cast<uint16_t>(voices[o >> 4].adsr_level);
    if (o >= kCurrentVoiceVolumes && o < kCurrentVoiceVolumesEnd) {
        // Four bytes per voice, with bit 1 selecting the right channel: kCurrentVoiceVolumes + 6
        // reads voice 1's right volume.
        const Voice& voice = voices[(o - kCurrentVoiceVolumes) / 4];
        return static_cast<uint16_t>((o & 2) ? voice.volume_right.current : voice.volume_left.current);
    }
    switch (o & ~1u) {
        case kEndxLow: return static_cast<uint16_t>(endx);
        // Only 24 voices exist, so the high half holds just 8 bits.
        case kEndxHigh: return static_cast<uint16_t>((endx >> 16) & 0xFF);
        case kDataPort: return transfer_read();
        case kStatus: return status();
        case kCurrentMainLeft: return static_cast<uint16_t>(main_volume_left.current);
        case kCurrentMainRight: return static_cast<uint16_t>(main_volume_right.current);
        default: return reg(o);
    }
}

void Spu::write_register(uint32_t offset, uint16_t value) {
    const uint32_t o = offset & 0x3FE;
    uint16_t& stored = regs[o >> 1];
    if (o == kStatus) {
        // Read-only to the guest: the stored word keeps its IRQ flag.
        stored = static_cast<uint16_t>((value & ~kStatIrq) | (stored & kStatIrq));
        return;
    }
    // Every register but status keeps the raw written value, so reads through reg return it; the
    // side effects below come after the store.
    stored = value;
    if (o < 0x180) {
        Voice& voice = voices[o >> 4];
        switch (o & 0xF) {
            case kVolumeLeft: write_volume(voice.volume_left, value); break;
            case kVolumeRight: write_volume(voice.volume_right, value); break;
            case kAdsrLevel: voice.adsr_level = static_cast<int16_t>(value); break;
            // Addresses are in 8-byte units: 0x0100 gives byte address 0x800.
            case kRepeatAddress: voice.repeat_address = static_cast<uint32_t>(value) * 8; break;
            default: break;
        }
        return;
    }
    switch (o) {
        case kMainVolumeLeft: write_volume(main_volume_left, value); break;
        case kMainVolumeRight: write_volume(main_volume_right, value); break;
        case kKeyOnLow: key_on(value); break;
        case kKeyOnHigh: key_on(static_cast<uint32_t>(value & 0xFF) << 16); break;
        case kKeyOffLow: key_off(value); break;
        case kKeyOffHigh: key_off(static_cast<uint32_t>(value & 0xFF) << 16); break;
        case kReverbStart:
            reverb_state.area_start = static_cast<uint32_t>(value) * 8;
            reverb_state.area_address = reverb_state.area_start;
            break;
        case kTransferAddress: transfer_address = static_cast<uint32_t>(value) * 8; break;
        case kDataPort: transfer_write(value); break;
        case kControl:
            // Clearing the enable bit acknowledges a pending IRQ; setting it leaves the flag as it
            // is.
            if ((value & kCntIrqEnable) == 0) regs[kStatus >> 1] &= static_cast<uint16_t>(~kStatIrq);
            break;
        default: break;
    }
}

// The ADSR-level and volume registers set signed 16-bit levels.
static_assert(Spu::kLevelMin == std::numeric_limits<int16_t>::min() &&
              Spu::kLevelMax == std::numeric_limits<int16_t>::max());

void Spu::write_volume(Volume& volume, uint16_t value) {
    volume.reg = value;
    // Bits 0-14 are a signed volume, doubled; with bit 15 the sweep takes over.
    if ((value & 0x8000) == 0) volume.current = static_cast<int16_t>(static_cast<uint16_t>(value << 1));
}

// Checked against the IRQ address before the access; the halfword is little-endian and the address
// wraps with kRamMask.
uint16_t Spu::transfer_read() {
    check_irq_address(transfer_address);
    const uint16_t value =
        static_cast<uint16_t>(ram[transfer_address] | (ram[(transfer_address + 1) & kRamMask] << 8));
    transfer_address = (transfer_address + 2) & kRamMask;
    return value;
}

void Spu::transfer_write(uint16_t value) {
    check_irq_address(transfer_address);
    ram[transfer_address] = static_cast<uint8_t>(value);
    ram[(transfer_address + 1) & kRamMask] = static_cast<uint8_t>(value >> 8);
    transfer_address = (transfer_address + 2) & kRamMask;
}

// Each DMA word goes out as two halfwords, low half first, and each one advances the address by 2
// and is checked against the IRQ address.
void Spu::write(std::span<const uint32_t> words) {
    for (uint32_t w : words) {
        transfer_write(static_cast<uint16_t>(w));
        transfer_write(static_cast<uint16_t>(w >> 16));
    }
}

void Spu::read(std::span<uint32_t> words) {
    for (uint32_t& w : words) {
        const uint32_t low = transfer_read();
        w = low | (static_cast<uint32_t>(transfer_read()) << 16);
    }
}

void Spu::check_irq_address(uint32_t address) {
    if ((reg(kControl) & kCntIrqEnable) == 0 || (reg(kStatus) & kStatIrq) != 0) return;
    // The address is rounded down to even, so either byte of the target halfword matches. Only one
    // IRQ is raised until the flag is cleared.
    if (static_cast<uint32_t>(reg(kIrqAddress)) * 8 != (address & ~1u)) return;
    regs[kStatus >> 1] |= kStatIrq;
    irq.raise(0x200);
}

void Spu::check_irq_range(uint32_t start, uint32_t length) {
    if ((reg(kControl) & kCntIrqEnable) == 0 || (reg(kStatus) & kStatIrq) != 0) return;
    // The range is half-open, [start, start + length), and a length of 0 never fires. The 64-bit
    // sum keeps start + length from overflowing.
    const uint64_t target = static_cast<uint64_t>(reg(kIrqAddress)) * 8;
    if (target < start || target >= static_cast<uint64_t>(start) + length) return;
    regs[kStatus >> 1] |= kStatIrq;
    irq.raise(0x200);
}

void Spu::key_on(uint32_t mask) {
    mask &= 0xFFFFFF;
    if (mask == 0) return;
    // Catching up first means samples already due are produced with the voice state from before
    // the key-on.
    if (scheduler != nullptr) catch_up(scheduler_now());
    for (int v = 0; v < kVoices; ++v) {
        if ((mask & (1u << v)) == 0) continue;
        Voice& voice = voices[v];
        voice.address = static_cast<uint32_t>(voice_reg(v, kStartAddress)) * 8;
        voice.repeat_address = voice.address;
        voice.pitch_counter = 0;
        voice.samples.fill(0);
        voice.adpcm_old = voice.adpcm_older = 0;
        voice.adsr_phase = kAttack;
        voice.adsr_level = 0;
        voice.adsr_counter = 0;
        endx &= ~(1u << v);
        active_voices |= 1u << v;
        // The & 1 keeps every group at 0 or 1, the two entries of gains.
        groups[v] = classifier != nullptr ? classifier->classify(static_cast<uint32_t>(v)) & 1 : 0;
        decode_block(voice);
    }
}

void Spu::key_off(uint32_t mask) {
    mask &= 0xFFFFFF;
    if (mask == 0) return;
    if (scheduler != nullptr) catch_up(scheduler_now());
    for (int v = 0; v < kVoices; ++v) {
        if ((mask & (1u << v)) == 0) continue;
        Voice& voice = voices[v];
        // Voices already off stay off, but their active bits are cleared all the same.
        if (voice.adsr_phase != kOff) voice.adsr_phase = kRelease;
        voice.adsr_counter = 0;
    }
    active_voices &= ~mask;
}

void Spu::set_voice_classifier(VoiceClassifier* hook) {
    classifier = hook;
    // Marks the groups as stale; classify_all clears the mark and recomputes every voice's group.
    reclassify = true;
}

// Any group number maps to 0 or 1; for example, -1 selects gain 1.
void Spu::set_group_gain(int group, int32_t gain) { gains[static_cast<size_t>(group & 1)] = gain; }

void Spu::classify_all() {
    reclassify = false;
    for (int v = 0; v < kVoices; ++v)
        groups[v] = classifier != nullptr ? classifier->classify(static_cast<uint32_t>(v)) & 1 : 0;
}

}  // namespace zr4
