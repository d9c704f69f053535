// The shell's texture pack and stage library holders: which pack is chosen,
// when it is (re)opened, and what is logged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "app/video/texture_slots.h"
#include "texture_replacement/stage_library.h"
#include "texture_replacement/texture_pack.h"
#include "tests/support/disc_maker.h"
#include "tests/support/stage_pack_maker.h"

namespace {

namespace fs = std::filesystem;
using zr4app::Settings;

// Points the user-data folder at a fresh temporary folder for one test.
class TextureSlots : public ::testing::Test {
protected:
    // The old APPDATA value is saved before it is overridden so that TearDown can put it back;
    // later tests in the same process would otherwise see a temporary folder that has already been
    // removed.
    void SetUp() override {
        // The getenv result is copied into a string because the pointer is not guaranteed to stay
        // valid after setenv changes the variable.
        if (const char* v = std::getenv("APPDATA")) saved_ = v;
        ::setenv("APPDATA", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        // If APPDATA was unset before the test, it is unset again rather than left pointing at the
        // removed folder.
        if (saved_) ::setenv("APPDATA", saved_->c_str(), 1);
        else ::unsetenv("APPDATA");
    }

    fs::path packs() const { return dir_.path() / "ZR4Recomp" / "texture-packs"; }

    // A pack folder with `entries` pictures at scale 2, or with `manifest` as written.
    void add_pack(const std::string& name, int entries = 1, const char* manifest = nullptr) {
        // On the first call, create_directories also makes the ZR4Recomp and texture-packs
        // folders.
        fs::create_directories(packs() / name);
        std::ofstream out(packs() / name / "manifest.toml", std::ios::binary);
        // A given manifest is written as it stands and `entries` is ignored, so a test can write a
        // manifest that cannot be used.
        if (manifest) {
            out << manifest;
            return;
        }
        // With entries = 0 the manifest keeps its format and scale but has no texture tables; no
        // picture files are written here.
        out << "format = 1\nscale = 2\n";
        // Entry i gets block i + 1, clut 2, an 8 x 8 size and file t<i>.png, so a pack's entry
        // count is visible in its log line.
        for (int i = 0; i < entries; ++i)
            out << "[[texture]]\nblock = \"" << i + 1 << "\"\nclut = \"2\"\nwidth = 8\nheight = 8\nfile = \"t"
                << i << ".png\"\n";
    }

    zr4app::TexturePackSlot pack_slot() {
        zr4app::TexturePackSlot slot;
        // The log callback appends to `lines`, so each test can compare the exact log; the slot
        // captures `this` and must not outlive the fixture.
        slot.log = [this](const std::string& line) { lines.push_back(line); };
        return slot;
    }

    // An empty name means no pack is selected in graphics.texture_pack; hd = false turns HD
    // backgrounds off.
    static Settings with_pack(const std::string& name, bool hd = true) {
        Settings s;
        s.graphics.hd_backgrounds = hd;
        s.graphics.texture_pack = name;
        return s;
    }

    zr4test::TempDir dir_;
    std::optional<std::string> saved_;
    std::vector<std::string> lines;
};

TEST_F(TextureSlots, DefaultPackIsTheFirstFolderWithAManifest) {
    EXPECT_EQ(zr4app::find_default_texture_pack(), "");  // no packs folder at all
    fs::create_directories(packs() / "0-no-manifest");
    // A folder without a manifest and a plain file are both passed over.
    std::ofstream(packs() / "0-file") << "x";
    EXPECT_EQ(zr4app::find_default_texture_pack(), "");
    add_pack("b");
    EXPECT_EQ(zr4app::find_default_texture_pack(), "b");
    add_pack("a");
    add_pack("B");  // byte order puts upper case first
    EXPECT_EQ(zr4app::find_default_texture_pack(), "B");
    // Any object named manifest.toml counts, even a folder.
    fs::create_directories(packs() / "0" / "manifest.toml");
    // '0' (0x30) sorts before 'B' (0x42), which in turn sorts before 'a' (0x61).
    EXPECT_EQ(zr4app::find_default_texture_pack(), "0");
}

TEST_F(TextureSlots, AutomaticChoiceIsMadeAndLoggedOncePerRun) {
    // "b" has three entries and "a" has one, so the size check below shows that "a" was actually
    // opened, not just named.
    add_pack("b", 3);
    add_pack("a", 1);
    auto slot = pack_slot();
    auto first = slot.get(with_pack(""));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->entries().size(), 1u);
    EXPECT_EQ(slot.name, "a");
    EXPECT_EQ(slot.auto_name, "a");
    add_pack("0");  // a pack that would now win is not noticed in this run
    // The same pointer comes back, so the automatic choice and its pack are cached in the slot.
    EXPECT_EQ(slot.get(with_pack("")), first);
    // One line reports the automatic choice; the other reports the opened pack with its entry
    // count and scale.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "texture pack: using \"a\" (none selected in graphics.texture_pack)",
                         "texture pack \"a\": 1 images at 2x",
                     }));
}

TEST_F(TextureSlots, NoPackWhenNoneChosenAndNoneInstalled) {
    auto slot = pack_slot();
    EXPECT_FALSE(slot.get(with_pack("")));
    add_pack("a");  // installed later in the run: the choice was already made
    EXPECT_FALSE(slot.get(with_pack("")));
    // auto_chosen is set even when nothing was found, which is why the pack installed later is
    // never looked for.
    EXPECT_TRUE(slot.auto_chosen);
    EXPECT_TRUE(lines.empty());
}

TEST_F(TextureSlots, HdBackgroundsOffGivesNoPackAndKeepsTheSlot) {
    add_pack("a");
    auto slot = pack_slot();
    auto pack = slot.get(with_pack("a"));
    ASSERT_TRUE(pack);
    EXPECT_FALSE(slot.get(with_pack("a", false)));
    // With HD backgrounds off, even an empty name makes no automatic choice, so auto_chosen stays
    // false.
    EXPECT_FALSE(slot.get(with_pack("", false)));
    EXPECT_FALSE(slot.auto_chosen);
    // The single log line counted below is the first open; no second open was logged.
    EXPECT_EQ(slot.get(with_pack("a")), pack);  // not reopened
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(TextureSlots, ChosenPackThatCannotBeUsedIsLoggedOnceAndGivesNull) {
    // "broken" has a format-2 manifest, and "empty" is a folder with no manifest.
    add_pack("broken", 0, "format = 2\nscale = 1\n");
    fs::create_directories(packs() / "empty");
    struct Case {
        const char* name;
        std::string line;
    } cases[] = {
        {"missing", "texture pack: no manifest.toml in " + (packs() / "missing").string()},
        {"empty", "texture pack: no manifest.toml in " + (packs() / "empty").string()},
        {"broken", "texture pack: unsupported pack format 2"},
        {"..", "texture pack: \"..\" is not a valid folder name"},
        {"a/b", "texture pack: \"a/b\" is not a valid folder name"},
        {"c:", "texture pack: \"c:\" is not a valid folder name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with a cleared log and a new slot, so that case's one line is compared
        // alone.
        lines.clear();
        auto slot = pack_slot();
        EXPECT_FALSE(slot.get(with_pack(c.name)));
        EXPECT_FALSE(slot.get(with_pack(c.name)));  // not retried, not logged again
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
        // The failed name is kept, so a repeat get with that name does nothing instead of
        // retrying.
        EXPECT_EQ(slot.name, c.name);
    }
}

TEST_F(TextureSlots, ChangingTheNameOpensTheNewPack) {
    add_pack("a", 1);
    add_pack("b", 2);
    auto slot = pack_slot();
    auto a = slot.get(with_pack("a"));
    auto b = slot.get(with_pack("b"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->entries().size(), 2u);
    // A missing pack gives null, and its name replaces "b" as the current one.
    EXPECT_EQ(slot.get(with_pack("missing")), nullptr);
    auto again = slot.get(with_pack("a"));  // opened anew, the old one still held by its holder
    ASSERT_TRUE(again);
    // The returned pointer differs from `a` because that pack was reopened while the test still
    // holds the first instance.
    EXPECT_NE(again, a);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "texture pack \"a\": 1 images at 2x",
                         "texture pack \"b\": 2 images at 2x",
                         "texture pack: no manifest.toml in " + (packs() / "missing").string(),
                         "texture pack \"a\": 1 images at 2x",
                     }));
}

// A folder holding one stage pack file.
fs::path stage_folder(const zr4test::TempDir& dir, const std::string& name) {
    // The stage pack has one cell whose picture is 64 bytes of value 7; EXPECT_TRUE records a
    // failed write without stopping the test.
    zr4test::StagePackSpec spec;
    zr4test::CellSpec cell;
    cell.picture.assign(64, 7);
    spec.cells.push_back(cell);
    fs::create_directories(dir / name);
    EXPECT_TRUE(zr4test::write_file(dir / name / "S1PACK.BIN", zr4test::make_stage_pack(spec)));
    return dir / name;
}

TEST_F(TextureSlots, StageLibraryFollowsTheDiscAndTheSettings) {
    const std::string one = stage_folder(dir_, "one").string();
    const std::string two = stage_folder(dir_, "two").string();
    zr4app::StageLibrarySlot slot;
    slot.log = [this](const std::string& line) { lines.push_back(line); };

    Settings off;
    // Default settings turn on neither widescreen nor seamless backgrounds, so no library is
    // opened.
    EXPECT_FALSE(slot.get(off, one));
    EXPECT_FALSE(slot.library);

    Settings widescreen;  // widescreen alone is enough
    widescreen.graphics.widescreen = 1;
    Settings seamless;
    seamless.graphics.seamless_bg = true;
    auto first = slot.get(widescreen, one);
    ASSERT_TRUE(first);
    // The same disc path keeps the same library while the settings that enable it change.
    EXPECT_EQ(slot.get(seamless, one), first);  // same disc: kept
    EXPECT_FALSE(slot.get(off, one));           // turned off: state kept
    EXPECT_EQ(slot.get(seamless, one), first);
    // A new disc path opens a new library and records that path; successful opens log nothing.
    auto second = slot.get(seamless, two);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(slot.disc_path, two);
    EXPECT_TRUE(lines.empty());
    while (!second->ready()) std::this_thread::yield();
    EXPECT_EQ(second->stages().size(), 1u);
}

// Unlike a texture pack, a failed stage library is not remembered: each get logs again and
// retries.
TEST_F(TextureSlots, StageLibraryThatFailsIsLoggedAndRetried) {
    const std::string missing = (dir_ / "no-such.bin").string();
    zr4app::StageLibrarySlot slot;
    slot.log = [this](const std::string& line) { lines.push_back(line); };
    Settings s;
    s.graphics.seamless_bg = true;
    EXPECT_FALSE(slot.get(s, missing));
    EXPECT_FALSE(slot.get(s, missing));
    EXPECT_EQ(lines, (std::vector<std::string>(2, "seamless backgrounds: cannot open " + missing)));
    // The same path, once it holds packs, opens at the next call.
    fs::create_directories(missing);
    stage_folder(dir_, "no-such.bin");
    EXPECT_TRUE(slot.get(s, missing));
}

}  // namespace
