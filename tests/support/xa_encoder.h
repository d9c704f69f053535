// A small XA-ADPCM encoder for test discs: 4-bit sound groups with filter 0
// (no prediction), so that every decoded sample is known exactly: a sample
// becomes the nearest multiple of its unit's step 2^(12 - shift), with the
// shift chosen per unit to cover the unit's peak.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zr4test {

constexpr uint8_t kXaStereo = 0x01;
constexpr uint8_t kXaHalfRate = 0x04;  // 18900 Hz instead of 37800 Hz

// Samples one sector holds per channel: 4032 mono, 2016 per channel stereo.
constexpr size_t xa_samples_per_sector(bool stereo) { return stereo ? 2016 : 4032; }

// The 2304 bytes of 18 sound groups from one sector's samples (left only for
// mono; missing samples count as 0).
std::vector<uint8_t> encode_xa_groups(const std::vector<int16_t>& left, const std::vector<int16_t>& right,
                                      bool stereo);

// What the decoder gives back for the same samples (filter 0, 4-bit).
std::vector<int16_t> xa_quantized(const std::vector<int16_t>& unit_samples);

// A whole raw XA audio sector (Mode 2 Form 2, submode audio + real-time) at
// `lba` with the given file, channel and coding byte around the groups.
std::vector<uint8_t> raw_xa_sector(uint32_t lba, uint8_t file, uint8_t channel, uint8_t coding,
                                   const std::vector<uint8_t>& groups);

// `sectors` XA sectors of a sine tone (amplitude `amplitude`) in the left
// channel, and in the right too when `right_too`; stereo, 37800 Hz.
std::vector<std::vector<uint8_t>> xa_tone_sectors(uint32_t first_lba, uint32_t sectors, double hz,
                                                  double amplitude, bool right_too, uint8_t file = 1,
                                                  uint8_t channel = 0);

}  // namespace zr4test
