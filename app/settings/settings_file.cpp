/*
 * Loads, parses, writes and saves the settings file as TOML, with every key handled through the
 * setting table. load_settings reads the file's bytes and passes them to parse_settings_toml,
 * which reads the two preset rows first, then each other row through lookup_setting_node and
 * read_setting, and then settles the preset. write_settings_toml emits one commented line per
 * table row, grouped into section tables. save_settings writes that text to a ".tmp" sibling and
 * renames it over the target. Load problems go into the SettingsLoadReport as messages instead of
 * being thrown.
 */
#include "app/settings/settings_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/platform.h"
#include "app/settings/presets.h"

namespace zr4app {

namespace {

// Used when a single value is refused; the record keeps the field's prior value, because
// read_setting copies its parsed result back only on success.
void add_refusal(SettingsLoadReport& report, std::string message) {
    report.messages.push_back(std::move(message) + "; using the default");
}

// The error of a temporary file that could not be written, with the system's
// reason for it.
std::string cannot_write(const std::filesystem::path& temporary, int code) {
    return "cannot write " + path_to_utf8(temporary) + ": " + std::strerror(code);
}

}  // namespace

std::filesystem::path settings_path() { return user_data_dir() / "settings.toml"; }

Settings load_settings(const std::filesystem::path& path, SettingsLoadReport& report) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    // A missing file gives defaults and leaves the report as it was; if exists itself fails, ec is
    // set and its message becomes the read failure below.
    if (!exists && !ec) return Settings{};
    // Only a file known not to exist counts as missing: one that exists but
    // cannot be read must never be replaced by a file of defaults.
    report.existed = true;
    std::string text;
    std::string reason;
    if (ec) {
        reason = ec.message();
    } else if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
        if (std::ferror(file)) reason = std::strerror(errno);
        std::fclose(file);
    } else {
        reason = std::strerror(errno);
    }
    // On any read failure the text read so far is discarded, the report is marked unreadable and
    // defaults are returned.
    if (!reason.empty()) {
        report.unreadable = true;
        report.messages.push_back("cannot read " + path_to_utf8(path) + ": " + reason);
        return Settings{};
    }
    return parse_settings_toml(text, report);
}

Settings parse_settings_toml(std::string_view text, SettingsLoadReport& report) {
    Settings settings;
    toml::table root;
    try {
        root = toml::parse(text, std::string_view("settings.toml"));
    } catch (const toml::parse_error& e) {
        // A syntax error rejects the whole file, not single keys, and the message carries the line
        // where the error starts.
        report.unreadable = true;
        report.messages.push_back("cannot parse settings: " + std::string(e.description()) + " (line " +
                                  std::to_string(e.source().begin.line) + "); using the defaults");
        return Settings{};
    }

    // The two preset rows are read before all others, and named_base keeps the base they leave. It
    // is put back below if the finished record classifies as custom.
    const SettingInfo* preset = find_setting("graphics.preset");
    const SettingInfo* base = find_setting("graphics.preset_base");
    if (const toml::node* n = lookup_setting_node(root, *preset)) read_setting(report, settings, *preset, *n);
    if (const toml::node* n = lookup_setting_node(root, *base)) read_setting(report, settings, *base, *n);
    const int32_t named_base = settings.graphics.preset_base;

    for (const SettingInfo& row : setting_infos()) {
        if (&row == preset || &row == base) continue;
        if (const toml::node* n = lookup_setting_node(root, row)) read_setting(report, settings, row, *n);
    }

    // An older file said fullscreen = true instead of naming a display mode.
    if (!lookup_setting_node(root, *find_setting("graphics.display_mode"))) {
        if (const toml::table* graphics = root.get_as<toml::table>("graphics")) {
            const toml::value<bool>* fullscreen = graphics->get_as<bool>("fullscreen");
            if (fullscreen && fullscreen->get()) settings.graphics.display_mode = 1;
        }
    }

    if (classify_preset(settings) == kPresetCustom) settings.graphics.preset_base = named_base;
    // Called after every row and the base are settled, so it sees the final record.
    refresh_preset(settings);
    return settings;
}

// Splits at the first dot: "graphics.vsync" looks up the table "graphics" and its entry "vsync". A
// key without a dot, or a section that is not a table, gives nullptr, which callers treat as an
// absent key.
const toml::node* lookup_setting_node(const toml::table& root, const SettingInfo& row) {
    const size_t dot = row.key.find('.');
    if (dot == std::string_view::npos) return nullptr;
    const toml::table* section = root.get_as<toml::table>(row.key.substr(0, dot));
    if (!section) return nullptr;
    return section->get(row.key.substr(dot + 1));
}

// Turns the node into the text form the row's parser accepts, so values from the file pass through
// the same parse_setting_value checks as typed text. For boolean rows an integer counts too, with
// any nonzero value true. graphics.vsync also takes a boolean or an integer, read as "on" or
// "off".
void read_setting(SettingsLoadReport& report, Settings& settings, const SettingInfo& row, const toml::node& node) {
    std::string text;
    bool typed = false;
    switch (row.kind) {
    case SettingKind::boolean:
        if (const auto* b = node.as_boolean()) {
            text = b->get() ? "true" : "false";
            typed = true;
        } else if (const auto* i = node.as_integer()) {
            text = i->get() != 0 ? "true" : "false";
            typed = true;
        }
        break;
    case SettingKind::integer:
        if (const auto* i = node.as_integer()) {
            text = std::to_string(i->get());
            typed = true;
        }
        break;
    case SettingKind::choice:
    case SettingKind::string:
        if (const auto* s = node.as_string()) {
            text = s->get();
            typed = true;
        } else if (row.key == "graphics.vsync") {
            if (const auto* b = node.as_boolean()) {
                text = b->get() ? "on" : "off";
                typed = true;
            } else if (const auto* i = node.as_integer()) {
                text = i->get() != 0 ? "on" : "off";
                typed = true;
            }
        }
        break;
    }
    if (!typed) {
        add_refusal(report, std::string(row.key) + ": wrong type of value");
        return;
    }
    // Parsing into a copy means a refused value cannot leave the record partly changed.
    Settings copy = settings;
    std::string error;
    if (parse_setting_value(copy, row, text, error)) {
        settings = std::move(copy);
    } else {
        add_refusal(report, error);
    }
}

std::string toml_escape(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char code[8];
                std::snprintf(code, sizeof code, "\\u%04X", c);
                out += code;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

std::string write_settings_toml(const Settings& settings) {
    std::string out =
        "# ZR4Recomp settings. Missing keys use their defaults and unknown keys are ignored.\n"
        "# Command-line flags override this file for one run and are never written back to it.\n";
    const SettingInfo* previous = nullptr;
    for (const SettingInfo& row : setting_infos()) {
        // A new section header is written each time the section changes from the previous row, so
        // the table is expected to keep each section's rows together.
        if (!previous || previous->section != row.section) {
            out += "\n[";
            out += section_name(static_cast<uint32_t>(row.section));
            out += "]\n";
        }
        previous = &row;
        out += "# ";
        out += row.label;
        out += ": ";
        out += row.help;
        out += '\n';
        if (row.kind == SettingKind::integer) {
            out += "#   range: " + std::to_string(row.minimum) + " to " + std::to_string(row.maximum) + "\n";
        } else if (row.kind == SettingKind::choice) {
            out += "#   one of: ";
            for (size_t i = 0; i < row.choices.size(); ++i) {
                if (i > 0) out += ", ";
                out += row.choices[i];
            }
            out += '\n';
        }
        if (row.restart) out += "#   takes effect after a restart\n";
        // The key loses its section prefix, since it sits inside that section's table. Boolean and
        // integer values are written bare, while choice and string values are quoted.
        out += row.key.substr(row.key.find('.') + 1);
        out += " = ";
        const std::string value = format_setting_value(settings, row);
        const bool bare = row.kind == SettingKind::boolean || row.kind == SettingKind::integer;
        out += bare ? value : toml_escape(value);
        out += '\n';
    }
    return out;
}

bool save_settings(const std::filesystem::path& path, const Settings& settings, std::string& error) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::filesystem::path temporary = path;
    // The text goes to "settings.toml.tmp" first, and only a completely finished file is renamed
    // onto the real path.
    temporary += ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) {
        error = cannot_write(temporary, errno);
        return false;
    }
    const std::string text = write_settings_toml(settings);
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // The reason of a short write is taken before the close can change errno.
    const int write_errno = errno;
    if (!finish_replacement_file(file, written)) {
        // If the write succeeded, the failure came from finishing the file and errno holds its
        // reason; otherwise the reason saved after the short write is used.
        error = cannot_write(temporary, written ? errno : write_errno);
        return false;
    }
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        error = "cannot replace " + path_to_utf8(path) + ": " + ec.message();
        // After a failed rename the temporary file is removed, so no stray ".tmp" is left behind.
        std::filesystem::remove(temporary, ec);
        return false;
    }
    return true;
}

}  // namespace zr4app
