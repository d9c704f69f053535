// Benchmark: module preparation of a generated game of a few hundred C
// sources with the real toolchain, with 1, 2 and 8 compile jobs. Each run
// starts from a fresh compiler cache (holding only the C library the linker
// needs), so no object is reused between runs. Prints the time of each run
// and the speed-up over one job.
//
// Usage: bench_prepare_jobs [function files]   (256 by default; 64 functions each)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "app/prepare/module_preparer.h"
#include "app/prepare/run_process.h"
#include "app/prepare/toolchain.h"
#include "tests/support/disc_maker.h"
#include "tests/support/psx_exe_writer.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kBase = 0x80010000u;
constexpr uint32_t kWordsPerFunction = 14;

uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, int32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (uint32_t(imm) & 0xFFFF);
}
uint32_t rtype(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t shamt, uint32_t funct) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (shamt << 6) | funct;
}
uint32_t jal(uint32_t target) { return (3u << 26) | ((target >> 2) & 0x03FFFFFF); }

// Functions that each do a little arithmetic and call two others, as a
// binary tree from the entry, so every function is reached through calls.
std::vector<uint8_t> generate_text(uint32_t functions) {
    enum : uint32_t { v0 = 2, v1 = 3, a0 = 4, a1 = 5, sp = 29, ra = 31 };
    std::vector<uint32_t> w;
    auto address = [](uint32_t f) { return kBase + f * kWordsPerFunction * 4; };
    for (uint32_t f = 0; f < functions; ++f) {
        w.push_back(itype(9, sp, sp, -8));                       // addiu sp, sp, -8
        w.push_back(itype(43, sp, ra, 4));                       // sw ra, 4(sp)
        w.push_back(itype(9, a0, v0, int32_t(f & 0x7FFF)));      // addiu v0, a0, f
        w.push_back(rtype(v0, a1, v0, 0, 33));                   // addu v0, v0, a1
        w.push_back(rtype(0, v0, v1, 2, 0));                     // sll v1, v0, 2
        w.push_back(rtype(v0, v1, v0, 0, 33));                   // addu v0, v0, v1
        for (uint32_t child : {2 * f + 1, 2 * f + 2}) {
            w.push_back(child < functions ? jal(address(child)) : 0);
            w.push_back(rtype(v0, 0, a0, 0, 33));                // addu a0, v0, zero (delay slot)
        }
        w.push_back(itype(35, sp, ra, 4));                       // lw ra, 4(sp)
        w.push_back(rtype(ra, 0, 0, 0, 8));                      // jr ra
        w.push_back(itype(9, sp, sp, 8));                        // addiu sp, sp, 8 (delay slot)
        w.push_back(0);
    }
    std::vector<uint8_t> bytes(w.size() * 4);
    for (size_t i = 0; i < w.size(); ++i) zr4test::put_le32(&bytes[i * 4], w[i]);
    return bytes;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void use_cache(const fs::path& dir) {
    setenv("ZIG_GLOBAL_CACHE_DIR", dir.c_str(), 1);
    setenv("ZIG_LOCAL_CACHE_DIR", dir.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t files = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 256;
    const uint32_t functions = files * 64;
    const auto toolchain = zr4setup::probe_toolchain(ZR4_TEST_TOOLCHAIN_DIR);
    if (!toolchain) {
        std::fprintf(stderr, "no toolchain at %s\n", ZR4_TEST_TOOLCHAIN_DIR);
        return 1;
    }
    zr4test::TempDir dir;

    // The game's disc.
    const std::vector<uint8_t> text = generate_text(functions);
    zr4test::PsxExeLayout layout;
    layout.pc = kBase;
    layout.text_addr = kBase;
    fs::create_directories(dir / "tree");
    zr4test::write_file(dir / "tree" / "SLUS_099.17", zr4test::make_psx_exe(layout, text));
    zr4test::write_text(dir / "tree" / "SYSTEM.CNF", "BOOT = cdrom:\\SLUS_099.17;1\r\n");
    std::string error;
    if (!zr4test::make_disc(dir / "tree", dir / "game.bin", error)) {
        std::fprintf(stderr, "cannot make the disc: %s\n", error.c_str());
        return 1;
    }
    char code_end[32];
    std::snprintf(code_end, sizeof code_end, "0x%08X", kBase + static_cast<uint32_t>(text.size()));
    const std::string config = std::string("[exe]\npath = \"SLUS_099.17\"\ncode_end = ") + code_end + "\n";

    // A compiler cache that holds the C library for linking and nothing of
    // the game: made by linking an empty module once.
    const fs::path cache_template = dir / "cache-template";
    use_cache(cache_template);
    {
        zr4test::write_text(dir / "empty.c", "int zr4_bench_empty;\n");
        std::atomic<bool> cancel{false};
        zr4setup::run_process(zr4setup::compile_command(*toolchain, zr4app::kHostOs, zr4app::kHostArch,
                                                        dir / "empty.c", dir / "empty.o"),
                              cancel);
        zr4test::write_text(dir / "empty.rsp", *zr4setup::response_file_text({dir / "empty.o"}, zr4app::kHostOs));
        zr4setup::run_process(zr4setup::link_command(*toolchain, zr4app::kHostOs, zr4app::kHostArch,
                                                     dir / "empty.so", dir.path(), dir / "empty.rsp"),
                              cancel);
    }

    std::printf("prepare_jobs: %u functions, host threads %u\n", functions, std::thread::hardware_concurrency());
    double one_job = 0;
    for (uint32_t jobs : {1u, 2u, 8u}) {
        const fs::path cache = dir / ("cache-" + std::to_string(jobs));
        fs::copy(cache_template, cache, fs::copy_options::recursive);
        use_cache(cache);

        std::atomic<uint64_t> compiles{0};
        zr4setup::ModulePreparer::Options o;
        o.base = dir / ("data-" + std::to_string(jobs));
        o.disc = dir / "game.cue";
        o.config_text = config;
        o.toolchain = *toolchain;
        o.build_id = "00000000bench" + std::to_string(100 + jobs);
        o.jobs = jobs;
        o.run_tool = [&compiles](const std::vector<std::string>& args, std::atomic<bool>& cancel) {
            ++compiles;
            return zr4setup::run_process(args, cancel);
        };
        o.hidden_tree = mipsloom::HiddenTree{0, 0, ""};
        zr4setup::ModulePreparer preparer(std::move(o));
        const auto start = std::chrono::steady_clock::now();
        const zr4setup::PrepareResult r = preparer.run();
        const double seconds = seconds_since(start);
        if (!r.ok) {
            std::fprintf(stderr, "jobs=%u failed: %s\n", jobs, r.message.c_str());
            return 1;
        }
        if (jobs == 1) one_job = seconds;
        // Compiler runs = sources + module entry; plus the link.
        std::printf("jobs=%u sources=%llu seconds=%.2f speedup=%.2f\n", jobs,
                    static_cast<unsigned long long>(compiles.load() - 2), seconds, one_job / seconds);
        std::fflush(stdout);
        fs::remove_all(cache);
    }
    return 0;
}
