// The twenty control actions (the pad's sixteen buttons and four host
// functions), gamepad button codes and their names, binding texts
// "key|button", reserved keys, rebinding rules and the short labels that
// on-screen hints use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zr4app::input {

inline constexpr int kActionCount = 20;
// The first sixteen actions press pad buttons; the rest are host functions.
inline constexpr int kPadActionCount = 16;

// A gamepad button: 1 to 15 are SDL's button numbers plus one, 16 and 17 the
// left and right trigger axes, 0 no button.
using PadButton = uint8_t;
inline constexpr PadButton kNoButton = 0;
inline constexpr PadButton kLeftTrigger = 16;
inline constexpr PadButton kRightTrigger = 17;
inline constexpr PadButton kLastButton = 17;

// The family whose button names hints use; 0 stands for none (or auto).
enum PromptFamily : uint32_t { kPromptNone = 0, kPromptXbox = 1, kPromptPlaystation = 2, kPromptNintendo = 3 };

struct Action {
    std::string_view id;
    std::string_view label;
    std::string_view default_binding;
    uint16_t pad_mask;
};

struct Binding {
    std::string key;  // keyboard key name as SDL spells it; empty for none
    PadButton button = kNoButton;

    bool operator==(const Binding&) const = default;
};

using Bindings = std::array<Binding, kActionCount>;
using BindingTexts = std::array<std::string, kActionCount>;

const Action& action(uint8_t n);
std::string_view action_id(uint8_t n);
std::string_view action_label(uint8_t n);
std::string_view default_binding_text(uint8_t n);
uint16_t action_pad_mask(uint8_t n);
Binding default_binding(uint8_t n);

// Fills the twenty binding texts (in action order) with their defaults.
void default_bindings(BindingTexts& texts);

std::string_view button_name(PadButton button);
std::optional<PadButton> parse_button(std::string_view text);
std::optional<Binding> parse_binding(std::string_view text);
std::string format_binding(const Binding& binding);
// Each text read as a binding; a text that is none gives the action's default.
Bindings bindings_from_settings(const BindingTexts& texts);

std::optional<uint8_t> reserved_action(std::string_view key);
bool key_allowed(uint8_t n, std::string_view key);
Bindings assign_key(Bindings bindings, uint8_t n, std::string_view key);
Bindings assign_button(Bindings bindings, uint8_t n, PadButton button);

uint32_t resolve_prompt_family(uint32_t setting, uint32_t detected);
std::string_view button_glyph(PadButton button, uint32_t family);
std::string short_key_label(std::string_view key);
std::string binding_label(const Binding& binding, uint32_t family);
std::string select_prompt_label(const Binding& binding, uint32_t family, bool has_gamepad);
std::string pad_prompt_glyph(const Binding& binding, uint32_t family, bool has_gamepad);

}  // namespace zr4app::input
