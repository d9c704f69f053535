// The command line: options, overrides in command-line order, scripted events
// and the refused values with their lines.
#include <gtest/gtest.h>

#include "app/options.h"
#include "app/settings/presets.h"

namespace {

using namespace zr4app;

// Puts the program name in front as argv[0]. On a refusal the test fails with the parser's error
// text, and a default Options lets the test go on.
Options parse(std::vector<std::string> args) {
    args.insert(args.begin(), "zr4recomp");
    std::string error;
    std::optional<Options> o = parse_options_checked(args, error);
    EXPECT_TRUE(o.has_value()) << error;
    return o ? *o : Options{};
}

// Expects a refusal and returns its error line for comparison.
std::string refusal(std::vector<std::string> args) {
    args.insert(args.begin(), "zr4recomp");
    std::string error;
    EXPECT_FALSE(parse_options_checked(args, error).has_value());
    return error;
}

TEST(Options, FieldsOverridesAndLeniency) {
    // A bare --frames gives -1, and a non-number like abc gives 0 rather than a refusal.
    Options o = parse({"--frames"});
    EXPECT_EQ(o.frames, -1);
    o = parse({"--frames", "abc"});
    EXPECT_EQ(o.frames, 0);
    // The stray leading word is ignored. --disc takes the next argument as it stands, even when it
    // looks like an option. The trace range is read as hex lo:hi.
    o = parse({"whatever", "--setup", "--disc", "--setup", "--trace-io", "1F801800:1F801810", "--frames", "120"});
    EXPECT_TRUE(o.setup);
    EXPECT_EQ(o.disc, "--setup");
    EXPECT_EQ(o.trace_io_lo, 0x1F801800u);
    EXPECT_EQ(o.trace_io_hi, 0x1F801810u);
    EXPECT_EQ(o.frames, 120);

    o = parse({"--no-memcard", "--memcard1", "/c/one.mcd", "--window-size", "800X600", "--internal-res", "4",
               "--preset", "enhanced", "--no-vsync", "--god-mode"});
    // Overrides keep command-line order. --window-size splits into width and height and accepts an
    // upper-case X.
    EXPECT_EQ(o.overrides, (std::vector<SettingOverride>{{"system.memcards", "false"},
                                                         {"system.memcard1", "/c/one.mcd"},
                                                         {"graphics.window_width", "800"},
                                                         {"graphics.window_height", "600"},
                                                         {"graphics.internal_res", "4"},
                                                         {"graphics.preset", "enhanced"},
                                                         {"graphics.vsync", "off"},
                                                         {"gameplay.god_mode", "true"}}));

    // A --resize-at with only its frame left is skipped.
    o = parse({"--resize-at", "200", "640x480", "--fullscreen-at", "300", "--compare-at", "50x", "--screenshot-every",
               "30", "/shots", "--resize-at", "9"});
    // --fullscreen-at carries a 0x0 size. The trailing --resize-at 9 has no size and is dropped.
    // In 50x the letter is ignored.
    EXPECT_EQ(o.resize_at, (std::vector<ResizeEvent>{{200, 640, 480}, {300, 0, 0}}));
    EXPECT_EQ(o.compare_at, std::vector<int64_t>{50});
    EXPECT_EQ(o.screenshot_every, 30);
    EXPECT_EQ(o.screenshot_dir, "/shots");
}

TEST(Options, Presses) {
    Options o = parse({"--press", "START@120", "--press", "CROSS@10+1", "--press", "L2@5x+3y"});
    // With no +n, a press lasts from frame 120 to 126. 5x+3y reads as 5+3, giving 5 to 8, with the
    // letters after each number ignored.
    EXPECT_EQ(o.presses, (std::vector<PressEvent>{{0x0008, 120, 126}, {0x4000, 10, 11}, {0x0100, 5, 8}}));
    // Button names are case-sensitive: lower-case start has no mask.
    EXPECT_EQ(pad_button_mask("start"), 0);
    EXPECT_EQ(pad_button_mask("SQUARE"), 0x8000);
}

TEST(Options, RefusedValues) {
    // Each case pairs its arguments with the exact refusal line, newline included. Refused are a
    // lower-case button, a missing @, a start+length past int64 and a number beyond int64. Also
    // refused: a width past 32 bits that would wrap to 640, a frame count too large, a range with
    // no colon, a bound past 32 bits and non-hex digits. --resize-at refuses 100x100 while
    // parsing, whereas --window-size 100x100 parses and is refused only when applied.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--press", "start@120"}, "bad --press start@120\n"},
        {{"--press", "START"}, "bad --press START\n"},
        {{"--press", "START@x"}, "bad --press START@x\n"},
        {{"--press", "START@1+"}, "bad --press START@1+\n"},
        {{"--press", "START@9223372036854775800+100"}, "bad --press START@9223372036854775800+100\n"},
        {{"--press", "START@99999999999999999999"}, "bad --press START@99999999999999999999\n"},
        {{"--resize-at", "200", "100x100"}, "bad --resize-at size 100x100 (WxH)\n"},
        {{"--window-size", "640x480p"}, "bad --window-size 640x480p (WxH)\n"},
        {{"--window-size", "4294967936x480"}, "bad --window-size 4294967936x480 (WxH)\n"},
        {{"--window-size", "x480"}, "bad --window-size x480 (WxH)\n"},
        {{"--frames", "99999999999"}, "bad --frames 99999999999\n"},
        {{"--trace-io", "1F801800"}, "bad --trace-io 1F801800\n"},
        {{"--trace-io", "1F801800:1FFFFFFFF"}, "bad --trace-io 1F801800:1FFFFFFFF\n"},
        {{"--trace-io", "zz:10"}, "bad --trace-io zz:10\n"},
    };
    // The failure names the option and its value.
    for (const auto& [args, line] : cases) EXPECT_EQ(refusal(args), line) << args[0] << " " << args[1];
}

TEST(Options, OverridesApplyPresetFirstAndRefuseBadValues) {
    // The overrides come out in this order: internal_res, preset, window_width, window_height.
    Options o = parse({"--internal-res", "6", "--preset", "enhanced", "--window-size", "100x100"});
    Settings s;
    std::string error;
    // The program applies graphics.preset first, then the rest in order.
    for (const SettingOverride& ov : o.overrides)
        if (ov.key == "graphics.preset") {
            ASSERT_TRUE(apply_override_checked(s, ov, error));
        }
    // After the preset, the explicit internal_res of 6 still holds and turns the preset to custom.
    EXPECT_TRUE(apply_override_checked(s, o.overrides[0], error));
    EXPECT_EQ(s.graphics.internal_res, 6);
    EXPECT_EQ(s.graphics.preset, kPresetCustom);
    // The width of 100 is refused with the 160 to 16384 range named in the line.
    EXPECT_FALSE(apply_override_checked(s, o.overrides[2], error));
    EXPECT_EQ(error, "bad value for graphics.window_width: '100' is not a whole number from 160 to 16384\n");
    EXPECT_FALSE(apply_override_checked(s, {"graphics.nothing", "1"}, error));
    // An unknown key is refused with nothing after the colon.
    EXPECT_EQ(error, "bad value for graphics.nothing: \n");
}

// The unchecked forms print the same line as the checked ones, then exit with status 2.
TEST(OptionsDeathTest, ARefusedValueEndsTheProcessWithStatusTwo) {
    const char* args[] = {"zr4recomp", "--press", "start@1"};
    EXPECT_EXIT(parse_options(3, args), ::testing::ExitedWithCode(2), "bad --press start@1");
    Settings s;
    EXPECT_EXIT(apply_override(s, {"audio.volume", "101"}), ::testing::ExitedWithCode(2),
                "bad value for audio.volume: '101' is not a whole number from 0 to 100");
}

}  // namespace
