/*
 * Builds or extends a texture pack from dump folders. write_texture_pack checks its options, keeps
 * the entries of an existing manifest and skips their keys, loads each dump's index and component
 * pictures, then turns every new texture into a flat list of pieces. The pieces go through
 * fixed-size batches: each is cut from its texture, framed by the surrounding component picture,
 * bled opaque, upscaled through the callback, box-reduced to the pack scale, stripped of its
 * margin and pasted into its texture's picture, which is written once its last piece arrives. A
 * texture's pieces sit next to each other in the list, so one loaded texture and one picture being
 * assembled carry across batch boundaries. The manifest is replaced only after every batch
 * succeeds.
 */
#include "texture_replacement/pack_writer.h"

#include <algorithm>
#include <map>
#include <set>

#include "texture_replacement/files.h"
#include "texture_replacement/hash.h"
#include "texture_replacement/texture_pack.h"

namespace zr4::texrep {

namespace fs = std::filesystem;

// Each coordinate is clamped on its own, so edge pixels repeat: a 4-wide source cropped from x =
// -2 with w = 8 reads columns 0,0,0,1,2,3,3,3. The source needs at least one pixel.
Image crop_clamped(const Image& src, int64_t x, int64_t y, int32_t w, int32_t h) {
    Image out{w, h, std::vector<uint32_t>(static_cast<size_t>(w) * static_cast<size_t>(h))};
    for (int32_t j = 0; j < h; ++j) {
        const int64_t sy = std::clamp<int64_t>(y + j, 0, src.height - 1);
        for (int32_t i = 0; i < w; ++i) {
            const int64_t sx = std::clamp<int64_t>(x + i, 0, src.width - 1);
            out.pixels[static_cast<size_t>(j) * w + i] = src.pixels[static_cast<size_t>(sy) * src.width + sx];
        }
    }
    return out;
}

// Bounds are checked per pixel, so a negative or overhanging offset pastes only the part that
// lands inside dst.
void paste_into(Image& dst, const Image& src, int64_t x, int64_t y) {
    for (int32_t j = 0; j < src.height; ++j) {
        const int64_t dy = y + j;
        if (dy < 0 || dy >= dst.height) continue;
        for (int32_t i = 0; i < src.width; ++i) {
            const int64_t dx = x + i;
            if (dx < 0 || dx >= dst.width) continue;
            dst.pixels[static_cast<size_t>(dy) * dst.width + dx] = src.pixels[static_cast<size_t>(j) * src.width + i];
        }
    }
}

Image crop_with_margin(const Image& context, int64_t cx, int64_t cy, const Image& piece, int32_t margin) {
    // The frame is the piece grown by margin on each side: a 32x16 piece with margin 16 gives
    // 64x48. The context fills it, then the piece overwrites the centre, so the context
    // contributes only the surrounding ring.
    Image framed = crop_clamped(context, cx - margin, cy - margin, piece.width + 2 * margin, piece.height + 2 * margin);
    paste_into(framed, piece, margin, margin);
    return framed;
}

void bleed_alpha(Image& image, int32_t passes) {
    const int32_t w = image.width, h = image.height;
    std::vector<uint8_t> marks(image.pixels.size(), 0);
    uint64_t sums[3] = {0, 0, 0};
    uint64_t opaque = 0;
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        const uint32_t p = image.pixels[i];
        // Any non-zero alpha counts as opaque; these pixels seed the growth and their colour sums
        // give the fallback fill.
        if (p >> 24) {
            marks[i] = 1;
            sums[0] += p & 0xff;
            sums[1] += (p >> 8) & 0xff;
            sums[2] += (p >> 16) & 0xff;
            ++opaque;
        }
    }
    for (int32_t pass = 0; pass < passes; ++pass) {
        // Each pass reads the previous state and writes into copies, so colour spreads exactly one
        // ring per pass whatever the scan order.
        std::vector<uint32_t> pixels = image.pixels;
        std::vector<uint8_t> next = marks;
        bool grew = false;
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                const size_t i = static_cast<size_t>(y) * w + x;
                if (marks[i]) continue;
                uint32_t r = 0, g = 0, b = 0, n = 0;
                for (int32_t dy = -1; dy <= 1; ++dy) {
                    for (int32_t dx = -1; dx <= 1; ++dx) {
                        const int32_t nx = x + dx, ny = y + dy;
                        // Eight-neighbour search that skips the pixel itself and anything off the
                        // image.
                        if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                        const size_t k = static_cast<size_t>(ny) * w + nx;
                        if (!marks[k]) continue;
                        const uint32_t p = image.pixels[k];
                        r += p & 0xff;
                        g += (p >> 8) & 0xff;
                        b += (p >> 16) & 0xff;
                        ++n;
                    }
                }
                if (n == 0) continue;
                // Rounded mean of the opaque neighbours: red values 10, 11 and 13 give (34 + 1) /
                // 3 = 11. The new pixel is fully opaque and seeds the next pass.
                pixels[i] = ((r + n / 2) / n) | (((g + n / 2) / n) << 8) | (((b + n / 2) / n) << 16) | 0xff000000u;
                next[i] = 1;
                grew = true;
            }
        }
        image.pixels = std::move(pixels);
        marks = std::move(next);
        // A pass that reached no new pixel ends the loop early, since later passes could not
        // change anything.
        if (!grew) break;
    }
    // Fallback is the truncated mean of the originally opaque pixels, or the fixed opaque colour
    // 0xff808080 when there were none.
    const uint32_t fill = opaque ? static_cast<uint32_t>(sums[0] / opaque) | static_cast<uint32_t>(sums[1] / opaque) << 8 |
                                       static_cast<uint32_t>(sums[2] / opaque) << 16 | 0xff000000u
                                 : 0xff808080u;
    for (size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = marks[i] ? (image.pixels[i] | 0xff000000u) : fill;
}

Image strip_margin(const Image& src, int32_t margin, int32_t scale, int32_t w, int32_t h) {
    // Drops the scaled margin. With margin 16, scale 4 and a 32x16 piece, the crop starts at (64,
    // 64) and is 128x64.
    return crop_clamped(src, static_cast<int64_t>(margin) * scale, static_cast<int64_t>(margin) * scale, w * scale,
                        h * scale);
}

Image downscale_box(const Image& src, int32_t factor) {
    // Factor 1 or less returns an unchanged copy. Otherwise integer division drops any trailing
    // rows and columns that do not fill a whole box.
    if (factor <= 1) return src;
    Image out{src.width / factor, src.height / factor, {}};
    out.pixels.resize(static_cast<size_t>(out.width) * out.height);
    // All four channels, alpha included, are averaged with rounding; the sums stay below 255 times
    // the area, which fits in 32 bits for any factor this code uses.
    const uint32_t area = static_cast<uint32_t>(factor * factor);
    for (int32_t j = 0; j < out.height; ++j) {
        for (int32_t i = 0; i < out.width; ++i) {
            uint32_t sum[4] = {0, 0, 0, 0};
            for (int32_t y = 0; y < factor; ++y)
                for (int32_t x = 0; x < factor; ++x) {
                    const uint32_t p = src.at(i * factor + x, j * factor + y);
                    for (int c = 0; c < 4; ++c) sum[c] += (p >> (8 * c)) & 0xff;
                }
            uint32_t p = 0;
            for (int c = 0; c < 4; ++c) p |= ((sum[c] + area / 2) / area) << (8 * c);
            out.pixels[static_cast<size_t>(j) * out.width + i] = p;
        }
    }
    return out;
}

namespace {

// Checks a dump row before anything is written: sizes, pieces, component.
bool check_row(const DumpTexture& row, const std::map<int, size_t>& components, std::string& error) {
    if (row.width < 1 || row.width > kMaxTextureSide || row.height < 1 || row.height > kMaxTextureSide) {
        error = "dump texture " + row.file + " has a bad size";
        return false;
    }
    for (const DumpPiece& p : row.pieces) {
        // Only a piece's width and height are bounded by the texture here; its positions pass
        // through crop_clamped and paste_into, which clamp or drop whatever falls outside.
        if (p[2] < 0 || p[3] < 0 || p[2] > row.width || p[3] > row.height) {
            error = "dump texture " + row.file + " has a bad piece";
            return false;
        }
    }
    if (!components.count(row.component)) {
        error = "dump texture " + row.file + " names an unknown component";
        return false;
    }
    return true;
}

// Reads a picture of a dump, which can be no larger than the size its index
// records for it: a header declaring more is refused before anything is
// decoded, so a damaged or foreign file never costs what it claims.
bool read_dump_picture(const fs::path& dump, const std::string& file, int width, int height, Image& image,
                       std::string& error) {
    const fs::path path = dump / fs::path(file);
    std::vector<uint8_t> bytes;
    if (!read_file(path, bytes, kMaxImageFileSize)) {
        error = "cannot read " + path_text(path);
        return false;
    }
    uint32_t w = 0, h = 0;
    if (png_size(bytes.data(), static_cast<int32_t>(bytes.size()), w, h) &&
        (static_cast<int64_t>(w) > width || static_cast<int64_t>(h) > height)) {
        error = "dump picture " + file + " is " + std::to_string(w) + "x" + std::to_string(h) + ", larger than the " +
                std::to_string(width) + "x" + std::to_string(height) + " in dump.toml";
        return false;
    }
    if (!decode_png(bytes.data(), static_cast<int32_t>(bytes.size()), image, error)) {
        error += " (" + path_text(path) + ")";
        return false;
    }
    return true;
}

}  // namespace

bool write_texture_pack(const std::vector<fs::path>& dumps, const fs::path& pack_dir, const PackOptions& options,
                        const UpscaleBatch& upscale, GenerateReport& report, std::string& error) {
    if (options.pack_scale < 1 || options.pack_scale > kMaxPackScale || options.model_scale < 1 ||
        options.model_scale % options.pack_scale != 0) {
        error = "the pack scale must divide the model scale (" + std::to_string(options.model_scale) +
                ") and be at most " + std::to_string(kMaxPackScale);
        return false;
    }
    if (options.margin < 0) {
        error = "the margin must not be negative";
        return false;
    }
    if (options.batch < 1) {
        error = "the batch must hold at least one piece";
        return false;
    }

    Manifest manifest;
    manifest.name = options.name;
    manifest.scale = options.pack_scale;
    // Keys of textures already in the pack or already taken in this run; a later dump row with the
    // same key is skipped.
    std::set<std::pair<uint64_t, uint64_t>> present;

    const fs::path manifest_path = pack_dir / "manifest.toml";
    std::string text;
    // An existing pack must have the same scale. Its entries are kept in order and new ones are
    // appended after them, and its name survives only when options.name is empty.
    if (read_text_file(manifest_path, text)) {
        Manifest existing;
        if (!parse_manifest(text, existing, error)) return false;
        if (existing.scale != options.pack_scale) {
            error = "the existing pack in " + path_text(pack_dir) + " has scale " + std::to_string(existing.scale);
            return false;
        }
        if (manifest.name.empty()) manifest.name = existing.name;
        for (const PackEntry& e : existing.textures) present.insert({e.block, e.clut});
        manifest.textures = std::move(existing.textures);
    } else if (path_exists(manifest_path)) {
        error = "cannot read " + path_text(manifest_path);
        return false;
    }

    std::vector<Image> contexts;
    std::vector<PackItem> items;
    for (const fs::path& dump : dumps) {
        const fs::path index_path = dump / "dump.toml";
        if (!read_text_file(index_path, text)) {
            error = path_exists(index_path) ? "cannot read " + path_text(index_path)
                                            : "no dump.toml in " + path_text(dump);
            return false;
        }
        DumpIndex index;
        if (!parse_dump(text, index, error)) return false;
        std::map<int, size_t> table;
        // contexts gathers the component pictures of every dump, while table maps component ids
        // for the current dump only, because ids repeat across dumps.
        for (const DumpComponent& c : index.components) {
            Image picture;
            if (!read_dump_picture(dump, c.file, c.width, c.height, picture, error)) return false;
            contexts.push_back(std::move(picture));
            table[c.id] = contexts.size() - 1;
        }
        for (DumpTexture& row : index.textures) {
            if (!check_row(row, table, error)) return false;
            // The first dump listed wins for each key; later duplicates only count in
            // report.skipped.
            if (!present.insert({row.block, row.clut}).second) {
                ++report.skipped;
                continue;
            }
            const size_t context = table.at(row.component);
            items.push_back({std::move(row), dump, context});
        }
    }

    std::vector<PackPiece> pieces;
    std::vector<size_t> remaining(items.size(), 0);
    for (size_t i = 0; i < items.size(); ++i) {
        const DumpTexture& row = items[i].row;
        if (row.pieces.empty()) {
            // A texture without pieces becomes one piece covering the whole texture, placed at the
            // row's position on the context picture.
            pieces.push_back({i, 0, 0, row.width, row.height, row.x, row.y});
        } else {
            for (const DumpPiece& p : row.pieces) pieces.push_back({i, p[0], p[1], p[2], p[3], p[4], p[5]});
        }
        // Counts down as pieces come back; the texture is written when it reaches zero.
        remaining[i] = row.pieces.empty() ? 1 : row.pieces.size();
    }

    const int32_t ratio = options.model_scale / options.pack_scale;
    const int32_t scale = options.pack_scale;
    const int32_t margin = options.margin;
    // SIZE_MAX means nothing is loaded or being assembled yet.
    size_t loaded_item = SIZE_MAX, assembling = SIZE_MAX;
    Image texture, assembled;
    for (size_t start = 0; start < pieces.size(); start += static_cast<size_t>(options.batch)) {
        const size_t end = std::min(pieces.size(), start + static_cast<size_t>(options.batch));
        std::vector<Image> inputs;
        inputs.reserve(end - start);
        for (size_t k = start; k < end; ++k) {
            const PackPiece& piece = pieces[k];
            const PackItem& item = items[piece.item];
            // Pieces of one texture are consecutive, so each texture file is decoded once even
            // when its pieces span two batches.
            if (piece.item != loaded_item) {
                if (!read_dump_picture(item.dump, item.row.file, item.row.width, item.row.height, texture, error))
                    return false;
                loaded_item = piece.item;
            }
            const Image cut = crop_clamped(texture, piece.x, piece.y, piece.width, piece.height);
            Image framed = crop_with_margin(contexts[item.context], piece.context_x, piece.context_y, cut, margin);
            // The bleed runs margin passes, enough for opaque colour to spread across the whole
            // margin ring.
            bleed_alpha(framed, margin);
            inputs.push_back(std::move(framed));
        }
        std::vector<Image> outputs;
        if (!upscale(inputs, outputs, error)) return false;
        if (outputs.size() != inputs.size()) {
            error = "the upscaler returned the wrong number of images";
            return false;
        }
        for (size_t k = start; k < end; ++k) {
            const PackPiece& piece = pieces[k];
            const Image& in = inputs[k - start];
            const Image& out = outputs[k - start];
            // Each result is checked against its own input's framed size times model_scale,
            // computed in 64 bits.
            if (out.width != static_cast<int64_t>(in.width) * options.model_scale ||
                out.height != static_cast<int64_t>(in.height) * options.model_scale) {
                error = "the upscaler returned an image of the wrong size";
                return false;
            }
            const DumpTexture& row = items[piece.item].row;
            if (piece.item != assembling) {
                // A fresh zeroed picture starts with each new texture; any area its pieces do not
                // cover stays zero.
                assembled = Image{scale * row.width, scale * row.height,
                                  std::vector<uint32_t>(static_cast<size_t>(scale * row.width) * (scale * row.height))};
                assembling = piece.item;
            }
            // Reduces by ratio to the pack scale, then cuts away the scaled margin so only the
            // piece remains.
            const Image part = strip_margin(downscale_box(out, ratio), margin, scale, piece.width, piece.height);
            paste_into(assembled, part, static_cast<int64_t>(scale) * piece.x, static_cast<int64_t>(scale) * piece.y);
            if (--remaining[piece.item] == 0) {
                // The file is named after the texture's block and clut hashes in hex, inside
                // "tex/", and is written without alpha.
                PackEntry entry{row.block, row.clut, row.width, row.height,
                                "tex/" + hash_to_hex(row.block) + "_" + hash_to_hex(row.clut) + ".png"};
                if (!write_png(pack_dir / entry.file, assembled, error, false)) return false;
                manifest.textures.push_back(std::move(entry));
                ++report.written;
            }
        }
        // Progress counts pieces finished out of all pieces, reported after each batch.
        if (options.progress) options.progress(end, pieces.size());
    }

    // Textures written before a failure stay on disk, but the manifest changes only here, after
    // the last batch.
    return replace_file(manifest_path, format_manifest(manifest), error);
}

}  // namespace zr4::texrep
