/*
 * Builds the in-game layer from the shared machine and store: the settings page through its
 * installer, then the gameplay overrides, then the audio groups.
 */
#include "app/ingame/ingame_layer.h"

namespace zr4app::ingame {

InGameLayer::InGameLayer(zr4::Machine& machine, SettingsStore& store, input::ControlsHost* controls)
    : page(SettingsPage::install(machine, store, controls)), tweaks(&machine, &store), groups(&machine, &store) {}

std::unique_ptr<InGameLayer> install_ingame_layer(zr4::Machine& machine, SettingsStore& store,
                                                  input::ControlsHost* controls) {
    return std::make_unique<InGameLayer>(machine, store, controls);
}

}  // namespace zr4app::ingame
