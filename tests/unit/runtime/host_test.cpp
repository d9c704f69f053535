// The host object: why creation fails, and (with a small hand-written game
// module built by the system C compiler) the run statuses, the clean-up after
// every kind of run end, the memory-card files and the trace hooks.
#include "runtime/host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/platform.h"
#include "runtime/bios.h"
#include "runtime/card_image.h"
#include "runtime/machine.h"
#include "tests/support/disc_maker.h"
#include "tests/support/psx_exe_writer.h"

namespace fs = std::filesystem;
using zr4::host::Config;
using zr4::host::Host;
using zr4::host::RunResult;
using zr4test::TempDir;

namespace {

// The boot executable's load address and start, and the address of the only function in the fake
// module, which spells the same value as 0x80010000u in its source.
constexpr uint32_t kEntry = 0x80010000;

// What the fake game does, chosen by the first word of the boot executable's
// text (the module reads it from guest memory at the entry address).
enum GuestMode : uint32_t {
    // These values must stay equal to the case labels in guest_entry, because boot_exe writes them
    // as the first text word, which the module switches on.
    kPrintAndReturn = 0,  // console line "hello host", then return
    kSpin = 1,            // loop forever with event checks
    kBreak = 2,           // BREAK at 0x80010010
    kAccesses = 3,        // unmapped and traced I/O accesses, then return
};

// A game module in C: one segment whose only function sits at the entry.
constexpr char kFakeModuleSource[] = R"(
#include "zr4/recomp.h"

static void guest_entry(RecompContext* ctx);

static const RecompFuncEntry funcs[] = {{0x80010000u, guest_entry}};
const RecompSegment zr4_segments[] = {
    {"main", 0x80010000u, 0x1000u, 0u, funcs, 1u, NULL, 0u, NULL, 0u, 0u, NULL, 0u, NULL}};
const uint32_t zr4_segment_count = 1;
const char zr4_module_build_id[] = "hosttest";

static void say(RecompContext* ctx, const char* text) {
    uint32_t n = 0;
    for (; text[n]; ++n) zr4_write8(ctx, 0x80020000u + n, (uint8_t)text[n]);
    ctx->r[4] = 1;
    ctx->r[5] = 0x80020000u;
    ctx->r[6] = n;
    ctx->r[9] = 0x35;
    zr4_bios_call(ctx, 0xB0, 0x35);
}

static void guest_entry(RecompContext* ctx) {
    switch (zr4_read32(ctx, 0x80010000u)) {
    case 0:
        say(ctx, "hello host\n");
        return;
    case 1:
        for (;;) {
            ctx->cycles += 1000;
            ZR4_CHECK_EVENTS(ctx, 0x80010008u);
        }
    case 2:
        zr4_break(ctx, 0x80010010u);
        return;
    case 3:
        zr4_write32(ctx, 0xBFA00000u, 7);
        zr4_write16(ctx, 0xBFA00000u, 9);
        (void)zr4_read32(ctx, 0xBFA00010u);
        (void)zr4_read32(ctx, 0xBF801074u);
        zr4_write32(ctx, 0xBF801074u, 0x5);
        return;
    }
}
)";

// A loadable library that is not a game module.
constexpr char kPlainLibrarySource[] = "int zr4_something_else(void) { return 1; }\n";

// Builds a shared library with the system compiler through run_program and returns true only on
// exit status zero; the compiler output goes to log for the assertion message. With with_entry,
// the toolchain's module_entry.c is linked in as well. The plain library is built without it to
// reach the "is not a game module" failure.
bool compile_library(const fs::path& source, const fs::path& output, bool with_entry, std::string& log) {
    // -fexceptions gives the C code unwind tables, so StopRun or another exception thrown from a
    // frame callback while the guest spins in C can unwind through the module's frames.
    std::vector<std::string> argv = {"cc", "-shared", "-fPIC", "-fexceptions", "-O1",
                                     "-I" + std::string(ZR4_TEST_SOURCE_DIR) + "/toolchain/include",
                                     "-o", output.string(), source.string()};
    if (with_entry) argv.push_back(std::string(ZR4_TEST_SOURCE_DIR) + "/toolchain/module/module_entry.c");
    return zr4test::run_program(argv, &log) == 0;
}

// A 2048-byte text of zeros whose first little-endian word is the mode, loaded and started at
// kEntry. For example, mode 2 gives the bytes 02 00 00 00, so zr4_read32 at 0x80010000 returns 2
// and the guest takes the BREAK case.
std::vector<uint8_t> boot_exe(uint32_t mode) {
    zr4test::PsxExeLayout layout;
    layout.pc = kEntry;
    layout.text_addr = kEntry;
    std::vector<uint8_t> text(2048, 0);
    zr4test::put_le32(text.data(), mode);
    return zr4test::make_psx_exe(layout, text);
}

// A disc image from a list of (path, bytes); returns the cue sheet's path.
fs::path make_disc(const fs::path& dir, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files) {
    // SYSTEM.CNF names SLUS_099.17 as the boot file, so the creation checks look for that name at
    // the disc's root.
    const fs::path root = dir / "tree";
    fs::create_directories(root);
    zr4test::write_text(root / "SYSTEM.CNF", "BOOT = cdrom:\\SLUS_099.17;1\r\n");
    for (const auto& [path, bytes] : files) {
        fs::create_directories((root / path).parent_path());
        zr4test::write_file(root / path, bytes);
    }
    std::string error;
    // A failed image build is reported but does not stop the test, so the cue path is returned
    // either way.
    EXPECT_TRUE(zr4test::make_disc(root, dir / "game.bin", error)) << error;
    return dir / "game.cue";
}

// Points the user-data folder into a temporary folder for the test's life.
class UserDataScope {
public:
    // Saves the current APPDATA, if there is one, and points it at dir, which is where
    // card_folder() expects the host's memcards folder. Uses the POSIX setenv and unsetenv.
    explicit UserDataScope(const fs::path& dir) {
        if (const char* old = std::getenv("APPDATA")) old_ = old;
        setenv("APPDATA", dir.c_str(), 1);
    }
    // Restores the saved value, or removes the variable if it was unset before, so no test's
    // folder leaks into the next.
    ~UserDataScope() {
        if (old_) {
            setenv("APPDATA", old_->c_str(), 1);
        } else {
            unsetenv("APPDATA");
        }
    }

private:
    // Empty when APPDATA was unset at construction, which tells the destructor to unset rather
    // than restore.
    std::optional<std::string> old_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Creation failures, in the order the checks run.

class HostCreateTest : public ::testing::Test {
protected:
    // The plain library is compiled once for the whole suite and kept in a heap TempDir, because
    // suite-level state must be static.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        std::string log;
        zr4test::write_text(*dir_ / "plain.c", kPlainLibrarySource);
        ASSERT_TRUE(compile_library(*dir_ / "plain.c", *dir_ / "plain.so", false, log)) << log;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
};
TempDir* HostCreateTest::dir_ = nullptr;

// Every case fails, and only the first failing check's message may appear. A missing disc wins
// even with no module named, and a bad disc wins over the module "x.so", which does not exist. So
// the disc is checked before the module, and the module's load before its entry point.
TEST_F(HostCreateTest, FailuresReportOneMessageInCheckOrder) {
    TempDir dir;
    UserDataScope user_data(dir / "appdata");
    const fs::path good = make_disc(dir / "good", {{"SLUS_099.17", boot_exe(kPrintAndReturn)}});
    const fs::path no_exe = make_disc(dir / "noexe", {{"OTHER.BIN", boot_exe(kPrintAndReturn)}});
    const fs::path nested = make_disc(dir / "nested", {{"DATA/SLUS_099.17", boot_exe(kPrintAndReturn)}});
    const fs::path empty_exe = make_disc(dir / "emptyexe", {{"SLUS_099.17", {}}});
    const fs::path missing = dir / "missing.cue";
    // A text file with a library's name, to get past the existence check and fail at loading.
    const fs::path not_a_library = dir / "module.so";
    zr4test::write_text(not_a_library, "this is not a shared library\n");
    const fs::path plain = *dir_ / "plain.so";

    struct Case {
        const char* name;
        fs::path disc;
        std::string module;
        std::string expected;
    };
    // The disc layouts test the boot file's lookup: it is not found under another name, not found
    // in a subfolder, and not accepted as an empty file.
    const std::vector<Case> cases = {
        {"missing disc", missing, "x.so", "cannot open disc image " + missing.string()},
        {"missing disc and no module", missing, "", "cannot open disc image " + missing.string()},
        {"no boot executable", no_exe, "", "SLUS_099.17 not found on disc"},
        {"boot executable only in a subfolder", nested, "x.so", "SLUS_099.17 not found on disc"},
        {"empty boot executable", empty_exe, "x.so", "SLUS_099.17 not found on disc"},
        {"no module", good, "", "no game module: this build has no recompiled code linked in"},
        {"module file is not a library", good, not_a_library.string(),
         "cannot load game module " + not_a_library.string()},
        {"library without the entry point", good, plain.string(), plain.string() + " is not a game module"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        config.disc_path = c.disc.string();
        config.module_path = c.module;
        // Mode 0 is the mode that creates slot1.mcd on a fresh folder, so the final check that
        // appdata does not exist means something.
        config.card_mode = 0;
        // Preset text proves that create replaces the message rather than appending to it.
        std::string error = "previous text";
        EXPECT_EQ(Host::create(config, error), nullptr);
        EXPECT_EQ(error, c.expected);
    }
    // No failed creation got as far as the memory cards.
    EXPECT_FALSE(fs::exists(dir / "appdata"));
}

// ---------------------------------------------------------------------------
// Hosts over the fake game module.

class HostRunTest : public ::testing::Test {
protected:
    // The fake module is compiled once with the entry source linked in, and every host in the
    // suite loads that same fake.so.
    static void SetUpTestSuite() {
        module_dir_ = new TempDir();
        std::string log;
        zr4test::write_text(*module_dir_ / "fake.c", kFakeModuleSource);
        ASSERT_TRUE(compile_library(*module_dir_ / "fake.c", *module_dir_ / "fake.so", true, log)) << log;
    }
    static void TearDownTestSuite() {
        delete module_dir_;
        module_dir_ = nullptr;
    }

    // dir_ is a member, so each test gets a fresh folder. TearDown restores APPDATA before dir_
    // itself is destroyed.
    void SetUp() override { user_data_.emplace(dir_ / "appdata"); }
    void TearDown() override { user_data_.reset(); }

    // A host over a disc whose boot executable runs `mode`.
    std::unique_ptr<Host> make_host(uint32_t mode, Config config = Config()) {
        // Each host gets its own disc folder (disc0, disc1, and so on), so tests that make several
        // hosts, such as CardModesOneAndTwo with four, never overwrite an image still in use.
        const fs::path disc_dir = dir_ / ("disc" + std::to_string(disc_count_++));
        config.disc_path = make_disc(disc_dir, {{"SLUS_099.17", boot_exe(mode)}}).string();
        config.module_path = (*module_dir_ / "fake.so").string();
        // Host log lines are collected for count_log and for the tests that compare log_ line by
        // line.
        config.log = [this](const std::string& line) { log_.push_back(line); };
        // A successful create must leave the error text as it was.
        std::string error = "untouched";
        std::unique_ptr<Host> host = Host::create(config, error);
        EXPECT_NE(host, nullptr) << error;
        EXPECT_EQ(error, "untouched");
        return host;
    }

    fs::path card_folder() const { return dir_ / "appdata" / "ZR4Recomp" / "memcards"; }

    // Counts lines equal to line as a whole, not lines that merely contain it.
    int count_log(const std::string& line) const {
        int n = 0;
        for (const std::string& l : log_) n += l == line ? 1 : 0;
        return n;
    }

    static TempDir* module_dir_;
    TempDir dir_;
    std::optional<UserDataScope> user_data_;
    std::vector<std::string> log_;
    int disc_count_ = 0;
};
TempDir* HostRunTest::module_dir_ = nullptr;

// Mode 1 inserts no card. say() stores the text at 0x80020000 and calls kernel B0:35 with fd 1,
// the buffer and the length in r4 to r6. The host hands on_console the line without its trailing
// newline. A returning entry gives status 2 and no message.
TEST_F(HostRunTest, EntryReturningEndsWithStatusTwoAndConsoleLines) {
    Config config;
    config.card_mode = 1;
    auto host = make_host(kPrintAndReturn, config);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->segments.size(), 1u);
    std::vector<std::string> console;
    host->on_console = [&console](const std::string& line) { console.push_back(line); };
    const RunResult result = host->run(nullptr);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(console, std::vector<std::string>{"hello host"});
}

// zr4_break ends the run with status 1, and its message carries the address that the module
// passed. The frame listener is gone afterwards.
TEST_F(HostRunTest, FatalGuestErrorEndsWithStatusOneAndItsMessage) {
    Config config;
    config.card_mode = 1;
    auto host = make_host(kBreak, config);
    ASSERT_TRUE(host);
    const RunResult result = host->run(nullptr);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.message, "BREAK at 0x80010010");
    EXPECT_FALSE(host->machine->video.frame_listener);
}

// The spinning guest adds 1000 cycles and runs an event check each time round, which is how frames
// pass. StopRun thrown from the fifth callback gives status 0 and no message. The frame numbers
// must run on by one with no gaps.
TEST_F(HostRunTest, StopRunFromTheFrameCallbackEndsWithStatusZero) {
    Config config;
    config.card_mode = 1;
    auto host = make_host(kSpin, config);
    ASSERT_TRUE(host);
    std::vector<uint64_t> frames;
    const RunResult result = host->run([&frames](uint64_t frame) {
        frames.push_back(frame);
        if (frames.size() == 5) throw zr4::host::StopRun{};
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.message, "");
    ASSERT_EQ(frames.size(), 5u);
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], frames[i - 1] + 1);
    EXPECT_FALSE(host->machine->video.frame_listener);
}

// An exception that is none of the run's own still gets the after-run clean-up
// (frame listener and fatal hook removed, dirty cards written) and then leaves
// run() unchanged.
TEST_F(HostRunTest, UnexpectedExceptionIsRethrownAfterTheCleanUp) {
    // The default Config leaves card_mode at 0, so slot1.mcd exists and can carry the dirty byte.
    auto host = make_host(kSpin);
    ASSERT_TRUE(host);
    const fs::path card_file = card_folder() / "slot1.mcd";
    ASSERT_TRUE(fs::exists(card_file));
    int frames = 0;
    EXPECT_THROW(host->run([&](uint64_t) {
        if (++frames == 3) {
            // Changing the image and reporting the write makes the card dirty only three frames
            // before the throw, far short of the thirty-frame delay. So the byte can reach the
            // file only through the clean-up when run() ends.
            host->machine->sio.cards[0].image[0x2000] = 0xA5;
            host->machine->sio.card_written(0, 64);
            throw std::runtime_error("shell failure");
        }
    }),
                 std::runtime_error);
    EXPECT_FALSE(host->machine->video.frame_listener);
    EXPECT_EQ(zr4test::read_bytes(card_file)[0x2000], 0xA5);
    // fatal() after the run must take the default path and die with this text, which shows that
    // run() removed its hook. EXPECT_DEATH runs the statement in a child process.
    EXPECT_DEATH(zr4app::fatal("after the run"), "ZR4 FATAL: after the run");
}

// The same check as above, after a run that ended by its entry returning.
TEST_F(HostRunTest, FatalHookIsRemovedAfterANormalRun) {
    Config config;
    config.card_mode = 1;
    auto host = make_host(kPrintAndReturn, config);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->run(nullptr).status, 2);
    EXPECT_DEATH(zr4app::fatal("no hook"), "ZR4 FATAL: no hook");
}

// With nothing in the user folder, mode 0 creates only slot1.mcd: a 0x20000-byte (128 KiB)
// formatted image, logged once. The data pointer comparison holds only because card(0) refers to
// the very buffer the serial port uses. Both write hooks are installed so the guest's writes reach
// the file.
TEST_F(HostRunTest, CardModeZeroCreatesSlotOneOnlyOnAFreshUserFolder) {
    auto host = make_host(kPrintAndReturn);
    ASSERT_TRUE(host);
    const fs::path slot1 = card_folder() / "slot1.mcd";
    ASSERT_TRUE(fs::exists(slot1));
    EXPECT_FALSE(fs::exists(card_folder() / "slot2.mcd"));
    std::vector<uint8_t> bytes = zr4test::read_bytes(slot1);
    ASSERT_EQ(bytes.size(), 0x20000u);
    EXPECT_TRUE(zr4::CardImage(std::span<uint8_t>(bytes)).is_valid());
    EXPECT_EQ(host->card_count(), 1);
    EXPECT_EQ(host->card(0), bytes);
    EXPECT_TRUE(host->card(1).empty());
    EXPECT_EQ(host->machine->sio.cards[0].image.data(), host->card(0).data());
    EXPECT_TRUE(host->machine->sio.cards[1].image.empty());
    EXPECT_EQ(log_, std::vector<std::string>{"memory card 1: " + zr4app::path_to_utf8(slot1)});
    EXPECT_TRUE(host->machine->sio.card_written);
    EXPECT_TRUE(host->bios->card_written);
}

// A slot2.mcd already present is used as it is, with its marker byte. A configured slot-1 file of
// 0x20001 bytes is refused, left unchanged on disk, and slot 1 stays empty. card_count counts only
// inserted cards, here 1. Slot 1's message is logged before slot 2's.
TEST_F(HostRunTest, CardModeZeroUsesAnExistingSecondCardAndRefusesABadFirstOne) {
    fs::create_directories(card_folder());
    std::vector<uint8_t> second(0x20000, 0);
    zr4::CardImage(std::span<uint8_t>(second)).format();
    second[0x4000] = 0x42;
    ASSERT_TRUE(zr4test::write_file(card_folder() / "slot2.mcd", second));
    const fs::path bad = dir_ / "bad.mcd";
    const std::vector<uint8_t> bad_bytes(0x20001, 0x11);
    ASSERT_TRUE(zr4test::write_file(bad, bad_bytes));

    Config config;
    config.card1_path = bad.string();
    auto host = make_host(kPrintAndReturn, config);
    ASSERT_TRUE(host);
    EXPECT_TRUE(host->card(0).empty());
    EXPECT_EQ(host->card(1), second);
    EXPECT_EQ(host->card_count(), 1);
    EXPECT_EQ(zr4test::read_bytes(bad), bad_bytes);
    const std::vector<std::string> expected = {
        "memory card " + bad.string() + " is not a valid 128 KiB image; slot 1 left empty",
        "memory card 2: " + zr4app::path_to_utf8(card_folder() / "slot2.mcd")};
    EXPECT_EQ(log_, expected);
}

// Mode 1 means no cards and no write hooks. Mode 2 takes Config::card_image: exactly 0x20000 bytes
// are used as given, while 0 or 0x1FFFF bytes give a freshly formatted card instead. Neither mode
// installs a write hook, creates a card folder or writes a log line.
TEST_F(HostRunTest, CardModesOneAndTwo) {
    {
        Config config;
        config.card_mode = 1;
        auto host = make_host(kPrintAndReturn, config);
        ASSERT_TRUE(host);
        EXPECT_EQ(host->card_count(), 0);
        EXPECT_FALSE(host->machine->sio.card_written);
        EXPECT_FALSE(host->bios->card_written);
    }
    std::vector<uint8_t> image(0x20000, 0x5A);
    for (size_t size : {size_t{0x20000}, size_t{0}, size_t{0x1FFFF}}) {
        SCOPED_TRACE(size);
        Config config;
        config.card_mode = 2;
        config.card_image.assign(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(size));
        auto host = make_host(kPrintAndReturn, config);
        ASSERT_TRUE(host);
        EXPECT_EQ(host->card_count(), 1);
        std::vector<uint8_t> card = host->card(0);
        if (size == 0x20000) {
            EXPECT_EQ(card, image);
        } else {
            EXPECT_TRUE(zr4::CardImage(std::span<uint8_t>(card)).is_valid());
        }
        EXPECT_FALSE(host->machine->sio.card_written);
    }
    EXPECT_FALSE(fs::exists(card_folder()));
    EXPECT_TRUE(log_.empty());
}

// The file is written on the 30th frame after the guest's last write to the
// card, and every further write starts the count again.
TEST_F(HostRunTest, CardIsWrittenThirtyFramesAfterTheLastWrite) {
    auto host = make_host(kSpin);
    ASSERT_TRUE(host);
    const fs::path card_file = card_folder() / "slot1.mcd";
    // The file's byte at 0x2000 as seen by each frame's callback.
    std::vector<uint8_t> seen;
    int frame = 0;
    const RunResult result = host->run([&](uint64_t) {
        ++frame;
        // The file is read before this frame's own write, so seen holds what was on disk as each
        // callback began.
        seen.push_back(zr4test::read_bytes(card_file).at(0x2000));
        if (frame == 1 || frame == 40 || frame == 50) {
            // A guest write: change the image, tell the host.
            host->machine->sio.cards[0].image[0x2000] = static_cast<uint8_t>(frame);
            if (frame == 50) {
                host->bios->card_written(0);
            } else {
                // Frames 1 and 40 report through the serial port and frame 50 through the kernel,
                // so both paths must restart the count.
                host->machine->sio.card_written(0, 64);
            }
        }
        if (frame == 100) throw zr4::host::StopRun{};
    });
    EXPECT_EQ(result.status, 0);
    std::vector<std::pair<int, int>> written_at;  // (frame, new byte)
    // seen[0] belongs to frame 1, so index i is frame i + 1. A change first seen at index 30 is
    // therefore the frame-31 write. The value 40 never reaches the file, because frame 50's write
    // comes before frame 70.
    for (size_t i = 1; i < seen.size(); ++i) {
        if (seen[i] != seen[i - 1]) written_at.emplace_back(static_cast<int>(i) + 1, seen[i]);
    }
    // Written at frame 31 after the write at frame 1; the writes at 40 and 50
    // (the second restarting the count) give one write at frame 80.
    EXPECT_EQ(written_at, (std::vector<std::pair<int, int>>{{31, 1}, {80, 50}}));
}

// Dirty at frame 2 and stopped at frame 5, long before thirty frames pass. The byte is on disk
// only because the end of the run writes dirty cards.
TEST_F(HostRunTest, DirtyCardIsWrittenWhenTheRunEnds) {
    auto host = make_host(kSpin);
    ASSERT_TRUE(host);
    const fs::path card_file = card_folder() / "slot1.mcd";
    int frame = 0;
    host->run([&](uint64_t) {
        if (++frame == 2) {
            host->machine->sio.cards[0].image[0x2000] = 0x77;
            host->machine->sio.card_written(0, 64);
        }
        if (frame == 5) throw zr4::host::StopRun{};
    });
    EXPECT_EQ(zr4test::read_bytes(card_file).at(0x2000), 0x77);
}

// The window 0x1F801070 to 0x1F801078 covers the guest's 0xBF801074 accesses, which are logged by
// their 0x1F... address. 0xBFA00000 is written twice, with 32 and 16 bits, yet gives one line,
// because unmapped accesses are logged once per address. So there are exactly two unmapped lines.
TEST_F(HostRunTest, UnmappedAccessesAreLoggedOncePerAddressAndIoIsTraced) {
    Config config;
    config.card_mode = 1;
    config.trace_io_lo = 0x1F801070;
    config.trace_io_hi = 0x1F801078;
    auto host = make_host(kAccesses, config);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->run(nullptr).status, 2);
    EXPECT_EQ(count_log("unmapped W32 1FA00000 = 7"), 1);
    EXPECT_EQ(count_log("unmapped R32 1FA00010"), 1);
    int unmapped = 0;
    int reads = 0;
    int writes = 0;
    for (const std::string& line : log_) {
        unmapped += line.rfind("unmapped ", 0) == 0 ? 1 : 0;
        // A traced read's line must also carry the " @" part, as the write's line does.
        reads += line.rfind("io R32 1F801074 -> ", 0) == 0 && line.find(" @") != std::string::npos ? 1 : 0;
        writes += line.rfind("io W32 1F801074 <- 00000005 @", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(unmapped, 2);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(writes, 1);
}

// Only a window start is set, so no bus watch hook is installed and the run writes no "io " line.
TEST_F(HostRunTest, IoTraceNeedsAWindowEnd) {
    Config config;
    config.card_mode = 1;
    config.trace_io_lo = 0x1F801070;
    auto host = make_host(kAccesses, config);
    ASSERT_TRUE(host);
    EXPECT_FALSE(host->machine->bus.watch_hook);
    EXPECT_EQ(host->run(nullptr).status, 2);
    for (const std::string& line : log_) EXPECT_NE(line.rfind("io ", 0), 0u) << line;
}

TEST_F(HostRunTest, WorkerStartsOnceAndIsJoinedByTheDestructor) {
    Config config;
    config.card_mode = 1;
    auto host = make_host(kPrintAndReturn, config);
    ASSERT_TRUE(host);
    // The second start() call must not start another worker. Resetting the host afterwards must
    // return, which needs the worker joined in the destructor.
    host->start();
    host->start();
    EXPECT_EQ(host->run(nullptr).status, 2);
    host.reset();
}
