// The settings page at work inside the game: it writes the page's texts into
// the game's own windows, centres them, moves the game's cursor window, and
// turns the game's pad presses into cursor moves and setting changes. The
// changes collect in the model's pending list until the next frame hands
// them to the settings store.
#pragma once

#include <array>
#include <cstdint>

#include "app/ingame/controls_host.h"
#include "app/ingame/settings_page_model.h"
#include "app/settings/settings_store.h"
#include "zr4/recomp.h"

namespace zr4app::ingame {

struct PageModel {
    SettingsStore* store = nullptr;
    input::ControlsHost* controls = nullptr;  // may be null
    Changes pending;                          // in the order made
    const MonitorList* monitors = nullptr;    // may be null
    bool adaptive_vsync = false;
    bool hdr_available = false;
};

// The guest windows a page is drawn into.
struct MenuView {
    uint32_t header = 0;
    std::array<uint32_t, 6> rows{};
    uint32_t cursor = 0;
    uint32_t text_x = 176;  // the cursor's x
    uint32_t row_count = 0;
    bool measured = false;  // texts are measured and centred
    int32_t first = -1;     // the entry in row 0; -1 before the first draw
};

// The store's settings with every pending change applied in order.
Settings settings_view(const PageModel& model);
PageStatus page_status(const PageModel& model);

// The cursor entry comes from guest memory: any value of count or more
// stands for the last entry.
void draw_page(RecompContext* ctx, PageModel& model, MenuView& view, uint32_t cursor);
// True when the page closes. The cursor is updated in place.
bool handle_page_input(RecompContext* ctx, PageModel& model, uint32_t& cursor);

}  // namespace zr4app::ingame
