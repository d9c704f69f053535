// Disc-referencing state codec: a save state as an operation stream of
// literal runs and copies from the disc's user data.
//
// Operation: L (varint), L literal bytes, C (varint), and when C is not 0 the
// disc offset O (varint); it produces the literals, then disc bytes [O, O+C).
// The encoder (DiscIndex::encode) writes copy operations of 48 or more bytes,
// then a closing operation with C = 0 for the remaining literals.
//
// Disc check: decoded copies are only right when the disc is the one the
// state was encoded against, and another image of the same game (a patched
// copy, another dump) carries the same boot executable. So a stream that
// copies from the disc ends with a check record: the pair L = 0, C = 0 (an
// operation the encoder never writes otherwise) followed by the 8-byte
// little-endian FNV-1a 64 of the whole decoded state. The decoder requires it
// whenever it copied from the disc and refuses a state that decodes to other
// bytes. Streams without copies do not depend on the disc and carry none.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "disc/disc_index.h"
#include "disc/disc_views.h"

namespace zr4 {

// Copies shorter than this are stored as literals.
inline constexpr uint64_t kMinDiscCopy = 48;
// Disc comparisons are made in pieces of at most this many bytes.
inline constexpr uint64_t kComparePiece = 16384;
// The decoder reserves at most this much before it knows the real size.
inline constexpr uint64_t kDecodeReserve = 64ull << 20;
// Bytes of the check record after its L = 0, C = 0 pair.
inline constexpr uint64_t kDiscCheckBytes = 8;

// Decoder messages.
inline constexpr const char* kErrBadLiteralCount = "bad literal count";
inline constexpr const char* kErrTruncatedLiterals = "truncated literals";
inline constexpr const char* kErrLiteralsExceed = "literals exceed raw size";
inline constexpr const char* kErrBadCopyLength = "bad copy length";
inline constexpr const char* kErrBadCopyOffset = "bad copy offset";
inline constexpr const char* kErrCopyExceeds = "copy exceeds raw size";
inline constexpr const char* kErrCopyOutside = "copy outside the disc";
inline constexpr const char* kErrDiscRead = "disc read failed";
inline constexpr const char* kErrSizeMismatch = "decoded size mismatch";
inline constexpr const char* kErrBadDiscCheck = "bad disc check";
inline constexpr const char* kErrOtherDisc = "saved with a different game or disc";

// Unsigned LEB128, at most 10 bytes.
void put_varint(std::vector<uint8_t>& out, uint64_t value);
// Reads one value at `position` and advances it; false (position unchanged)
// when the stream ends inside the value or a 10th byte is above 1.
bool get_varint(std::span<const uint8_t> data, uint64_t& position, uint64_t& value);

// FNV-1a 64 of a decoded state, as stored in the check record.
uint64_t state_checksum(std::span<const uint8_t> bytes);

// Decodes an operation stream into exactly `expected_size` bytes. On failure
// `out` is emptied, `error` holds one of the messages above and the answer is
// false; on success `error` is left as it was.
bool decode_with_disc(DiscStream& disc, std::span<const uint8_t> ops, uint64_t expected_size,
                      std::vector<uint8_t>& out, std::string& error);

}  // namespace zr4
