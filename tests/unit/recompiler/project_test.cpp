/*
 * Checks how Project::load turns a TOML configuration and an in-memory file source into segments.
 * It covers the default boot executable, exe and dispatch options, code_end bounds, overlay slots
 * built from listed files and globs, and which errors keep or drop earlier segments. It also
 * checks that analyze honours a cancel flag, reports progress per segment and builds plans that
 * point into the project's own segments and analyses. Smaller checks cover config_number,
 * path_stem, is_valid_segment_name and the shape of the built-in game configuration.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "recompiler/file_source.h"
#include "recompiler/project.h"
#include "tests/support/psx_exe_writer.h"

namespace mipsloom {
namespace {

constexpr uint32_t kText = 0x80010000;

// An in-memory file source; globs go through glob_files like the real sources.
struct MemorySource {
    std::map<std::string, std::vector<uint8_t>> files;
    std::vector<std::string> read_log;

    FileSource source()
    {
        FileSource s;
        // Both lambdas capture this, so the returned FileSource must not outlive its MemorySource.
        s.read = [this](const std::string& path) {
            read_log.push_back(path);
            auto it = files.find(path);
            return it == files.end() ? std::vector<uint8_t>() : it->second;
        };
        s.list = [this](const std::string& pattern) {
            if (pattern.find('*') == std::string::npos) {
                return std::vector<std::string>{pattern};
            }
            std::vector<std::string> names;
            for (const auto& [name, data] : files) {
                names.push_back(name);
            }
            return glob_files(names, pattern);
        };
        return s;
    }
};

// The entry point is two words into the text. The writer pads the 16-byte text to 2048 bytes, so
// the text spans 0x80010000 to 0x80010800.
std::vector<uint8_t> small_exe()
{
    zr4test::PsxExeLayout layout;
    layout.pc = kText + 8;
    layout.text_addr = kText;
    std::vector<uint8_t> text(16, 0);  // four nops
    return zr4test::make_psx_exe(layout, text);
}

toml::table parse(const char* text)
{
    return toml::parse(text);
}

struct Loaded {
    bool ok = false;
    std::string error;
    Project project;
};

// The same Loaded can be passed again, and the tests that reuse it rely on load starting from
// scratch.
void load(Loaded& out, const char* config, MemorySource& mem)
{
    out.ok = out.project.load(parse(config), mem.source(), out.error);
}

TEST(ProjectLoad, ExecutablePathDefaultsToTheBootExecutable)
{
    MemorySource mem;
    mem.files["SLUS_099.17"] = small_exe();
    // An empty config, a non-string path and an exe that is not a table all fall back to the boot
    // executable SLUS_099.17. The last read in the log confirms that file was used.
    for (const char* config : {"", "[exe]\npath = 5\n", "exe = 3\n"}) {
        SCOPED_TRACE(config);
        Loaded l;
        load(l, config, mem);
        ASSERT_TRUE(l.ok) << l.error;
        ASSERT_EQ(l.project.segments.size(), 1u);
        const Segment& main = l.project.segments[0];
        EXPECT_EQ(main.name, "MAIN");
        EXPECT_EQ(main.base, kText);
        EXPECT_EQ(main.image.size(), 2048u);  // the writer pads the text
        EXPECT_EQ(main.options.entries, std::vector<uint32_t>{kText + 8});
        EXPECT_EQ(main.options.code_end, 0u);
        EXPECT_TRUE(main.options.extra_functions.empty());
        EXPECT_TRUE(main.options.scan_data_pointers && main.options.scan_jal_targets && main.options.fill_gaps);
    }
    EXPECT_EQ(mem.read_log.back(), "SLUS_099.17");
}

TEST(ProjectLoad, ExecutableErrors)
{
    MemorySource mem;
    // A three-byte file is too short to be an executable. Both the missing and the malformed file
    // give the same message and leave no segments.
    mem.files["GAME.EXE"] = {1, 2, 3};
    for (const char* config : {"[exe]\npath = \"NONE.EXE\"\n", "[exe]\npath = \"GAME.EXE\"\n"}) {
        Loaded l;
        load(l, config, mem);
        EXPECT_FALSE(l.ok);
        EXPECT_EQ(l.error, "cannot load the game executable");
        EXPECT_TRUE(l.project.segments.empty());
    }
}

TEST(ProjectLoad, ReadsNumbers)
{
    const toml::table t = parse(
        "a = -1\nb = 4294967296\nc = 12.5\nd = 32769.0\ne = true\nf = \"x\"\ng = 0xFFFFFFFF\nh = nan\n"
        "i = 4294967296.0\nj = false\nk = [1]\n");
    // config_number gives 0 for negatives, values above 32 bits, fractional or non-finite floats,
    // strings, arrays and missing keys. true gives 1, and integral floats in range convert, so
    // 32769.0 gives 32769 while 4294967296.0 gives 0.
    const std::pair<const char*, uint32_t> expected[] = {
        {"a", 0}, {"b", 0}, {"c", 0}, {"d", 32769}, {"e", 1}, {"f", 0},
        {"g", 0xFFFFFFFFu}, {"h", 0}, {"i", 0}, {"j", 0}, {"k", 0}, {"missing", 0},
    };
    for (const auto& [key, value] : expected) {
        EXPECT_EQ(config_number(t.get(key)), value) << key;
    }
    EXPECT_EQ(config_number(nullptr), 0u);
}

TEST(ProjectLoad, CodeEndAndExtraFunctions)
{
    MemorySource mem;
    mem.files["SLUS_099.17"] = small_exe();
    Loaded l;
    // The list entries pass through config_number, so "x" becomes 0 and true becomes 1. The set
    // drops the duplicate, which leaves {0, 1, 0x80010004}.
    load(l, "[exe]\ncode_end = 0x80010010\nfunctions = [0x80010004, \"x\", 0x80010004, true]\n", mem);
    ASSERT_TRUE(l.ok) << l.error;
    const SegmentOptions& o = l.project.segments[0].options;
    EXPECT_EQ(o.code_end, 0x80010010u);
    EXPECT_EQ(o.extra_functions, (std::set<uint32_t>{0, 1, 0x80010004}));
}

TEST(ProjectLoad, DispatchFunctions)
{
    MemorySource mem;
    mem.files["SLUS_099.17"] = small_exe();
    Loaded l;
    load(l, "[dispatch]\nfunctions = [0x80010004, \"x\", 0x80010004]\n", mem);
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.project.dispatch_functions, (std::set<uint32_t>{0, 0x80010004}));
    // Without the table, or with a list of another type, nothing is listed;
    // loading again starts over.
    for (const char* config : {"", "[dispatch]\nfunctions = 5\n", "dispatch = 1\n"}) {
        // l is reused here, so each reload must clear the dispatch list set by the previous load.
        load(l, config, mem);
        ASSERT_TRUE(l.ok) << l.error;
        EXPECT_TRUE(l.project.dispatch_functions.empty()) << config;
    }
}

TEST(ProjectLoad, CodeEndMustLieInTheText)
{
    MemorySource mem;
    mem.files["SLUS_099.17"] = small_exe();  // text 0x80010000 to 0x80010800
    // The accepted range is (text start, text end], with 0 meaning unset. The text start itself is
    // rejected, as are addresses past 0x80010800 and values far outside.
    for (const char* end : {"0x80010800", "0x80010004", "0"}) {
        Loaded l;
        load(l, (std::string("[exe]\ncode_end = ") + end + "\n").c_str(), mem);
        EXPECT_TRUE(l.ok) << end << ": " << l.error;
    }
    for (uint32_t end : {0xFFFFFFF0u, 0x80010804u, 0x80010000u, 0x8000FFFCu, 0x10u}) {
        Loaded l;
        load(l, ("[exe]\ncode_end = " + std::to_string(end) + "\n").c_str(), mem);
        EXPECT_FALSE(l.ok);
        char expected[96];
        std::snprintf(expected, sizeof expected,
                      "code_end 0x%08X lies outside the executable's text (0x80010000, 0x80010800]", end);
        EXPECT_EQ(l.error, expected);
    }
}

TEST(ProjectLoad, OverlaySlots)
{
    MemorySource mem;
    mem.files["SLUS_099.17"] = small_exe();
    // Listed files keep their order, ST1 before ST0, while glob matches come out sorted, MENU_A
    // before MENU_B. A glob matching nothing is no error, and slots without files add nothing.
    // Each segment is named after its file's stem.
    mem.files["DATA/ST1.BIN"] = {1};
    mem.files["DATA/ST0.BIN"] = {2, 2};
    mem.files["DATA/MENU_B.BIN"] = {3};
    mem.files["DATA/MENU_A.BIN"] = {4};
    mem.files["DATA/SUB/MENU_C.BIN"] = {5};
    Loaded l;
    load(l,
         "[[overlay_slot]]\nbase = 0x80100000\nfiles = [\"DATA/ST1.BIN\", \"DATA/ST0.BIN\"]\n"
         "files_glob = [\"DATA/MENU*.BIN\", \"DATA/NONE*\"]\n"
         "[[overlay_slot]]\nbase = 0x80200000\n"
         "[[overlay_slot]]\n",
         mem);
    ASSERT_TRUE(l.ok) << l.error;
    std::vector<std::string> names;
    for (const Segment& s : l.project.segments) {
        names.push_back(s.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"MAIN", "ST1", "ST0", "MENU_A", "MENU_B"}));
    const Segment& st0 = l.project.segments[2];
    EXPECT_EQ(st0.base, 0x80100000u);
    EXPECT_EQ(st0.image, (std::vector<uint8_t>{2, 2}));
    // Overlays start with no entries, no code_end and gap filling on.
    EXPECT_TRUE(st0.options.entries.empty());
    EXPECT_EQ(st0.options.code_end, 0u);
    EXPECT_TRUE(st0.options.fill_gaps);
}

TEST(ProjectLoad, OverlayErrorsKeepEarlierSegments)
{
    MemorySource mem;
    mem.files["SLUS_099.17"] = small_exe();
    mem.files["DATA/A.BIN"] = {1};
    mem.files["OTHER/A.BIN"] = {1};
    mem.files["DATA/B-1.BIN"] = {1};
    mem.files["DATA/MAIN.BIN"] = {1};
    mem.files["DATA/B.C.BIN"] = {1};
    struct Case {
        const char* files;
        const char* error;
    };
    // Each case lists a good overlay A first, and the check below expects MAIN and A to survive
    // the failure. A non-string entry reports an empty path. Names are compared by stem, so
    // OTHER/A.BIN clashes with A, and MAIN is already taken by the executable.
    const Case cases[] = {
        {"\"DATA/A.BIN\", \"DATA/X.BIN\"", "missing overlay DATA/X.BIN"},
        {"\"DATA/A.BIN\", 7", "missing overlay "},
        {"\"DATA/A.BIN\", \"OTHER/A.BIN\"", "overlay OTHER/A.BIN has the same name as another segment: A"},
        {"\"DATA/A.BIN\", \"DATA/MAIN.BIN\"", "overlay DATA/MAIN.BIN has the same name as another segment: MAIN"},
        {"\"DATA/A.BIN\", \"DATA/B-1.BIN\"",
         "overlay DATA/B-1.BIN has a name that is not made of letters, digits and underscores"},
        {"\"DATA/A.BIN\", \"DATA/B.C.BIN\"",
         "overlay DATA/B.C.BIN has a name that is not made of letters, digits and underscores"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files);
        const std::string config = std::string("[[overlay_slot]]\nfiles = [") + c.files + "]\n";
        Loaded l;
        load(l, config.c_str(), mem);
        EXPECT_FALSE(l.ok);
        EXPECT_EQ(l.error, c.error);
        ASSERT_EQ(l.project.segments.size(), 2u);
        EXPECT_EQ(l.project.segments[1].name, "A");
    }
}

TEST(ProjectLoad, ReloadStartsOver)
{
    MemorySource mem;
    mem.files["SLUS_099.17"] = small_exe();
    mem.files["A.BIN"] = {1};
    Project project;
    std::string error;
    // The second load with an empty config drops the overlay, so segments are rebuilt and never
    // appended.
    ASSERT_TRUE(project.load(parse("[[overlay_slot]]\nfiles = [\"A.BIN\"]\n"), mem.source(), error));
    EXPECT_EQ(project.segments.size(), 2u);
    ASSERT_TRUE(project.load(parse(""), mem.source(), error));
    EXPECT_EQ(project.segments.size(), 1u);
}

TEST(ProjectLoad, PathStemAndNames)
{
    EXPECT_EQ(path_stem("a/b/c.ext"), "c");
    EXPECT_EQ(path_stem("c"), "c");
    // Only the last extension is stripped. A leading-dot name is kept whole because nothing comes
    // before the dot.
    EXPECT_EQ(path_stem("a/b.c.d"), "b.c");
    EXPECT_EQ(path_stem("a/.hidden"), ".hidden");
    EXPECT_EQ(path_stem(""), "");
    EXPECT_TRUE(is_valid_segment_name("Stage_01"));
    EXPECT_FALSE(is_valid_segment_name(""));
    EXPECT_FALSE(is_valid_segment_name("a b"));
    EXPECT_FALSE(is_valid_segment_name("a\"b"));
    // The two bytes of a UTF-8 accented letter are rejected, matching the error's "letters, digits
    // and underscores".
    EXPECT_FALSE(is_valid_segment_name("\xC3\xA9"));
}

TEST(ProjectAnalyze, CancelAndProgress)
{
    MemorySource mem;
    mem.files["SLUS_099.17"] = small_exe();
    mem.files["A.BIN"] = std::vector<uint8_t>(16, 0);
    Project project;
    std::string error;
    ASSERT_TRUE(project.load(parse("[exe]\ncode_end = 0x80010010\n[[overlay_slot]]\nbase = 0x80100000\n"
                                   "files = [\"A.BIN\"]\n"),
                             mem.source(), error));

    // The cancel flag is already set before the call, so analyze returns false and leaves both
    // analyses and plans empty.
    std::atomic<bool> cancel{true};
    RunControl cancelled;
    cancelled.cancel = &cancel;
    EXPECT_FALSE(project.analyze(cancelled));
    EXPECT_TRUE(project.analyses.empty());
    EXPECT_TRUE(project.plans.empty());

    std::vector<std::tuple<std::string, size_t, size_t>> calls;
    RunControl control;
    control.progress = [&](const std::string& stage, size_t done, size_t total) {
        calls.emplace_back(stage, done, total);
    };
    ASSERT_TRUE(project.analyze(control));
    // progress is called once per segment with a 1-based done count out of the total number of
    // segments.
    EXPECT_EQ(calls, (std::vector<std::tuple<std::string, size_t, size_t>>{{"Analysing", 1, 2}, {"Analysing", 2, 2}}));
    ASSERT_EQ(project.plans.size(), 2u);
    EXPECT_EQ(project.plans[0].segment, &project.segments[0]);
    EXPECT_EQ(project.plans[1].analysis, &project.analyses[1]);
    // MAIN's code_size is code_end minus base, 0x80010010 - 0x80010000 = 0x10. The overlay, with
    // no code_end, reports 0.
    EXPECT_EQ(project.plans[0].code_size, 0x10u);
    EXPECT_EQ(project.plans[1].code_size, 0u);
}

TEST(BuiltinConfig, HasTheDocumentShape)
{
    toml::table config;
    ASSERT_NO_THROW(config = toml::parse(builtin_game_config()));
    for (const char* table : {"game", "paths", "exe", "disc", "overlay_data"}) {
        EXPECT_TRUE(config[table].is_table()) << table;
    }
    EXPECT_TRUE(config["exe"]["path"].is_string());
    EXPECT_TRUE(config["exe"]["code_end"].is_integer());
    EXPECT_TRUE(config["exe"]["functions"].is_array());
    EXPECT_TRUE(config["resident_segment"].is_array());
    std::set<uint32_t> dispatched;
    if (const toml::array* listed = config["dispatch"]["functions"].as_array()) {
        for (const toml::node& node : *listed) dispatched.insert(config_number(&node));
    }
    EXPECT_EQ(dispatched, (std::set<uint32_t>{0x800126FC, 0x80017ECC, 0x8001A890, 0x80084170, 0x80084B68,
                                              0x8008C0BC, 0x80091910}));
    const toml::array* slots = config["overlay_slot"].as_array();
    ASSERT_TRUE(slots);
    ASSERT_EQ(slots->size(), 2u);
    const toml::array* files = (*slots)[0].as_table()->get_as<toml::array>("files");
    ASSERT_TRUE(files);
    EXPECT_EQ(files->size(), 19u);
    const toml::array* globs = (*slots)[1].as_table()->get_as<toml::array>("files_glob");
    ASSERT_TRUE(globs);
    EXPECT_EQ(globs->size(), 2u);

    // The overlays are found through the disc source's hidden tree: every
    // path begins with its prefix, and every name is a valid segment name.
    const std::string prefix = retail_hidden_tree().prefix;
    for (const toml::array* list : {files, globs}) {
        for (const toml::node& node : *list) {
            const std::string path = node.value_or(std::string());
            EXPECT_EQ(path.rfind(prefix, 0), 0u) << path;
            EXPECT_EQ(path.find('/', prefix.size()), std::string::npos) << path;
        }
    }
    for (const toml::node& node : *files) {
        EXPECT_TRUE(is_valid_segment_name(path_stem(node.value_or(std::string()))));
    }
}

}  // namespace
}  // namespace mipsloom
