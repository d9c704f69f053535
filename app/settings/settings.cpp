/*
 * Defines the table of every setting: key, label, help text, section, kind, limits, choice names
 * and an accessor that finds the field in a Settings record. It also converts between those fields
 * and the text of the settings file. Formatting and parsing both reach the field through the row's
 * accessor, so a new setting needs a field and a row, and the row's position fixes where it is
 * written. Parsing a preset choice copies that preset's values, and a change to any preset key
 * derives the preset again. diff_settings compares two records through their formatted text.
 */
#include "app/settings/settings.h"

#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/platform.h"
#include "app/settings/presets.h"

namespace zr4app {

namespace {

// Parsing compares choice names against lowered text, so every entry must be lower case to be
// reachable. The field stores the entry's index, so the order here fixes what each stored number
// means.
constexpr std::array<std::string_view, 6> kRendererChoices{"auto", "gpu", "vulkan", "d3d12", "metal", "software"};
// The order matches kPresetOriginal to kPresetCustom, so the parsed index is the preset number.
constexpr std::array<std::string_view, 4> kPresetChoices{"original", "enhanced", "remaster", "custom"};
// There is no custom entry, so parsing this row can only give one of the three real presets.
constexpr std::array<std::string_view, 3> kPresetBaseChoices{"original", "enhanced", "remaster"};
// Two names, but the field is stored one higher, so 1 is enhanced and 2 is remaster, matching the
// preset numbers.
constexpr std::array<std::string_view, 2> kComparisonPresetChoices{"enhanced", "remaster"};
// These indexes are the texture_filter values in kPresets, so nearest is 0 in Original.
constexpr std::array<std::string_view, 3> kTextureFilterChoices{"nearest", "bilinear", "xbr"};
// These indexes are the output_filter values in kPresets.
constexpr std::array<std::string_view, 3> kOutputFilterChoices{"nearest", "linear", "fsr"};
constexpr std::array<std::string_view, 3> kScaleModeChoices{"fit", "integer", "stretch"};
constexpr std::array<std::string_view, 4> kWidescreenChoices{"off", "16:9", "16:10", "21:9"};
constexpr std::array<std::string_view, 3> kDisplayModeChoices{"windowed", "borderless", "exclusive"};
constexpr std::array<std::string_view, 3> kVsyncChoices{"off", "on", "adaptive"};
constexpr std::array<std::string_view, 2> kFramePacingChoices{"off", "even"};
constexpr std::array<std::string_view, 2> kAntialiasingChoices{"off", "smaa"};
// These indexes are the sharpening values in kPresets, so Enhanced's 1 is low.
constexpr std::array<std::string_view, 4> kSharpeningChoices{"off", "low", "medium", "high"};
// These indexes are the color_grade values in kPresets.
constexpr std::array<std::string_view, 4> kColorGradeChoices{"neutral", "vivid", "warm", "cool"};
constexpr std::array<std::string_view, 3> kCrtChoices{"off", "scanlines", "crt"};
// "1" to "4" sit at indexes 1 to 4, so the stored index is the pad number and 0 is auto.
constexpr std::array<std::string_view, 5> kControlsPadChoices{"auto", "1", "2", "3", "4"};
// Indexes 0 to 3 line up with PromptFamily, so the stored value can go straight to
// resolve_prompt_family as the setting.
constexpr std::array<std::string_view, 4> kControlsPromptsChoices{"auto", "xbox", "playstation", "nintendo"};
// Stored as the index, so 2x is 0 and unlimited is 2.
constexpr std::array<std::string_view, 3> kSystemFastForwardSpeedChoices{"2x", "4x", "unlimited"};
constexpr std::array<std::string_view, 4> kGameplayEncountersChoices{"normal", "half", "off", "double"};
// Stored as the index, so 1x is 0 and 4x is 3, not the speed factor.
constexpr std::array<std::string_view, 4> kGameplayGameSpeedChoices{"1x", "2x", "3x", "4x"};
// The index is not the factor: 5x is index 3 and 10x is index 4.
constexpr std::array<std::string_view, 5> kGameplayXpMultiplierChoices{"1x", "2x", "3x", "5x", "10x"};
constexpr std::array<std::string_view, 3> kGameplayTextSpeedChoices{"normal", "fast", "instant"};

// The rows in the order the settings file is written and differences are
// reported: graphics 0-32, audio 33-37, controls 38-61, system 62-66,
// gameplay 67-71.
const std::array<SettingInfo, kSettingCount> kSettings{{
    {"graphics.renderer", "Renderer",
     "Graphics API: auto picks the best available and falls back to the software path.",
     SettingSection::graphics, SettingKind::choice, 1, 0, 0, kRendererChoices, false,
     [](Settings& s) -> void* { return &s.graphics.renderer; }},
    {"graphics.preset", "Visual preset",
     "Original is the exact PlayStation picture; Enhanced and Remaster add the options below. Custom means the options below were changed after picking one.",
     SettingSection::graphics, SettingKind::choice, 0, 0, 0, kPresetChoices, false,
     [](Settings& s) -> void* { return &s.graphics.preset; }},
    {"graphics.preset_base", "Preset the custom settings started from",
     "Kept so that Custom can show which preset it was based on.",
     SettingSection::graphics, SettingKind::choice, 0, 0, 0, kPresetBaseChoices, true,
     [](Settings& s) -> void* { return &s.graphics.preset_base; }},
    {"graphics.comparison_preset", "Comparison hotkey preset",
     "What the comparison hotkey (F9) switches Original to.",
     SettingSection::graphics, SettingKind::choice, 0, 0, 0, kComparisonPresetChoices, false,
     [](Settings& s) -> void* { return &s.graphics.comparison_preset; }},
    {"graphics.internal_res", "Internal resolution",
     "Multiplier of the 3D rendering resolution (1 is native). Pre-rendered 2D fields are not affected.",
     SettingSection::graphics, SettingKind::integer, 0, 1, 8, {}, false,
     [](Settings& s) -> void* { return &s.graphics.internal_res; }},
    {"graphics.true_color", "True colour",
     "Full 8-bit shading and blending on screen instead of the 15-bit dithered output.",
     SettingSection::graphics, SettingKind::boolean, 0, 0, 0, {}, false,
     [](Settings& s) -> void* { return &s.graphics.true_color; }},
    {"graphics.texture_filter", "Texture filter",
     "nearest is the original look; bilinear smooths 3D textures; xbr also smooths 2D sprites (needs internal resolution above 1).",
     SettingSection::graphics, SettingKind::choice, 0, 0, 0, kTextureFilterChoices, false,
     [](Settings& s) -> void* { return &s.graphics.texture_filter; }},
    {"graphics.precise_geometry", "Precise geometry",
     "Sub-pixel 3D vertices and perspective-correct textures (best with internal resolution above 1).",
     SettingSection::graphics, SettingKind::boolean, 0, 0, 0, {}, false,
     [](Settings& s) -> void* { return &s.graphics.precise_geometry; }},
    {"graphics.output_filter", "Output filter",
     "How the picture is scaled to the window: nearest, linear, or fsr (AMD FidelityFX Super Resolution 1, sharper when the window is larger than the picture; GPU renderer only).",
     SettingSection::graphics, SettingKind::choice, 0, 0, 0, kOutputFilterChoices, false,
     [](Settings& s) -> void* { return &s.graphics.output_filter; }},
    {"graphics.scale_mode", "Scaling",
     "fit keeps 4:3 with borders, integer uses whole multiples only, stretch fills the window.",
     SettingSection::graphics, SettingKind::choice, 0, 0, 0, kScaleModeChoices, false,
     [](Settings& s) -> void* { return &s.graphics.scale_mode; }},
    {"graphics.widescreen", "Widescreen",
     "Shows more of the arena in battles and more of the map in fields to the sides, at the chosen aspect ratio, with the menus and status windows kept at their original size in the centre. A field screen that cannot be widened (cutscenes, maps not on the disc) stays 4:3 with borders (GPU renderer only; the map pieces come from your disc).",
     SettingSection::graphics, SettingKind::choice, 0, 0, 0, kWidescreenChoices, false,
     [](Settings& s) -> void* { return &s.graphics.widescreen; }},
    {"graphics.display_mode", "Display mode",
     "windowed, borderless (a desktop-sized window without borders) or exclusive (the monitor switches to the chosen mode). F11 or Alt+Enter toggles between windowed and the last fullscreen mode.",
     SettingSection::graphics, SettingKind::choice, 0, 0, 0, kDisplayModeChoices, false,
     [](Settings& s) -> void* { return &s.graphics.display_mode; }},
    {"graphics.monitor", "Monitor",
     "Which monitor fullscreen uses and a window opens on: 0 is auto (where the window is), 1 and up follow the system's order.",
     SettingSection::graphics, SettingKind::integer, 0, 0, 8, {}, false,
     [](Settings& s) -> void* { return &s.graphics.monitor; }},
    {"graphics.window_width", "Window width",
     "Window width in pixels (the in-game screen picks from a list of common sizes).",
     SettingSection::graphics, SettingKind::integer, 0, 160, 16384, {}, true,
     [](Settings& s) -> void* { return &s.graphics.window_width; }},
    {"graphics.window_height", "Window height",
     "Window height in pixels.",
     SettingSection::graphics, SettingKind::integer, 0, 120, 16384, {}, true,
     [](Settings& s) -> void* { return &s.graphics.window_height; }},
    {"graphics.fullscreen_width", "Exclusive width",
     "Width of the exclusive fullscreen mode; 0 uses the monitor's desktop mode.",
     SettingSection::graphics, SettingKind::integer, 0, 0, 16384, {}, true,
     [](Settings& s) -> void* { return &s.graphics.fullscreen_width; }},
    {"graphics.fullscreen_height", "Exclusive height",
     "Height of the exclusive fullscreen mode; 0 uses the monitor's desktop mode.",
     SettingSection::graphics, SettingKind::integer, 0, 0, 16384, {}, true,
     [](Settings& s) -> void* { return &s.graphics.fullscreen_height; }},
    {"graphics.fullscreen_refresh", "Exclusive refresh rate",
     "Refresh rate of the exclusive fullscreen mode in hundredths of a hertz (14400 is 144 Hz); 0 picks the highest the size offers.",
     SettingSection::graphics, SettingKind::integer, 0, 0, 100000, {}, true,
     [](Settings& s) -> void* { return &s.graphics.fullscreen_refresh; }},
    {"graphics.vsync", "Vertical sync",
     "Wait for the display refresh when presenting. adaptive tears instead of stalling when a frame is late, where the graphics path supports it (otherwise it acts as on).",
     SettingSection::graphics, SettingKind::choice, 0, 0, 0, kVsyncChoices, false,
     [](Settings& s) -> void* { return &s.graphics.vsync; }},
    {"graphics.frame_pacing", "Frame pacing",
     "even shows every emulated frame for the same whole number of refreshes on displays that run at a multiple of 60 Hz (120, 180, 240), which avoids judder; it needs vertical sync and does nothing on 60 Hz or 144 Hz displays.",
     SettingSection::graphics, SettingKind::choice, 0, 0, 0, kFramePacingChoices, false,
     [](Settings& s) -> void* { return &s.graphics.frame_pacing; }},
    {"graphics.show_fps", "Show FPS",
     "A small frame rate counter in the corner of the window.",
     SettingSection::graphics, SettingKind::boolean, 0, 0, 0, {}, false,
     [](Settings& s) -> void* { return &s.graphics.show_fps; }},
    {"graphics.gamma", "Gamma",
     "Gamma of the finished picture in percent: 100 changes nothing, above brightens the midtones (GPU renderer only). Not part of any preset.",
     SettingSection::graphics, SettingKind::integer, 0, 80, 140, {}, false,
     [](Settings& s) -> void* { return &s.graphics.gamma; }},
    {"graphics.brightness", "Brightness",
     "Brightness of the finished picture in percent: 0 changes nothing (GPU renderer only). Not part of any preset.",
     SettingSection::graphics, SettingKind::integer, 0, -50, 50, {}, false,
     [](Settings& s) -> void* { return &s.graphics.brightness; }},
    {"graphics.hdr", "HDR output",
     "Output the picture in HDR when the display is in HDR mode: SDR white sits at the paper white level and only the brightest parts are lifted towards the peak brightness. Needs the GPU renderer on Windows or on Linux with a compositor that supports HDR. Not part of any preset.",
     SettingSection::graphics, SettingKind::boolean, 0, 0, 0, {}, false,
     [](Settings& s) -> void* { return &s.graphics.hdr; }},
    {"graphics.hdr_peak_nits", "HDR peak brightness",
     "Brightness in nits that white is lifted towards in HDR output, 400 to 1500; match it to the display's peak.",
     SettingSection::graphics, SettingKind::integer, 0, 400, 1500, {}, false,
     [](Settings& s) -> void* { return &s.graphics.hdr_peak_nits; }},
    {"graphics.hdr_paper_white", "HDR paper white",
     "Brightness in nits of SDR white in HDR output, 100 to 300; the usual choice is 200.",
     SettingSection::graphics, SettingKind::integer, 0, 100, 300, {}, false,
     [](Settings& s) -> void* { return &s.graphics.hdr_paper_white; }},
    {"graphics.antialiasing", "Anti-aliasing",
     "SMAA edge smoothing of the finished picture (GPU renderer only). Mostly useful at internal resolution 1x to 2x.",
     SettingSection::graphics, SettingKind::choice, 0, 0, 0, kAntialiasingChoices, false,
     [](Settings& s) -> void* { return &s.graphics.antialiasing; }},
    {"graphics.sharpening", "Sharpening",
     "Contrast adaptive sharpening (AMD FidelityFX CAS) of the finished picture; with the fsr output filter it sets the strength of FSR's own sharpening (GPU renderer only).",
     SettingSection::graphics, SettingKind::choice, 0, 0, 0, kSharpeningChoices, false,
     [](Settings& s) -> void* { return &s.graphics.sharpening; }},
    {"graphics.color_grade", "Colour grading",
     "A colour look applied to the finished picture: neutral changes nothing (GPU renderer only).",
     SettingSection::graphics, SettingKind::choice, 0, 0, 0, kColorGradeChoices, false,
     [](Settings& s) -> void* { return &s.graphics.color_grade; }},
    {"graphics.crt", "CRT look",
     "Scanlines, or scanlines with a phosphor mask, slight curvature and vignette. Not part of any preset (GPU renderer only).",
     SettingSection::graphics, SettingKind::choice, 0, 0, 0, kCrtChoices, false,
     [](Settings& s) -> void* { return &s.graphics.crt; }},
    {"graphics.hd_backgrounds", "HD BG",
     "Replace the pre-rendered field backgrounds with the images of the selected texture pack (GPU renderer only; a pack is made from your own disc, see docs/SETTINGS.md).",
     SettingSection::graphics, SettingKind::boolean, 0, 0, 0, {}, false,
     [](Settings& s) -> void* { return &s.graphics.hd_backgrounds; }},
    {"graphics.seamless_bg", "Seamless BG",
     "Draw the parts of a field map's background that the game has not loaded yet, from your disc's map files, so blocks no longer pop in at the screen edges (GPU renderer only; uses the HD pack's images where it has them).",
     SettingSection::graphics, SettingKind::boolean, 0, 0, 0, {}, false,
     [](Settings& s) -> void* { return &s.graphics.seamless_bg; }},
    {"graphics.texture_pack", "Texture pack",
     "Name of the folder under <user data>/texture-packs that holds the replacement images; empty for none.",
     SettingSection::graphics, SettingKind::string, 0, 0, 0, {}, true,
     [](Settings& s) -> void* { return &s.graphics.texture_pack; }},
    {"audio.mute", "Mute",
     "No sound output.",
     SettingSection::audio, SettingKind::boolean, 0, 0, 0, {}, false,
     [](Settings& s) -> void* { return &s.audio.mute; }},
    {"audio.volume", "Volume",
     "Output volume in percent.",
     SettingSection::audio, SettingKind::integer, 0, 0, 100, {}, false,
     [](Settings& s) -> void* { return &s.audio.volume; }},
    {"audio.music_volume", "Music volume",
     "Level of the music in percent, below the master volume. Movie sound counts as music.",
     SettingSection::audio, SettingKind::integer, 0, 0, 100, {}, false,
     [](Settings& s) -> void* { return &s.audio.music_volume; }},
    {"audio.sfx_volume", "Effects volume",
     "Level of the sound effects in percent, below the master volume.",
     SettingSection::audio, SettingKind::integer, 0, 0, 100, {}, false,
     [](Settings& s) -> void* { return &s.audio.sfx_volume; }},
    {"audio.device", "Output device",
     "Name of the playback device; empty uses the system default.",
     SettingSection::audio, SettingKind::string, 0, 0, 0, {}, false,
     [](Settings& s) -> void* { return &s.audio.device; }},
    {"controls.pad", "Gamepad",
     "Which connected gamepad drives port 1: auto uses the first one and keeps it until it is unplugged; 1 to 4 pick by position and fall back to auto when that pad is not connected.",
     SettingSection::controls, SettingKind::choice, 0, 0, 0, kControlsPadChoices, false,
     [](Settings& s) -> void* { return &s.controls.pad; }},
    {"controls.left_stick", "Left stick",
     "The left stick moves like the D-pad.",
     SettingSection::controls, SettingKind::boolean, 0, 0, 0, {}, false,
     [](Settings& s) -> void* { return &s.controls.left_stick; }},
    {"controls.deadzone", "Stick deadzone",
     "How far the left stick must lean, in percent of its travel, before it moves.",
     SettingSection::controls, SettingKind::integer, 0, 10, 50, {}, false,
     [](Settings& s) -> void* { return &s.controls.deadzone; }},
    {"controls.prompts", "Button prompts",
     "Names of gamepad buttons in on-screen hints: auto follows the connected pad.",
     SettingSection::controls, SettingKind::choice, 0, 0, 0, kControlsPromptsChoices, false,
     [](Settings& s) -> void* { return &s.controls.prompts; }},
    {"controls.up", "Up binding",
     "Keyboard key and gamepad button for Up, written as key|button (for example Z|South). Reserved keys cannot be moved.",
     SettingSection::controls, SettingKind::string, 0, 0, 0, {}, true,
     [](Settings& s) -> void* { return &s.controls.bindings[0]; }},
    {"controls.down", "Down binding",
     "Keyboard key and gamepad button for Down, written as key|button (for example Z|South). Reserved keys cannot be moved.",
     SettingSection::controls, SettingKind::string, 0, 0, 0, {}, true,
     [](Settings& s) -> void* { return &s.controls.bindings[1]; }},
    {"controls.left", "Left binding",
     "Keyboard key and gamepad button for Left, written as key|button (for example Z|South). Reserved keys cannot be moved.",
     SettingSection::controls, SettingKind::string, 0, 0, 0, {}, true,
     [](Settings& s) -> void* { return &s.controls.bindings[2]; }},
    {"controls.right", "Right binding",
     "Keyboard key and gamepad button for Right, written as key|button (for example Z|South). Reserved keys cannot be moved.",
     SettingSection::controls, SettingKind::string, 0, 0, 0, {}, true,
     [](Settings& s) -> void* { return &s.controls.bindings[3]; }},
    {"controls.cross", "Cross binding",
     "Keyboard key and gamepad button for Cross, written as key|button (for example Z|South). Reserved keys cannot be moved.",
     SettingSection::controls, SettingKind::string, 0, 0, 0, {}, true,
     [](Settings& s) -> void* { return &s.controls.bindings[4]; }},
    {"controls.circle", "Circle binding",
     "Keyboard key and gamepad button for Circle, written as key|button (for example Z|South). Reserved keys cannot be moved.",
     SettingSection::controls, SettingKind::string, 0, 0, 0, {}, true,
     [](Settings& s) -> void* { return &s.controls.bindings[5]; }},
    {"controls.square", "Square binding",
     "Keyboard key and gamepad button for Square, written as key|button (for example Z|South). Reserved keys cannot be moved.",
     SettingSection::controls, SettingKind::string, 0, 0, 0, {}, true,
     [](Settings& s) -> void* { return &s.controls.bindings[6]; }},
    {"controls.triangle", "Triangle binding",
     "Keyboard key and gamepad button for Triangle, written as key|button (for example Z|South). Reserved keys cannot be moved.",
     SettingSection::controls, SettingKind::string, 0, 0, 0, {}, true,
     [](Settings& s) -> void* { return &s.controls.bindings[7]; }},
    {"controls.l1", "L1 binding",
     "Keyboard key and gamepad button for L1, written as key|button (for example Z|South). Reserved keys cannot be moved.",
     SettingSection::controls, SettingKind::string, 0, 0, 0, {}, true,
     [](Settings& s) -> void* { return &s.controls.bindings[8]; }},
    {"controls.r1", "R1 binding",
     "Keyboard key and gamepad button for R1, written as key|button (for example Z|South). Reserved keys cannot be moved.",
     SettingSection::controls, SettingKind::string, 0, 0, 0, {}, true,
     [](Settings& s) -> void* { return &s.controls.bindings[9]; }},
    {"controls.l2", "L2 binding",
     "Keyboard key and gamepad button for L2, written as key|button (for example Z|South). Reserved keys cannot be moved.",
     SettingSection::controls, SettingKind::string, 0, 0, 0, {}, true,
     [](Settings& s) -> void* { return &s.controls.bindings[10]; }},
    {"controls.r2", "R2 binding",
     "Keyboard key and gamepad button for R2, written as key|button (for example Z|South). Reserved keys cannot be moved.",
     SettingSection::controls, SettingKind::string, 0, 0, 0, {}, true,
     [](Settings& s) -> void* { return &s.controls.bindings[11]; }},
    {"controls.l3", "L3 binding",
     "Keyboard key and gamepad button for L3, written as key|button (for example Z|South). Reserved keys cannot be moved.",
     SettingSection::controls, SettingKind::string, 0, 0, 0, {}, true,
     [](Settings& s) -> void* { return &s.controls.bindings[12]; }},
    {"controls.r3", "R3 binding",
     "Keyboard key and gamepad button for R3, written as key|button (for example Z|South). Reserved keys cannot be moved.",
     SettingSection::controls, SettingKind::string, 0, 0, 0, {}, true,
     [](Settings& s) -> void* { return &s.controls.bindings[13]; }},
    {"controls.start", "Start binding",
     "Keyboard key and gamepad button for Start, written as key|button (for example Z|South). Reserved keys cannot be moved.",
     SettingSection::controls, SettingKind::string, 0, 0, 0, {}, true,
     [](Settings& s) -> void* { return &s.controls.bindings[14]; }},
    {"controls.select", "Select binding",
     "Keyboard key and gamepad button for Select, written as key|button (for example Z|South). Reserved keys cannot be moved.",
     SettingSection::controls, SettingKind::string, 0, 0, 0, {}, true,
     [](Settings& s) -> void* { return &s.controls.bindings[15]; }},
    {"controls.fast_forward", "Fast-forward (hold) binding",
     "Keyboard key and gamepad button for Fast-forward (hold), written as key|button (for example Z|South). Reserved keys cannot be moved.",
     SettingSection::controls, SettingKind::string, 0, 0, 0, {}, true,
     [](Settings& s) -> void* { return &s.controls.bindings[16]; }},
    {"controls.fast_forward_latch", "Fast-forward (latch) binding",
     "Keyboard key and gamepad button for Fast-forward (latch), written as key|button (for example Z|South). Reserved keys cannot be moved.",
     SettingSection::controls, SettingKind::string, 0, 0, 0, {}, true,
     [](Settings& s) -> void* { return &s.controls.bindings[17]; }},
    {"controls.game_speed", "Game speed cycle binding",
     "Keyboard key and gamepad button for Game speed cycle, written as key|button (for example Z|South). Reserved keys cannot be moved.",
     SettingSection::controls, SettingKind::string, 0, 0, 0, {}, true,
     [](Settings& s) -> void* { return &s.controls.bindings[18]; }},
    {"controls.compare", "Original/preset comparison binding",
     "Keyboard key and gamepad button for Original/preset comparison, written as key|button (for example Z|South). Reserved keys cannot be moved.",
     SettingSection::controls, SettingKind::string, 0, 0, 0, {}, true,
     [](Settings& s) -> void* { return &s.controls.bindings[19]; }},
    {"system.memcards", "Memory cards",
     "Insert memory cards; off means games see no card.",
     SettingSection::system, SettingKind::boolean, 1, 0, 0, {}, false,
     [](Settings& s) -> void* { return &s.system.memcards; }},
    {"system.memcard1", "Memory card 1",
     "Path of the slot 1 card image; empty uses <user data>/memcards/slot1.mcd.",
     SettingSection::system, SettingKind::string, 1, 0, 0, {}, false,
     [](Settings& s) -> void* { return &s.system.memcard1; }},
    {"system.memcard2", "Memory card 2",
     "Path of the slot 2 card image; empty uses <user data>/memcards/slot2.mcd (inserted only if it exists).",
     SettingSection::system, SettingKind::string, 1, 0, 0, {}, false,
     [](Settings& s) -> void* { return &s.system.memcard2; }},
    {"system.disc_path", "Disc image",
     "Path of the Tolvane (USA) disc image (.cue); set by the first-run setup.",
     SettingSection::system, SettingKind::string, 1, 0, 0, {}, true,
     [](Settings& s) -> void* { return &s.system.disc_path; }},
    {"system.fast_forward_speed", "Fast-forward speed",
     "Speed while fast-forwarding (hold Tab, or press F10 to latch it).",
     SettingSection::system, SettingKind::choice, 0, 0, 0, kSystemFastForwardSpeedChoices, false,
     [](Settings& s) -> void* { return &s.system.fast_forward_speed; }},
    {"gameplay.encounters", "Random encounters",
     "How often random battles start while walking: normal, half as often, never, or twice as often.",
     SettingSection::gameplay, SettingKind::choice, 0, 0, 0, kGameplayEncountersChoices, false,
     [](Settings& s) -> void* { return &s.gameplay.encounters; }},
    {"gameplay.game_speed", "Game speed",
     "Runs the whole game faster, with sound kept at its normal pitch (a hotkey toggles it).",
     SettingSection::gameplay, SettingKind::choice, 0, 0, 0, kGameplayGameSpeedChoices, false,
     [](Settings& s) -> void* { return &s.gameplay.game_speed; }},
    {"gameplay.god_mode", "God mode",
     "The party takes no damage and its attacks defeat enemies in one hit.",
     SettingSection::gameplay, SettingKind::boolean, 0, 0, 0, {}, false,
     [](Settings& s) -> void* { return &s.gameplay.god_mode; }},
    {"gameplay.xp_multiplier", "XP multiplier",
     "Multiplies the experience each Vessik gets from a won battle.",
     SettingSection::gameplay, SettingKind::choice, 0, 0, 0, kGameplayXpMultiplierChoices, false,
     [](Settings& s) -> void* { return &s.gameplay.xp_multiplier; }},
    {"gameplay.text_speed", "Text speed",
     "How fast message boxes print their text: normal, fast, or the whole box at once (a button still closes it).",
     SettingSection::gameplay, SettingKind::choice, 0, 0, 0, kGameplayTextSpeedChoices, false,
     [](Settings& s) -> void* { return &s.gameplay.text_speed; }},
}};

// Indexed by section number, in the order the table's sections run.
constexpr std::array<std::string_view, 5> kSectionNames{"graphics", "audio", "controls", "system", "gameplay"};

// Only ASCII letters are lowered, so words like "ON" or "Remaster" match while other bytes stay as
// they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// A whole decimal number: optional leading white space, an optional sign,
// digits and nothing after them, within 32 bits.
bool parse_whole_number(std::string_view text, int32_t& value) {
    // Copied so strtoll sees a terminated string. For example, " 42" gives 42, while "42 " fails
    // on the space left after the digits, "4.5" fails at the dot, and "99999999999" fails the
    // 32-bit range check.
    const std::string s(text);
    if (s.empty()) return false;
    // Cleared first because strtoll sets errno only on overflow, and a stale ERANGE would reject a
    // good number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    // Rejects text with no digits read, text with anything after the digits, and numbers out of
    // long long range.
    if (end == s.c_str() || *end != '\0' || errno == ERANGE) return false;
    // strtoll accepts "-" or "+" followed by nothing only by not advancing;
    // it also skips leading white space, as wanted.
    if (v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<int32_t>(v);
    return true;
}

// The only row whose stored value is its index plus one, so format and parse single it out by key.
bool is_comparison_preset(const SettingInfo& row) { return row.key == "graphics.comparison_preset"; }

}  // namespace

// Every binding text starts as its action's default, so a record made without a settings file
// already has all twenty bindings.
ControlsSettings::ControlsSettings() { input::default_bindings(bindings); }

// The rows in the order they are written and their differences are reported.
std::span<const SettingInfo> setting_infos() { return kSettings; }

// A linear search by exact, case-sensitive key, and an empty key returns nullptr at once. The size
// test only skips rows of a different length early.
const SettingInfo* find_setting(std::string_view key) {
    if (key.empty()) return nullptr;
    for (const SettingInfo& row : kSettings)
        if (row.key.size() == key.size() && row.key == key) return &row;
    return nullptr;
}

// An out-of-range number gives an empty view instead of failing.
std::string_view section_name(uint32_t section) {
    return section < kSectionNames.size() ? kSectionNames[section] : std::string_view();
}

// Gives the text the file holds for one field. The output must be text that parse_setting_value
// accepts, and diff_settings compares records through it.
std::string format_setting_value(const Settings& settings, const SettingInfo& row) {
    Settings& s = const_cast<Settings&>(settings);  // the accessor only locates the field
    switch (row.kind) {
    case SettingKind::boolean:
        // Always "true" or "false", though parsing accepts more spellings.
        return row.as_bool(s) ? "true" : "false";
    case SettingKind::integer:
        return std::to_string(row.as_int(s));
    case SettingKind::choice: {
        const int32_t index = row.as_int(s);
        // A stored 0 or 1 prints enhanced and anything from 2 prints remaster, so every stored
        // value gives one of the two names.
        if (is_comparison_preset(row)) return index < 2 ? "enhanced" : "remaster";
        // An index outside the list, for example 7 on a three-choice row, formats as empty text,
        // which parse_setting_value rejects for choice rows.
        if (index < 0 || static_cast<size_t>(index) >= row.choices.size()) return "";
        return std::string(row.choices[static_cast<size_t>(index)]);
    }
    case SettingKind::string:
        return row.as_string(s);
    }
    return "";
}

// Writes the row's field only when the text is accepted. On failure it returns false with error
// set to "key: reason" and leaves the record as it was. The key is copied first because every
// message starts with it.
bool parse_setting_value(Settings& settings, const SettingInfo& row, std::string_view text, std::string& error) {
    const std::string key(row.key);
    switch (row.kind) {
    case SettingKind::boolean: {
        // Case-insensitive, so "Yes", "ON" and "1" all give true. Anything else, including empty
        // text, is an error.
        const std::string word = lowered(text);
        bool value;
        if (word == "1" || word == "on" || word == "yes" || word == "true") {
            value = true;
        } else if (word == "false" || word == "0" || word == "off" || word == "no") {
            value = false;
        } else {
            error = key + ": expected true or false, got " + quoted(text);
            return false;
        }
        row.as_bool(settings) = value;
        break;
    }
    case SettingKind::integer: {
        int32_t value = 0;
        // The range is inclusive; internal_res takes 1 to 8, so 0 or 9 fail with the same message
        // as text that is not a number.
        if (!parse_whole_number(text, value) || value < row.minimum || value > row.maximum) {
            error = key + ": " + quoted(text) + " is not a whole number from " + std::to_string(row.minimum) +
                    " to " + std::to_string(row.maximum);
            return false;
        }
        row.as_int(settings) = value;
        break;
    }
    case SettingKind::choice: {
        // The text is lowered but not trimmed, so "Remaster" matches and " remaster" does not.
        const std::string word = lowered(text);
        size_t index = 0;
        while (index < row.choices.size() && row.choices[index] != word) ++index;
        // The message lists every choice, for example "graphics.vsync: 'maybe' is not one of off,
        // on, adaptive".
        if (index == row.choices.size()) {
            std::string list;
            for (size_t i = 0; i < row.choices.size(); ++i) {
                if (i > 0) list += ", ";
                list += row.choices[i];
            }
            error = key + ": " + quoted(text) + " is not one of " + list;
            return false;
        }
        // Picking a real preset copies its nine values and makes it the base, then refresh_preset
        // derives the stored preset from those values. "custom" (3) writes nothing itself, so
        // refresh_preset gives custom only when the values already differ from every preset, and
        // otherwise the preset they match. The early return is there because refresh_preset, not
        // the index, sets this field.
        if (row.key == "graphics.preset") {
            if (index <= 2) {
                apply_preset_values(settings, preset_at(static_cast<int>(index)).values);
                settings.graphics.preset_base = static_cast<int32_t>(index);
            }
            refresh_preset(settings);
            return true;
        }
        // graphics.comparison_preset is stored one higher, so "enhanced" becomes 1 and "remaster"
        // 2.
        row.as_int(settings) = static_cast<int32_t>(is_comparison_preset(row) ? index + 1 : index);
        break;
    }
    case SettingKind::string:
        // The file writer copies string bytes through, so text that is not
        // UTF-8 would give a file the reader then refuses as a whole.
        if (!is_valid_utf8(text)) {
            error = key + ": " + quoted(text) + " is not valid UTF-8";
            return false;
        }
        // Every string row of the controls section is a binding, so its text must pass
        // parse_binding here, and bindings_from_settings will not need a default for it.
        if (row.section == SettingSection::controls && !input::parse_binding(text)) {
            error = key + ": " + quoted(text) + " is not a binding (key|button, for example Z|South)";
            return false;
        }
        row.as_string(settings) = std::string(text);
        break;
    }
    // Runs after a change to any of the nine preset fields. Setting graphics.sharpening to high on
    // an Enhanced record, whose sharpening is low, turns the preset into custom while preset_base
    // stays enhanced.
    if (is_preset_key(row.key)) refresh_preset(settings);
    return true;
}

// Compares formatted text instead of raw fields, so values that print alike count as equal, such
// as comparison_preset stored as 0 and 1. The result keeps the table's order.
std::vector<const SettingInfo*> diff_settings(const Settings& a, const Settings& b) {
    std::vector<const SettingInfo*> rows;
    for (const SettingInfo& row : kSettings)
        if (format_setting_value(a, row) != format_setting_value(b, row)) rows.push_back(&row);
    return rows;
}

}  // namespace zr4app
