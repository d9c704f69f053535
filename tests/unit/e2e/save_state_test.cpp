// End to end: save states of running guest programs, through the headless
// test driver. A state is taken while the game runs (captured at a safe point,
// encoded on the host's worker thread against the disc index), written to a
// file, and loaded into a fresh run or into the running game.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>

#include "disc/disc.h"
#include "disc/iso9660.h"
#include "disc/state_codec.h"
#include "runtime/state_io.h"
#include "tests/support/disc_maker.h"

namespace {

namespace fs = std::filesystem;

const std::string kGuest = ZR4_TEST_GUEST_DIR;
const std::string kHostrun = std::string(ZR4_TEST_BINARY_DIR) + "/tests/support/zr4-hostrun";
constexpr size_t kContainerHeader = 40;

struct HostRun {
    int status = -1;
    std::vector<std::string> lines;

    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    // Lines that start with the prefix, without it.
    std::vector<std::string> with(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
        return out;
    }
    std::vector<std::string> game() const { return with("[game] "); }
    std::string dump() const {
        std::string out;
        for (size_t i = 0; i < lines.size() && i < 40; ++i) out += lines[i] + "\n";
        return out;
    }
};

std::string disc_of(const std::string& program) { return kGuest + "/" + program + "/" + program + ".cue"; }
std::string module_of(const std::string& program) {
    return kGuest + "/" + program + "/module/zr4game-00000000deadbeef.so";
}

// A run whose game stops getting frames (a loaded state that stopped its
// clock) would never reach its frame limit: it ends after a minute instead.
HostRun hostrun(const std::string& disc, const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"timeout", "60", kHostrun, disc, module_of(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    HostRun r;
    r.status = zr4test::run_program(argv, &out);
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) r.lines.push_back(line);
    return r;
}

HostRun tick(const std::vector<std::string>& args) { return hostrun(disc_of("tick"), "tick", args); }

// The number of the last "tick N" line printed before the first capture.
int tick_before_capture(const HostRun& r) {
    int last = -1;
    for (const auto& l : r.lines) {
        if (l.rfind("save state: captured ", 0) == 0) return last;
        if (l.rfind("[game] tick ", 0) == 0) last = std::stoi(l.substr(12));
    }
    return -1;
}

// The game lines after the given line.
std::vector<std::string> game_after(const HostRun& r, const std::string& marker) {
    std::vector<std::string> out;
    auto it = std::find(r.lines.begin(), r.lines.end(), marker);
    if (it == r.lines.end()) return out;
    for (++it; it != r.lines.end(); ++it)
        if (it->rfind("[game] ", 0) == 0) out.push_back(it->substr(7));
    return out;
}

// Every game line is "tick N" with N counting up by one from `first`.
void expect_counting(const std::vector<std::string>& game, int first) {
    ASSERT_FALSE(game.empty());
    for (size_t i = 0; i < game.size(); ++i) {
        ASSERT_EQ(game[i], "tick " + std::to_string(first + static_cast<int>(i))) << "line " << i;
    }
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint64_t le64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

// The disc's user data as one stream, read the way the host reads it.
class ImageStream final : public zr4::DiscStream {
public:
    explicit ImageStream(const fs::path& cue) : disc_(psxdisc::Disc::open(cue)) {}
    bool ok() const { return disc_.has_value(); }
    uint64_t size() override { return uint64_t{disc_->sector_count} * psxdisc::kDataSectorSize; }
    bool read(uint64_t offset, uint8_t* data, uint64_t length) override {
        if (offset > size() || length > size() - offset) return false;
        uint8_t sector[psxdisc::kRawSectorSize];
        while (length > 0) {
            if (!disc_->read_raw_sector(static_cast<uint32_t>(offset / 2048), sector)) return false;
            const uint64_t n = std::min<uint64_t>(2048 - offset % 2048, length);
            std::memcpy(data, sector + psxdisc::kUserDataOffset + offset % 2048, n);
            offset += n;
            data += n;
            length -= n;
        }
        return true;
    }

private:
    std::optional<psxdisc::Disc> disc_;
};

// A state of `tick` whose video timing epoch lies 2^44 cycles past its clock,
// in a plain container: the snapshot decoded against the disc, the epoch
// (after the mode, interlace flag and dot divider) moved, and wrapped again.
std::vector<uint8_t> with_epoch_far_ahead(const std::vector<uint8_t>& saved) {
    const uint64_t identity = le64(saved, 12);
    zr4::StateContainerInfo info;
    const std::vector<uint8_t> ops = zr4::read_state_container(saved, identity, info);
    ImageStream disc(disc_of("tick"));
    std::vector<uint8_t> raw;
    std::string error;
    EXPECT_TRUE(disc.ok() && zr4::decode_with_disc(disc, ops, info.raw_size, raw, error)) << error;
    // Top-level sections: tag, version, length, then the contents.
    size_t at = 0;
    while (at + 12 <= raw.size() && std::memcmp(raw.data() + at, "VTIM", 4) != 0) at += 12 + le32(raw, at + 8);
    EXPECT_LT(at + 12 + 17, raw.size()) << "no VTIM section";
    if (at + 12 + 17 > raw.size()) return {};
    const size_t epoch_at = at + 12 + 4 + 1 + 4;
    const uint64_t epoch = le64(raw, epoch_at) + (uint64_t{1} << 44);
    std::memcpy(raw.data() + epoch_at, &epoch, 8);
    zr4::StateContainerInfo plain;
    plain.raw_size = raw.size();
    return zr4::write_state_container(raw, identity, plain);
}

// First sector of the boot executable on a disc image.
uint32_t boot_lba(const fs::path& cue) {
    std::optional<psxdisc::Disc> disc = psxdisc::Disc::open(cue);
    if (!disc) return 0;
    std::optional<psxdisc::DirRecord> root = psxdisc::read_root_directory(*disc);
    if (!root) return 0;
    for (const auto& f : psxdisc::list_files(*disc, root->lba, root->size, ""))
        if (f.path == "SLUS_099.17") return f.lba;
    return 0;
}

// One state of `tick`, taken at frame 50 in a fresh user-data folder, shared
// by the tests below.
class SaveState : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new zr4test::TempDir();
        first_ = new HostRun(tick({"--frames", "5", "--user-data", user_data(), "--save-at", "50", state_path()}));
        captured_after_ = tick_before_capture(*first_);
    }
    static void TearDownTestSuite() {
        delete first_;
        delete dir_;
        first_ = nullptr;
        dir_ = nullptr;
    }
    static std::string user_data() { return (*dir_ / "userdata").string(); }
    static std::string state_path() { return (*dir_ / "tick50.state").string(); }
    static std::vector<uint8_t> state() { return zr4test::read_bytes(state_path()); }
    static fs::path temp(const std::string& name) { return *dir_ / name; }

    static zr4test::TempDir* dir_;
    static HostRun* first_;
    static int captured_after_;
};

zr4test::TempDir* SaveState::dir_ = nullptr;
HostRun* SaveState::first_ = nullptr;
int SaveState::captured_after_ = -1;

// The save asked for at frame K is taken in that frame: the game waits for
// the vblank inside the kernel, and its first event check after the wait
// takes the state, while "tick K" is being printed.
void expect_taken_at(int captured_after, int frame) {
    EXPECT_GE(captured_after, frame - 1);
    EXPECT_LE(captured_after, frame);
}

TEST_F(SaveState, TickResumesWhereTheSaveWasTakenAndSavesTheSameBytesAgain) {
    ASSERT_EQ(first_->status, 0) << first_->dump();
    ASSERT_TRUE(first_->has("saved: " + state_path())) << first_->dump();
    expect_taken_at(captured_after_, 50);
    const std::vector<uint8_t> saved = state();
    ASSERT_GT(saved.size(), kContainerHeader);
    EXPECT_EQ(std::string(saved.begin(), saved.begin() + 4), "ZR4S");
    // The game ran on while the worker encoded and the file was written.
    expect_counting(first_->game(), 1);

    // A fresh run: the same state at frame 50, and a second one taken in the
    // frame that follows it.
    const std::string again = temp("again50.state").string();
    const std::string next = temp("next.state").string();
    const HostRun fresh =
        tick({"--frames", "5", "--user-data", user_data(), "--save-at", "50", again, "--save-at", "51", next});
    ASSERT_EQ(fresh.status, 0) << fresh.dump();
    EXPECT_EQ(zr4test::read_bytes(again), saved);
    const std::vector<uint8_t> next_bytes = zr4test::read_bytes(next);
    ASSERT_FALSE(next_bytes.empty());
    EXPECT_NE(next_bytes, saved);

    // Loaded into a fresh run: the count goes on after the last line printed
    // before the capture, and a save asked for at once after the load is
    // taken in the next frame, like the second save above, with the same
    // bytes.
    const std::string resumed = temp("resumed.state").string();
    const HostRun loaded =
        tick({"--frames", "5", "--user-data", user_data(), "--load", state_path(), "--save-at", "0", resumed});
    ASSERT_EQ(loaded.status, 0) << loaded.dump();
    EXPECT_TRUE(loaded.has("loaded: " + state_path()));
    expect_counting(loaded.game(), captured_after_ + 1);
    EXPECT_EQ(zr4test::read_bytes(resumed), next_bytes);
}

TEST_F(SaveState, SaveAskedForInTheKernelIsTakenInThatFrameAndTheRunStopsOnTime) {
    const std::string path = temp("tick20.state").string();
    const HostRun r = tick({"--frames", "40", "--user-data", user_data(), "--save-at", "20", path});
    ASSERT_EQ(r.status, 0) << r.dump();
    EXPECT_TRUE(r.has("saved: " + path));
    expect_taken_at(tick_before_capture(r), 20);
    EXPECT_TRUE(r.has("frames: 40")) << r.dump();
    expect_counting(r.game(), 1);
}

TEST_F(SaveState, LoadWhileRunningGoesBackToTheSavedPoint) {
    ASSERT_GE(captured_after_, 49);
    // The load waits for the next safe point; the run goes on long enough
    // after it.
    const int load_at = captured_after_ + 40;
    const HostRun r = tick({"--frames", "6000", "--load-at", std::to_string(load_at), state_path()});
    ASSERT_EQ(r.status, 0) << r.dump();
    ASSERT_TRUE(r.has("loaded: " + state_path())) << r.dump();
    const std::vector<std::string> after = game_after(r, "loaded: " + state_path());
    expect_counting(after, captured_after_ + 1);
    EXPECT_GE(after.size(), 100u);
    // Before the load the run counted on from 1 past the saved point.
    const std::vector<std::string> all = r.game();
    std::vector<std::string> before(all.begin(), all.end() - static_cast<std::ptrdiff_t>(after.size()));
    expect_counting(before, 1);
    EXPECT_GE(before.size(), static_cast<size_t>(load_at - 1));
}

TEST_F(SaveState, DeltaFormAgainstTheDiscIsSmallerThanThePlainForm) {
    const std::vector<uint8_t> saved = state();
    ASSERT_GT(saved.size(), kContainerHeader);
    EXPECT_EQ(le32(saved, 8), 1u) << "encoding";
    const uint64_t identity = le64(saved, 12);

    zr4::StateContainerInfo info;
    const std::vector<uint8_t> ops = zr4::read_state_container(saved, identity, info);
    ASSERT_EQ(info.encoding, 1u);
    ImageStream disc(disc_of("tick"));
    ASSERT_TRUE(disc.ok());
    std::vector<uint8_t> raw;
    std::string error;
    ASSERT_TRUE(zr4::decode_with_disc(disc, ops, info.raw_size, raw, error)) << error;
    ASSERT_EQ(raw.size(), info.raw_size);
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 4), "HOST");

    // The snapshot's memory holds the program's code as the BIOS read it
    // from the disc (the executable after its 2048-byte header).
    const std::vector<uint8_t> exe = zr4test::read_bytes(kGuest + "/tick/disc/SLUS_099.17");
    ASSERT_GT(exe.size(), 2048u + 256u);
    EXPECT_NE(std::search(raw.begin(), raw.end(), exe.begin() + 2048, exe.begin() + 2048 + 256), raw.end());

    zr4::StateContainerInfo plain_info;
    plain_info.encoding = 0;
    plain_info.raw_size = raw.size();
    const std::vector<uint8_t> plain = zr4::write_state_container(raw, identity, plain_info);
    EXPECT_LT(saved.size(), plain.size());
    EXPECT_LT(ops.size(), raw.size());
}

TEST_F(SaveState, RefusedLoadsLeaveTheGameRunning) {
    const std::vector<uint8_t> saved = state();
    ASSERT_GT(saved.size(), kContainerHeader);

    // One byte of the payload flipped: recompressed, with the old checksum.
    std::vector<uint8_t> payload(le64(saved, 20));
    ASSERT_EQ(ZSTD_decompress(payload.data(), payload.size(), saved.data() + kContainerHeader,
                              saved.size() - kContainerHeader),
              payload.size());
    payload[payload.size() / 2] ^= 0x01;
    std::vector<uint8_t> flipped(saved.begin(), saved.begin() + kContainerHeader);
    flipped.resize(kContainerHeader + ZSTD_compressBound(payload.size()));
    const size_t packed = ZSTD_compress(flipped.data() + kContainerHeader, flipped.size() - kContainerHeader,
                                        payload.data(), payload.size(), 6);
    ASSERT_FALSE(ZSTD_isError(packed));
    flipped.resize(kContainerHeader + packed);

    struct Bad {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string message;
    };
    // Cut inside the compressed data.
    const std::vector<uint8_t> truncated(saved.begin(), saved.begin() + kContainerHeader +
                                                            (saved.size() - kContainerHeader) / 2);
    const std::vector<Bad> cases = {
        {"flipped", flipped, "save state is damaged (checksum mismatch)"},
        {"truncated", truncated, "save state is damaged (cannot decompress)"},
        {"header-only", std::vector<uint8_t>(saved.begin(), saved.begin() + 30), "not a Tolvane save state"},
        // Refused only at the safe point, after the state's memory was read:
        // the run's own state is put back.
        {"epoch-ahead", with_epoch_far_ahead(saved), "save state has an invalid video timing epoch"},
    };
    std::vector<std::string> args = {"--frames", "80"};
    int frame = 10;
    for (const Bad& bad : cases) {
        const std::string path = temp(bad.name + ".state").string();
        ASSERT_TRUE(zr4test::write_file(path, bad.bytes));
        args.insert(args.end(), {"--load-at", std::to_string(frame), path});
        frame += 20;
    }
    const HostRun r = tick(args);
    EXPECT_EQ(r.status, 0) << r.dump();
    std::vector<std::string> expected;
    for (const Bad& bad : cases) expected.push_back(bad.message);
    EXPECT_EQ(r.with("load failed: "), expected);
    expect_counting(r.game(), 1);
    EXPECT_GE(r.game().size(), 78u);

    // Before the run, a refused state ends the start with its message.
    const HostRun before = tick({"--frames", "5", "--load", temp("flipped.state").string()});
    EXPECT_EQ(before.status, 3);
    EXPECT_TRUE(before.has("load failed: save state is damaged (checksum mismatch)")) << before.dump();
    const HostRun epoch_before = tick({"--frames", "5", "--load", temp("epoch-ahead.state").string()});
    EXPECT_EQ(epoch_before.status, 3);
    EXPECT_TRUE(epoch_before.has("load failed: save state has an invalid video timing epoch")) << epoch_before.dump();
}

TEST_F(SaveState, StateOfAnotherProgramIsRefusedAndThatGameGoesOn) {
    const HostRun r = hostrun(disc_of("vsync"), "vsync", {"--frames", "1000", "--load-at", "10", state_path()});
    EXPECT_EQ(r.status, 2) << r.dump();
    EXPECT_EQ(r.with("load failed: "), std::vector<std::string>{"save state was written for a different game or disc"});
    EXPECT_EQ(r.game(), std::vector<std::string>{"vblanks=60"});
}

TEST_F(SaveState, DeltaStateOnAnotherImageWithTheSameExecutableIsRefused) {
    // The same boot executable on a disc whose layout differs: the state's
    // disc references now point at other bytes.
    const fs::path folder = temp("other-disc");
    fs::create_directories(folder);
    for (const char* name : {"SYSTEM.CNF", "SLUS_099.17"}) fs::copy_file(kGuest + "/tick/disc/" + name, folder / name);
    std::vector<uint8_t> filler(96 * 1024);
    std::mt19937 random(7);
    for (uint8_t& b : filler) b = static_cast<uint8_t>(random());
    ASSERT_TRUE(zr4test::write_file(folder / "AAAA.BIN", filler));
    const fs::path bin = temp("other.bin");
    std::string error;
    ASSERT_TRUE(zr4test::make_disc(folder, bin, error)) << error;
    const fs::path cue = temp("other.cue");
    ASSERT_NE(boot_lba(cue), boot_lba(disc_of("tick")));
    ASSERT_NE(boot_lba(cue), 0u);

    const HostRun r = hostrun(cue.string(), "tick", {"--frames", "5", "--load", state_path()});
    EXPECT_EQ(r.status, 3) << r.dump();
    const std::vector<std::string> failed = r.with("load failed: ");
    ASSERT_EQ(failed.size(), 1u) << r.dump();
    EXPECT_EQ(failed[0], "save state: saved with a different game or disc");
    EXPECT_TRUE(r.game().empty());
}

struct FileId {
    ino_t inode = 0;
    int64_t mtime_ns = 0;
};

FileId file_id(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_ino, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

TEST(DiscIndexFile, WrittenOnceReusedThenRebuiltWhenDamaged) {
    zr4test::TempDir dir;
    const fs::path cache = dir / "ZR4Recomp" / "cache";
    const fs::path index = cache / "disc.index";
    const std::vector<std::string> args = {"--frames", "3", "--user-data", dir.path().string()};

    const HostRun first = tick(args);
    ASSERT_EQ(first.status, 0) << first.dump();
    EXPECT_EQ(first.with("disc index ready in ").size(), 1u);
    const std::vector<uint8_t> built = zr4test::read_bytes(index);
    ASSERT_GE(built.size(), 40u);
    EXPECT_EQ(std::memcmp(built.data(), "ZR4DIDX\0", 8), 0);
    EXPECT_EQ(built.size(), 40 + 12 * le64(built, 32));
    const FileId id = file_id(index);

    // Reused: the file is neither rewritten nor replaced.
    const HostRun second = tick(args);
    ASSERT_EQ(second.status, 0);
    EXPECT_EQ(second.with("disc index ready in ").size(), 1u);
    const FileId id2 = file_id(index);
    EXPECT_EQ(id2.inode, id.inode);
    EXPECT_EQ(id2.mtime_ns, id.mtime_ns);
    EXPECT_EQ(zr4test::read_bytes(index), built);

    // Damaged (cut short, or another disc's header): rebuilt to the same bytes.
    for (size_t keep : {size_t{20}, built.size() - 1}) {
        std::vector<uint8_t> damaged(built.begin(), built.begin() + static_cast<std::ptrdiff_t>(keep));
        ASSERT_TRUE(zr4test::write_file(index, damaged));
        const HostRun again = tick(args);
        ASSERT_EQ(again.status, 0);
        EXPECT_EQ(zr4test::read_bytes(index), built) << "kept " << keep;
    }
    // No temporary file is left beside it.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(cache)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

}  // namespace
