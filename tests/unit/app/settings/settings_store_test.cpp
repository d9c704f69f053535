// The settings store (live changes, restart rows, the comparison hotkey,
// saving without overrides) and the frame statistics.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <filesystem>
#include <unistd.h>

#include "app/video/frame_stats.h"
#include "app/settings/presets.h"
#include "app/settings/settings_file.h"
#include "app/settings/settings_store.h"
#include "tests/support/disc_maker.h"

namespace {

using namespace zr4app;

// RecordingSink stores the keys of every apply call in order. accept is its reply; false means the
// rows could not be applied live.
class RecordingSink : public SettingsSink {
public:
    bool apply(const Settings&, std::span<const SettingInfo* const> rows) override {
        std::vector<std::string> keys;
        for (const SettingInfo* r : rows) keys.emplace_back(r->key);
        calls.push_back(keys);
        return accept;
    }
    bool accept = true;
    std::vector<std::vector<std::string>> calls;
};

TEST(SettingsStore, LiveRowsRestartRowsAndRefusals) {
    RecordingSink sink;
    SettingsStore store(Settings{}, Settings{}, &sink, {});

    // Setting a value equal to the current one succeeds without calling the sink and without a
    // restart.
    SetResult r = store.set("audio.volume", "100");  // its current value
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.restart_needed);
    EXPECT_TRUE(sink.calls.empty());

    // The renderer takes effect only after a restart. The sink is not called, and pending_restart
    // stays empty while pending_restart_keys lists the key. Setting it back to auto empties that
    // list again.
    r = store.set("graphics.renderer", "software");
    EXPECT_TRUE(r.ok && r.restart_needed);
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_TRUE(store.pending_restart.empty());
    EXPECT_EQ(store.pending_restart_keys(), std::vector<std::string>{"graphics.renderer"});
    store.set("graphics.renderer", "auto");
    EXPECT_TRUE(store.pending_restart_keys().empty());

    // When the sink refuses a live row, the result asks for a restart and the key goes into
    // pending_restart. A later accepted change to the same key removes it.
    sink.accept = false;
    r = store.set("audio.volume", "40");
    EXPECT_TRUE(r.restart_needed);
    EXPECT_EQ(store.pending_restart, std::vector<std::string>{"audio.volume"});
    sink.accept = true;
    store.set("audio.volume", "50");
    EXPECT_TRUE(store.pending_restart.empty());

    r = store.set("audio.nothing", "1");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "unknown setting audio.nothing");
    // A refused value leaves both effective and file at the last accepted volume, 50.
    r = store.set("audio.volume", "400");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "audio.volume: '400' is not a whole number from 0 to 100");
    EXPECT_EQ(store.effective.audio.volume, 50);
    EXPECT_EQ(store.file.audio.volume, 50);

    sink.calls.clear();
    // Choosing a preset sends all its rows to the sink in one apply call, in this order, with the
    // preset keys first.
    store.set("graphics.preset", "enhanced");
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0], (std::vector<std::string>{
                                 "graphics.preset", "graphics.preset_base", "graphics.internal_res",
                                 "graphics.true_color", "graphics.texture_filter", "graphics.precise_geometry",
                                 "graphics.output_filter", "graphics.sharpening"}));
    EXPECT_EQ(preset_label(store), "Enhanced");
    // Changing one row of the preset makes the label Custom, still naming the preset it came from.
    store.set("graphics.internal_res", "6");
    EXPECT_EQ(preset_label(store), "Custom (Enhanced)");
    EXPECT_EQ(store.select_preset(7).ok, true);
    EXPECT_EQ(preset_label(store), "Custom (Enhanced)");
    store.select_preset(2);
    EXPECT_EQ(preset_label(store), "Remaster");
}

TEST(SettingsStore, ComparisonHotkey) {
    Settings start;
    std::string e;
    // Parse errors go into e, which is not checked. Both values are valid here.
    parse_setting_value(start, *find_setting("graphics.preset"), "remaster", e);
    parse_setting_value(start, *find_setting("graphics.gamma"), "120", e);
    SettingsStore store(start, start, nullptr, {});
    // The first toggle shows Original at internal_res 1. The second returns to Remaster, and
    // effective then equals the start settings exactly.
    EXPECT_EQ(store.toggle_comparison(), "Original");
    EXPECT_EQ(store.effective.graphics.internal_res, 1);
    EXPECT_EQ(store.toggle_comparison(), "Remaster");
    EXPECT_TRUE(diff_settings(store.effective, start).empty());

    SettingsStore original(Settings{}, Settings{}, nullptr, {});
    // The comparison target can be chosen through a setting. From the default look, the toggle
    // then alternates with Remaster.
    original.set("graphics.comparison_preset", "remaster");
    EXPECT_EQ(original.toggle_comparison(), "Remaster");
    EXPECT_EQ(original.toggle_comparison(), "Original");
    EXPECT_TRUE(original.comparison.has_value());
    EXPECT_EQ(original.toggle_comparison(), "Remaster");
    EXPECT_FALSE(original.comparison.has_value());
    EXPECT_TRUE(diff_settings(original.file, original.applied).size() == 1) << "the toggle never reaches the file";
}

TEST(SettingsStore, AChangeDuringAComparisonKeepsTheUsersLook) {
    Settings start;
    std::string e;
    parse_setting_value(start, *find_setting("graphics.preset"), "enhanced", e);
    SettingsStore store(start, start, nullptr, {});
    store.toggle_comparison();
    ASSERT_EQ(store.effective.graphics.internal_res, 1);
    // A change during a comparison ends it. The user's look returns, with internal_res back to 4
    // and the label Enhanced, and the new volume applies too.
    EXPECT_TRUE(store.set("audio.volume", "30").ok);
    EXPECT_FALSE(store.comparison.has_value());
    EXPECT_EQ(store.effective.graphics.internal_res, 4);
    EXPECT_EQ(preset_label(store), "Enhanced");
    EXPECT_EQ(store.effective.audio.volume, 30);
    // A refused change keeps the comparison.
    store.toggle_comparison();
    EXPECT_FALSE(store.set("audio.volume", "x").ok);
    EXPECT_TRUE(store.comparison.has_value());
}

TEST(SettingsStore, SavesTheFileCopyWithoutOverrides) {
    const auto dir = std::filesystem::temp_directory_path() / ("zr4-store-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    Settings file, effective;
    std::string e;
    // effective carries a 16:9 widescreen value as if given on the command line, while file keeps
    // the default.
    parse_setting_value(effective, *find_setting("graphics.widescreen"), "16:9", e);  // a command-line override
    SettingsStore store(file, effective, nullptr, dir / "settings.toml");
    store.set("audio.volume", "20");
    ASSERT_TRUE(store.save(e)) << e;
    SettingsLoadReport report;
    const Settings saved = load_settings(dir / "settings.toml", report);
    EXPECT_EQ(saved.audio.volume, 20);
    // The saved file has the user's volume change but widescreen 0. Only the file copy is written,
    // never command-line overrides.
    EXPECT_EQ(saved.graphics.widescreen, 0);
    std::filesystem::remove_all(dir);

    // A store built with an empty path saves nothing and still reports success.
    SettingsStore unsaved(Settings{}, Settings{}, nullptr, {});
    EXPECT_TRUE(unsaved.save(e));
}

TEST(FrameStats, PercentilesMaximaAndReport) {
    FrameStats stats;
    // With no series, the report is empty.
    EXPECT_EQ(stats.report(), "");
    std::vector<int64_t>& one = stats.series("emu");
    // Samples are in nanoseconds: 16700001 is reported as 16.70 ms. count_over counts strictly
    // greater values, so 16700001 counts over 16700000 but 16700000 does not.
    one.push_back(16700001);
    const FrameStats::Series& s = stats.all[0];
    for (double q : {0.5, 0.95, 0.99}) EXPECT_EQ(s.percentile(q), 16700001);
    EXPECT_EQ(s.count_over(16700000), 1u);
    EXPECT_EQ(s.count_over(33000000), 0u);
    one.back() = 16700000;
    EXPECT_EQ(s.count_over(16700000), 0u);

    std::vector<int64_t>& p = stats.series("present");
    // series returns the same vector for a repeated name, stored in all in creation order.
    EXPECT_EQ(&stats.series("emu"), &stats.all[0].samples);
    for (int64_t v : {5, 1, 4, 2}) p.push_back(v);
    // Sorted, {5,1,4,2} is {1,2,4,5}. The 0.5 percentile picks 2, the lower middle value, with no
    // averaging between 2 and 4.
    EXPECT_EQ(stats.all[1].percentile(0.5), 2);
    for (int i = 0; i < 6; ++i) p.push_back(i == 3 ? 9 : 0);
    p[7] = 9;
    EXPECT_EQ(stats.all[1].percentile(0.99), 9);
    // The samples are now {5,1,4,2,0,0,0,9,0,0}, so the maximum 9 sits at index 7. Setting index 3
    // to 9 as well makes max_index return 3, the first of equal maxima.
    EXPECT_EQ(stats.all[1].max_index(), 7u);
    p[3] = 9;
    EXPECT_EQ(stats.all[1].max_index(), 3u);
    std::vector<int64_t>& hundred = stats.series("a-long-series-name");
    for (int i = 1; i <= 100; ++i) hundred.push_back(i * 1000000);
    // The samples are 1 to 100 ms, so p95 is 95 ms.
    EXPECT_EQ(stats.all[2].percentile(0.95), 95000000);
    const std::string report = stats.report();
    EXPECT_NE(report.find("  frame-stats emu      n=1 p50 16.70 p95 16.70 p99 16.70 max 16.70 ms (frame 0), over 16.7 "
                          "ms: 0, over 33 ms: 0\n"),
              std::string::npos)
        << report;
    // Of the samples 1 to 100 ms, 84 are over 16.7 ms (17 to 100) and 67 are over 33 ms (34 to
    // 100). The maximum is at frame 99. The long name is followed by a single space, while emu is
    // padded into a column.
    EXPECT_NE(report.find("  frame-stats a-long-series-name n=100 p50 50.00 p95 95.00 p99 99.00 max 100.00 ms (frame "
                          "99), over 16.7 ms: 84, over 33 ms: 67\n"),
              std::string::npos)
        << report;
}

}  // namespace

namespace {

TEST(SettingsStore, AnUnparsableFileIsKeptBeforeTheFirstSave) {
    using namespace zr4app;
    const auto dir = std::filesystem::temp_directory_path() / ("zr4-store-bad-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto path = dir / "settings.toml";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        // The missing closing bracket makes the file unparsable. The second line stands for the
        // user's own text, which must survive.
        std::fputs("[graphics\nmy notes\n", f);
        std::fclose(f);
    }
    SettingsLoadReport report;
    Settings s = load_settings(path, report);
    ASSERT_TRUE(report.unreadable);
    SettingsStore store(s, s, nullptr, path);
    // keep_unreadable asks the first save to keep the original text as settings.toml.bad before
    // writing new settings.
    store.keep_unreadable = report.unreadable;
    std::string e;
    ASSERT_TRUE(store.save(e)) << e;
    // After the first save the file is valid, so a second save must leave the .bad copy holding
    // the unreadable original.
    ASSERT_TRUE(store.save(e)) << e;  // the second save does not copy the good file over it
    std::FILE* f = std::fopen((path.string() + ".bad").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char text[64] = {};
    std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    // The copy must match the original byte for byte, note line included.
    EXPECT_STREQ(text, "[graphics\nmy notes\n");
    std::filesystem::remove_all(dir);
}

TEST(SettingsStore, WhenTheUnreadableFileCannotBeKeptNothingIsWritten) {
    using namespace zr4app;
    zr4test::TempDir dir;
    const auto path = dir / "settings.toml";
    const std::string text = "[graphics\ninternal_res = 4\n";
    ASSERT_TRUE(zr4test::write_text(path, text));
    // A folder named settings.toml.bad blocks the copy of the unreadable file.
    std::filesystem::create_directories(dir / "settings.toml.bad");  // the copy cannot replace a folder
    SettingsLoadReport report;
    Settings s = load_settings(path, report);
    ASSERT_TRUE(report.unreadable);
    SettingsStore store(s, s, nullptr, path);
    store.keep_unreadable = true;
    ASSERT_TRUE(store.set("graphics.true_color", "true").ok);
    std::string error;
    // The save fails before writing anything. The original stays byte for byte, no .tmp is left
    // behind, and the error names the .bad path.
    EXPECT_FALSE(store.save(error));
    EXPECT_EQ(error.rfind("cannot keep the unreadable settings as " + (dir / "settings.toml.bad").string() + ": ", 0),
              0u)
        << error;
    EXPECT_EQ(zr4test::read_bytes(path), std::vector<uint8_t>(text.begin(), text.end()));
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.toml.tmp"));
    EXPECT_TRUE(store.keep_unreadable);  // a later save tries the copy again
}

TEST(SettingsStore, AFailedSaveIsLoggedAndShownOncePerError) {
    using namespace zr4app;
    std::vector<std::string> log, shown;
    // LogCapture restores the default log output in its destructor, so an early ASSERT return
    // still leaves SDL logging as before.
    struct LogCapture {
        explicit LogCapture(std::vector<std::string>& lines) {
            SDL_SetLogOutputFunction([](void* to, int, SDL_LogPriority, const char* message) {
                static_cast<std::vector<std::string>*>(to)->push_back(message);
            }, &lines);
        }
        ~LogCapture() { SDL_SetLogOutputFunction(SDL_GetDefaultLogOutputFunction(), nullptr); }
    } capture(log);
    zr4test::TempDir dir;
    const auto path = dir / "settings.toml";
    const std::string old = "[audio]\nvolume = 40\n";
    ASSERT_TRUE(zr4test::write_text(path, old));
    SettingsStore store(Settings{}, Settings{}, nullptr, path);
    const auto show = [&shown](const std::string& text) { shown.push_back(text); };
    const std::string not_writable = "settings: cannot write " + path.string() + ".tmp: Is a directory";

    // A folder at settings.toml.tmp makes writing the new file fail with "Is a directory". The old
    // file then stays as it was.
    std::filesystem::create_directories(dir / "settings.toml.tmp");  // the folder cannot take the new file
    ASSERT_TRUE(store.set("audio.volume", "30").ok);
    EXPECT_FALSE(store.save_and_report(show));
    ASSERT_TRUE(store.set("audio.volume", "20").ok);
    // The second failure has the same text, so show is not called again, although the save still
    // returns false.
    EXPECT_FALSE(store.save_and_report(show));  // the same error again: said once
    EXPECT_EQ(shown, std::vector<std::string>{not_writable});
    EXPECT_EQ(store.effective.audio.volume, 20);  // the change holds for the run
    EXPECT_EQ(zr4test::read_bytes(path), std::vector<uint8_t>(old.begin(), old.end()));

    // Another error is said too; a save that works forgets the error, so the
    // next failure is said again.
    store.keep_unreadable = true;
    std::filesystem::create_directories(dir / "settings.toml.bad");
    EXPECT_FALSE(store.save_and_report(show));
    store.keep_unreadable = false;
    std::filesystem::remove(dir / "settings.toml.tmp");
    EXPECT_TRUE(store.save_and_report(show));
    std::filesystem::create_directories(dir / "settings.toml.tmp");
    EXPECT_FALSE(store.save_and_report(show));

    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0], not_writable);
    EXPECT_EQ(shown[1].rfind("settings: cannot keep the unreadable settings as ", 0), 0u) << shown[1];
    EXPECT_EQ(shown[2], not_writable);
    // Every shown message is also logged, and no other messages are logged.
    EXPECT_EQ(log, shown);
}

}  // namespace
