/*
 * Builds the presenter's configuration from the settings and run inputs: vsync only for unscripted
 * runs at 1x without fast-forward, graphics choices looked up in tables with out-of-range indices
 * falling back to the first entry, the texture pack and stage library taken from optional
 * callbacks, and the scale mode resolved through the setting's choice text. PreciseGeometrySwitch
 * turns the machine's precise vertex positions on at most once.
 */
#include "app/video/present_config.h"

#include <algorithm>
#include <array>

#include "runtime/machine.h"

namespace zr4app {

namespace {

// Saturation, contrast and vibrance (grade_a x, y, z) and the red, green and
// blue gains (grade_b y, z, w) of the colour grades: neutral, vivid, warm, cool.
struct Grade {
    float saturation, contrast, vibrance, red, green, blue;
};
constexpr std::array<Grade, 4> kGrades{{
    {1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f},
    {1.15f, 1.06f, 0.25f, 1.0f, 1.0f, 1.0f},
    {1.05f, 1.0f, 0.0f, 1.04f, 1.0f, 0.94f},
    {1.05f, 1.0f, 0.0f, 0.95f, 1.0f, 1.05f},
}};

// Scanline strength, mask strength, curvature, vignette: off, scanlines, crt.
constexpr std::array<std::array<float, 4>, 3> kCrtLooks{{
    {0.0f, 0.0f, 0.0f, 0.0f},
    {0.8f, 0.0f, 0.0f, 0.0f},
    {0.8f, 0.45f, 0.35f, 0.5f},
}};

constexpr std::array<std::string_view, 3> kScaleModes{"fit", "integer", "stretch"};

}  // namespace

bool parse_scale_mode(std::string_view name, PresentConfig& config) {
    for (size_t i = 0; i < kScaleModes.size(); ++i) {
        if (name == kScaleModes[i]) {
            // A name's position in kScaleModes is its mode number.
            config.scale_mode = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

bool make_present_config(const PresentInputs& inputs, const Settings& settings, PresentConfig& config) {
    const GraphicsSettings& g = settings.graphics;
    // Starting from defaults keeps nothing from an earlier call.
    config = PresentConfig{};

    const bool fast_forward = inputs.fast_forward_held || inputs.fast_forward_latched;
    config.vsync = (!inputs.scripted && !fast_forward && settings.gameplay.game_speed == 0) ? g.vsync : 0;

    config.smooth_output = g.output_filter != 0;
    zr4::PostFx& fx = config.postfx;
    fx.smaa = g.antialiasing == 1 ? 1 : 0;
    // Indexing through unsigned keeps any value in range: -1 becomes 4294967295, and % 4 gives 3.
    fx.sharpen = kSharpeningAmounts[static_cast<uint32_t>(g.sharpening) % 4];
    fx.filter = static_cast<int32_t>(static_cast<uint32_t>(g.output_filter) % 3);
    const Grade& grade = kGrades[g.color_grade >= 1 && g.color_grade <= 3 ? g.color_grade : 0];
    // Gamma is a percentage, so 100 gives 1.0; brightness is divided by 200.
    fx.grade_a = {grade.saturation, grade.contrast, grade.vibrance, static_cast<float>(g.gamma) / 100.0f};
    fx.grade_b = {static_cast<float>(g.brightness) / 200.0f, grade.red, grade.green, grade.blue};
    fx.crt = kCrtLooks[g.crt >= 0 && g.crt <= 2 ? g.crt : 0];
    fx.hdr_mode = g.hdr ? 1 : 0;
    // Without HDR the peak and paper white are fixed at 1000 and 203 nits.
    fx.peak_nits = g.hdr ? static_cast<float>(g.hdr_peak_nits) : 1000.0f;
    fx.paper_white = g.hdr ? static_cast<float>(g.hdr_paper_white) : 203.0f;
    config.true_color = g.true_color;
    config.texture_filter = g.texture_filter;
    config.precise_geometry = g.precise_geometry;
    config.widescreen = static_cast<uint8_t>(g.widescreen);

    int pack_scale = 1;
    if (inputs.texture_pack) {
        PackChoice choice = inputs.texture_pack(settings);
        config.texture_pack = std::move(choice.pack);
        pack_scale = choice.scale;
    }
    if (inputs.stage_library) config.stage_library = inputs.stage_library(settings, inputs.disc_path);

    config.internal_scale = g.internal_res;
    if (inputs.scene_flag) {
        // With the scene flag the scale is capped by the pack's scale, else 2 with xbr filtering,
        // else 1; for example internal_res 4 with bilinear and no pack becomes 1.
        int cap = config.texture_pack ? pack_scale : (g.texture_filter == 2 ? 2 : 1);
        cap = std::max(cap, 1);
        config.internal_scale = std::min(config.internal_scale, cap);
    }
    config.seamless_bg = g.seamless_bg;

    const SettingInfo* row = find_setting("graphics.scale_mode");
    const int32_t mode = g.scale_mode;
    // The setting stores an index; its choice text must then be one of the three names.
    if (row == nullptr || mode < 0 || static_cast<size_t>(mode) >= row->choices.size()) return false;
    return parse_scale_mode(row->choices[static_cast<size_t>(mode)], config);
}

PreciseGeometrySwitch::PreciseGeometrySwitch(const bool& software_presenter, zr4::Machine& machine,
                                             std::function<void(const std::string&)> log)
    : software_presenter(software_presenter), machine(machine), log(std::move(log)) {}

void PreciseGeometrySwitch::operator()(bool enabled) {
    // A false request does nothing, so once on it stays on; software_presenter is read at each
    // call through its reference.
    if (!enabled || switched_on) return;
    if (software_presenter) {
        if (log) log("precise geometry needs the GPU renderer; ignored");
        return;
    }
    machine.enable_precise_geometry();
    switched_on = true;
}

}  // namespace zr4app
