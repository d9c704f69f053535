// The host's memory cards: card files in the user-data folder, created when
// missing, and written back a short while after the guest's last write.
#include <system_error>

#include "base/platform.h"
#include "runtime/card_image.h"
#include "runtime/host_internal.h"

namespace zr4::host {

namespace {

// Frames of quiet after the guest's last card write before the file is written.
constexpr int32_t kCardWriteDelay = 30;

}  // namespace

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

}  // namespace zr4::host
