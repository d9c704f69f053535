// Prints the cost of one call of a game function as the generated code makes
// it: a direct C call, and a call of a function listed for dispatch, which
// goes through the runtime lookup (the module's zr4_call) with no override,
// with an override that tail-calls the game's function, and with the seven
// overrides of the built-in configuration installed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <toml++/toml.h>

#include "recompiler/project.h"
#include "runtime/dispatch.h"
#include "runtime/host_callbacks.h"
#include "runtime/machine.h"

namespace {

constexpr uint32_t kMainBase = 0x80010000;
constexpr uint32_t kFunctions = 4096;
constexpr uint32_t kListed = kMainBase + 1234 * 0x40;

zr4::Machine* g_machine = nullptr;

__attribute__((noinline)) void game_function(RecompContext* ctx) { ctx->r[2] += 1; }
void other_function(RecompContext* ctx) { ctx->r[3] += 1; }

// An override as the in-game layer writes one: host work, then the game's
// own function as a tail call.
void tail_calling_override(RecompContext* ctx) {
    ctx->r[4] += 1;
    g_machine->resolve(kListed)(ctx);
}

// What the generated code of zr4_call does.
__attribute__((noinline)) void runtime_call(const RecompHostApi* api, RecompContext* ctx, uint32_t address) {
    api->call(ctx, address)(ctx);
}

// The best of twenty batches of n / 20 calls, which keeps other load on
// the machine out of the figure.
template <typename F>
double ns_per_call(int n, F&& body) {
    const int batch = n / 20;
    double best = 1e30;
    for (int round = 0; round < 20; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < batch; ++i) body();
        const auto end = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(end - start).count() / batch);
    }
    return best;
}

}  // namespace

int main() {
    std::vector<RecompFuncEntry> funcs;
    for (uint32_t i = 0; i < kFunctions; ++i)
        funcs.push_back({kMainBase + i * 0x40, kMainBase + i * 0x40 == kListed ? game_function : other_function});
    std::vector<RecompSegment> rows(1);
    rows[0] = {"MAIN", kMainBase, kFunctions * 0x40, 0, funcs.data(), kFunctions, nullptr, 0, nullptr, 0,
               zr4::kFnvOffsetBasis, nullptr, 0, nullptr};
    zr4::Machine m(rows);
    g_machine = &m;
    RecompContext* ctx = &m.ctx();
    const RecompHostApi* api = zr4::host_api();
    constexpr int kCalls = 5000000;

    const double direct = ns_per_call(kCalls, [&] { game_function(ctx); });
    const double listed = ns_per_call(kCalls, [&] { runtime_call(api, ctx, kListed); });
    m.set_override(kListed, tail_calling_override);
    const double overridden = ns_per_call(kCalls, [&] { runtime_call(api, ctx, kListed); });
    m.set_override(kListed, nullptr);

    // The built-in configuration's listed functions, each overridden.
    const toml::table config = toml::parse(mipsloom::builtin_game_config());
    size_t installed = 0;
    if (const toml::array* list = config["dispatch"]["functions"].as_array()) {
        for (const toml::node& node : *list) {
            m.set_override(mipsloom::config_number(&node), other_function);
            ++installed;
        }
    }
    const double listed_among_seven = ns_per_call(kCalls, [&] { runtime_call(api, ctx, kListed); });

    std::printf("direct call: %.2f ns\n", direct);
    std::printf("listed function, no override: %.2f ns\n", listed);
    std::printf("listed function, tail-calling override: %.2f ns\n", overridden);
    std::printf("listed function, no override of its own, %zu overrides installed: %.2f ns\n", installed,
                listed_among_seven);
    std::printf("lookups counted: %llu\n", static_cast<unsigned long long>(m.lookups));
    return ctx->r[2] == 0 ? 1 : 0;
}
