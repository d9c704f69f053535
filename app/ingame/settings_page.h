// The in-game settings page, owned by the shell for the whole run. It opens
// from the game's menu updated at 0x800126FC, where it borrows that menu's
// help window, item windows and cursor and gives them back when it closes,
// and from the field menu (InGameSettingsMenu). Once per frame it hands the
// changes made on the page to the settings store, which applies them live,
// and saves the settings file once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ingame/settings_page_draw.h"
#include "app/ingame/settings_page_menu.h"
#include "zr4/recomp.h"

namespace zr4 {
class Machine;
}

namespace zr4app::ingame {

class SettingsPage {
public:
    SettingsPage(zr4::Machine& machine, SettingsStore& store, input::ControlsHost* controls);
    ~SettingsPage();
    SettingsPage(const SettingsPage&) = delete;
    SettingsPage& operator=(const SettingsPage&) = delete;

    // Builds the page and installs its overrides on the machine; they are
    // removed when the page is destroyed.
    static std::unique_ptr<SettingsPage> install(zr4::Machine& machine, SettingsStore& store,
                                                 input::ControlsHost* controls);

    // At the start of every frame: the pending changes reach the store in
    // the order made, then the file is saved once; a failed save is logged
    // and shown through `message_sink`.
    void tick();

    static void on_menu_update(RecompContext* ctx);
    void run_open_page(RecompContext* ctx, uint32_t menu, uint32_t list);

    zr4::Machine* machine = nullptr;
    // On-screen messages; may be empty.
    std::function<void(const std::string&)> message_sink;
    PageModel model;
    InGameSettingsMenu field_menu;
};

MenuView read_menu_view(RecompContext* ctx, uint32_t list, uint32_t item_count);
void restore_menu(RecompContext* ctx, uint32_t list, uint32_t menu, uint32_t item_count);
std::vector<uint8_t> menu_hint_text(const PageModel& model);

}  // namespace zr4app::ingame
