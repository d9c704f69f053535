// The settings page inside the game's menus, on a machine whose segment table
// puts small recording functions where the game has its menu, window, cursor
// and cue functions. The log of those calls is what the player would see.
#include "app/ingame/settings_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <unistd.h>

#include "app/ingame/settings_page_layout.h"
#include "app/video/window.h"
#include "runtime/machine.h"
#include "tests/unit/runtime/machine_fixture.h"

namespace {

using namespace zr4app;
using namespace zr4app::ingame;
namespace lay = zr4app::ingame::layout;

// Where the fake game keeps its own functions and objects.
constexpr uint32_t kSetTextFn = 0x80021000;
// These addresses of the recording functions lie inside the MAIN segment built in SetUp, so
// machine lookups find them.
constexpr uint32_t kLayoutFn = 0x80021100;
constexpr uint32_t kMoveFn = 0x80021200;
constexpr uint32_t kShowFn = 0x80021300;
constexpr uint32_t kCueFn = 0x80021400;
constexpr uint32_t kBankFn = 0x80021500;
// Windows that the fake game makes are handed out from here, kWindowSize bytes apart.
constexpr uint32_t kHeap = 0x80100000;
constexpr uint32_t kWindowSize = 0x400;
// This is the offset inside a window where `fn_set_text` keeps its copy of a text.
constexpr uint32_t kWindowBuffer = 0x200;
// The path A menu object and its list of help, item and cursor windows are passed to the game's
// update in r4 and r5.
constexpr uint32_t kMenuA = 0x80180000;
constexpr uint32_t kListA = 0x80180100;
// The field menu object is passed in r4.
constexpr uint32_t kMenuB = 0x80180400;
// This is the stack pointer for guest calls; the field menu test checks that r29 holds it again
// afterwards.
constexpr uint32_t kStack = 0x801FFF00;
// `fn_bank` returns this value, and it appears in restore lines as 77.
constexpr uint32_t kBank = 0x77;

// Prints upper-case hex with no prefix or padding, the form that the expected log lines use.
std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", v);
    return text;
}

// Game text codes back to ASCII; the game's own glyph 52 shows as <52>.
std::string decode(const std::vector<uint8_t>& codes) {
    std::string out;
    // Stops at the first 0 or at the end of the codes.
    for (size_t i = 0; i < codes.size() && codes[i] != 0; ++i) {
        const uint8_t c = codes[i];
        // Codes 4–13 map to '0'–'9' (4 + 44 = 48), codes 14–39 to 'A'–'Z', and codes 40–65 to
        // 'a'–'z'.
        if (c >= 4 && c <= 13) out += static_cast<char>(c + 44);
        else if (c >= 14 && c <= 39) out += static_cast<char>(c + 51);
        else if (c >= 40 && c <= 65) out += static_cast<char>(c + 57);
        else if (c == 1 && i + 1 < codes.size()) {
            // Code 1 starts a two-byte mark whose second byte picks punctuation or a space.
            // Unknown second bytes show as <n>, and a 1 with nothing after it falls to the last
            // branch as <1>.
            const uint8_t n = codes[++i];
            const std::map<uint8_t, char> marks{{19, '\''}, {26, '-'}, {5, '.'}, {15, '/'}, {7, ':'}, {1, ' '}};
            if (marks.count(n)) out += marks.at(n);
            else out += "<" + std::to_string(n) + ">";
        } else out += "<" + std::to_string(c) + ">";
    }
    return out;
}

// Stands in for the input host. `begin_capture` records which action was asked for; a test then
// sets `capture` to 0x100 to make a capture appear to be running.
class FakeControls : public input::ControlsHost {
public:
    int prompt_family() override { return family; }
    bool has_gamepad() override { return gamepad; }
    uint16_t begin_capture(uint8_t action) override {
        captures.push_back(action);
        return capture;
    }
    uint16_t capture_state() override { return capture; }

    int family = 1;
    bool gamepad = false;
    uint16_t capture = 0;
    std::vector<uint8_t> captures;
};

// The recording functions receive only a RecompContext, so they reach the test's FakeGame through
// this pointer, which SetUp sets and TearDown clears.
struct FakeGame;
FakeGame* g_game = nullptr;

// The fake game: its functions log what they were asked to do.
struct FakeGame {
    zr4::Machine* machine = nullptr;
    // Holds every call the recording functions receive, in order; `take_log` hands it over and
    // empties it.
    std::vector<std::string> log;
    // Maps window addresses to labels so that log lines read as help, item0 or w1; other addresses
    // print as hex.
    std::map<uint32_t, std::string> names;
    uint32_t next_window = kHeap;
    // One counter serves text windows, cursors and panels, so numbering continues across kinds: w7
    // is followed by c8 and p9.
    int created = 0;
    // When set, `fn_create_text` returns 0, as a failed creation.
    bool fail_create = false;
    // Runs inside `fn_cue`, which puts frame work in the middle of a game call.
    std::function<void()> on_cue;

    RecompContext* ctx() { return &machine->ctx(); }
    // Sizes 1, 2 and 4 bytes are used; 4 is the default.
    uint32_t peek(uint32_t a, uint32_t size = 4) { return zr4::host_read(ctx(), a, size); }
    void poke(uint32_t a, uint32_t v, uint32_t size = 4) { zr4::host_write(ctx(), a, v, size); }
    std::string name(uint32_t w) { return names.count(w) ? names[w] : hex(w); }

    // Reads up to 256 bytes and keeps the 0 that ends the text; a text without a 0 is cut at 256
    // bytes.
    std::vector<uint8_t> text_at(uint32_t a) {
        std::vector<uint8_t> t;
        for (uint32_t i = 0; i < 256; ++i) {
            t.push_back(static_cast<uint8_t>(peek(a + i, 1)));
            if (t.back() == 0) break;
        }
        return t;
    }
    // The window's text slot holds the address of its current text; it is 0 after a restore or
    // when no text was ever set.
    std::string shown(uint32_t w) {
        const uint32_t at = peek(w + lay::kWindowText);
        return at == 0 ? std::string("<none>") : decode(text_at(at));
    }

    // Fills the update and draw slots with the layout's text-window values and points the set-text
    // and layout slots at the recording functions. Calls the page makes through those slots then
    // land in `fn_set_text` and `fn_layout`.
    uint32_t make_text_window(const std::string& label) {
        const uint32_t w = next_window;
        next_window += kWindowSize;
        poke(w + lay::kWindowUpdate, lay::kTextWindowUpdate);
        poke(w + lay::kWindowDraw, lay::kTextWindowDraw);
        poke(w + lay::kWindowSetText, kSetTextFn);
        poke(w + lay::kWindowLayout, kLayoutFn);
        names[w] = label;
        return w;
    }
    // A cursor moves and shows through `fn_move` and `fn_show`, and starts at the given position.
    uint32_t make_cursor(const std::string& label, uint32_t x, uint32_t y) {
        const uint32_t w = next_window;
        next_window += kWindowSize;
        poke(w + lay::kCursorShow, kShowFn);
        poke(w + lay::kCursorMove, kMoveFn);
        poke(w + lay::kCursorX, x);
        poke(w + lay::kCursorY, y);
        names[w] = label;
        return w;
    }
};

// Guest arguments sit in r4 to r7, so `arg(c, 0)` reads r4.
uint32_t arg(RecompContext* c, int n) { return c->r[4 + n]; }

// With r4 and r5 overwritten, a page that read the menu pointers back from them after calling the
// game would get 0xDEAD.
void fn_menu_a(RecompContext* c) {
    g_game->log.push_back("menuA");
    c->r[4] = c->r[5] = 0xDEAD;  // the game's function uses its argument registers
}
// Does the same for the field menu's single argument in r4.
void fn_field(RecompContext* c) {
    g_game->log.push_back("field");
    c->r[4] = 0xDEAD;
}
void fn_frame(RecompContext*) { g_game->log.push_back("frame"); }
void fn_draw(RecompContext* c) { g_game->log.push_back("draw " + g_game->name(arg(c, 0))); }
// Logs the x,y given in the third and fourth arguments, and returns the new window in r2, or 0
// under `fail_create`.
void fn_create_text(RecompContext* c) {
    FakeGame& g = *g_game;
    g.log.push_back("create text " + std::to_string(arg(c, 2)) + "," + std::to_string(arg(c, 3)));
    c->r[2] = g.fail_create ? 0 : g.make_text_window("w" + std::to_string(++g.created));
}
// The cursor's position is set from the same x,y it is created at.
void fn_create_cursor(RecompContext* c) {
    FakeGame& g = *g_game;
    g.log.push_back("create cursor " + std::to_string(arg(c, 2)) + "," + std::to_string(arg(c, 3)));
    c->r[2] = g.make_cursor("c" + std::to_string(++g.created), arg(c, 2), arg(c, 3));
}
// A panel has no slots filled; only its address and name exist, so it appears in draw lines as p
// followed by its number.
void fn_create_panel(RecompContext* c) {
    FakeGame& g = *g_game;
    g.log.push_back("create panel");
    const uint32_t w = g.next_window;
    g.next_window += kWindowSize;
    g.names[w] = "p" + std::to_string(++g.created);
    c->r[2] = w;
}
void fn_set_text(RecompContext* c) {
    FakeGame& g = *g_game;
    const uint32_t w = arg(c, 0);
    if (arg(c, 2) != 0xFFFFFFFFu) {
        g.log.push_back("restore " + g.name(w) + " " + hex(arg(c, 1)) + " " + hex(arg(c, 2)));
        g.poke(w + lay::kWindowText, 0);
        return;
    }
    // Otherwise the text is copied into the window's own buffer, so later changes to the page's
    // buffer do not alter what the window shows.
    const std::vector<uint8_t> t = g.text_at(arg(c, 1));
    for (size_t i = 0; i < t.size(); ++i) g.poke(w + kWindowBuffer + static_cast<uint32_t>(i), t[i], 1);
    g.poke(w + lay::kWindowText, w + kWindowBuffer);
    g.log.push_back("text " + g.name(w) + " " + decode(t));
}
void fn_layout(RecompContext* c) {
    FakeGame& g = *g_game;
    const uint32_t w = arg(c, 0);
    const uint32_t at = g.peek(w + lay::kWindowText);
    // Four pixels a character.
    const uint32_t length = at == 0 ? 0 : static_cast<uint32_t>(decode(g.text_at(at)).size());
    // The width is the decoded length times 4, written as a 2-byte value; 'F9 Preset: Enhanced'
    // (19 characters) gives 76.
    g.poke(w + lay::kWindowWidth, 4 * length, 2);
    g.log.push_back("layout " + g.name(w));
}
// Writes the position into the cursor so tests can read it back.
void fn_move(RecompContext* c) {
    FakeGame& g = *g_game;
    g.poke(arg(c, 0) + lay::kCursorX, arg(c, 1));
    g.poke(arg(c, 0) + lay::kCursorY, arg(c, 2));
    g.log.push_back("move " + g.name(arg(c, 0)) + " " + std::to_string(arg(c, 1)) + "," + std::to_string(arg(c, 2)));
}
void fn_show(RecompContext* c) { g_game->log.push_back("show " + g_game->name(arg(c, 0))); }
void fn_cue(RecompContext* c) {
    g_game->log.push_back("cue " + hex(arg(c, 0)));
    if (g_game->on_cue) g_game->on_cue();
}
void fn_bank(RecompContext* c) {
    g_game->log.push_back("bank " + std::to_string(arg(c, 0)));
    c->r[2] = kBank;
}

class SettingsPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        zr4test::SegmentSpec main;
        main.name = "MAIN";
        main.base = 0x80010000;
        // 0x80000 bytes from 0x80010000 cover the fake functions at 0x80021000–0x80021500 and the
        // return address 0x80010040.
        main.size = 0x80000;
        main.funcs = {
            {lay::kCreatePanelWindow, fn_create_panel}, {lay::kMenuUpdateA, fn_menu_a},
            {lay::kDrawWindow, fn_draw},                {lay::kFrameHook, fn_frame},
            {lay::kCreateTextWindow, fn_create_text},   {lay::kCreateCursorWindow, fn_create_cursor},
            {kSetTextFn, fn_set_text},                  {kLayoutFn, fn_layout},
            {kMoveFn, fn_move},                         {kShowFn, fn_show},
            {kCueFn, fn_cue},                           {kBankFn, fn_bank},
            {lay::kFieldMenuUpdate, fn_field},
        };
        // Puts the entries, which are grouped by role above, into address order for the table.
        std::sort(main.funcs.begin(), main.funcs.end(),
                  [](const RecompFuncEntry& a, const RecompFuncEntry& b) { return a.address < b.address; });
        table.add(main);
        machine = std::make_unique<zr4::Machine>(table.rows());
        game.machine = machine.get();
        // Set before any guest call so the recording functions can log.
        g_game = &game;

        // The process id keeps separate test processes from sharing a settings file.
        dir = std::filesystem::temp_directory_path() / ("zr4-settings-page-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        // Passes default Settings for both values and saves to settings.toml in the temporary
        // directory, the file the save tests read.
        store = std::make_unique<SettingsStore>(Settings{}, Settings{}, nullptr, dir / "settings.toml");

        RecompContext* c = game.ctx();
        c->r[29] = kStack;
        c->r[31] = 0x80010040;
        // Identity button table: entry b holds b, so each `lay::kButton` value is the bit that
        // `press()` sets.
        for (uint32_t b = 0; b < 16; ++b) game.poke(lay::kButtonBits + b, b, 1);
        game.poke(lay::kCueFunction, kCueFn);
        game.poke(lay::kTextBankFunction, kBankFn);
        // Row 1 of the text table (offset 24, six 4-byte ids per row) holds ids 0xA0–0xA5; closing
        // restores item i from id 0xA0 + i.
        for (uint32_t i = 0; i < 6; ++i) game.poke(lay::kMenuTextTable + 24 + 4 * i, 0xA0 + i);
        // Sets the field scene and the expected guard word; later tests change them to show the
        // page standing aside.
        game.poke(lay::kSceneWord, lay::kFieldScene);
        game.poke(lay::kFieldMenuGuard, lay::kFieldMenuGuardWord);
    }

    void TearDown() override {
        // The page is destroyed first so it gives the game its functions back while the machine
        // still exists.
        page.reset();
        g_game = nullptr;
        std::filesystem::remove_all(dir);
    }

    void install() { page = SettingsPage::install(*machine, *store, &controls); }

    // A path A menu of `items` items, its menu row 2, its texts in row 1 of
    // the game's text table.
    void make_menu_a(uint32_t items) {
        // A state pair in which the page opens; PathADoesNotOpen... shows that state1 of 2 keeps
        // it shut.
        game.poke(kMenuA + lay::kMenuAState0, 1);
        game.poke(kMenuA + lay::kMenuAState1, 3);
        game.poke(kMenuA + lay::kMenuARow, 2);
        game.poke(kMenuA + lay::kMenuACount, items);
        game.poke(kMenuA + lay::kMenuATextRow, 1);
        help = game.make_text_window("help");
        game.poke(kListA + lay::kListHelp, help);
        for (uint32_t i = 0; i < 6; ++i) {
            // Item windows beyond the count stay 0.
            items_a[i] = i < items ? game.make_text_window("item" + std::to_string(i)) : 0;
            game.poke(kListA + lay::kListItems + 4 * i, items_a[i]);
        }
        // The cursor starts on the third row, y = 49 + 2 × 14; closing puts it back there.
        cursor_a = game.make_cursor("cursor", 176, 49 + 28);
        game.poke(kListA + lay::kListCursor, cursor_a);
    }

    void make_menu_b() {
        game.poke(kMenuB + lay::kMenuBState0, 2);
        game.poke(kMenuB + lay::kMenuBState1, 1);
        game.poke(kMenuB + lay::kMenuBUpdate, lay::kFieldMenuUpdate);
    }

    void press(std::initializer_list<uint32_t> buttons) {
        uint16_t mask = 0;
        // Each button number becomes one bit of the 2-byte press mask.
        for (uint32_t b : buttons) mask = static_cast<uint16_t>(mask | (1u << b));
        game.poke(lay::kPressMask, mask, 2);
    }

    // One call of the game's menu update with buttons pressed in this frame.
    void frame_a(std::initializer_list<uint32_t> buttons = {}) {
        press(buttons);
        game.ctx()->r[4] = kMenuA;
        game.ctx()->r[5] = kListA;
        // The call goes through `lookup`, so whatever the page installed runs in place of
        // `fn_menu_a`.
        machine->lookup(lay::kMenuUpdateA)(game.ctx());
        // Clearing the mask afterwards keeps the presses to this one frame.
        press({});
    }

    void frame_b(std::initializer_list<uint32_t> buttons = {}) {
        press(buttons);
        game.ctx()->r[4] = kMenuB;
        machine->lookup(lay::kFieldMenuUpdate)(game.ctx());
        press({});
    }

    void next_frame() {
        // The frame count changes before the hook runs, so the hook can tell a new frame from a
        // second call in the same frame.
        ++machine->video.frame_count;
        machine->lookup(lay::kFrameHook)(game.ctx());
    }

    std::vector<std::string> take_log() { return std::exchange(game.log, {}); }

    static bool has(const std::vector<std::string>& log, const std::string& line) {
        return std::find(log.begin(), log.end(), line) != log.end();
    }

    zr4test::FatalHookScope fatal_hook;
    zr4test::SegmentTable table;
    std::unique_ptr<zr4::Machine> machine;
    FakeGame game;
    FakeControls controls;
    std::filesystem::path dir;
    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<SettingsPage> page;
    uint32_t help = 0;
    uint32_t items_a[6] = {};
    uint32_t cursor_a = 0;
};

TEST_F(SettingsPageTest, PathAOpensWithCueMarkAndHeader) {
    make_menu_a(4);
    install();
    frame_a();
    // While closed, the page only writes the hint into the help window after the game's own
    // update.
    EXPECT_EQ(take_log(), (std::vector<std::string>{"menuA", "text help <52> Close  SELECT: SETTINGS"}));
    EXPECT_EQ(game.peek(kMenuA + lay::kMenuAMark), 0u);

    frame_a({lay::kButtonOpen});
    // Opening cues, writes the header and the first four entries into the item windows, and moves
    // the cursor to the first row at y 49.
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "menuA", "cue 8004503C", "text help Graphics  1 of 26", "text item0 Preset: Original",
                              "text item1 F9 Preset: Enhanced", "text item2 3D Scale: 1X", "text item3 True Color: Off",
                              "move cursor 176,49"}));
    EXPECT_EQ(game.peek(kMenuA + lay::kMenuAMark), lay::kOpenMark);
    EXPECT_EQ(game.peek(kMenuA + lay::kMenuACursor), 0u);
    // The game's own menu is still updated while the page is open, with its
    // arguments given back.
    frame_a();
    // An open page with nothing pressed adds no calls of its own.
    EXPECT_EQ(take_log(), (std::vector<std::string>{"menuA"}));
}

TEST_F(SettingsPageTest, PathADoesNotOpenOnAnEmptyMenuOrInAnotherState) {
    make_menu_a(0);
    install();
    frame_a({lay::kButtonOpen});
    EXPECT_EQ(game.peek(kMenuA + lay::kMenuAMark), 0u);
    game.poke(kMenuA + lay::kMenuACount, 4);
    // A count of 0 keeps the page shut, and so does a state1 of 2; neither makes calls beyond the
    // game's own update.
    game.poke(kMenuA + lay::kMenuAState1, 2);
    take_log();
    frame_a({lay::kButtonOpen});
    EXPECT_EQ(take_log(), (std::vector<std::string>{"menuA"}));
    EXPECT_EQ(game.peek(kMenuA + lay::kMenuAMark), 0u);
}

TEST_F(SettingsPageTest, HintNamesTheBoundButtonsOfAnXboxPad) {
    make_menu_a(4);
    controls.gamepad = true;
    controls.family = input::kPromptXbox;
    install();
    frame_a();
    // With a pad connected, the hint names the buttons of the chosen prompt family.
    EXPECT_EQ(game.shown(help), "Y: Close  View: SETTINGS");
    controls.family = input::kPromptPlaystation;  // the game's own glyph stands for Triangle
    frame_a();
    EXPECT_EQ(game.shown(help), "<52> Close  Share: SETTINGS");
}

TEST_F(SettingsPageTest, NavigationWrapsAroundTheListAndTheGroups) {
    make_menu_a(4);
    install();
    frame_a({lay::kButtonOpen});
    take_log();
    struct Step {
        uint32_t button;
        uint32_t cursor;
        std::string header;
    };
    // Up from 0 wraps to 60 and Down from 60 wraps to 0. Group buttons go to a group's first
    // entry, so PrevGroup from 27 returns to 0 and from 0 goes to 55. The header shows the group
    // name, the position within the group and the group's size.
    const Step steps[] = {
        {lay::kButtonUp, 60, "Gameplay  6 of 6"},      {lay::kButtonDown, 0, "Graphics  1 of 26"},
        {lay::kButtonNextGroup, 26, "Audio  1 of 4"},   {lay::kButtonDown, 27, "Audio  2 of 4"},
        {lay::kButtonPrevGroup, 0, "Graphics  1 of 26"}, {lay::kButtonPrevGroup, 55, "Gameplay  1 of 6"},
        {lay::kButtonNextGroup, 0, "Graphics  1 of 26"},
    };
    for (const Step& s : steps) {
        frame_a({s.button});
        const std::vector<std::string> log = take_log();
        EXPECT_EQ(game.peek(kMenuA + lay::kMenuACursor), s.cursor) << s.header;
        // Every move starts with the same cue.
        EXPECT_EQ(log.at(0), "cue 8004513E") << s.header;
        EXPECT_EQ(game.shown(help), s.header);
    }
}

TEST_F(SettingsPageTest, ButtonsPressedTogether) {
    make_menu_a(4);
    install();
    frame_a({lay::kButtonOpen});
    game.poke(kMenuA + lay::kMenuACursor, 27);  // Volume
    frame_a();
    take_log();
    for (auto pair : {std::pair{lay::kButtonPrevGroup, lay::kButtonNextGroup}, std::pair{lay::kButtonUp, lay::kButtonDown},
                      std::pair{lay::kButtonLeft, lay::kButtonRight}}) {
        // Opposite buttons in one frame cancel each other: no cue, no move and nothing pending.
        frame_a({pair.first, pair.second});
        EXPECT_EQ(take_log(), (std::vector<std::string>{"menuA"})) << pair.first;
        EXPECT_EQ(game.peek(kMenuA + lay::kMenuACursor), 27u);
    }
    EXPECT_TRUE(page->model.pending.empty());
    // Buttons the page read are taken from the game.
    EXPECT_EQ(game.peek(lay::kPressMask, 2), 0u);

    // With Down and Close in one frame, the move is handled first (its cue and cursor 28), then
    // the close with its own cue.
    frame_a({lay::kButtonDown, lay::kButtonClose});
    const std::vector<std::string> log = take_log();
    EXPECT_EQ(game.peek(kMenuA + lay::kMenuACursor), 28u);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "cue 8004513E");
    EXPECT_EQ(log[1], "cue 800450BD");
    EXPECT_EQ(game.peek(kMenuA + lay::kMenuAMark), 0u);
}

TEST_F(SettingsPageTest, ClosingGivesBackTheItemTextsAndCursor) {
    make_menu_a(4);
    install();
    frame_a({lay::kButtonOpen});
    frame_a({lay::kButtonDown});
    take_log();
    frame_a({lay::kButtonCloseAlt});
    // Closing runs before the game's update in the same frame. It looks up the bank, restores each
    // item from bank 0x77 with ids 0xA0–0xA3, and moves the cursor back to 176,77.
    EXPECT_EQ(take_log(), (std::vector<std::string>{"cue 800450BD", "bank 177", "restore item0 77 A0", "restore item1 77 A1",
                                                     "restore item2 77 A2", "restore item3 77 A3", "move cursor 176,77",
                                                     "menuA"}));
    EXPECT_EQ(game.peek(kMenuA + lay::kMenuAMark), 0u);
    frame_a();  // closed: the hint again
    EXPECT_EQ(game.shown(help), "<52> Close  SELECT: SETTINGS");
}

TEST_F(SettingsPageTest, ScrollingKeepsTheCursorOnTheThirdRow) {
    make_menu_a(6);
    install();
    frame_a({lay::kButtonOpen});
    struct Case {
        uint32_t cursor;
        std::string row0;
        std::string row5;
        uint32_t y;
    };
    // Six rows, 14 pixels apart from y 49. The cursor stays on the third row where it can: at
    // cursor 10 the rows show entries 8–13. At cursor 1 it sits on the second row, and at cursor
    // 60 the rows show 55–60 with the cursor on the last row, 49 + 5 × 14.
    const Case cases[] = {
        {1, "Preset: Original", "Precise 3D: Off", 49 + 14},
        {10, "Output: Nearest", "Scaling: Fit", 49 + 28},
        {60, "Fast Forward: 4X", "Text Speed: Normal", 49 + 70},
    };
    for (const Case& c : cases) {
        game.poke(kMenuA + lay::kMenuACursor, c.cursor);
        frame_a();
        EXPECT_EQ(game.shown(items_a[0]), c.row0) << c.cursor;
        EXPECT_EQ(game.shown(items_a[5]), c.row5) << c.cursor;
        EXPECT_EQ(game.peek(cursor_a + lay::kCursorY), c.y) << c.cursor;
        EXPECT_EQ(game.peek(cursor_a + lay::kCursorX), 176u);
    }
}

TEST_F(SettingsPageTest, IdlePageMakesNoCalls) {
    make_menu_a(4);
    install();
    frame_a({lay::kButtonOpen});
    frame_a();
    take_log();
    for (int i = 0; i < 3; ++i) {
        frame_a();
        // Nothing changed, so nothing is redrawn.
        EXPECT_EQ(take_log(), (std::vector<std::string>{"menuA"}));
    }
}

TEST_F(SettingsPageTest, CaptureInProgressIgnoresEveryButton) {
    make_menu_a(4);
    install();
    frame_a({lay::kButtonOpen});
    game.poke(kMenuA + lay::kMenuACursor, 34);  // Up binding
    frame_a();
    take_log();
    frame_a({lay::kButtonActivate});
    // Activate on a binding row starts a capture of that row's action, 0 for Up.
    EXPECT_EQ(controls.captures, std::vector<uint8_t>{0});
    controls.capture = 0x100;
    take_log();
    // While `capture_state` reports a running capture, Close, Down and Open do nothing but are
    // still taken from the press mask. The help window and the row show the capture prompt.
    frame_a({lay::kButtonClose, lay::kButtonDown, lay::kButtonOpen});
    const std::vector<std::string> log = take_log();
    EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.rfind("cue", 0) == 0; }));
    EXPECT_EQ(game.peek(kMenuA + lay::kMenuAMark), lay::kOpenMark);
    EXPECT_EQ(game.peek(kMenuA + lay::kMenuACursor), 34u);
    EXPECT_EQ(game.peek(lay::kPressMask, 2), 0u);
    EXPECT_EQ(game.shown(help), "Press key - Esc cancels");
    EXPECT_EQ(game.shown(items_a[2]), "Up: Press key");
}

TEST_F(SettingsPageTest, ActivatingWithoutControlsOnlyCues) {
    make_menu_a(4);
    page = SettingsPage::install(*machine, *store, nullptr);
    frame_a({lay::kButtonOpen});
    game.poke(kMenuA + lay::kMenuACursor, 40);
    frame_a();
    take_log();
    frame_a({lay::kButtonActivate});
    // Without a controls host, activating a binding only cues, and nothing is queued.
    EXPECT_EQ(take_log(), (std::vector<std::string>{"cue 8004503C", "menuA"}));
    EXPECT_TRUE(page->model.pending.empty());
}

TEST_F(SettingsPageTest, ChangesOfOneFrameReachTheStoreInOrderAndAreSavedOnce) {
    make_menu_a(4);
    install();
    frame_a({lay::kButtonOpen});
    game.poke(kMenuA + lay::kMenuACursor, 27);  // Volume 100
    frame_a({lay::kButtonLeft});
    // Each press queues a change and redraws from it at once; the store keeps 100 until `tick`.
    EXPECT_EQ(game.shown(items_a[2]), "Volume: 90");  // shown before the store has it
    frame_a({lay::kButtonLeft});
    EXPECT_EQ(page->model.pending, (Changes{{"audio.volume", "90"}, {"audio.volume", "80"}}));
    EXPECT_EQ(store->effective.audio.volume, 100);

    // `tick` applies the queue in order and saves once.
    page->tick();
    EXPECT_TRUE(page->model.pending.empty());
    EXPECT_EQ(store->effective.audio.volume, 80);
    EXPECT_EQ(store->file.audio.volume, 80);
    std::ifstream file(dir / "settings.toml");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("volume = 80"), std::string::npos);

    std::filesystem::remove(dir / "settings.toml");
    page->tick();  // nothing pending: no file
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.toml"));
}

TEST_F(SettingsPageTest, ASaveThatFailsIsShownOnceAndTheChangeHoldsForTheRun) {
    const std::string old = "[audio]\nvolume = 100\n";
    std::ofstream(dir / "settings.toml") << old;
    std::filesystem::create_directories(dir / "settings.toml.tmp");  // the new file cannot be written
    make_menu_a(4);
    install();
    std::vector<std::string> shown;
    page->message_sink = [&shown](const std::string& text) { shown.push_back(text); };
    frame_a({lay::kButtonOpen});
    game.poke(kMenuA + lay::kMenuACursor, 27);  // Volume 100
    for (int i = 0; i < 2; ++i) {
        frame_a({lay::kButtonLeft});
        page->tick();
    }
    EXPECT_EQ(store->effective.audio.volume, 80);
    // Two failed saves give one message. The store keeps the new volume and the old file is left
    // as it was, because the write goes to settings.toml.tmp.
    EXPECT_EQ(shown, std::vector<std::string>{"settings: cannot write " + (dir / "settings.toml.tmp").string() +
                                              ": Is a directory"});
    std::ifstream file(dir / "settings.toml");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), old);
}

TEST_F(SettingsPageTest, ResolutionAndResetAppendEveryChange) {
    make_menu_a(4);
    MonitorList monitors;
    // The fields are name, usable width and height, desktop mode, and modes.
    monitors.monitors.push_back({"Mon", 1920, 1080, {1920, 1080, 6000}, {{1920, 1080, 6000}, {1280, 720, 6000}}});
    install();
    page->model.monitors = &monitors;
    store->set("graphics.display_mode", "exclusive");
    frame_a({lay::kButtonOpen});
    game.poke(kMenuA + lay::kMenuACursor, 17);  // Res
    frame_a({lay::kButtonLeft});
    // Left from the desktop mode goes to 1280x720 and queues width, height and refresh; the row
    // shows the mode alone.
    EXPECT_EQ(page->model.pending, (Changes{{"graphics.fullscreen_width", "1280"},
                                            {"graphics.fullscreen_height", "720"},
                                            {"graphics.fullscreen_refresh", "6000"}}));
    EXPECT_EQ(game.shown(items_a[2]), "1280x720 60Hz");
    page->tick();
    game.poke(kMenuA + lay::kMenuACursor, 54);  // Reset Controls
    frame_a({lay::kButtonActivate});
    // Reset Controls queues all 24 defaults.
    EXPECT_EQ(page->model.pending, control_defaults());
}

TEST_F(SettingsPageTest, FieldMenuOpensItsOwnWindows) {
    make_menu_b();
    install();
    frame_b();
    // Before opening, the field menu gets a hint window at 100,8, created after the game's update
    // and drawn before the game's frame work.
    EXPECT_EQ(take_log(), (std::vector<std::string>{"field", "create text 100,8", "layout w1", "text w1 SELECT: SETTINGS"}));
    next_frame();
    EXPECT_EQ(take_log(), (std::vector<std::string>{"draw w1", "frame"}));

    frame_b({lay::kButtonOpen});
    const std::vector<std::string> log = take_log();
    // Opening makes, in order, a header, five rows 14 apart from y 49, a cursor 13 to their left
    // and a panel. The shared counter names them w2–w7, c8 and p9. The page then cues and writes
    // the header.
    const std::vector<std::string> opening = {
        "field",
        "create text 126,19", "layout w2",
        "create text 104,49", "layout w3", "create text 104,63", "layout w4", "create text 104,77", "layout w5",
        "create text 104,91", "layout w6", "create text 104,105", "layout w7",
        "create cursor 91,49", "show c8", "create panel",
        "cue 8004503C", "text w2 Graphics  1 of 26", "layout w2"};
    ASSERT_GE(log.size(), opening.size());
    EXPECT_TRUE(std::equal(opening.begin(), opening.end(), log.begin()));
    EXPECT_TRUE(has(log, "text w7 Texture: Nearest"));
    EXPECT_EQ(game.peek(kMenuB + lay::kMenuBMark), lay::kOpenMark);
    const uint32_t panel = page->field_menu.panel;
    EXPECT_EQ(game.peek(panel + lay::kPanelMode), 2u);
    EXPECT_EQ(game.peek(panel + lay::kPanelFlags), 0x8800u);
    // r4 and the stack pointer are as they were before the call.
    EXPECT_EQ(game.ctx()->r[4], kMenuB);
    EXPECT_EQ(game.ctx()->r[29], kStack);

    // Centred: header and rows at (320 - width) / 2, the cursor 13 further left.
    const uint32_t header = page->field_menu.view.header;
    // The header 'Graphics  1 of 26' has 17 characters, or 68 pixels, so x = 126, the same x it
    // was created at.
    EXPECT_EQ(game.peek(header + lay::kWindowX, 2), (320u - 4 * 17) / 2);
    const uint32_t text_x = page->field_menu.view.text_x;
    const uint32_t row_x = game.peek(page->field_menu.view.rows[0] + lay::kWindowX, 2);
    EXPECT_EQ(row_x, (320u - 4 * 19) / 2);  // the widest row: F9 Preset: Enhanced
    // With rows at 122, the cursor sits at 109; at creation the rows were at 104 and the cursor at
    // 91.
    EXPECT_EQ(text_x, row_x - 13);
    EXPECT_EQ(game.peek(page->field_menu.view.cursor + lay::kCursorX), text_x);

    // While open the field menu's own update does not run; the page's
    // windows are drawn once per frame.
    frame_b();
    EXPECT_EQ(take_log(), (std::vector<std::string>{}));
    next_frame();
    // A second hook call in the same frame adds only 'frame', and the hint w1 is not drawn while
    // the page is open.
    machine->lookup(lay::kFrameHook)(game.ctx());
    EXPECT_EQ(take_log(), (std::vector<std::string>{"draw w2", "draw w3", "draw w4", "draw w5", "draw w6", "draw w7",
                                                     "draw c8", "draw p9", "frame", "frame"}));

    frame_b({lay::kButtonClose});
    // Closing hands the field menu back: on the next frame its own update runs again.
    EXPECT_EQ(take_log(), (std::vector<std::string>{"cue 800450BD"}));
    EXPECT_EQ(game.peek(kMenuB + lay::kMenuBMark), 0u);
    frame_b();
    EXPECT_EQ(take_log(), (std::vector<std::string>{"field"}));
}

TEST_F(SettingsPageTest, FieldMenuForgetsItsWindowsWhenTheSceneChanges) {
    make_menu_b();
    install();
    frame_b({lay::kButtonOpen});
    const uint32_t header = page->field_menu.view.header;
    ASSERT_NE(header, 0u);
    // After a scene change, the next frame hook drops the header, hint and menu.
    game.poke(lay::kSceneWord, 3);
    next_frame();
    EXPECT_EQ(page->field_menu.view.header, 0u);
    EXPECT_EQ(page->field_menu.hint, 0u);
    EXPECT_EQ(page->field_menu.menu, 0u);
    frame_b();  // another scene: the game's function alone
    game.poke(lay::kSceneWord, lay::kFieldScene);
    game.poke(kMenuB + lay::kMenuBMark, 0);
    take_log();
    frame_b({lay::kButtonOpen});
    // A fresh header is created at a new address.
    EXPECT_TRUE(has(take_log(), "create text 126,19"));
    EXPECT_NE(page->field_menu.view.header, header);
}

TEST_F(SettingsPageTest, FieldMenuWithAnotherGuardWordIsLeftAlone) {
    make_menu_b();
    install();
    // With any other guard word, the page neither takes the opening nor sets the mark.
    game.poke(lay::kFieldMenuGuard, 0x10650018);
    frame_b({lay::kButtonOpen});
    EXPECT_EQ(take_log(), (std::vector<std::string>{"field"}));
    EXPECT_EQ(game.peek(kMenuB + lay::kMenuBMark), 0u);
}

TEST_F(SettingsPageTest, RemovedOverridesGiveTheGameItsFunctionsBack) {
    install();
    page.reset();
    // Destroying the page puts the recording functions back in the lookup table.
    EXPECT_EQ(machine->lookup(lay::kMenuUpdateA), &fn_menu_a);
    EXPECT_EQ(machine->lookup(lay::kFieldMenuUpdate), &fn_field);
    EXPECT_EQ(machine->lookup(lay::kFrameHook), &fn_frame);
}

// --- Mends ---

TEST_F(SettingsPageTest, CursorFromGuestMemoryIsClampedBothWays) {
    make_menu_a(4);
    install();
    frame_a({lay::kButtonOpen});
    // Stored values past 60, read as unsigned, all become 60, and Down from them wraps to 0.
    for (uint32_t stored : {61u, 0xFFFFFFFFu, 0x80000000u}) {
        game.poke(kMenuA + lay::kMenuACursor, stored);
        frame_a();
        EXPECT_EQ(game.peek(kMenuA + lay::kMenuACursor), 60u) << stored;
        EXPECT_EQ(game.shown(help), "Gameplay  6 of 6") << stored;
        game.poke(kMenuA + lay::kMenuACursor, stored);
        frame_a({lay::kButtonDown});
        EXPECT_EQ(game.peek(kMenuA + lay::kMenuACursor), 0u) << stored;
    }
    // draw_page alone clamps too.
    MenuView view = read_menu_view(game.ctx(), kListA, 4);
    // Four rows ending at 60 start at 57.
    draw_page(game.ctx(), page->model, view, 0xFFFFFFF0u);
    EXPECT_EQ(game.shown(help), "Gameplay  6 of 6");
    EXPECT_EQ(view.first, 57);
}

TEST_F(SettingsPageTest, WindowZeroIsNeverCalled) {
    make_menu_a(4);
    // The help window, item1 and the cursor are 0 here.
    game.poke(kListA + lay::kListHelp, 0);
    game.poke(kListA + lay::kListItems + 4, 0);
    game.poke(kListA + lay::kListCursor, 0);
    install();
    // A call through address 0 would end in the fatal hook, which throws.
    EXPECT_NO_THROW({
        frame_a({lay::kButtonOpen});
        frame_a({lay::kButtonDown});
        frame_a({lay::kButtonClose});
    });
    EXPECT_EQ(game.peek(kMenuA + lay::kMenuAMark), 0u);
    // item0 was restored, which clears its text.
    EXPECT_EQ(game.shown(items_a[0]), "<none>");  // given back
}

TEST_F(SettingsPageTest, FieldMenuRetriesWhenAWindowCannotBeMade) {
    make_menu_b();
    install();
    game.fail_create = true;
    // The failed creation throws nothing, the page stays shut and no header is remembered; the
    // next open tries again.
    EXPECT_NO_THROW(frame_b({lay::kButtonOpen}));
    EXPECT_EQ(game.peek(kMenuB + lay::kMenuBMark), 0u);
    EXPECT_EQ(page->field_menu.view.header, 0u);
    next_frame();
    game.fail_create = false;
    take_log();
    frame_b({lay::kButtonOpen});
    EXPECT_TRUE(has(take_log(), "create text 126,19"));
    EXPECT_EQ(game.peek(kMenuB + lay::kMenuBMark), lay::kOpenMark);
}

TEST_F(SettingsPageTest, LoadedStateForgetsRememberedWindows) {
    make_menu_b();
    install();
    frame_b({lay::kButtonOpen});
    frame_b({lay::kButtonClose});
    const MenuView old = page->field_menu.view;
    const uint32_t old_hint = page->field_menu.hint;
    ASSERT_NE(old.header, 0u);
    // After the load those addresses hold other live windows of the game.
    ++machine->restores;
    // Bumping `restores` marks a loaded state; the windows are made anew, and no log line may name
    // an old one.
    take_log();
    next_frame();
    frame_b();
    frame_b({lay::kButtonOpen});
    const std::vector<std::string> log = take_log();
    for (const std::string& line : log) {
        std::istringstream words(line);
        for (std::string word; words >> word;)
            for (uint32_t stale : {old.header, old_hint, old.rows[0], old.cursor})
                EXPECT_NE(word, game.name(stale)) << line;
    }
    EXPECT_TRUE(has(log, "create text 100,8"));
    EXPECT_TRUE(has(log, "create text 126,19"));
    EXPECT_EQ(game.peek(kMenuB + lay::kMenuBMark), lay::kOpenMark);
}

TEST_F(SettingsPageTest, FrameWorkInsideAGameCallLosesNoChange) {
    make_menu_a(4);
    install();
    frame_a({lay::kButtonOpen});
    // A vertical blank inside the cue runs the frame's tick.
    game.on_cue = [&] { page->tick(); };
    // Reset Controls while the deadzone is 40.
    game.poke(kMenuA + lay::kMenuACursor, 54);  // Reset Controls
    store->set("controls.deadzone", "40");
    frame_a({lay::kButtonActivate});
    // The reset reaches the store even though `tick` ran inside its cue.
    EXPECT_EQ(store->effective.controls.deadzone, 25);
    game.poke(kMenuA + lay::kMenuACursor, 17);  // Res, windowed 1280x960
    frame_a({lay::kButtonRight});
    frame_a({lay::kButtonRight});
    EXPECT_TRUE(page->model.pending.empty());
    // Two Right steps from 1280x960 reach 1600x900, with nothing left pending, even though `tick`
    // ran in the middle of each step.
    EXPECT_EQ(store->effective.graphics.window_width, 1600);
    EXPECT_EQ(store->effective.graphics.window_height, 900);
    EXPECT_EQ(game.shown(items_a[2]), "Res: 1600x900");
}

}  // namespace
