/*
 * Exercises the save-state byte layer: StateIo as a writer (default-constructed, filling buffer)
 * and as a reader (built over bytes, advancing position), StateSection as a scope guard that opens
 * and closes tagged sections, the compressed container from write_state_container and
 * read_state_container, and the file writer write_state_file. Inputs are either written by StateIo
 * and read back, or crafted byte by byte with append_section and put32/put64 so that each error
 * path gives an exact expected message. The container offsets used here are the magic at 0, format
 * version at 4, encoding at 8, an identity byte at 15, payload size at 20, raw size at 28, the CRC
 * at 36 and the zstd frame from 40.
 */
#include "runtime/state_io.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "tests/support/disc_maker.h"

namespace {

using zr4::StateError;
using zr4::StateIo;
using zr4::StateSection;

// Runs action and returns the what() text of a StateError it throws, or "<no error>" if it returns
// normally, so a table of cases can compare messages with EXPECT_EQ; exceptions of other types are
// not caught here and fail the test.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const StateError& e) {
        return e.what();
    }
    return "<no error>";
}

// Writes v at offset at in host byte order; b must already hold at + 4 bytes, because memcpy does
// not grow the vector.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// Raw section framing, for crafting inputs by hand.
void append_section(std::vector<uint8_t>& out, const char* tag, uint32_t version, uint32_t length,
                    const std::vector<uint8_t>& payload) {
    // A frame is the 4-byte tag, then version and length as u32, then the payload; length is
    // written as given rather than taken from payload.size(), so a section can claim more bytes
    // than follow it (JUNK below claims 100 over 3).
    out.insert(out.end(), tag, tag + 4);
    const size_t at = out.size();
    // The 8 bytes are reserved first because put32 writes into space that must already exist.
    out.resize(at + 8);
    put32(out, at, version);
    put32(out, at + 4, length);
    out.insert(out.end(), payload.begin(), payload.end());
}

// Deterministic test data: in each 4096-byte block the first 2048 bytes repeat the block index
// truncated to a byte and the last 2048 come from mt19937 seeded with 7. One half compresses well
// and the other hardly at all. E.g. i = 5000 lies in block 1 at offset 904, so data[5000] = 1,
// while i = 7000 lies at offset 2904 and takes a random byte.
std::vector<uint8_t> sample_payload(size_t size) {
    std::vector<uint8_t> data(size);
    std::mt19937 rng(7);
    for (size_t i = 0; i < size; ++i) data[i] = (i % 4096 < 2048) ? static_cast<uint8_t>(i / 4096) : rng() & 0xFF;
    return data;
}

// The same identity is given when writing and reading every container here, so only the case that
// flips an identity byte sees a mismatch.
constexpr uint64_t kIdentity = 0x1122334455667788ull;

// The writer nests INNR inside OUTR and adds XTRA, which the reader never asks for, so the
// reader's begin_section for LAST must step over XTRA by its declared length. Read-side values
// start different from the written ones (0, "old", false), so a read that left them untouched
// would fail.
TEST(StateIo, SectionsRoundTripWithNestingAndSkipUnknownOnes) {
    StateIo w;
    uint32_t a = 0xDEADBEEF;
    int64_t b = -5;
    std::string text = "memory card";
    bool flag = true;
    {
        StateSection outer(w, "OUTR", 1, 1);
        w.u32(a);
        {
            StateSection inner(w, "INNR", 1, 1);
            w.i64(b);
        }
        w.string(text);
    }
    {
        StateSection extra(w, "XTRA", 3, 1);  // no reader asks for it
        uint64_t junk = 42;
        w.u64(junk);
    }
    {
        StateSection last(w, "LAST", 1, 1);
        w.flag(flag);
    }
    // Every guard has closed its section, so the writer's section stack is empty again.
    EXPECT_TRUE(w.sections.empty());

    StateIo r(w.buffer);
    uint32_t a2 = 0;
    int64_t b2 = 0;
    std::string text2 = "old";
    bool flag2 = false;
    {
        StateSection outer(r, "OUTR", 1, 1);
        r.u32(a2);
        {
            StateSection inner(r, "INNR", 1, 1);
            r.i64(b2);
        }
        r.string(text2);
    }
    {
        StateSection last(r, "LAST", 1, 1);
        r.flag(flag2);
    }
    EXPECT_EQ(a2, a);
    EXPECT_EQ(b2, b);
    EXPECT_EQ(text2, text);
    EXPECT_TRUE(flag2);
    // The reader ends exactly at the buffer end, so stepping over XTRA used its full framing and
    // LAST was read through.
    EXPECT_EQ(r.position, w.buffer.size());
}

TEST(StateIo, FlagReadsAnyNonZeroByteAsTrue) {
    // 0x80 is neither 0 nor 1; reading it as true shows flag tests for non-zero rather than for
    // equality with 1.
    std::vector<uint8_t> data = {0x80};
    StateIo r(data);
    bool value = false;
    r.flag(value);
    EXPECT_TRUE(value);
}

TEST(StateIo, LengthLimitIsInclusive) {
    StateIo w;
    // 0x10000000 is the largest length accepted; writing it returns the value, and reading returns
    // the stored value although 0 is passed. One more is refused on both sides (see "length
    // written too large" and "length read too large").
    EXPECT_EQ(w.length(0x10000000), 0x10000000u);
    StateIo r(w.buffer);
    EXPECT_EQ(r.length(0), 0x10000000u);
}

TEST(StateIo, GuardLeavesSectionOpenWhileAnExceptionPropagates) {
    std::vector<uint8_t> data;
    // The section claims and holds 2 bytes, fewer than the 4 that u32 needs.
    append_section(data, "SHRT", 1, 2, {1, 2});
    StateIo r(data);
    EXPECT_THROW(
        {
            StateSection section(r, "SHRT", 1, 1);
            uint32_t v;
            r.u32(v);  // throws "truncated"; the guard must not throw a second error
        },
        StateError);
    // While the exception unwinds, the guard leaves its section on the stack instead of ending it,
    // which would raise a layout mismatch on top of the truncation; the one entry still open shows
    // this.
    EXPECT_EQ(r.sections.size(), 1u);
}

// Every error text of the primitives, sections and container, each from a
// crafted input.
TEST(StateIo, ErrorTexts) {
    // Holds AAAA with 4 bytes and then an empty BBBB; several cases below read it in different
    // ways.
    std::vector<uint8_t> two_sections;
    append_section(two_sections, "AAAA", 1, 4, {1, 2, 3, 4});
    append_section(two_sections, "BBBB", 1, 0, {});

    std::vector<uint8_t> newer;
    // MACH at version 3, read later with version ranges that exclude 3 from above and from below.
    append_section(newer, "MACH", 3, 0, {});
    std::vector<uint8_t> bad_length_other;
    // JUNK claims 100 bytes but only 3 follow, so the search for MACH trips over JUNK first and
    // the error names JUNK rather than the section asked for.
    append_section(bad_length_other, "JUNK", 1, 100, {1, 2, 3});
    append_section(bad_length_other, "MACH", 1, 0, {});

    std::vector<uint8_t> implausible(4);
    // One above the inclusive length limit.
    put32(implausible, 0, 0x10000001);

    // A string whose claimed length exceeds what is left; it must fail before
    // allocating anything of that size.
    std::vector<uint8_t> big_string(8);
    // The claimed length is exactly the limit, so it passes the plausibility check, yet only 4
    // bytes remain after the length field.
    put32(big_string, 0, 0x10000000);

    std::vector<uint8_t> count_in_section;
    // A count of 3 at the start of an 8-byte section leaves 4 bytes after it; with 4-byte elements
    // the claim needs 12.
    append_section(count_in_section, "LIST", 1, 8, {3, 0, 0, 0, 9, 9, 9, 9});

    // Base container of a 5000-byte sample payload with encoding 0 and raw size 5000; each
    // container case alters a copy of it.
    const std::vector<uint8_t> container =
        zr4::write_state_container(sample_payload(5000), kIdentity, {0, 5000});
    // Copies the base container before applying change, so every case starts from unaltered bytes.
    auto mutated = [&](const std::function<void(std::vector<uint8_t>&)>& change) {
        std::vector<uint8_t> c = container;
        change(c);
        return c;
    };
    // Returns an action that holds its own copy of the bytes, so a Case keeps its input after the
    // temporary from mutated is gone.
    auto read_container = [](std::vector<uint8_t> c) {
        return [c] {
            zr4::StateContainerInfo info;
            zr4::read_state_container(c, kIdentity, info);
        };
    };

    struct Case {
        const char* name;
        std::function<void()> action;
        std::string expected;
    };
    // The container cases follow the header offsets: 39 bytes is one short of the 40-byte header;
    // byte 3 is in the magic; offset 4 holds the format version, where 2 is too new and 0 invalid;
    // offset 8 holds the encoding; byte 15 is covered by the identity; offsets 20 and 28 hold the
    // payload and raw sizes, where 0x40000001 is over the limit; 0x3FFFFFFF passes that limit but
    // differs from the 5000 bytes the frame expands to; byte 36 is in the CRC.
    const std::vector<Case> cases = {
        {"bytes past the end", [] {
             std::vector<uint8_t> d = {1, 2, 3};
             StateIo r(d);
             uint32_t v;
             r.u32(v);
         }, "save state is truncated"},
        {"bytes past the section end", [&] {
             StateIo r(two_sections);
             StateSection s(r, "AAAA", 1, 1);
             uint64_t v;
             r.u64(v);
         }, "save state is truncated"},
        {"string longer than the input", [&] {
             StateIo r(big_string);
             std::string s;
             r.string(s);
         }, "save state is truncated"},
        {"count larger than the section holds", [&] {
             StateIo r(count_in_section);
             StateSection s(r, "LIST", 1, 1);
             r.length(0, 4);  // three 4-byte elements claimed, one present
         }, "save state is truncated"},
        {"length written too large", [] {
             StateIo w;
             w.length(0x10000001);
         }, "container too large to save"},
        {"length read too large", [&] {
             StateIo r(implausible);
             r.length(0);
         }, "save state has an implausible length"},
        {"declared length past the end, other tag", [&] {
             StateIo r(bad_length_other);
             r.begin_section("MACH", 1, 1);
         }, "save state section JUNK is truncated"},
        {"newer version", [&] {
             StateIo r(newer);
             r.begin_section("MACH", 2, 1);
         }, "save state section MACH has version 3, this build reads up to 2 (state from a newer build)"},
        {"older version", [&] {
             StateIo r(newer);
             r.begin_section("MACH", 5, 4);
         }, "save state section MACH has version 3, older than the oldest supported (4)"},
        {"missing section", [&] {
             StateIo r(two_sections);
             r.begin_section("CCCC", 1, 1);
         }, "save state has no CCCC section"},
        {"missing section inside a section", [&] {
             StateIo r(two_sections);
             StateSection s(r, "AAAA", 1, 1);
             r.begin_section("BBBB", 1, 1);  // lies after the enclosing section
         }, "save state has no BBBB section"},
        {"end without begin (write)", [] {
             StateIo w;
             w.end_section();
         }, "unbalanced save state section"},
        {"end without begin (read)", [&] {
             StateIo r(two_sections);
             r.end_section();
         }, "unbalanced save state section"},
        {"reads less than the section holds", [&] {
             StateIo r(two_sections);
             StateSection s(r, "AAAA", 1, 1);
             uint16_t v;
             r.u16(v);
         }, "save state section AAAA does not match its layout version"},
        {"container shorter than its header", read_container(std::vector<uint8_t>(container.begin(), container.begin() + 39)),
         "not a Tolvane save state"},
        {"container magic", read_container(mutated([](auto& c) { c[3] = 'X'; })), "not a Tolvane save state"},
        {"container newer format", read_container(mutated([](auto& c) { put32(c, 4, 2); })),
         "save state container has format version 2, this build reads up to 1"},
        {"container format 0", read_container(mutated([](auto& c) { put32(c, 4, 0); })),
         "save state has an invalid format version"},
        {"container encoding", read_container(mutated([](auto& c) { put32(c, 8, 2); })),
         "save state uses an encoding this build does not know"},
        {"container identity", read_container(mutated([](auto& c) { c[15] ^= 1; })),
         "save state was written for a different game or disc"},
        {"container payload size", read_container(mutated([](auto& c) { put64(c, 20, 0x40000001); })),
         "save state is implausibly large"},
        {"container raw size", read_container(mutated([](auto& c) { put64(c, 28, 0x40000001); })),
         "save state is implausibly large"},
        {"payload size differs from the frame", read_container(mutated([](auto& c) { put64(c, 20, 0x3FFFFFFF); })),
         "save state is damaged (cannot decompress)"},
        {"frame cut short", read_container(mutated([](auto& c) { c.resize(c.size() - 5); })),
         "save state is damaged (cannot decompress)"},
        {"bytes after the frame", read_container(mutated([](auto& c) { c.push_back(0); })),
         "save state is damaged (cannot decompress)"},
        {"checksum", read_container(mutated([](auto& c) { c[36] ^= 0x55; })),
         "save state is damaged (checksum mismatch)"},
    };
    // The case name is streamed with each comparison, so a failing row is identified in the
    // output.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.action), c.expected) << c.name;
}

TEST(StateContainer, Crc32MatchesTheCommonCheckValue) {
    const char* text = "123456789";
    // 0xCBF43926 is the common check value for the nine ASCII digits; empty input gives 0, the
    // value the empty container below also stores.
    EXPECT_EQ(zr4::crc32({reinterpret_cast<const uint8_t*>(text), 9}), 0xCBF43926u);
    EXPECT_EQ(zr4::crc32({}), 0u);
}

TEST(StateContainer, RoundTripThroughZstd) {
    // 3 << 20 is 3145728 bytes of sample data.
    const std::vector<uint8_t> payload = sample_payload(3 << 20);
    // The info {1, 1234567} is stored in the header and returned unchanged by the reader, as the
    // checks on encoding and raw_size show.
    const auto container = zr4::write_state_container(payload, kIdentity, {1, 1234567});
    ASSERT_GE(container.size(), 40u);
    EXPECT_EQ(std::memcmp(container.data(), "ZR4S", 4), 0);
    EXPECT_LT(container.size(), payload.size());
    uint64_t payload_size;
    // The size at offset 20 is the uncompressed length, 3145728 here, not the length of the frame.
    std::memcpy(&payload_size, container.data() + 20, 8);
    EXPECT_EQ(payload_size, payload.size());
    // The payload is one standard zstd frame.
    EXPECT_EQ(ZSTD_getFrameContentSize(container.data() + 40, container.size() - 40), payload.size());

    zr4::StateContainerInfo info;
    EXPECT_EQ(zr4::read_state_container(container, kIdentity, info), payload);
    EXPECT_EQ(info.encoding, 1u);
    EXPECT_EQ(info.raw_size, 1234567u);

    // An empty payload still gives a full container; its CRC at offset 36 is 0, the CRC of no
    // bytes, and reading it yields an empty vector with the encoding 0 that was written.
    const auto empty = zr4::write_state_container({}, kIdentity, {0, 0});
    uint32_t crc;
    std::memcpy(&crc, empty.data() + 36, 4);
    EXPECT_EQ(crc, 0u);
    EXPECT_TRUE(zr4::read_state_container(empty, kIdentity, info).empty());
    EXPECT_EQ(info.encoding, 0u);
}

TEST(StateContainer, FlippedCompressedByteIsReportedAsDamage) {
    const std::vector<uint8_t> payload = sample_payload(200000);
    const auto container = zr4::write_state_container(payload, kIdentity, {0, payload.size()});
    // Flips a byte 8 bytes into the frame, one in the middle and one 6 bytes before the end.
    // Either message is accepted, because a flip may be caught by zstd while decoding or only by
    // the CRC over the expanded bytes.
    for (size_t at : {size_t{48}, container.size() / 2, container.size() - 6}) {
        auto c = container;
        c[at] ^= 0x20;
        zr4::StateContainerInfo info;
        const std::string e = error_of([&] { zr4::read_state_container(c, kIdentity, info); });
        EXPECT_TRUE(e == "save state is damaged (cannot decompress)" ||
                    e == "save state is damaged (checksum mismatch)")
            << at << ": " << e;
    }
}

// A frame written without its content size must still expand to exactly the
// size in the header.
TEST(StateContainer, FrameWithoutContentSizeIsCheckedWhileExpanding) {
    const std::vector<uint8_t> payload = sample_payload(300000);
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // Leaves the content size out of the frame header, so the reader cannot learn the expanded
    // size from the frame and has only the header's payload size.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    std::vector<uint8_t> frame(ZSTD_compressBound(payload.size()));
    const size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), payload.data(), payload.size());
    ZSTD_freeCCtx(cctx);
    ASSERT_FALSE(ZSTD_isError(n));
    frame.resize(n);
    // Confirms the frame really lacks a content size before it is used.
    ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);

    // Takes a real header for this payload, so magic, identity and CRC are right, cuts it to 40
    // bytes, overwrites the payload size at 20 with declared and appends the hand-made frame.
    auto make = [&](uint64_t declared) {
        auto c = zr4::write_state_container(payload, kIdentity, {0, 0});
        c.resize(40);
        put64(c, 20, declared);
        c.insert(c.end(), frame.begin(), frame.end());
        return c;
    };
    zr4::StateContainerInfo info;
    EXPECT_EQ(zr4::read_state_container(make(payload.size()), kIdentity, info), payload);
    // One too few, one too many, and 0x40000000, which is at the size limit and so gets as far as
    // decompressing; each must be reported as damage because the frame does not expand to exactly
    // that size.
    for (uint64_t declared : {uint64_t{payload.size() - 1}, uint64_t{payload.size() + 1}, uint64_t{0x40000000}}) {
        const auto c = make(declared);
        EXPECT_EQ(error_of([&] { zr4::read_state_container(c, kIdentity, info); }),
                  "save state is damaged (cannot decompress)")
            << declared;
    }
}

TEST(StateFile, WritesAtomicallyAndReportsFailures) {
    zr4test::TempDir dir;
    // The states and deep folders do not exist yet, so success shows the writer creates missing
    // parent folders.
    const std::filesystem::path path = dir / "states" / "deep" / "slot1.zr4s";
    const std::string path_text = path.string();
    std::string error;
    const std::vector<uint8_t> first = {1, 2, 3};
    ASSERT_TRUE(zr4::write_state_file(path_text, first, error)) << error;
    EXPECT_EQ(zr4test::read_bytes(path), first);
    const std::vector<uint8_t> second = {9, 8, 7, 6};
    // Writing over an existing file replaces it wholly: the 4-byte content fully replaces the
    // earlier 3 bytes.
    ASSERT_TRUE(zr4::write_state_file(path_text, second, error)) << error;
    EXPECT_EQ(zr4test::read_bytes(path), second);
    // The writer goes through path + ".tmp", which must be gone after a successful write.
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

    // Opening fails: the parent is a file.
    const std::filesystem::path blocker = dir / "plain";
    ASSERT_TRUE(zr4test::write_file(blocker, {0}));
    const std::string under_file = (blocker / "slot.zr4s").string();
    // When opening fails the message is "cannot write " plus the path alone, with no reason
    // appended.
    EXPECT_FALSE(zr4::write_state_file(under_file, first, error));
    EXPECT_EQ(error, "cannot write " + under_file);

    // The rename fails: the target is a non-empty folder. The temporary file
    // is removed and the folder is untouched.
    const std::filesystem::path folder = dir / "taken";
    std::filesystem::create_directories(folder / "inside");
    EXPECT_FALSE(zr4::write_state_file(folder.string(), first, error));
    // When the rename fails the message starts with "cannot write <path>: " (rfind at position 0
    // is a starts-with test) and, by the next check, has a non-empty reason after it.
    EXPECT_EQ(error.rfind("cannot write " + folder.string() + ": ", 0), 0u) << error;
    EXPECT_GT(error.size(), ("cannot write " + folder.string() + ": ").size());
    EXPECT_FALSE(std::filesystem::exists(folder.string() + ".tmp"));
    EXPECT_TRUE(std::filesystem::is_directory(folder / "inside"));

    // A path that is not UTF-8 is refused and leaves nothing behind.
    const std::string bad = (dir / "bad").string() + "\xC3\x28";
    EXPECT_FALSE(zr4::write_state_file(bad, first, error));
    EXPECT_EQ(error, "cannot write " + bad);
    // The file from the earlier successful write still holds the second contents.
    EXPECT_EQ(zr4test::read_bytes(path), second);
}

}  // namespace
