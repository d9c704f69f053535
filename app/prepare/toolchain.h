// The external C toolchain: where it is, the build id that names the game
// module, and the compile and link command lines.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zr4setup {

// A toolchain folder R: R/<compiler>, R/include (holding zr4/recomp.h) and
// R/module/module_entry.c.
struct Toolchain {
    std::filesystem::path compiler;
    std::filesystem::path include_dir;
    std::filesystem::path module_entry;
};

// Target codes: os 0 Linux, 1 macOS, 2 Windows; arch 0 x86_64, 1 aarch64
// (the numbering of zr4app::kOs* / kArch*).

// $ZR4_TOOLCHAIN when set, non-empty and valid, else program_folder/"toolchain".
std::optional<Toolchain> find_toolchain(const std::filesystem::path& program_folder);
// The toolchain rooted at `root` when its compiler, include/zr4/recomp.h and
// module entry source all exist. The compiler is named for the host system.
std::optional<Toolchain> probe_toolchain(const std::filesystem::path& root);

// The compiler driver's file name in the toolchain folder: "zig.exe" on
// Windows, "zig" elsewhere.
std::string compiler_file_name(int os);
// "x86_64-linux-gnu", "aarch64-macos", ...; empty for an unknown system.
std::string target_triple(int os, int arch);
// "dll", "dylib" or "so".
std::string module_extension(int os);

// The first 16 hex digits of SHA-256(version "|" config_text "|" expected_digest).
std::string compute_build_id(std::string_view version, std::string_view config_text,
                             std::string_view expected_digest);
// base/"module"/("zr4game-" + build_id + "." + module_extension(os)).
std::filesystem::path module_path(const std::filesystem::path& base, std::string_view build_id, int os);

// Compiles one C source into an object with the toolchain.
std::vector<std::string> compile_command(const Toolchain& toolchain, int os, int arch,
                                         const std::filesystem::path& source, const std::filesystem::path& object);
// Links the objects listed in `response_file` into `output`. For Linux the
// objects all lie in `object_folder`, which goes on the command line after
// "-L" for the linker to find them by name (see response_file_text).
std::vector<std::string> link_command(const Toolchain& toolchain, int os, int arch,
                                      const std::filesystem::path& output,
                                      const std::filesystem::path& object_folder,
                                      const std::filesystem::path& response_file);

// One path as the compiler driver reads it from a response file: in double
// quotes, with every double quote and the backslashes in front of it (or in
// front of the closing quote) escaped, so that a folder name can neither end
// the path early nor add arguments. Empty when the driver cannot read the
// path back exactly: it treats a single quote as a quote even inside double
// quotes and offers no escape for it, and a NUL byte ends its input.
std::optional<std::string> response_file_entry(const std::filesystem::path& path);
// The response file's text: one entry per object, each on its own line.
// For Linux an entry is "-l:" and the object's file name, which the linker
// looks up in the object folder of the link command, so the folder's name
// (the user's data folder, which may well hold a single quote) never passes
// through the driver's reader; for the other systems, whose linkers have no
// such lookup, it is the object's whole path. Empty when an entry cannot be
// written (see response_file_entry).
std::optional<std::string> response_file_text(const std::vector<std::filesystem::path>& objects, int os);

}  // namespace zr4setup
