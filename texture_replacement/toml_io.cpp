/*
 * Thin helpers over toml++: parsing that turns exceptions into an error message, formatting,
 * readers that give 0 or an empty string instead of failing, and a check that a file name stays
 * relative.
 */
#include "texture_replacement/toml_io.h"

#include <cmath>
#include <sstream>

namespace zr4::texrep {

std::optional<toml::table> parse_toml(std::string_view text, std::string_view source_name, std::string& error) {
    try {
        return toml::parse(text, source_name);
    } catch (const toml::parse_error& e) {
        std::ostringstream message;
        // Streaming the error includes the source name and position in the message.
        message << e;
        error = message.str();
        return std::nullopt;
    }
}

std::string format_toml(const toml::table& table) {
    std::ostringstream out;
    // Clearing literal strings makes every string come out double-quoted.
    out << toml::toml_formatter(table, toml::toml_formatter::default_flags & ~toml::format_flags::allow_literal_strings);
    return out.str();
}

// For example 3 gives 3, true gives 1, 2.0 gives 2, 2.5 gives 0, and a string or a missing node
// gives 0.
int64_t lenient_int(const toml::node* node) {
    if (!node) return 0;
    if (const auto* i = node->as_integer()) return i->get();
    if (const auto* b = node->as_boolean()) return b->get() ? 1 : 0;
    if (const auto* f = node->as_floating_point()) {
        const double d = f->get();
        // Whole values inside the 64-bit range only; 2^63 itself is outside.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<int64_t>(d);
    }
    return 0;
}

std::string string_or_empty(const toml::node* node) {
    if (node)
        if (const auto* s = node->as_string()) return s->get();
    return {};
}

bool is_contained_file_name(std::string_view name) {
    // A leading slash, any colon, any "..", or a control character fails; subfolders are allowed.
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    if (name.find(':') != std::string_view::npos || name.find("..") != std::string_view::npos) return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace zr4::texrep
