// Benchmark: analysis plus source writing of a generated executable of 1 MiB
// and 20 overlays of 200 KiB that share one load address. Prints the time of
// each stage and the peak memory of the process.
//
// Usage: bench_recompile_large [output folder]   (a temporary folder by default)

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "recompiler/project.h"
#include "recompiler/source_writer.h"

namespace {

constexpr uint32_t kMainBase = 0x80010000u;
constexpr size_t kMainSize = 1u << 20;
constexpr uint32_t kOverlayBase = 0x80120000u;
constexpr size_t kOverlaySize = 200u * 1024u;
constexpr int kOverlays = 20;

uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, int32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (uint32_t(imm) & 0xFFFF);
}
uint32_t rtype(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t funct) {
    return (rs << 21) | (rt << 16) | (rd << 11) | funct;
}

// Game-like code: functions with a frame, arithmetic, stack and global
// loads and stores, forward and backward branches, calls to other functions
// of the segment and (for overlays) into the executable.
class CodeGenerator {
public:
    CodeGenerator(uint32_t base, size_t size, uint32_t seed) : base_(base), size_(size), rng_(seed) {}

    // Fills words with functions; calls go to starts chosen among `targets`
    // (plus the segment's own starts as they appear).
    std::vector<uint8_t> generate(const std::vector<uint32_t>& extern_targets) {
        std::vector<uint32_t> words;
        const size_t total = size_ / 4;
        // First pass: lay out function starts so calls can point forward.
        std::vector<uint32_t> starts;
        for (size_t at = 0; at + 64 < total;) {
            starts.push_back(base_ + uint32_t(at * 4));
            at += 24 + rng_() % 160;
        }
        for (size_t f = 0; f < starts.size(); ++f) {
            const size_t begin = (starts[f] - base_) / 4;
            const size_t end = f + 1 < starts.size() ? (starts[f + 1] - base_) / 4 : total;
            words.resize(begin, 0);
            emit_function(words, begin, end, starts, extern_targets);
        }
        words.resize(total, 0);
        std::vector<uint8_t> bytes(total * 4);
        for (size_t i = 0; i < total; ++i)
            for (int k = 0; k < 4; ++k)
                bytes[i * 4 + k] = uint8_t(words[i] >> (8 * k));
        return bytes;
    }

private:
    uint32_t reg() { return 2 + rng_() % 14; }  // v0 .. t7

    void emit_function(std::vector<uint32_t>& w, size_t begin, size_t end,
                       const std::vector<uint32_t>& starts, const std::vector<uint32_t>& externs) {
        const uint32_t frame = 24 + 8 * (rng_() % 8);
        w.push_back(itype(9, 29, 29, -int32_t(frame)));  // addiu sp,sp,-frame
        w.push_back(itype(43, 29, 31, int32_t(frame - 4)));  // sw ra
        const size_t body_end = end - 4;
        while (w.size() + 2 < body_end) {
            const unsigned pick = rng_() % 100;
            if (pick < 8 && !starts.empty()) {
                // jal to a function of this segment or of the executable.
                uint32_t target = starts[rng_() % starts.size()];
                if (!externs.empty() && rng_() % 3 == 0)
                    target = externs[rng_() % externs.size()];
                w.push_back((3u << 26) | ((target >> 2) & 0x03FFFFFF));
                w.push_back(rtype(reg(), reg(), 4, 33));  // addu a0 in the delay slot
            } else if (pick < 16) {
                // Forward branch within the function.
                const size_t room = body_end - w.size() - 2;
                const int32_t skip = int32_t(1 + rng_() % std::min<size_t>(room, 12));
                w.push_back(itype(5, reg(), 0, skip));  // bne r,zero
                w.push_back(0);
            } else if (pick < 19 && w.size() > begin + 6) {
                // Backward branch (a loop).
                const int32_t back = -int32_t(2 + rng_() % 4);
                w.push_back(itype(7, reg(), 0, back));  // bgtz
                w.push_back(itype(9, reg(), reg(), -1));
            } else if (pick < 40) {
                w.push_back(itype(35, 29, reg(), int32_t(4 * (rng_() % (frame / 4 - 1)))));  // lw from stack
            } else if (pick < 50) {
                w.push_back(itype(43, 29, reg(), int32_t(4 * (rng_() % (frame / 4 - 1)))));  // sw to stack
            } else if (pick < 55) {
                w.push_back(itype(15, 0, reg(), int32_t(0x8001 + rng_() % 16)));  // lui
            } else if (pick < 70) {
                w.push_back(itype(9, reg(), reg(), int32_t(rng_() % 200) - 100));  // addiu
            } else {
                static const uint32_t functs[] = {33, 35, 36, 37, 38, 42, 43};
                w.push_back(rtype(reg(), reg(), reg(), functs[rng_() % 7]));
            }
        }
        w.resize(body_end, 0);
        w.push_back(itype(35, 29, 31, int32_t(frame - 4)));  // lw ra
        w.push_back(itype(9, 29, 29, int32_t(frame)));       // addiu sp,sp,frame
        w.push_back(rtype(31, 0, 0, 8));                     // jr ra
        w.push_back(0);
    }

    uint32_t base_;
    size_t size_;
    std::mt19937 rng_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const bool own_folder = argc < 2;
    const fs::path out = own_folder ? fs::temp_directory_path() / ("zr4-bench-recompile-" +
                                                                    std::to_string(std::random_device{}()))
                                    : fs::path(argv[1]);

    mipsloom::Project project;
    mipsloom::Segment main_segment;
    main_segment.name = "MAIN";
    main_segment.base = kMainBase;
    main_segment.image = CodeGenerator(kMainBase, kMainSize, 1).generate({});
    main_segment.options.entries = {kMainBase};
    project.segments.push_back(std::move(main_segment));
    // Overlays call into the executable's first functions.
    const std::vector<uint32_t> main_targets = {kMainBase};
    for (int i = 0; i < kOverlays; ++i) {
        mipsloom::Segment overlay;
        overlay.name = "OVL" + std::to_string(i);
        overlay.base = kOverlayBase;
        overlay.image = CodeGenerator(kOverlayBase, kOverlaySize, 100 + uint32_t(i)).generate(main_targets);
        // The first quarter is the same library code in every overlay.
        const std::vector<uint8_t> shared = CodeGenerator(kOverlayBase, kOverlaySize / 4, 7).generate(main_targets);
        std::copy(shared.begin(), shared.end(), overlay.image.begin());
        overlay.options.entries = {kOverlayBase};
        project.segments.push_back(std::move(overlay));
    }
    std::printf("input: executable %zu KiB, %d overlays of %zu KiB at 0x%08X\n", kMainSize / 1024, kOverlays,
                kOverlaySize / 1024, kOverlayBase);

    const auto t0 = std::chrono::steady_clock::now();
    if (!project.analyze({})) {
        std::fputs("analysis failed\n", stderr);
        return 1;
    }
    const double analysis = seconds_since(t0);

    const auto t1 = std::chrono::steady_clock::now();
    mipsloom::Summary summary;
    std::string error;
    const bool ok = mipsloom::write_sources(project, out, {}, summary, error);
    const double writing = seconds_since(t1);
    if (own_folder) {
        std::error_code ec;
        fs::remove_all(out, ec);
    }
    if (!ok) {
        std::fprintf(stderr, "writing failed: %s\n", error.c_str());
        return 1;
    }

    std::printf("functions %zu, jump tables %zu, files %zu, functions with messages %zu, stale entries %zu\n",
                summary.functions, summary.jump_tables, summary.files, summary.functions_with_messages,
                summary.stale_entries);
    std::printf("analysis:       %.2f s\n", analysis);
    std::printf("source writing: %.2f s\n", writing);
    std::printf("total:          %.2f s (target under 10 s)\n", analysis + writing);
    std::printf("peak memory:    %.1f MiB (target under 1024 MiB)\n", double(peak_kib()) / 1024.0);
    return 0;
}
