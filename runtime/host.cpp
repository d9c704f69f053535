// The host's life cycle: creating the run (disc, boot executable, module,
// machine, BIOS, memory cards), the hooks it installs, and the run itself.
// Memory cards are in host_cards.cpp, the worker thread and the disc index in
// host_worker.cpp, save states in host_save_state.cpp.
#include "runtime/host.h"

#include <cstdio>
#include <utility>

#include "base/platform.h"
#include "disc/iso9660.h"
#include "runtime/bios.h"
#include "runtime/card_image.h"
#include "runtime/host_internal.h"
#include "runtime/machine.h"
#include "runtime/module_loader.h"

namespace zr4::host {

namespace {

constexpr char kBootFileName[] = "SLUS_099.17";
// Used as the stack pointer only for a fresh boot; resuming a loaded state never uses it.
constexpr uint32_t kInitialStackPointer = 0x801FFF00;

// Offset basis of the identity hash. Fixed for good: it decides the identity
// of every save state, so builds that exchange states must agree on it.
constexpr uint64_t kIdentityBasis = 0x5A52345354415445ull;  // "ZR4STATE"
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

}  // namespace

bool has_linked_code() { return false; }

// Each byte is XORed in first and then multiplied (FNV-1a order), with wrap modulo 2^64. An empty
// span returns kIdentityBasis unchanged.
uint64_t hash_bytes(std::span<const uint8_t> bytes) {
    uint64_t hash = kIdentityBasis;
    for (uint8_t b : bytes) hash = (hash ^ b) * kFnvPrime;
    return hash;
}

Host::Host() : state(std::make_unique<State>()) {}

// create never starts the worker, so a host that failed during creation tears down with no join.
Host::~Host() {
    // The worker finishes its queue (index build, pending encodes) first.
    if (worker) worker->stop();
}

void Host::log(const std::string& line) const {
    if (state->config.log) state->config.log(line);
}

// Lists every file below the root and returns the first exact path match. A missing root or no
// match yields an empty vector, which create treats as failure.
std::vector<uint8_t> Host::read_boot_file(psxdisc::Disc& disc) {
    const std::optional<psxdisc::DirRecord> root = psxdisc::read_root_directory(disc);
    if (!root) return {};
    for (const psxdisc::FileEntry& entry : psxdisc::list_files(disc, root->lba, root->size, "")) {
        if (entry.path == kBootFileName) return disc.read_extent(entry.lba, entry.size);
    }
    return {};
}

// The machine is built from the module's segments, and the BIOS from the machine. Any failure sets
// error and returns null, which destroys the partial host.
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
    // The span borrows the module's table. module is declared before machine and bios, so those
    // two are destroyed first.
    host->segments = std::span<const RecompSegment>(info->segments, info->segment_count);
    host->machine = std::make_unique<Machine>(host->segments);
    host->bios = std::make_unique<Bios>(*host->machine);

    st.disc_source = std::make_unique<DiscSource>(&*host->disc);
    host->machine->cdrom.set_disc(st.disc_source.get());

    Bios* bios = host->bios.get();
    // A safe point is allowed only while the BIOS reports kernel_depth zero.
    host->machine->safe_point_predicate = [bios] { return bios->kernel_depth == 0; };

    host->machine->spu.start(host->machine->scheduler);

    // In mode 0, slot 1's file may be created but slot 2's never is. Mode 1 matches no branch and
    // leaves both slots empty.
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
        // If slot 2's file is in any state other than present, load_card is not called, so nothing
        // is created or reported.
        if (card_file_state(path2) == CardFileState::present && host->load_card(1, path2, false)) {
            host->machine->sio.insert_card(1, std::span<uint8_t>(st.cards[1]));
            host->log("memory card 2: " + zr4app::path_to_utf8(path2));
        }
    } else if (st.config.card_mode == 2) {
        // Only an image of exactly 131072 bytes is taken as given; any other size yields a fresh
        // formatted card. This card has no path, so it is never written to a file.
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

    // Both the SIO and the BIOS report writes, and each report restarts that slot's delay.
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

    // The window is [trace_io_lo, trace_io_hi). For example, a 16-bit write of 0x1234 to
    // 0x00001000 at cycle 500 logs "io W16 00001000 <- 00001234 @500".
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

    // Only the first access to each physical address is logged, whatever its direction or size;
    // later accesses only raise the count.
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

// The card countdown steps before the caller's callback, so it still advances on the frame whose
// callback throws StopRun.
RunResult Host::run(FrameCallback on_frame) {
    machine->video.frame_listener = [this, on_frame = std::move(on_frame)](uint64_t frame) {
        card_countdown_step();
        if (on_frame) on_frame(frame);
    };
    zr4app::set_fatal_hook([](const std::string& message) { throw HostFatal{message}; });

    RunResult result;
    result.status = 2;
    running = true;

    // The inner handlers map the expected endings to a status. The outer catch-all runs finish_run
    // for any other exception, so every exit path runs it once.
    try {
        try {
            // Each StateRestored returns to the state_loaded test. The loop ends only when the
            // guest call returns.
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

// Detaching the listener stops the caller's callback from firing after run. Dirty cards are
// written now rather than after their countdown.
void Host::finish_run() {
    running = false;
    machine->video.frame_listener = nullptr;
    zr4app::set_fatal_hook(nullptr);
    for (int slot = 0; slot < 2; ++slot) {
        if (state->card_dirty[slot]) write_card(slot);
    }
}

}  // namespace zr4::host
