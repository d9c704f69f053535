// The program's command line: one record of the options given, with most
// options turned into settings overrides that are applied after
// "settings.toml" was read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/settings.h"

namespace zr4app {

struct PressEvent {
    uint16_t mask = 0;
    int64_t first = 0;
    int64_t end = 0;  // exclusive
    bool operator==(const PressEvent&) const = default;
};

// Width and height 0: toggle full screen; otherwise resize the window.
struct ResizeEvent {
    int64_t frame = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const ResizeEvent&) const = default;
};

struct SettingOverride {
    std::string key;
    std::string value;
    bool operator==(const SettingOverride&) const = default;
};

struct Options {
    std::string disc;
    std::string module;
    bool prepare = false;
    bool setup = false;
    std::string setup_shots;
    int32_t frames = -1;
    std::string screenshot;
    bool trace_bios = false;
    std::string vram_dump;
    std::string dump_textures;
    uint32_t trace_io_lo = 0;
    uint32_t trace_io_hi = 0;
    bool uncapped = false;
    bool frame_stats = false;
    bool audio = false;
    std::vector<ResizeEvent> resize_at;
    std::vector<int64_t> compare_at;
    bool intro = false;
    int screenshot_every = 0;
    std::string screenshot_dir;
    std::string load_state;
    std::vector<PressEvent> presses;
    std::vector<SettingOverride> overrides;
    std::string config;
    bool no_config = false;
};

// Parses the arguments (program name first). A rejected value writes its line
// to stderr and ends the process with status 2.
Options parse_options(int count, const char* const* arguments);
// The same without ending the process: nothing on a rejected value, with the
// line (ending in a line feed) in `error`.
std::optional<Options> parse_options_checked(const std::vector<std::string>& arguments, std::string& error);

// Parses an override into the settings; false with "bad value for KEY: MESSAGE\n".
bool apply_override_checked(Settings& settings, const SettingOverride& override_, std::string& error);
// The same, ending the process with status 2 on a refused value.
void apply_override(Settings& settings, const SettingOverride& override_);

bool parse_size(std::string_view text, int32_t& width, int32_t& height);
uint16_t pad_button_mask(std::string_view name);

}  // namespace zr4app
