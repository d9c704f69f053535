// The host object: owns one running game (the disc image, the boot
// executable, the game module, the machine, the BIOS, the memory cards and
// the worker thread) and runs the recompiled code on the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "disc/disc.h"
#include "zr4/recomp.h"

namespace zr4 {
class Bios;
class Machine;
struct GameModule;
}  // namespace zr4

namespace zr4 {

// Thrown after a save state was restored at a safe point; it unwinds the
// guest's call chain back to Host::run, which resumes the restored state.
struct StateRestored {};

}  // namespace zr4

namespace zr4::host {

// Creation parameters; a default-constructed Config holds the defaults.
struct Config {
    std::string disc_path = "game/Tolvane (USA).cue";  // UTF-8; cue sheet or raw image
    std::string module_path;                           // UTF-8; the game module file
    // 0: card files in the user-data folder; 1: no memory cards; 2: one
    // in-memory card in slot 0 made from card_image.
    int32_t card_mode = 0;
    std::string card1_path;  // mode 0; empty: "memcards/slot1.mcd" in the user-data folder
    std::string card2_path;  // mode 0; empty: "memcards/slot2.mcd" in the user-data folder
    std::vector<uint8_t> card_image;  // mode 2
    std::string index_path;           // empty: "cache/disc.index" in the user-data folder
    bool trace_bios = false;
    uint32_t trace_io_lo = 0;  // first physical address of the I/O trace window
    uint32_t trace_io_hi = 0;  // end of the window, exclusive; 0 switches the trace off
    // Sink for every host message; called from the main thread and the worker.
    std::function<void(const std::string&)> log;
};

// How a run ended: 0 stopped, 1 fatal guest error (with its message), 2 the
// game's entry function returned.
struct RunResult {
    int32_t status = 2;
    std::string message;
};

// Thrown by the per-frame callback to end the run.
struct StopRun {};

// The program never contains recompiled game code of its own; the game code
// always comes from a game module.
bool has_linked_code();

// 64-bit FNV-1a over the bytes, started from this system's own offset basis.
// Over the boot executable it is the identity that ties a save state to its
// game; over a card image it is the card hash of the "HOST" section.
uint64_t hash_bytes(std::span<const uint8_t> bytes);

class Host {
public:
    using FrameCallback = std::function<void(uint64_t frame)>;
    // Receives the "ZR4S" container and an empty text, or an empty vector and
    // the error text.
    using SaveCallback = std::function<void(std::vector<uint8_t> container, const std::string& error)>;
    // Receives an empty text on success, else the error text.
    using LoadCallback = std::function<void(const std::string& error)>;

    // Builds the host, or returns null after replacing `error` by the reason.
    static std::unique_ptr<Host> create(const Config& config, std::string& error);

    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Starts the worker thread unless it runs already.
    void start();

    // Runs the game on the calling thread until the entry function returns,
    // a fatal guest error occurs or `on_frame` throws StopRun.
    RunResult run(FrameCallback on_frame);

    // Captures at the next safe point and encodes on the worker thread (which
    // it starts when needed). `done` runs on the worker thread, or on the main
    // thread at the safe point when the capture itself failed.
    void save_state_async(SaveCallback done);
    // Captures and encodes at the next safe point on the main thread; `done`
    // runs there.
    void save_state(SaveCallback done);
    // Checks and decodes the container on the calling thread at once; applies
    // it at once when no run is active, otherwise at the next safe point, and
    // the run then resumes from the restored state. A state refused at the
    // safe point leaves the run where it was. Saves and loads asked after it
    // run after it, in their order, from the state it left. `done` may be
    // empty.
    void load_state(std::vector<uint8_t> bytes, LoadCallback done);

    // The card image of slot 0 or 1 (empty when no card is inserted).
    const std::vector<uint8_t>& card(int slot) const;
    // How many of the two slots hold a card image.
    int card_count() const;

    // Receives every complete line of guest console text.
    std::function<void(const std::string&)> on_console;

private:
    struct State;
    struct Worker;

    Host();

    static std::vector<uint8_t> read_boot_file(psxdisc::Disc& disc);
    void install_hooks();
    void log(const std::string& line) const;
    bool load_card(int slot, const std::filesystem::path& path, bool allow_create);
    void write_card(int slot);
    void card_written(int slot);
    void card_countdown_step();
    void finish_run();
    void start_worker();
    void build_disc_index();
    void encode_job(std::vector<uint8_t>& raw, SaveCallback& done);
    std::string disc_index_path() const;

    // Save states: the payload is the "HOST" section, the machine's sections
    // and the "BIOS" section; the container wraps it, delta-encoded against
    // the disc when an index is at hand.
    std::vector<uint8_t> capture();
    std::vector<uint8_t> encode_state();
    std::vector<uint8_t> decode_state(std::span<const uint8_t> container);
    void apply(std::span<const uint8_t> payload);
    std::string restore_at_safe_point(const std::vector<uint8_t>& bytes, std::string& fatal);
    uint64_t identity() const;

    std::unique_ptr<State> state;
    std::optional<psxdisc::Disc> disc;
    std::unique_ptr<GameModule> module;

public:
    // The game module's segment table.
    std::span<const RecompSegment> segments;
    std::unique_ptr<Machine> machine;
    std::unique_ptr<Bios> bios;

private:
    bool running = false;
    std::unique_ptr<Worker> worker;
    std::vector<uint8_t> boot_exe;
};

}  // namespace zr4::host
