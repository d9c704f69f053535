// The disc index: a sampled content index of the disc's user-data bytes, kept
// in "disc.index" ("ZR4DIDX") and used by the state codec (state_codec.h) to
// replace runs of a save state that also occur on the disc by references.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "disc/disc_views.h"

namespace zr4 {

// 32-byte window hash: H = x0*P^31 + ... + x31 (mod 2^64). It rolls by one
// byte as H' = H*P + incoming - kWindowOut[outgoing].
inline constexpr uint64_t kWindowPrime = 0x100000001B3ull;
inline constexpr uint32_t kWindowBytes = 32;
// kWindowOut[b] = b * P^32 mod 2^64.
inline constexpr uint64_t kWindowOutFactor = 0x0558B2E6A2F64081ull;

// Sample rule: G = H * kSampleMix is a sample when its top nine bits are zero;
// its key is (G >> 20) cut to 32 bits. One window in 512 on average.
inline constexpr uint64_t kSampleMix = 0x9E3779B97F4A7C15ull;
inline constexpr uint64_t kSampleLimit = 1ull << 55;

inline constexpr uint64_t window_out(uint8_t b) { return b * kWindowOutFactor; }
inline uint64_t window_hash(const uint8_t* bytes) {
    uint64_t h = 0;
    for (uint32_t i = 0; i < kWindowBytes; ++i) h = h * kWindowPrime + bytes[i];
    return h;
}
inline uint64_t window_roll(uint64_t h, uint8_t outgoing, uint8_t incoming) {
    return h * kWindowPrime + incoming - window_out(outgoing);
}
// True (with the key) when a window of hash h is a sample.
inline bool window_sample(uint64_t h, uint32_t& key) {
    const uint64_t g = h * kSampleMix;
    if (g >= kSampleLimit) return false;
    key = static_cast<uint32_t>(g >> 20);
    return true;
}

// FNV-1a 64 over bytes, continuing from `hash`.
inline constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull;
inline uint64_t fnv1a64(uint64_t hash, const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) hash = (hash ^ bytes[i]) * kWindowPrime;
    return hash;
}

// FNV-1a 64 over the stream size (8 bytes, little-endian) and 16 evenly
// spaced blocks of min(size, 4096) bytes from the first to the last. False
// when a read fails.
bool disc_fingerprint(DiscStream& stream, uint64_t& fingerprint);

class DiscIndex {
public:
    static constexpr uint32_t kVersion = 1;
    static constexpr uint64_t kHeaderBytes = 40;
    static constexpr uint64_t kMaxFileCount = 0x4000000;
    // Pairs collected by a build; later samples are dropped.
    static constexpr uint64_t kMaxBuildPairs = 0x800000;
    // At most this many entries share one key (the lowest offsets).
    static constexpr uint32_t kMaxPerKey = 4;
    static constexpr uint64_t kChunkBytes = 1u << 20;

    // An index over `stream` (not owned), loaded from `path` when that file
    // matches the disc, otherwise built and saved there (an empty path means
    // no file). Null when the disc cannot be fingerprinted or read.
    static std::unique_ptr<DiscIndex> open(DiscStream* stream, const std::string& path);

    // Fills keys and offsets from the whole stream.
    bool build();
    // Fills keys and offsets from the file when it passes every check;
    // otherwise leaves the index unchanged.
    bool load(const std::string& path, uint64_t expected_fingerprint);
    // Writes the file atomically; failures are silent (the next run rebuilds).
    void save(const std::string& path, uint64_t fingerprint) const;

    // The operation stream of `raw` against the disc (state_codec.cpp).
    std::vector<uint8_t> encode(std::span<const uint8_t> raw) const;

    DiscStream* stream = nullptr;
    std::vector<uint32_t> keys;     // ascending
    std::vector<uint64_t> offsets;  // parallel to keys; ascending within a key

private:
    explicit DiscIndex(DiscStream* s) : stream(s) {}
    bool build_samples();
    bool load_file(const std::string& path, uint64_t expected_fingerprint);
};

}  // namespace zr4
