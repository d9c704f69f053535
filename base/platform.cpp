/*
 * Host helpers shared by the program: where user data lives, UTF-8 checks and path conversions,
 * whole-file reads, and durable closing of written files. It also holds the fatal-error path with
 * its optional hook and the rectangle a picture is scaled into. The fatal hook is a function-local
 * static, so set_fatal_hook works whenever it is called; fatal runs the hook and then aborts.
 */
#include "base/platform.h"

#include <SDL3/SDL_log.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace zr4app {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable and an empty one both give the empty string.
    return v ? std::string(v) : std::string();
}

FatalHook& fatal_hook() {
    static FatalHook hook;
    return hook;
}

}  // namespace

std::filesystem::path user_data_dir() {
    // APPDATA and USERPROFILE are tried on every host. With only HOME set to /home/u on Linux, the
    // result is /home/u/.local/share/ZR4Recomp.
    if (std::string v = env("APPDATA"); !v.empty()) return path_from_utf8(v) / "ZR4Recomp";
    if (std::string v = env("USERPROFILE"); !v.empty())
        return path_from_utf8(v) / "AppData" / "Roaming" / "ZR4Recomp";
    if constexpr (kHostOs != kOsWindows) {
        if (std::string v = env("XDG_DATA_HOME"); !v.empty()) return path_from_utf8(v) / "ZR4Recomp";
        if (std::string v = env("HOME"); !v.empty())
            return path_from_utf8(v) / ".local" / "share" / "ZR4Recomp";
    }
    // With no usable variable, the folder falls under the current working directory.
    return std::filesystem::current_path() / "userdata";
}

std::vector<std::string> utf8_argv(int argc, char** argv) {
    std::vector<std::string> out;
    // A null argument becomes an empty string, so there is one entry per argument.
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
    return out;
}

bool is_valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid.
        if (i + len > text.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // For C3 A9 the bits give 0x03 << 6 | 0x29 = 0xE9, a two-byte code point at or above
            // 0x80, so it passes the checks below.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // No overlong forms, surrogates or values past U+10FFFF.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::filesystem::path path_from_utf8(std::string_view text) {
    // Going through std::u8string makes the bytes read as UTF-8 whatever the current locale.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

std::string_view os_name(int n) {
    switch (n) {
    case kOsLinux: return "linux";
    case kOsMacos: return "macos";
    case kOsWindows: return "windows";
    default: return "?";
    }
}

std::string_view arch_name(int n) {
    switch (n) {
    case kArchX86_64: return "x86_64";
    case kArchArm64: return "arm64";
    default: return "?";
    }
}

bool read_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
    std::ifstream in(path_from_utf8(path), std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    // A folder opens like a file here and fails only when read, by throwing.
    std::vector<uint8_t> read;
    try {
        read.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        error = "cannot open " + path;
        return false;
    }
    // `bytes` is replaced only after a full read, so on failure the caller's vector is left as it
    // was.
    bytes = std::move(read);
    return true;
}

bool read_file_logged(const std::string& path, std::vector<uint8_t>& bytes, std::string* error) {
    std::string e;
    if (read_file(path, bytes, e)) return true;
    SDL_Log("%s", e.c_str());
    if (error) *error = e;
    return false;
}

bool finish_replacement_file(std::FILE* file, bool ok) {
    // Each step runs only while all earlier ones succeeded, but fclose runs in every case, so the
    // FILE is released even when `ok` arrives false.
    if (ok && std::fflush(file) != 0) ok = false;
#ifdef _WIN32
    if (ok && _commit(_fileno(file)) != 0) ok = false;
#else
    if (ok && ::fsync(fileno(file)) != 0) ok = false;
#endif
    if (std::fclose(file) != 0) ok = false;
    return ok;
}

void set_fatal_hook(FatalHook hook) { fatal_hook() = std::move(hook); }

void fatal(const std::string& message) {
    if (FatalHook& hook = fatal_hook()) hook(message);
    std::fprintf(stderr, "ZR4 FATAL: %s\n", message.c_str());
    std::fflush(stderr);
    // abort follows the hook's return, so fatal never returns to its caller.
    std::abort();
}

PresentRect compute_present_rect(int32_t source_width, int32_t source_height, int32_t target_width,
                                 int32_t target_height, int mode, int32_t aspect_numerator,
                                 int32_t aspect_denominator) {
    // Any size or aspect term of 0 or less gives the default rectangle.
    if (source_width <= 0 || source_height <= 0 || target_width <= 0 || target_height <= 0) return {};
    if (aspect_numerator <= 0 || aspect_denominator <= 0) return {};
    // Mode 1 scales by a whole factor: 320x240 into 1920x1080 at 4:3 gives p of 320 and k of
    // min(6, 4) = 4, so 1280x960 at (320, 60). A target too small for factor 1 falls through to
    // the aspect fit.
    if (mode == 1) {
        const int64_t p = static_cast<int64_t>(source_height) * aspect_numerator / aspect_denominator;
        if (p > 0) {
            const uint64_t k = std::min(static_cast<uint64_t>(target_width) / static_cast<uint64_t>(p),
                                        static_cast<uint64_t>(target_height) / static_cast<uint64_t>(source_height));
            if (k >= 1) {
                const int64_t w = p * static_cast<int64_t>(k);
                const int64_t h = static_cast<int64_t>(source_height) * static_cast<int64_t>(k);
                return {static_cast<int32_t>((target_width - w) / 2), static_cast<int32_t>((target_height - h) / 2),
                        static_cast<int32_t>(w), static_cast<int32_t>(h)};
            }
        }
    } else if (mode == 2) {
        // Mode 2 stretches over the whole target, ignoring the aspect.
        return {0, 0, target_width, target_height};
    }
    const int64_t a = static_cast<int64_t>(target_height) * aspect_numerator;
    const int64_t b = static_cast<int64_t>(target_width) * aspect_denominator;
    int64_t w, h;
    // Comparing target height times numerator with target width times denominator compares shapes
    // without dividing. For 1920x1080 at 4:3, 4320 < 5760, so the height fills and w is 1440.
    if (a < b) {
        h = target_height;
        w = a / aspect_denominator;
    } else {
        w = target_width;
        h = b / aspect_numerator;
    }
    // Each side is kept at one pixel or more, even for a very thin target.
    w = std::max<int64_t>(w, 1);
    h = std::max<int64_t>(h, 1);
    return {static_cast<int32_t>((target_width - w) / 2), static_cast<int32_t>((target_height - h) / 2),
            static_cast<int32_t>(w), static_cast<int32_t>(h)};
}

}  // namespace zr4app
