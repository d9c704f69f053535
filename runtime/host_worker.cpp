// The host's worker thread: a queue of jobs run in order off the game's
// thread. Its first job opens the worker's own stream on the disc image and
// loads or builds the disc index, which the save-state encoder then uses.
#include "base/platform.h"
#include "runtime/host_internal.h"

namespace zr4::host {

void Host::start() { start_worker(); }

void Host::start_worker() {
    if (worker) return;
    worker = std::make_unique<Worker>();
    Worker* w = worker.get();
    w->thread = std::thread([w] { w->run(); });
    // Posted before anything else, so it is always the first job and every
    // later job sees the index in its final state.
    w->post([this] { build_disc_index(); });
}

// Worker thread: opens the worker's own stream on the disc image and loads
// the index file when it matches the disc, or builds and saves it.
void Host::build_disc_index() {
    Worker& w = *worker;
    try {
        w.disc = psxdisc::Disc::open(zr4app::path_from_utf8(state->config.disc_path));
        if (!w.disc) return;
        w.stream = std::make_unique<DiscBytes>(&*w.disc);
        const Clock::time_point start = Clock::now();
        w.index = DiscIndex::open(w.stream.get(), disc_index_path());
        log("disc index ready in " + std::to_string(elapsed_ms(start)) + " ms");
    } catch (const std::exception& e) {
        // Without an index, saves are stored plain (larger, still loadable).
        w.index.reset();
        log(std::string("disc index: ") + e.what());
    }
}

std::string Host::disc_index_path() const {
    if (!state->config.index_path.empty()) return state->config.index_path;
    return zr4app::path_to_utf8(zr4app::user_data_dir() / "cache" / "disc.index");
}

}  // namespace zr4::host
