/*
 * Hooks the game's menu update at kMenuUpdateA so the settings page can open inside that menu.
 * While the menu carries the open mark, the static handler runs run_open_page in place of the
 * game's update. Otherwise it runs the game's update, writes the hint into the help window and
 * opens the page on the open button. Closing clears the mark and gives the menu back its own texts
 * and cursor.
 */
#include "app/ingame/settings_page.h"

#include <algorithm>

#include "app/settings/input_bindings.h"
#include "app/ingame/settings_page_game.h"
#include "app/ingame/settings_page_layout.h"
#include "runtime/machine.h"

namespace zr4app::ingame {

namespace lay = layout;

namespace {

// Register indexes of a0 and a1, which carry the menu object and its window list.
constexpr int kA0 = 4, kA1 = 5;
// Index into the prompt bindings whose glyph names the close button in the hint.
constexpr uint8_t kTriangleAction = 7;
constexpr uint32_t kMenuItemWindows = 6;

// The handler is static and reaches the page only through this pointer.
SettingsPage* g_page = nullptr;

// Both state words must hold their expected values (1 and 3); only then does the page act on the
// menu.
bool menu_state(RecompContext* ctx, uint32_t menu) {
    return read_word(ctx, menu + lay::kMenuAState0) == lay::kMenuAStateValue0 &&
           read_word(ctx, menu + lay::kMenuAState1) == lay::kMenuAStateValue1;
}


}  // namespace

// model is declared before field_menu, so it is built before field_menu receives it; g_page is set
// before the override is installed.
SettingsPage::SettingsPage(zr4::Machine& m, SettingsStore& store, input::ControlsHost* controls)
    : machine(&m), model{&store, controls, {}, nullptr, false, false}, field_menu(m, model) {
    g_page = this;
    m.set_override(lay::kMenuUpdateA, &SettingsPage::on_menu_update);
}

SettingsPage::~SettingsPage() {
    machine->set_override(lay::kMenuUpdateA, nullptr);
    // Cleared only if it still points here, so another page's pointer is kept.
    if (g_page == this) g_page = nullptr;
}

std::unique_ptr<SettingsPage> SettingsPage::install(zr4::Machine& machine, SettingsStore& store,
                                                    input::ControlsHost* controls) {
    return std::make_unique<SettingsPage>(machine, store, controls);
}

void SettingsPage::tick() {
    // With no changes nothing is set and nothing is saved that frame.
    if (model.pending.empty()) return;
    const Changes changes = std::move(model.pending);
    model.pending.clear();
    for (const Change& change : changes) model.store->set(change.first, change.second);
    model.store->save_and_report(message_sink);
}

MenuView read_menu_view(RecompContext* ctx, uint32_t list, uint32_t item_count) {
    MenuView view;
    view.header = read_word(ctx, list + lay::kListHelp);
    view.row_count = std::min(item_count, kMenuItemWindows);
    for (uint32_t i = 0; i < view.row_count; ++i) view.rows[i] = read_word(ctx, list + lay::kListItems + 4 * i);
    view.cursor = read_word(ctx, list + lay::kListCursor);
    view.text_x = lay::kDefaultTextX;
    view.measured = false;
    view.first = -1;
    return view;
}

// The item texts come from the menu's row of the text table, so text row 2 reads from 0x8003EB20 +
// 48. The cursor goes back to y 49 + 14 × the menu's own row (91 for row 3), and it moves only if
// its y differs.
void restore_menu(RecompContext* ctx, uint32_t list, uint32_t menu, uint32_t item_count) {
    const uint32_t bank = call_game(ctx, ram_word(ctx, lay::kTextBankFunction), lay::kTextBankArgument);
    const uint32_t texts = lay::kMenuTextTable + lay::kMenuTextStride * read_word(ctx, menu + lay::kMenuATextRow);
    for (uint32_t i = 0; i < std::min(item_count, kMenuItemWindows); ++i) {
        const uint32_t window = read_word(ctx, list + lay::kListItems + 4 * i);
        if (window == 0) continue;
        call_game(ctx, read_word(ctx, window + lay::kWindowSetText), window, bank, read_word(ctx, texts + 4 * i), 0);
    }
    const uint32_t y = lay::kRowTop + lay::kRowPitch * read_word(ctx, menu + lay::kMenuARow);
    const uint32_t cursor = read_word(ctx, list + lay::kListCursor);
    if (cursor != 0 && read_word(ctx, cursor + lay::kCursorY) != y)
        call_game(ctx, read_word(ctx, cursor + lay::kCursorMove), cursor, lay::kDefaultTextX, y, 0);
}

std::vector<uint8_t> menu_hint_text(const PageModel& model) {
    const HintPrompts prompts = hint_prompts(model);
    const std::string close = input::pad_prompt_glyph(prompts.bindings[kTriangleAction], prompts.family, prompts.has_gamepad);

    std::vector<uint8_t> text;
    // With no glyph for the close binding, the game's own close-button glyph is used. Otherwise
    // the encoded prompt loses its last byte so the remaining pieces follow it directly.
    if (close.empty()) {
        text = {1, static_cast<uint8_t>(lay::kHelpButtonGlyph), 1, 1};
    } else {
        text = encode_game_text(close + ": ");
        text.pop_back();
    }
    const std::string pieces[] = {"Close  ", open_label(prompts), ": SETTINGS"};
    const std::vector<uint8_t> rest = encode_pieces(pieces);
    text.insert(text.end(), rest.begin(), rest.end());
    return text;
}

void SettingsPage::on_menu_update(RecompContext* ctx) {
    SettingsPage* self = g_page;
    if (self == nullptr) {
        own_function(ctx, lay::kMenuUpdateA)(ctx);
        return;
    }
    // Read before any game call, since those calls may change every register.
    const uint32_t menu = ctx->r[kA0];
    const uint32_t list = ctx->r[kA1];
    if (menu_state(ctx, menu) && read_word(ctx, menu + lay::kMenuAMark) == lay::kOpenMark) {
        self->run_open_page(ctx, menu, list);
        return;
    }
    call_own_function(ctx, lay::kMenuUpdateA);
    // Rechecked because the game's own update may have left the state the page needs.
    if (!menu_state(ctx, menu)) return;
    const uint32_t help = read_word(ctx, list + lay::kListHelp);
    if (help != 0) set_window_text(ctx, help, menu_hint_text(self->model));
    const uint32_t count = read_word(ctx, menu + lay::kMenuACount);
    // A menu with no items never opens the page. Opening starts the page at entry 0 and stores the
    // mark that routes later updates to run_open_page.
    if (game_button(ctx, lay::kButtonOpen, false) && count != 0) {
        write_word(ctx, menu + lay::kMenuACursor, 0);
        write_word(ctx, menu + lay::kMenuAMark, lay::kOpenMark);
        play_cue(ctx, lay::kCueOpen);
        MenuView view = read_menu_view(ctx, list, count);
        draw_page(ctx, self->model, view, 0);
    }
}

void SettingsPage::run_open_page(RecompContext* ctx, uint32_t menu, uint32_t list) {
    const uint32_t count = read_word(ctx, menu + lay::kMenuACount);
    uint32_t cursor = read_word(ctx, menu + lay::kMenuACursor);
    const bool closes = handle_page_input(ctx, model, cursor);
    write_word(ctx, menu + lay::kMenuACursor, cursor);
    if (!closes) {
        // Set again because the game calls made by the input step may have changed them. The
        // game's update still runs so its windows keep working, then the page is drawn over them.
        ctx->r[kA0] = menu;
        ctx->r[kA1] = list;
        call_own_function(ctx, lay::kMenuUpdateA);
        MenuView view = read_menu_view(ctx, list, count);
        draw_page(ctx, model, view, cursor);
        return;
    }
    // Cleared first so the next update runs the game's menu again.
    write_word(ctx, menu + lay::kMenuAMark, 0);
    restore_menu(ctx, list, menu, count);
    ctx->r[kA0] = menu;
    ctx->r[kA1] = list;
    own_function(ctx, lay::kMenuUpdateA)(ctx);
}

}  // namespace zr4app::ingame
