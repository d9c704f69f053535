// Texture replacement figures: hashing throughput over the whole VRAM, PNG
// decode and encode per megapixel, loading a stage library of 100 stages,
// writing a pack of 192 pieces with an in-process x4 upscaler, the per-sprite
// cost of region mapping, cached hash and pack lookup with 512 regions, and
// the texture dump's cost per frame with 100 and 400 distinct textures.
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "tests/support/disc_maker.h"
#include "tests/support/stage_pack_maker.h"
#include "texture_replacement/hash.h"
#include "texture_replacement/pack_writer.h"
#include "texture_replacement/stage_library.h"
#include "texture_replacement/texture_dump.h"
#include "texture_replacement/texture_pack.h"
#include "texture_replacement/vram_regions.h"

using namespace zr4::texrep;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Uses the monotonic steady clock, so each figure is wall time unaffected by clock adjustments.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A picture with smooth areas and noise, like a game background.
Image test_picture(int w, int h, uint32_t seed) {
    // The rng is seeded, so each seed always gives the same picture.
    std::mt19937 rng(seed);
    Image img{w, h, std::vector<uint32_t>(static_cast<size_t>(w) * h)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.pixels[static_cast<size_t>(y) * w + x] = 0xff000000u | ((x * 255 / w) & 0xff) |
                                                         (((y * 255 / h) & 0xff) << 8) | ((rng() & 0x3f) << 16);
    return img;
}

}  // namespace

int main() {
    // Hashing: the whole VRAM as one rectangle, and its 256-entry palettes.
    {
        // 1024 x 512 words of 16 bits make exactly 1 MiB, which is why the rate below multiplies
        // by 1048576.
        std::vector<uint16_t> vram(1024 * 512);
        std::mt19937 rng(1);
        for (uint16_t& w : vram) w = static_cast<uint16_t>(rng());
        const int rounds = 2000;
        uint64_t sink = 0;
        const auto start = Clock::now();
        // XOR-ing every hash into sink and printing part of it keeps the results in use, so the
        // loop cannot be optimised away.
        for (int i = 0; i < rounds; ++i) sink ^= hash_vram_rect(vram, {0, 0, 1024, 512});
        const double s = seconds_since(start);
        std::printf("hash_vram_rect over the whole VRAM: %.2f GB/s (%.1f us per 1 MiB; %llx)\n",
                    rounds * 1048576.0 / s / 1e9, s / rounds * 1e6, static_cast<unsigned long long>(sink & 0xf));
        const auto clut_start = Clock::now();
        // The palette position moves on every call: x steps by 16 and wraps at 1024, and y follows
        // i & 511. The total seconds / 1e6 * 1e9 gives nanoseconds per call.
        for (int i = 0; i < 1000000; ++i) sink ^= hash_vram_clut(vram, (i * 16) & 1023, i & 511, 256);
        std::printf("hash_vram_clut of 256 entries: %.1f ns each\n", seconds_since(clut_start) / 1e6 * 1e9);
    }

    zr4test::TempDir dir;
    // PNG: a 1024 x 1024 picture, four channels and three.
    {
        const Image img = test_picture(1024, 1024, 2);
        std::string error;
        for (bool alpha : {true, false}) {
            const fs::path file = dir / (alpha ? "rgba.png" : "rgb.png");
            const auto enc = Clock::now();
            // Encode and decode are each averaged over three runs. The last argument selects four
            // channels or three, as the heading says, and the size printed is that of the file
            // written last.
            for (int i = 0; i < 3; ++i) write_png(file, img, error, alpha);
            const double enc_s = seconds_since(enc) / 3;
            Image back;
            const auto dec = Clock::now();
            for (int i = 0; i < 3; ++i) read_png(file, back, error);
            const double dec_s = seconds_since(dec) / 3;
            std::printf("PNG %s 1 Mpixel (%zu bytes): encode %.1f ms/Mpixel, decode %.1f ms/Mpixel\n",
                        alpha ? "RGBA" : "RGB ", static_cast<size_t>(fs::file_size(file)), enc_s * 1e3, dec_s * 1e3);
        }
    }

    // Stage library: 100 stages of 4 x 3 cells of 64 x 128 words.
    {
        fs::create_directories(dir / "stages");
        // Seeding each stage's rng with its index makes the library the same on every run. The 12
        // cells fill the 4 x 3 positions, and cells 0, 3, 6 and 9 are stored with RLE.
        for (int s = 0; s < 100; ++s) {
            zr4test::StagePackSpec spec;
            spec.columns = 4;
            spec.rows = 3;
            std::mt19937 rng(static_cast<uint32_t>(s));
            for (uint32_t p = 0; p < 12; ++p) {
                zr4test::CellSpec c;
                c.position = p;
                c.width = 64;
                c.height = 128;
                c.picture.resize(64 * 128);
                for (uint16_t& w : c.picture) w = static_cast<uint16_t>(rng());
                c.palette.resize(256);
                for (uint16_t& w : c.palette) w = static_cast<uint16_t>(rng());
                c.pieces = {{0, 0, 0, 0, 0, 128, 128}, {1, 10, 10, 0, 0, 32, 32}};
                c.rle = (p % 3) == 0;
                spec.cells.push_back(c);
            }
            char name[32];
            // The names run from S000PACK.BIN to S099PACK.BIN.
            std::snprintf(name, sizeof name, "S%03dPACK.BIN", s);
            zr4test::write_file(dir / "stages" / name, zr4test::make_stage_pack(spec));
        }
        std::string error;
        const auto start = Clock::now();
        auto library = StageLibrary::open_async(dir / "stages", error);
        // This time covers only the call itself; loading goes on until ready() reports true.
        const double returned = seconds_since(start);
        while (library && !library->ready()) std::this_thread::sleep_for(std::chrono::microseconds(100));
        const double loaded = seconds_since(start);
        std::printf("stage library of 100 stages (1200 cells): open_async returns in %.2f ms, ready after %.1f ms\n",
                    returned * 1e3, loaded * 1e3);
        Image cell;
        const auto dec = Clock::now();
        // All twelve cells of stage 50 are decoded.
        for (uint32_t i = 0; i < 12; ++i) library->decode_cell(50, i, cell);
        std::printf("decode_cell: 12 cells of one stage in %.2f ms (one pack read)\n", seconds_since(dec) * 1e3);
    }

    // Pack writer: 96 textures of 64 x 64 texels, two pieces each.
    {
        const fs::path dump = dir / "dump";
        std::string error;
        // A single 1024 x 1024 component holds every texture; the index rows below point into it.
        write_png(dump / "components/c.png", test_picture(1024, 1024, 3), error, true);
        DumpIndex index;
        index.components = {{0, 1024, 1024, "components/c.png"}};
        for (int t = 0; t < 96; ++t) {
            DumpTexture row;
            row.block = static_cast<uint64_t>(t + 1);
            row.clut = 1;
            row.width = 64;
            row.height = 64;
            row.file = dump_texture_file(row.block, row.clut);
            row.component = 0;
            // The 96 textures form 16 columns by 6 rows of 64-texel squares inside the component.
            // For example, t = 17 gives x = 64 and y = 64.
            row.x = (t % 16) * 64;
            row.y = (t / 16) * 64;
            // Each texture is split into a top half and a bottom half of 64 x 32, which gives the
            // 192 pieces in the printout.
            row.pieces = {{0, 0, 64, 32, row.x, row.y}, {0, 32, 64, 32, row.x, row.y + 32}};
            write_png(dump / row.file, test_picture(64, 64, static_cast<uint32_t>(t)), error, true);
            index.textures.push_back(row);
        }
        save_dump_index(dump, index, error);
        double upscale_s = 0;
        // The upscaler is nearest-neighbour: each output pixel copies the source at (x / 4, y /
        // 4), so 64 x 64 becomes 256 x 256. Its time goes into upscale_s so that the writer's own
        // share can be given as total minus upscale_s.
        const UpscaleBatch x4 = [&](const std::vector<Image>& in, std::vector<Image>& out, std::string&) {
            const auto start = Clock::now();
            for (const Image& src : in) {
                Image big{src.width * 4, src.height * 4, std::vector<uint32_t>(static_cast<size_t>(src.width) * 16 * src.height)};
                for (int y = 0; y < big.height; ++y)
                    for (int x = 0; x < big.width; ++x) big.pixels[static_cast<size_t>(y) * big.width + x] = src.at(x / 4, y / 4);
                out.push_back(std::move(big));
            }
            upscale_s += seconds_since(start);
            return true;
        };
        GenerateReport report;
        const auto start = Clock::now();
        // The {} argument passes default-constructed settings in that position.
        const bool ok = write_texture_pack({dump}, dir / "pack", {}, x4, report, error);
        const double total = seconds_since(start);
        std::printf("pack writer, 192 pieces of 64x32 (margin 16, x4): %s, %llu textures in %.0f ms "
                    "(%.0f ms in the upscaler, %.0f ms the writer's own)\n",
                    ok ? "ok" : error.c_str(), static_cast<unsigned long long>(report.written), total * 1e3,
                    upscale_s * 1e3, (total - upscale_s) * 1e3);
    }

    // A sprite's replacement lookup with the region list full: 512 regions of
    // 32 x 32 words tile VRAM; each sprite maps its window, takes the
    // region's cached hash and the palette hash, and looks both up in a pack
    // holding every region's texture.
    {
        std::vector<uint16_t> vram(1024 * 512);
        std::mt19937 rng(7);
        for (uint16_t& w : vram) w = static_cast<uint16_t>(rng());
        RegionList regions;
        // The 512 regions are 32 x 32 words and tile VRAM as 32 columns by 16 rows. For example, i
        // = 33 gives the rectangle from (32, 32) to (64, 64).
        for (int i = 0; i < 512; ++i)
            regions.note_upload({(i % 32) * 32, (i / 32) * 32, (i % 32) * 32 + 32, (i / 32) * 32 + 32});
        Manifest manifest;
        manifest.scale = 2;
        // One palette hash at (0, 480) is shared by every manifest entry, and the lookup below
        // uses the same position, so a region's block hash alone decides whether a lookup matches.
        const uint64_t clut = hash_vram_clut(vram, 0, 480, 256);
        for (const Region& r : regions.regions())
            manifest.textures.push_back({hash_vram_rect(vram, r.rect), clut, 64, 32, "x.png"});
        const auto pack = TexturePack::from_manifest(std::move(manifest), dir.path());
        std::vector<std::array<int32_t, 4>> sprites;  // page x, page y, u, v
        for (int i = 0; i < 4096; ++i) {
            const int region = static_cast<int>(rng() % 512);
            const int x = (region % 32) * 32, y = (region / 32) * 32;
            // The page x is the region's x rounded down to a multiple of 64 and the page y its y
            // rounded down to 256. u is the offset inside the page doubled plus 0 to 31, and v the
            // offset plus 0 to 15. For example, region 33 at (32, 32) gives page (0, 0), u from 64
            // to 95, and v from 32 to 47.
            sprites.push_back({x & ~63, y & ~255, (x & 63) * 2 + static_cast<int>(rng() % 32),
                               (y & 255) + static_cast<int>(rng() % 16)});
        }
        size_t found = 0;
        const auto run = [&] {
            for (const auto& s : sprites) {
                auto pieces = map_texture_window(regions, s[0], s[1], s[2], s[3], 16, 16, true);
                // Only sprites whose window maps to exactly one piece with a region go on to the
                // lookup.
                if (pieces.size() != 1 || !pieces[0].region) continue;
                const uint64_t block = region_hash(regions, *pieces[0].region, vram);
                if (pack->find(block, hash_vram_clut(vram, 0, 480, 256))) ++found;
            }
        };
        // Because found is reset after this run, the count covers only the timed rounds.
        run();  // fills the hash cache
        const int rounds = 50;
        found = 0;
        const auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) run();
        const double s = seconds_since(start);
        // The per-sprite figure is s / (50 x 4096) x 1e9 nanoseconds.
        std::printf("sprite lookup with 512 regions (map + cached hash + clut hash + pack find): %.0f ns per sprite "
                    "(%zu of %zu found)\n",
                    s / (rounds * sprites.size()) * 1e9, found, rounds * sprites.size());
    }

    // The texture dump's cost per frame: every texture drawn once per frame
    // at a fixed offset, then the frame consolidated.
    for (int distinct : {100, 400}) {
        TextureDump dump;
        std::mt19937 rng(static_cast<uint32_t>(distinct));
        std::vector<uint64_t> blocks(static_cast<size_t>(distinct));
        for (uint64_t& b : blocks) b = (static_cast<uint64_t>(rng()) << 32) | rng();
        std::vector<uint16_t> vram(1024 * 512);
        for (uint16_t& w : vram) w = static_cast<uint16_t>(rng());
        const int frames = 300;
        const auto start = Clock::now();
        for (int f = 0; f < frames; ++f) {
            for (int i = 0; i < distinct; ++i) {
                // The texture rectangles are 32 x 16 in rows of 32. With 400 textures, i = 399
                // lies in row 12, which spans y 192 to 208.
                const Rect texture{(i % 32) * 32, (i / 32) * 16, (i % 32) * 32 + 32, (i / 32) * 16 + 16};
                // The contains check adds each texture only once, on the first frame, so later
                // frames time only note_use and consolidate.
                if (!dump.contains(blocks[i], 1)) dump.add_from_vram(blocks[i], 1, vram, texture, 0, 500);
                // The x position moves by one per frame on top of the texture's fixed offset (i %
                // 32) * 64, so every texture is seen at a new x each frame.
                dump.note_use(blocks[i], 1, (i % 32) * 64 + f, (i / 32) * 16);
            }
            dump.consolidate();
        }
        const double s = seconds_since(start);
        const auto write_start = Clock::now();
        std::string error;
        // Each texture count writes into its own directory, dump100 or dump400.
        const bool ok = dump.write(dir / ("dump" + std::to_string(distinct)), error);
        std::printf("texture dump, %d distinct textures: %.3f ms per frame (%zu pair votes); write %s in %.0f ms\n",
                    distinct, s / frames * 1e3, dump.pair_offsets.size(), ok ? "ok" : error.c_str(),
                    seconds_since(write_start) * 1e3);
    }
    return 0;
}
