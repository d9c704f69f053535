// The save slots and the hotkeys of a running game: save (F5) and load (F7)
// of nine numbered slots, slot choice (F6, F8), the fast-forward latch, the
// game-speed cycle and the comparison of the chosen look with the preset
// "original". Each answers on screen and most also log a line.
#pragma once

#include <SDL3/SDL.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zr4::host {
class Host;
}

namespace zr4app {

class SettingsStore;
class SpeedClock;

// Messages for the screen from any thread, and the saves of each slot that
// have not completed yet; one mutex guards both.
struct PendingMessages {
    std::mutex mutex;
    std::vector<std::string> texts;
    std::array<int32_t, 10> saves_in_flight{};  // index 1..9
};

struct FastForwardState {
    bool held = false;
    bool latched = false;
};

// Lives longer than the host: a save's completion runs on the host's worker
// thread and reaches this object.
class SaveSlots {
public:
    using TextSink = std::function<void(const std::string&)>;

    // `show` puts a text on screen; `log` writes a log line (both main thread,
    // `log` also from the host's worker thread).
    SaveSlots(zr4::host::Host& host, SettingsStore& store, SpeedClock& clock, TextSink show, TextSink log);

    std::string slot_path(int32_t slot) const;
    // The slot keys of a key press that the input did not consume and that
    // is not a repeat: F5 save, F6 previous slot, F7 load, F8 next slot.
    // False for any other key.
    bool handle_slot_key(SDL_Scancode key);
    void show_slot();
    void previous_slot();
    void next_slot();
    void save_slot_async();
    void load_slot();
    void toggle_fast_forward();
    void cycle_game_speed();
    void toggle_comparison_preset();

    // Hands the queued texts to `show` in order and empties the queue.
    void show_pending();
    // After the host is gone: logs every slot whose save never completed.
    void report_unfinished_saves();

    int32_t save_slot = 1;
    FastForwardState fast_forward;
    std::filesystem::path states_dir;  // the user-data folder's "states"
    PendingMessages pending;

private:
    void on_slot_saved(const std::string& path, int32_t slot, const std::vector<uint8_t>& bytes,
                       const std::string& error);
    void on_slot_loaded(const std::string& path, int32_t slot, const std::string& error);

    zr4::host::Host& host_;
    SettingsStore& store_;
    SpeedClock& clock_;
    TextSink show_;
    TextSink log_;
};

// The completion for a state file given on the command line: copies the
// error (empty on success) into `target`.
std::function<void(const std::string&)> on_state_file_loaded(std::string& target);

}  // namespace zr4app
