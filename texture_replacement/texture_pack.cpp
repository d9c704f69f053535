/*
 * Reads and writes a pack's "manifest.toml" and opens a pack folder as a TexturePack that never
 * changes once built. open reads the file, parse_manifest checks every field and texture entry,
 * and from_manifest moves the result into a pack with an index from block hash to entry positions.
 * find uses that index to reach an entry by block and clut. load_image reads the entry's PNG and
 * rejects any picture that is not exactly scale times the entry's size.
 */
#include "texture_replacement/texture_pack.h"

#include "texture_replacement/hash.h"
#include "texture_replacement/toml_io.h"

namespace zr4::texrep {

namespace fs = std::filesystem;

bool parse_manifest(std::string_view text, Manifest& manifest, std::string& error) {
    std::optional<toml::table> root = parse_toml(text, "manifest.toml", error);
    if (!root) return false;

    // Filled separately and moved out only on success, so a failed parse leaves the caller's
    // manifest untouched.
    Manifest parsed;
    // A missing format reads as 0 and is rejected like any other value but 1.
    const int64_t format = lenient_int(root->get("format"));
    if (format != 1) {
        error = "unsupported pack format " + std::to_string(format);
        return false;
    }
    parsed.name = string_or_empty(root->get("name"));
    const int64_t scale = lenient_int(root->get("scale"));
    if (scale < 1 || scale > kMaxPackScale) {
        error = "scale must be 1 to " + std::to_string(kMaxPackScale);
        return false;
    }
    parsed.scale = static_cast<int32_t>(scale);

    if (const toml::array* textures = root->get_as<toml::array>("texture")) {
        for (const toml::node& element : *textures) {
            const toml::table* t = element.as_table();
            // Elements of the texture array that are not tables are skipped, while any bad table
            // fails the whole manifest.
            if (!t) continue;
            const std::string block_text = string_or_empty(t->get("block"));
            PackEntry entry;
            // A missing hash reads as an empty string and is left to parse_hex_hash to reject.
            if (!parse_hex_hash(block_text, entry.block) || !parse_hex_hash(string_or_empty(t->get("clut")), entry.clut)) {
                error = "texture entry with a bad block or clut hash";
                return false;
            }
            const int64_t width = lenient_int(t->get("width"));
            const int64_t height = lenient_int(t->get("height"));
            entry.file = string_or_empty(t->get("file"));
            if (width < 1 || width > kMaxTextureSide || height < 1 || height > kMaxTextureSide || entry.file.empty()) {
                error = "texture entry " + block_text + " has a bad size or no file";
                return false;
            }
            if (!is_contained_file_name(entry.file)) {
                error = "texture file name must stay inside the pack: " + entry.file;
                return false;
            }
            entry.width = static_cast<int32_t>(width);
            entry.height = static_cast<int32_t>(height);
            parsed.textures.push_back(std::move(entry));
        }
    }
    manifest = std::move(parsed);
    return true;
}

std::string format_manifest(const Manifest& manifest) {
    toml::array textures;
    for (const PackEntry& e : manifest.textures) {
        textures.push_back(toml::table{{"block", hash_to_hex(e.block)},
                                       {"clut", hash_to_hex(e.clut)},
                                       {"width", e.width},
                                       {"height", e.height},
                                       {"file", e.file}});
    }
    const toml::table root{{"format", 1}, {"name", manifest.name}, {"scale", manifest.scale}, {"texture", textures}};
    return format_toml(root);
}

std::shared_ptr<TexturePack> TexturePack::from_manifest(Manifest manifest, fs::path folder) {
    std::shared_ptr<TexturePack> pack(new TexturePack());
    pack->name_ = std::move(manifest.name);
    pack->scale_ = manifest.scale;
    pack->entries_ = std::move(manifest.textures);
    pack->folder_ = std::move(folder);
    // Positions are pushed in file order, so find returns the earliest entry for a repeated
    // (block, clut).
    for (uint32_t i = 0; i < pack->entries_.size(); ++i) pack->index_[pack->entries_[i].block].push_back(i);
    return pack;
}

std::shared_ptr<TexturePack> TexturePack::open(const fs::path& folder, std::string& error) {
    const fs::path path = folder / "manifest.toml";
    std::string text;
    // A missing folder and a missing file both give the "no manifest.toml" message.
    if (!read_text_file(path, text)) {
        // A manifest that is there but cannot be read is not a missing one.
        error = path_exists(path) ? "cannot read " + path_text(path) : "no manifest.toml in " + path_text(folder);
        return nullptr;
    }
    Manifest manifest;
    if (!parse_manifest(text, manifest, error)) return nullptr;
    return from_manifest(std::move(manifest), folder);
}

const PackEntry* TexturePack::find(uint64_t block, uint64_t clut) const {
    const auto it = index_.find(block);
    if (it == index_.end()) return nullptr;
    // Only entries of the same block are scanned.
    for (uint32_t i : it->second)
        if (entries_[i].clut == clut) return &entries_[i];
    return nullptr;
}

bool TexturePack::load_image(const PackEntry& entry, Image& image, std::string& error) const {
    const fs::path path = folder_ / fs::path(entry.file);
    // For example, scale 2 and a 64x32 entry expect a 128x64 PNG.
    const int64_t want_w = static_cast<int64_t>(scale_) * entry.width;
    const int64_t want_h = static_cast<int64_t>(scale_) * entry.height;
    const auto size_message = [&](int64_t w, int64_t h) {
        return entry.file + " is " + std::to_string(w) + "x" + std::to_string(h) + ", expected " +
               std::to_string(want_w) + "x" + std::to_string(want_h);
    };
    std::vector<uint8_t> bytes;
    if (!read_file(path, bytes, kMaxImageFileSize)) {
        error = "cannot read " + path_text(path);
        return false;
    }
    // The header is compared first, so a wrong picture is never decoded.
    uint32_t w = 0, h = 0;
    // When the header can't be read the size check is left to decode_png and the check after it.
    if (png_size(bytes.data(), static_cast<int32_t>(bytes.size()), w, h) && (w != want_w || h != want_h)) {
        error = size_message(w, h);
        return false;
    }
    Image decoded;
    if (!decode_png(bytes.data(), static_cast<int32_t>(bytes.size()), decoded, error)) {
        error += " (" + path_text(path) + ")";
        return false;
    }
    if (decoded.width != want_w || decoded.height != want_h) {
        error = size_message(decoded.width, decoded.height);
        return false;
    }
    // The output image is only set on success.
    image = std::move(decoded);
    return true;
}

bool is_plain_name(std::string_view name) {
    // Stricter about separators than is_contained_file_name: no slash at all, so the result is a
    // single folder level.
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
    return true;
}

}  // namespace zr4::texrep
