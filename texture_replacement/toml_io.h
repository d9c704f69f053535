// Reading and writing the TOML index files of texture replacement
// ("manifest.toml", "dump.toml").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace zr4::texrep {

// Parses `text` with `source_name` in messages; on a syntax error returns
// nothing and sets `error` to the reader's description and position.
std::optional<toml::table> parse_toml(std::string_view text, std::string_view source_name, std::string& error);

// Prints a table with the formatter's default layout, strings always
// double-quoted.
std::string format_toml(const toml::table& table);

// A number read leniently: an integer as it is, a float with a whole value
// as that integer, a boolean as 0 or 1; anything else (or nothing) is 0.
int64_t lenient_int(const toml::node* node);
// A string, or the empty string for anything else.
std::string string_or_empty(const toml::node* node);

// True when a relative file name stays inside its folder: not empty, no
// leading '/' or '\', no ':' or "..", no NUL or other control character.
bool is_contained_file_name(std::string_view name);

}  // namespace zr4::texrep
