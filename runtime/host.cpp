#include "runtime/host.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/platform.h"
#include "disc/disc_index.h"
#include "disc/disc_views.h"
#include "disc/iso9660.h"
#include "disc/state_codec.h"
#include "runtime/bios.h"
#include "runtime/card_image.h"
#include "runtime/machine.h"
#include "runtime/module_loader.h"
#include "runtime/state_io.h"

namespace zr4::host {

namespace {

constexpr char kBootFileName[] = "SLUS_099.17";
constexpr uint32_t kInitialStackPointer = 0x801FFF00;
constexpr size_t kCardBytes = 0x20000;
// Frames of quiet after the guest's last card write before the file is written.
constexpr int32_t kCardWriteDelay = 30;

// Offset basis of the identity hash. Fixed for good: it decides the identity
// of every save state, so builds that exchange states must agree on it.
constexpr uint64_t kIdentityBasis = 0x5A52345354415445ull;  // "ZR4STATE"
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

using Clock = std::chrono::steady_clock;

long long elapsed_ms(Clock::time_point since) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

long long elapsed_us(Clock::time_point since) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count());
}

// The text of an exception that is not a StateError, as a save-state error.
std::string failure_text(const std::exception& e) { return std::string("save state: ") + e.what(); }

}  // namespace

// Ends a run with a fatal guest error; thrown by the fatal hook that run()
// installs, so that zr4app::fatal unwinds through the recompiled code.
struct HostFatal {
    std::string message;
};

struct Host::State {
    Config config;
    std::unique_ptr<DiscSource> disc_source;
    std::array<std::vector<uint8_t>, 2> cards;
    std::array<std::filesystem::path, 2> card_paths;
    std::array<bool, 2> card_dirty{};
    std::array<int32_t, 2> card_countdown{};
    std::map<uint32_t, uint64_t> unmapped;
};

// The background thread: a first-in, first-out queue of jobs.
struct Host::Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stop_requested = false;
    std::thread thread;
    std::optional<psxdisc::Disc> disc;  // the worker's own stream on the image
    std::unique_ptr<DiscBytes> stream;
    // Null until the index job has finished, and for good when the disc or
    // the index could not be opened. Only the worker thread touches it.
    std::unique_ptr<DiscIndex> index;

    void post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop_requested = true;
        }
        wake.notify_one();
        if (thread.joinable()) thread.join();
    }

    // Runs every queued job, also those posted before a stop, then leaves.
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return !jobs.empty() || stop_requested; });
                if (jobs.empty()) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            // Jobs report their own failures; nothing may leave the thread.
            try {
                job();
            } catch (...) {
            }
        }
    }
};

bool has_linked_code() { return false; }

uint64_t hash_bytes(std::span<const uint8_t> bytes) {
    uint64_t hash = kIdentityBasis;
    for (uint8_t b : bytes) hash = (hash ^ b) * kFnvPrime;
    return hash;
}

Host::Host() : state(std::make_unique<State>()) {}

Host::~Host() {
    // The worker finishes its queue (index build, pending encodes) first.
    if (worker) worker->stop();
}

void Host::log(const std::string& line) const {
    if (state->config.log) state->config.log(line);
}

std::vector<uint8_t> Host::read_boot_file(psxdisc::Disc& disc) {
    const std::optional<psxdisc::DirRecord> root = psxdisc::read_root_directory(disc);
    if (!root) return {};
    for (const psxdisc::FileEntry& entry : psxdisc::list_files(disc, root->lba, root->size, "")) {
        if (entry.path == kBootFileName) return disc.read_extent(entry.lba, entry.size);
    }
    return {};
}

std::unique_ptr<Host> Host::create(const Config& config, std::string& error) {
    std::unique_ptr<Host> host(new Host());
    State& st = *host->state;
    st.config = config;

    host->disc = psxdisc::Disc::open(zr4app::path_from_utf8(st.config.disc_path));
    if (!host->disc) {
        error = "cannot open disc image " + st.config.disc_path;
        return nullptr;
    }

    host->boot_exe = read_boot_file(*host->disc);
    if (host->boot_exe.empty()) {
        error = std::string(kBootFileName) + " not found on disc";
        return nullptr;
    }

    if (st.config.module_path.empty()) {
        error = "no game module: this build has no recompiled code linked in";
        return nullptr;
    }

    std::string module_error;
    host->module = load_game_module(zr4app::path_from_utf8(st.config.module_path), std::string(), module_error);
    if (!host->module) {
        error = module_error;
        return nullptr;
    }

    const ModuleInfo* info = host->module->info;
    host->segments = std::span<const RecompSegment>(info->segments, info->segment_count);
    host->machine = std::make_unique<Machine>(host->segments);
    host->bios = std::make_unique<Bios>(*host->machine);

    st.disc_source = std::make_unique<DiscSource>(&*host->disc);
    host->machine->cdrom.set_disc(st.disc_source.get());

    Bios* bios = host->bios.get();
    host->machine->safe_point_predicate = [bios] { return bios->kernel_depth == 0; };

    host->machine->spu.start(host->machine->scheduler);

    if (st.config.card_mode == 0) {
        const std::filesystem::path folder = zr4app::user_data_dir() / "memcards";
        const std::filesystem::path path1 = st.config.card1_path.empty()
                                                ? folder / "slot1.mcd"
                                                : zr4app::path_from_utf8(st.config.card1_path);
        if (host->load_card(0, path1, true)) {
            host->machine->sio.insert_card(0, std::span<uint8_t>(st.cards[0]));
            host->log("memory card 1: " + zr4app::path_to_utf8(path1));
        }
        const std::filesystem::path path2 = st.config.card2_path.empty()
                                                ? folder / "slot2.mcd"
                                                : zr4app::path_from_utf8(st.config.card2_path);
        if (card_file_state(path2) == CardFileState::present && host->load_card(1, path2, false)) {
            host->machine->sio.insert_card(1, std::span<uint8_t>(st.cards[1]));
            host->log("memory card 2: " + zr4app::path_to_utf8(path2));
        }
    } else if (st.config.card_mode == 2) {
        if (st.config.card_image.size() == kCardBytes) {
            st.cards[0] = st.config.card_image;
        } else {
            st.cards[0].assign(kCardBytes, 0);
            CardImage(std::span<uint8_t>(st.cards[0])).format();
        }
        host->machine->sio.insert_card(0, std::span<uint8_t>(st.cards[0]));
    }

    host->install_hooks();
    return host;
}

void Host::install_hooks() {
    State& st = *state;
    Host* self = this;

    if (st.config.card_mode == 0) {
        machine->sio.card_written = [self](int32_t slot, uint32_t) { self->card_written(slot); };
        bios->card_written = [self](int slot) { self->card_written(slot); };
    }

    if (st.config.trace_bios) {
        bios->trace_sink = [self](const std::string& line) { self->log(line); };
    }

    bios->tty_sink = [self](const std::string& line) {
        if (self->on_console) self->on_console(line);
    };

    if (st.config.trace_io_hi != 0) {
        Bus& bus = machine->bus;
        bus.watch_begin = st.config.trace_io_lo;
        bus.watch_end = st.config.trace_io_hi;
        bus.watch_hook = [self](uint32_t physical, int size, bool is_write, uint32_t value) {
            char line[96];
            std::snprintf(line, sizeof line, "io %s%d %08X %s %08X @%lld", is_write ? "W" : "R", size * 8,
                          physical, is_write ? "<-" : "->", value,
                          static_cast<long long>(self->machine->ctx().cycles));
            self->log(line);
        };
    }

    machine->bus.unmapped_hook = [self](uint32_t physical, int size, bool is_write, uint32_t value) {
        uint64_t& count = self->state->unmapped[physical];
        if (count++ != 0) return;
        char line[64];
        if (is_write) {
            std::snprintf(line, sizeof line, "unmapped W%d %08X = %u", size * 8, physical, value);
        } else {
            std::snprintf(line, sizeof line, "unmapped R%d %08X", size * 8, physical);
        }
        self->log(line);
    };
}

const std::vector<uint8_t>& Host::card(int slot) const { return state->cards[slot & 1]; }

int Host::card_count() const {
    return static_cast<int>(!state->cards[0].empty()) + static_cast<int>(!state->cards[1].empty());
}

bool Host::load_card(int slot, const std::filesystem::path& path, bool allow_create) {
    State& st = *state;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    st.card_paths[slot] = path;

    if (std::optional<std::vector<uint8_t>> image = load_card_file(path)) {
        st.cards[slot] = std::move(*image);
        return true;
    }
    // A file that is there (or that could not even be looked at) is never
    // replaced by a fresh card.
    if (card_file_state(path) != CardFileState::missing) {
        log("memory card " + zr4app::path_to_utf8(path) + " is not a valid 128 KiB image; slot " +
            std::to_string(slot + 1) + " left empty");
        st.card_paths[slot].clear();
        return false;
    }
    if (!allow_create) {
        st.card_paths[slot].clear();
        return false;
    }
    st.cards[slot].assign(kCardBytes, 0);
    CardImage(std::span<uint8_t>(st.cards[slot])).format();
    write_card(slot);
    return true;
}

void Host::write_card(int slot) {
    State& st = *state;
    if (st.cards[slot].empty() || st.card_paths[slot].empty()) return;
    bool ok = false;
    try {
        ok = save_card_file(st.card_paths[slot], st.cards[slot]);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) log("cannot write memory card " + zr4app::path_to_utf8(st.card_paths[slot]));
    st.card_dirty[slot] = false;
}

void Host::card_written(int slot) {
    const int s = slot & 1;
    state->card_dirty[s] = true;
    state->card_countdown[s] = kCardWriteDelay;
}

void Host::card_countdown_step() {
    for (int slot = 0; slot < 2; ++slot) {
        if (!state->card_dirty[slot]) continue;
        const int32_t c = state->card_countdown[slot];
        state->card_countdown[slot] = c - 1;
        if (c <= 1) write_card(slot);
    }
}

RunResult Host::run(FrameCallback on_frame) {
    machine->video.frame_listener = [this, on_frame = std::move(on_frame)](uint64_t frame) {
        card_countdown_step();
        if (on_frame) on_frame(frame);
    };
    zr4app::set_fatal_hook([](const std::string& message) { throw HostFatal{message}; });

    RunResult result;
    result.status = 2;
    running = true;

    try {
        try {
            for (;;) {
                try {
                    if (machine->state_loaded) {
                        machine->resume();
                    } else {
                        const uint32_t entry = bios->load_exe(boot_exe, kInitialStackPointer);
                        bios->start(entry);
                    }
                    break;
                } catch (const StateRestored&) {
                    // A state was restored at a safe point: resume it.
                }
            }
            result.status = 2;
        } catch (const StopRun&) {
            result.status = 0;
        } catch (const HostFatal& fatal) {
            result.status = 1;
            result.message = fatal.message;
        }
    } catch (...) {
        // Whatever else unwinds out of the guest still leaves the host in its
        // after-run state (hooks removed, cards written) before it propagates.
        finish_run();
        throw;
    }
    finish_run();
    return result;
}

void Host::finish_run() {
    running = false;
    machine->video.frame_listener = nullptr;
    zr4app::set_fatal_hook(nullptr);
    for (int slot = 0; slot < 2; ++slot) {
        if (state->card_dirty[slot]) write_card(slot);
    }
}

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

uint64_t Host::identity() const { return hash_bytes(boot_exe); }

std::vector<uint8_t> Host::capture() {
    StateIo io;
    io.begin_section("HOST", 1, 1);
    for (int slot = 0; slot < 2; ++slot) {
        const std::vector<uint8_t>& image = state->cards[slot];
        uint8_t inserted = image.empty() ? 0 : 1;
        uint64_t hash = image.empty() ? 0 : hash_bytes(image);
        io.u8(inserted);
        io.u64(hash);
    }
    io.end_section();
    machine->io(io);
    bios->io(io);
    machine->check_event_records(io);
    return std::move(io.buffer);
}

void Host::apply(std::span<const uint8_t> payload) {
    StateIo io(payload);
    io.begin_section("HOST", 1, 1);
    for (int slot = 0; slot < 2; ++slot) {
        uint8_t saved_inserted = 0;
        uint64_t saved_hash = 0;
        io.u8(saved_inserted);
        io.u64(saved_hash);
        const std::vector<uint8_t>& image = state->cards[slot];
        const bool was = saved_inserted != 0;
        const bool now = !image.empty();
        const std::string card = "save state: memory card " + std::to_string(slot + 1);
        if (was && now) {
            if (hash_bytes(image) != saved_hash) log(card + " differs from the one the state was taken with");
        } else if (was) {
            log(card + " was inserted when the state was taken but is not now");
        } else if (now) {
            log(card + " is inserted now but was not");
        }
    }
    io.end_section();
    machine->io(io);
    bios->io(io);
    machine->check_event_records(io);
}

std::vector<uint8_t> Host::encode_state() {
    const std::vector<uint8_t> raw = capture();
    StateContainerInfo info;
    info.raw_size = raw.size();
    // The worker's index belongs to the worker thread: open one here.
    DiscBytes stream(&*disc);
    const std::unique_ptr<DiscIndex> index = DiscIndex::open(&stream, disc_index_path());
    if (index) {
        info.encoding = 1;
        return write_state_container(index->encode(raw), identity(), info);
    }
    return write_state_container(raw, identity(), info);
}

std::vector<uint8_t> Host::decode_state(std::span<const uint8_t> container) {
    StateContainerInfo info;
    std::vector<uint8_t> payload = read_state_container(container, identity(), info);
    if (info.encoding == 0) return payload;
    // The delta stream carries a check of the decoded bytes, so a state taken
    // with another image of the same game fails here instead of restoring
    // wrong memory.
    DiscBytes stream(&*disc);
    std::vector<uint8_t> raw;
    std::string error;
    if (!decode_with_disc(stream, payload, info.raw_size, raw, error)) throw StateError("save state: " + error);
    return raw;
}

void Host::save_state(SaveCallback done) {
    machine->post_at_safe_point([this, done = std::move(done)] {
        const Clock::time_point start = Clock::now();
        std::vector<uint8_t> bytes;
        std::string error;
        try {
            bytes = encode_state();
            log("save state: " + std::to_string(bytes.size()) + " bytes in " + std::to_string(elapsed_ms(start)) +
                " ms");
        } catch (const StateError& e) {
            bytes.clear();
            error = e.what();
        } catch (const std::exception& e) {
            bytes.clear();
            error = failure_text(e);
        }
        done(std::move(bytes), error);
    });
}

void Host::save_state_async(SaveCallback done) {
    start_worker();
    machine->post_at_safe_point([this, done = std::move(done)]() mutable {
        const Clock::time_point start = Clock::now();
        std::vector<uint8_t> raw;
        std::string error;
        try {
            raw = capture();
            log("save state: captured " + std::to_string(raw.size()) + " bytes in " +
                std::to_string(elapsed_us(start)) + " us");
        } catch (const StateError& e) {
            error = e.what();
        } catch (const std::exception& e) {
            error = failure_text(e);
        }
        if (!error.empty()) {
            done(std::vector<uint8_t>(), error);
            return;
        }
        worker->post([this, raw = std::move(raw), done = std::move(done)]() mutable { encode_job(raw, done); });
    });
}

// Worker thread: wraps a captured payload and hands it to the completion.
// Every failure, also one that is not a save-state error, reaches the
// completion; nothing leaves the worker thread.
void Host::encode_job(std::vector<uint8_t>& raw, SaveCallback& done) {
    const Clock::time_point start = Clock::now();
    std::vector<uint8_t> container;
    std::string error;
    try {
        StateContainerInfo info;
        info.raw_size = raw.size();
        if (worker->index) {
            info.encoding = 1;
            container = write_state_container(worker->index->encode(raw), identity(), info);
        } else {
            container = write_state_container(raw, identity(), info);
        }
    } catch (const StateError& e) {
        container.clear();
        error = e.what();
    } catch (const std::exception& e) {
        container.clear();
        error = failure_text(e);
    }
    std::vector<uint8_t>().swap(raw);
    log("save state: encoded in " + std::to_string(elapsed_ms(start)) + " ms on the worker thread");
    try {
        done(std::move(container), error);
    } catch (const std::exception& e) {
        log(std::string("save state: completion failed: ") + e.what());
    } catch (...) {
        log("save state: completion failed");
    }
}

void Host::load_state(std::vector<uint8_t> bytes, LoadCallback done) {
    std::vector<uint8_t> payload;
    try {
        payload = decode_state(bytes);
    } catch (const StateError& e) {
        if (done) done(e.what());
        return;
    } catch (const std::exception& e) {
        if (done) done(failure_text(e));
        return;
    }

    if (!running) {
        std::string error;
        try {
            apply(payload);
        } catch (const StateError& e) {
            error = e.what();
        } catch (const std::exception& e) {
            error = failure_text(e);
        }
        if (done) done(error);
        return;
    }

    // Only the early check was needed: the job decodes again at the safe
    // point, so the decoded copy is not kept while the game runs on.
    std::vector<uint8_t>().swap(payload);
    machine->post_at_safe_point([this, bytes = std::move(bytes), done = std::move(done)] {
        const Clock::time_point start = Clock::now();
        std::string error;
        try {
            std::vector<uint8_t> restored = decode_state(bytes);
            apply(restored);
            std::vector<uint8_t>().swap(restored);
            log("load state: " + std::to_string(elapsed_ms(start)) + " ms");
        } catch (const StateError& e) {
            error = e.what();
        } catch (const std::exception& e) {
            error = failure_text(e);
        }
        if (!error.empty()) {
            // The machine may already be partly overwritten: the run ends.
            if (done) done(error);
            throw HostFatal{"loading a save state failed midway: " + error};
        }
        if (done) done(std::string());
        throw StateRestored{};
    });
}

}  // namespace zr4::host
