/*
 * Builds the in-game layer, giving its tweaks and groups parts the machine and settings store;
 * install_ingame_layer returns it on the heap.
 */
#include "app/ingame_layer.h"

namespace zr4app::ingame {

InGameLayer::InGameLayer(zr4::Machine& machine, SettingsStore& store) : tweaks(&machine, &store), groups(&machine, &store) {}

std::unique_ptr<InGameLayer> install_ingame_layer(zr4::Machine& machine, SettingsStore& store) {
    return std::make_unique<InGameLayer>(machine, store);
}

}  // namespace zr4app::ingame
