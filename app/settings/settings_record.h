// The settings record: every user setting in a typed field, grouped by the
// sections of "settings.toml". The setting table describes each field.
#pragma once

#include <cstdint>
#include <string>

#include "app/settings/input_bindings.h"

namespace zr4app {

struct ControlsSettings {
    ControlsSettings();

    int32_t pad = 0;
    bool left_stick = true;
    int32_t deadzone = 25;
    int32_t prompts = 0;
    // The twenty binding texts in action order: up, down, left, right, cross,
    // circle, square, triangle, l1, r1, l2, r2, l3, r3, start, select,
    // fast_forward, fast_forward_latch, game_speed, compare.
    input::BindingTexts bindings;
};

struct GraphicsSettings {
    int32_t renderer = 0;
    int32_t preset = 0;
    int32_t preset_base = 0;
    int32_t comparison_preset = 1;  // a preset number (1 enhanced, 2 remaster), not a choice index
    int32_t internal_res = 1;
    bool true_color = false;
    int32_t texture_filter = 0;
    bool precise_geometry = false;
    int32_t output_filter = 0;
    int32_t scale_mode = 0;
    int32_t widescreen = 0;
    int32_t display_mode = 0;
    int32_t monitor = 0;
    int32_t window_width = 1280;
    int32_t window_height = 960;
    int32_t fullscreen_width = 0;
    int32_t fullscreen_height = 0;
    int32_t fullscreen_refresh = 0;
    int32_t vsync = 1;
    int32_t frame_pacing = 1;
    bool show_fps = false;
    int32_t gamma = 100;
    int32_t brightness = 0;
    bool hdr = false;
    int32_t hdr_peak_nits = 1000;
    int32_t hdr_paper_white = 203;
    int32_t antialiasing = 0;
    int32_t sharpening = 0;
    int32_t color_grade = 0;
    int32_t crt = 0;
    bool hd_backgrounds = false;
    bool seamless_bg = false;
    std::string texture_pack;
};

struct AudioSettings {
    bool mute = false;
    int32_t volume = 100;
    int32_t music_volume = 100;
    int32_t sfx_volume = 100;
    std::string device;
};

struct SystemSettings {
    bool memcards = true;
    std::string memcard1;
    std::string memcard2;
    std::string disc_path;
    int32_t fast_forward_speed = 1;
};

struct GameplaySettings {
    int32_t encounters = 0;
    int32_t game_speed = 0;
    bool god_mode = false;
    int32_t xp_multiplier = 0;
    int32_t text_speed = 0;
};

struct Settings {
    GraphicsSettings graphics;
    AudioSettings audio;
    ControlsSettings controls;
    SystemSettings system;
    GameplaySettings gameplay;
};

}  // namespace zr4app
