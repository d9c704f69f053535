// "settings.toml": where it lives, how it is read into a settings record
// (defaults for what is missing, one message per refused value) and the exact
// self-documenting text the program writes, replaced atomically.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "app/settings/settings.h"


namespace zr4app {

struct SettingsLoadReport {
    bool existed = false;        // the file exists (read or not)
    bool unreadable = false;     // the file exists but cannot be read or is not valid TOML
    std::vector<std::string> messages;
};

std::filesystem::path settings_path();
Settings load_settings(const std::filesystem::path& path, SettingsLoadReport& report);
Settings parse_settings_toml(std::string_view text, SettingsLoadReport& report);
void read_setting(SettingsLoadReport& report, Settings& settings, const SettingInfo& row, const toml::node& node);
const toml::node* lookup_setting_node(const toml::table& root, const SettingInfo& row);
std::string write_settings_toml(const Settings& settings);
std::string toml_escape(const std::string& text);
bool save_settings(const std::filesystem::path& path, const Settings& settings, std::string& error);

}  // namespace zr4app
