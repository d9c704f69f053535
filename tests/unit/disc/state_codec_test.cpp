// State codec: varints, the exact streams of small cases, a round-trip
// property test over random states mixed with disc runs, every decoder
// message from a crafted stream, damaged streams, and the disc check that
// refuses a state decoded against another image of the same game.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "disc/state_codec.h"
#include "tests/unit/disc/memory_stream.h"

using zr4::DiscIndex;
using zr4test::MemoryStream;
using zr4test::random_bytes;

namespace {

using Bytes = std::vector<uint8_t>;

// Returns put_varint's encoding as its own vector so the expected streams below can be spliced
// together with cat.
Bytes varint(uint64_t v) {
    Bytes out;
    zr4::put_varint(out, v);
    return out;
}

// Joins the parts in the order given; the encode tests build each expected operation stream this
// way.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Copies n bytes starting at `at` with no bounds check, so callers must keep at + n within b.
Bytes slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }

// Builds the check record the expected streams end with when they hold disc copies: two zero
// bytes, then the 64-bit state_checksum of the whole raw state, least significant byte first. For
// example, a sum of 0x0102 gives 00 00 02 01 00 00 00 00 00 00.
Bytes check_record(const Bytes& raw) {
    Bytes out = {0, 0};
    const uint64_t sum = zr4::state_checksum(raw);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(sum >> (8 * i)));
    return out;
}

// A disc of random bytes with a zero area, as a stream and its index.
struct Disc {
    // Zeroes n/16 bytes from the middle (for n = 300000, bytes 150000 to 168749) before indexing.
    // The index may come back null, so every test asserts it.
    explicit Disc(size_t n, uint32_t seed) : stream(random_bytes(n, seed)) {
        std::fill(stream.bytes.begin() + n / 2, stream.bytes.begin() + n / 2 + n / 16, 0);
        index = DiscIndex::open(&stream, "");
    }
    // Declared before index, so it is destroyed after it and the index never holds a pointer to a
    // dead stream.
    MemoryStream stream;
    std::unique_ptr<DiscIndex> index;
};

// An indexed disc offset whose window has no other entry under its key and
// is at least `room` bytes away from the end.
uint64_t indexed_offset(const DiscIndex& index, uint64_t disc_size, uint64_t room) {
    // Treats a key as having no other entry by checking only its neighbours at i-1 and i+1 in
    // keys.
    for (size_t i = 0; i < index.keys.size(); ++i) {
        const bool alone = (i == 0 || index.keys[i - 1] != index.keys[i]) &&
                           (i + 1 == index.keys.size() || index.keys[i + 1] != index.keys[i]);
        // Above 1000 leaves room before the window for backward-growth cases such as h - 21.
        // Adding room keeps reads like d[h + 100] inside the disc. Returns 0 when no entry
        // qualifies, which callers assert against.
        if (alone && index.offsets[i] > 1000 && index.offsets[i] + room < disc_size) return index.offsets[i];
    }
    return 0;
}

struct Decoded {
    bool ok;
    Bytes out;
    std::string error;
};

Decoded decode(zr4::DiscStream& disc, const Bytes& ops, uint64_t size) {
    // Output starts as {9, 9} and the error as "untouched". This shows whether a failed decode
    // clears the output and whether a successful one leaves the error text alone.
    Decoded d{false, Bytes{9, 9}, "untouched"};
    d.ok = zr4::decode_with_disc(disc, ops, size, d.out, d.error);
    return d;
}

}  // namespace

// The rows sit at the 7-bit boundaries: 127 fits one byte and 128 needs two. UINT64_MAX needs ten
// bytes, because nine give only 63 bits.
TEST(StateCodecVarint, SizesRoundTripAndRefusals) {
    const struct {
        uint64_t value;
        size_t bytes;
    } table[] = {{0, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {UINT64_MAX, 10}, {1ull << 63, 10}};
    for (const auto& row : table) {
        const Bytes b = varint(row.value);
        EXPECT_EQ(b.size(), row.bytes) << row.value;
        uint64_t position = 0, value = 0;
        ASSERT_TRUE(zr4::get_varint(b, position, value)) << row.value;
        EXPECT_EQ(value, row.value);
        EXPECT_EQ(position, b.size());
    }
    // Nine bytes carry 63 bits, so the tenth holds only the top bit, which is 1.
    EXPECT_EQ(varint(UINT64_MAX).back(), 1);

    // The cases are: a tenth byte that would set bit 64, an eleventh byte, a continuation bit with
    // nothing after it, and no bytes at all.
    const Bytes bad[] = {
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},        // 10th byte above 1
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00},  // 11 bytes
        {0x80},                                                               // ends inside
        {},
    };
    for (const Bytes& b : bad) {
        uint64_t position = 0, value = 77;
        EXPECT_FALSE(zr4::get_varint(b, position, value));
        // On failure the position stays where it was.
        EXPECT_EQ(position, 0u);
    }
    // Reads continue from the position given.
    const Bytes two = cat({varint(300), varint(5)});
    // 300 takes two bytes (0xAC 0x02), so starting at 2 reads varint(5) and ends at 3.
    uint64_t position = 2, value = 0;
    ASSERT_TRUE(zr4::get_varint(two, position, value));
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(position, 3u);
}

TEST(StateCodecEncode, ExactStreamsOfSmallCases) {
    Disc disc(300000, 1);
    ASSERT_TRUE(disc.index);
    const Bytes& d = disc.stream.bytes;
    // Room of 200 keeps h + 120, the longest slice used below, inside the disc.
    const uint64_t h = indexed_offset(*disc.index, d.size(), 200);
    ASSERT_NE(h, 0u);

    EXPECT_TRUE(disc.index->encode(Bytes{}).empty());

    const Bytes r31 = random_bytes(31, 2);
    // With no copy, the stream is the count 31, the literals and a closing zero, and it has no
    // check record.
    EXPECT_EQ(disc.index->encode(r31), cat({{31}, r31, {0}}));

    // 100 disc bytes (the next byte differs from the disc's), then 10 more.
    Bytes tail = random_bytes(10, 3);
    // The tail's first byte differs from the disc byte after the window, so the match stops at
    // exactly 100.
    tail[0] = static_cast<uint8_t>(d[h + 100] + 1);
    const Bytes r110 = cat({slice(d, h, 100), tail});
    // Expected stream: zero literals, a copy of 100 from h, ten literals, the closing zero, then
    // the check record.
    EXPECT_EQ(disc.index->encode(r110), cat({{0}, {100}, varint(h), {10}, tail, {0}, check_record(r110)}));

    // A match that reaches the end of the input has no closing operation.
    const Bytes r100 = slice(d, h, 100);
    EXPECT_EQ(disc.index->encode(r100), cat({{0}, {100}, varint(h), check_record(r100)}));

    // The match grows backwards over literals not yet written: 20 disc bytes
    // before the sampled window join the copy.
    Bytes head = random_bytes(5, 4);
    // The last head byte differs from d[h - 21], so the backward growth stops after 20 bytes. The
    // copy starts at h - 20 with length 120, and 5 literals come before it.
    head.back() = static_cast<uint8_t>(d[h - 21] + 1);
    const Bytes back = cat({head, slice(d, h - 20, 120), tail});
    EXPECT_EQ(disc.index->encode(back),
              cat({{5}, head, {120}, varint(h - 20), {10}, tail, {0}, check_record(back)}));

    // 47 matching bytes stay literal, 48 become a copy.
    for (uint64_t m : {47u, 48u}) {
        Bytes after = random_bytes(40, 5);
        after[0] = static_cast<uint8_t>(d[h + m] + 1);
        const Bytes raw = cat({slice(d, h, m), after});
        // At 47 the whole 87-byte input is one literal run whose count fits in a single byte; at
        // 48 the copy replaces the first 48 bytes.
        const Bytes want = m == 48 ? cat({{0}, {48}, varint(h), {40}, after, {0}, check_record(raw)})
                                   : cat({{static_cast<uint8_t>(raw.size())}, raw, {0}});
        EXPECT_EQ(disc.index->encode(raw), want) << m;
    }
}

TEST(StateCodecEncode, EqualMatchesTakeTheLowestDiscOffset) {
    // The same 300 bytes (starting with a sampled window) at three places.
    uint32_t key = 0;
    Bytes block;
    // Tries seeds until the block's first window is one that window_sample keeps, so the index is
    // sure to hold an entry for it.
    for (uint32_t seed = 1;; ++seed) {
        block = random_bytes(300, seed);
        if (zr4::window_sample(zr4::window_hash(block.data()), key)) break;
    }
    MemoryStream disc(random_bytes(40000, 13));
    // The block is written at 21000 first and 30000 last, so the order of writing differs from the
    // order of offsets. Even so, the expected copy must point at 7000.
    for (size_t at : {21000u, 7000u, 30000u}) std::copy(block.begin(), block.end(), disc.bytes.begin() + at);
    auto index = DiscIndex::open(&disc, "");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->encode(block), cat({{0}, varint(300), varint(7000), check_record(block)}));
}

TEST(StateCodecRoundTrip, RandomStatesMixedWithDiscRuns) {
    Disc disc(3 << 20, 7);
    ASSERT_TRUE(disc.index);
    const Bytes& d = disc.stream.bytes;
    std::mt19937 rng(99);
    for (int trial = 0; trial < 60; ++trial) {
        Bytes raw;
        // The first ten trials keep states under 200 bytes; the rest go up to 400000.
        const size_t target = trial < 10 ? rng() % 200 : rng() % 400000;
        while (raw.size() < target) {
            // Most pieces are 1 to 300 bytes; one draw in four allows up to 30000.
            const size_t n = 1 + rng() % (rng() % 4 == 0 ? 30000 : 300);
            switch (rng() % 4) {
                case 0: {  // a disc run, sometimes at the very end of the disc
                    const size_t len = std::min(n, d.size());
                    // One run in eight ends exactly at the last disc byte, so matches that reach
                    // the disc's end get exercised.
                    const size_t at = rng() % 8 == 0 ? d.size() - len : rng() % (d.size() - len);
                    raw.insert(raw.end(), d.begin() + at, d.begin() + at + len);
                    break;
                }
                // A run of a single byte value 0, 1 or 2.
                case 1: raw.resize(raw.size() + n, static_cast<uint8_t>(rng() % 3)); break;
                case 2: {
                    const Bytes r = random_bytes(n, rng());
                    raw.insert(raw.end(), r.begin(), r.end());
                    break;
                }
                default:  // a repeat of earlier state bytes
                    if (raw.size() > n) {
                        const size_t at = rng() % (raw.size() - n);
                        raw.insert(raw.end(), raw.begin() + at, raw.begin() + at + n);
                    }
            }
        }
        const Bytes ops = disc.index->encode(raw);
        const Decoded got = decode(disc.stream, ops, raw.size());
        ASSERT_TRUE(got.ok) << "trial " << trial << ": " << got.error;
        ASSERT_EQ(got.out, raw) << "trial " << trial;
        EXPECT_EQ(got.error, "untouched");
        // Only states above 100000 bytes must encode smaller than the raw state.
        if (raw.size() > 100000) {
            EXPECT_LT(ops.size(), raw.size()) << "trial " << trial;
        }
    }
}

TEST(StateCodecRoundTrip, DiscReadFailuresOnlyShortenMatches) {
    Disc disc(1 << 20, 8);
    ASSERT_TRUE(disc.index);
    const Bytes& d = disc.stream.bytes;
    const Bytes raw = cat({slice(d, 100000, 50000), random_bytes(1000, 1), slice(d, 600000, 80000)});
    MemoryStream failing(d);
    failing.fail_from = 120000;
    failing.fail_to = 630000;
    // The index is built on the good stream, and then its stream is swapped for the failing one.
    // Reads the encoder makes from 120000 to 630000 fail, while decoding uses the intact disc.
    auto index = DiscIndex::open(&disc.stream, "");
    index->stream = &failing;
    const Bytes ops = index->encode(raw);
    const Decoded got = decode(disc.stream, ops, raw.size());
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.out, raw);
    // The readable parts are 100000 to 120000 and 630000 to 680000, which is 70000 bytes. Copying
    // them should save well over 20000.
    EXPECT_LT(ops.size(), raw.size() - 20000);  // the readable parts were still found
}

TEST(StateCodecDecode, EveryMessageFromACraftedStream) {
    MemoryStream disc(random_bytes(5000, 9));
    const uint64_t D = disc.bytes.size();
    MemoryStream unreadable(disc.bytes);
    // Only byte 1000 fails, which the copy of 100 bytes from 950 touches.
    unreadable.fail_from = 1000;
    unreadable.fail_to = 1001;

    const struct {
        const char* name;
        Bytes ops;
        uint64_t size;
        zr4::DiscStream* stream;
        const char* error;
    } cases[] = {
        {"literal count ends", {0x80}, 10, &disc, "bad literal count"},
        {"literal count 10th byte", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x05}, 10, &disc,
         "bad literal count"},
        {"literals missing", {5, 1, 2}, 10, &disc, "truncated literals"},
        {"huge literal count", cat({varint(UINT64_MAX), {1, 2}}), UINT64_MAX, &disc, "truncated literals"},
        {"literals too many", {3, 1, 2, 3, 0}, 2, &disc, "literals exceed raw size"},
        {"copy length missing", {1, 7}, 1, &disc, "bad copy length"},
        {"copy length ends", {1, 7, 0x80}, 1, &disc, "bad copy length"},
        {"copy offset missing", {0, 5}, 10, &disc, "bad copy offset"},
        {"copy too long, also outside", cat({{0, 5}, varint(D)}), 4, &disc, "copy exceeds raw size"},
        {"copy at the disc size", cat({{0, 1}, varint(D)}), 10, &disc, "copy outside the disc"},
        {"copy past the disc end", cat({{0, 10}, varint(D - 9)}), 100, &disc, "copy outside the disc"},
        {"huge copy", cat({{0}, varint(UINT64_MAX), {0}}), UINT64_MAX, &disc, "copy outside the disc"},
        {"disc read fails", cat({{0, 100}, varint(950)}), 100, &unreadable, "disc read failed"},
        {"too few bytes", {2, 1, 2, 0}, 5, &disc, "decoded size mismatch"},
        {"empty stream, size 5", {}, 5, &disc, "decoded size mismatch"},
        {"copy without check", cat({{0, 50}, varint(10)}), 50, &disc, "bad disc check"},
        {"check too short", cat({{0, 50}, varint(10), {0, 0, 1, 2, 3}}), 50, &disc, "bad disc check"},
        {"check not at the end", cat({{0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, {1, 9, 0}}), 1, &disc, "bad disc check"},
        {"check of other bytes", cat({{0, 50}, varint(10), {0, 0, 1, 2, 3, 4, 5, 6, 7, 8}}), 50, &disc,
         "saved with a different game or disc"},
    };
    // Each case must fail with exactly its message and must clear the {9, 9} output.
    for (const auto& c : cases) {
        const Decoded got = decode(*c.stream, c.ops, c.size);
        EXPECT_FALSE(got.ok) << c.name;
        EXPECT_EQ(got.error, c.error) << c.name;
        EXPECT_TRUE(got.out.empty()) << c.name;
    }

    // Valid streams, the error text left as it was.
    EXPECT_TRUE(decode(disc, {}, 0).ok);
    // Two literals, then a copy of the last 60 disc bytes, ending exactly at the disc's end, then
    // the check over all 62 bytes.
    const Bytes copy = slice(disc.bytes, D - 60, 60);
    const Decoded tail = decode(disc, cat({{2, 1, 2, 60}, varint(D - 60), check_record(cat({{1, 2}, copy}))}), 62);
    ASSERT_TRUE(tail.ok) << tail.error;
    EXPECT_EQ(tail.out, cat({{1, 2}, copy}));
    EXPECT_EQ(tail.error, "untouched");
}

TEST(StateCodecDecode, DamagedStreamsFailCleanly) {
    Disc disc(1 << 20, 10);
    ASSERT_TRUE(disc.index);
    const Bytes& d = disc.stream.bytes;
    const Bytes raw = cat({random_bytes(3000, 2), slice(d, 5000, 40000), random_bytes(500, 3), slice(d, 70000, 9000)});
    const Bytes ops = disc.index->encode(raw);
    const std::set<std::string> known = {
        "bad literal count",      "truncated literals", "literals exceed raw size",
        "bad copy length",        "bad copy offset",    "copy exceeds raw size",
        "copy outside the disc",  "disc read failed",   "decoded size mismatch",
        "bad disc check",         "saved with a different game or disc"};
    std::mt19937 rng(5);
    for (int trial = 0; trial < 3000; ++trial) {
        Bytes bad = ops;
        // Trials rotate through a byte flip, a truncation and an inserted run of 1 to 12 random
        // bytes.
        const int kind = trial % 3;
        if (kind == 0) {
            bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        } else if (kind == 1) {
            // The new size is below the old one, so the stream always gets shorter and may become
            // empty.
            bad.resize(rng() % bad.size());
        } else {
            const size_t at = rng() % bad.size();
            const Bytes junk = random_bytes(1 + rng() % 12, rng());
            bad.insert(bad.begin() + at, junk.begin(), junk.end());
        }
        const Decoded got = decode(disc.stream, bad, raw.size());
        if (got.ok) {
            // Only damage inside the literals can go unnoticed here (the
            // container's CRC guards those); what decodes has the right size.
            EXPECT_EQ(got.out.size(), raw.size());
        } else {
            EXPECT_TRUE(known.count(got.error)) << got.error;
            EXPECT_TRUE(got.out.empty());
        }
    }
}

TEST(StateCodecDiscCheck, OtherImageOfTheSameGameIsRefused) {
    // Disc B is disc A with a patch (same size, same fingerprint blocks, so
    // even A's index file would load for it); disc C is patched elsewhere.
    Disc a(2 << 20, 12);
    ASSERT_TRUE(a.index);
    // Copies come from 300000 to 360000 and from 1500000 to 1530000.
    const Bytes& d = a.stream.bytes;
    const Bytes raw = cat({random_bytes(2000, 4), slice(d, 300000, 60000), random_bytes(700, 5),
                           slice(d, 1500000, 30000)});
    const Bytes ops = a.index->encode(raw);

    MemoryStream b(d);
    // Decoding on B rebuilds a state that differs in one byte, so its checksum no longer matches
    // the record.
    b.bytes[320000] ^= 0x40;  // inside a copied range
    MemoryStream c(d);
    // Decoding on C reads the same copied bytes, so the rebuilt state and its checksum match.
    c.bytes[900000] ^= 0x40;  // outside every copied range
    uint64_t fa = 0, fb = 0;
    ASSERT_TRUE(zr4::disc_fingerprint(a.stream, fa));
    ASSERT_TRUE(zr4::disc_fingerprint(b, fb));
    // The fingerprint misses the patch, so only the check record tells B from A.
    EXPECT_EQ(fa, fb);

    const Decoded on_b = decode(b, ops, raw.size());
    EXPECT_FALSE(on_b.ok);
    EXPECT_EQ(on_b.error, "saved with a different game or disc");
    EXPECT_TRUE(on_b.out.empty());

    const Decoded on_c = decode(c, ops, raw.size());
    ASSERT_TRUE(on_c.ok) << on_c.error;
    EXPECT_EQ(on_c.out, raw);

    // A state without disc copies needs no check and decodes on any disc.
    const Bytes plain = random_bytes(5000, 6);
    const Bytes plain_ops = a.index->encode(plain);
    // A state without copies ends in the closing zero and carries no check record.
    EXPECT_EQ(plain_ops.back(), 0);
    EXPECT_EQ(decode(b, plain_ops, plain.size()).out, plain);
}
