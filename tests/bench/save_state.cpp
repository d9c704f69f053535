// Save-state figures of the host running the `tick` guest program: the time
// the main thread is held for a capture (the game's pause; target under
// 5 ms) and the worker thread's encode time (delta against the disc index,
// CRC-32, zstd) from the capture to the completion, for the program's memory
// as it is and for memory filled with disc data and noise. Also the container
// sizes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "disc/disc.h"
#include "runtime/host.h"
#include "runtime/machine.h"
#include "tests/support/disc_maker.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSaves = 12;

struct Figures {
    std::vector<double> capture_ms;  // from the host's "captured ... us" line
    std::vector<double> encode_ms;   // capture logged -> completion called
    size_t snapshot = 0;
    size_t container = 0;
};

void print_row(const char* what, std::vector<double> v) {
    if (v.empty()) {
        std::printf("  %-34s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    std::printf("  %-34s min %8.3f  median %8.3f  max %8.3f ms\n", what, v.front(), v[v.size() / 2], v.back());
}

// The disc's user data (the sectors' 2048-byte payloads), to fill memory with.
std::vector<uint8_t> disc_user_data(const std::string& cue) {
    std::vector<uint8_t> out;
    std::optional<psxdisc::Disc> disc = psxdisc::Disc::open(cue);
    if (!disc) return out;
    uint8_t sector[psxdisc::kRawSectorSize];
    for (uint32_t lba = 0; lba < disc->sector_count; ++lba) {
        if (!disc->read_raw_sector(lba, sector)) break;
        out.insert(out.end(), sector + psxdisc::kUserDataOffset, sector + psxdisc::kUserDataOffset + 2048);
    }
    return out;
}

bool measure(const std::string& dir, bool fill, Figures& f) {
    const std::string program = std::string(ZR4_TEST_GUEST_DIR) + "/tick";
    std::mutex mutex;
    Clock::time_point captured_at;
    zr4::host::Config config;
    config.disc_path = program + "/tick.cue";
    config.module_path = program + "/module/zr4game-00000000deadbeef.so";
    config.card_mode = 1;
    config.index_path = dir + "/cache/disc.index";
    config.log = [&](const std::string& line) {
        static const std::string captured = "save state: captured ";
        if (line.rfind(captured, 0) != 0) return;
        std::lock_guard<std::mutex> lock(mutex);
        captured_at = Clock::now();
        const size_t in = line.find(" bytes in ");
        f.snapshot = std::stoull(line.substr(captured.size()));
        f.capture_ms.push_back(std::stod(line.substr(in + 10)) / 1000.0);
    };
    std::string error;
    std::unique_ptr<zr4::host::Host> host = zr4::host::Host::create(config, error);
    if (!host) {
        std::fprintf(stderr, "cannot create the host: %s\n", error.c_str());
        return false;
    }
    host->start();

    const std::vector<uint8_t> disc = disc_user_data(config.disc_path);
    std::atomic<int> done{0};
    std::atomic<bool> busy{false};
    int asked = 0;
    uint64_t frames = 0;
    zr4::host::Host* h = host.get();
    const zr4::host::RunResult result = host->run([&](uint64_t) {
        ++frames;
        if (done.load() >= kSaves || frames > 2000000) throw zr4::host::StopRun{};
        if (busy.load() || asked >= kSaves) return;
        if (fill && !disc.empty()) {
            // Free memory between the program and its stack: 1 MiB of disc
            // data, then 512 KiB of noise.
            uint8_t* ram = h->machine->ctx().ram;
            for (uint32_t at = 0x80000; at < 0x180000; at += 2048)
                std::memcpy(ram + at, disc.data() + (at - 0x80000) % disc.size(), 2048);
            uint64_t s = 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(asked);
            for (uint32_t at = 0x180000; at < 0x200000 - 0x10000; at += 8) {
                s ^= s << 13;
                s ^= s >> 7;
                s ^= s << 17;
                std::memcpy(ram + at, &s, 8);
            }
        }
        ++asked;
        busy = true;
        h->save_state_async([&](std::vector<uint8_t> container, const std::string& e) {
            const Clock::time_point now = Clock::now();
            {
                std::lock_guard<std::mutex> lock(mutex);
                f.encode_ms.push_back(std::chrono::duration<double, std::milli>(now - captured_at).count());
                f.container = container.size();
            }
            if (!e.empty()) std::fprintf(stderr, "save failed: %s\n", e.c_str());
            ++done;
            busy = false;
        });
    });
    if (result.status != 0) {
        std::fprintf(stderr, "run ended with status %d: %s\n", result.status, result.message.c_str());
        return false;
    }
    return done.load() == kSaves;
}

}  // namespace

int main() {
    zr4test::TempDir dir;
    std::printf("save states of `tick`, %d saves each\n", kSaves);
    for (const bool fill : {false, true}) {
        Figures f;
        if (!measure(dir.path().string(), fill, f)) return 1;
        std::printf("%s: snapshot %.2f MiB, container %zu bytes\n",
                    fill ? "memory filled with 1 MiB of disc data and 512 KiB of noise" : "program memory as it is",
                    static_cast<double>(f.snapshot) / (1024.0 * 1024.0), f.container);
        print_row("main thread, capture (target < 5):", f.capture_ms);
        print_row("worker thread, encode:", f.encode_ms);
    }
    return 0;
}
