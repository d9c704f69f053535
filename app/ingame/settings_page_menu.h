// The settings page in the game's field menu. While the field scene runs,
// the field menu shows a hint naming the button that opens the page; the
// page gets its own title, row, cursor and panel windows made by the game's
// functions, and draws them once per frame from the game's per-frame
// function. While the page is open the field menu's own update does not run.
#pragma once

#include <cstdint>

#include "app/settings/input_bindings.h"
#include "app/ingame/settings_page_draw.h"
#include "zr4/recomp.h"

namespace zr4 {
class Machine;
}

namespace zr4app::ingame {

class InGameSettingsMenu {
public:
    // Installs the overrides of the field menu update and of the game's
    // per-frame function; the destructor removes them.
    InGameSettingsMenu(zr4::Machine& machine, PageModel& model);
    ~InGameSettingsMenu();
    InGameSettingsMenu(const InGameSettingsMenu&) = delete;
    InGameSettingsMenu& operator=(const InGameSettingsMenu&) = delete;

    static void on_field_menu_update(RecompContext* ctx);
    static void on_frame(RecompContext* ctx);

    void update_hint(RecompContext* ctx);
    // False when the game could not make every window; nothing is kept then.
    bool create_windows(RecompContext* ctx);
    void draw_windows(RecompContext* ctx);
    void forget_windows();

    zr4::Machine* machine = nullptr;
    PageModel* model = nullptr;
    MenuView view;
    uint32_t panel = 0;
    uint32_t hint = 0;
    uint32_t menu = 0;
    uint64_t last_frame = 0;
    // The machine's count of loaded states when the windows were last known
    // good: a loaded state makes every remembered window address stale.
    uint64_t restores_seen = 0;

private:
    void check_restores();
    bool windows_complete() const;
};

// What the hints name buttons by: the store's bindings, the prompt family
// (Xbox without a controls interface) and whether a gamepad is open.
struct HintPrompts {
    input::Bindings bindings;
    uint32_t family = input::kPromptXbox;
    bool has_gamepad = false;
};
HintPrompts hint_prompts(const PageModel& model);

// The open label of the hints: the gamepad button bound to Select while a
// gamepad is open and one is bound, else SELECT.
std::string open_label(const HintPrompts& prompts);

}  // namespace zr4app::ingame
