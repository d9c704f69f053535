// Disc index: fingerprint, sampling build, and the "disc.index" file.
#include "disc/disc_index.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "base/platform.h"

namespace zr4 {

namespace {

constexpr char kMagic[8] = {'Z', 'R', '4', 'D', 'I', 'D', 'X', '\0'};

void put_le(uint8_t* p, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

std::FILE* open_file(const std::filesystem::path& path, bool write) {
#ifdef _WIN32
    return _wfopen(path.c_str(), write ? L"wb" : L"rb");
#else
    return std::fopen(path.c_str(), write ? "wb" : "rb");
#endif
}

// Turns the UTF-8 path text into a path; false when it cannot be converted.
bool to_path(const std::string& text, std::filesystem::path& out) {
    if (text.empty() || !zr4app::is_valid_utf8(text)) return false;
    try {
        out = zr4app::path_from_utf8(text);
    } catch (...) {
        return false;
    }
    return true;
}

constexpr auto kOut = [] {
    std::array<uint64_t, 256> t{};
    for (int b = 0; b < 256; ++b) t[b] = window_out(static_cast<uint8_t>(b));
    return t;
}();

constexpr uint64_t kPrimeSquared = kWindowPrime * kWindowPrime;

struct Sample {
    uint32_t key;
    uint64_t offset;
};

}  // namespace

bool disc_fingerprint(DiscStream& stream, uint64_t& fingerprint) {
    const uint64_t n_total = stream.size();
    uint8_t size_bytes[8];
    put_le(size_bytes, n_total, 8);
    uint64_t hash = fnv1a64(kFnvBasis, size_bytes, 8);
    if (n_total != 0) {
        const uint64_t n = std::min<uint64_t>(n_total, 4096);
        const uint64_t step = (n_total - n) / 15;
        uint8_t block[4096];
        for (uint64_t k = 0; k < 16; ++k) {
            if (!stream.read(k * step, block, n)) return false;
            hash = fnv1a64(hash, block, n);
        }
    }
    fingerprint = hash;
    return true;
}

bool DiscIndex::build() {
    try {
        return build_samples();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool DiscIndex::build_samples() {
    const uint64_t total = stream->size();
    std::vector<Sample> samples;
    // Reserve for the expected number of samples, never beyond the cap that
    // bounds a build (the stream size comes from the image file).
    samples.reserve(static_cast<size_t>(std::min<uint64_t>(total / 400 + 16, kMaxBuildPairs)));

    // The buffer keeps the last 32 bytes of the previous chunk in front of
    // the current one, so the outgoing byte of every window is at hand.
    std::vector<uint8_t> buffer(kWindowBytes + kChunkBytes, 0);
    uint64_t h = 0;
    uint64_t position = 0;
    while (position < total) {
        const uint64_t length = std::min<uint64_t>(kChunkBytes, total - position);
        uint8_t* chunk = buffer.data() + kWindowBytes;
        if (!stream->read(position, chunk, length)) return false;
        // The buffer starts zero-filled and T[0] is 0, so the first 32
        // positions of the stream need no case of their own; buffer[i] is the
        // byte at e - 32. Two positions per step: the second hash is computed
        // from the first step's start (h*P^2 + ...), which halves the chain of
        // dependent multiplications.
        auto consider = [&](uint64_t e, uint64_t hash, uint64_t previous_hash, uint64_t g) {
            if (g < kSampleLimit && e >= kWindowBytes - 1 && hash != previous_hash &&
                samples.size() < kMaxBuildPairs)
                samples.push_back({static_cast<uint32_t>(g >> 20), e - (kWindowBytes - 1)});
        };
        uint64_t i = 0;
        for (; i + 2 <= length; i += 2) {
            const uint64_t d1 = chunk[i] - kOut[buffer[i]];
            const uint64_t d2 = chunk[i + 1] - kOut[buffer[i + 1]];
            const uint64_t h0 = h;
            const uint64_t h1 = h0 * kWindowPrime + d1;
            const uint64_t h2 = h0 * kPrimeSquared + (d1 * kWindowPrime + d2);
            h = h2;
            const uint64_t g1 = h1 * kSampleMix;
            const uint64_t g2 = h2 * kSampleMix;
            if ((g1 < kSampleLimit) | (g2 < kSampleLimit)) [[unlikely]] {
                consider(position + i, h1, h0, g1);
                consider(position + i + 1, h2, h1, g2);
            }
        }
        for (; i < length; ++i) {
            const uint64_t h0 = h;
            h = h * kWindowPrime + chunk[i] - kOut[buffer[i]];
            consider(position + i, h, h0, h * kSampleMix);
        }
        // Keep the last 32 bytes for the next chunk's outgoing bytes (a short
        // final chunk is the last one, so what moves then does not matter).
        std::memmove(buffer.data(), buffer.data() + length, kWindowBytes);
        position += length;
    }

    std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) {
        return a.key != b.key ? a.key < b.key : a.offset < b.offset;
    });
    std::vector<uint32_t> new_keys;
    std::vector<uint64_t> new_offsets;
    new_keys.reserve(samples.size());
    new_offsets.reserve(samples.size());
    uint32_t run = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        run = (i > 0 && samples[i].key == samples[i - 1].key) ? run + 1 : 0;
        if (run >= kMaxPerKey) continue;
        new_keys.push_back(samples[i].key);
        new_offsets.push_back(samples[i].offset);
    }
    keys = std::move(new_keys);
    offsets = std::move(new_offsets);
    return true;
}

bool DiscIndex::load(const std::string& path_text, uint64_t expected_fingerprint) {
    try {
        return load_file(path_text, expected_fingerprint);
    } catch (const std::exception&) {
        return false;
    }
}

bool DiscIndex::load_file(const std::string& path_text, uint64_t expected_fingerprint) {
    std::filesystem::path path;
    if (!to_path(path_text, path)) return false;
    std::error_code ec;
    const uint64_t file_size = std::filesystem::file_size(path, ec);
    if (ec || file_size < kHeaderBytes) return false;

    std::FILE* f = open_file(path, false);
    if (!f) return false;
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{f};

    uint8_t header[kHeaderBytes];
    if (std::fread(header, 1, kHeaderBytes, f) != kHeaderBytes) return false;
    if (std::memcmp(header, kMagic, 8) != 0) return false;
    if (get_le(header + 8, 4) != kVersion) return false;
    const uint64_t disc_size = get_le(header + 16, 8);
    if (disc_size != stream->size()) return false;
    if (get_le(header + 24, 8) != expected_fingerprint) return false;
    const uint64_t count = get_le(header + 32, 8);
    if (count > kMaxFileCount) return false;
    // The count is bounded above, so 12 * count cannot overflow; it is checked
    // against the bytes really present before anything is allocated.
    if (file_size != kHeaderBytes + 12 * count) return false;

    std::vector<uint32_t> new_keys(count);
    std::vector<uint64_t> new_offsets(count);
    std::vector<uint8_t> raw(static_cast<size_t>(std::min<uint64_t>(count, 65536)) * 8);
    // Keys, then offsets, read in pieces and converted from little-endian.
    for (int part = 0; part < 2; ++part) {
        const int width = part == 0 ? 4 : 8;
        uint64_t done = 0;
        while (done < count) {
            const uint64_t n = std::min<uint64_t>(count - done, 65536);
            if (std::fread(raw.data(), static_cast<size_t>(width), n, f) != n) return false;
            for (uint64_t i = 0; i < n; ++i) {
                const uint64_t v = get_le(raw.data() + i * width, width);
                if (part == 0)
                    new_keys[done + i] = static_cast<uint32_t>(v);
                else
                    new_offsets[done + i] = v;
            }
            done += n;
        }
    }
    for (uint64_t i = 1; i < count; ++i)
        if (new_keys[i] < new_keys[i - 1]) return false;
    for (uint64_t offset : new_offsets)
        if (offset >= disc_size) return false;

    keys = std::move(new_keys);
    offsets = std::move(new_offsets);
    return true;
}

void DiscIndex::save(const std::string& path_text, uint64_t fingerprint) const {
    std::filesystem::path path;
    if (!to_path(path_text, path)) return;
    try {
        const uint64_t count = keys.size();
        uint8_t header[kHeaderBytes] = {};
        std::memcpy(header, kMagic, 8);
        put_le(header + 8, kVersion, 4);
        put_le(header + 12, 0, 4);
        put_le(header + 16, stream->size(), 8);
        put_le(header + 24, fingerprint, 8);
        put_le(header + 32, count, 8);

        std::error_code ec;
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);

        // A name of its own for the temporary file, so that two writers of
        // the same index never write into one file.
        std::random_device random;
        std::filesystem::path temp = path;
        temp += ".tmp" + std::to_string(static_cast<uint32_t>(random())) +
                std::to_string(static_cast<uint32_t>(random()));

        std::FILE* f = open_file(temp, true);
        if (!f) return;
        bool ok = std::fwrite(header, 1, kHeaderBytes, f) == kHeaderBytes;
        std::vector<uint8_t> raw;
        for (int part = 0; part < 2 && ok; ++part) {
            const int width = part == 0 ? 4 : 8;
            uint64_t done = 0;
            while (ok && done < count) {
                const uint64_t n = std::min<uint64_t>(count - done, 65536);
                raw.resize(static_cast<size_t>(n) * width);
                for (uint64_t i = 0; i < n; ++i)
                    put_le(raw.data() + i * width, part == 0 ? keys[done + i] : offsets[done + i], width);
                ok = std::fwrite(raw.data(), 1, raw.size(), f) == raw.size();
                done += n;
            }
        }
        // Flushed, synced and checked after closing, so the rename never
        // puts a partly written file in place of a good one.
        ok = zr4app::finish_replacement_file(f, ok);
        if (ok) {
            std::filesystem::rename(temp, path, ec);
            if (!ec) return;
        }
        std::filesystem::remove(temp, ec);
    } catch (...) {
        // Save failures are silent: the next run rebuilds the index.
    }
}

std::unique_ptr<DiscIndex> DiscIndex::open(DiscStream* stream, const std::string& path) {
    if (!stream) return nullptr;
    std::unique_ptr<DiscIndex> index(new DiscIndex(stream));
    uint64_t fingerprint = 0;
    if (!disc_fingerprint(*stream, fingerprint)) return nullptr;
    if (!path.empty() && index->load(path, fingerprint)) return index;
    if (!index->build()) return nullptr;
    if (!path.empty()) index->save(path, fingerprint);
    return index;
}

}  // namespace zr4
