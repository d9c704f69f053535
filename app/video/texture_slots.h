// The shell's holders of the active texture pack and of the stage library.
// Both are asked again each time the presenter configuration is built; they
// reopen only when the wanted pack name or disc image changes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/settings/settings.h"

namespace zr4::texrep {
class TexturePack;
class StageLibrary;
}  // namespace zr4::texrep

namespace zr4app {

using SlotLog = std::function<void(const std::string&)>;

// The user-data folder joined with "texture-packs"; not created here.
std::filesystem::path texture_packs_folder();

// The first pack folder (in byte order) that holds a "manifest.toml", or the
// empty string when there is none.
std::string find_default_texture_pack();

struct TexturePackSlot {
    std::string name;       // the pack name last opened or tried
    std::string auto_name;  // the pack chosen automatically
    bool auto_chosen = false;
    std::shared_ptr<zr4::texrep::TexturePack> pack;
    SlotLog log;  // where the slot's messages go; the program log when empty

    // The pack to use for these settings; null when none.
    std::shared_ptr<zr4::texrep::TexturePack> get(const Settings& settings);
};

struct StageLibrarySlot {
    std::string disc_path;  // the disc image last opened, UTF-8
    std::shared_ptr<zr4::texrep::StageLibrary> library;
    SlotLog log;  // where the slot's messages go; the program log when empty

    // The stage library of this disc image, loading in the background; null
    // when neither seamless backgrounds nor widescreen is on, or when the
    // disc image holds no stage packs.
    std::shared_ptr<zr4::texrep::StageLibrary> get(const Settings& settings, const std::string& disc_path);
};

}  // namespace zr4app
