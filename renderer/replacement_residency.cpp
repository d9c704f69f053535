/*
 * Tracks which replacement pictures sit in the atlas, keyed by block hash, palette hash and kind.
 * make_resident answers from the resident map or starts a load, at once on the calling thread or
 * on a lazily created job pool whose ticket is kept in pending and tickets; pump_loads later turns
 * finished tickets into placements. place_in_atlas allocates shelf space and, when full, flushes
 * queued draws, empties the atlas and bumps atlas_generation, which callers compare to learn
 * earlier placements are gone. Failed keys are not retried until a reset.
 */
#include "renderer/replacement_residency.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

namespace zr4 {

namespace {

uint64_t now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Each pixel keeps its colour and takes the alpha of the source pixel it was
// scaled up from.
bool take_alpha(texrep::Image& image, const texrep::Image& source, int32_t scale, std::string& error) {
    // The source scaled up must cover the picture, or x / scale would read past it.
    if (static_cast<int64_t>(source.width) * scale < image.width ||
        static_cast<int64_t>(source.height) * scale < image.height) {
        error = "alpha source smaller than the picture";
        return false;
    }
    for (int32_t y = 0; y < image.height; ++y) {
        for (int32_t x = 0; x < image.width; ++x) {
            uint32_t& p = image.pixels[static_cast<size_t>(y) * image.width + x];
            // Example: with scale 2, pixel (5, 3) takes the alpha of source pixel (2, 1).
            p = (p & 0x00ffffffu) | (source.at(x / scale, y / scale) & 0xff000000u);
        }
    }
    return true;
}

}  // namespace

ReplacementResidency::ReplacementResidency(AtlasOps ops, int32_t atlas_size)
    : shelf_atlas(atlas_size, atlas_size), ops_(std::move(ops)) {}

ReplacementResidency::~ReplacementResidency() {
    // The pool is stopped before its jobs' owner goes away.
    if (job_pool) job_pool->stop();
}

bool ReplacementResidency::set_sources(std::shared_ptr<const texrep::TexturePack> pack,
                                       std::shared_ptr<texrep::StageLibrary> library) {
    // Identical sources keep every resident picture.
    if (pack == texture_pack && library == stage_library) return false;
    // Queued draws still sample the atlas about to be emptied.
    if (ops_.flush_batch) ops_.flush_batch();
    reset();
    texture_pack = std::move(pack);
    stage_library = std::move(library);
    return true;
}

void ReplacementResidency::reset() {
    resident.clear();
    failed.clear();
    pending.clear();
    tickets.clear();
    shelf_atlas.reset();
    // Callers holding placements see the change and must look them up again.
    ++atlas_generation;
}

const Resident* ReplacementResidency::make_resident(const texrep::PackEntry& entry, ImageKind kind,
                                                    const texrep::Image* alpha_source) {
    // The kind is part of the key, so one block and palette can be resident both as a texture and
    // as a cell picture.
    const ResidencyKey key{entry.block, entry.clut, kind};
    if (auto it = resident.find(key); it != resident.end()) return &it->second;
    // A key already loading is not submitted twice.
    if (failed.count(key) != 0 || pending.count(key) != 0) return nullptr;
    if (!texture_pack) return nullptr;

    std::optional<texrep::Image> alpha;
    // The job gets its own copy of the alpha source, as the caller's picture may be gone when the
    // job runs.
    if (alpha_source != nullptr) alpha = *alpha_source;
    // The job holds the pack by shared pointer, so it stays loaded while the job runs even after
    // set_sources.
    JobPool::Job job = [pack = texture_pack, entry, alpha = std::move(alpha)](texrep::Image& image,
                                                                               std::string& error) {
        if (!pack->load_image(entry, image, error)) return false;
        return !alpha || take_alpha(image, *alpha, pack->scale(), error);
    };

    if (sync_loads) {
        texrep::Image image;
        std::string error;
        // A synchronous load is placed at once and may itself fail in the atlas.
        if (job(image, error)) return place_in_atlas(key, image, pack_scale());
        std::fprintf(stderr, "texture pack: %s\n", error.c_str());
        failed.insert(key);
        return nullptr;
    }
    if (!job_pool) job_pool = std::make_unique<JobPool>(job_threads > 0 ? job_threads : JobPool::default_thread_count());
    const uint64_t ticket = job_pool->submit(std::move(job));
    pending[key] = ticket;
    tickets[ticket] = key;
    return nullptr;
}

Resident* ReplacementResidency::place_in_atlas(const ResidencyKey& key, texrep::Image& image, int32_t scale) {
    auto pos = shelf_atlas.allocate(image.width, image.height);
    // Full atlas: everything is evicted and the allocation tried once more on an empty atlas.
    if (!pos) {
        // The queued draws still sample the old contents, so they go first.
        if (ops_.flush_batch) ops_.flush_batch();
        resident.clear();
        shelf_atlas.reset();
        ++atlas_generation;
        pos = shelf_atlas.allocate(image.width, image.height);
        // A picture too large even for the empty atlas is marked failed.
        if (!pos) {
            failed.insert(key);
            return nullptr;
        }
    }
    if (ops_.copy_to_atlas) ops_.copy_to_atlas(image, pos->x, pos->y);
    Resident& r = resident[key];
    r = Resident{pos->x, pos->y, scale};
    return &r;
}

void ReplacementResidency::pump_loads(uint64_t budget) {
    if (!job_pool) return;
    // set_sources cleared tickets, so finished jobs now can only belong to earlier sources.
    if (tickets.empty()) {
        // Results of loads made for an earlier pack or library: nothing waits
        // for them, so they go now instead of holding their pictures.
        if (job_pool->outstanding() != 0) job_pool->take_finished(std::numeric_limits<uint64_t>::max());
        return;
    }
    const uint64_t start = now_ns();
    for (JobPool::Result& result : job_pool->take_finished(budget)) {
        auto it = tickets.find(result.ticket);
        // Tickets dropped by a reset are ignored.
        if (it == tickets.end()) continue;
        const ResidencyKey key = it->second;
        tickets.erase(it);
        pending.erase(key);
        if (result.ok) {
            // A placement that finds no room leaves the key in failed.
            place_in_atlas(key, result.image, pack_scale());
            ++resident_loads;
        } else {
            std::fprintf(stderr, "texture pack: %s\n", result.error.c_str());
            failed.insert(key);
        }
    }
    load_time += now_ns() - start;
}

void ReplacementResidency::finish_loads() {
    if (!job_pool) return;
    job_pool->wait_idle();
    // After wait_idle every job is finished, so an unlimited budget places all of them.
    pump_loads(std::numeric_limits<uint64_t>::max());
}

const Resident* ReplacementResidency::resident_for_cell(uint32_t stage, uint32_t cell) {
    if (!stage_library || !stage_library->ready()) return nullptr;
    const auto& stages = stage_library->stages();
    if (stage >= stages.size() || cell >= stages[stage].cells.size()) return nullptr;
    const texrep::StageLibrary::Cell& c = stages[stage].cells[cell];

    texrep::Image picture;
    bool decoded = false;
    bool decode_ok = false;
    uint64_t decode_ns = 0;
    // The cell is decoded at most once, shared by the pack path (as alpha source) and the
    // fallback.
    auto decode = [&] {
        if (!decoded) {
            const uint64_t start = now_ns();
            decode_ok = stage_library->decode_cell(stage, cell, picture);
            decode_ns = now_ns() - start;
            decoded = true;
        }
        return decode_ok;
    };

    if (texture_pack) {
        const texrep::PackEntry* entry = texture_pack->find(c.picture_hash, c.palette_hash);
        if (entry != nullptr && entry->width == c.width && entry->height == c.height) {
            const ResidencyKey key{c.picture_hash, c.palette_hash, ImageKind::PackCellPicture};
            if (auto it = resident.find(key); it != resident.end()) return &it->second;
            // While the pack picture is still loading, the cell's own picture is used this time.
            if (failed.count(key) == 0 && pending.count(key) == 0 && decode()) {
                if (const Resident* r = make_resident(*entry, ImageKind::PackCellPicture, &picture)) return r;
            }
        }
    }

    const ResidencyKey key{c.picture_hash, c.palette_hash, ImageKind::CellPicture};
    if (auto it = resident.find(key); it != resident.end()) return &it->second;
    if (failed.count(key) != 0) return nullptr;
    const bool ok = decode();
    if (!ok) {
        failed.insert(key);
        return nullptr;
    }
    // The cell's own picture is placed at scale 1; its decode time counts as load time.
    Resident* r = place_in_atlas(key, picture, 1);
    ++resident_loads;
    load_time += decode_ns;
    return r;
}

}  // namespace zr4
