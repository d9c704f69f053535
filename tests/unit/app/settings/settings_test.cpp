// The setting table, value parsing and formatting, presets, binding texts and
// the settings file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/settings/input_bindings.h"
#include "app/settings/presets.h"
#include "app/settings/settings.h"
#include "app/settings/settings_file.h"

namespace {

using namespace zr4app;

// Looks a key up in the setting table and throws when it is absent, so a mistyped key fails the
// test loudly instead of dereferencing a null row.
const SettingInfo& row(std::string_view key) {
    const SettingInfo* r = find_setting(key);
    if (!r) throw std::runtime_error("no row " + std::string(key));
    return *r;
}

// Parses into a copy; returns the error text, or "" and the value as formatted.
struct Outcome {
    // True when parse_setting_value accepted the text.
    bool ok;
    std::string text;  // formatted value on success, the message on failure
};

// Parses straight into s; on refusal returns the parser's message, otherwise the value as
// format_setting_value now writes it, so callers see the normalised form (for example "On" comes
// back as "true").
Outcome set(Settings& s, std::string_view key, std::string_view text) {
    std::string error;
    if (!parse_setting_value(s, row(key), text, error)) return {false, error};
    return {true, format_setting_value(s, row(key))};
}

// Checks the table's size, where each section starts, that every key's prefix before the first dot
// is its section's name, and that sections never go backwards through the table.
TEST(SettingTable, RowsSectionsAndLookup) {
    const auto rows = setting_infos();
    ASSERT_EQ(rows.size(), 72u);
    // Index of the first row of each of the five sections: graphics at 0, audio at 33, controls at
    // 38, system at 62, gameplay at 67.
    const std::pair<size_t, std::string_view> firsts[] = {
        {0, "graphics.renderer"}, {33, "audio.mute"}, {38, "controls.pad"}, {62, "system.memcards"}, {67, "gameplay.encounters"}};
    for (auto [i, key] : firsts) EXPECT_EQ(rows[i].key, key);
    for (size_t i = 0; i < rows.size(); ++i) {
        const uint32_t section = static_cast<uint32_t>(rows[i].section);
        EXPECT_EQ(rows[i].key.substr(0, rows[i].key.find('.')), section_name(section)) << rows[i].key;
        if (i > 0) {
            EXPECT_GE(section, static_cast<uint32_t>(rows[i - 1].section));
        }
    }
    // Lookup is exact and case-sensitive, and the empty key finds nothing. A hit returns a pointer
    // into the same table setting_infos returns, not a copy.
    EXPECT_EQ(find_setting("graphics.Renderer"), nullptr);
    EXPECT_EQ(find_setting(""), nullptr);
    EXPECT_EQ(find_setting("graphics.renderer"), &rows[0]);
    // Sections are numbered 0 to 4, so 5 is out of range and gives an empty name.
    EXPECT_EQ(section_name(5), "");
    EXPECT_EQ(row("controls.l1").help,
              "Keyboard key and gamepad button for L1, written as key|button (for example Z|South). Reserved keys cannot "
              "be moved.");
    EXPECT_EQ(row("controls.fast_forward").label, "Fast-forward (hold) binding");
}

// A default-constructed record formats every row as its table default: true/false for flags,
// lower-case choice names, bare numbers, multipliers with an x, and bindings as key|button, where
// either side may be empty ("|", "F9|").
TEST(SettingTable, DefaultsFormatAsTheTableSays) {
    const Settings s;
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"graphics.renderer", "auto"},        {"graphics.preset", "original"},
        {"graphics.comparison_preset", "enhanced"}, {"graphics.internal_res", "1"},
        {"graphics.window_width", "1280"},    {"graphics.vsync", "on"},
        {"graphics.frame_pacing", "even"},    {"graphics.hdr_paper_white", "203"},
        {"graphics.texture_pack", ""},        {"audio.volume", "100"},
        {"controls.left_stick", "true"},      {"controls.deadzone", "25"},
        {"controls.cross", "Z|South"},        {"controls.l3", "|"},
        {"controls.compare", "F9|"},          {"controls.select", "Backspace|Back"},
        {"system.memcards", "true"},          {"system.fast_forward_speed", "4x"},
        {"gameplay.xp_multiplier", "1x"},
    };
    for (auto [key, value] : cases) EXPECT_EQ(format_setting_value(s, row(key)), value) << key;
    // The default values match the first preset exactly.
    EXPECT_EQ(classify_preset(s), kPresetOriginal);
}

// Each case starts from fresh defaults. The expectations show the rules: flags take true/false,
// yes, on or 0 in any case; whole numbers may have leading spaces and a plus sign but no trailing
// space, fraction, empty text or overflow; choices ignore case; bindings need exactly one '|' and
// a known button name; paths must be valid UTF-8.
TEST(SettingTable, ParsingAcceptsAndRefusesWithExactMessages) {
    const struct {
        std::string_view key, text;
        bool ok;
        std::string_view result;
    } cases[] = {
        {"graphics.true_color", "YES", true, "true"},
        {"graphics.true_color", "On", true, "true"},
        {"graphics.true_color", "TRUE", true, "true"},
        {"graphics.true_color", "0", true, "false"},
        {"graphics.true_color", " true", false, "graphics.true_color: expected true or false, got ' true'"},
        {"graphics.true_color", "2", false, "graphics.true_color: expected true or false, got '2'"},
        {"graphics.internal_res", "8", true, "8"},
        {"graphics.internal_res", "   8", true, "8"},
        {"graphics.internal_res", "+3", true, "3"},
        {"graphics.internal_res", "9", false, "graphics.internal_res: '9' is not a whole number from 1 to 8"},
        {"graphics.internal_res", "8 ", false, "graphics.internal_res: '8 ' is not a whole number from 1 to 8"},
        {"graphics.internal_res", "4.0", false, "graphics.internal_res: '4.0' is not a whole number from 1 to 8"},
        {"graphics.internal_res", "", false, "graphics.internal_res: '' is not a whole number from 1 to 8"},
        {"graphics.internal_res", "99999999999", false,
         "graphics.internal_res: '99999999999' is not a whole number from 1 to 8"},
        {"graphics.brightness", "-50", true, "-50"},
        {"graphics.brightness", "-51", false, "graphics.brightness: '-51' is not a whole number from -50 to 50"},
        {"graphics.vsync", "Adaptive", true, "adaptive"},
        {"graphics.vsync", "maybe", false, "graphics.vsync: 'maybe' is not one of off, on, adaptive"},
        {"graphics.vsync", " on", false, "graphics.vsync: ' on' is not one of off, on, adaptive"},
        {"graphics.widescreen", "16:10", true, "16:10"},
        {"graphics.comparison_preset", "remaster", true, "remaster"},
        {"controls.cross", "z|south", true, "z|south"},
        {"controls.cross", "|", true, "|"},
        {"controls.cross", "Z", false, "controls.cross: 'Z' is not a binding (key|button, for example Z|South)"},
        {"controls.cross", "Z|Middle", false,
         "controls.cross: 'Z|Middle' is not a binding (key|button, for example Z|South)"},
        {"system.disc_path", "/discs/t\xC3\xA9.cue", true, "/discs/t\xC3\xA9.cue"},
        {"system.disc_path", "bad\xFF", false, "system.disc_path: 'bad\xFF' is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        Settings s;
        // A copy taken before parsing, so a refusal can be shown to leave every row unchanged.
        const Settings before = s;
        // Sentinel text: success must not write to error at all.
        std::string error = "untouched";
        const bool ok = parse_setting_value(s, row(c.key), c.text, error);
        EXPECT_EQ(ok, c.ok) << c.key << " '" << c.text << "'";
        if (ok) {
            EXPECT_EQ(format_setting_value(s, row(c.key)), c.result) << c.key;
            EXPECT_EQ(error, "untouched");
        } else {
            EXPECT_EQ(error, c.result);
            EXPECT_TRUE(diff_settings(before, s).empty()) << "a refused value changed the record";
        }
    }
    // Choice rows are stored as an index into their choice list: enhanced is 1 and remaster is 2.
    Settings s;
    set(s, "graphics.comparison_preset", "remaster");
    EXPECT_EQ(s.graphics.comparison_preset, 2);
    set(s, "graphics.comparison_preset", "enhanced");
    EXPECT_EQ(s.graphics.comparison_preset, 1);
}

// diff_settings lists the rows whose values differ, in table order rather than the order they were
// changed.
TEST(SettingTable, DifferencesInTableOrder) {
    Settings a, b;
    EXPECT_TRUE(diff_settings(a, a).empty());
    set(b, "audio.volume", "40");
    ASSERT_EQ(diff_settings(a, b), (std::vector<const SettingInfo*>{&row("audio.volume")}));
    set(b, "graphics.gamma", "120");
    // Gamma was changed after volume but comes first, because graphics rows come before audio rows
    // in the table.
    ASSERT_EQ(diff_settings(a, b), (std::vector<const SettingInfo*>{&row("graphics.gamma"), &row("audio.volume")}));
}

// Choosing a preset by name writes all of its values into the graphics rows and records it as the
// base.
TEST(Presets, ChoosingAndDerivingThePreset) {
    Settings s;
    ASSERT_TRUE(set(s, "graphics.preset", "enhanced").ok);
    const GraphicsSettings& g = s.graphics;
    EXPECT_EQ(g.internal_res, 4);
    EXPECT_TRUE(g.true_color);
    EXPECT_EQ(format_setting_value(s, row("graphics.texture_filter")), "bilinear");
    EXPECT_TRUE(g.precise_geometry);
    EXPECT_EQ(format_setting_value(s, row("graphics.output_filter")), "linear");
    EXPECT_EQ(format_setting_value(s, row("graphics.sharpening")), "low");
    EXPECT_EQ(g.preset_base, kPresetEnhanced);
    // Asking for custom while the values still match keeps the preset.
    const Settings enhanced = s;
    ASSERT_TRUE(set(s, "graphics.preset", "custom").ok);
    EXPECT_TRUE(diff_settings(enhanced, s).empty());
    EXPECT_EQ(set(s, "graphics.internal_res", "6").text, "6");
    EXPECT_EQ(g.preset, kPresetCustom);
    EXPECT_EQ(g.preset_base, kPresetEnhanced);
    set(s, "graphics.internal_res", "4");
    EXPECT_EQ(g.preset, kPresetEnhanced);
    // Settings outside the nine leave the preset alone.
    set(s, "graphics.gamma", "130");
    set(s, "graphics.crt", "crt");
    set(s, "graphics.widescreen", "16:9");
    EXPECT_EQ(classify_preset(s), kPresetEnhanced);
}

// Presets 0, 1 and 2 are original, enhanced and remaster. A single differing preset row makes any
// of them custom.
TEST(Presets, ClassificationAndTable) {
    Settings s;
    apply_preset_values(s, preset_at(2).values);
    s.graphics.antialiasing = 1;
    EXPECT_EQ(classify_preset(s), kPresetCustom);
    apply_preset_values(s, preset_at(1).values);
    s.graphics.internal_res = 5;
    EXPECT_EQ(classify_preset(s), kPresetCustom);
    apply_preset_values(s, preset_at(0).values);
    s.graphics.true_color = true;
    s.graphics.preset_base = kPresetRemaster;
    // refresh_preset reclassifies and stores the result, but leaves preset_base as it was when
    // nothing matches.
    EXPECT_EQ(refresh_preset(s), kPresetCustom);
    EXPECT_EQ(s.graphics.preset_base, kPresetRemaster);
    // Index 3 is custom, and any index outside 0 to 2 is also named Custom.
    EXPECT_EQ(preset_name(3), "Custom");
    EXPECT_EQ(preset_name(7), "Custom");
    EXPECT_EQ(preset_name(-1), "Custom");
    EXPECT_EQ(preset_name(2), "Remaster");
    // preset_at clamps its index: below 0 gives the first preset and above 2 the last.
    EXPECT_EQ(preset_at(-1).key, "original");
    EXPECT_EQ(preset_at(3).key, "remaster");
    // The preset and preset_base rows themselves are not preset keys, so setting them never counts
    // as a difference from a preset.
    EXPECT_TRUE(is_preset_key("graphics.hd_backgrounds"));
    for (std::string_view k : {"graphics.seamless_bg", "graphics.preset", "graphics.preset_base"})
        EXPECT_FALSE(is_preset_key(k)) << k;
    for (std::string_view k : preset_keys()) EXPECT_NE(find_setting(k), nullptr) << k;
}

// Spaces around either side of the '|' are trimmed, button names ignore case, and the key keeps
// the case it was written in. South is button 1 and an empty side means unbound.
TEST(Bindings, ReadingWritingAndDefaults) {
    using namespace zr4app::input;
    const struct {
        std::string_view text;
        bool ok;
        std::string_view key;
        PadButton button;
    } cases[] = {
        {" z | south ", true, "z", 1}, {"Z|SOUTH", true, "Z", 1},    {"Z", false, "", 0},
        {"Z|Middle", false, "", 0},    {"Z|South|North", false, "", 0}, {"|", true, "", 0},
        {"|RightTrigger", true, "", kRightTrigger},
    };
    for (const auto& c : cases) {
        std::optional<Binding> b = parse_binding(c.text);
        ASSERT_EQ(b.has_value(), c.ok) << c.text;
        if (b) {
            EXPECT_EQ(b->key, c.key);
            EXPECT_EQ(b->button, c.button);
        }
    }
    // Formatting writes the button's own spelling whatever case it was read in, and keeps the
    // key's case.
    EXPECT_EQ(format_binding(*parse_binding("Q|LeftShoulder")), "Q|LeftShoulder");
    EXPECT_EQ(format_binding(*parse_binding(" q | leftshoulder ")), "q|LeftShoulder");
    EXPECT_EQ(format_binding(Binding{"F9", kNoButton}), "F9|");

    BindingTexts texts;
    default_bindings(texts);
    // Text with no '|' cannot be parsed, so bindings_from_settings falls back to that action's
    // default binding; "k|north" parses with North as button 4.
    texts[4] = "Z";
    texts[7] = "k|north";
    const Bindings b = bindings_from_settings(texts);
    EXPECT_EQ(b[4], default_binding(4));
    EXPECT_EQ(b[7], (Binding{"k", 4}));
    // Action 6 maps to pad bit 0x8000, while action 18 has no pad bit at all.
    EXPECT_EQ(action_pad_mask(6), 0x8000);
    EXPECT_EQ(action_pad_mask(18), 0);
    EXPECT_EQ(action_id(17), "fast_forward_latch");
}

// Rebinding keeps each key and each button on at most one action, and key names compare without
// case.
TEST(Bindings, RebindingAndReservedKeys) {
    using namespace zr4app::input;
    BindingTexts texts;
    default_bindings(texts);
    const Bindings defaults = bindings_from_settings(texts);
    // Space is reserved for cross, so giving it to action 5 is refused and the bindings come back
    // unchanged, while action 4 may take it.
    EXPECT_EQ(assign_key(defaults, 5, "space"), defaults);  // Space belongs to cross
    EXPECT_EQ(assign_key(defaults, 4, "Space")[4].key, "Space");
    const Bindings z = assign_key(defaults, 7, "z");
    EXPECT_EQ(z[7].key, "z");
    EXPECT_EQ(z[4].key, "");
    const Bindings south = assign_button(defaults, 8, 1);
    EXPECT_EQ(south[8].button, 1);
    EXPECT_EQ(south[4].button, kNoButton);
    // Reserved keys are matched without case; Escape belongs to action 5 and F1 to none.
    EXPECT_EQ(reserved_action("ESCAPE"), std::optional<uint8_t>(5));
    EXPECT_FALSE(reserved_action("F1"));
}

TEST(Bindings, LabelsAndPrompts) {
    using namespace zr4app::input;
    // A zero first family defers to the second, and zero for both gives Xbox; a non-zero first
    // family always wins.
    EXPECT_EQ(resolve_prompt_family(0, 0), kPromptXbox);
    EXPECT_EQ(resolve_prompt_family(0, kPromptPlaystation), kPromptPlaystation);
    EXPECT_EQ(resolve_prompt_family(kPromptNintendo, kPromptPlaystation), kPromptNintendo);
    // Labels for pad buttons follow the prompt family, keys are shortened (Enter, Bksp, only the
    // first word of "Keypad 5"), the two halves are joined with '/', and a binding with neither
    // half reads None.
    EXPECT_EQ(short_key_label("Keypad 5"), "Keypad");
    EXPECT_EQ(short_key_label("F10"), "F10");
    EXPECT_EQ(short_key_label("return"), "return");
    const struct {
        uint8_t action;
        std::string_view playstation, xbox, nintendo;
    } labels[] = {
        {4, "Z/Cross", "Z/A", "Z/B"},           {0, "Up", "Up", "Up"},
        {14, "Enter/Start", "Enter/Menu", "Enter/Plus"}, {15, "Bksp/Share", "Bksp/View", "Bksp/Minus"},
        {12, "None", "None", "None"},           {19, "F9", "F9", "F9"},
    };
    for (const auto& l : labels) {
        const Binding b = default_binding(l.action);
        EXPECT_EQ(binding_label(b, kPromptPlaystation), l.playstation);
        EXPECT_EQ(binding_label(b, kPromptXbox), l.xbox);
        EXPECT_EQ(binding_label(b, kPromptNintendo), l.nintendo);
    }
    // Without the flag the select prompt is always SELECT; with it, each family's own name for
    // that button.
    EXPECT_EQ(select_prompt_label(default_binding(15), kPromptXbox, false), "SELECT");
    EXPECT_EQ(select_prompt_label(default_binding(15), kPromptPlaystation, true), "Share");
    EXPECT_EQ(select_prompt_label(default_binding(15), kPromptXbox, true), "View");
    EXPECT_EQ(select_prompt_label(default_binding(15), kPromptNintendo, true), "Minus");
    // Action 7's default button has a glyph in the Xbox family but none in the PlayStation family.
    EXPECT_EQ(pad_prompt_glyph(default_binding(7), kPromptPlaystation, true), "");
    EXPECT_EQ(pad_prompt_glyph(default_binding(7), kPromptXbox, true), "Y");
}

// --- The settings file ---

Settings from_text(std::string_view text, std::vector<std::string>& messages) {
    // Parses text as a settings file and hands back the report's messages through the out
    // parameter.
    SettingsLoadReport report;
    Settings s = parse_settings_toml(text, report);
    messages = report.messages;
    return s;
}

// An empty file gives defaults silently. A bad value keeps that row's default and adds a message
// ending "; using the default", with a separate message when the TOML type is wrong.
TEST(SettingsFile, ReadingValuesTypesAndLegacyForms) {
    std::vector<std::string> m;
    Settings s = from_text("", m);
    EXPECT_TRUE(m.empty());
    EXPECT_TRUE(diff_settings(s, Settings{}).empty());

    s = from_text("[graphics]\ninternal_res = 9\n", m);
    EXPECT_EQ(m, (std::vector<std::string>{
                     "graphics.internal_res: '9' is not a whole number from 1 to 8; using the default"}));
    EXPECT_EQ(s.graphics.internal_res, 1);
    s = from_text("[graphics]\ninternal_res = 4.0\n", m);
    EXPECT_EQ(m, (std::vector<std::string>{"graphics.internal_res: wrong type of value; using the default"}));

    // Older files may hold numbers for flags and flags for choices: 1 reads as true, and vsync = 2
    // reads as 1, like true, not as the third choice.
    s = from_text("[graphics]\ntrue_color = 1\nvsync = true\n", m);
    EXPECT_TRUE(m.empty());
    EXPECT_TRUE(s.graphics.true_color);
    EXPECT_EQ(s.graphics.vsync, 1);
    s = from_text("[graphics]\nvsync = 0\n", m);
    EXPECT_EQ(s.graphics.vsync, 0);
    s = from_text("[graphics]\nvsync = 2\n", m);
    EXPECT_EQ(s.graphics.vsync, 1);

    // A legacy fullscreen flag sets display_mode, but an explicit display_mode in the same file
    // wins.
    s = from_text("[graphics]\nfullscreen = true\n", m);
    EXPECT_EQ(s.graphics.display_mode, 1);
    s = from_text("[graphics]\nfullscreen = true\ndisplay_mode = \"windowed\"\n", m);
    EXPECT_EQ(s.graphics.display_mode, 0);

    // Keys outside a section, sections in the wrong case and unknown keys are all skipped without
    // a message, so renderer keeps its default, index 0.
    s = from_text("renderer = \"software\"\n[Graphics]\nrenderer = \"software\"\n[audio]\nunknown = 3\n", m);
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(s.graphics.renderer, 0);

    // A TOML syntax error gives a single message naming the line, and the whole record falls back
    // to defaults.
    s = from_text("[graphics\nrenderer = 1\n", m);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].rfind("cannot parse settings: ", 0), 0u) << m[0];
    EXPECT_NE(m[0].find(" (line 1); using the defaults"), std::string::npos) << m[0];
}

TEST(SettingsFile, PresetsInTheFile) {
    std::vector<std::string> m;
    // The preset is applied first and later keys override it, so internal_res 8 leaves the preset
    // custom with enhanced as its base, while the preset's other values stay.
    Settings s = from_text("[graphics]\npreset = \"enhanced\"\ninternal_res = 8\n", m);
    EXPECT_EQ(s.graphics.preset, kPresetCustom);
    EXPECT_EQ(s.graphics.preset_base, kPresetEnhanced);
    EXPECT_EQ(s.graphics.internal_res, 8);
    EXPECT_TRUE(s.graphics.precise_geometry);

    // The file says custom, but its values match enhanced exactly, so loading reclassifies both
    // the preset and the base as enhanced.
    s = from_text(
        "[graphics]\npreset = \"custom\"\npreset_base = \"remaster\"\ninternal_res = 4\ntrue_color = true\n"
        "texture_filter = \"bilinear\"\nprecise_geometry = true\noutput_filter = \"linear\"\nsharpening = \"low\"\n",
        m);
    EXPECT_EQ(s.graphics.preset, kPresetEnhanced);
    EXPECT_EQ(s.graphics.preset_base, kPresetEnhanced);

    // When nothing matches, the base named in the file is kept.
    s = from_text("[graphics]\npreset = \"custom\"\npreset_base = \"remaster\"\ninternal_res = 3\n", m);
    EXPECT_EQ(s.graphics.preset, kPresetCustom);
    EXPECT_EQ(s.graphics.preset_base, kPresetRemaster);
}

// The file opens with two comment lines, then each section header after an empty line; each row
// gets a "# Label: help" line, then a range or choices line for whole-number and choice rows, a
// restart line where the row needs one, and then its value.
TEST(SettingsFile, WrittenLayout) {
    const std::string text = write_settings_toml(Settings{});
    EXPECT_EQ(text.rfind("# ZR4Recomp settings. Missing keys use their defaults and unknown keys are ignored.\n"
                         "# Command-line flags override this file for one run and are never written back to it.\n"
                         "\n[graphics]\n"
                         "# Renderer: Graphics API: auto picks the best available and falls back to the software path.\n"
                         "#   one of: auto, gpu, vulkan, d3d12, metal, software\n"
                         "#   takes effect after a restart\n"
                         "renderer = \"auto\"\n",
                         0),
              0u);
    EXPECT_NE(text.find("\ncomparison_preset = \"enhanced\"\n"), std::string::npos);
    EXPECT_NE(text.find("\ntexture_pack = \"\"\n\n[audio]\n# Mute: No sound output.\nmute = false\n"), std::string::npos);
    EXPECT_NE(text.find("\n# Internal resolution: Multiplier of the 3D rendering resolution (1 is native). Pre-rendered "
                        "2D fields are not affected.\n#   range: 1 to 8\ninternal_res = 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n# Brightness: Brightness of the finished picture in percent: 0 changes nothing (GPU renderer "
                        "only). Not part of any preset.\n#   range: -50 to 50\nbrightness = 0\n"),
              std::string::npos);
    EXPECT_NE(text.find("\ncross = \"Z|South\"\n"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
    // One description and one value line a row, a range or choices line for
    // each int or choice row, five restart lines, five headers with their
    // empty lines, two header comments.
    size_t lines = 0, extra = 0;
    // Counts newlines, which equals the line count since the text ends in one.
    for (char c : text) lines += c == '\n';
    for (const SettingInfo& r : setting_infos())
        extra += (r.kind == SettingKind::integer || r.kind == SettingKind::choice) + r.restart;
    // 2 opening comments, 10 for five headers and their blank lines, two lines for each of the 72
    // rows, plus the optional lines counted above.
    EXPECT_EQ(lines, 2 + 10 + 72 * 2 + extra);
}

TEST(SettingsFile, EscapingAndRoundTrip) {
    EXPECT_EQ(toml_escape("a\tb\\c\xC3\xA9"), "\"a\\tb\\\\c\xC3\xA9\"");
    EXPECT_EQ(toml_escape(std::string("\x01\x7F\"\n\r", 5)), "\"\\u0001\\u007F\\\"\\n\\r\"");

    Settings s;
    std::string e;
    // Values chosen to need escaping, trimming or a custom preset, so writing and reading the file
    // back must reproduce every row exactly.
    for (auto [key, text] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"graphics.preset", "remaster"}, {"graphics.internal_res", "6"}, {"graphics.comparison_preset", "remaster"},
             {"graphics.brightness", "-12"}, {"audio.device", "Speakers \"front\"\t\\ \xC3\xA9"},
             {"controls.r3", " x | north "}, {"system.memcard1", "/cards/\x01one.mcd"}, {"gameplay.god_mode", "yes"}}) {
        ASSERT_TRUE(parse_setting_value(s, row(key), text, e)) << e;
    }
    // Setting internal_res to 6 after the remaster preset leaves it custom with remaster as its
    // base; the round trip must keep that base.
    ASSERT_EQ(s.graphics.preset, kPresetCustom);
    std::vector<std::string> m;
    const Settings back = from_text(write_settings_toml(s), m);
    EXPECT_TRUE(m.empty()) << m[0];
    EXPECT_TRUE(diff_settings(s, back).empty());
    EXPECT_EQ(back.graphics.preset_base, kPresetRemaster);
    EXPECT_EQ(back.graphics.comparison_preset, 2);
}

// Each test gets its own folder under the system temporary directory, named after the process id
// and the test, and SetUp clears anything a previous run left there.
class SettingsFileOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("zr4-settings-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
    }
    void TearDown() override {
        std::error_code ec;
        // Gives the owner full rights again first, since a test may leave a folder read-only,
        // which would stop remove_all from emptying it; errors are ignored through ec.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
};

TEST_F(SettingsFileOnDisk, SaveCreatesFoldersAndLoadsBack) {
    // Two folder levels that do not exist yet, so save_settings must create them.
    const std::filesystem::path path = dir / "a" / "b" / "settings.toml";
    SettingsLoadReport missing;
    // A missing file is not an error: existed stays false and no message is added.
    load_settings(path, missing);
    EXPECT_FALSE(missing.existed);
    EXPECT_TRUE(missing.messages.empty());

    Settings s;
    std::string e;
    ASSERT_TRUE(parse_setting_value(s, row("audio.volume"), "55", e));
    ASSERT_TRUE(save_settings(path, s, e)) << e;
    // The save writes path plus ".tmp" and then replaces the real file, so after success no
    // temporary file remains.
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
    SettingsLoadReport report;
    const Settings back = load_settings(path, report);
    EXPECT_TRUE(report.existed);
    EXPECT_EQ(back.audio.volume, 55);

    // The folder taken away: the save names the temporary file and leaves the old file.
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // Root ignores permission bits, so the refusal is only checked for other users.
    if (::geteuid() != 0) {
        EXPECT_FALSE(save_settings(path, Settings{}, e));
        EXPECT_EQ(e, "cannot write " + path.string() + ".tmp: Permission denied");
    }
}

TEST_F(SettingsFileOnDisk, AFailedSaveSaysWhyAndKeepsTheOldFile) {
    // Tests run as root, so what stands in the way blocks each save, not
    // permission bits. The old file holds the user's settings throughout.
    const std::filesystem::path path = dir / "settings.toml";
    const std::string tmp = path.string() + ".tmp";
    const std::string old = "[audio]\nvolume = 40\n";
    // target is what the case saves to, block sets up the obstacle, and error is the exact message
    // expected.
    struct Case {
        std::filesystem::path target;
        std::function<void()> block;
        std::string error;
    } cases[] = {
        {dir / "file" / "settings.toml", [&] { std::ofstream(dir / "file") << "x"; },
         "cannot write " + (dir / "file" / "settings.toml.tmp").string() + ": Not a directory"},
        {path, [&] { std::filesystem::create_directories(tmp); }, "cannot write " + tmp + ": Is a directory"},
        {path, [&] { std::filesystem::create_symlink("/dev/full", tmp); },
         "cannot write " + tmp + ": No space left on device"},
        {dir / "folder", [&] { std::filesystem::create_directories(dir / "folder" / "inside"); },
         "cannot replace " + (dir / "folder").string() + ": Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Each case starts from a clean folder holding the old file, so one case's obstacle cannot
        // affect the next.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::ofstream(path) << old;
        c.block();
        std::string e;
        EXPECT_FALSE(save_settings(c.target, Settings{}, e));
        EXPECT_EQ(e, c.error);
        // Reads the old file back whole and expects it unchanged.
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), old);
    }
    // A replace that fails deletes its temporary file.
    EXPECT_FALSE(std::filesystem::exists(dir / "folder.tmp"));
}

TEST_F(SettingsFileOnDisk, AFileThatCannotBeReadIsReportedNotMissing) {
    // A folder in the file's place exists but cannot be read as a file.
    const std::filesystem::path path = dir / "settings.toml";
    // Creates a folder at the file's own path.
    std::filesystem::create_directories(path);
    SettingsLoadReport report;
    const Settings s = load_settings(path, report);
    EXPECT_TRUE(report.existed);
    ASSERT_EQ(report.messages.size(), 1u);
    // Only the start of the message is fixed; the reason that follows comes from the system.
    EXPECT_EQ(report.messages[0].rfind("cannot read " + path.string() + ": ", 0), 0u) << report.messages[0];
    EXPECT_TRUE(diff_settings(s, Settings{}).empty());
}

}  // namespace

namespace {

// ZR4_TEST_SOURCE_DIR must name the source tree. Every row needs its "## [section]" header in the
// document and a "- `name` (Label)" entry somewhere after it; a missing document reads as empty
// and fails at the first row.
TEST(SettingsDocs, EverySettingIsDocumented) {
    std::ifstream in(std::string(ZR4_TEST_SOURCE_DIR) + "/docs/SETTINGS.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string doc = text.str();
    std::string section;
    for (const zr4app::SettingInfo& r : zr4app::setting_infos()) {
        const std::string header = "## [" + std::string(zr4app::section_name(static_cast<uint32_t>(r.section))) + "]";
        const size_t at = doc.find(header);
        ASSERT_NE(at, std::string::npos) << header;
        // The name is the key without its section prefix, for example "internal_res" from
        // "graphics.internal_res".
        const std::string entry = "- `" + std::string(r.key.substr(r.key.find('.') + 1)) + "` (" + std::string(r.label) + ")";
        EXPECT_NE(doc.find(entry, at), std::string::npos) << r.key;
    }
}

}  // namespace
