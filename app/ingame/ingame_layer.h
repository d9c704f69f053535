// The in-game layer of a running game: everything that acts on the game from
// inside overrides of its functions and reads the settings store while it
// runs. Built once the machine, the settings store and the input exist; torn
// down before them.
#pragma once

#include <memory>

#include "app/ingame/audio_groups.h"
#include "app/ingame/gameplay_tweaks.h"
#include "app/ingame/settings_page.h"

namespace zr4 {
class Machine;
}

namespace zr4app {
class SettingsStore;
namespace input {
class ControlsHost;
}
}  // namespace zr4app

namespace zr4app::ingame {

// Members are built in order and destroyed in reverse: the voice groups
// detach first, then the gameplay overrides are removed, then the settings
// page's.
struct InGameLayer {
    InGameLayer(zr4::Machine& machine, SettingsStore& store, input::ControlsHost* controls);

    std::unique_ptr<SettingsPage> page;
    GameplayTweaks tweaks;
    AudioGroups groups;
};

// `controls` may be null (no input object): the page's hints then name the
// bound buttons with the default prompts and no button can be captured.
std::unique_ptr<InGameLayer> install_ingame_layer(zr4::Machine& machine, SettingsStore& store,
                                                  input::ControlsHost* controls);

}  // namespace zr4app::ingame
