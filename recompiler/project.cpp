/*
 * Project::load fills segments from a TOML configuration and a FileSource. The main executable
 * comes first as segment "MAIN", with its entry point, optional code_end and extra functions; then
 * one segment follows for each file of every overlay_slot table. Segments, analyses, plans and
 * dispatch_functions are cleared first, so a failed load leaves whatever was added before the
 * error, along with the message. Numbers go through config_number, which maps any missing or
 * unrepresentable value to 0. Overlay names come from file stems and must be non-empty identifiers
 * that are unique across all segments.
 */
#include "recompiler/project.h"

#include <cmath>

#include "recompiler/exe_image.h"
#include "recompiler/strformat.h"

namespace mipsloom {

namespace {

// The boot executable's name, used when the configuration names none.
constexpr const char* kDefaultExePath = "SLUS_099.17";

std::vector<uint8_t> read_file(const FileSource& source, const std::string& path)
{
    // An empty callback gives an empty result, which callers treat the same as a missing file.
    return source.read ? source.read(path) : std::vector<uint8_t>();
}

std::vector<std::string> list_files(const FileSource& source, const std::string& pattern)
{
    return source.list ? source.list(pattern) : std::vector<std::string>();
}

std::string string_or_empty(const toml::node& node)
{
    // A non-string element becomes an empty path, which is then looked up like any other.
    if (const toml::value<std::string>* text = node.as_string()) {
        return text->get();
    }
    return std::string();
}

}  // namespace

uint32_t config_number(const toml::node* node)
{
    if (node == nullptr) {
        return 0;
    }
    if (const toml::value<int64_t>* integer = node->as_integer()) {
        const int64_t v = integer->get();
        // Values outside the uint32_t range become 0, so -1 gives 0, not 0xFFFFFFFF.
        return (v >= 0 && v <= 0xFFFFFFFFll) ? static_cast<uint32_t>(v) : 0;
    }
    if (const toml::value<double>* floating = node->as_floating_point()) {
        const double d = floating->get();
        // Floats are accepted only when whole, finite and in range: 4096.0 gives 4096, while 1.5
        // gives 0.
        if (std::isfinite(d) && d == std::floor(d) && d >= 0.0 && d <= 4294967295.0) {
            return static_cast<uint32_t>(d);
        }
        return 0;
    }
    if (const toml::value<bool>* boolean = node->as_boolean()) {
        return boolean->get() ? 1 : 0;
    }
    return 0;
}

std::string path_stem(std::string_view path)
{
    const size_t sep = path.find_last_of("/\\");
    std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
    // "." and ".." are kept whole so the extension step cannot strip them down to an empty or odd
    // name.
    if (last == "." || last == "..") {
        return std::string(last);
    }
    const size_t dot = last.rfind('.');
    // Only the last extension is removed, and not a leading dot: "dir/OVL.BIN" gives "OVL", ".rc"
    // stays ".rc", and "A.B.BIN" gives "A.B", which then fails the name check.
    if (dot != std::string_view::npos && dot > 0) {
        last = last.substr(0, dot);
    }
    return std::string(last);
}

bool is_valid_segment_name(std::string_view name)
{
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        // ASCII letters, digits and underscore only.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool Project::load(const toml::table& config, const FileSource& source, std::string& error)
{
    segments.clear();
    analyses.clear();
    plans.clear();
    dispatch_functions.clear();

    if (const toml::array* listed = config["dispatch"]["functions"].as_array()) {
        for (const toml::node& element : *listed) {
            // Elements that are not valid numbers all collapse to 0, and the set drops duplicates.
            dispatch_functions.insert(config_number(&element));
        }
    }

    const toml::table* exe = config["exe"].as_table();
    std::string exe_path = kDefaultExePath;
    if (exe != nullptr) {
        // A path that is not a string leaves the default name in place.
        if (const toml::node* path = exe->get("path"); path != nullptr && path->is_string()) {
            exe_path = string_or_empty(*path);
        }
    }

    // An unreadable executable gives an empty vector, which the parser rejects.
    std::optional<ExeImage> image = parse_psx_exe(read_file(source, exe_path));
    if (!image) {
        error = "cannot load the game executable";
        return false;
    }

    Segment main_segment;
    main_segment.name = "MAIN";
    main_segment.base = image->text_addr;
    main_segment.image = std::move(image->text);
    main_segment.options.entries.push_back(image->pc);
    if (exe != nullptr) {
        main_segment.options.code_end = config_number(exe->get("code_end"));
        // The code range ends inside the text or at its end: a code_end past
        // it would have discovery walk the whole address space, one below
        // the base would wrap the segment size written into the tables.
        const uint32_t code_end = main_segment.options.code_end;
        const uint64_t text_end = uint64_t{main_segment.base} + main_segment.image.size();
        // 0 means unset. With base 0x80010000 and a text of 0x1000 bytes, code_end must lie in
        // (0x80010000, 0x80011000].
        if (code_end != 0 && (code_end <= main_segment.base || code_end > text_end)) {
            error = strformat("code_end 0x%08X lies outside the executable's text (0x%08X, 0x%08llX]", code_end,
                              main_segment.base, static_cast<unsigned long long>(text_end));
            return false;
        }
        if (const toml::array* functions = exe->get_as<toml::array>("functions")) {
            for (const toml::node& element : *functions) {
                main_segment.options.extra_functions.insert(config_number(&element));
            }
        }
    }
    segments.push_back(std::move(main_segment));

    const toml::array* slots = config["overlay_slot"].as_array();
    if (slots == nullptr) {
        // With no overlay_slot array, the project holds only MAIN and the load succeeds.
        return true;
    }
    // "MAIN" is reserved, so an overlay named MAIN is refused as a duplicate.
    std::set<std::string> names = {"MAIN"};
    for (const toml::node& slot_node : *slots) {
        const toml::table* slot = slot_node.as_table();
        if (slot == nullptr) {
            continue;  // a slot that is not a table describes nothing
        }
        // A slot without a usable base loads its overlays at 0.
        const uint32_t base = config_number(slot->get("base"));

        std::vector<std::string> files;
        if (const toml::array* list = slot->get_as<toml::array>("files")) {
            for (const toml::node& element : *list) {
                files.push_back(string_or_empty(element));
            }
        }
        // Explicit files come before glob matches; a file named both ways fails the duplicate-name
        // check.
        if (const toml::array* globs = slot->get_as<toml::array>("files_glob")) {
            for (const toml::node& element : *globs) {
                std::vector<std::string> matches = list_files(source, string_or_empty(element));
                files.insert(files.end(), matches.begin(), matches.end());
            }
        }

        for (const std::string& file : files) {
            Segment segment;
            segment.name = path_stem(file);
            segment.base = base;
            segment.image = read_file(source, file);
            // An empty file cannot be told apart from a missing one here and fails the same way.
            if (segment.image.empty()) {
                error = "missing overlay " + file;
                return false;
            }
            // The name becomes part of C identifiers and file names.
            if (!is_valid_segment_name(segment.name)) {
                error = "overlay " + file + " has a name that is not made of letters, digits and underscores";
                return false;
            }
            // Names must be unique across all slots, not just within one.
            if (!names.insert(segment.name).second) {
                error = "overlay " + file + " has the same name as another segment: " + segment.name;
                return false;
            }
            segments.push_back(std::move(segment));
        }
    }
    return true;
}

}  // namespace mipsloom
