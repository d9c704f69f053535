// The one place that compiles the PNG codec: stb_image for PNG only, and
// stb_image_write, both private to this file.
#include "texture_replacement/image.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

namespace {

// The decoder allocates through these, which note the largest block it asks
// for on this thread (see png_decoder_largest_block).
thread_local size_t g_decoder_largest_block = 0;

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
#pragma GCC diagnostic pop

namespace zr4::texrep {

namespace fs = std::filesystem;

namespace {

const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

}  // namespace

bool png_size(const uint8_t* data, int32_t size, uint32_t& width, uint32_t& height) {
    // Signature, then the header chunk: length 13, "IHDR", width, height.
    if (size < 24 || std::memcmp(data, kSignature, 8) != 0 || be32(data + 8) != 13 ||
        std::memcmp(data + 12, "IHDR", 4) != 0)
        return false;
    width = be32(data + 16);
    height = be32(data + 20);
    return true;
}

size_t png_decoder_largest_block() { return std::exchange(g_decoder_largest_block, 0); }

namespace {

// Walks the chunks of a PNG up to IEND before the decoder sees them. A chunk
// whose declared length runs past the end of the data is refused: the
// decoder would first grow its buffer to that length and only then find the
// bytes missing. Empty IDAT chunks are left out of `kept` (filled only when
// there is one), since the decoder copies their zero bytes into a buffer it
// has not made yet.
bool walk_chunks(const uint8_t* data, size_t size, std::vector<uint8_t>& kept, std::string& error) {
    if (size < 8 || std::memcmp(data, kSignature, 8) != 0) return true;  // the decoder names what it is not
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

bool decode_png(const uint8_t* data, int32_t size, Image& image, std::string& error) {
    std::vector<uint8_t> kept;
    if (size > 0) {
        if (!walk_chunks(data, static_cast<size_t>(size), kept, error)) return false;
        if (!kept.empty()) {
            data = kept.data();
            size = static_cast<int32_t>(kept.size());
        }
    }
    uint32_t declared_w = 0, declared_h = 0;
    if (png_size(data, size, declared_w, declared_h) &&
        (declared_w > kMaxPngSide || declared_h > kMaxPngSide ||
         static_cast<uint64_t>(declared_w) * declared_h > kMaxPngPixels)) {
        error = "cannot decode PNG: image too large (" + std::to_string(declared_w) + "x" + std::to_string(declared_h) +
                ")";
        return false;
    }
    int w = 0, h = 0, channels = 0;
    stbi_uc* decoded = size > 0 ? stbi_load_from_memory(data, size, &w, &h, &channels, 4) : nullptr;
    if (!decoded) {
        const char* reason = size > 0 ? stbi_failure_reason() : "no data";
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
