// Replacement residency without a graphics device: a pack written by the
// test, the atlas operations recorded, loads through the job pool placed by
// the per-frame pump.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "renderer/replacement_residency.h"
#include "tests/support/disc_maker.h"
#include "tests/support/stage_pack_maker.h"
#include "texture_replacement/image.h"
#include "texture_replacement/texture_pack.h"

namespace {

using zr4::ImageKind;
using zr4::ReplacementResidency;
using zr4::Resident;
using zr4::ResidencyKey;
using zr4::texrep::Image;
using zr4::texrep::PackEntry;
using zr4::texrep::TexturePack;

// The size is multiplied as size_t before the fill.
Image solid(int32_t w, int32_t h, uint32_t pixel) {
    Image image;
    image.width = w;
    image.height = h;
    image.pixels.assign(static_cast<size_t>(w) * h, pixel);
    return image;
}

// Records one copy_to_atlas call. first_pixel is 0 for an empty image.
struct Copy {
    int32_t x, y, width, height;
    uint32_t first_pixel;
    int flushes_before;  // batch flushes made before this copy
};

// Each test gets a fresh temporary folder. The callbacks record flushes and copies into members
// shared with the test body.
class Residency : public ::testing::Test {
protected:
    // A pack of scale 2 in its own folder; `pictures` gives each entry's
    // picture as stored (its size need not match).
    std::shared_ptr<const TexturePack> make_pack(const std::string& name,
                                                 const std::vector<std::pair<PackEntry, Image>>& pictures) {
        // Each pack gets its own subfolder, so packs with the same file names, such as "old" and
        // "new" both writing a.png, do not overwrite each other.
        const auto folder = dir / name;
        zr4::texrep::Manifest manifest;
        manifest.name = name;
        manifest.scale = 2;
        for (const auto& [entry, image] : pictures) {
            std::string error;
            EXPECT_TRUE(zr4::texrep::write_png(folder / entry.file, image, error, true)) << error;
            manifest.textures.push_back(entry);
        }
        return TexturePack::from_manifest(manifest, folder);
    }

    // The atlas operations only count flushes and record copies. job_threads is set after
    // construction, before any load is asked for.
    std::unique_ptr<ReplacementResidency> make_residency(int32_t atlas_size = zr4::kAtlasSize) {
        ReplacementResidency::AtlasOps ops;
        ops.flush_batch = [this] { ++flushes; };
        ops.copy_to_atlas = [this](const Image& image, int32_t x, int32_t y) {
            copies.push_back({x, y, image.width, image.height, image.pixels.empty() ? 0u : image.pixels[0], flushes});
        };
        auto r = std::make_unique<ReplacementResidency>(ops, atlas_size);
        r->job_threads = 2;
        return r;
    }

    // What the renderer does at the next displayed frame, after the loads
    // asked for so far have finished.
    static void next_frame(ReplacementResidency& r) {
        // job_pool stays null when no load went to the pool, so waiting is skipped. The pump then
        // places finished loads within the frame budget.
        if (r.job_pool) r.job_pool->wait_idle();
        r.pump_loads(zr4::kFrameLoadBudget);
    }

    zr4test::TempDir dir;
    int flushes = 0;
    std::vector<Copy> copies;

    // Both entries are 8 x 4 texels, so at scale 2 their pictures must be 16 x 8.
    const PackEntry a{0xA, 0x1, 8, 4, "a.png"};
    const PackEntry b{0xB, 0x1, 8, 4, "b.png"};
};

TEST_F(Residency, AnAsynchronousLoadIsQueuedOnceAndResidentAfterTheNextFrame) {
    auto r = make_residency();
    r->set_sources(make_pack("p", {{a, solid(16, 8, 0xff0000ffu)}}), nullptr);

    // The first call queues a load and returns null. The second finds it pending and queues
    // nothing, leaving one pending entry and one ticket.
    EXPECT_EQ(r->make_resident(a, ImageKind::PackTexture, nullptr), nullptr);
    EXPECT_EQ(r->make_resident(a, ImageKind::PackTexture, nullptr), nullptr);  // still loading
    EXPECT_EQ(r->pending.size(), 1u);
    EXPECT_EQ(r->tickets.size(), 1u);

    // The pump places the finished load at (0, 0), clears pending and tickets, and counts one
    // resident load.
    next_frame(*r);
    const Resident* placed = r->make_resident(a, ImageKind::PackTexture, nullptr);
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(placed->x, 0);
    EXPECT_EQ(placed->y, 0);
    EXPECT_EQ(placed->scale, 2);
    EXPECT_TRUE(r->pending.empty());
    EXPECT_TRUE(r->tickets.empty());
    EXPECT_EQ(r->resident_loads, 1u);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].width, 16);
    EXPECT_EQ(copies[0].height, 8);
    EXPECT_EQ(copies[0].first_pixel, 0xff0000ffu);
    // The same block and clut under another kind is another picture.
    EXPECT_EQ(r->make_resident(a, ImageKind::PackCellPicture, nullptr), nullptr);
}

// Synchronous loads never create the job pool. b lands at x 16, just after a's 16-pixel width.
TEST_F(Residency, SynchronousLoadsAreResidentAtTheFirstCall) {
    auto r = make_residency();
    r->sync_loads = true;
    r->set_sources(make_pack("p", {{a, solid(16, 8, 0xff00ff00u)}, {b, solid(16, 8, 0xffff0000u)}}), nullptr);
    const Resident* first = r->make_resident(a, ImageKind::PackTexture, nullptr);
    const Resident* second = r->make_resident(b, ImageKind::PackTexture, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->x, 16);  // beside the first on its shelf
    EXPECT_EQ(r->job_pool, nullptr);
    EXPECT_EQ(copies.size(), 2u);
}

// The picture is 10 x 10, but 8 x 4 texels at scale 2 need 16 x 8. In both modes the load fails,
// no copy is made, and its key goes into failed.
TEST_F(Residency, AWrongSizePictureIsReportedOnceAndStaysNative) {
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "synchronous" : "on the pool");
        auto r = make_residency();
        r->sync_loads = sync;
        r->set_sources(make_pack(sync ? "s" : "a", {{a, solid(10, 10, 0xffffffffu)}}), nullptr);
        ::testing::internal::CaptureStderr();
        for (int frame = 0; frame < 3; ++frame) {
            EXPECT_EQ(r->make_resident(a, ImageKind::PackTexture, nullptr), nullptr);
            next_frame(*r);
        }
        const std::string printed = ::testing::internal::GetCapturedStderr();
        // Only one line appears across three frames, so a failed key is not loaded or reported
        // again.
        EXPECT_EQ(printed, "texture pack: a.png is 10x10, expected 16x8\n");
        EXPECT_EQ(r->failed.count(ResidencyKey{a.block, a.clut, ImageKind::PackTexture}), 1u);
        EXPECT_TRUE(copies.empty());
    }
}

// Both 1024 x 1024 x 4-byte loads finish before the first pump waits idle, yet that pump places
// only one, and the other stays pending until the next.
TEST_F(Residency, FinishedLoadsArePlacedWithinTheFrameBudget) {
    // Scale 2 of 512 x 512 texels: 4 MiB pictures, one per displayed frame.
    const PackEntry big1{0x10, 0, 512, 512, "big1.png"};
    const PackEntry big2{0x11, 0, 512, 512, "big2.png"};
    auto r = make_residency();
    r->set_sources(make_pack("p", {{big1, solid(1024, 1024, 1)}, {big2, solid(1024, 1024, 2)}}), nullptr);
    r->make_resident(big1, ImageKind::PackTexture, nullptr);
    r->make_resident(big2, ImageKind::PackTexture, nullptr);
    next_frame(*r);
    EXPECT_EQ(r->resident.size(), 1u);
    EXPECT_EQ(r->pending.size(), 1u);
    next_frame(*r);
    EXPECT_EQ(r->resident.size(), 2u);
    EXPECT_TRUE(r->pending.empty());
}

// A 32 x 32 atlas holds 2 columns of 16 and 4 rows of 8, which is eight pictures. The ninth forces
// a reset: one flush, then every resident dropped and the generation raised by one.
TEST_F(Residency, AFullAtlasDropsEveryPictureOnceAfterFlushingQueuedDraws) {
    auto r = make_residency(32);  // room for eight 16 x 8 pictures
    r->sync_loads = true;
    std::vector<std::pair<PackEntry, Image>> pictures;
    for (uint64_t i = 0; i < 9; ++i) {
        pictures.push_back({PackEntry{0x100 + i, 0, 8, 4, "t" + std::to_string(i) + ".png"},
                            solid(16, 8, static_cast<uint32_t>(i))});
    }
    const PackEntry huge{0x200, 0, 20, 20, "huge.png"};  // 40 x 40: never fits
    pictures.push_back({huge, solid(40, 40, 0)});
    r->set_sources(make_pack("p", pictures), nullptr);
    // The generation and flush count are taken as the baseline before any placement.
    const int32_t generation = r->atlas_generation;
    flushes = 0;

    for (size_t i = 0; i < 8; ++i) ASSERT_NE(r->make_resident(pictures[i].first, ImageKind::PackTexture, nullptr), nullptr);
    EXPECT_EQ(flushes, 0);
    const Resident* ninth = r->make_resident(pictures[8].first, ImageKind::PackTexture, nullptr);
    ASSERT_NE(ninth, nullptr);
    EXPECT_EQ(ninth->x, 0);
    EXPECT_EQ(ninth->y, 0);
    EXPECT_EQ(flushes, 1);
    // flushes_before of 1 shows the ninth picture's copy came after the flush.
    EXPECT_EQ(copies.back().flushes_before, 1);  // queued draws went before the overwrite
    EXPECT_EQ(r->resident.size(), 1u);
    EXPECT_EQ(r->atlas_generation, generation + 1);
    // A dropped picture is loaded again when next needed.
    EXPECT_NE(r->make_resident(pictures[0].first, ImageKind::PackTexture, nullptr), nullptr);

    ::testing::internal::CaptureStderr();
    // A picture larger than the whole atlas fails silently.
    EXPECT_EQ(r->make_resident(huge, ImageKind::PackTexture, nullptr), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Only the huge picture's key failed; the dropped pictures were not failures.
    EXPECT_EQ(r->failed.size(), 1u);
    EXPECT_TRUE(r->resident.empty());  // the attempt reset the atlas once more
}

// Both loads are queued on the pool and not waited for before the pack changes.
TEST_F(Residency, APackChangeDropsRunningResultsAndReleasesTheirPictures) {
    auto r = make_residency();
    r->set_sources(make_pack("old", {{a, solid(16, 8, 0xff000001u)}, {b, solid(16, 8, 0xff000002u)}}), nullptr);
    r->make_resident(a, ImageKind::PackTexture, nullptr);
    r->make_resident(b, ImageKind::PackTexture, nullptr);
    const int32_t generation = r->atlas_generation;

    auto fresh = make_pack("new", {{a, solid(16, 8, 0xff0000ffu)}});
    // The change returns true, raises the generation once and clears pending. Passing the same
    // pack again returns false and leaves the generation as it is.
    EXPECT_TRUE(r->set_sources(fresh, nullptr));
    EXPECT_FALSE(r->set_sources(fresh, nullptr));  // the same pack again changes nothing
    EXPECT_EQ(r->atlas_generation, generation + 1);
    EXPECT_TRUE(r->pending.empty());

    // No load is pending now, yet the old results are taken and dropped.
    next_frame(*r);
    // The pool's old results are collected, yet none becomes resident or is copied.
    EXPECT_EQ(r->job_pool->outstanding(), 0u);
    EXPECT_TRUE(r->resident.empty());
    EXPECT_EQ(r->resident_loads, 0u);
    EXPECT_TRUE(copies.empty());

    // Drawn again, the texture loads from the new pack.
    EXPECT_EQ(r->make_resident(a, ImageKind::PackTexture, nullptr), nullptr);
    next_frame(*r);
    ASSERT_NE(r->make_resident(a, ImageKind::PackTexture, nullptr), nullptr);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].first_pixel, 0xff0000ffu);
}

// Synchronously the copy's first pixel is the pack colour, because cell texel (0, 0) is opaque.
TEST_F(Residency, APackCellPictureTakesItsAlphaFromTheCellPicture) {
    auto r = make_residency();
    r->sync_loads = true;
    r->set_sources(make_pack("p", {{a, solid(16, 8, 0xff336699u)}}), nullptr);
    Image cell = solid(8, 4, 0xff000000u);
    cell.pixels[1] = 0x00000000u;  // texel (1, 0) is clear
    ASSERT_NE(r->make_resident(a, ImageKind::PackCellPicture, &cell), nullptr);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].first_pixel, 0xff336699u);

    // Through the pool, the picture as placed: the 2 x 2 block of texel
    // (1, 0) is transparent, its colour kept.
    Image placed;
    ReplacementResidency::AtlasOps ops;
    // Keeps the last image handed to the atlas so its pixels can be checked.
    ops.copy_to_atlas = [&placed](const Image& image, int32_t, int32_t) { placed = image; };
    ReplacementResidency keep(ops);
    // Shares r's pack through its texture_pack member.
    keep.set_sources(r->texture_pack, nullptr);
    keep.make_resident(a, ImageKind::PackCellPicture, &cell);
    next_frame(keep);
    ASSERT_EQ(placed.width, 16);
    for (int32_t x = 0; x < 6; ++x) {
        const uint32_t expected_alpha = (x == 2 || x == 3) ? 0u : 0xff000000u;
        // Row 1 lies inside the 2 x 2 block of texel (1, 0), so x 2 and 3 lose their alpha and
        // keep colour 0x336699.
        EXPECT_EQ(placed.at(x, 1), expected_alpha | 0x336699u) << x;
    }
}

// A library of one stage with two cells of 16 x 8 pixels.
std::shared_ptr<zr4::texrep::StageLibrary> two_cell_library(const std::filesystem::path& folder) {
    // Two cells in two columns, each with 64 picture words of 0x0101 or 0x0202 and a 256-entry
    // palette of 0x7fff. The loop polls ready every millisecond.
    zr4test::StagePackSpec spec;
    spec.columns = 2;
    for (uint32_t i = 0; i < 2; ++i) {
        zr4test::CellSpec c;
        c.position = i;
        c.picture.assign(64, static_cast<uint16_t>(0x0101 * (i + 1)));
        c.palette.assign(256, 0x7fff);
        spec.cells.push_back(c);
    }
    std::filesystem::create_directories(folder);
    zr4test::write_file(folder / "S1PACK.BIN", zr4test::make_stage_pack(spec));
    std::string error;
    auto library = zr4::texrep::StageLibrary::open_async(folder, error, {1000, 2048, "ZDATA/FIELD/BG"});
    EXPECT_NE(library, nullptr) << error;
    while (library && !library->ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return library;
}

TEST_F(Residency, CellsUseTheirOwnPictureUntilThePackPictureIsResident) {
    auto library = two_cell_library(dir / "stages");
    ASSERT_NE(library, nullptr);
    ASSERT_EQ(library->stages().size(), 1u);
    const auto& cells = library->stages()[0].cells;
    ASSERT_EQ(cells.size(), 2u);
    ASSERT_EQ(cells[1].width, 16);
    // The entry keys cell 1 by its picture and palette hashes as block and clut. Its 16 x 8 texels
    // need the 32 x 16 picture at scale 2.
    const PackEntry cell_entry{cells[1].picture_hash, cells[1].palette_hash, 16, 8, "cell.png"};
    auto r = make_residency();
    r->set_sources(make_pack("p", {{cell_entry, solid(32, 16, 0xff123456u)}}), library);

    // Cell 0 has no pack picture: its own is decoded and placed at once,
    // and only once.
    const Resident* own = r->resident_for_cell(0, 0);
    // The cell's own picture is decoded and copied in this call without a frame pump. The repeat
    // call returns the same pointer and makes no second copy.
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->scale, 1);
    EXPECT_EQ(r->resident_for_cell(0, 0), own);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].width, 16);

    // Cell 1's pack picture loads on the pool; meanwhile the cell's own.
    const Resident* interim = r->resident_for_cell(0, 1);
    // The cell's own scale-1 picture stands in while the pack picture's load is pending.
    ASSERT_NE(interim, nullptr);
    EXPECT_EQ(interim->scale, 1);
    EXPECT_EQ(r->pending.size(), 1u);
    next_frame(*r);
    const Resident* packed = r->resident_for_cell(0, 1);
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(packed->scale, 2);
    EXPECT_EQ(r->resident.count(ResidencyKey{cell_entry.block, cell_entry.clut, ImageKind::PackCellPicture}), 1u);
    // Three loads became resident: cell 0's own picture, cell 1's own picture and cell 1's pack
    // picture.
    EXPECT_EQ(r->resident_loads, 3u);
    EXPECT_EQ(r->resident_for_cell(0, 2), nullptr);  // no such cell
    EXPECT_EQ(r->resident_for_cell(1, 0), nullptr);  // no such stage
}

TEST_F(Residency, ACellThatCannotBeDecodedFailsQuietly) {
    auto library = two_cell_library(dir / "stages");
    ASSERT_NE(library, nullptr);
    // The library opened while the file existed, so the failure appears only when a cell's picture
    // is first read.
    std::filesystem::remove(dir / "stages" / "S1PACK.BIN");  // pictures are read when first needed
    auto r = make_residency();
    r->set_sources(nullptr, library);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(r->resident_for_cell(0, 0), nullptr);
    EXPECT_EQ(r->resident_for_cell(0, 0), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The two calls record one failed entry and print nothing.
    EXPECT_EQ(r->failed.size(), 1u);
    EXPECT_TRUE(copies.empty());
}

}  // namespace
