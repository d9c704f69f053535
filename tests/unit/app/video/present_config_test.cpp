// The presenter configuration derived from settings and run state, and the
// precise-geometry switch.
#include <gtest/gtest.h>

#include <array>
#include <span>

#include "app/video/present_config.h"
#include "runtime/machine.h"

namespace {

using zr4app::PresentConfig;
using zr4app::PresentInputs;
using zr4app::Settings;

// Builds a configuration and fails the test if make_present_config refuses the inputs.
PresentConfig make(const PresentInputs& in, const Settings& s) {
    PresentConfig c;
    EXPECT_TRUE(zr4app::make_present_config(in, s, c));
    return c;
}

// Uses the same lookup and parser as any setting text, so values must be ones the parser accepts.
// The key must name a known setting because the lookup result is dereferenced.
void set(Settings& s, const char* key, const char* value) {
    std::string error;
    ASSERT_TRUE(zr4app::parse_setting_value(s, *zr4app::find_setting(key), value, error)) << error;
}

// vsync comes out as 0 for off, 1 for on and 2 for adaptive. Any scripted run, held or latched
// fast-forward, or speed other than 1x forces it to 0, whatever the setting says.
TEST(PresentConfig, VsyncIsOffForScriptedFastForwardAndOtherSpeeds) {
    struct Case {
        const char* vsync;
        bool scripted, held, latched;
        const char* speed;
        int expected;
    } cases[] = {
        {"on", false, false, false, "1x", 1},
        {"adaptive", false, false, false, "1x", 2},
        {"off", false, false, false, "1x", 0},
        {"on", true, false, false, "1x", 0},       // --frames or --uncapped
        {"on", false, true, false, "1x", 0},       // fast-forward held
        {"on", false, false, true, "1x", 0},       // fast-forward latched
        {"adaptive", false, false, false, "2x", 0},
        {"on", false, false, false, "4x", 0},
    };
    for (const Case& c : cases) {
        Settings s;
        set(s, "graphics.vsync", c.vsync);
        set(s, "gameplay.game_speed", c.speed);
        PresentInputs in;
        in.scripted = c.scripted;
        in.fast_forward_held = c.held;
        in.fast_forward_latched = c.latched;
        EXPECT_EQ(make(in, s).vsync, c.expected) << c.vsync << " " << c.speed;
    }
}

// Each case lists settings and the PostFx values they must produce, and the first case holds the
// defaults. Gamma 140 and brightness -50 land in grade_a[3] and grade_b[0] as 1.4 and -0.25.
// Sharpening low, medium and high give 0.3, 0.55 and 0.85.
TEST(PresentConfig, PostProcessingValuesFromTheSettings) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> settings;
        std::array<float, 4> grade_a, grade_b, crt;
        float sharpen;
        int filter;
        uint8_t smaa, hdr;
        float peak, paper;
    } cases[] = {
        {{}, {1, 1, 0, 1}, {0, 1, 1, 1}, {0, 0, 0, 0}, 0.0f, 0, 0, 0, 1000, 203},
        {{{"graphics.color_grade", "warm"}, {"graphics.gamma", "140"}, {"graphics.brightness", "-50"}},
         {1.05f, 1.0f, 0.0f, 1.4f}, {-0.25f, 1.04f, 1.0f, 0.94f}, {0, 0, 0, 0}, 0.0f, 0, 0, 0, 1000, 203},
        {{{"graphics.color_grade", "vivid"}, {"graphics.crt", "crt"}, {"graphics.sharpening", "medium"}},
         {1.15f, 1.06f, 0.25f, 1.0f}, {0, 1, 1, 1}, {0.8f, 0.45f, 0.35f, 0.5f}, 0.55f, 0, 0, 0, 1000, 203},
        {{{"graphics.color_grade", "cool"}, {"graphics.crt", "scanlines"}, {"graphics.sharpening", "high"},
          {"graphics.output_filter", "fsr"}, {"graphics.antialiasing", "smaa"}},
         {1.05f, 1.0f, 0.0f, 1.0f}, {0, 0.95f, 1.0f, 1.05f}, {0.8f, 0, 0, 0}, 0.85f, 2, 1, 0, 1000, 203},
        // HDR off: the brightness settings are not used.
        {{{"graphics.hdr_peak_nits", "1200"}, {"graphics.hdr_paper_white", "300"}},
         {1, 1, 0, 1}, {0, 1, 1, 1}, {0, 0, 0, 0}, 0.0f, 0, 0, 0, 1000, 203},
        {{{"graphics.hdr", "true"}, {"graphics.hdr_peak_nits", "1200"}, {"graphics.hdr_paper_white", "300"},
          {"graphics.sharpening", "low"}, {"graphics.output_filter", "linear"}},
         {1, 1, 0, 1}, {0, 1, 1, 1}, {0, 0, 0, 0}, 0.3f, 1, 0, 1, 1200, 300},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Settings s;
        for (const auto& [key, value] : c.settings) set(s, key, value);
        const PresentConfig config = make(PresentInputs{}, s);
        const zr4::PostFx& fx = config.postfx;
        for (int k = 0; k < 4; ++k) {
            EXPECT_FLOAT_EQ(fx.grade_a[k], c.grade_a[k]) << "case " << i << " a" << k;
            EXPECT_FLOAT_EQ(fx.grade_b[k], c.grade_b[k]) << "case " << i << " b" << k;
            EXPECT_FLOAT_EQ(fx.crt[k], c.crt[k]) << "case " << i << " crt" << k;
        }
        EXPECT_FLOAT_EQ(fx.sharpen, c.sharpen) << i;
        // The output filter gives 1 for linear and 2 for fsr, and smooth_output is set whenever it
        // is nonzero. The HDR peak and paper white keep 1000 and 203 unless graphics.hdr is on.
        EXPECT_EQ(fx.filter, c.filter) << i;
        EXPECT_EQ(config.smooth_output, c.filter != 0) << i;
        EXPECT_EQ(fx.smaa, c.smaa) << i;
        EXPECT_EQ(fx.hdr_mode, c.hdr) << i;
        EXPECT_FLOAT_EQ(fx.peak_nits, c.peak) << i;
        EXPECT_FLOAT_EQ(fx.paper_white, c.paper) << i;
    }
}

// Every value here comes from the settings alone. No callbacks are set in the inputs, so the
// texture pack and stage library stay null.
TEST(PresentConfig, DisplayValuesAndTheSceneCapOnInternalScale) {
    Settings s;
    set(s, "graphics.scale_mode", "integer");
    set(s, "graphics.widescreen", "16:10");
    set(s, "graphics.internal_res", "6");
    set(s, "graphics.true_color", "true");
    set(s, "graphics.seamless_bg", "true");
    PresentInputs in;
    PresentConfig c = make(in, s);
    EXPECT_EQ(c.scale_mode, 1);
    EXPECT_EQ(c.widescreen, 2);
    EXPECT_EQ(c.internal_scale, 6);
    EXPECT_TRUE(c.true_color);
    EXPECT_TRUE(c.seamless_bg);
    EXPECT_EQ(c.texture_pack, nullptr);
    EXPECT_EQ(c.stage_library, nullptr);

    struct Case {
        const char* filter;
        int pack_scale;  // 0: no pack
        int expected;
    } cases[] = {{"xbr", 0, 2}, {"bilinear", 0, 1}, {"nearest", 4, 4}, {"xbr", 8, 6}, {"bilinear", 0, 1}};
    // With scene_flag set, the internal scale follows the texture source. Without a pack, xbr
    // gives 2 and bilinear 1, and an open pack gives its own scale. The internal_res setting of 6
    // still caps the result, so a pack of scale 8 gives 6.
    in.scene_flag = true;
    for (const Case& k : cases) {
        set(s, "graphics.texture_filter", k.filter);
        std::string seen_disc;
        in.texture_pack = [&](const Settings&) {
            zr4app::PackChoice choice;
            if (k.pack_scale > 0) {
                // Any non-null pointer stands for an open pack here.
                choice.pack = std::shared_ptr<zr4::texrep::TexturePack>(
                    reinterpret_cast<zr4::texrep::TexturePack*>(&seen_disc), [](zr4::texrep::TexturePack*) {});
                // The deleter does nothing, so the shared_ptr never tries to free seen_disc's
                // address.
                choice.scale = k.pack_scale;
            }
            return choice;
        };
        in.disc_path = "game.cue";
        // The stage library callback records the disc path it is handed, and each case checks that
        // it received in.disc_path.
        in.stage_library = [&](const Settings&, const std::string& disc) {
            seen_disc = disc;
            return nullptr;
        };
        EXPECT_EQ(make(in, s).internal_scale, k.expected) << k.filter << " pack " << k.pack_scale;
        EXPECT_EQ(seen_disc, "game.cue");
    }
}

// The names fit, integer and stretch map to 0, 1 and 2. Matching is case sensitive, and a refused
// name leaves the mode as it was.
TEST(PresentConfig, ScaleModeNames) {
    PresentConfig c;
    c.scale_mode = 1;
    EXPECT_TRUE(zr4app::parse_scale_mode("stretch", c));
    EXPECT_EQ(c.scale_mode, 2);
    EXPECT_TRUE(zr4app::parse_scale_mode("fit", c));
    EXPECT_EQ(c.scale_mode, 0);
    EXPECT_FALSE(zr4app::parse_scale_mode("Integer", c));
    EXPECT_EQ(c.scale_mode, 0);
}

TEST(PreciseGeometry, RefusedOnTheSoftwarePresenterAndStaysOnOnceOn) {
    zr4::Machine machine{std::span<const RecompSegment>{}};
    std::vector<std::string> log;
    bool software = true;
    // The switch holds software by reference and reads it on each call, so changing the flag later
    // changes the outcome.
    zr4app::PreciseGeometrySwitch precise(software, machine, [&](const std::string& l) { log.push_back(l); });
    // Each request made while software is set logs the refusal again and leaves precise_cache
    // null.
    precise(true);
    precise(true);
    EXPECT_EQ(log, (std::vector<std::string>(2, "precise geometry needs the GPU renderer; ignored")));
    EXPECT_EQ(machine.gpu.precise_cache, nullptr);

    software = false;
    // A false request does nothing, while a true one on the GPU path creates the cache and records
    // switched_on.
    precise(false);
    EXPECT_EQ(machine.gpu.precise_cache, nullptr);
    precise(true);
    EXPECT_NE(machine.gpu.precise_cache, nullptr);
    EXPECT_TRUE(precise.switched_on);
    // Once switched on, the switch ignores the software flag, so setting it again produces no log
    // line.
    software = true;
    precise(true);  // already on: no message
    EXPECT_EQ(log.size(), 2u);
}

}  // namespace
