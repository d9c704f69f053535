// Disc index: fingerprint, sampling against a direct computation, the index
// file (round trip, refusals that lead to a rebuild) and read failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "disc/disc_index.h"
#include "tests/support/disc_maker.h"
#include "tests/unit/disc/memory_stream.h"

using zr4::DiscIndex;
using zr4test::MemoryStream;
using zr4test::random_bytes;
using zr4test::TempDir;

namespace {

// Multiplier of the window hash. kWindowOutFactor must equal P to the 32nd power mod 2^64.
constexpr uint64_t P = 0x100000001B3ull;

uint64_t fnv(uint64_t h, const uint8_t* p, size_t n) {
    // Each byte is XORed in and then the value is multiplied by P. Because h is passed in, calls
    // chain across buffers.
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * P;
    return h;
}

// Hash of `len` bytes computed directly from the definition.
uint64_t direct_hash(const uint8_t* p, int len) {
    // Computes sum(p[i] * P^(len-1-i)) mod 2^64 from a zero start, so the first byte carries the
    // highest power. It costs O(len^2) and serves as the reference that window_hash and
    // window_roll must match.
    uint64_t h = 0;
    for (int i = 0; i < len; ++i) {
        uint64_t power = 1;
        for (int k = 0; k < len - 1 - i; ++k) power *= P;
        h += p[i] * power;
    }
    return h;
}

struct Entry {
    uint32_t key;
    uint64_t offset;
    bool operator==(const Entry&) const = default;
};

// The index of `data` computed window by window from the definition.
std::vector<Entry> direct_index(const std::vector<uint8_t>& data) {
    std::vector<Entry> all;
    // A stream shorter than one 32-byte window has no samples.
    if (data.size() < 32) return all;
    // Seeding `previous` with the hash of the first 31 bytes lets the loop treat offset 0 like
    // every other offset.
    uint64_t previous = direct_hash(data.data(), 31);
    // Every offset is tested. A window whose hash equals the previous window's is skipped, so
    // along a run of one byte only the first window can be sampled.
    for (size_t s = 0; s + 32 <= data.size(); ++s) {
        const uint64_t h = direct_hash(data.data() + s, 32);
        const uint64_t g = h * 0x9E3779B97F4A7C15ull;
        // A window is kept only when the top 9 bits of g are zero. The key is bits 20 to 51 of g,
        // taken by truncating g >> 20 to 32 bits.
        if (h != previous && (g >> 55) == 0) all.push_back({static_cast<uint32_t>(g >> 20), s});
        previous = h;
    }
    // The sort puts equal keys next to each other in rising offset order, which the capping loop
    // below relies on.
    std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) {
        return a.key != b.key ? a.key < b.key : a.offset < b.offset;
    });
    std::vector<Entry> kept;
    for (size_t i = 0; i < all.size(); ++i) {
        size_t same = 0;
        while (same < kept.size() && kept[kept.size() - 1 - same].key == all[i].key) ++same;
        // At most four entries per key survive, and they are the four lowest offsets.
        if (same < 4) kept.push_back(all[i]);
    }
    return kept;
}

std::vector<Entry> entries(const DiscIndex& index) {
    std::vector<Entry> out;
    // keys and offsets are parallel arrays of equal length, zipped here so an index can be
    // compared with direct_index.
    for (size_t i = 0; i < index.keys.size(); ++i) out.push_back({index.keys[i], index.offsets[i]});
    return out;
}

// A 32-byte pattern that is a sample, found by trying seeds.
std::vector<uint8_t> sample_pattern(uint32_t& key) {
    // Seeds are tried from 1 upward until window_sample accepts the window; the key is returned
    // through `key`.
    for (uint32_t seed = 1;; ++seed) {
        auto p = random_bytes(32, seed);
        if (zr4::window_sample(zr4::window_hash(p.data()), key)) return p;
    }
}

// Random bytes with repeated blocks (more than four copies, some across the
// 1 MiB chunk boundary) and runs of one byte.
std::vector<uint8_t> test_disc(size_t n, uint32_t seed) {
    // The block is copied to seven offsets, which is more than the four-per-key cap. Two copies
    // straddle the 1 MiB and 2 MiB chunk boundaries, and copies that would run past n are skipped.
    // The 0x5A run from 300000 to 340000 is written only for discs above 400000 bytes.
    auto data = random_bytes(n, seed);
    const auto block = random_bytes(3000, seed + 1);
    for (size_t at : {size_t(1000), size_t(9000), size_t(50000), size_t(1048576 - 1500), size_t(1500000),
                      size_t(1700000), size_t(2097152 - 10)}) {
        if (at + block.size() <= n) std::copy(block.begin(), block.end(), data.begin() + at);
    }
    if (n > 400000) std::fill(data.begin() + 300000, data.begin() + 340000, 0x5A);
    return data;
}

// p.string() gives the native narrow form, the same bytes as UTF-8 on the host this suite runs on.
std::string utf8(const std::filesystem::path& p) { return p.string(); }

}  // namespace

TEST(DiscIndexHash, TableAndRollingMatchTheDefinition) {
    uint64_t p32 = 1;
    for (int i = 0; i < 32; ++i) p32 *= P;
    // The three window_out values are 1, 2 and 3 times the first, so the table is linear in the
    // outgoing byte.
    EXPECT_EQ(zr4::kWindowOutFactor, p32);
    EXPECT_EQ(zr4::window_out(1), 0x0558B2E6A2F64081ull);
    EXPECT_EQ(zr4::window_out(2), 0x0AB165CD45EC8102ull);
    EXPECT_EQ(zr4::window_out(3), 0x100A18B3E8E2C183ull);

    auto data = random_bytes(200, 7);
    uint64_t h = zr4::window_hash(data.data());
    EXPECT_EQ(h, direct_hash(data.data(), 32));
    // Each step drops data[s - 1] and adds data[s + 31]; the result must equal the direct hash at
    // every offset from 1 to 168.
    for (size_t s = 1; s + 32 <= data.size(); ++s) {
        h = zr4::window_roll(h, data[s - 1], data[s + 31]);
        ASSERT_EQ(h, direct_hash(data.data() + s, 32)) << s;
    }
}

TEST(DiscFingerprint, CoversSizeAndSixteenBlocks) {
    const uint8_t zeros[8] = {};
    {
        MemoryStream empty;
        uint64_t fp = 0;
        ASSERT_TRUE(zr4::disc_fingerprint(empty, fp));
        // An empty stream hashes only its eight zero size bytes; the 16 empty blocks add nothing.
        EXPECT_EQ(fp, fnv(0xCBF29CE484222325ull, zeros, 8));
    }
    for (size_t n : {size_t(1000), size_t(4096), size_t(100000), size_t(4096 + 15 * 3 + 7)}) {
        MemoryStream s(random_bytes(n, static_cast<uint32_t>(n)));
        uint8_t size_le[8];
        for (int i = 0; i < 8; ++i) size_le[i] = static_cast<uint8_t>(uint64_t(n) >> (8 * i));
        uint64_t want = fnv(0xCBF29CE484222325ull, size_le, 8);
        // Blocks are min(n, 4096) bytes at k * step, with step = (n - block) / 15, so the 16th
        // block ends at or before n. For n = 100000, step is 95904 / 15 = 6393 and the last block
        // starts at 95895. For n = 1000 the step is 0 and the whole stream is hashed 16 times.
        const size_t block = std::min<size_t>(n, 4096);
        const size_t step = (n - block) / 15;
        for (size_t k = 0; k < 16; ++k) want = fnv(want, s.bytes.data() + k * step, block);
        uint64_t fp = 0;
        ASSERT_TRUE(zr4::disc_fingerprint(s, fp)) << n;
        EXPECT_EQ(fp, want) << n;
    }
    MemoryStream failing(random_bytes(100000, 1));
    // 99000 lies inside the last block (95895 to 99990), so the fingerprint fails.
    failing.fail_from = 99000;  // the last block cannot be read
    uint64_t fp = 0;
    EXPECT_FALSE(zr4::disc_fingerprint(failing, fp));
}

TEST(DiscIndexBuild, MatchesTheDirectComputationAcrossChunks) {
    MemoryStream s(test_disc(2300000, 11));
    auto index = DiscIndex::open(&s, "");
    ASSERT_TRUE(index);
    const auto expected = direct_index(s.bytes);
    // Requiring more than 3000 expected entries keeps the comparison from passing trivially on a
    // near-empty index.
    EXPECT_GT(expected.size(), 3000u);
    EXPECT_EQ(entries(*index), expected);
    // The whole disc was read once, in 1 MiB chunks, plus the fingerprint.
    EXPECT_EQ(s.bytes_read, s.bytes.size() + 16 * 4096);
}

TEST(DiscIndexBuild, RunsAndRepeatedWindows) {
    // Only the first window inside a run of one byte can be a sample: the
    // hash does not change along the run.
    uint32_t key = 0;
    const auto pattern = sample_pattern(key);
    auto data = random_bytes(20001, 3);  // odd: the last byte takes the single step
    std::fill(data.begin() + 5000, data.begin() + 15000, 0x00);
    // Six copies of a sampled window: the four lowest offsets are kept.
    const size_t at[] = {16000, 500, 17000, 2000, 18000, 3000};
    // Copies are written in scrambled offset order, so the kept set shows the cap selects by
    // offset, not by discovery order.
    for (size_t a : at) std::copy(pattern.begin(), pattern.end(), data.begin() + a);
    MemoryStream s(data);
    auto index = DiscIndex::open(&s, "");
    ASSERT_TRUE(index);
    std::vector<uint64_t> with_key;
    for (size_t i = 0; i < index->keys.size(); ++i) {
        if (index->keys[i] == key) with_key.push_back(index->offsets[i]);
        // A window starting after 5000 and ending by 15000 is all zeros and hashes like its
        // predecessor. The window at exactly 5000 is still allowed.
        EXPECT_FALSE(index->offsets[i] > 5000 && index->offsets[i] + 32 <= 15000)
            << "window inside the run at " << index->offsets[i];
    }
    // 17000 and 18000 are dropped by the four-per-key cap.
    EXPECT_EQ(with_key, (std::vector<uint64_t>{500, 2000, 3000, 16000}));
    EXPECT_EQ(entries(*index), direct_index(data));
}

TEST(DiscIndexBuild, EmptyAndShortStreams) {
    TempDir dir;
    MemoryStream empty;
    auto index = DiscIndex::open(&empty, utf8(dir / "disc.index"));
    ASSERT_TRUE(index);
    EXPECT_TRUE(index->keys.empty());
    // The file is written even with no entries: 40 bytes is the header alone, and each entry adds
    // 12.
    EXPECT_EQ(std::filesystem::file_size(dir / "disc.index"), 40u);

    // 31 bytes is one short of a window, so no sample can exist.
    MemoryStream tiny(random_bytes(31, 1));
    index = DiscIndex::open(&tiny, "");
    ASSERT_TRUE(index);
    EXPECT_TRUE(index->keys.empty());
}

TEST(DiscIndexBuild, ReadFailureGivesNoIndex) {
    // The fingerprint reads fine (the bad range lies between its blocks), the
    // build does not.
    MemoryStream s(random_bytes(3000000, 5));
    // For 3000000 bytes the fingerprint blocks sit at multiples of 199726, so bytes 10000 to 10001
    // fall between block 0 and block 1. Only the full build reads them.
    s.fail_from = 10000;
    s.fail_to = 10001;
    uint64_t fp = 0;
    ASSERT_TRUE(zr4::disc_fingerprint(s, fp));
    // A failed read gives no index at all rather than a partial one.
    EXPECT_EQ(DiscIndex::open(&s, ""), nullptr);
    EXPECT_EQ(DiscIndex::open(nullptr, ""), nullptr);
}

TEST(DiscIndexFile, SavesAndReloadsWithoutReadingTheDisc) {
    TempDir dir;
    const auto path = dir / "cache" / "disc.index";  // the folder is created
    MemoryStream s(test_disc(1200000, 21));
    auto built = DiscIndex::open(&s, utf8(path));
    ASSERT_TRUE(built);
    const auto file = zr4test::read_bytes(path);
    // The header is 40 bytes. Per the damage cases below, disc size sits at 16, fingerprint at 24
    // and count at 32, followed by all 4-byte keys and then all 8-byte offsets.
    ASSERT_EQ(file.size(), 40 + 12 * built->keys.size());
    EXPECT_EQ(std::memcmp(file.data(), "ZR4DIDX\0", 8), 0);
    EXPECT_EQ(file[8], 1);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "cache"),
                            std::filesystem::directory_iterator()), 1);

    // The counter is reset so the reload is measured alone; reading only the fingerprint blocks
    // shows the saved file was used.
    s.bytes_read = 0;
    auto loaded = DiscIndex::open(&s, utf8(path));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(s.bytes_read, 16 * 4096u);  // the fingerprint only
    EXPECT_EQ(entries(*loaded), entries(*built));
}

TEST(DiscIndexFile, RefusedFilesAreRebuiltAndRewritten) {
    TempDir dir;
    const auto path = dir / "disc.index";
    MemoryStream s(test_disc(600000, 31));
    auto built = DiscIndex::open(&s, utf8(path));
    ASSERT_TRUE(built);
    // At least three keys with different first and last values, so swapping them makes the key
    // list descend.
    ASSERT_GE(built->keys.size(), 3u);
    ASSERT_NE(built->keys.front(), built->keys.back());
    const auto good = zr4test::read_bytes(path);
    const size_t n = built->keys.size();

    auto set64 = [](std::vector<uint8_t>& f, size_t at, uint64_t v) {
        for (int i = 0; i < 8; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
    };
    // Each damage must be refused. Refusal is shown by a rebuild that reads more than the disc
    // size, and by the file being rewritten byte for byte as the good one. An offset equal to the
    // disc size counts as out of range.
    const Case cases[] = {
        {"version 2", [](auto& f) { f[8] = 2; }},
        {"magic", [](auto& f) { f[0] = 'X'; }},
        {"count one more than held", [&](auto& f) { set64(f, 32, n + 1); }},
        {"count above the limit", [&](auto& f) { set64(f, 32, 0x4000001); }},
        {"keys descend", [&](auto& f) { std::swap_ranges(f.begin() + 40, f.begin() + 44, f.begin() + 40 + 4 * (n - 1)); }},
        {"last offset equals the disc size", [&](auto& f) { set64(f, 40 + 4 * n + 8 * (n - 1), s.bytes.size()); }},
        {"other fingerprint", [&](auto& f) { f[24] ^= 1; }},
        {"other disc size", [&](auto& f) { set64(f, 16, s.bytes.size() + 2048); }},
        {"truncated header", [](auto& f) { f.resize(39); }},
        {"one byte too long", [](auto& f) { f.push_back(0); }},
    };
    for (const Case& c : cases) {
        auto damaged = good;
        c.damage(damaged);
        ASSERT_TRUE(zr4test::write_file(path, damaged));
        s.bytes_read = 0;
        auto index = DiscIndex::open(&s, utf8(path));
        ASSERT_TRUE(index) << c.name;
        EXPECT_GT(s.bytes_read, s.bytes.size()) << c.name << ": not rebuilt";
        EXPECT_EQ(entries(*index), entries(*built)) << c.name;
        EXPECT_EQ(zr4test::read_bytes(path), good) << c.name << ": not rewritten";
    }

    // A non-zero reserved field is not looked at.
    auto reserved = good;
    reserved[12] = 0x77;
    ASSERT_TRUE(zr4test::write_file(path, reserved));
    s.bytes_read = 0;
    auto index = DiscIndex::open(&s, utf8(path));
    ASSERT_TRUE(index);
    // Only the fingerprint was read, so the reserved byte did not cause a rebuild.
    EXPECT_EQ(s.bytes_read, 16 * 4096u);

    // A refused load leaves the index as it was.
    ASSERT_TRUE(zr4test::write_file(path, std::vector<uint8_t>(good.begin(), good.begin() + 50)));
    uint64_t fp = 0;
    ASSERT_TRUE(zr4::disc_fingerprint(s, fp));
    // A 50-byte file fails to load, and the keys and offsets already held stay unchanged.
    EXPECT_FALSE(index->load(utf8(path), fp));
    EXPECT_EQ(entries(*index), entries(*built));
}

TEST(DiscIndexFile, SameSizeOtherDiscIsRefusedByTheFingerprint) {
    TempDir dir;
    const auto path = dir / "disc.index";
    MemoryStream a(random_bytes(200000, 41));
    MemoryStream b(random_bytes(200000, 42));
    auto ia = DiscIndex::open(&a, utf8(path));
    ASSERT_TRUE(ia);
    b.bytes_read = 0;
    // Disc b finds a's file with a matching size but a different fingerprint, so b's index is
    // rebuilt from b's bytes.
    auto ib = DiscIndex::open(&b, utf8(path));
    ASSERT_TRUE(ib);
    EXPECT_GT(b.bytes_read, b.bytes.size());
    EXPECT_EQ(entries(*ib), direct_index(b.bytes));
}

TEST(DiscIndexFile, UnwritableTargetsStillGiveTheIndex) {
    TempDir dir;
    ASSERT_TRUE(zr4test::write_text(dir / "blocker", "a file where a folder should be"));
    MemoryStream s(random_bytes(100000, 51));
    // "blocker" is a file, so the cache folder cannot be created. The built index is still
    // returned.
    auto index = DiscIndex::open(&s, utf8(dir / "blocker" / "cache" / "disc.index"));
    ASSERT_TRUE(index);
    EXPECT_EQ(entries(*index), direct_index(s.bytes));

    // A path that is not UTF-8 is never turned into a file name.
    index = DiscIndex::open(&s, std::string("\xff\xfe.index"));
    ASSERT_TRUE(index);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path("\xff\xfe.index")));

    // A target that cannot be replaced (a folder) leaves no temporary file.
    std::filesystem::create_directories(dir / "taken" / "disc.index" / "inner");
    // The target is a non-empty folder and cannot be replaced. Afterwards "taken" holds only that
    // folder, with its contents still in place.
    index = DiscIndex::open(&s, utf8(dir / "taken" / "disc.index"));
    ASSERT_TRUE(index);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "taken"),
                            std::filesystem::directory_iterator()), 1);
    EXPECT_TRUE(std::filesystem::exists(dir / "taken" / "disc.index" / "inner"));
}
