/*
 * Locates the external C toolchain and builds everything the module build hands to it: target
 * triples, file extensions, the build id and module path, compile and link argument vectors, and
 * response-file text. find_toolchain tries the ZR4_TOOLCHAIN folder and then the program's own
 * "toolchain" folder, each checked by probe_toolchain. compute_build_id and module_path together
 * name the module file. compile_command, link_command and response_file_text supply the driver's
 * arguments for one build. A Linux link splits each object path in two: the folder goes on the
 * command line after -L, and only file names go into the response file.
 */
#include "app/prepare/toolchain.h"

#include <cstdlib>
#include <system_error>

#include "base/platform.h"
#include "app/prepare/sha256.h"

namespace zr4setup {

namespace {

// Status query that follows links; any error counts as absent.
bool exists_quietly(const std::filesystem::path& p) {
    std::error_code ec;
    // The error_code overload reports failure instead of throwing, so an unreadable path counts as
    // absent.
    return std::filesystem::exists(p, ec) && !ec;
}

}  // namespace

std::string compiler_file_name(int os) {
    // Only the Windows code gets ".exe"; any other value, unknown ones included, gives "zig".
    return os == zr4app::kOsWindows ? "zig.exe" : "zig";
}

std::optional<Toolchain> probe_toolchain(const std::filesystem::path& root) {
    Toolchain t;
    t.compiler = root / compiler_file_name(zr4app::kHostOs);
    t.include_dir = root / "include";
    t.module_entry = root / "module" / "module_entry.c";
    // The three checks run in order, and the first missing file makes the whole folder unusable.
    if (!exists_quietly(t.compiler)) return std::nullopt;
    if (!exists_quietly(t.include_dir / "zr4" / "recomp.h")) return std::nullopt;
    if (!exists_quietly(t.module_entry)) return std::nullopt;
    return t;
}

std::optional<Toolchain> find_toolchain(const std::filesystem::path& program_folder) {
    // A set variable whose folder fails the probe does not stop the search; the program's own
    // folder is still tried.
    if (const char* env = std::getenv("ZR4_TOOLCHAIN"); env && *env) {
        if (std::optional<Toolchain> t = probe_toolchain(zr4app::path_from_utf8(env))) return t;
    }
    return probe_toolchain(program_folder / "toolchain");
}

std::string target_triple(int os, int arch) {
    const char* system = nullptr;
    switch (os) {
    case zr4app::kOsWindows: system = "-windows-gnu"; break;
    case zr4app::kOsMacos: system = "-macos"; break;
    case zr4app::kOsLinux: system = "-linux-gnu"; break;
    default: return {};
    }
    // Every arch other than x86_64, unknown codes included, becomes "aarch64": Linux with x86_64
    // gives "x86_64-linux-gnu", macOS with aarch64 gives "aarch64-macos".
    return std::string(arch != zr4app::kArchX86_64 ? "aarch64" : "x86_64") + system;
}

std::string module_extension(int os) {
    if (os == zr4app::kOsWindows) return "dll";
    if (os == zr4app::kOsMacos) return "dylib";
    // Any system other than Windows and macOS gets "so".
    return "so";
}

std::string compute_build_id(std::string_view version, std::string_view config_text,
                             std::string_view expected_digest) {
    std::string joined;
    joined.reserve(version.size() + config_text.size() + expected_digest.size() + 2);
    joined.append(version).append("|").append(config_text).append("|").append(expected_digest);
    // Example: "0.1.0", "X" and "D" hash "0.1.0|X|D", and the first 16 hex digits (64 bits) are
    // kept. Changing any of the three inputs gives a different module file name.
    return sha256_hex(std::string_view(joined)).substr(0, 16);
}

std::filesystem::path module_path(const std::filesystem::path& base, std::string_view build_id, int os) {
    std::string name = "zr4game-";
    name.append(build_id).append(".").append(module_extension(os));
    // Build id "0123456789abcdef" on Linux gives base/module/zr4game-0123456789abcdef.so.
    return base / "module" / zr4app::path_from_utf8(name);
}

std::vector<std::string> compile_command(const Toolchain& toolchain, int os, int arch,
                                         const std::filesystem::path& source, const std::filesystem::path& object) {
    std::vector<std::string> argv = {
        zr4app::path_to_utf8(toolchain.compiler),
        "cc",
        "-target",
        target_triple(os, arch),
        "-O1",
        "-w",
        "-fexceptions",
        "-ffp-contract=off",
        "-DZR4_MODULE=1",
    };
    // Every system except Windows gets position-independent code, since the object ends up in a
    // shared library.
    if (os != zr4app::kOsWindows) argv.push_back("-fPIC");
    argv.push_back("-I");
    argv.push_back(zr4app::path_to_utf8(toolchain.include_dir));
    argv.push_back("-c");
    argv.push_back(zr4app::path_to_utf8(source));
    argv.push_back("-o");
    argv.push_back(zr4app::path_to_utf8(object));
    return argv;
}

std::vector<std::string> link_command(const Toolchain& toolchain, int os, int arch,
                                      const std::filesystem::path& output,
                                      const std::filesystem::path& object_folder,
                                      const std::filesystem::path& response_file) {
    std::vector<std::string> argv = {
        zr4app::path_to_utf8(toolchain.compiler),
        "cc",
        "-target",
        target_triple(os, arch),
        os == zr4app::kOsMacos ? "-dynamiclib" : "-shared",
        "-o",
        zr4app::path_to_utf8(output),
    };
    // Only the Linux link looks up "-l:" entries, so only it needs the object folder as a search
    // path.
    if (os == zr4app::kOsLinux) {
        argv.push_back("-L");
        argv.push_back(zr4app::path_to_utf8(object_folder));
    }
    // The "@" prefix makes the driver read the object list from the file.
    argv.push_back("@" + zr4app::path_to_utf8(response_file));
    return argv;
}

std::optional<std::string> response_file_entry(const std::filesystem::path& path) {
    // The driver's reader: a run of n backslashes followed by a quote gives
    // n / 2 backslashes, and the quote is literal when n is odd; backslashes
    // elsewhere are literal; blanks and line ends inside quotes are kept.
    const std::string text = zr4app::path_to_utf8(path);
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : text) {
        // These characters would not read back exactly, so the whole path is refused.
        if (c == '\'' || c == '\0') return std::nullopt;
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Example: the text a\"b gives "a\\\"b". The reader sees three backslashes before a
            // quote, which yields one backslash and a literal quote.
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(2 * backslashes, '\\');
    out.push_back('"');
    return out;
}

std::optional<std::string> response_file_text(const std::vector<std::filesystem::path>& objects, int os) {
    std::string text;
    for (const std::filesystem::path& object : objects) {
        std::filesystem::path named = object;
        if (os == zr4app::kOsLinux) {
            // Only the file name is kept: /data/obj/a.o becomes -l:a.o, found through the -L
            // folder.
            named = "-l:";
            named += object.filename();
        }
        std::optional<std::string> entry = response_file_entry(named);
        if (!entry) return std::nullopt;
        text += *entry;
        text += '\n';
    }
    return text;
}

}  // namespace zr4setup
