// The presenter's whole configuration, derived from the effective settings
// and a little run state; the presenters never read settings themselves. Also
// the switch that turns the machine's precise vertex positions on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/settings/settings.h"
#include "renderer/post_fx.h"

namespace zr4 {
class Machine;
namespace texrep {
class TexturePack;
class StageLibrary;
}  // namespace texrep
}  // namespace zr4

namespace zr4app {

struct PresentConfig {
    int scale_mode = 0;  // 0 fit, 1 integer, 2 stretch
    bool smooth_output = false;
    int vsync = 0;  // 0 off, 1 on, 2 adaptive
    int internal_scale = 0;
    bool true_color = false;
    int texture_filter = 0;  // 0 nearest, 1 bilinear, 2 xbr
    bool precise_geometry = false;
    uint8_t widescreen = 0;  // 0 off, 1 16:9, 2 16:10, 3 21:9
    zr4::PostFx postfx;
    std::shared_ptr<zr4::texrep::TexturePack> texture_pack;
    std::shared_ptr<zr4::texrep::StageLibrary> stage_library;
    bool seamless_bg = false;
};

// The active texture pack with its integer scale (at least 1).
struct PackChoice {
    std::shared_ptr<zr4::texrep::TexturePack> pack;
    int scale = 1;
};

// The run state the configuration depends on besides the settings.
struct PresentInputs {
    bool scripted = false;  // --frames or --uncapped
    bool fast_forward_held = false;
    bool fast_forward_latched = false;
    bool scene_flag = false;  // the guest scene word equals 2
    std::string disc_path;    // the disc image of this run, empty when none
    // The texture-pack and stage-library holders of the program; either may
    // be empty (no pack, no library).
    std::function<PackChoice(const Settings&)> texture_pack;
    std::function<std::shared_ptr<zr4::texrep::StageLibrary>(const Settings&, const std::string& disc)>
        stage_library;
};

inline constexpr float kSharpeningAmounts[4] = {0.0f, 0.3f, 0.55f, 0.85f};

// Fills `config` from the settings; false only when the scale mode's name is
// not one of the three.
bool make_present_config(const PresentInputs& inputs, const Settings& settings, PresentConfig& config);
// "fit", "integer", "stretch" set the scale mode 0, 1, 2; other text leaves it.
bool parse_scale_mode(std::string_view name, PresentConfig& config);

// Turns the machine's precise vertex positions on, once; they stay on for the
// rest of the run. The software presenter cannot use them: each request is
// then refused with a log line.
class PreciseGeometrySwitch {
public:
    PreciseGeometrySwitch(const bool& software_presenter, zr4::Machine& machine,
                          std::function<void(const std::string&)> log);
    void operator()(bool enabled);

    bool switched_on = false;

private:
    const bool& software_presenter;
    zr4::Machine& machine;
    std::function<void(const std::string&)> log;
};

}  // namespace zr4app
