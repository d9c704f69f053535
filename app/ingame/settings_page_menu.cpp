/*
 * Hooks the game's field menu update and its per-frame function so the field menu can show a hint
 * and open a settings page inside it. Both hooks are static and reach the one live instance
 * through g_menu. The update hook handles input and state: it shows the hint, opens the page on
 * the open button by writing a mark into the menu block, and while the mark is set it runs page
 * input and drawing in place of the game's update. The frame hook only redraws the windows, once
 * per new frame. A change in the machine's count of loaded states drops every remembered window
 * address.
 */
#include "app/ingame/settings_page_menu.h"

#include "app/settings/input_bindings.h"
#include "app/ingame/settings_page_game.h"
#include "app/ingame/settings_page_layout.h"
#include "runtime/machine.h"

namespace zr4app::ingame {

namespace lay = layout;

namespace {

// Indexes into the context's register array for a0, sp and ra, the three registers SavedRegisters
// keeps.
constexpr int kA0 = 4, kSp = 29, kRa = 31;
// Index of the Select action in the bindings; its button is the open label of the hint.
constexpr uint8_t kSelectAction = 15;

// The overrides are static functions with no user data, so they reach the instance only through
// this pointer; null means no hook does page work.
InGameSettingsMenu* g_menu = nullptr;

// The registers the page's calls into the game may change and the game's
// caller expects back.
struct SavedRegisters {
    // Captures the three values at construction; every return path after that must call restore.
    explicit SavedRegisters(RecompContext* c) : ctx(c), a0(c->r[kA0]), sp(c->r[kSp]), ra(c->r[kRa]) {}
    void restore() const {
        ctx->r[kA0] = a0;
        ctx->r[kSp] = sp;
        ctx->r[kRa] = ra;
    }
    RecompContext* ctx;
    uint32_t a0, sp, ra;
};

// True only when both state words of the menu block hold their expected values; the hint and the
// open button are handled only then.
bool field_menu_state(RecompContext* ctx, uint32_t menu) {
    return read_word(ctx, menu + lay::kMenuBState0) == lay::kMenuBStateValue0 &&
           read_word(ctx, menu + lay::kMenuBState1) == lay::kMenuBStateValue1;
}

// Calls the function own_function returns for the address, with the same context, so the hook
// passes control on to the game's code.
void tail_call(RecompContext* ctx, uint32_t address) { own_function(ctx, address)(ctx); }

}  // namespace

// Uses default Settings when the model has no store, and keeps the struct's Xbox family and no
// gamepad when there is no controls interface.
HintPrompts hint_prompts(const PageModel& model) {
    HintPrompts prompts;
    const Settings settings = model.store != nullptr ? model.store->effective : Settings{};
    prompts.bindings = input::bindings_from_settings(settings.controls.bindings);
    if (model.controls != nullptr) {
        prompts.family = static_cast<uint32_t>(model.controls->prompt_family());
        prompts.has_gamepad = model.controls->has_gamepad();
    }
    return prompts;
}

std::string open_label(const HintPrompts& prompts) {
    return input::select_prompt_label(prompts.bindings[kSelectAction], prompts.family, prompts.has_gamepad);
}

// restores_seen starts at the machine's current count, so only later state loads drop windows;
// g_menu is set before the overrides are installed because the hooks read it.
InGameSettingsMenu::InGameSettingsMenu(zr4::Machine& m, PageModel& page_model)
    : machine(&m), model(&page_model), restores_seen(m.restores) {
    g_menu = this;
    m.set_override(lay::kFieldMenuUpdate, &InGameSettingsMenu::on_field_menu_update);
    m.set_override(lay::kFrameHook, &InGameSettingsMenu::on_frame);
}

// Clears g_menu only if it still points here, so another instance stays reachable.
InGameSettingsMenu::~InGameSettingsMenu() {
    machine->set_override(lay::kFieldMenuUpdate, nullptr);
    machine->set_override(lay::kFrameHook, nullptr);
    if (g_menu == this) g_menu = nullptr;
}

// Drops the addresses without asking the game to free anything; the next update makes new windows
// because window_alive fails on 0.
void InGameSettingsMenu::forget_windows() {
    view = MenuView{};
    panel = 0;
    hint = 0;
    menu = 0;
}

void InGameSettingsMenu::check_restores() {
    if (machine->restores == restores_seen) return;
    restores_seen = machine->restores;
    forget_windows();
}

// The set needs the header, the cursor, the panel and each of the row_count rows; the hint is not
// part of it.
bool InGameSettingsMenu::windows_complete() const {
    if (view.header == 0 || view.cursor == 0 || panel == 0) return false;
    for (uint32_t i = 0; i < view.row_count; ++i)
        if (view.rows[i] == 0) return false;
    return true;
}

// Remakes the hint window when the game reports it gone, and rewrites its text on every call so a
// changed binding or gamepad shows in the next update.
void InGameSettingsMenu::update_hint(RecompContext* ctx) {
    if (!window_alive(ctx, hint)) hint = create_text_window(ctx, lay::kHintX, lay::kHintY);
    const std::string pieces[] = {open_label(hint_prompts(*model)), ": SETTINGS"};
    set_window_text(ctx, hint, encode_pieces(pieces));
}

bool InGameSettingsMenu::create_windows(RecompContext* ctx) {
    // Built in a local view: the game calls below may run the per-frame hook.
    MenuView made = view;
    made.header = create_text_window(ctx, lay::kHeaderX, lay::kHeaderY);
    made.row_count = lay::kFieldRowCount;
    made.measured = true;
    made.rows = {};
    for (uint32_t i = 0; i < lay::kFieldRowCount; ++i)
        made.rows[i] = create_text_window(ctx, lay::kFieldRowX, lay::kRowTop + lay::kRowPitch * static_cast<int32_t>(i));
    made.cursor = call_game(ctx, lay::kCreateCursorWindow, lay::kWindowArgument, 0, lay::kFieldCursorX, lay::kFieldCursorY);
    made.text_x = lay::kFieldCursorX;
    // The cursor's show function is read from a word inside the cursor window and called with the
    // window and 1.
    if (made.cursor != 0) call_game(ctx, read_word(ctx, made.cursor + lay::kCursorShow), made.cursor, 1);
    const uint32_t made_panel = call_game(ctx, lay::kCreatePanelWindow, lay::kWindowArgument);
    if (made_panel != 0) {
        // The panel's mode and flag words are written straight into guest memory after the game
        // makes it.
        write_word(ctx, made_panel + lay::kPanelMode, lay::kPanelModeValue);
        write_word(ctx, made_panel + lay::kPanelFlags, lay::kPanelFlagsValue);
    }
    // Stored before the check because windows_complete reads the members, not the local copy.
    view = made;
    panel = made_panel;
    if (windows_complete()) return true;
    // Keep no partial set: the next opening makes all of them again.
    view = MenuView{};
    panel = 0;
    return false;
}

void InGameSettingsMenu::draw_windows(RecompContext* ctx) {
    // Copies taken first, as the game's draw calls may run a hook that changes the members.
    const MenuView windows = view;
    const uint32_t panel_window = panel;
    auto draw = [&](uint32_t window) {
        if (window != 0) call_game(ctx, lay::kDrawWindow, window);
    };
    draw(windows.header);
    // Bounded by both row_count and the array size, so a count larger than the array cannot index
    // past it.
    for (uint32_t i = 0; i < windows.row_count && i < windows.rows.size(); ++i) draw(windows.rows[i]);
    draw(windows.cursor);
    draw(panel_window);
}

void InGameSettingsMenu::on_field_menu_update(RecompContext* ctx) {
    InGameSettingsMenu* self = g_menu;
    // With no instance, another scene or a wrong guard word, the game's own update runs as if the
    // hook were absent.
    if (self == nullptr || ram_word(ctx, lay::kSceneWord) != lay::kFieldScene ||
        ram_word(ctx, lay::kFieldMenuGuard) != lay::kFieldMenuGuardWord) {
        tail_call(ctx, lay::kFieldMenuUpdate);
        return;
    }
    self->check_restores();
    // On entry a0 holds the menu block's address; the page's game calls overwrite a0, sp and ra,
    // so they are saved first.
    const SavedRegisters saved(ctx);
    const uint32_t a0 = saved.a0;

    // While the open mark is set the page replaces the game's update: it remakes windows if gone,
    // runs input on the cursor stored in the block and writes it back; closing clears the mark so
    // the next update runs the game's own again.
    if (read_word(ctx, a0 + lay::kMenuBMark) == lay::kOpenMark) {
        if (!window_alive(ctx, self->view.header)) self->create_windows(ctx);
        self->menu = a0;
        uint32_t cursor = read_word(ctx, a0 + lay::kMenuBCursor);
        const bool closes = handle_page_input(ctx, *self->model, cursor);
        write_word(ctx, a0 + lay::kMenuBCursor, cursor);
        if (closes)
            write_word(ctx, a0 + lay::kMenuBMark, 0);
        else
            draw_page(ctx, *self->model, self->view, cursor);
        saved.restore();
        return;
    }

    // Otherwise the game's update runs first, and the hint and the open button are handled only
    // when it leaves the block in the expected state.
    call_own_function(ctx, lay::kFieldMenuUpdate);
    if (!field_menu_state(ctx, a0)) {
        saved.restore();
        return;
    }
    self->menu = a0;
    self->update_hint(ctx);
    if (game_button(ctx, lay::kButtonOpen, false)) {
        // Opening needs the full set of windows; if creation fails the mark stays clear and the
        // press has no effect.
        const bool ready = window_alive(ctx, self->view.header) || self->create_windows(ctx);
        if (ready) {
            // The page opens on the first entry.
            write_word(ctx, a0 + lay::kMenuBCursor, 0);
            write_word(ctx, a0 + lay::kMenuBMark, lay::kOpenMark);
            play_cue(ctx, lay::kCueOpen);
            draw_page(ctx, *self->model, self->view, 0);
        }
    }
    saved.restore();
}

void InGameSettingsMenu::on_frame(RecompContext* ctx) {
    InGameSettingsMenu* self = g_menu;
    // The frame count check keeps the body to once per video frame even if the hook runs more than
    // once in it.
    if (self != nullptr && self->machine->video.frame_count != self->last_frame) {
        self->last_frame = self->machine->video.frame_count;
        self->check_restores();
        if (ram_word(ctx, lay::kSceneWord) == lay::kFieldScene) {
            const uint32_t menu = self->menu;
            // Acts only while the remembered block still names the field menu update as its
            // update, so a stale block address is left alone.
            if (menu != 0 && read_word(ctx, menu + lay::kMenuBUpdate) == lay::kFieldMenuUpdate) {
                const SavedRegisters saved(ctx);
                if (read_word(ctx, menu + lay::kMenuBMark) == lay::kOpenMark) {
                    self->draw_windows(ctx);
                } else if (field_menu_state(ctx, menu) && self->hint != 0) {
                    call_game(ctx, lay::kDrawWindow, self->hint);
                }
                saved.restore();
            }
        } else {
            // Outside the field scene the windows are forgotten, so the next visit to the field
            // makes new ones.
            self->forget_windows();
        }
    }
    // The game's own per-frame function runs on every call, whatever the page did.
    tail_call(ctx, lay::kFrameHook);
}

}  // namespace zr4app::ingame
