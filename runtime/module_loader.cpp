#include "runtime/module_loader.h"

#include <dlfcn.h>

#include <cstring>

#include "base/platform.h"
#include "runtime/host_callbacks.h"

namespace zr4 {

GameModule::~GameModule() {
    if (handle != nullptr) dlclose(handle);
}

std::unique_ptr<GameModule> load_game_module(const std::filesystem::path& path,
                                             const std::string& expected_build_id, std::string& error) {
    auto module = std::make_unique<GameModule>();
    const std::string shown = zr4app::path_to_utf8(path);

    // A name without a folder would make dlopen search the library path
    // instead of opening the file in the current folder.
    const std::filesystem::path file = path.has_parent_path() ? path : std::filesystem::path(".") / path;
    // RTLD_LOCAL keeps the module's symbols out of the global namespace, so a
    // second module or the program never binds to them.
    module->handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module->handle == nullptr) {
        error = "cannot load game module " + shown;
        return nullptr;
    }

    void* symbol = dlsym(module->handle, "zr4_module_init");
    if (symbol == nullptr) {
        error = shown + " is not a game module";
        return nullptr;  // the destructor unloads the library
    }
    RecompModuleInit init = nullptr;
    static_assert(sizeof init == sizeof symbol);
    std::memcpy(&init, &symbol, sizeof init);

    module->info = init(host_api());
    const ModuleInfo* info = module->info;
    if (info == nullptr || info->version != ZR4_MODULE_VERSION || info->segments == nullptr) {
        error = shown + " was built for another version of the game runtime";
        return nullptr;
    }

    module->build_id = info->build_id ? info->build_id : "";
    if (!expected_build_id.empty() && module->build_id != expected_build_id) {
        error = shown + " was built from other recompiler output (" + module->build_id + ", expected " +
                expected_build_id + ")";
        return nullptr;
    }
    return module;
}

}  // namespace zr4
