// Small services shared by the whole program: the per-user data folder, UTF-8
// text and paths, host names, whole-file reads, the process-wide fatal path
// and the picture rectangle inside a window.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zr4app {

// Operating-system numbers: 0 Linux, 1 macOS, 2 Windows.
// Processor numbers: 0 x86-64, 1 64-bit Arm.
inline constexpr int kOsLinux = 0;
inline constexpr int kOsMacos = 1;
inline constexpr int kOsWindows = 2;
inline constexpr int kArchX86_64 = 0;
inline constexpr int kArchArm64 = 1;

// The host this build runs on; every host-dependent choice (toolchain target,
// module file name, compiler name) is made from this pair.
#if defined(_WIN32)
inline constexpr int kHostOs = kOsWindows;
#elif defined(__APPLE__)
inline constexpr int kHostOs = kOsMacos;
#else
inline constexpr int kHostOs = kOsLinux;
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
inline constexpr int kHostArch = kArchArm64;
#else
inline constexpr int kHostArch = kArchX86_64;
#endif

struct PresentRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
    bool operator==(const PresentRect&) const = default;
};

// The per-user data folder, computed anew at every call; it is not created.
std::filesystem::path user_data_dir();

// The command line as UTF-8 strings (on this platform argv already is).
std::vector<std::string> utf8_argv(int argc, char** argv);
bool is_valid_utf8(std::string_view text);

std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

std::string_view os_name(int n);
std::string_view arch_name(int n);

bool read_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& error);

// Ends the writing of a file that is about to replace another by a rename:
// flushes it, syncs it to disk and closes it. False when any step failed or
// `ok` was already false; the file is closed either way.
bool finish_replacement_file(std::FILE* file, bool ok);
bool read_file_logged(const std::string& path, std::vector<uint8_t>& bytes, std::string* error = nullptr);

using FatalHook = std::function<void(const std::string&)>;
void set_fatal_hook(FatalHook hook);
[[noreturn]] void fatal(const std::string& message);

// Mode 0 fit, 1 integer, 2 stretch.
PresentRect compute_present_rect(int32_t source_width, int32_t source_height, int32_t target_width,
                                 int32_t target_height, int mode, int32_t aspect_numerator,
                                 int32_t aspect_denominator);

}  // namespace zr4app
