// Prints how many GTE commands per second the host executes for the two
// heaviest per-vertex commands: RTPT (three perspective transformations) and
// NCDT (three lit, depth-cued colours). Each command is preceded by the six
// register writes that load its three input vectors, as in game code.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "runtime/gte.h"
#include "runtime/precise_vertex_cache.h"

namespace {

using zr4::Gte;

// Flag bits for the command word: every case gets kSf, and only NCDT also gets kLm.
constexpr uint32_t kSf = 1u << 19;
constexpr uint32_t kLm = 1u << 10;

uint32_t pack(int lo, int hi) {
    // lo is masked to 16 bits so a negative value does not spill into hi, e.g. pack(-1, 2) =
    // 0x0002FFFF.
    return (static_cast<uint32_t>(hi) << 16) | (static_cast<uint32_t>(lo) & 0xFFFF);
}

// Nine entries go into five consecutive control registers starting at base: four hold pairs and
// the last holds m[8] alone.
void set_matrix(Gte& g, uint32_t base, const int m[9]) {
    g.write_ctrl(base + 0, pack(m[0], m[1]));
    g.write_ctrl(base + 1, pack(m[2], m[3]));
    g.write_ctrl(base + 2, pack(m[4], m[5]));
    g.write_ctrl(base + 3, pack(m[6], m[7]));
    g.write_ctrl(base + 4, static_cast<uint32_t>(m[8]));
}

void setup(Gte& g) {
    // A rotation of about 30 degrees around Y and X, a camera distance of
    // 0x1000 and a 320x240 screen.
    const int rt[9] = {3547, 0, 2048, 1024, 3547, -1774, -1774, 2048, 3072};
    set_matrix(g, Gte::RT11RT12, rt);
    g.write_ctrl(Gte::TRX, 0);
    g.write_ctrl(Gte::TRY, 0);
    g.write_ctrl(Gte::TRZ, 0x1000);
    // The offsets carry 16 fraction bits, so 160 << 16 places the screen centre at x 160 (and 120
    // at y).
    g.write_ctrl(Gte::OFX, 160u << 16);
    g.write_ctrl(Gte::OFY, 120u << 16);
    g.write_ctrl(Gte::H, 0x200);
    g.write_ctrl(Gte::DQA, static_cast<uint32_t>(-0x1000));
    g.write_ctrl(Gte::DQB, 0x1400000);
    const int llm[9] = {2896, 2896, 0, 0, 0, 4096, -2896, 0, 2896};
    set_matrix(g, Gte::L11L12, llm);
    const int lcm[9] = {4096, 2048, 0, 4096, 2048, 0, 4096, 2048, 1024};
    set_matrix(g, Gte::LR1LR2, lcm);
    g.write_ctrl(Gte::RBK, 0x200);
    g.write_ctrl(Gte::GBK, 0x200);
    g.write_ctrl(Gte::BBK, 0x300);
    g.write_ctrl(Gte::RFC, 0x400);
    g.write_ctrl(Gte::GFC, 0x300);
    g.write_ctrl(Gte::BFC, 0x800);
    g.write_data(Gte::RGBC, 0x30808080);
    g.write_data(Gte::IR0, 0x600);
}

// One input vector in the form the VXYn and VZn register pairs take it: x and y packed by pack, z
// in its own word.
struct Vec {
    uint32_t xy;
    uint32_t z;
};

double run(Gte& g, const std::vector<Vec>& in, uint32_t command, long iterations, uint64_t& sink) {
    const size_t n = in.size();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < iterations; ++i) {
        // Taking the modulus over n - 2 keeps k + 2 within the input; with 4096 vertices k stays
        // between 0 and 4093, and i = 1365 wraps to 4095 % 4094 = 1.
        const size_t k = static_cast<size_t>(i * 3) % (n - 2);
        g.write_data(Gte::VXY0, in[k].xy);
        g.write_data(Gte::VZ0, in[k].z);
        g.write_data(Gte::VXY1, in[k + 1].xy);
        g.write_data(Gte::VZ1, in[k + 1].z);
        g.write_data(Gte::VXY2, in[k + 2].xy);
        g.write_data(Gte::VZ2, in[k + 2].z);
        g.execute(command);
        // Folding SXY2 and RGB2 into sink keeps each command's results in use.
        sink += g.read_data(Gte::SXY2) ^ g.read_data(Gte::RGB2);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // The rate counts whole iterations, so the six register writes are included in each command's
    // time.
    return static_cast<double>(iterations) / took.count();
}

} // namespace

int main(int argc, char** argv) {
    // atol gives 0 for an argument that is not a number, and the check below then prints the usage
    // message and exits with 2.
    const long iterations = argc > 1 ? std::atol(argv[1]) : 5000000;
    if (iterations <= 0) {
        std::fprintf(stderr, "usage: %s [iterations]\n", argv[0]);
        return 2;
    }

    // Vertices of a sphere-ish cloud; for NCDT the same values serve as
    // normals (unit length 0x1000 in 4.12 fixed point).
    std::vector<Vec> positions;
    std::vector<Vec> normals;
    for (int i = 0; i < 4096; ++i) {
        // A golden-ratio angle step combined with acos of evenly spaced heights spreads the 4096
        // points over a sphere of radius 4096.
        const double a = i * 0.61803398875 * 6.283185307;
        const double b = std::acos(1.0 - 2.0 * (i + 0.5) / 4096.0);
        const int x = static_cast<int>(std::sin(b) * std::cos(a) * 4096.0);
        const int y = static_cast<int>(std::sin(b) * std::sin(a) * 4096.0);
        const int z = static_cast<int>(std::cos(b) * 4096.0);
        // Positions are scaled to a quarter (radius about 1024), while normals keep the full 4096
        // length.
        positions.push_back({pack(x / 4, y / 4), static_cast<uint32_t>(z / 4)});
        normals.push_back({pack(x, y), static_cast<uint32_t>(z)});
    }

    uint64_t sink = 0;
    struct Case {
        const char* name;
        uint32_t command;
        bool precise;
        const std::vector<Vec>* input;
    };
    const Case cases[] = {
        {"RTPT", kSf | Gte::RTPT, false, &positions},
        {"RTPT (precise geometry on)", kSf | Gte::RTPT, true, &positions},
        {"NCDT", kSf | kLm | Gte::NCDT, false, &normals},
    };
    std::printf("GTE command throughput, %ld commands each (6 register writes per command included)\n",
                iterations);
    for (const Case& c : cases) {
        // Each case gets a fresh Gte and cache, and the cache is attached only when the case asks
        // for precise geometry.
        Gte g;
        zr4::PreciseVertexCache cache;
        setup(g);
        if (c.precise) g.vertex_cache = &cache;
        // The warm-up result is discarded, but its outputs still go into sink.
        run(g, *c.input, c.command, iterations / 10, sink);  // warm-up
        const double per_second = run(g, *c.input, c.command, iterations, sink);
        std::printf("%-28s %8.2f million commands/s  (%6.1f ns per command, %d guest cycles)\n", c.name,
                    per_second / 1e6, 1e9 / per_second, Gte::command_cycles(c.command));
    }
    // Printing the checksum makes every command's output observable.
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink));
    return 0;
}
