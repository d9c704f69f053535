// Prints the cost of function lookups: the main executable, a verified
// overlay (probe words only), both answered by the dispatch cache, and
// choosing an overlay afresh (code hash);
// then the same lookups with the seven overrides of the built-in
// configuration installed, and a lookup that finds one of them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <toml++/toml.h>

#include "recompiler/project.h"
#include "runtime/dispatch.h"
#include "runtime/machine.h"

namespace {

void fn_a(RecompContext* ctx) { ctx->r[2] = 1; }
void fn_b(RecompContext* ctx) { ctx->r[2] = 2; }

// The best of twenty batches of n / 20 calls, which keeps other load on
// the machine out of the figure.
template <typename F>
double ns_per_call(int n, F&& body) {
    // Each batch is n / 20 calls and the loop runs while a whole batch still fits, so it makes
    // twenty batches when n divides by 20; for n = 20000 that is twenty batches of 1000, with body
    // receiving the indices 0 to 19999 in order.
    const int batch = n / 20;
    double best = 1e30;
    for (int first = 0; first + batch <= n; first += batch) {
        const auto start = std::chrono::steady_clock::now();
        // The running index goes to the body, so a lambda can step through a different address on
        // each call rather than repeating one lookup.
        for (int i = first; i < first + batch; ++i) body(i);
        const auto end = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(end - start).count() / batch);
    }
    return best;
}

}  // namespace

int main() {
    constexpr uint32_t kSlot = 0x80100000;
    constexpr uint32_t kCodeBytes = 0x10000;
    std::vector<RecompFuncEntry> main_funcs, ovl_funcs;
    // 4096 entries spaced 0x40 apart fill exactly the 0x40000 bytes that row 0 declares for MAIN.
    for (uint32_t i = 0; i < 4096; ++i) main_funcs.push_back({0x80010000 + i * 0x40, fn_a});
    // 1024 entries spaced 0x40 apart fill exactly the kCodeBytes (0x10000) of the overlay row.
    for (uint32_t i = 0; i < 1024; ++i) ovl_funcs.push_back({kSlot + i * 0x40, fn_b});
    std::vector<RecompProbe> probes;
    // Eight probes, one every 0x1000 bytes from the slot start, each expecting the word 0x1000 +
    // i.
    for (uint32_t i = 0; i < 8; ++i) probes.push_back({kSlot + i * 0x1000, 0x1000u + i});
    const RecompRange range{kSlot, kSlot + kCodeBytes};

    std::vector<RecompSegment> rows(2);
    rows[0] = {"MAIN", 0x80010000, 0x40000, 0, main_funcs.data(), 4096, nullptr, 0, nullptr, 0,
               zr4::kFnvOffsetBasis, nullptr, 0, nullptr};
    rows[1] = {"OVL", kSlot, kCodeBytes, 0, ovl_funcs.data(), 1024, probes.data(), 8, &range, 1, 0,
               nullptr, 0, nullptr};
    zr4::Machine m(rows);
    // Guest RAM is indexed by the address masked with 0x1FFFFF, so kSlot 0x80100000 lands at
    // offset 0x100000; the probe words are stored there so that they match the overlay's probes.
    for (const RecompProbe& p : probes) std::memcpy(m.bus.ram.data() + (p.address & 0x1FFFFF), &p.word, 4);
    // The hash is taken after the probe words are written, so it covers them along with the rest
    // of the 0x10000 bytes.
    rows[1].code_hash = zr4::fnv1a32(m.bus.ram.data() + (kSlot & 0x1FFFFF), kCodeBytes);

    // The volatile sink makes every lookup result be used, so the timed loops cannot be dropped.
    volatile uintptr_t sink = 0;
    const double main_ns = ns_per_call(2000000, [&](int i) {
        // i & 4095 walks all 4096 main entries in turn, e.g. i = 4097 gives entry 1 at 0x80010040.
        sink = sink + reinterpret_cast<uintptr_t>(m.lookup(0x80010000 + (i & 4095) * 0x40));
    });
    const double overlay_ns = ns_per_call(2000000, [&](int i) {
        sink = sink + reinterpret_cast<uintptr_t>(m.lookup(kSlot + (i & 1023) * 0x40));
    });
    const double choose_ns = ns_per_call(20000, [&](int) {
        // Invalidating the first four bytes of the slot before each lookup means each lookup has
        // to choose the overlay again instead of reusing the earlier answer.
        m.invalidate_range(kSlot, 4);
        sink = sink + reinterpret_cast<uintptr_t>(m.lookup(kSlot));
    });
    std::printf("lookup main executable: %.1f ns\n", main_ns);
    std::printf("lookup verified overlay (8 probes): %.1f ns\n", overlay_ns);
    std::printf("choose overlay (8 probes + %u-byte code hash): %.1f ns\n", kCodeBytes, choose_ns);

    const toml::table config = toml::parse(mipsloom::builtin_game_config());
    std::vector<uint32_t> overridden;
    if (const toml::array* list = config["dispatch"]["functions"].as_array())
        for (const toml::node& node : *list) overridden.push_back(mipsloom::config_number(&node));
    // Every listed address gets fn_a as its override.
    for (uint32_t address : overridden) m.set_override(address, fn_a);
    const double main_with_ns = ns_per_call(2000000, [&](int i) {
        sink = sink + reinterpret_cast<uintptr_t>(m.lookup(0x80010000 + (i & 4095) * 0x40));
    });
    const double overlay_with_ns = ns_per_call(2000000, [&](int i) {
        sink = sink + reinterpret_cast<uintptr_t>(m.lookup(kSlot + (i & 1023) * 0x40));
    });
    const double hit_ns = ns_per_call(2000000, [&](int i) {
        // The index wraps around the override list, so the lookups go to each overridden address
        // in turn.
        sink = sink + reinterpret_cast<uintptr_t>(m.lookup(overridden[static_cast<size_t>(i) % overridden.size()]));
    });
    std::printf("with %zu overrides: lookup main executable: %.1f ns\n", overridden.size(), main_with_ns);
    std::printf("with %zu overrides: lookup verified overlay (8 probes): %.1f ns\n", overridden.size(),
                overlay_with_ns);
    std::printf("with %zu overrides: lookup of an overridden function: %.1f ns\n", overridden.size(), hit_ns);
    // The counter adds up the lookups of every run above.
    std::printf("lookups counted: %llu\n", static_cast<unsigned long long>(m.lookups));
    return 0;
}
