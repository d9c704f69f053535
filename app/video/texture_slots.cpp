/*
 * Resolves which texture pack and stage library the presenter should use. TexturePackSlot::get
 * keeps the last pack name and its open result, so repeated calls with unchanged settings return
 * the cached pack, whether or not it opened. StageLibrarySlot::get keeps the last disc path. Both
 * report through emit, which falls back to SDL_Log when no log is set.
 */
#include "app/video/texture_slots.h"

#include <SDL3/SDL_log.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include "base/platform.h"
#include "texture_replacement/stage_library.h"
#include "texture_replacement/texture_pack.h"

namespace zr4app {
namespace {

void emit(const SlotLog& log, const std::string& text) {
    if (log) log(text);
    else SDL_Log("%s", text.c_str());
}

}  // namespace

std::filesystem::path texture_packs_folder() { return user_data_dir() / "texture-packs"; }

std::string find_default_texture_pack() {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(texture_packs_folder(), ec);
    // The error_code forms make an unreadable or absent folder end the scan quietly instead of
    // throwing.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec)) continue;
        // symlink_status counts a manifest that is a link, even a dangling one, as present.
        if (!fs::exists(fs::symlink_status(it->path() / "manifest.toml", entry_ec))) continue;
        names.push_back(path_to_utf8(it->path().filename()));
    }
    if (names.empty()) return {};
    return *std::min_element(names.begin(), names.end());
}

std::shared_ptr<zr4::texrep::TexturePack> TexturePackSlot::get(const Settings& settings) {
    if (!settings.graphics.hd_backgrounds) return nullptr;
    std::string wanted = settings.graphics.texture_pack;
    if (wanted.empty()) {
        // The automatic pick runs once per slot. A pack folder added later is not seen, and the
        // message appears only once.
        if (!auto_chosen) {
            auto_chosen = true;
            auto_name = find_default_texture_pack();
            if (!auto_name.empty())
                emit(log, "texture pack: using \"" + auto_name + "\" (none selected in graphics.texture_pack)");
        }
        wanted = auto_name;
        if (wanted.empty()) return nullptr;
    }
    // A pack that failed to open is not retried until the name changes.
    if (wanted == name) return pack;
    // The name is stored before it is validated, so a bad name is reported once and later calls
    // return the cached null pack.
    name = wanted;
    pack.reset();
    if (!zr4::texrep::is_plain_name(name)) {
        emit(log, "texture pack: \"" + name + "\" is not a valid folder name");
        return nullptr;
    }
    std::string error;
    pack = zr4::texrep::TexturePack::open(texture_packs_folder() / path_from_utf8(name), error);
    if (pack) {
        char line[64];
        std::snprintf(line, sizeof line, "\": %zu images at %dx", pack->entries().size(), pack->scale());
        emit(log, "texture pack \"" + name + line);
    } else {
        emit(log, "texture pack: " + error);
    }
    return pack;
}

std::shared_ptr<zr4::texrep::StageLibrary> StageLibrarySlot::get(const Settings& settings,
                                                                 const std::string& disc) {
    if (!settings.graphics.seamless_bg && settings.graphics.widescreen == 0) return nullptr;
    // Because a null library always triggers a reopen, a disc whose library failed to open is
    // tried again on every call.
    if (disc != disc_path || !library) {
        disc_path = disc;
        std::string error;
        library = zr4::texrep::StageLibrary::open_async(path_from_utf8(disc), error);
        if (!library) emit(log, "seamless backgrounds: " + error);
    }
    return library;
}

}  // namespace zr4app
