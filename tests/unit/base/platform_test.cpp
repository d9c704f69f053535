// Platform helpers: the user-data folder, UTF-8 paths, whole-file reads, the
// fatal path and the picture rectangle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "base/platform.h"
#include "tests/support/disc_maker.h"

using namespace zr4app;

namespace {

// Sets or clears environment variables for one scope.
class EnvGuard {
public:
    // Each variable's current value is saved before it is changed. A value in the optional is set
    // with overwrite, and nullopt unsets the variable. An empty string therefore leaves the
    // variable set but empty, which the rows below treat differently from unset.
    explicit EnvGuard(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
        for (auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            if (value) setenv(name, value->c_str(), 1);
            else unsetenv(name);
        }
    }
    // Restores the saved variables in the order they were saved, unsetting any that were absent
    // before the guard.
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }

private:
    // Names are copied into std::string so the restore does not depend on the initializer list's
    // pointers staying alive.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

// The expected order is APPDATA, then USERPROFILE plus AppData/Roaming, then XDG_DATA_HOME, then
// HOME plus .local/share, and finally cwd/userdata. An empty value is passed over like an unset
// one: in row two APPDATA is "" and USERPROFILE wins.
TEST(UserDataDir, FollowsTheEnvironmentInOrder) {
    // Taken before the loop because the last fallback row expects the working folder plus
    // "userdata".
    const auto cwd = std::filesystem::current_path();
    using V = std::optional<std::string>;
    struct Case {
        V appdata, userprofile, xdg, home;
        std::filesystem::path expected;
    } cases[] = {
        {"/a", "/u", "/x", "/h", "/a/ZR4Recomp"},
        {"", "/u", "/x", "/h", "/u/AppData/Roaming/ZR4Recomp"},
        {std::nullopt, "", "/x", "/h", "/x/ZR4Recomp"},
        {std::nullopt, std::nullopt, "", "/h", "/h/.local/share/ZR4Recomp"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, cwd / "userdata"},
        {"/d\xC3\xA9j\xC3\xA0", std::nullopt, std::nullopt, std::nullopt, path_from_utf8("/d\xC3\xA9j\xC3\xA0/ZR4Recomp")},
    };
    for (const Case& c : cases) {
        // All four variables are set or cleared on every row, so nothing left in the host
        // environment can leak into a case.
        EnvGuard env({{"APPDATA", c.appdata}, {"USERPROFILE", c.userprofile}, {"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}});
        EXPECT_EQ(user_data_dir(), c.expected);
    }
}

TEST(Utf8, PathsAndValidation) {
    zr4test::TempDir dir;
    const std::string name = "d\xC3\xA9mo \xE2\x9C\x93.txt";
    // The path is assembled as a UTF-8 string joined with '/', and read_file receives it in that
    // form.
    const std::string text = path_to_utf8(dir.path()) + "/" + name;
    ASSERT_TRUE(zr4test::write_text(path_from_utf8(text), "abc"));
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(read_file(text, bytes, error));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");
    // Converting the string to a path and back must give the same bytes.
    EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);

    EXPECT_TRUE(is_valid_utf8(name));
    EXPECT_TRUE(is_valid_utf8(""));
    // Each string is malformed and must be rejected; streaming `bad` shows which one failed.
    for (const char* bad : {"\xC3", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xFF"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    // Separate writable arrays are needed because argv is char*, not const char*.
    char a0[] = "prog", a1[] = "--disc";
    char* argv[] = {a0, a1};
    EXPECT_EQ(utf8_argv(2, argv), (std::vector<std::string>{"prog", "--disc"}));
}

// On failure read_file reports "cannot open <path>" and leaves the output vector as it was.
TEST(ReadFile, MissingFileKeepsBytes) {
    std::vector<uint8_t> bytes = {1, 2, 3};
    std::string error;
    EXPECT_FALSE(read_file("/nonexistent/zr4/file.bin", bytes, error));
    EXPECT_EQ(error, "cannot open /nonexistent/zr4/file.bin");
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));

    zr4test::TempDir dir;
    // `dir / ""` gives the folder with a trailing separator; its failure uses the same message as
    // a missing file.
    EXPECT_FALSE(read_file(path_to_utf8(dir / ""), bytes, error));  // a folder opens but cannot be read
    EXPECT_EQ(error, "cannot open " + path_to_utf8(dir / ""));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_TRUE(zr4test::write_file(dir / "empty", {}));
    // A readable empty file succeeds and replaces the earlier {1, 2, 3} with nothing.
    EXPECT_TRUE(read_file(path_to_utf8(dir / "empty"), bytes, error));
    EXPECT_TRUE(bytes.empty());
}

TEST(Names, OsAndArch) {
    EXPECT_EQ(os_name(0), "linux");
    EXPECT_EQ(os_name(1), "macos");
    EXPECT_EQ(os_name(2), "windows");
    EXPECT_EQ(os_name(3), "?");
    EXPECT_EQ(arch_name(0), "x86_64");
    EXPECT_EQ(arch_name(1), "arm64");
    EXPECT_EQ(arch_name(-1), "?");
    // These two checks pin the host to linux/x86_64, so the test passes only on that build.
    EXPECT_EQ(os_name(kHostOs), "linux");
    EXPECT_EQ(arch_name(kHostArch), "x86_64");
}

TEST(Fatal, HookThrowsOrProcessAborts) {
    set_fatal_hook([](const std::string& m) { throw std::runtime_error("hooked: " + m); });
    try {
        // FAIL runs only if fatal returned after the hook, which the throwing hook prevents.
        fatal("bad jump");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "hooked: bad jump");
    }
    // With an empty hook, fatal writes "ZR4 FATAL: " plus the message to stderr and the process
    // dies; EXPECT_DEATH matches stderr.
    set_fatal_hook({});
    EXPECT_DEATH(fatal("no hook"), "ZR4 FATAL: no hook");
    // A hook that returns still ends in the abort.
    set_fatal_hook([](const std::string&) {});
    EXPECT_DEATH(fatal("returned"), "ZR4 FATAL: returned");
    // Cleared so later tests in the same process do not inherit the no-op hook.
    set_fatal_hook({});
}

// Mode 0 keeps num:den, so 1080 * 4 / 3 = 1440 wide and x = (1920 - 1440) / 2 = 240. Mode 1 uses
// whole multiples, so 1080 / 240 = 4 gives 1280x960 at (320, 60). Mode 2 fills the window. In
// 300x200 not even one 320x240 copy fits, and the expected rect equals the aspect fit: 200 * 4 / 3
// = 266 and x = 17.
TEST(PresentRect, WorkedExamples) {
    struct Case {
        // sw/sh is the source size, tw/th the target size, and num/den the aspect ratio. A zero or
        // negative dimension yields an all-zero rect.
        int sw, sh, tw, th, mode, num, den;
        PresentRect expected;
    } cases[] = {
        {320, 240, 1920, 1080, 0, 4, 3, {240, 0, 1440, 1080}},
        {320, 240, 1920, 1080, 1, 4, 3, {320, 60, 1280, 960}},
        {320, 240, 1920, 1080, 2, 4, 3, {0, 0, 1920, 1080}},
        {320, 240, 300, 200, 1, 4, 3, {17, 0, 266, 200}},
        {320, 240, 640, 960, 0, 4, 3, {0, 240, 640, 480}},   // taller window: full width
        {320, 240, 1920, 1080, 7, 4, 3, {240, 0, 1440, 1080}},  // unknown mode fits
        {640, 480, 1920, 1080, 0, 16, 9, {0, 0, 1920, 1080}},
        {320, 0, 1920, 1080, 0, 4, 3, {0, 0, 0, 0}},
        {0, 240, 1920, 1080, 0, 4, 3, {0, 0, 0, 0}},
        {320, 240, 1920, -5, 2, 4, 3, {0, 0, 0, 0}},
        {320, 240, 1, 1, 0, 4, 3, {0, 0, 1, 1}},             // never smaller than 1x1
    };
    for (const Case& c : cases)
        EXPECT_EQ(compute_present_rect(c.sw, c.sh, c.tw, c.th, c.mode, c.num, c.den), c.expected)
            << c.sw << "x" << c.sh << " in " << c.tw << "x" << c.th << " mode " << c.mode;
}
