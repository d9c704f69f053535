// Texture packs: a folder of replacement pictures and its "manifest.toml",
// which names the game texture (block and clut hashes) each picture replaces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "texture_replacement/image.h"

namespace zr4::texrep {

inline constexpr int32_t kMaxPackScale = 4;
inline constexpr int32_t kMaxTextureSide = 512;

// One replacement picture.
struct PackEntry {
    uint64_t block = 0;
    uint64_t clut = 0;
    int32_t width = 0;   // texels before scaling, 1 to 512
    int32_t height = 0;  // texels before scaling, 1 to 512
    std::string file;    // relative to the pack folder
    bool operator==(const PackEntry&) const = default;
};

struct Manifest {
    std::string name;
    int32_t scale = 1;
    std::vector<PackEntry> textures;  // in file order
    bool operator==(const Manifest&) const = default;
};

bool parse_manifest(std::string_view text, Manifest& manifest, std::string& error);
std::string format_manifest(const Manifest& manifest);

// An opened pack; never changed after creation, so any thread may use it.
class TexturePack {
public:
    static std::shared_ptr<TexturePack> from_manifest(Manifest manifest, std::filesystem::path folder);
    static std::shared_ptr<TexturePack> open(const std::filesystem::path& folder, std::string& error);

    // The first entry with this block and clut, or null.
    const PackEntry* find(uint64_t block, uint64_t clut) const;
    // The entry's picture, which must be exactly scale times its size.
    bool load_image(const PackEntry& entry, Image& image, std::string& error) const;

    const std::string& name() const { return name_; }
    int32_t scale() const { return scale_; }
    const std::vector<PackEntry>& entries() const { return entries_; }
    const std::filesystem::path& folder() const { return folder_; }

private:
    TexturePack() = default;

    std::string name_;
    int32_t scale_ = 1;
    std::vector<PackEntry> entries_;
    std::filesystem::path folder_;
    std::unordered_map<uint64_t, std::vector<uint32_t>> index_;  // block -> entry positions
};

// True when `name` can be one folder name under the packs folder.
bool is_plain_name(std::string_view name);

}  // namespace zr4::texrep
