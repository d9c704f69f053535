// Disc index and state codec figures: the index build rate over a generated
// 700 MiB disc image (written to a temporary folder and deleted afterwards)
// with the process's peak memory, the reload time of the saved index, and the
// encode and decode times of a 2.3 MiB snapshot against that disc.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "disc/disc.h"
#include "disc/disc_index.h"
#include "disc/state_codec.h"
#include "tests/support/disc_maker.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double peak_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;  // kilobytes on Linux
}

struct Rng {
    uint64_t s;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    void fill(uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; i += 8) {
            const uint64_t v = next();
            std::memcpy(p + i, &v, std::min<size_t>(8, n - i));
        }
    }
};

// The user data as a byte stream over the raw sectors, as the host reads it.
class DiscBytes : public zr4::DiscStream {
public:
    explicit DiscBytes(psxdisc::Disc& d) : disc_(d) {}
    uint64_t size() override { return uint64_t(disc_.sector_count) * 2048; }
    bool read(uint64_t offset, uint8_t* data, uint64_t length) override {
        if (offset > size() || length > size() - offset) return false;
        uint8_t sector[2352];
        while (length > 0) {
            if (!disc_.read_raw_sector(static_cast<uint32_t>(offset / 2048), sector)) return false;
            const uint64_t in = offset % 2048;
            const uint64_t n = std::min<uint64_t>(2048 - in, length);
            std::memcpy(data, sector + 24 + in, n);
            data += n;
            offset += n;
            length -= n;
        }
        return true;
    }

private:
    psxdisc::Disc& disc_;
};

// Sector contents resembling a game disc: mostly packed (random-looking)
// data, some zero padding, and repeated tables.
void make_sector(uint32_t lba, Rng& rng, const std::vector<uint8_t>& table, uint8_t* data) {
    const uint32_t kind = lba % 64;
    if (kind < 4) {
        std::memset(data, 0, 2048);
    } else if (kind < 8) {
        std::memcpy(data, table.data() + (lba % 8) * 256, 2048);
    } else {
        rng.fill(data, 2048);
    }
}

}  // namespace

int main() {
    constexpr uint32_t kSectors = 700u * 1024 * 1024 / 2048;  // 700 MiB of user data
    zr4test::TempDir dir;
    const auto bin = dir / "big.bin";
    std::vector<uint8_t> table(4096);
    Rng(0x1234).fill(table.data(), table.size());

    std::printf("disc index: generating a %u-sector image (%.0f MiB of user data)...\n", kSectors,
                kSectors * 2048.0 / (1 << 20));
    {
        std::ofstream out(bin, std::ios::binary);
        Rng rng{0x9E3779B97F4A7C15ull};
        std::vector<uint8_t> data(2048);
        for (uint32_t lba = 0; lba < kSectors; ++lba) {
            make_sector(lba, rng, table, data.data());
            const auto raw = zr4test::raw_sector(lba, data.data());
            out.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
        }
        if (!out) {
            std::printf("disc index: cannot write the image\n");
            return 1;
        }
    }
    auto disc = psxdisc::Disc::open(bin);
    if (!disc) {
        std::printf("disc index: cannot open the image\n");
        return 1;
    }
    DiscBytes stream(*disc);
    const double disc_mib = stream.size() / double(1 << 20);
    const std::string index_path = (dir / "cache" / "disc.index").string();
    const double peak_before = peak_mib();

    auto start = std::chrono::steady_clock::now();
    auto index = zr4::DiscIndex::open(&stream, index_path);
    const double build_s = seconds_since(start);
    if (!index) {
        std::printf("disc index: build failed\n");
        return 1;
    }
    std::printf("build + save: %.2f s, %.0f MiB/s, %zu entries, file %.1f MiB\n", build_s, disc_mib / build_s,
                index->keys.size(), (40 + 12.0 * index->keys.size()) / (1 << 20));
    std::printf("peak memory: %.1f MiB before the build, %.1f MiB after it\n", peak_before, peak_mib());

    start = std::chrono::steady_clock::now();
    auto reloaded = zr4::DiscIndex::open(&stream, index_path);
    std::printf("reload from the file: %.1f ms (%s)\n", seconds_since(start) * 1000,
                reloaded && reloaded->keys == index->keys ? "same entries" : "DIFFERENT");
    reloaded.reset();

    // A 2.3 MiB snapshot: main memory holding code and data read from the
    // disc, zeroed and working areas, then VRAM and device state.
    std::vector<uint8_t> snapshot;
    Rng rng{77};
    std::vector<uint8_t> piece;
    while (snapshot.size() < 2 * 1024 * 1024) {
        const uint64_t n = 256 + rng.next() % 65536;
        switch (rng.next() % 4) {
            case 0:
            case 1: {  // disc bytes (executable, overlays, loaded files)
                const uint64_t at = rng.next() % (stream.size() - n);
                piece.resize(n);
                stream.read(at, piece.data(), n);
                break;
            }
            case 2: piece.assign(n, 0); break;
            default: piece.resize(n); rng.fill(piece.data(), n);
        }
        snapshot.insert(snapshot.end(), piece.begin(), piece.end());
    }
    snapshot.resize(2 * 1024 * 1024);
    piece.resize(300 * 1024);
    rng.fill(piece.data(), piece.size());
    snapshot.insert(snapshot.end(), piece.begin(), piece.end());

    start = std::chrono::steady_clock::now();
    const auto ops = index->encode(snapshot);
    const double encode_ms = seconds_since(start) * 1000;
    std::vector<uint8_t> decoded;
    std::string error;
    start = std::chrono::steady_clock::now();
    const bool ok = zr4::decode_with_disc(stream, ops, snapshot.size(), decoded, error);
    const double decode_ms = seconds_since(start) * 1000;
    std::printf("snapshot %.2f MiB: encoded to %.2f MiB in %.1f ms, decoded in %.1f ms (%s)\n",
                snapshot.size() / double(1 << 20), ops.size() / double(1 << 20), encode_ms, decode_ms,
                ok && decoded == snapshot ? "round trip ok" : error.empty() ? "MISMATCH" : error.c_str());
    std::printf("peak memory at the end: %.1f MiB\n", peak_mib());
    return ok && decoded == snapshot ? 0 : 1;
}
