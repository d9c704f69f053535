/*
 * Computes SHA-256 digests as 64 lowercase hex digits, either incrementally or in one call. Sha256
 * keeps the eight chaining words in hash_, a partly filled 64-byte block in block_, its fill count
 * in buffered_, and the running byte count in total_. update() feeds whole 64-byte blocks to
 * compress() and buffers any remainder. finish() pads the message, appends the bit length,
 * compresses the last block or two, and formats hash_. The free functions wrap one Sha256 around a
 * byte span, a string, or a file read in chunks.
 */
#include "app/prepare/sha256.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>

namespace zr4setup {

namespace {

// The 64 SHA-256 round constants; round i of compress adds kRoundConstants[i].
constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The chaining values every digest starts from; the constructor copies them into hash_.
constexpr uint32_t kInitialHash[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// 65536 bytes is 1024 whole blocks, so a full read with nothing buffered takes update's direct
// path and is never copied into block_.
constexpr size_t kFileChunk = 65536;

// n must be 1 to 31, because a shift by 32 is undefined; every caller passes a constant from 2 to
// 25.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

Sha256::Sha256() {
    std::memcpy(hash_, kInitialHash, sizeof(hash_));
    std::memset(block_, 0, sizeof(block_));
}

// Mixes one 64-byte block into hash_: it reads 16 words, expands them to 64, runs 64 rounds on
// copies of the eight words, then adds the results back.
void Sha256::compress(const uint8_t* p) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
        // Words are read big-endian: the bytes 01 02 03 04 give 0x01020304.
        w[i] = (uint32_t(p[4 * i]) << 24) | (uint32_t(p[4 * i + 1]) << 16) | (uint32_t(p[4 * i + 2]) << 8) |
               uint32_t(p[4 * i + 3]);
    }
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        // Unsigned wraparound gives the addition modulo 2^32 that the schedule needs; the rounds
        // below rely on it too.
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = hash_[0], b = hash_[1], c = hash_[2], d = hash_[3];
    uint32_t e = hash_[4], f = hash_[5], g = hash_[6], h = hash_[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const uint32_t ch = (e & f) ^ (~e & g);
        const uint32_t t1 = h + s1 + ch + kRoundConstants[i] + w[i];
        const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = s0 + maj;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The round results are added to the previous chaining values, not stored over them.
    hash_[0] += a;
    hash_[1] += b;
    hash_[2] += c;
    hash_[3] += d;
    hash_[4] += e;
    hash_[5] += f;
    hash_[6] += g;
    hash_[7] += h;
}

void Sha256::update(const void* bytes, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    // Counted before buffering, so total_ holds every byte passed in across all calls; finish
    // turns it into the bit length.
    total_ += length;
    while (length > 0) {
        // Whole blocks straight from the input when nothing is buffered.
        if (buffered_ == 0 && length >= 64) {
            compress(p);
            p += 64;
            length -= 64;
            continue;
        }
        // Example: with 60 bytes buffered and 10 given, 4 fill the block and it is compressed. The
        // next pass finds only 6 left, fewer than 64, so they are buffered.
        const size_t take = std::min<size_t>(length, 64 - buffered_);
        std::memcpy(block_ + buffered_, p, take);
        buffered_ += take;
        p += take;
        length -= take;
        if (buffered_ == 64) {
            compress(block_);
            buffered_ = 0;
        }
    }
}

// Can run only once, because it writes its padding into block_ and hash_.
std::string Sha256::finish() {
    const uint64_t bits = total_ * 8;
    // There is always room for the 0x80 byte, because update compresses the block and resets
    // buffered_ as soon as it reaches 64, so buffered_ is at most 63 here.
    block_[buffered_++] = 0x80;
    // The length needs bytes 56 to 63. With 55 bytes buffered, the 0x80 makes 56 and everything
    // fits in one block. With 56 buffered it makes 57, so this block is zero-filled and
    // compressed, and the length goes into an extra block of padding.
    if (buffered_ > 56) {
        std::memset(block_ + buffered_, 0, 64 - buffered_);
        compress(block_);
        buffered_ = 0;
    }
    std::memset(block_ + buffered_, 0, 56 - buffered_);
    // The bit count is stored big-endian in the last 8 bytes. total_ * 8 wraps for inputs of 2^61
    // bytes or more.
    for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    compress(block_);
    buffered_ = 0;

    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(64, '0');
    for (int i = 0; i < 8; ++i) {
        // Each word gives eight digits, most significant nibble first: 0x6a09e667 becomes
        // "6a09e667".
        for (int j = 0; j < 8; ++j) out[8 * i + j] = kDigits[(hash_[i] >> (28 - 4 * j)) & 0xF];
    }
    return out;
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
    Sha256 s;
    s.update(bytes.data(), bytes.size());
    return s.finish();
}

std::string sha256_hex(std::string_view text) {
    Sha256 s;
    s.update(text.data(), text.size());
    return s.finish();
}

bool sha256_file_hex(const std::filesystem::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    auto buffer = std::make_unique<char[]>(kFileChunk);
    Sha256 s;
    // A short last read sets eofbit and failbit, but gcount still reports the bytes it did read,
    // so they are hashed before the loop ends. A read at the exact end hashes 0 bytes, which
    // changes nothing.
    while (in) {
        in.read(buffer.get(), kFileChunk);
        s.update(buffer.get(), static_cast<size_t>(in.gcount()));
    }
    // A clean end sets eofbit; a read error (a folder, an I/O error) does not.
    if (in.bad() || !in.eof()) return false;
    // out is assigned only on success, so on failure it keeps whatever it held.
    out = s.finish();
    return true;
}

}  // namespace zr4setup
