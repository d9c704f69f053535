// ISO9660 listing: our disc maker's images against xorriso's own report,
// directory-record parsing and damaged trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "disc/iso9660.h"
#include "tests/support/disc_maker.h"
#include "tests/support/psx_exe_writer.h"

using namespace psxdisc;
using zr4test::TempDir;

namespace {

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

void make_tree(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "DATA" / "SUB");
    std::filesystem::create_directories(root / "EMPTYDIR");
    zr4test::write_text(root / "SYSTEM.CNF", "BOOT = cdrom:\\SLUS_099.17;1\r\n");
    zr4test::write_file(root / "SLUS_099.17", bytes(5000, 1));
    zr4test::write_file(root / "DATA" / "A.BIN", bytes(2048, 2));
    zr4test::write_file(root / "DATA" / "SUB" / "B.BIN", bytes(3, 3));
    zr4test::write_file(root / "DATA" / "ZERO.BIN", {});
    zr4test::write_file(root / "Z.DAT", bytes(4097, 4));
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(IsoListing, MatchesXorrisoReportAndReadsFiles) {
    TempDir dir;
    make_tree(dir / "root");
    std::string iso_error;
    ASSERT_TRUE(zr4test::build_iso(dir / "root", dir / "t.iso", iso_error)) << iso_error;
    auto report = zr4test::xorriso_file_report(dir / "t.iso");
    ASSERT_GE(report.size(), 5u);

    std::string error;
    ASSERT_TRUE(zr4test::make_disc(dir / "root", dir / "t.bin", error)) << error;
    auto disc = Disc::open(dir / "t.cue");
    ASSERT_TRUE(disc);
    auto root = read_root_directory(*disc);
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->is_dir);
    EXPECT_TRUE(root->name.empty());
    auto files = list_files(*disc, root->lba, root->size, "");

    std::map<std::string, std::pair<uint32_t, uint32_t>> ours, theirs;
    for (const auto& f : files) ours[f.path] = {f.lba, f.size};
    for (const auto& f : report) theirs[f.path] = {f.lba, f.size};
    // xorriso does not report where an empty file points; compare the rest.
    ASSERT_TRUE(ours.count("DATA/ZERO.BIN"));
    EXPECT_EQ(ours["DATA/ZERO.BIN"].second, 0u);
    ours.erase("DATA/ZERO.BIN");
    theirs.erase("DATA/ZERO.BIN");
    EXPECT_EQ(ours, theirs);

    // Depth first: a subdirectory's files come at the place of its record.
    std::vector<std::string> order;
    for (const auto& f : files) order.push_back(f.path);
    auto pos = [&](const std::string& p) { return std::find(order.begin(), order.end(), p) - order.begin(); };
    EXPECT_LT(pos("DATA/SUB/B.BIN"), pos("DATA/ZERO.BIN"));
    EXPECT_LT(pos("DATA/ZERO.BIN"), pos("SLUS_099.17"));

    auto exe = std::find_if(files.begin(), files.end(), [](auto& f) { return f.path == "SLUS_099.17"; });
    ASSERT_NE(exe, files.end());
    EXPECT_EQ(disc->read_extent(exe->lba, exe->size), bytes(5000, 1));

    // A prefix with its trailing '/' is put in front of every path.
    auto prefixed = list_files(*disc, root->lba, root->size, "CD/");
    ASSERT_EQ(prefixed.size(), files.size());
    EXPECT_EQ(prefixed.front().path, "CD/" + files.front().path);
}

TEST(IsoListing, HiddenTreeIsListedOnlyFromItsSector) {
    TempDir dir;
    make_tree(dir / "root");
    std::string error;
    const uint32_t sector = 473;
    ASSERT_TRUE(zr4test::make_disc(dir / "root", dir / "h.bin", error, sector,
                                   {{"OVL1.BIN", bytes(3000, 9)}, {"OVL2.BIN", bytes(10, 8)}}))
        << error;
    auto disc = Disc::open(dir / "h.cue");
    ASSERT_TRUE(disc);
    auto root = read_root_directory(*disc);
    ASSERT_TRUE(root);
    for (const auto& f : list_files(*disc, root->lba, root->size, "")) EXPECT_EQ(f.path.find("OVL"), std::string::npos);
    auto hidden = list_files(*disc, sector, 2048, "GAME/");
    ASSERT_EQ(hidden.size(), 2u);
    EXPECT_EQ(hidden[0].path, "GAME/OVL1.BIN");
    EXPECT_EQ(hidden[1].path, "GAME/OVL2.BIN");
    EXPECT_EQ(disc->read_extent(hidden[0].lba, hidden[0].size), bytes(3000, 9));
}

TEST(IsoParse, DirectoryRecords) {
    using zr4test::dir_record;
    const auto self = dir_record(std::string(1, '\0'), 20, 2048, true);
    const auto parent = dir_record(std::string(1, '\1'), 20, 2048, true);
    const auto cnf = dir_record("SYSTEM.CNF;1", 30, 68, false);
    const auto plain = dir_record("NOVERSION", 31, 5, false);
    const auto sub = dir_record("SUB", 32, 2048, true);

    // Names lose the version suffix; self and parent records are skipped,
    // and so are records whose name is empty, with or without a version.
    auto recs = parse_directory(
        concat({self, parent, dir_record("", 33, 4, false), cnf, plain, dir_record(";1", 34, 4, false), sub,
                dir_record("", 35, 2048, true)}));
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].name, "SYSTEM.CNF");
    EXPECT_EQ(recs[0].lba, 30u);
    EXPECT_EQ(recs[0].size, 68u);
    EXPECT_FALSE(recs[0].is_dir);
    EXPECT_EQ(recs[1].name, "NOVERSION");
    EXPECT_TRUE(recs[2].is_dir);

    // A zero length byte skips the rest of its sector.
    std::vector<uint8_t> two = concat({cnf});
    two.resize(2048, 0);
    two.insert(two.end(), plain.begin(), plain.end());
    recs = parse_directory(two);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].name, "NOVERSION");

    // An all-zero sector in the middle never holds the parse in place.
    std::vector<uint8_t> zeros(4096, 0);
    zeros.insert(zeros.end(), cnf.begin(), cnf.end());
    recs = parse_directory(zeros);
    ASSERT_EQ(recs.size(), 1u);

    // Malformed records end the parse and keep what came before.
    auto short_len = plain;
    short_len[0] = 33;
    EXPECT_EQ(parse_directory(concat({cnf, short_len, plain})).size(), 1u);
    auto past_end = concat({cnf, plain});
    past_end.resize(past_end.size() - 1);
    EXPECT_EQ(parse_directory(past_end).size(), 1u);
    auto id_too_long = plain;
    id_too_long[32] = 200;
    EXPECT_EQ(parse_directory(concat({cnf, id_too_long})).size(), 1u);
}

TEST(IsoListing, DamagedTrees) {
    TempDir dir;
    using zr4test::dir_record;
    // Hand-made volume: root at 20 (one sector of records, but the record
    // says 100 bytes), a subdirectory at 21 whose record points back at the
    // root, a directory at 22 whose second sector is all zero, and a chain
    // of 80 nested directories from sector 30.
    std::vector<uint8_t> raw;
    std::vector<uint8_t> pvd(2048, 0);
    pvd[0] = 1;
    std::memcpy(&pvd[1], "CD001", 5);
    auto rootrec = dir_record(std::string(1, '\0'), 20, 100, true);
    std::copy(rootrec.begin(), rootrec.end(), pvd.begin() + 156);
    zr4test::put_data_sector(raw, 16, pvd);

    // The root record says 100 bytes: the whole sector is still parsed, so
    // LATE.BIN, which lies past byte 100, is listed.
    auto after = dir_record("LATE.BIN;1", 40, 4, false);
    auto root = concat({dir_record(std::string(1, '\0'), 20, 100, true), dir_record(std::string(1, '\1'), 20, 100, true),
                   dir_record("LOOP", 21, 2048, true), dir_record("ZS", 22, 6144, true),
                   dir_record("DEEP", 30, 2048, true), after});
    ASSERT_GT(root.size(), 100u);
    root.resize(2048, 0);
    zr4test::put_data_sector(raw, 20, root);

    auto loop = concat({dir_record("ROOT", 20, 100, true), dir_record("IN.BIN;1", 40, 4, false)});
    loop.resize(2048, 0);
    zr4test::put_data_sector(raw, 21, loop);

    auto zs = concat({dir_record("Z1.BIN;1", 40, 4, false)});
    zs.resize(2048, 0);
    zr4test::put_data_sector(raw, 22, zs);
    zr4test::put_data_sector(raw, 23, std::vector<uint8_t>(2048, 0));
    auto zs3 = concat({dir_record("Z3.BIN;1", 40, 4, false)});
    zs3.resize(2048, 0);
    zr4test::put_data_sector(raw, 24, zs3);

    for (uint32_t i = 0; i < 80; ++i) {
        auto d = concat({dir_record("D", 31 + i, 2048, true), dir_record("F.BIN;1", 40, 4, false)});
        d.resize(2048, 0);
        zr4test::put_data_sector(raw, 30 + i, d);
    }
    ASSERT_TRUE(zr4test::write_file(dir / "v.bin", raw));
    auto disc = Disc::open(dir / "v.bin");
    ASSERT_TRUE(disc);
    auto r = read_root_directory(*disc);
    ASSERT_TRUE(r);
    auto files = list_files(*disc, r->lba, r->size, "");
    std::vector<std::string> paths;
    for (auto& f : files) paths.push_back(f.path);

    EXPECT_EQ(std::count(paths.begin(), paths.end(), "LOOP/IN.BIN"), 1);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "ZS/Z1.BIN"), 1);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "ZS/Z3.BIN"), 1);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "LATE.BIN"), 1);
    // The nested chain is followed to the depth limit and no further.
    size_t deep = std::count_if(paths.begin(), paths.end(), [](auto& p) { return p.rfind("DEEP/", 0) == 0; });
    EXPECT_GT(deep, 50u);
    EXPECT_LE(deep, static_cast<size_t>(kMaxDirectoryDepth));
}

TEST(IsoRoot, RefusesOtherDescriptors) {
    TempDir dir;
    for (auto [type, id] : {std::pair<uint8_t, const char*>{2, "CD001"}, {1, "CD002"}}) {
        std::vector<uint8_t> raw;
        std::vector<uint8_t> pvd(2048, 0);
        pvd[0] = type;
        std::memcpy(&pvd[1], id, 5);
        zr4test::put_data_sector(raw, 16, pvd);
        ASSERT_TRUE(zr4test::write_file(dir / "x.bin", raw));
        auto disc = Disc::open(dir / "x.bin");
        ASSERT_TRUE(disc);
        EXPECT_FALSE(read_root_directory(*disc)) << int(type) << id;
    }
    std::vector<uint8_t> tiny;
    zr4test::put_data_sector(tiny, 3, std::vector<uint8_t>(2048, 0));
    ASSERT_TRUE(zr4test::write_file(dir / "tiny.bin", tiny));
    auto disc = Disc::open(dir / "tiny.bin");
    ASSERT_TRUE(disc);
    EXPECT_FALSE(read_root_directory(*disc));
}
