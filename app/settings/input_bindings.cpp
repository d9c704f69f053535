/*
 * Holds the fixed tables of the twenty actions, the eighteen gamepad button rows and the reserved
 * keys, and converts binding texts of the form key|button to Binding values and back. Settings
 * text goes through parse_binding, and bindings_from_settings falls back to an action's default
 * text when a text does not parse. Rebinding goes through assign_key and assign_button, which
 * return an edited copy and first take the same key or button away from any action that held it.
 * The label functions turn a Binding into short hint text for a prompt family.
 */
#include "app/settings/input_bindings.h"

namespace zr4app::input {

namespace {

// Indexed by action number, so this order is the order of BindingTexts and of the controls rows in
// the settings table, and kReserved's numbers point into it. Every default text must parse,
// because default_binding dereferences parse_binding's result unchecked; "|" parses to no key and
// no button. The last four rows have pad mask 0.
constexpr std::array<Action, kActionCount> kActions{{
    {"up", "Up", "Up|DPadUp", 0x0010},
    {"down", "Down", "Down|DPadDown", 0x0040},
    {"left", "Left", "Left|DPadLeft", 0x0080},
    {"right", "Right", "Right|DPadRight", 0x0020},
    {"cross", "Cross", "Z|South", 0x4000},
    {"circle", "Circle", "X|East", 0x2000},
    {"square", "Square", "A|West", 0x8000},
    {"triangle", "Triangle", "S|North", 0x1000},
    {"l1", "L1", "Q|LeftShoulder", 0x0400},
    {"r1", "R1", "W|RightShoulder", 0x0800},
    {"l2", "L2", "1|LeftTrigger", 0x0100},
    {"r2", "R2", "2|RightTrigger", 0x0200},
    {"l3", "L3", "|", 0x0002},
    {"r3", "R3", "|", 0x0004},
    {"start", "Start", "Return|Start", 0x0008},
    {"select", "Select", "Backspace|Back", 0x0001},
    {"fast_forward", "Fast Fwd", "Tab|RightStick", 0},
    {"fast_forward_latch", "FF Latch", "F10|LeftStick", 0},
    {"game_speed", "Speed", "F4|Guide", 0},
    {"compare", "Compare", "F9|", 0},
}};

struct ButtonRow {
    std::string_view name, playstation, xbox, nintendo;
};

// Indexed by PadButton code, so row 0 is the no-button row and rows 1 to 17 must stay in code
// order. parse_button skips row 0, and row 0's empty name is what button_name gives for kNoButton.
constexpr std::array<ButtonRow, kLastButton + 1> kButtons{{
    {"", "None", "None", "None"},
    {"South", "Cross", "A", "B"},
    {"East", "Circ", "B", "A"},
    {"West", "Sqr", "X", "Y"},
    {"North", "Tri", "Y", "X"},
    {"Back", "Share", "View", "Minus"},
    {"Guide", "PS", "Xbox", "Home"},
    {"Start", "Start", "Menu", "Plus"},
    {"LeftStick", "L3", "LS", "LS"},
    {"RightStick", "R3", "RS", "RS"},
    {"LeftShoulder", "L1", "LB", "L"},
    {"RightShoulder", "R1", "RB", "R"},
    {"DPadUp", "Up", "Up", "Up"},
    {"DPadDown", "Down", "Down", "Down"},
    {"DPadLeft", "Left", "Left", "Left"},
    {"DPadRight", "Right", "Right", "Right"},
    {"LeftTrigger", "L2", "LT", "ZL"},
    {"RightTrigger", "R2", "RT", "ZR"},
}};

struct Reserved {
    std::string_view key;
    uint8_t action;
};

// The number is the action's index in kActions, so Return belongs to start (14), Space to cross
// (4) and Escape to circle (5).
constexpr std::array<Reserved, 8> kReserved{{
    {"Up", 0}, {"Down", 1}, {"Left", 2}, {"Right", 3},
    {"Return", 14}, {"Backspace", 15}, {"Space", 4}, {"Escape", 5},
}};

struct ShortLabel {
    std::string_view key, label;
};

// Matched exactly and with case. Any other key name is cut to six characters by short_key_label.
constexpr std::array<ShortLabel, 15> kShortLabels{{
    {"Backspace", "Bksp"}, {"Return", "Enter"}, {"Escape", "Esc"},
    {"Left Shift", "LShift"}, {"Right Shift", "RShift"}, {"Left Ctrl", "LCtrl"},
    {"Right Ctrl", "RCtrl"}, {"Left Alt", "LAlt"}, {"Right Alt", "RAlt"},
    {"PageUp", "PgUp"}, {"PageDown", "PgDn"}, {"Delete", "Del"},
    {"Insert", "Ins"}, {"CapsLock", "Caps"}, {"Keypad Enter", "KpEnt"},
}};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only ASCII letters fold, so other bytes must match exactly.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace

const Action& action(uint8_t n) { return kActions.at(n); }
std::string_view action_id(uint8_t n) { return action(n).id; }
std::string_view action_label(uint8_t n) { return action(n).label; }
std::string_view default_binding_text(uint8_t n) { return action(n).default_binding; }
uint16_t action_pad_mask(uint8_t n) { return action(n).pad_mask; }

// Relies on the action's default text in kActions parsing.
Binding default_binding(uint8_t n) { return *parse_binding(default_binding_text(n)); }

void default_bindings(BindingTexts& texts) {
    for (uint8_t n = 0; n < kActionCount; ++n) texts[n] = std::string(default_binding_text(n));
}

// Codes past kLastButton give an empty name, the same as kNoButton, so format_binding writes
// "key|" for both.
std::string_view button_name(PadButton button) { return button <= kLastButton ? kButtons[button].name : ""; }

// Blank text means no button, while an unknown name gives nullopt, so the two cases stay apart.
// Names match without case, so "south" gives 1.
std::optional<PadButton> parse_button(std::string_view text) {
    text = trim(text);
    if (text.empty()) return kNoButton;
    for (PadButton b = 1; b <= kLastButton; ++b)
        if (equal_ignoring_case(text, kButtons[b].name)) return b;
    return std::nullopt;
}

// Splits at the first bar and trims the key before it. "Z|South" gives key "Z" and button 1, "|"
// gives an empty key and kNoButton, and text without a bar is rejected.
std::optional<Binding> parse_binding(std::string_view text) {
    const size_t bar = text.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    std::optional<PadButton> button = parse_button(text.substr(bar + 1));
    if (!button) return std::nullopt;
    return Binding{std::string(trim(text.substr(0, bar))), *button};
}

std::string format_binding(const Binding& binding) {
    return binding.key + "|" + std::string(button_name(binding.button));
}

Bindings bindings_from_settings(const BindingTexts& texts) {
    Bindings out;
    for (uint8_t n = 0; n < kActionCount; ++n) {
        std::optional<Binding> b = parse_binding(texts[n]);
        // A text that does not parse, such as one without a bar, gives that action's default
        // instead of an error.
        out[n] = b ? std::move(*b) : default_binding(n);
    }
    return out;
}

std::optional<uint8_t> reserved_action(std::string_view key) {
    for (const Reserved& r : kReserved)
        if (equal_ignoring_case(key, r.key)) return r.action;
    return std::nullopt;
}

// Allowed when no action reserves the key, or when n is the one that does; "Return" is allowed
// only for action 14.
bool key_allowed(uint8_t n, std::string_view key) {
    std::optional<uint8_t> owner = reserved_action(key);
    return !owner || *owner == n;
}

// Works on a copy, and returns it unchanged when n is out of range or another action reserves the
// key. Otherwise every action holding the key, ignoring case, loses it first, so giving Z to
// square while cross has Z leaves cross without a key. An empty key only unbinds n.
Bindings assign_key(Bindings bindings, uint8_t n, std::string_view key) {
    if (n >= kActionCount || !key_allowed(n, key)) return bindings;
    if (!key.empty()) {
        for (Binding& b : bindings)
            if (equal_ignoring_case(b.key, key)) b.key.clear();
    }
    bindings[n].key = std::string(key);
    return bindings;
}

// A real button is taken from every action that had it before n gets it, so no two actions share a
// button. kNoButton only clears n.
Bindings assign_button(Bindings bindings, uint8_t n, PadButton button) {
    if (n >= kActionCount) return bindings;
    if (button != kNoButton) {
        for (Binding& b : bindings)
            if (b.button == button) b.button = kNoButton;
    }
    bindings[n].button = button;
    return bindings;
}

// An explicit setting of 1 to 3 wins. Auto (0), or any other value, follows the detected family,
// and a detection that is neither kPromptPlaystation nor kPromptNintendo falls back to
// kPromptXbox.
uint32_t resolve_prompt_family(uint32_t setting, uint32_t detected) {
    if (setting >= 1 && setting <= 3) return setting;
    if (detected == kPromptPlaystation || detected == kPromptNintendo) return detected;
    return kPromptXbox;
}

std::string_view button_glyph(PadButton button, uint32_t family) {
    // Out-of-range codes read row 0, the no-button row. Any family besides kPromptPlaystation and
    // kPromptNintendo reads the xbox column.
    if (button > kLastButton) button = kNoButton;
    const ButtonRow& row = kButtons[button];
    if (family == kPromptPlaystation) return row.playstation;
    if (family == kPromptNintendo) return row.nintendo;
    return row.xbox;
}

std::string short_key_label(std::string_view key) {
    for (const ShortLabel& s : kShortLabels)
        if (s.key == key) return std::string(s.label);
    // For example, "Keypad 5" becomes "Keypad".
    return std::string(key.substr(0, 6));
}

// Builds "key/glyph" and leaves out an unbound side. A glyph equal to the key's label is dropped,
// so Up (key "Up", button DPadUp) reads "Up" in every family instead of "Up/Up".
std::string binding_label(const Binding& binding, uint32_t family) {
    if (binding.key.empty() && binding.button == kNoButton) return "None";
    std::string text = binding.key.empty() ? std::string() : short_key_label(binding.key);
    if (binding.button != kNoButton) {
        std::string_view glyph = button_glyph(binding.button, family);
        if (glyph != text) {
            if (!binding.key.empty()) text += '/';
            text += glyph;
        }
    }
    return text;
}

std::string select_prompt_label(const Binding& binding, uint32_t family, bool has_gamepad) {
    // The glyph is shown only when a gamepad is present and a button is bound. Otherwise the fixed
    // word is shown.
    if (has_gamepad && binding.button != kNoButton) return std::string(button_glyph(binding.button, family));
    return "SELECT";
}

std::string pad_prompt_glyph(const Binding& binding, uint32_t family, bool has_gamepad) {
    // Empty for kPromptPlaystation even with a pad, and also with no pad or no bound button.
    if (has_gamepad && family != kPromptPlaystation && binding.button != kNoButton)
        return std::string(button_glyph(binding.button, family));
    return "";
}

}  // namespace zr4app::input
