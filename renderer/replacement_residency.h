// Which replacement pictures are in the renderer's 4096 x 4096 atlas. Pack
// pictures load on a job pool and are placed once per displayed frame within
// a byte budget; stage cells' own pictures are decoded on the spot. The
// renderer supplies the two atlas operations that need the graphics device.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "renderer/job_pool.h"
#include "texture_replacement/image.h"
#include "texture_replacement/stage_library.h"
#include "texture_replacement/texture_pack.h"
#include "texture_replacement/vram_regions.h"

namespace zr4 {

enum class ImageKind : int32_t {
    PackTexture = 0,      // a pack picture replacing a VRAM texture region
    CellPicture = 1,      // a stage cell's own picture, scale 1
    PackCellPicture = 2,  // a pack picture replacing a stage cell, alpha from the cell
};

struct ResidencyKey {
    uint64_t block = 0;
    uint64_t clut = 0;
    ImageKind kind = ImageKind::PackTexture;
    auto operator<=>(const ResidencyKey&) const = default;
};

// A picture's top-left corner in the atlas and its scale.
struct Resident {
    int32_t x = 0;
    int32_t y = 0;
    int32_t scale = 1;
};

inline constexpr int32_t kAtlasSize = 4096;
inline constexpr uint64_t kFrameLoadBudget = 0x600000;  // pixel bytes placed per displayed frame

class ReplacementResidency {
public:
    // The atlas texture's side of residency, run on the renderer's thread.
    struct AtlasOps {
        // Draws still queued are recorded before the atlas is overwritten.
        std::function<void()> flush_batch;
        // Copies the picture into the atlas at (x, y).
        std::function<void(const texrep::Image&, int32_t, int32_t)> copy_to_atlas;
    };

    explicit ReplacementResidency(AtlasOps ops, int32_t atlas_size = kAtlasSize);
    ~ReplacementResidency();
    ReplacementResidency(const ReplacementResidency&) = delete;
    ReplacementResidency& operator=(const ReplacementResidency&) = delete;

    // A new pack or library forgets every picture and every pending load;
    // loads still running finish and their results are dropped. Returns true
    // when either object changed.
    bool set_sources(std::shared_ptr<const texrep::TexturePack> pack, std::shared_ptr<texrep::StageLibrary> library);
    // Empties the four maps and the atlas.
    void reset();

    // The placement when resident; null while loading, after a failure, or
    // when a load on the calling thread failed.
    const Resident* make_resident(const texrep::PackEntry& entry, ImageKind kind,
                                  const texrep::Image* alpha_source);
    Resident* place_in_atlas(const ResidencyKey& key, texrep::Image& image, int32_t scale);
    // Places finished loads, oldest first, within `budget` pixel bytes (at
    // least one).
    void pump_loads(uint64_t budget);
    // Waits for every load and places all of them.
    void finish_loads();
    // The picture for cell `cell` of stage `stage`: the pack's when it has
    // one and it is resident, else the cell's own.
    const Resident* resident_for_cell(uint32_t stage, uint32_t cell);

    std::shared_ptr<const texrep::TexturePack> texture_pack;
    std::shared_ptr<texrep::StageLibrary> stage_library;
    bool sync_loads = false;
    int job_threads = 0;  // workers of the pool; 0 for the default count

    std::map<ResidencyKey, Resident> resident;
    std::set<ResidencyKey> failed;
    std::map<ResidencyKey, uint64_t> pending;
    std::map<uint64_t, ResidencyKey> tickets;
    std::unique_ptr<JobPool> job_pool;
    texrep::ShelfAtlas shelf_atlas;
    int32_t atlas_generation = 0;
    uint64_t resident_loads = 0;
    uint64_t load_time = 0;  // nanoseconds placing loads and decoding cells

private:
    int32_t pack_scale() const { return texture_pack ? texture_pack->scale() : 1; }

    AtlasOps ops_;
};

}  // namespace zr4
