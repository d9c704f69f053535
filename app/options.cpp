/*
 * Turns the argument list into one Options record in a single left-to-right pass that skips the
 * program name. Options in the override table become key/value settings overrides, with either a
 * fixed value or the next argument as the value. The other options fill Options fields directly,
 * and a few are checked first by the small number readers. A refused value stops parsing with a
 * one-line message: parse_options and apply_override print it and exit with status 2, while the
 * _checked forms hand it back. Overrides are only collected here; apply_override_checked later
 * passes each one through the settings table.
 */
#include "app/options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>

namespace zr4app {

namespace {

// A signed 64-bit number read as atoll reads it (leading blanks, sign, digits;
// 0 when there are none), saturating instead of overflowing.
int64_t leading_int64(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// Decimal digits at the start (after blanks and a sign) that fit in 64 bits.
bool read_int64(const std::string& text, int64_t& value) {
    // errno is cleared first because strtoll only sets it on overflow, and a stale ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    // Success needs at least one digit and no overflow; text after the digits is not looked at, so
    // "12abc" reads as 12.
    return end != text.c_str() && errno != ERANGE;
}

// A 32-bit hex number that must fill the whole text, as used for the --trace-io bounds; "ff" gives
// 255, and base 16 also accepts a leading 0x.
bool read_hex32(const std::string& text, uint32_t& value) {
    // strtoull would accept leading blanks or a sign, and would wrap a minus sign, so these are
    // refused before it runs.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 16);
    // The text must end right after the digits, and values above UINT32_MAX such as "100000000"
    // are refused rather than cut.
    if (end == text.c_str() || *end != '\0' || errno == ERANGE || v > UINT32_MAX) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// A count such as --frames N: atoi's reading (0 for a non-number), but a
// number outside 32 bits is refused.
bool read_frames(const std::string& text, int32_t& value) {
    // Unlike read_int64, a text with no digits is accepted and sets 0, so "--frames abc" yields
    // frames 0 instead of an error.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str()) {
        value = 0;
        return true;
    }
    // Overflow of long long or a value outside int32 is refused, but text after the digits is
    // still accepted.
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<int32_t>(v);
    return true;
}

// Reads BUTTON@FIRST[+LENGTH] into a press over [first, end). For example, "CROSS@100+3" gives
// first 100 and end 103, and "START@50" uses the default length 6 and ends at 56.
std::optional<PressEvent> parse_press(const std::string& text) {
    const size_t at = text.find('@');
    if (at == std::string::npos) return std::nullopt;
    // The name is matched case-sensitively; an unknown name gives mask 0, and the whole press is
    // then refused.
    const uint16_t mask = pad_button_mask(std::string_view(text).substr(0, at));
    if (mask == 0) return std::nullopt;
    const std::string rest = text.substr(at + 1);
    const size_t plus = rest.find('+');
    int64_t first = 0, length = 6;
    // With no '+', substr(0, npos) hands the whole rest to read_int64, and length keeps its
    // default of 6.
    if (!read_int64(rest.substr(0, plus), first)) return std::nullopt;
    if (plus != std::string::npos && !read_int64(rest.substr(plus + 1), length)) return std::nullopt;
    int64_t end = 0;
    // first + length is checked for int64 overflow, so a huge length is refused instead of
    // wrapping end below first.
    if (__builtin_add_overflow(first, length, &end)) return std::nullopt;
    return PressEvent{mask, first, end};
}

// Options that become one settings override: key and, for flags, the value.
struct OverrideOption {
    // The settings key the override targets, later looked up with find_setting.
    std::string_view key;
    std::string_view value;  // empty: the option takes its value from the next argument
};

// One shared table, built on first use. Keys are exact option spellings, so lookup is
// case-sensitive and an argument such as "--mute=true" matches nothing.
const std::map<std::string_view, OverrideOption>& override_options() {
    static const std::map<std::string_view, OverrideOption> table{
        {"--memcard1", {"system.memcard1", ""}},
        {"--memcard2", {"system.memcard2", ""}},
        {"--no-memcard", {"system.memcards", "false"}},
        {"--mute", {"audio.mute", "true"}},
        {"--fullscreen", {"graphics.display_mode", "borderless"}},
        {"--display-mode", {"graphics.display_mode", ""}},
        {"--monitor", {"graphics.monitor", ""}},
        {"--show-fps", {"graphics.show_fps", "true"}},
        {"--gamma", {"graphics.gamma", ""}},
        {"--brightness", {"graphics.brightness", ""}},
        {"--renderer", {"graphics.renderer", ""}},
        {"--preset", {"graphics.preset", ""}},
        {"--scale", {"graphics.scale_mode", ""}},
        {"--widescreen", {"graphics.widescreen", ""}},
        {"--filter", {"graphics.output_filter", ""}},
        {"--internal-res", {"graphics.internal_res", ""}},
        {"--true-color", {"graphics.true_color", "true"}},
        {"--precise-geometry", {"graphics.precise_geometry", "true"}},
        {"--texture-filter", {"graphics.texture_filter", ""}},
        {"--no-vsync", {"graphics.vsync", "off"}},
        {"--hd-backgrounds", {"graphics.hd_backgrounds", "true"}},
        {"--seamless-bg", {"graphics.seamless_bg", "true"}},
        {"--texture-pack", {"graphics.texture_pack", ""}},
        {"--fast-forward-speed", {"system.fast_forward_speed", ""}},
        {"--encounters", {"gameplay.encounters", ""}},
        {"--game-speed", {"gameplay.game_speed", ""}},
        {"--god-mode", {"gameplay.god_mode", "true"}},
        {"--xp-multiplier", {"gameplay.xp_multiplier", ""}},
        {"--text-speed", {"gameplay.text_speed", ""}},
    };
    return table;
}

}  // namespace

// Splits at the first 'x' or 'X': "1280x720" gives 1280 and 720, while "1280" (no separator) and
// "1280x" (empty height) are refused.
bool parse_size(std::string_view text, int32_t& width, int32_t& height) {
    const std::string s(text);
    const size_t x = s.find_first_of("xX");
    if (x == std::string::npos) return false;
    // Each part is one number as strtol reads it, with nothing after it.
    auto read = [](const std::string& part, int32_t& out) {
        errno = 0;
        char* end = nullptr;
        const long v = std::strtol(part.c_str(), &end, 10);
        // Each part must be used up entirely, so "640x480p" fails on the height; the range is
        // checked against int32 because long may be 64 bits.
        if (end == part.c_str() || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
        out = static_cast<int32_t>(v);
        return true;
    };
    return read(s.substr(0, x), width) && read(s.substr(x + 1), height);
}

// Maps an upper-case button name to its bit; lower-case or unknown names give 0, which parse_press
// treats as no button.
uint16_t pad_button_mask(std::string_view name) {
    static const std::map<std::string_view, uint16_t> masks{
        {"UP", 0x0010},     {"DOWN", 0x0040},   {"LEFT", 0x0080},   {"RIGHT", 0x0020},    {"CROSS", 0x4000},
        {"CIRCLE", 0x2000}, {"SQUARE", 0x8000}, {"TRIANGLE", 0x1000}, {"START", 0x0008}, {"SELECT", 0x0001},
        {"L1", 0x0400},     {"R1", 0x0800},     {"L2", 0x0100},     {"R2", 0x0200},
    };
    auto it = masks.find(name);
    return it == masks.end() ? 0 : it->second;
}

// Walks args from index 1. Each option that consumes values advances i itself, so the loop's ++i
// then moves past them.
std::optional<Options> parse_options_checked(const std::vector<std::string>& args, std::string& error) {
    Options o;
    const size_t n = args.size();
    // Stores the line plus a line feed in `error` and yields an empty optional for the early
    // returns below.
    auto refuse = [&](std::string line) {
        error = std::move(line) + "\n";
        return std::nullopt;
    };
    for (size_t i = 1; i < n; ++i) {
        const std::string& a = args[i];
        // one and two tell whether one or two more arguments exist, so args[++i] and args[i + 2]
        // never read past the end.
        const bool one = i + 1 < n;  // one value follows
        const bool two = i + 2 < n;
        // Table options are checked first; a value option given as the last argument is dropped
        // without a message.
        if (auto it = override_options().find(a); it != override_options().end()) {
            const OverrideOption& opt = it->second;
            if (!opt.value.empty()) {
                // A repeated option appends another override, so all copies stay in the list in
                // command-line order.
                o.overrides.push_back({std::string(opt.key), std::string(opt.value)});
            } else if (one) {
                o.overrides.push_back({std::string(opt.key), args[++i]});
            }
            continue;
        }
        // The value-free flags come before the !one test, so they still work as the last argument.
        if (a == "--prepare") o.prepare = true;
        else if (a == "--setup") o.setup = true;
        else if (a == "--trace-bios") o.trace_bios = true;
        else if (a == "--no-config") o.no_config = true;
        else if (a == "--uncapped") o.uncapped = true;
        else if (a == "--frame-stats") o.frame_stats = true;
        else if (a == "--audio") o.audio = true;
        else if (a == "--intro") o.intro = true;
        else if (!one) continue;  // every option below takes a value
        else if (a == "--disc") o.disc = args[++i];
        else if (a == "--module") o.module = args[++i];
        else if (a == "--setup-shots") o.setup_shots = args[++i];
        else if (a == "--screenshot") o.screenshot = args[++i];
        else if (a == "--config") o.config = args[++i];
        else if (a == "--dump-textures") o.dump_textures = args[++i];
        else if (a == "--load-state") o.load_state = args[++i];
        else if (a == "--vram-dump") o.vram_dump = args[++i];
        else if (a == "--frames") {
            // In the message, args[i] already names the value, because ++i ran in the call.
            if (!read_frames(args[++i], o.frames)) return refuse("bad --frames " + args[i]);
        } else if (a == "--window-size") {
            int32_t w = 0, h = 0;
            // An accepted size becomes two overrides, applied later just like the table options.
            if (!parse_size(args[++i], w, h)) return refuse("bad --window-size " + args[i] + " (WxH)");
            o.overrides.push_back({"graphics.window_width", std::to_string(w)});
            o.overrides.push_back({"graphics.window_height", std::to_string(h)});
        } else if (a == "--fullscreen-at") {
            // Full-screen toggles are ResizeEvents with width and height 0. The frame is read
            // leniently, so a non-number gives frame 0.
            o.resize_at.push_back({leading_int64(args[++i]), 0, 0});
        } else if (a == "--compare-at") {
            // The same lenient reading applies: out-of-range numbers saturate instead of being
            // refused.
            o.compare_at.push_back(leading_int64(args[++i]));
        } else if (a == "--press") {
            std::optional<PressEvent> press = parse_press(args[++i]);
            if (!press) return refuse("bad --press " + args[i]);
            o.presses.push_back(*press);
        } else if (a == "--trace-io") {
            const std::string& v = args[++i];
            const size_t colon = v.find(':');
            uint32_t lo = 0, hi = 0;
            // Needs LO:HI with both parts full hex numbers; "1000:1fff" gives 0x1000 and 0x1fff.
            if (colon == std::string::npos || !read_hex32(v.substr(0, colon), lo) || !read_hex32(v.substr(colon + 1), hi))
                return refuse("bad --trace-io " + v);
            o.trace_io_lo = lo;
            o.trace_io_hi = hi;
        } else if (!two) {
            continue;  // the options below take two values
        } else if (a == "--resize-at") {
            // Both values are read through i + 1 and i + 2, and i advances by 2 only after both
            // pass.
            const int64_t frame = leading_int64(args[i + 1]);
            int32_t w = 0, h = 0;
            // Sizes below 160x120 are refused, so zero-size ResizeEvents come only from
            // --fullscreen-at.
            if (!parse_size(args[i + 2], w, h) || w < 160 || h < 120)
                return refuse("bad --resize-at size " + args[i + 2] + " (WxH)");
            o.resize_at.push_back({frame, w, h});
            i += 2;
        } else if (a == "--screenshot-every") {
            int32_t every = 0;
            // The interval uses read_frames, so a non-number gives 0 rather than an error.
            if (!read_frames(args[i + 1], every)) return refuse("bad --screenshot-every " + args[i + 1]);
            o.screenshot_every = every;
            o.screenshot_dir = args[i + 2];
            i += 2;
        }
    }
    return o;
}

// Copies argv into strings so the checked parser can be shared; on failure it writes the message
// to stderr and exits with 2 without returning.
Options parse_options(int count, const char* const* arguments) {
    std::vector<std::string> args(arguments, arguments + count);
    std::string error;
    std::optional<Options> options = parse_options_checked(args, error);
    if (!options) {
        std::fputs(error.c_str(), stderr);
        std::exit(2);
    }
    return std::move(*options);
}

bool apply_override_checked(Settings& settings, const SettingOverride& override_, std::string& error) {
    std::string message;
    // An unknown key gives a null row; message then stays empty and the error ends right after
    // "KEY: ".
    const SettingInfo* row = find_setting(override_.key);
    if (row && parse_setting_value(settings, *row, override_.value, message)) return true;
    // The parser's message begins with the key already; name it once.
    std::string_view reason = message;
    const std::string named = override_.key + ": ";
    // Example: key graphics.gamma with the message "graphics.gamma: too large" gives "bad value
    // for graphics.gamma: too large".
    if (reason.starts_with(named)) reason.remove_prefix(named.size());
    error = "bad value for " + override_.key + ": " + std::string(reason) + "\n";
    return false;
}

// Returns only when the value was taken; otherwise it prints the line and exits with status 2.
void apply_override(Settings& settings, const SettingOverride& override_) {
    std::string error;
    if (apply_override_checked(settings, override_, error)) return;
    std::fputs(error.c_str(), stderr);
    std::exit(2);
}

}  // namespace zr4app
