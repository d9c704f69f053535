// The one place that compiles the PNG codec: stb_image for PNG only, and
// stb_image_write, both private to this file. The codec's PNG reader inflates
// the image data through zlib here, into a buffer that grows with the data
// and never past the size the picture's header calls for.
#include "texture_replacement/image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include <zlib.h>

namespace {

// The decoder allocates through these, which note the largest block it asks
// for on this thread (see png_decoder_largest_block).
thread_local size_t g_decoder_largest_block = 0;

// How many bytes the image data of the picture being decoded on this thread
// inflates to, from its header (see inflated_size).
thread_local uint64_t g_image_data_size = 0;

void* decoder_malloc(size_t size) {
    g_decoder_largest_block = std::max(g_decoder_largest_block, size);
    return std::malloc(size);
}

void* decoder_realloc(void* block, size_t size) {
    g_decoder_largest_block = std::max(g_decoder_largest_block, size);
    return std::realloc(block, size);
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_ZLIB  // the PNG reader's inflate is the one below
#define STB_IMAGE_STATIC
#define STBI_MALLOC(size) decoder_malloc(size)
#define STBI_REALLOC(block, size) decoder_realloc(block, size)
#define STBI_FREE(block) std::free(block)
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

// The PNG reader's inflate: the joined IDAT data (a zlib stream, or a raw
// deflate stream when `parse_header` is 0) must inflate to exactly
// g_image_data_size bytes, the size the picture's header calls for. The
// buffer grows with the data actually inflated, up to that size and never
// past it: a stream that would give more is refused at the first byte past
// it, and one that gives less, is damaged or ends before its last block is
// refused too, so a small file never costs what its header claims. Like the
// reader's own inflate, it checks the zlib header but not the checksum after
// the stream. `initial_size` is the reader's guess, unused.
static char* stbi_zlib_decode_malloc_guesssize_headerflag(const char* buffer, int len, int /*initial_size*/,
                                                          int* outlen, int parse_header) {
    const auto* in = reinterpret_cast<const Bytef*>(buffer);
    if (parse_header) {
        if (len < 2 || (in[0] & 15) != 8 || (in[1] & 32) != 0 || (in[0] * 256u + in[1]) % 31 != 0) {
            stbi__err("bad zlib header", "Corrupt PNG");
            return nullptr;
        }
        in += 2;
        len -= 2;
    }
    const uint64_t size = g_image_data_size;
    if (size == 0 || size > INT32_MAX) {
        stbi__err("too large", "Image too large to decode");
        return nullptr;
    }
    uint64_t capacity = std::min<uint64_t>(size, 16 * 1024);
    auto* out = static_cast<Bytef*>(STBI_MALLOC(capacity));
    z_stream stream{};
    if (out == nullptr || inflateInit2(&stream, -15) != Z_OK) {
        STBI_FREE(out);
        stbi__err("outofmem", "Out of memory");
        return nullptr;
    }
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = static_cast<uInt>(len);
    stream.next_out = out;
    stream.avail_out = static_cast<uInt>(capacity);
    int status = Z_OK;
    bool too_much = false;
    for (;;) {
        status = inflate(&stream, Z_FINISH);
        if (status != Z_BUF_ERROR || stream.avail_out != 0) break;
        if (capacity == size) {
            // The buffer holds the whole picture and the stream goes on: one
            // more byte of output means more data than the picture holds.
            Bytef extra = 0;
            stream.next_out = &extra;
            stream.avail_out = 1;
            status = inflate(&stream, Z_FINISH);
            too_much = stream.avail_out == 0;
            break;
        }
        const uint64_t grown = std::min(size, capacity * 2);
        auto* larger = static_cast<Bytef*>(STBI_REALLOC(out, grown));
        if (larger == nullptr) {
            status = Z_MEM_ERROR;
            break;
        }
        out = larger;
        stream.next_out = out + capacity;
        stream.avail_out = static_cast<uInt>(grown - capacity);
        capacity = grown;
    }
    const uLong produced = stream.total_out;
    inflateEnd(&stream);
    if (status == Z_STREAM_END && !too_much && produced == size) {
        *outlen = static_cast<int>(produced);
        return reinterpret_cast<char*>(out);
    }
    STBI_FREE(out);
    if (too_much) stbi__err("image data larger than its header says", "Corrupt PNG");
    else if (status == Z_STREAM_END) stbi__err("not enough pixels", "Corrupt PNG");
    else if (status == Z_DATA_ERROR) stbi__err("damaged image data", "Corrupt PNG");
    else if (status == Z_MEM_ERROR) stbi__err("outofmem", "Out of memory");
    else stbi__err("image data ends early", "Corrupt PNG");
    return nullptr;
}
#pragma GCC diagnostic pop

namespace zr4::texrep {

namespace fs = std::filesystem;

namespace {

const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// The fields of the header chunk that fix how much image data there is.
struct PngHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t depth = 0;      // bits per sample
    uint8_t colour = 0;     // colour type
    uint8_t interlace = 0;  // 0 none, 1 Adam7
};

// The header chunk, which must be the first chunk after the signature.
bool read_header(const uint8_t* data, size_t size, PngHeader& header) {
    // Signature, then the header chunk: length 13, "IHDR", width, height,
    // depth, colour type, compression, filter and interlace method.
    if (size < 33 || std::memcmp(data, kSignature, 8) != 0 || be32(data + 8) != 13 ||
        std::memcmp(data + 12, "IHDR", 4) != 0)
        return false;
    header.width = be32(data + 16);
    header.height = be32(data + 20);
    header.depth = data[24];
    header.colour = data[25];
    header.interlace = data[28];
    return true;
}

// Filter bytes and samples of `rows` rows of `columns` pixels.
uint64_t rows_bytes(const PngHeader& header, uint64_t columns, uint64_t rows) {
    static constexpr uint8_t kSamples[7] = {1, 0, 3, 1, 2, 0, 4};  // per colour type
    const uint64_t samples = header.colour < 7 ? kSamples[header.colour] : 0;
    if (columns == 0 || rows == 0) return 0;
    return rows * (1 + (columns * samples * header.depth + 7) / 8);
}

// How many bytes the image data inflates to for this header: one filter
// byte and the packed samples of every row, of every pass when interlaced.
uint64_t inflated_size(const PngHeader& header) {
    if (header.interlace == 0) return rows_bytes(header, header.width, header.height);
    // The seven passes: first column and row, then the column and row steps.
    static constexpr uint8_t kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                              {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    uint64_t total = 0;
    for (const auto& pass : kPasses) {
        const uint64_t columns = header.width > pass[0] ? (header.width - pass[0] + pass[2] - 1) / pass[2] : 0;
        const uint64_t rows = header.height > pass[1] ? (header.height - pass[1] + pass[3] - 1) / pass[3] : 0;
        total += rows_bytes(header, columns, rows);
    }
    return total;
}

// Walks the chunks of a PNG up to IEND before the decoder sees them. A chunk
// whose declared length runs past the end of the data is refused: the
// decoder would first grow its buffer to that length and only then find the
// bytes missing. Empty IDAT chunks are left out of `kept` (filled only when
// there is one), since the decoder copies their zero bytes into a buffer it
// has not made yet.
bool walk_chunks(const uint8_t* data, size_t size, std::vector<uint8_t>& kept, std::string& error) {
    std::vector<std::pair<size_t, size_t>> dropped;  // offset and length of each empty IDAT chunk
    for (size_t at = 8; size - at >= 8;) {
        const uint32_t length = be32(data + at);
        if (length > size - at - 8) {
            error = "cannot decode PNG: PNG chunk runs past the end of the file";
            return false;
        }
        const size_t whole = std::min<size_t>(size - at, size_t{12} + length);
        if (length == 0 && std::memcmp(data + at + 4, "IDAT", 4) == 0) dropped.push_back({at, whole});
        if (std::memcmp(data + at + 4, "IEND", 4) == 0) break;
        at += whole;
    }
    if (dropped.empty()) return true;
    kept.reserve(size);
    size_t from = 0;
    for (const auto& [at, whole] : dropped) {
        kept.insert(kept.end(), data + from, data + at);
        from = at + whole;
    }
    kept.insert(kept.end(), data + from, data + size);
    return true;
}

}  // namespace

bool png_size(const uint8_t* data, int32_t size, uint32_t& width, uint32_t& height) {
    PngHeader header;
    if (size <= 0 || !read_header(data, static_cast<size_t>(size), header)) return false;
    width = header.width;
    height = header.height;
    return true;
}

size_t png_decoder_largest_block() { return std::exchange(g_decoder_largest_block, 0); }

bool decode_png(const uint8_t* data, int32_t size, Image& image, std::string& error) {
    if (size <= 0) {
        error = "cannot decode PNG: no data";
        return false;
    }
    const size_t length = static_cast<size_t>(size);
    std::vector<uint8_t> kept;
    g_image_data_size = 0;
    // Bytes without a PNG signature go to the decoder, which names what they are not.
    if (length >= 8 && std::memcmp(data, kSignature, 8) == 0) {
        PngHeader header;
        if (!read_header(data, length, header)) {
            error = "cannot decode PNG: the first chunk is not IHDR";
            return false;
        }
        if (header.width > kMaxPngSide || header.height > kMaxPngSide ||
            static_cast<uint64_t>(header.width) * header.height > kMaxPngPixels) {
            error = "cannot decode PNG: image too large (" + std::to_string(header.width) + "x" +
                    std::to_string(header.height) + ")";
            return false;
        }
        if (!walk_chunks(data, length, kept, error)) return false;
        if (!kept.empty()) {
            data = kept.data();
            size = static_cast<int32_t>(kept.size());
        }
        g_image_data_size = inflated_size(header);
    }
    int w = 0, h = 0, channels = 0;
    stbi_uc* decoded = stbi_load_from_memory(data, size, &w, &h, &channels, 4);
    if (!decoded) {
        const char* reason = stbi_failure_reason();
        error = std::string("cannot decode PNG: ") + (reason ? reason : "unknown error");
        return false;
    }
    image.width = w;
    image.height = h;
    image.pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    std::memcpy(image.pixels.data(), decoded, image.pixels.size() * 4);
    stbi_image_free(decoded);
    return true;
}

bool read_png(const fs::path& path, Image& image, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!read_file(path, bytes, kMaxImageFileSize)) {
        error = "cannot read " + path_text(path);
        return false;
    }
    if (!decode_png(bytes.data(), static_cast<int32_t>(bytes.size()), image, error)) {
        error += " (" + path_text(path) + ")";
        return false;
    }
    return true;
}

namespace {

void append_chunk(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

bool write_png(const fs::path& path, const Image& image, std::string& error, bool with_alpha) {
    const size_t count = static_cast<size_t>(image.width > 0 ? image.width : 0) *
                         static_cast<size_t>(image.height > 0 ? image.height : 0);
    std::string encoded;
    bool ok = count > 0 && image.pixels.size() >= count;
    if (ok) {
        if (with_alpha) {
            ok = stbi_write_png_to_func(append_chunk, &encoded, image.width, image.height, 4, image.pixels.data(),
                                        image.width * 4) != 0;
        } else {
            std::vector<uint8_t> rgb(count * 3);
            for (size_t i = 0; i < count; ++i) {
                const uint32_t p = image.pixels[i];
                rgb[3 * i] = static_cast<uint8_t>(p);
                rgb[3 * i + 1] = static_cast<uint8_t>(p >> 8);
                rgb[3 * i + 2] = static_cast<uint8_t>(p >> 16);
            }
            ok = stbi_write_png_to_func(append_chunk, &encoded, image.width, image.height, 3, rgb.data(),
                                        image.width * 3) != 0;
        }
    }
    if (!ok) {
        error = "cannot encode PNG";
        return false;
    }
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
    if (out) out.close();
    if (!out) {
        error = "cannot write " + path_text(path);
        return false;
    }
    return true;
}

}  // namespace zr4::texrep
