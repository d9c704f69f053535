// Save states: capture at a safe point (the "HOST" section, the machine's
// sections and the "BIOS" section), the container, delta-encoded against the
// disc when an index is at hand (on the worker thread for asynchronous
// saves), and loading, at once or at the next safe point of a running game.
#include <utility>

#include "disc/state_codec.h"
#include "runtime/bios.h"
#include "runtime/host_internal.h"
#include "runtime/machine.h"
#include "runtime/state_io.h"

namespace zr4::host {

namespace {

// The text of an exception that is not a StateError, as a save-state error.
std::string failure_text(const std::exception& e) { return std::string("save state: ") + e.what(); }

}  // namespace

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
        std::string fatal;
        const std::string error = restore_at_safe_point(bytes, fatal);
        if (error.empty()) log("load state: " + std::to_string(elapsed_ms(start)) + " ms");
        if (done) done(error);
        if (!fatal.empty()) throw HostFatal{fatal};
        // The machine holds the loaded state, or again the one it had: either
        // resumes from its saved safe point. A state that did not even decode
        // left the machine untouched, and the game simply goes on.
        if (machine->state_loaded) throw StateRestored{};
    });
}

// Applies a state at a safe point. The machine's own state is captured first,
// so that a state refused halfway through its sections (the early check only
// decodes) can be undone and the run goes on from where it was. Only when
// that cannot be done does `fatal` say why the run must end. Returns the
// refusal, or empty.
std::string Host::restore_at_safe_point(const std::vector<uint8_t>& bytes, std::string& fatal) {
    std::vector<uint8_t> payload;
    try {
        payload = decode_state(bytes);
    } catch (const StateError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return failure_text(e);
    }

    std::vector<uint8_t> before;
    std::string capture_error;
    try {
        before = capture();
    } catch (const std::exception& e) {
        capture_error = e.what();
    }
    // Host code that remembers guest addresses watches this count; undoing a
    // refused state gives back the very memory it knew.
    const uint64_t restores = machine->restores;
    std::string error;
    try {
        apply(payload);
        return std::string();
    } catch (const StateError& e) {
        error = e.what();
    } catch (const std::exception& e) {
        error = failure_text(e);
    }
    std::vector<uint8_t>().swap(payload);
    if (!capture_error.empty()) {
        fatal = "loading a save state failed midway: " + error + " (the running state could not be kept: " +
                capture_error + ")";
        return error;
    }
    try {
        apply(before);
        machine->restores = restores;
    } catch (const std::exception& e) {
        fatal = "loading a save state failed midway: " + error + " (the running state could not be restored: " +
                e.what() + ")";
    }
    return error;
}

}  // namespace zr4::host
