/*
 * Draws the settings page into the guest's windows and turns pad presses into page actions. Both
 * work on settings_view, which is the store's settings with the pending changes applied, and on a
 * page_status snapshot. draw_page scrolls the entry list to keep the cursor visible, writes the
 * texts, centres them when measured and moves the cursor. handle_page_input moves the cursor or
 * appends changes to model.pending.
 */
#include "app/ingame/settings_page_draw.h"

#include <algorithm>

#include "app/ingame/settings_page_game.h"
#include "app/ingame/settings_page_layout.h"

namespace zr4app::ingame {

namespace lay = layout;

namespace {

// Any cursor at or past count maps to the last entry, so 40 with 12 entries gives 11; count must
// be nonzero.
uint32_t clamp_cursor(uint32_t cursor, size_t count) {
    return static_cast<uint32_t>(std::min<size_t>(cursor, count - 1));
}

// A width of 200 gives x 60; a width of 320 or more starts at 0.
uint32_t centred_x(uint32_t width) {
    return width < lay::kScreenWidth ? (lay::kScreenWidth - width) / 2 : 0;
}

// Outside capture, cursor 7 in a group that starts at entry 5 with 4 entries reads "3 of 4".
std::vector<uint8_t> header_text(const PageStatus& status, size_t cursor) {
    if (status.capturing()) return encode_game_text("Press key - Esc cancels");
    const GroupBounds bounds = group_bounds(cursor);
    const std::string pieces[] = {std::string(group_name(page_entries()[cursor].group)), "  ",
                                  std::to_string(cursor - bounds.first + 1), " of ", std::to_string(bounds.count)};
    return encode_pieces(pieces);
}

// The change is also applied to the local view, so a later step of the same input sees it.
void append(PageModel& model, Settings& view, const Change& change) {
    model.pending.push_back(change);
    apply_changes(view, std::span<const Change>(&change, 1));
}

}  // namespace

Settings settings_view(const PageModel& model) {
    Settings view = model.store != nullptr ? model.store->effective : Settings{};
    apply_changes(view, model.pending);
    return view;
}

PageStatus page_status(const PageModel& model) {
    PageStatus status;
    // Without a controls object, prompt family 1 and capture state 0 are used.
    status.prompt_family = model.controls != nullptr ? static_cast<uint32_t>(model.controls->prompt_family()) : 1;
    status.capture = model.controls != nullptr ? model.controls->capture_state() : 0;
    status.monitors = model.monitors;
    status.adaptive_vsync = model.adaptive_vsync;
    status.hdr_available = model.hdr_available;
    return status;
}

void draw_page(RecompContext* ctx, PageModel& model, MenuView& q, uint32_t cursor) {
    // Every game call below may run the per-frame work, so the page works on
    // copies of the settings and of the view's windows.
    const std::vector<PageEntry>& entries = page_entries();
    const size_t count = entries.size();
    const Settings view = settings_view(model);
    const PageStatus status = page_status(model);
    const MenuView windows = q;
    const uint32_t a = clamp_cursor(cursor, count);
    const auto row_count = std::min<uint32_t>(windows.row_count, static_cast<uint32_t>(windows.rows.size()));

    // Keeps the cursor on the third row where possible without scrolling past the last full page.
    // With 12 entries and 6 rows, cursor 9 gives first 6 and cursor 1 gives 0.
    const int64_t first = std::min<int64_t>(std::max<int64_t>(int64_t(count) - row_count, 0), std::max<int64_t>(int64_t(a) - 2, 0));

    const bool header_written = set_window_text(ctx, windows.header, header_text(status, a));
    if (header_written && windows.measured)
        write_half(ctx, windows.header + lay::kWindowX, static_cast<uint16_t>(centred_x(measure_window_text(ctx, windows.header))));

    // A new scroll position counts as a change even if no row text differs; the -1 before the
    // first draw always does.
    bool changed = windows.first != first;
    for (uint32_t i = 0; i < row_count; ++i) {
        const size_t e = static_cast<size_t>(first) + i;
        const std::string text = e < count ? row_text(view, entries[e], status) : std::string();
        if (set_window_text(ctx, windows.rows[i], encode_game_text(text))) changed = true;
    }

    uint32_t text_x = windows.text_x;
    // Rows are centred together on the widest text, with the cursor kCursorGap to its left: widest
    // 200 puts the rows at x 60 and the cursor at 47.
    if (changed && windows.measured) {
        uint32_t widest = 0;
        for (uint32_t i = 0; i < row_count; ++i) widest = std::max<uint32_t>(widest, measure_window_text(ctx, windows.rows[i]));
        for (uint32_t i = 0; i < row_count; ++i)
            if (windows.rows[i] != 0) write_half(ctx, windows.rows[i] + lay::kWindowX, static_cast<uint16_t>(centred_x(widest)));
        text_x = widest < lay::kScreenWidth
                     ? static_cast<uint32_t>(std::max<int64_t>(int64_t(centred_x(widest)) - lay::kCursorGap, 0))
                     : 0;
    }

    q.first = static_cast<int32_t>(first);
    q.text_x = text_x;
    place_cursor(ctx, windows.cursor, text_x, a - static_cast<uint32_t>(first), windows.measured);
}

bool handle_page_input(RecompContext* ctx, PageModel& model, uint32_t& cursor) {
    const std::vector<PageEntry>& entries = page_entries();
    const auto count = static_cast<uint32_t>(entries.size());
    uint32_t a = clamp_cursor(cursor, count);
    cursor = a;
    Settings view = settings_view(model);
    const PageStatus status = page_status(model);

    // While a button is being captured, the game's presses are consumed so they neither move the
    // page nor reach the game.
    if (status.capturing()) {
        consume_game_buttons(ctx);
        return false;
    }

    const bool up = game_button(ctx, lay::kButtonUp, true);
    const bool down = game_button(ctx, lay::kButtonDown, true);
    const bool left = game_button(ctx, lay::kButtonLeft, true);
    const bool right = game_button(ctx, lay::kButtonRight, true);
    const bool prev_group = game_button(ctx, lay::kButtonPrevGroup, false);
    const bool next_group = game_button(ctx, lay::kButtonNextGroup, false);
    const bool activate = game_button(ctx, lay::kButtonActivate, false);
    bool close = game_button(ctx, lay::kButtonClose, false);
    if (!close) close = game_button(ctx, lay::kButtonCloseAlt, false);
    consume_game_buttons(ctx);

    // One action per frame, in this order: a group step, then up or down, then activate or left
    // and right. Pressing both buttons of a pair cancels that pair.
    if (prev_group != next_group) {
        a = static_cast<uint32_t>(step_group(a, next_group ? 1 : -1));
        cursor = a;
        play_cue(ctx, lay::kCueMove);
    } else if (up != down) {
        // Wraps at both ends: up from 0 with 12 entries goes to 11.
        a = up ? (a + count - 1) % count : (a + 1) % count;
        cursor = a;
        play_cue(ctx, lay::kCueMove);
    } else {
        const PageEntry& entry = entries[a];
        bool acted = false;
        if (activate && entry.kind == kEntryResetControls) {
            // Reset defaults are queued without being applied to the local view.
            for (const Change& change : control_defaults()) model.pending.push_back(change);
            play_cue(ctx, lay::kCueOpen);
            acted = true;
        } else if (activate && entry.kind == kEntryBinding) {
            if (model.controls != nullptr) model.controls->begin_capture(entry.action);
            play_cue(ctx, lay::kCueOpen);
            acted = true;
        }
        if (!acted && left != right) {
            const int direction = right ? 1 : -1;
            // A resolution entry may queue several changes and still goes on to the ordinary step
            // below.
            if (entry.kind == kEntryResolution) {
                const Changes changes = stepped_resolution(view, status, direction);
                for (const Change& change : changes) append(model, view, change);
                if (!changes.empty()) play_cue(ctx, lay::kCueMove);
            }
            const std::string text = stepped_value(view, entry, direction, status);
            if (!text.empty()) {
                append(model, view, {std::string(entry.setting->key), text});
                play_cue(ctx, lay::kCueMove);
            }
        }
    }

    // Close is checked after any other action, so a change made in the same frame stays queued.
    if (close) {
        play_cue(ctx, lay::kCueClose);
        return true;
    }
    return false;
}

}  // namespace zr4app::ingame
