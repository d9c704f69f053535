// SHA-256 against the standard's test vectors and, for lengths around the
// padding and chunk boundaries, against the system's sha256sum.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/prepare/sha256.h"
#include "tests/support/disc_maker.h"

using namespace zr4setup;

// The vectors are the empty message, a one-block message, the 56- and 112-byte messages that need
// an extra padding block, and one million 'a' characters.
TEST(Sha256, PublishedTestVectors) {
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The message size labels a failure, since the million-character message would be too long to
    // print.
    for (const auto& c : cases) EXPECT_EQ(sha256_hex(std::string_view(c.message)), c.digest) << c.message.size();
}

TEST(Sha256, StreamingInAnyPiecesGivesTheSameDigest) {
    const std::string message(1000000, 'a');
    // Piece sizes straddle the 64-byte block and the 55/56-byte padding limit. The last piece is
    // shortened by std::min, so any size covers the whole message.
    for (size_t piece : {1u, 55u, 63u, 64u, 65u, 1000u, 65536u}) {
        Sha256 s;
        for (size_t at = 0; at < message.size(); at += piece) {
            s.update(message.data() + at, std::min(piece, message.size() - at));
        }
        EXPECT_EQ(s.finish(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0") << piece;
    }
}

TEST(Sha256, BoundaryLengthsMatchSha256sumInMemoryAndFromFiles) {
    zr4test::TempDir dir;
    // Lengths sit around one and two blocks (55/56/57, 119/120) and around 64 KiB, checked both in
    // memory and from a file.
    for (size_t n : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 65535u, 65536u, 65537u, 200001u}) {
        std::vector<uint8_t> bytes(n);
        // A fixed byte pattern, so every run hashes the same data.
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
        const auto file = dir / ("m" + std::to_string(n));
        ASSERT_TRUE(zr4test::write_file(file, bytes));
        std::string out;
        ASSERT_EQ(zr4test::run_program({"sha256sum", file.string()}, &out), 0);
        // sha256sum prints the 64-digit hex digest first, then the file name.
        const std::string reference = out.substr(0, 64);

        EXPECT_EQ(sha256_hex(std::span<const uint8_t>(bytes)), reference) << n;
        std::string digest;
        EXPECT_TRUE(sha256_file_hex(file, digest));
        EXPECT_EQ(digest, reference) << n;
    }
}

TEST(Sha256, FileEdgeCases) {
    zr4test::TempDir dir;
    ASSERT_TRUE(zr4test::write_file(dir / "empty", {}));
    std::string out = "untouched";
    EXPECT_TRUE(sha256_file_hex(dir / "empty", out));
    EXPECT_EQ(out, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    out = "untouched";
    // A directory and a missing file both fail, and out keeps its earlier value.
    EXPECT_FALSE(sha256_file_hex(dir.path(), out));
    EXPECT_FALSE(sha256_file_hex(dir / "missing", out));
    EXPECT_EQ(out, "untouched");
}
