// Disc identification: every result code and sentence over disc images made
// by the test disc maker, plus the SYSTEM.CNF and serial helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>

#include "app/prepare/disc_check.h"
#include "app/prepare/sha256.h"
#include "tests/support/disc_maker.h"

using namespace zr4setup;
namespace fs = std::filesystem;

namespace {

// Shared endings of the expected region and wrong-game sentences.
constexpr const char* kOtherRegionTail = ". Only the USA release is supported: Tolvane (USA), serial SLUS-09917.";
constexpr const char* kChooseTolvane = ", which is not Tolvane. Choose Tolvane (USA), serial SLUS-09917.";

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// The executable starts with the PS-X EXE magic, and the rest is a fixed pattern, so its digest is
// stable. 5000 bytes take three 2048-byte sectors: two full ones and 904 bytes in the third.
std::vector<uint8_t> retail_exe() {
    std::vector<uint8_t> exe(5000);
    std::memcpy(exe.data(), "PS-X EXE", 8);
    for (size_t i = 8; i < exe.size(); ++i) exe[i] = static_cast<uint8_t>(i * 7);
    return exe;
}

// Joins the lines with the given end of line, so the same file can be tested with LF, CR or CR LF.
std::string cnf(const std::string& boot_line, const std::string& eol = "\n") {
    return boot_line + eol + "TCB = 4" + eol + "EVENT = 10" + eol + "STACK = 801FFFF0" + eol;
}

// Changes one root directory record of a raw image in place: `edit` gets the
// directory sector and the offset of the record whose identifier is `id`.
void edit_root_record(std::vector<uint8_t>& raw, const std::string& id,
                      const std::function<void(std::vector<uint8_t>&, size_t)>& edit) {
    // Data sector 16 holds the ISO 9660 primary volume descriptor. The root directory record sits
    // at offset 156, and its extent LBA starts 2 bytes into that record.
    const std::vector<uint8_t> pvd = zr4test::get_data_sector(raw, 16);
    uint32_t root_lba = 0;
    std::memcpy(&root_lba, &pvd[156 + 2], 4);
    std::vector<uint8_t> dir = zr4test::get_data_sector(raw, root_lba);
    // Byte 0 of a record is its length, and a zero length ends the list. Byte 32 is the identifier
    // length, and the identifier starts at byte 33. Only the root directory's first sector is
    // searched.
    for (size_t at = 0; at + 33 < dir.size() && dir[at] != 0; at += dir[at]) {
        if (dir[at + 32] == id.size() && std::memcmp(&dir[at + 33], id.data(), id.size()) == 0) {
            edit(dir, at);
            zr4test::put_data_sector(raw, root_lba, dir);
            return;
        }
    }
    // A missing record fails the test but does not stop it.
    ADD_FAILURE() << "no root record " << id;
}

// ISO 9660 both-endian field: the little-endian bytes, then the big-endian ones. Example: v =
// 0x0102 gives 02 01 00 00 00 00 01 02.
void set_both_endian(std::vector<uint8_t>& dir, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        dir[at + i] = static_cast<uint8_t>(v >> (8 * i));
        dir[at + 4 + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
}

// Each disc gets its own folder in one temporary directory: the files are written to a tree, the
// tree is made into a raw image, and the image can optionally be edited.
class DiscBuilder {
public:
    // Builds "<name>/disc.bin" + ".cue" from the files; returns the .cue path.
    fs::path make(const std::string& name, const std::map<std::string, std::vector<uint8_t>>& files,
                  const std::function<void(std::vector<uint8_t>&)>& mutate = {}) {
        const fs::path tree = dir_ / (name + "-tree");
        fs::create_directories(tree);
        for (const auto& [file, data] : files) EXPECT_TRUE(zr4test::write_file(tree / file, data));
        const fs::path bin = dir_ / name / "disc.bin";
        fs::create_directories(bin.parent_path());
        std::string error;
        EXPECT_TRUE(zr4test::make_disc(tree, bin, error)) << error;
        // The edit works on the finished raw bytes, so a case can break structures that make_disc
        // writes correctly.
        if (mutate) {
            std::vector<uint8_t> raw = zr4test::read_bytes(bin);
            mutate(raw);
            EXPECT_TRUE(zr4test::write_file(bin, raw));
        }
        return dir_ / name / "disc.cue";
    }
    const fs::path& path() const { return dir_.path(); }

private:
    zr4test::TempDir dir_;
};

}  // namespace

TEST(IdentifyDisc, EveryResultCodeWithItsSentence) {
    DiscBuilder b;
    const std::vector<uint8_t> exe = retail_exe();
    // Only a disc carrying this exact executable matches the expected digest.
    const DiscIdentity expected{"SLUS-09917", sha256_hex(std::span<const uint8_t>(exe))};
    const std::string boot = "BOOT = cdrom:\\SLUS_099.17;1";

    std::vector<uint8_t> patched = exe;
    // One flipped bit keeps the serial but changes the digest, which gives code 6.
    patched[100] ^= 1;

    const fs::path cooked = b.path() / "cooked.iso";
    {
        fs::create_directories(b.path() / "cooked-tree");
        ASSERT_TRUE(zr4test::write_file(b.path() / "cooked-tree" / "SYSTEM.CNF", bytes_of(cnf(boot))));
        std::string error;
        ASSERT_TRUE(zr4test::build_iso(b.path() / "cooked-tree", cooked, error)) << error;
        // A cooked image's size is whole 2048-byte sectors. The check makes sure it is not also a
        // multiple of 2352, so it cannot pass as raw.
        ASSERT_NE(fs::file_size(cooked) % 2352, 0u);
    }
    // A FIFO named like a cue sheet would block the reader; a huge cue sheet is no cue sheet.
    const fs::path fifo = b.path() / "pipe.cue";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path huge_cue = b.path() / "huge.cue";
    // One byte over the 64 KiB limit.
    ASSERT_TRUE(zr4test::write_file(huge_cue, std::vector<uint8_t>(64 * 1024 + 1, ' ')));
    const fs::path blank = b.path() / "blank.bin";
    // Forty zeroed sectors in raw form: a valid raw layout with no volume descriptor.
    ASSERT_TRUE(zr4test::write_file(blank, zr4test::iso_to_raw(std::vector<uint8_t>(40 * 2048, 0))));

    const struct Case {
        const char* what;
        fs::path path;
        int code;
        std::string serial;
        std::string message;
    } cases[] = {
        {"good, LF", b.make("good", {{"SYSTEM.CNF", bytes_of(cnf(boot))}, {"SLUS_099.17", exe}}), 0, "SLUS-09917", ""},
        {"good, raw .bin given directly", b.path() / "good" / "disc.bin", 0, "SLUS-09917", ""},
        {"good, CR only", b.make("cr", {{"SYSTEM.CNF", bytes_of(cnf(boot, "\r"))}, {"SLUS_099.17", exe}}), 0,
         "SLUS-09917", ""},
        {"good, CR LF", b.make("crlf", {{"SYSTEM.CNF", bytes_of(cnf(boot, "\r\n"))}, {"SLUS_099.17", exe}}), 0,
         "SLUS-09917", ""},
        {"lower-case key, name and root entry",
         b.make("lower", {{"SYSTEM.CNF", bytes_of(cnf("boot=cdrom:\\slus_099.17;1"))}, {"SLUS_099.17", exe}},
                [](std::vector<uint8_t>& raw) {
                    // Lower-cases the SLUS part of the root record, so finding the boot file must
                    // ignore case.
                    edit_root_record(raw, "SLUS_099.17;1", [](std::vector<uint8_t>& dir, size_t at) {
                        for (size_t i = 0; i < 4; ++i) dir[at + 33 + i] = static_cast<uint8_t>(std::tolower(dir[at + 33 + i]));
                    });
                }),
         0, "SLUS-09917", ""},
        {"missing file", b.path() / "nothing.cue", 1, "", "That file does not exist."},
        {"folder", b.path(), 1, "", "That file does not exist."},
        {"cooked .iso", cooked, 2, "",
         "This is not a raw CD image. Choose the .cue (or the .bin it points to) of a MODE2/2352 dump; cooked "
         "2048-byte .iso files cannot be used."},
        {"FIFO named .cue", fifo, 2, "",
         "This is not a raw CD image. Choose the .cue (or the .bin it points to) of a MODE2/2352 dump; cooked "
         "2048-byte .iso files cannot be used."},
        {"cue sheet above 64 KiB", huge_cue, 2, "",
         "This is not a raw CD image. Choose the .cue (or the .bin it points to) of a MODE2/2352 dump; cooked "
         "2048-byte .iso files cannot be used."},
        {"no file system", blank, 3, "",
         "This image has no readable CD file system, so it is not a PlayStation game disc."},
        {"no SYSTEM.CNF", b.make("nocnf", {{"SLUS_099.17", exe}}), 3, "",
         "This image has no SYSTEM.CNF, so it is not a PlayStation game disc."},
        {"BOOT2 only (PlayStation 2)", b.make("ps2", {{"SYSTEM.CNF", bytes_of(cnf("BOOT2 = cdrom0:\\SLUS_099.17;1"))}}),
         3, "", "SYSTEM.CNF names no boot file, so this is not a PlayStation game disc."},
        {"boot executable missing", b.make("noexe", {{"SYSTEM.CNF", bytes_of(cnf(boot))}, {"OTHER.EXE", exe}}), 3,
         "SLUS-09917", "The boot executable named in SYSTEM.CNF is missing from the image."},
        {"last sector of the executable missing",
         b.make("cut", {{"SYSTEM.CNF", bytes_of(cnf(boot))}, {"SLUS_099.17", exe}},
                [&](std::vector<uint8_t>& raw) {
                    // Move the executable to the end of the image, then drop
                    // its last sector.
                    const uint32_t at = static_cast<uint32_t>(raw.size() / 2352);
                    // Copies the executable sector by sector, starting at the current end of the
                    // image, and zero-pads the last one. Example: s = 2 copies the final 904
                    // bytes.
                    for (uint32_t s = 0; s * 2048 < exe.size(); ++s) {
                        std::vector<uint8_t> data(2048, 0);
                        std::memcpy(data.data(), exe.data() + s * 2048, std::min<size_t>(2048, exe.size() - s * 2048));
                        zr4test::put_data_sector(raw, at + s, data);
                    }
                    // Points the root record's extent, at offset 2, to the copy's first sector.
                    edit_root_record(raw, "SLUS_099.17;1",
                                     [&](std::vector<uint8_t>& dir, size_t rec) { set_both_endian(dir, rec + 2, at); });
                    // Drops the image's last sector, the executable's third, so reading it fails
                    // while the serial is still found.
                    raw.resize(raw.size() - 2352);
                }),
         3, "SLUS-09917", "The image is truncated: the boot executable cannot be read."},
        {"another revision", b.make("patched", {{"SYSTEM.CNF", bytes_of(cnf(boot))}, {"SLUS_099.17", patched}}), 6,
         "SLUS-09917",
         "The serial matches, but the game executable differs from the retail USA release (a bad dump, a patched "
         "copy or another revision)."},
        {"Europe", b.make("pal", {{"SYSTEM.CNF", bytes_of(cnf("BOOT = cdrom:\\SLES_123.45;1"))}}), 4, "SLES-12345",
         std::string("This is a Europe disc (SLES-12345)") + kOtherRegionTail},
        {"Japan", b.make("jp", {{"SYSTEM.CNF", bytes_of(cnf("BOOT = cdrom:\\SLPM_860.01;1"))}}), 4, "SLPM-86001",
         std::string("This is a Japan disc (SLPM-86001)") + kOtherRegionTail},
        {"another USA game", b.make("usa", {{"SYSTEM.CNF", bytes_of(cnf("BOOT = cdrom:\\SCUS_944.55;1"))}}), 5,
         "SCUS-94455", std::string("This disc has serial SCUS-94455") + kChooseTolvane},
        {"serial of three characters", b.make("short", {{"SYSTEM.CNF", bytes_of(cnf("BOOT = cdrom:\\AB.C;1"))}}), 5,
         "ABC", std::string("This disc has serial ABC") + kChooseTolvane},
        {"unknown prefix", b.make("kr", {{"SYSTEM.CNF", bytes_of(cnf("BOOT = cdrom:\\SLKA_123.45;1"))}}), 5,
         "SLKA-12345", std::string("This disc has serial SLKA-12345") + kChooseTolvane},
    };
    // Code 0 is a match, 1 a missing path, 2 not a raw image, 3 not a readable PlayStation disc, 4
    // another region, 5 another serial and 6 another executable.
    for (const Case& c : cases) {
        const DiscCheck r = identify_disc(c.path, expected);
        EXPECT_EQ(r.code, c.code) << c.what;
        EXPECT_EQ(r.serial, c.serial) << c.what;
        EXPECT_EQ(r.message, c.message) << c.what;
    }
}

TEST(IdentifyDisc, TheSupportedIdentity) {
    const DiscIdentity& id = expected_disc();
    // Each call returns the same object.
    EXPECT_EQ(&id, &expected_disc());
    EXPECT_EQ(id.serial, "SLUS-09917");
    ASSERT_EQ(id.sha256.size(), 64u);
    // The digest is 64 lower-case hex digits.
    EXPECT_EQ(id.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Spaces inside the key and case are ignored, folders and the ;1 suffix are stripped, and the name
// is upper-cased. The serial drops the dot and turns the underscore into a dash. The first BOOT
// line decides, even when its name is empty, and BOOT2 is skipped. A BOOT line without = gives
// nothing.
TEST(SystemCnf, BootFileAndSerial) {
    const struct {
        const char* text;
        const char* boot;
        const char* serial;
    } cases[] = {
        {"BOOT = cdrom:\\SLUS_099.17;1\n", "SLUS_099.17", "SLUS-09917"},
        {"BOOT=cdrom:\\DATA\\SLUS_099.17;1", "SLUS_099.17", "SLUS-09917"},
        {" b o O t\t= cdrom:/x/slus_099.17 ;1\r\n", "SLUS_099.17", "SLUS-09917"},
        {"BOOT = SLUS_099.17", "SLUS_099.17", "SLUS-09917"},
        {"BOOT2 = cdrom0:\\SLUS_201.00;1\nBOOT = cdrom:\\SCUS_944.55;1\n", "SCUS_944.55", "SCUS-94455"},
        {"BOOT = cdrom:\\A.B;1\nBOOT = cdrom:\\SCUS_944.55;1\n", "A.B", "AB"},
        {"BOOT = cdrom:\\\nBOOT = cdrom:\\SCUS_944.55;1\n", "", ""},
        {"TCB = 4\nBOOT cdrom:\\SLUS_099.17\n", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(boot_file_from_system_cnf(c.text), c.boot) << c.text;
        EXPECT_EQ(serial_from_system_cnf(c.text), c.serial) << c.text;
    }
}

TEST(SystemCnf, RegionsAndMatching) {
    const struct {
        const char* serial;
        std::optional<std::string> region;
    } regions[] = {
        {"SLUS-09917", "USA"}, {"scus-94455", "USA"},  {"SLES-12345", "Europe"}, {"SCES-00001", "Europe"},
        {"SLPS-00001", "Japan"}, {"SLPM-86001", "Japan"}, {"SCPS-10001", "Japan"}, {"SCPM-00001", "Japan"},
        {"PAPX-90001", "Japan"}, {"SLKA-12345", std::nullopt}, {"SLU", std::nullopt}, {"", std::nullopt},
    };
    // The region comes from the prefix in any case. An unknown or too-short serial gives no
    // region.
    for (const auto& r : regions) EXPECT_EQ(region_of_serial(r.serial), r.region) << r.serial;

    // The name match ignores case, and the record whose last field is true is passed over. So the
    // lower-case entry at 31 wins over the later exact match at 32.
    const std::vector<psxdisc::DirRecord> records = {
        {"SYSTEM.CNF", 30, 10, true}, {"system.cnf", 31, 11, false}, {"SYSTEM.CNF", 32, 12, false}};
    // The sector address of the first record that qualifies is the one returned.
    const auto found = find_disc_entry(records, "SYSTEM.CNF");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->lba, 31u);
    // A prefix of the name does not match.
    EXPECT_FALSE(find_disc_entry(records, "SYSTEM.CN"));

    // Digests must match exactly, with the same case and length.
    EXPECT_TRUE(digest_matches("ab01", "ab01"));
    EXPECT_FALSE(digest_matches("AB01", "ab01"));
    EXPECT_FALSE(digest_matches("ab01", "ab010"));
}
