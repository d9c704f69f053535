// mipsloom: the developer's command-line front end of the static recompiler.
// Runs the whole recompiler on a disc image or on a folder of extracted files,
// writes the C sources into a folder and prints the summary together with
// every message of every function and segment.

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "disc/disc.h"
#include "recompiler/file_source.h"
#include "recompiler/project.h"
#include "recompiler/source_writer.h"
#include "recompiler/strformat.h"

namespace {

// Exit statuses: 1 for a failed run, 2 when the sources were written but some function carries
// analysis messages, and 64 for a bad command line (the sysexits usage value).
constexpr int kExitFailure = 1;
constexpr int kExitCodeMessages = 2;
constexpr int kExitUsage = 64;

void print_usage(std::FILE* stream) {
    std::fputs(
        "usage: mipsloom (--disc IMAGE | --folder DIR) --out DIR [options]\n"
        "\n"
        "  --disc IMAGE          read the game's files from a raw disc image (.bin or .cue)\n"
        "  --folder DIR          read the game's files from a folder of extracted files\n"
        "  --out DIR             write the generated C sources into DIR\n"
        "  --config FILE         game configuration (TOML); the built-in one by default\n"
        "  --hidden-lba N        sector of the hidden directory tree (disc sources only)\n"
        "  --hidden-size N       byte size of that directory extent (default 2048)\n"
        "  --hidden-prefix TEXT  path prefix of the hidden tree's files, ending in '/'\n"
        "  --help                show this text\n"
        "\n"
        "Exit status: 0 on success, 1 when the run failed, 2 when the sources were\n"
        "written but functions carry analysis messages (a game preparation would stop).\n",
        stream);
}

// Decimal or 0x-prefixed hexadecimal, 0 .. 4294967295.
std::optional<uint32_t> parse_u32(const std::string& text) {
    // A sign is refused before parsing because strtoull would accept "-1" and wrap it to a huge
    // unsigned value.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return std::nullopt;
    // errno is cleared first because strtoull only sets it (ERANGE on overflow) and never resets
    // it.
    errno = 0;
    char* end = nullptr;
    // Base 0 takes the base from the text's prefix, so "0x1D9" reads as 473.
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // Rejects overflow, text with no digits, trailing characters such as "12k", and values past 32
    // bits: "0x100000000" parses but exceeds 0xFFFFFFFF.
    if (errno != 0 || end == text.c_str() || *end != '\0' || value > 0xFFFFFFFFull)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

struct Options {
    std::string disc;
    std::string folder;
    std::string out;
    std::string config;
    // Starts from the retail hidden-tree settings; each --hidden-* option overrides one field of
    // them.
    mipsloom::HiddenTree hidden = mipsloom::retail_hidden_tree();
};

// Parses the command line; prints the problem and returns false on a bad one.
bool parse_options(int argc, char** argv, Options& options, bool& help) {
    // Every option but --help takes the next argument as its value, so an option given last is an
    // error. A repeated option keeps its last value.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // --help ends parsing at once, so nothing after it is checked, and the source and output
        // rules below are skipped.
        if (arg == "--help" || arg == "-h") {
            help = true;
            return true;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "mipsloom: %s needs a value\n", argv[i]);
            return false;
        }
        // i moves past the value here, so argv[i - 1] in the messages below names the option
        // itself.
        const std::string value = argv[++i];
        if (arg == "--disc") {
            options.disc = value;
        } else if (arg == "--folder") {
            options.folder = value;
        } else if (arg == "--out") {
            options.out = value;
        } else if (arg == "--config") {
            options.config = value;
        } else if (arg == "--hidden-lba" || arg == "--hidden-size") {
            const std::optional<uint32_t> number = parse_u32(value);
            if (!number) {
                std::fprintf(stderr, "mipsloom: %s needs a number, not %s\n", argv[i - 1], value.c_str());
                return false;
            }
            (arg == "--hidden-lba" ? options.hidden.lba : options.hidden.size) = *number;
        } else if (arg == "--hidden-prefix") {
            options.hidden.prefix = value;
        } else {
            // An unknown option has already consumed the following argument as its value by this
            // point.
            std::fprintf(stderr, "mipsloom: unknown option %s\n", argv[i - 1]);
            return false;
        }
    }
    // The two are equally empty when neither or both were given; exactly one source is allowed.
    if (options.disc.empty() == options.folder.empty()) {
        std::fputs("mipsloom: give exactly one of --disc and --folder\n", stderr);
        return false;
    }
    if (options.out.empty()) {
        std::fputs("mipsloom: --out is required\n", stderr);
        return false;
    }
    return true;
}

void print_list(const char* title, const std::vector<std::string>& lines) {
    if (lines.empty())
        return;
    std::printf("%s:\n", title);
    for (const std::string& line : lines)
        std::printf("  %s\n", line.c_str());
}

void print_summary(const mipsloom::Summary& summary) {
    std::printf("functions:               %zu\n", summary.functions);
    std::printf("jump tables:             %zu\n", summary.jump_tables);
    std::printf("tracked jumps:           %zu\n", summary.tracked_jumps);
    std::printf("unresolved jumps:        %zu\n", summary.unresolved_jumps);
    std::printf("functions with messages: %zu\n", summary.functions_with_messages);
    std::printf("files:                   %zu (%zu written)\n", summary.files, summary.files_written);
    std::printf("segments with stale:     %zu (%zu entries)\n", summary.segments_with_stale,
                summary.stale_entries);
}

// Every message of the analysis: per segment its own, then its functions'.
void print_analysis_messages(const mipsloom::Project& project) {
    // Bounded by both vectors, so only segments that have an analysis are printed.
    for (size_t i = 0; i < project.analyses.size() && i < project.segments.size(); ++i) {
        const std::string& name = project.segments[i].name;
        const mipsloom::SegmentAnalysis& analysis = project.analyses[i];
        for (const std::string& message : analysis.messages)
            std::printf("%s: %s\n", name.c_str(), message.c_str());
        for (const auto& [start, function] : analysis.functions) {
            for (const std::string& message : function.messages)
                std::printf("%s 0x%08X: %s\n", name.c_str(), start, message.c_str());
        }
    }
}

// Parses the configuration, opens the file source, loads the segments, analyses them and writes
// the sources. Each failure prints to stderr and returns 1.
int run(const Options& options) {
    toml::table config;
    try {
        // Without --config the built-in TOML text is parsed. toml::parse_error's description() is
        // a string_view, hence the copy into a terminated string for printf.
        config = options.config.empty() ? toml::parse(mipsloom::builtin_game_config())
                                        : toml::parse_file(options.config);
    } catch (const toml::parse_error& e) {
        std::fprintf(stderr, "mipsloom: the game configuration is invalid: %s\n",
                     std::string(e.description()).c_str());
        return kExitFailure;
    }

    // The disc stays alive until run returns, which covers every use of the file source built from
    // it.
    std::optional<psxdisc::Disc> disc;
    mipsloom::FileSource source;
    if (!options.disc.empty()) {
        disc = psxdisc::Disc::open(options.disc);
        if (!disc) {
            std::fprintf(stderr, "mipsloom: cannot open the disc image %s\n", options.disc.c_str());
            return kExitFailure;
        }
        source = mipsloom::disc_source(*disc, options.hidden);
    } else {
        source = mipsloom::directory_source(options.folder);
    }

    mipsloom::Project project;
    std::string error;
    if (!project.load(config, source, error)) {
        std::fprintf(stderr, "mipsloom: %s\n", error.c_str());
        return kExitFailure;
    }

    // No cancel flag is set, so analysis and writing run to the end. Progress lines go to stderr,
    // keeping stdout for the summary and messages.
    mipsloom::RunControl control;
    control.progress = [](const std::string& stage, size_t done, size_t total) {
        std::fprintf(stderr, "%s %zu/%zu\n", stage.c_str(), done, total);
    };
    if (!project.analyze(control)) {
        std::fputs("mipsloom: the analysis was cancelled\n", stderr);
        return kExitFailure;
    }

    mipsloom::Summary summary;
    // The summary is filled even when writing fails, so it and all messages are printed before the
    // error.
    const bool written = mipsloom::write_sources(project, options.out, control, summary, error);

    print_summary(summary);
    print_analysis_messages(project);
    print_list("translation messages", summary.messages);
    print_list("shared-code warnings", summary.shared_code_warnings);
    if (!written) {
        std::fprintf(stderr, "mipsloom: %s\n", error.c_str());
        return kExitFailure;
    }
    // Analysis messages on any function turn success into status 2, even though every file was
    // written.
    return summary.functions_with_messages != 0 ? kExitCodeMessages : EXIT_SUCCESS;
}

} // namespace

// A bad command line prints the usage to stderr with status 64; --help prints it to stdout with
// status 0.
int main(int argc, char** argv) {
    Options options;
    bool help = false;
    if (!parse_options(argc, argv, options, help)) {
        print_usage(stderr);
        return kExitUsage;
    }
    if (help) {
        print_usage(stdout);
        return EXIT_SUCCESS;
    }
    // Any std::exception escaping run is reported with its text and gives status 1.
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mipsloom: %s\n", e.what());
        return kExitFailure;
    }
}
