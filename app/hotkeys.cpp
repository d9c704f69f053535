/*
 * Turns the slot keys and the running game's hotkeys into actions on the host and the settings
 * store. A save asks the host for the state bytes asynchronously. Its completion runs on the
 * host's worker thread: it writes the slot file, lowers that slot's in-flight count and queues a
 * message, which show_pending later puts on screen from the main thread. A load is refused while
 * its slot still has a save in flight; otherwise it reads the file and hands the bytes to the
 * host. Fast-forward, game speed and the comparison preset each flip a latch or a setting and show
 * the result.
 */
#include "app/hotkeys.h"

#include <system_error>

#include "app/video/frame_pacing.h"
#include "base/platform.h"
#include "app/settings/settings_store.h"
#include "runtime/host.h"
#include "runtime/state_io.h"

namespace zr4app {

SaveSlots::SaveSlots(zr4::host::Host& host, SettingsStore& store, SpeedClock& clock, TextSink show, TextSink log)
    : states_dir(user_data_dir() / "states"),
      host_(host),
      store_(store),
      clock_(clock),
      show_(std::move(show)),
      log_(std::move(log)) {}

// Slot 3 gives states_dir/slot3.state as a UTF-8 string.
std::string SaveSlots::slot_path(int32_t slot) const {
    return path_to_utf8(states_dir / ("slot" + std::to_string(slot) + ".state"));
}

bool SaveSlots::handle_slot_key(SDL_Scancode key) {
    switch (key) {
    case SDL_SCANCODE_F5:
        save_slot_async();
        return true;
    case SDL_SCANCODE_F6:
        previous_slot();
        return true;
    case SDL_SCANCODE_F7:
        load_slot();
        return true;
    case SDL_SCANCODE_F8:
        next_slot();
        return true;
    default:
        return false;
    }
}

void SaveSlots::show_slot() {
    log_("state slot " + std::to_string(save_slot));
    std::error_code ec;
    // The error_code overload turns a filesystem error into "not there" instead of throwing, so
    // the slot then shows as empty.
    const bool exists = std::filesystem::exists(path_from_utf8(slot_path(save_slot)), ec);
    show_("Slot " + std::to_string(save_slot) + (exists ? "" : " (empty)"));
}

void SaveSlots::previous_slot() {
    // Wraps around the range 1..9: slot 1 steps back to 9.
    save_slot = save_slot <= 1 ? 9 : save_slot - 1;
    show_slot();
}

void SaveSlots::next_slot() {
    // Slot 9 steps forward to 1.
    save_slot = save_slot >= 9 ? 1 : save_slot + 1;
    show_slot();
}

void SaveSlots::save_slot_async() {
    const std::string path = slot_path(save_slot);
    const int32_t n = save_slot;
    {
        // The count rises before the request goes out, so a load of this slot issued before the
        // worker finishes already sees the save.
        std::lock_guard lock(pending.mutex);
        ++pending.saves_in_flight[static_cast<size_t>(n)];
    }
    // Path and slot number are copied into the completion because save_slot can change before it
    // runs.
    host_.save_state_async([this, path, n](std::vector<uint8_t> bytes, const std::string& error) {
        on_slot_saved(path, n, bytes, error);
    });
}

void SaveSlots::on_slot_saved(const std::string& path, int32_t slot, const std::vector<uint8_t>& bytes,
                              const std::string& error) {
    // Runs on the host's worker thread, so the result text goes to the queue rather than straight
    // to show_.
    std::string text;
    if (!error.empty()) {
        log_("cannot save state: " + error);
        text = "Save failed: " + error;
    } else {
        std::string write_error;
        if (zr4::write_state_file(path, bytes, write_error)) {
            log_("saved state " + path);
            text = "Saved slot " + std::to_string(slot);
        } else {
            log_("cannot save state: " + write_error);
            text = "Save failed: " + write_error;
        }
    }
    // The count drops only after the file write has returned, so load_slot sees this save as in
    // flight for the whole write.
    std::lock_guard lock(pending.mutex);
    --pending.saves_in_flight[static_cast<size_t>(slot)];
    pending.texts.push_back(std::move(text));
}

void SaveSlots::load_slot() {
    const std::string path = slot_path(save_slot);
    const int32_t n = save_slot;
    {
        std::lock_guard lock(pending.mutex);
        if (pending.saves_in_flight[static_cast<size_t>(n)] > 0) {
            show_("Slot " + std::to_string(n) + " is still saving");
            return;
        }
    }
    std::error_code ec;
    if (!std::filesystem::exists(path_from_utf8(path), ec)) {
        log_("slot " + std::to_string(n) + " is empty");
        show_("Slot " + std::to_string(n) + " is empty");
        return;
    }
    std::vector<uint8_t> bytes;
    std::string error;
    if (!read_file(path, bytes, error)) {
        log_(error);
        show_("Load failed: " + error);
        return;
    }
    host_.load_state(std::move(bytes), [this, path, n](const std::string& e) { on_slot_loaded(path, n, e); });
}

void SaveSlots::on_slot_loaded(const std::string& path, int32_t slot, const std::string& error) {
    if (!error.empty()) {
        log_("cannot load " + path + ": " + error);
        show_("Load failed: " + error);
        return;
    }
    // Only a successful load raises the clock's reanchor request.
    clock_.reanchor_requested = true;
    log_("loaded state " + path);
    show_("Loaded slot " + std::to_string(slot));
}

void SaveSlots::toggle_fast_forward() {
    fast_forward.latched = !fast_forward.latched;
    if (!fast_forward.latched) {
        show_("Fast-forward off");
        return;
    }
    const int32_t speed = store_.effective.system.fast_forward_speed;
    // fast_forward_speed 0 shows 2x, 1 shows 4x, and any other value shows unlimited.
    show_(speed == 0 ? "Fast-forward on (2x)" : speed == 1 ? "Fast-forward on (4x)" : "Fast-forward on (unlimited)");
}

void SaveSlots::cycle_game_speed() {
    const int32_t g = store_.effective.gameplay.game_speed;
    // Steps to the next speed text: g = 0 gives "2x", and g = 3 wraps to "1x".
    const std::string text = std::to_string((g + 1) % 4 + 1) + "x";
    store_.set("gameplay.game_speed", text);
    show_("Game speed " + text);
}

void SaveSlots::toggle_comparison_preset() {
    const std::string name = store_.toggle_comparison();
    log_("visual preset: " + name);
    show_("Visual preset: " + name);
}

void SaveSlots::show_pending() {
    std::lock_guard lock(pending.mutex);
    // show_ is called while the mutex is held, so a show_ that reached back into pending would
    // block.
    for (std::string& text : pending.texts) show_(std::move(text));
    pending.texts.clear();
}

void SaveSlots::report_unfinished_saves() {
    std::lock_guard lock(pending.mutex);
    for (int32_t n = 1; n <= 9; ++n)
        if (pending.saves_in_flight[static_cast<size_t>(n)] > 0)
            log_("save of slot " + std::to_string(n) + " did not complete");
}

std::function<void(const std::string&)> on_state_file_loaded(std::string& target) {
    // Captures target by reference, so target must outlive every call of the returned function.
    return [&target](const std::string& error) { target = error; };
}

}  // namespace zr4app
