// Disc-referencing state codec: varints, the encoder's match search against
// the disc index, and the decoder.
#include "disc/state_codec.h"

#include <algorithm>
#include <cstring>

namespace zr4 {

// Writes seven bits at a time, low bits first, with bit 7 set on every byte but the last; 300
// becomes 0xAC 0x02.
void put_varint(std::vector<uint8_t>& out, uint64_t value) {
    while (value >= 128) {
        out.push_back(static_cast<uint8_t>((value & 127) | 128));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

// Decodes into local copies and stores them only after a complete value, so a failed read leaves
// position and value as they were.
bool get_varint(std::span<const uint8_t> data, uint64_t& position, uint64_t& value) {
    uint64_t p = position;
    uint64_t v = 0;
    for (int k = 0; k < 10; ++k) {
        if (p >= data.size()) return false;
        const uint8_t byte = data[p++];
        // Nine bytes have already filled bits 0 to 62, so the tenth may only supply bit 63 and
        // must be 0 or 1.
        if (k == 9) {
            if (byte > 1) return false;
            v |= static_cast<uint64_t>(byte) << 63;
            break;
        }
        v |= static_cast<uint64_t>(byte & 127) << (7 * k);
        if (byte < 128) break;
    }
    position = p;
    value = v;
    return true;
}

uint64_t state_checksum(std::span<const uint8_t> bytes) {
    return fnv1a64(kFnvBasis, bytes.data(), bytes.size());
}

namespace {

// Disc reads of a comparison start small, since most candidates differ
// early, and double up to the piece limit for long matches.
constexpr uint64_t kFirstPiece = 256;

// Equal bytes between the disc from `disc_offset` and `raw` forward, at most
// `limit`; a failed read ends the count.
uint64_t match_forward(DiscStream& disc, uint64_t disc_offset, const uint8_t* raw, uint64_t limit,
                       uint8_t* piece) {
    // Pieces grow 256, 512, 1024 and so on up to kComparePiece while whole pieces match, so piece
    // must hold kComparePiece bytes; the count stops at the first unequal byte.
    uint64_t done = 0;
    uint64_t step = kFirstPiece;
    while (done < limit) {
        const uint64_t n = std::min(step, limit - done);
        if (!disc.read(disc_offset + done, piece, n)) break;
        uint64_t k = 0;
        while (k < n && piece[k] == raw[done + k]) ++k;
        done += k;
        if (k < n) break;
        step = std::min(step * 2, kComparePiece);
    }
    return done;
}

// Equal bytes between the disc before `disc_offset` and `raw` before `raw_end`,
// going backwards, at most `limit`.
uint64_t match_backward(DiscStream& disc, uint64_t disc_offset, const uint8_t* raw_end, uint64_t limit,
                        uint8_t* piece) {
    uint64_t done = 0;
    uint64_t step = kFirstPiece;
    while (done < limit) {
        const uint64_t n = std::min(step, limit - done);
        // Reads the n bytes that end where the previous piece began; the caller keeps limit at
        // most disc_offset, so the start never goes below zero.
        if (!disc.read(disc_offset - done - n, piece, n)) break;
        uint64_t k = 0;
        while (k < n && piece[n - 1 - k] == raw_end[-1 - static_cast<int64_t>(done + k)]) ++k;
        done += k;
        if (k < n) break;
        step = std::min(step * 2, kComparePiece);
    }
    return done;
}

void put_literals(std::vector<uint8_t>& out, const uint8_t* bytes, uint64_t n) {
    put_varint(out, n);
    out.insert(out.end(), bytes, bytes + n);
}

}  // namespace

std::vector<uint8_t> DiscIndex::encode(std::span<const uint8_t> raw) const {
    std::vector<uint8_t> out;
    const uint64_t n = raw.size();
    if (n == 0) return out;
    const uint8_t* r = raw.data();
    // Too short to hold one hash window, so no copy is possible: one literal operation closed by C
    // = 0, and no check record.
    if (n < kWindowBytes) {
        put_literals(out, r, n);
        out.push_back(0);
        return out;
    }

    const uint64_t disc_size = stream->size();
    std::vector<uint8_t> piece(kComparePiece);
    bool copied = false;
    uint64_t pos = 0;
    uint64_t lit = 0;
    // h is the hash of the window starting at pos; lit is where the bytes not yet written begin.
    uint64_t h = window_hash(r);
    bool has_previous = false;
    uint64_t previous = 0;

    for (;;) {
        uint32_t key = 0;
        // A hash equal to the one at the previous position is not looked up again, so a run of
        // repeated bytes does not repeat the same candidate search at each step.
        if (window_sample(h, key) && !(has_previous && previous == h)) {
            uint64_t best_length = 0;
            uint64_t best_start = 0;
            uint64_t best_offset = 0;
            // keys must be sorted for lower_bound, with offsets[i] the disc offset of keys[i];
            // every entry with an equal key is tried.
            auto it = std::lower_bound(keys.begin(), keys.end(), key);
            for (size_t i = static_cast<size_t>(it - keys.begin()); i < keys.size() && keys[i] == key; ++i) {
                const uint64_t at = offsets[i];
                // A candidate may compare only up to the end of the disc and of the input; an
                // offset at or past the disc end is skipped.
                const uint64_t forward_limit = at < disc_size ? std::min(disc_size - at, n - pos) : 0;
                if (forward_limit == 0) continue;
                const uint64_t f = match_forward(*stream, at, r + pos, forward_limit, piece.data());
                // Fewer than a full window of equal bytes means the windows only share a key.
                if (f < kWindowBytes) continue;
                const uint64_t b =
                    match_backward(*stream, at, r + pos, std::min(at, pos - lit), piece.data());
                // Strictly greater, so of equally long matches the first one found is kept.
                if (f + b > best_length) {
                    best_length = f + b;
                    best_start = pos - b;
                    best_offset = at - b;
                }
            }
            // Shorter matches are dropped and the hash simply rolls on, leaving those bytes to the
            // literals.
            if (best_length >= kMinDiscCopy) {
                put_literals(out, r + lit, best_start - lit);
                put_varint(out, best_length);
                put_varint(out, best_offset);
                copied = true;
                const uint64_t end = best_start + best_length;
                lit = end;
                // With less than one window left after the copy there is nothing to hash; the tail
                // goes to the closing literals.
                if (end + kWindowBytes > n) break;
                pos = end;
                h = window_hash(r + pos);
                has_previous = false;
                continue;
            }
        }
        if (pos + kWindowBytes >= n) break;
        previous = h;
        has_previous = true;
        h = window_roll(h, r[pos], r[pos + kWindowBytes]);
        ++pos;
    }

    // When a copy reached the very end no closing operation is written, and the check record's L =
    // 0, C = 0 follows the last copy directly.
    if (lit < n) {
        put_literals(out, r + lit, n - lit);
        out.push_back(0);
    }
    if (copied) {
        out.push_back(0);
        out.push_back(0);
        const uint64_t sum = state_checksum(raw);
        for (uint64_t i = 0; i < kDiscCheckBytes; ++i) out.push_back(static_cast<uint8_t>(sum >> (8 * i)));
    }
    return out;
}

bool decode_with_disc(DiscStream& disc, std::span<const uint8_t> ops, uint64_t expected_size,
                      std::vector<uint8_t>& out, std::string& error) {
    const uint64_t disc_size = disc.size();
    const uint64_t stream_size = ops.size();
    out.clear();

    // Swapping with an empty vector frees the storage of out as well as emptying it.
    auto fail = [&](const char* message) {
        error = message;
        std::vector<uint8_t>().swap(out);
        return false;
    };

    try {
        // The reservation is capped so a large expected_size alone cannot claim memory before the
        // stream supplies bytes.
        out.reserve(static_cast<size_t>(std::min(expected_size, kDecodeReserve)));
        uint64_t p = 0;
        bool copied = false;
        bool checked = false;
        uint64_t check_value = 0;
        while (p < stream_size) {
            uint64_t literals = 0;
            if (!get_varint(ops, p, literals)) return fail(kErrBadLiteralCount);
            if (stream_size - p < literals) return fail(kErrTruncatedLiterals);
            // out never grows past expected_size, so these differences cannot wrap.
            if (expected_size - out.size() < literals) return fail(kErrLiteralsExceed);
            out.insert(out.end(), ops.begin() + static_cast<ptrdiff_t>(p),
                       ops.begin() + static_cast<ptrdiff_t>(p + literals));
            p += literals;

            uint64_t copy = 0;
            if (!get_varint(ops, p, copy)) return fail(kErrBadCopyLength);
            if (copy == 0) {
                if (literals != 0) continue;
                // L = 0, C = 0: the check record, which ends the stream.
                if (stream_size - p != kDiscCheckBytes) return fail(kErrBadDiscCheck);
                for (uint64_t i = 0; i < kDiscCheckBytes; ++i)
                    check_value |= static_cast<uint64_t>(ops[p + i]) << (8 * i);
                p = stream_size;
                checked = true;
                continue;
            }
            uint64_t offset = 0;
            if (!get_varint(ops, p, offset)) return fail(kErrBadCopyOffset);
            if (expected_size - out.size() < copy) return fail(kErrCopyExceeds);
            // Written as two comparisons so offset + copy is never computed and cannot overflow.
            if (offset > disc_size || disc_size - offset < copy) return fail(kErrCopyOutside);
            // The output grows piece by piece as the disc really yields bytes.
            uint64_t done = 0;
            while (done < copy) {
                const uint64_t n = std::min<uint64_t>(copy - done, 1u << 20);
                const size_t at = out.size();
                out.resize(at + static_cast<size_t>(n));
                if (!disc.read(offset + done, out.data() + at, n)) return fail(kErrDiscRead);
                done += n;
            }
            copied = true;
        }
        if (out.size() != expected_size) return fail(kErrSizeMismatch);
        // Copies without a check record, or a check record whose checksum differs from the decoded
        // bytes, fail; a stream without copies may still carry one and is then verified.
        if (copied && !checked) return fail(kErrBadDiscCheck);
        if (checked && state_checksum(out) != check_value) return fail(kErrOtherDisc);
        return true;
    } catch (const std::bad_alloc&) {
        // Sizes are bounded by the expected size and the bytes present; a
        // host that still runs out of memory gets the size error.
        return fail(kErrSizeMismatch);
    }
}

}  // namespace zr4
