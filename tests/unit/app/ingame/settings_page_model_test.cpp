// The in-game settings page as data: its entries and groups, the texts the
// game's font shows, how a step changes a value, and the game's text codes.
#include "app/ingame/settings_page_model.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/video/window.h"

namespace {

using namespace zr4app;
using namespace zr4app::ingame;

size_t index_of(std::string_view label) {
    const std::vector<PageEntry>& list = page_entries();
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].label == label) return i;
    ADD_FAILURE() << "no entry " << label;
    return 0;
}

const PageEntry& entry(std::string_view label) { return page_entries()[index_of(label)]; }

Settings with(std::initializer_list<Change> changes) {
    Settings s;
    const Changes list(changes);
    apply_changes(s, list);
    return s;
}

MonitorList two_monitors() {
    MonitorList list;
    MonitorInfo a;
    a.name = "DELL U27";
    a.usable_width = 1920;
    a.usable_height = 1080;
    a.desktop = {1920, 1080, 6000};
    a.modes = {{1920, 1080, 14400}, {1920, 1080, 6000}, {1280, 720, 6000}, {640, 400, 6000}};
    MonitorInfo b;
    b.name = "Generic PnP Monitor";
    b.usable_width = 1280;
    b.usable_height = 1024;
    b.desktop = {1280, 1024, 7500};
    list.monitors = {a, b};
    return list;
}

TEST(SettingsPageModel, EntryListInGroupOrder) {
    const std::vector<PageEntry>& list = page_entries();
    // The count is 61 entries: 26 Graphics, 4 Audio, 25 Controls (four settings, twenty bindings
    // and Reset Controls) and 6 Gameplay.
    ASSERT_EQ(list.size(), 61u);
    std::vector<std::string> labels;
    for (const PageEntry& e : list) labels.push_back(e.label);
    const std::vector<std::string> expected = {
        "Preset", "F9 Preset", "3D Scale", "True Color", "Texture", "Precise 3D", "HD BG", "Seamless BG", "Output",
        "AA", "Sharpen", "Color", "CRT", "Scaling", "Widescreen", "Display", "Monitor", "Res", "VSync", "Pacing",
        "Show FPS", "Gamma", "Bright", "HDR", "HDR Peak", "HDR White",
        "Mute", "Volume", "Music", "Effects",
        "Gamepad", "Left Stick", "Deadzone", "Prompts"};
    // `expected` holds only the first 34 labels, so `std::equal` checks just that prefix; the
    // bindings, Reset Controls and the Gameplay rows are checked separately below.
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), labels.begin()));
    // Entries 34 to 53 are the bindings. Action n sits at index 34 + n and takes its label from
    // `input::action_label`.
    for (uint8_t n = 0; n < 20; ++n) {
        EXPECT_EQ(list[34 + n].kind, kEntryBinding);
        EXPECT_EQ(list[34 + n].action, n);
        EXPECT_EQ(list[34 + n].label, input::action_label(n));
    }
    EXPECT_EQ(labels[54], "Reset Controls");
    EXPECT_EQ(list[54].kind, kEntryResetControls);
    // The Gameplay group fills the last six slots, 55 to 60.
    const std::vector<std::string> gameplay = {"Fast Forward", "Encounters", "Game Speed", "God Mode", "XP", "Text Speed"};
    EXPECT_TRUE(std::equal(gameplay.begin(), gameplay.end(), labels.begin() + 55));

    EXPECT_EQ(list[index_of("Res")].kind, kEntryResolution);
    EXPECT_EQ(entry("Volume").step, 10);
    EXPECT_EQ(entry("HDR Peak").step, 50);
    EXPECT_EQ(entry("Volume").setting->key, "audio.volume");
    // `group_bounds` is asked about the second entry of each group and must still answer with the
    // group's first index and size. For example, with at = 26, `group_bounds(27)` gives first 26
    // and count 4.
    const std::vector<size_t> group_sizes = {26, 4, 25, 6};
    size_t at = 0;
    for (int32_t g = 0; g < 4; ++g) {
        EXPECT_EQ(group_bounds(at + 1).first, at);
        EXPECT_EQ(group_bounds(at + 1).count, group_sizes[g]);
        EXPECT_EQ(list[at].group, g);
        at += group_sizes[g];
    }
    EXPECT_EQ(group_name(2), "Controls");
    // A group number past the last group yields an empty name.
    EXPECT_EQ(group_name(4), "");
    // Comparing addresses shows that every call of `page_entries` hands out the same list.
    EXPECT_EQ(&page_entries(), &list);  // built once
}

TEST(SettingsPageModel, GroupSteppingWraps) {
    // `step_group` returns the first index of the neighbouring group, not the same offset within
    // it, and wraps at both ends. From any Gameplay index, +1 gives 0; from any Graphics index, −1
    // gives 55.
    const size_t fast_forward = index_of("Fast Forward");
    for (size_t i = fast_forward; i < 61; ++i) EXPECT_EQ(step_group(i, 1), 0u) << i;
    for (size_t i = 0; i < 26; ++i) {
        EXPECT_EQ(step_group(i, -1), fast_forward) << i;
        EXPECT_EQ(step_group(i, 1), 26u) << i;
    }
    // From Audio (26–29), back lands on 0. From Controls (30–54), back lands on 26 and forward on
    // 55.
    EXPECT_EQ(step_group(27, -1), 0u);
    EXPECT_EQ(step_group(40, -1), 26u);
    EXPECT_EQ(step_group(40, 1), fast_forward);
    // A delta of 0 moves like −1: from 60 in Gameplay it lands on 30, the first Controls entry.
    EXPECT_EQ(step_group(60, 0), index_of("Gamepad"));  // 0 steps back
}

TEST(SettingsPageModel, ValueTexts) {
    // The default status has no monitor list and no HDR, which the 'no monitor list' cases below
    // rely on.
    const PageStatus status;
    struct Case {
        std::string label;
        Change change;
        std::string text;
    };
    // Gamma is stored in hundredths and shown with two decimals, so 105 shows as 1.05. Brightness
    // gets a plus sign only above 0. With no monitor list, the monitor number shows as stored, and
    // exclusive mode shows Desktop just like borderless.
    const Case cases[] = {
        {"Gamma", {"graphics.gamma", "80"}, "0.80"},
        {"Gamma", {"graphics.gamma", "100"}, "1.00"},
        {"Gamma", {"graphics.gamma", "105"}, "1.05"},
        {"Bright", {"graphics.brightness", "0"}, "0"},
        {"Bright", {"graphics.brightness", "5"}, "+5"},
        {"Bright", {"graphics.brightness", "-5"}, "-5"},
        {"3D Scale", {"graphics.internal_res", "8"}, "8X"},
        {"Volume", {"audio.volume", "80"}, "80"},
        {"Mute", {"audio.mute", "true"}, "On"},
        {"Mute", {"audio.mute", "false"}, "Off"},
        {"AA", {"graphics.antialiasing", "smaa"}, "SMAA"},
        {"Texture", {"graphics.texture_filter", "xbr"}, "xBR"},
        {"Texture", {"graphics.texture_filter", "bilinear"}, "Bilinear"},
        {"Output", {"graphics.output_filter", "fsr"}, "FSR"},
        {"CRT", {"graphics.crt", "crt"}, "Full"},
        {"CRT", {"graphics.crt", "scanlines"}, "Scanlines"},
        {"Widescreen", {"graphics.widescreen", "16:10"}, "16:10"},
        {"Prompts", {"controls.prompts", "playstation"}, "PlayStation"},
        {"Fast Forward", {"system.fast_forward_speed", "unlimited"}, "Max"},
        {"Game Speed", {"gameplay.game_speed", "2x"}, "2X"},
        {"XP", {"gameplay.xp_multiplier", "10x"}, "10x"},
        {"Encounters", {"gameplay.encounters", "off"}, "Off"},
        {"Monitor", {"graphics.monitor", "0"}, "Auto"},
        {"Monitor", {"graphics.monitor", "3"}, "3"},  // no monitor list
        {"Res", {"graphics.display_mode", "windowed"}, "1280x960"},
        {"Res", {"graphics.display_mode", "borderless"}, "Desktop"},
        {"Res", {"graphics.display_mode", "exclusive"}, "Desktop"},  // no monitor list
    };
    // Each case sets one key on default Settings and checks the value text alone, without the
    // label.
    for (const Case& c : cases) EXPECT_EQ(value_text(with({c.change}), entry(c.label), status), c.text) << c.label;

    // Monitor names of 1 to 8 letters, digits, spaces and - . / : show as
    // themselves, others as their number.
    MonitorList monitors = two_monitors();
    PageStatus with_monitors;
    with_monitors.monitors = &monitors;
    // The first monitor's 8-character name qualifies. The second monitor's 19-character name is
    // too long, so value 2 shows as its number.
    EXPECT_EQ(value_text(with({{"graphics.monitor", "1"}}), entry("Monitor"), with_monitors), "DELL U27");
    EXPECT_EQ(value_text(with({{"graphics.monitor", "2"}}), entry("Monitor"), with_monitors), "2");
    // A comma is outside the allowed set, so the number 1 replaces the name.
    monitors.monitors[0].name = "A,B";
    EXPECT_EQ(value_text(with({{"graphics.monitor", "1"}}), entry("Monitor"), with_monitors), "1");
    // Digits, a colon, a space and a dot make exactly eight allowed characters, so this name is
    // shown.
    monitors.monitors[0].name = "27:9 1.0";
    EXPECT_EQ(value_text(with({{"graphics.monitor", "1"}}), entry("Monitor"), with_monitors), "27:9 1.0");

    // Exclusive mode with a monitor: the chosen mode, or the highest refresh
    // of the chosen size, or the desktop mode; the row shows the mode alone.
    const Settings exclusive = with({{"graphics.display_mode", "exclusive"}, {"graphics.monitor", "1"}});
    // With no fullscreen size chosen, the desktop mode (1920x1080 at 6000) is shown. Unlike
    // windowed Res, the row leaves out its label.
    EXPECT_EQ(value_text(exclusive, entry("Res"), with_monitors), "1920x1080 60Hz");
    EXPECT_EQ(row_text(exclusive, entry("Res"), with_monitors), "1920x1080 60Hz");
    Settings sized = exclusive;
    sized.graphics.fullscreen_width = 1920;
    sized.graphics.fullscreen_height = 1080;
    // With only the size set, the higher of that size's two rates is picked: 14400 over 6000,
    // shown as 144Hz.
    EXPECT_EQ(value_text(sized, entry("Res"), with_monitors), "1920x1080 144Hz");
    sized.graphics.fullscreen_refresh = 5994;
    // A chosen refresh of 5994 is shown as 60Hz rather than the 144Hz that the size-only case
    // picks.
    EXPECT_EQ(value_text(sized, entry("Res"), with_monitors), "1920x1080 60Hz");
    sized.graphics.fullscreen_width = 800;
    sized.graphics.fullscreen_refresh = 0;
    // A width that no mode has, with refresh 0, is shown as stored rather than replaced by the
    // desktop mode.
    EXPECT_EQ(value_text(sized, entry("Res"), with_monitors), "800x1080 0Hz");

    // `row_text` joins label and value with ": ".
    EXPECT_EQ(row_text(with({{"audio.volume", "80"}}), entry("Volume"), status), "Volume: 80");
    EXPECT_EQ(row_text(Settings{}, entry("Res"), status), "Res: 1280x960");
    // Reset Controls is an action with no value, so its row is the bare label.
    EXPECT_EQ(row_text(Settings{}, entry("Reset Controls"), status), "Reset Controls");
    EXPECT_EQ(value_text(Settings{}, entry("Reset Controls"), status), "");
}

TEST(SettingsPageModel, HdrEntriesNeedHdr) {
    PageStatus status;
    // Even with the HDR setting on, all three HDR rows show N/A and `stepped_value` returns "" for
    // them while `status.hdr_available` is false.
    const Settings hdr_on = with({{"graphics.hdr", "true"}});
    for (const char* label : {"HDR", "HDR Peak", "HDR White"}) {
        EXPECT_EQ(value_text(hdr_on, entry(label), status), "N/A") << label;
        EXPECT_EQ(stepped_value(hdr_on, entry(label), 1, status), "") << label;
        EXPECT_EQ(stepped_value(hdr_on, entry(label), -1, status), "") << label;
    }
    status.hdr_available = true;
    EXPECT_EQ(value_text(hdr_on, entry("HDR"), status), "On");
    EXPECT_EQ(value_text(hdr_on, entry("HDR Peak"), status), "1000");
    // The peak steps by 50, so 1000 becomes 1050.
    EXPECT_EQ(stepped_value(hdr_on, entry("HDR Peak"), 1, status), "1050");
    EXPECT_EQ(stepped_value(hdr_on, entry("HDR White"), -1, status), "193");
}

TEST(SettingsPageModel, BindingTexts) {
    PageStatus status;
    // Index 34 is the first binding, action 0.
    const PageEntry& up = page_entries()[34];
    const std::string idle = value_text(Settings{}, up, status);
    EXPECT_FALSE(idle.empty());
    EXPECT_NE(idle, "Press key");
    EXPECT_EQ(row_text(Settings{}, up, status), std::string(input::action_label(0)) + ": " + idle);
    // The capture word carries the action in its low byte, with 0x100 marking a capture that is
    // running. So 0x100 shows Press key, while 0x0000 names the same action but shows the idle
    // text.
    status.capture = 0x100;  // capturing action 0
    EXPECT_EQ(value_text(Settings{}, up, status), "Press key");
    // Only the binding of the captured action changes; entry 35, action 1, reads the same as with
    // a default status.
    EXPECT_EQ(value_text(Settings{}, page_entries()[35], status), value_text(Settings{}, page_entries()[35], PageStatus{}));
    status.capture = 0x0000;  // action 0 but no capture running
    EXPECT_EQ(value_text(Settings{}, up, status), idle);
    // The view's binding, not the default, is shown.
    const Settings rebound = with({{"controls.up", "W|"}});
    // The value comes from `controls.up` in the Settings passed in, so "W|" shows as W instead of
    // the default binding.
    EXPECT_EQ(value_text(rebound, up, PageStatus{}), "W");
}

TEST(SettingsPageModel, StepsStopAtTheEndsOfRanges) {
    const PageStatus status;
    // `stepped_value` returns the new value as text, or "" when no change is possible. Volume
    // steps by 10 but clamps: 95 goes to 100 and 5 goes to 0, while 100 stepped up gives "".
    EXPECT_EQ(stepped_value(with({{"audio.volume", "95"}}), entry("Volume"), 1, status), "100");
    EXPECT_EQ(stepped_value(with({{"audio.volume", "100"}}), entry("Volume"), 1, status), "");
    EXPECT_EQ(stepped_value(with({{"audio.volume", "100"}}), entry("Volume"), -1, status), "90");
    EXPECT_EQ(stepped_value(with({{"audio.volume", "5"}}), entry("Volume"), -1, status), "0");
    // 80 is the floor of Gamma, so stepping down is refused.
    EXPECT_EQ(stepped_value(with({{"graphics.gamma", "80"}}), entry("Gamma"), -1, status), "");
    EXPECT_EQ(stepped_value(with({{"graphics.brightness", "-5"}}), entry("Bright"), 1, status), "0");
    // Booleans flip whichever way they are stepped; default Mute is off, so −1 gives "true".
    EXPECT_EQ(stepped_value(Settings{}, entry("Mute"), -1, status), "true");
    EXPECT_EQ(stepped_value(with({{"audio.mute", "true"}}), entry("Mute"), 1, status), "false");
    // Res changes go through `stepped_resolution` and Reset Controls has no value, so both give ""
    // here.
    EXPECT_EQ(stepped_value(Settings{}, entry("Res"), 1, status), "");  // not a setting entry
    EXPECT_EQ(stepped_value(Settings{}, entry("Reset Controls"), 1, status), "");

    // The monitor number stops at the number of monitors, but a larger
    // value from the file can still step down.
    MonitorList monitors = two_monitors();
    PageStatus with_monitors;
    with_monitors.monitors = &monitors;
    // With two monitors, the value goes 0 to 1 to 2, and then "" both at 2 and at 5. From 5, −1
    // gives 4, one step at a time rather than a jump down to 2.
    EXPECT_EQ(stepped_value(with({{"graphics.monitor", "0"}}), entry("Monitor"), 1, with_monitors), "1");
    EXPECT_EQ(stepped_value(with({{"graphics.monitor", "1"}}), entry("Monitor"), 1, with_monitors), "2");
    EXPECT_EQ(stepped_value(with({{"graphics.monitor", "2"}}), entry("Monitor"), 1, with_monitors), "");
    EXPECT_EQ(stepped_value(with({{"graphics.monitor", "5"}}), entry("Monitor"), 1, with_monitors), "");
    EXPECT_EQ(stepped_value(with({{"graphics.monitor", "5"}}), entry("Monitor"), -1, with_monitors), "4");
    // With no list there is no cap, so 2 steps to 3.
    EXPECT_EQ(stepped_value(with({{"graphics.monitor", "2"}}), entry("Monitor"), 1, status), "3");  // no list
}

TEST(SettingsPageModel, ChoicesWrapAndPresetsSkipCustom) {
    PageStatus status;
    // Widescreen choices wrap: 21:9 is the last and off the first.
    EXPECT_EQ(stepped_value(with({{"graphics.widescreen", "21:9"}}), entry("Widescreen"), 1, status), "off");
    EXPECT_EQ(stepped_value(with({{"graphics.widescreen", "off"}}), entry("Widescreen"), -1, status), "21:9");
    EXPECT_EQ(stepped_value(Settings{}, entry("F9 Preset"), 1, status), "remaster");

    // Setting sharpening after the enhanced preset leaves preset 3. From there, forward gives
    // remaster and back gives original. Between the named presets, steps wrap from original back
    // to remaster and from remaster on to original.
    Settings custom = with({{"graphics.preset", "enhanced"}, {"graphics.sharpening", "high"}});
    ASSERT_EQ(custom.graphics.preset, 3);
    EXPECT_EQ(stepped_value(custom, entry("Preset"), 1, status), "remaster");
    EXPECT_EQ(stepped_value(custom, entry("Preset"), -1, status), "original");
    EXPECT_EQ(stepped_value(with({{"graphics.preset", "remaster"}}), entry("Preset"), 1, status), "original");
    EXPECT_EQ(stepped_value(Settings{}, entry("Preset"), -1, status), "remaster");

    // Adaptive vsync is offered only when the presenter has it.
    const Settings adaptive = with({{"graphics.vsync", "adaptive"}});
    // Without `adaptive_vsync`, an adaptive value steps to on in either direction, and on goes
    // straight to off. With it, the cycle is on, adaptive, off.
    EXPECT_EQ(stepped_value(adaptive, entry("VSync"), 1, status), "on");
    EXPECT_EQ(stepped_value(adaptive, entry("VSync"), -1, status), "on");
    EXPECT_EQ(stepped_value(with({{"graphics.vsync", "on"}}), entry("VSync"), 1, status), "off");
    status.adaptive_vsync = true;
    EXPECT_EQ(stepped_value(with({{"graphics.vsync", "on"}}), entry("VSync"), 1, status), "adaptive");
    EXPECT_EQ(stepped_value(adaptive, entry("VSync"), 1, status), "off");
}

TEST(SettingsPageModel, ResolutionStepsWithinItsList) {
    MonitorList monitors = two_monitors();
    PageStatus status;
    status.monitors = &monitors;

    // Exclusive: the monitor's modes of at least 640x480, by size then refresh.
    Settings exclusive = with({{"graphics.display_mode", "exclusive"}, {"graphics.monitor", "1"}});
    // The current mode is the desktop 1920x1080 at 60Hz. +1 picks the same size at 144Hz and −1
    // the next smaller size, 1280x720. Exclusive steps yield width, height and refresh.
    const Changes up = stepped_resolution(exclusive, status, 1);
    EXPECT_EQ(up, (Changes{{"graphics.fullscreen_width", "1920"},
                           {"graphics.fullscreen_height", "1080"},
                           {"graphics.fullscreen_refresh", "14400"}}));
    const Changes down = stepped_resolution(exclusive, status, -1);
    EXPECT_EQ(down, (Changes{{"graphics.fullscreen_width", "1280"},
                             {"graphics.fullscreen_height", "720"},
                             {"graphics.fullscreen_refresh", "6000"}}));
    apply_changes(exclusive, up);
    // At 1920x1080 144Hz the top of the list is reached, so +1 yields no changes. Without a
    // monitor, and in borderless mode, there is no list at all.
    EXPECT_TRUE(stepped_resolution(exclusive, status, 1).empty());
    EXPECT_TRUE(stepped_resolution(exclusive, PageStatus{}, 1).empty());  // no monitor

    EXPECT_TRUE(stepped_resolution(with({{"graphics.display_mode", "borderless"}}), status, 1).empty());

    // Windowed: the standard sizes that fit the monitor.
    Settings windowed = with({{"graphics.monitor", "2"}});
    // Monitor 2 has a usable area of 1280x1024. Windowed steps yield only width and height.
    EXPECT_TRUE(stepped_resolution(windowed, status, 1).empty());  // 1280x960 is the largest that fits
    EXPECT_EQ(stepped_resolution(windowed, status, -1),
              (Changes{{"graphics.window_width", "1280"}, {"graphics.window_height", "800"}}));
    windowed.graphics.window_width = 640;
    windowed.graphics.window_height = 480;
    // 640x480 is the smallest size, so −1 yields nothing. With no monitor list, +1 still goes to
    // 800x600.
    EXPECT_TRUE(stepped_resolution(windowed, status, -1).empty());
    EXPECT_EQ(stepped_resolution(windowed, PageStatus{}, 1),
              (Changes{{"graphics.window_width", "800"}, {"graphics.window_height", "600"}}));
}

TEST(SettingsPageModel, ResetControlsListsEveryControlsRow) {
    const Changes changes = control_defaults();
    // The 24 changes are the Controls group minus its Reset row: four settings at indices 0–3,
    // then the twenty bindings from `controls.up` at 4 to `controls.compare` at 23.
    ASSERT_EQ(changes.size(), 24u);
    EXPECT_EQ(changes[0], (Change{"controls.pad", "auto"}));
    EXPECT_EQ(changes[2], (Change{"controls.deadzone", "25"}));
    EXPECT_EQ(changes[4].first, "controls.up");
    EXPECT_EQ(changes[4].second, input::default_binding_text(0));
    EXPECT_EQ(changes[23].first, "controls.compare");
}

TEST(SettingsPageModel, GameTextEncoding) {
    // Each encoding ends in a single 0; the empty string encodes to that 0 alone.
    EXPECT_EQ(encode_game_text("Volume: 80"),
              (std::vector<uint8_t>{35, 54, 51, 60, 52, 44, 1, 7, 1, 1, 12, 4, 0}));
    EXPECT_EQ(encode_game_text("Az'-./:,"),
              (std::vector<uint8_t>{14, 65, 1, 19, 1, 26, 1, 5, 1, 15, 1, 7, 1, 1, 0}));
    EXPECT_EQ(encode_game_text(""), (std::vector<uint8_t>{0}));
    const std::vector<std::string> pieces = {"Go", "", " 9"};
    // Three pieces yield one trailing 0, so `encode_pieces` joins them rather than ending each
    // one.
    EXPECT_EQ(encode_pieces(pieces), (std::vector<uint8_t>{20, 54, 1, 1, 13, 0}));
}

}  // namespace
