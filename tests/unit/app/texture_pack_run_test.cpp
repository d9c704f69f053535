// Whole runs of the program under Xvfb with the GPU presenter on the texture
// replacement guest, whose window shows the console's 320 x 240 picture pixel
// for pixel: the presenter's texture dump becomes a pack that a later run
// shows, and the stage pack on the disc, where the game keeps its own, gives
// seamless backgrounds the stage pieces the guest leaves out.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/video/capture_bmp.h"
#include "tests/unit/app/bmp_reader.h"
#include "disc/retail_layout.h"
#include "tests/support/disc_maker.h"
#include "tests/support/fake_pack_job.h"
#include "texture_replacement/dump.h"
#include "texture_replacement/files.h"
#include "texture_replacement/image.h"
#include "texture_replacement/pack_job.h"
#include "texture_replacement/stage_pack.h"
#include "texture_replacement/texture_pack.h"

namespace {

namespace fs = std::filesystem;
namespace texrep = zr4::texrep;

const std::string kProgram = std::string(ZR4_TEST_BINARY_DIR) + "/zr4recomp";
const std::string kTexrep = std::string(ZR4_TEST_GUEST_DIR) + "/texrep";

// The guest draws its two 32 x 32 textures with their top left corners here
// on screen, modulated by the sprite colour (red 0x60, green 0x70, blue 0x80).
constexpr int kTextureLeft[2] = {36, 84};
constexpr int kTextureTop = 158;
constexpr int kSpriteColour[3] = {0x60, 0x70, 0x80};
// Its drawing offset and the stage offset it sees the stage from.
constexpr int kOffsetX = 16, kOffsetY = 8;
constexpr int kStageX = -40, kStageY = -50;

using zr4test::load_bmp;

int channel(uint32_t px, int c) { return static_cast<int>((px >> (8 * c)) & 255); }

// A screen pixel showing a texel modulated by the sprite colour, within the
// rounding of the console's 15-bit colour.
bool shows_modulated(uint32_t screen, uint32_t texel) {
    for (int c = 0; c < 3; ++c)
        if (std::abs(channel(screen, c) - std::min(channel(texel, c) * kSpriteColour[c] / 128, 255)) > 8) return false;
    return true;
}

class TexturePackRun : public ::testing::Test {
protected:
    void SetUp() override {
        home = fs::temp_directory_path() /
               ("zr4-texpack-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home);
        ::setenv("APPDATA", home.c_str(), 1);
        ::setenv("SDL_AUDIO_DRIVER", "dummy", 1);
        ::unsetenv("SDL_VIDEO_DRIVER");
    }
    void TearDown() override { fs::remove_all(home); }

    // Runs the program under Xvfb on a disc image with the texrep module
    // for 50 frames (the guest changes its textures in its 61st), at the
    // display's own size with nearest output, and loads its screenshot.
    zr4app::RgbaImage run_x11(const fs::path& cue, const std::vector<std::string>& extra) {
        const fs::path shot = home / "shot.bmp";
        fs::remove(shot);
        std::vector<std::string> argv = {"xvfb-run", "-a", "-n", std::to_string(100 + ::getpid() % 800), "-s",
                                         "-screen 0 1920x1080x24", kProgram, "--disc", cue.string(), "--module",
                                         kTexrep + "/module/zr4game-00000000deadbeef.so", "--no-memcard",
                                         "--renderer", "gpu", "--frames", "50", "--window-size", "320x240",
                                         "--filter", "nearest", "--screenshot", shot.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        status = zr4test::run_program(argv, &out);
        // Under ZR4_VK_VALIDATION=1 the validation layer reports here.
        EXPECT_FALSE(printed("vulkan validation: ")) << out;
        return load_bmp(shot);
    }
    bool printed(const std::string& text) const { return out.find(text) != std::string::npos; }

    fs::path home;
    std::string out;
    int status = -1;
};

// Recorded, made into a pack, inverted and shown: the two textures show the
// pack's pictures times the sprite colour, every other pixel stays as it was.
TEST_F(TexturePackRun, TexturesDumpedByThePresenterComeBackFromTheirPack) {
    const fs::path dump = home / "dump";
    const zr4app::RgbaImage native = run_x11(kTexrep + "/texrep.cue", {"--dump-textures", dump.string()});
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(printed("presenting with GPU (plume/Vulkan)")) << out;
    EXPECT_TRUE(printed("recording background images for " + dump.string())) << out;
    EXPECT_TRUE(printed("wrote texture dump to " + dump.string())) << out;
    ASSERT_EQ(native.width, 320) << out;
    ASSERT_EQ(native.height, 240);

    std::string text, error;
    ASSERT_TRUE(texrep::read_text_file(dump / "dump.toml", text));
    texrep::DumpIndex index;
    ASSERT_TRUE(texrep::parse_dump(text, index, error)) << error;
    const auto small = std::count_if(index.textures.begin(), index.textures.end(), [](const texrep::DumpTexture& t) {
        return t.width == 32 && t.height == 32;
    });
    EXPECT_EQ(small, 2) << text;

    // The pack in the user-data folder's pack folder, where the program
    // looks for it by name.
    texrep::PackJob job =
        zr4test::fake_upscale_pack_job(dump, home / "ZR4Recomp" / "texture-packs" / "texrep", home);
    texrep::GenerateReport report;
    ASSERT_TRUE(texrep::run_pack_job(job, report, error)) << error;
    ASSERT_TRUE(texrep::read_text_file(job.pack_dir / "manifest.toml", text));
    texrep::Manifest manifest;
    ASSERT_TRUE(texrep::parse_manifest(text, manifest, error)) << error;
    std::erase_if(manifest.textures, [](const texrep::PackEntry& e) { return e.width != 32; });
    ASSERT_EQ(manifest.textures.size(), 2u);
    std::vector<texrep::Image> pictures;
    for (const texrep::PackEntry& e : manifest.textures) {
        texrep::Image picture;
        ASSERT_TRUE(texrep::read_png(job.pack_dir / e.file, picture, error)) << error;
        for (uint32_t& px : picture.pixels) px ^= 0x00ffffffu;
        ASSERT_TRUE(texrep::write_png(job.pack_dir / e.file, picture, error, true)) << error;
        pictures.push_back(std::move(picture));
    }
    ASSERT_TRUE(texrep::replace_file(job.pack_dir / "manifest.toml", texrep::format_manifest(manifest), error));

    const zr4app::RgbaImage shown = run_x11(kTexrep + "/texrep.cue", {"--hd-backgrounds", "--texture-pack", "texrep"});
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(printed("texture pack \"texrep\": 2 images at 4x")) << out;
    ASSERT_EQ(shown.width, 320) << out;
    ASSERT_EQ(shown.height, 240);
    auto at = [](const zr4app::RgbaImage& image, int x, int y) {
        return image.pixels[static_cast<size_t>(y) * 320 + static_cast<size_t>(x)];
    };

    // Each texture shows the pack picture (4 times enlarged) whose corners
    // it shows, every pixel of it.
    size_t unlike_native = 0;
    for (const int left : kTextureLeft) {
        const auto picture = std::find_if(pictures.begin(), pictures.end(), [&](const texrep::Image& p) {
            return shows_modulated(at(shown, left, kTextureTop), p.at(0, 0)) &&
                   shows_modulated(at(shown, left + 31, kTextureTop + 31), p.at(124, 124));
        });
        ASSERT_NE(picture, pictures.end()) << "the texture at x " << left << " shows no pack picture";
        size_t wrong = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                const uint32_t px = at(shown, left + x, kTextureTop + y);
                if (!shows_modulated(px, picture->at(4 * x + 2, 4 * y + 2)) && ++wrong <= 5)
                    ADD_FAILURE() << "(" << left + x << ", " << kTextureTop + y << ") shows " << std::hex << px;
                unlike_native += px != at(native, left + x, kTextureTop + y);
            }
    }
    EXPECT_GT(unlike_native, 2u * 32 * 32 * 9 / 10);

    size_t differ_outside = 0;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            const bool texture = y >= kTextureTop && y < kTextureTop + 32 &&
                                 std::any_of(std::begin(kTextureLeft), std::end(kTextureLeft),
                                             [x](int left) { return x >= left && x < left + 32; });
            if (!texture && at(shown, x, y) != at(native, x, y) && ++differ_outside <= 5)
                ADD_FAILURE() << "(" << x << ", " << y << ") native " << std::hex << at(native, x, y) << " with pack "
                              << at(shown, x, y);
        }
    EXPECT_EQ(differ_outside, 0u);
}

// The texrep disc again with its stage pack also where the game's disc keeps
// its own (a folder tree no other folder links to): with seamless backgrounds
// the program reads the disc's stage library and draws the two list-0 pieces
// the guest leaves out (piece 3 of cell 0 and piece 1 of cell 1) from the
// cell pictures; without, the picture is the guest's.
TEST_F(TexturePackRun, SeamlessBackgroundsDrawTheStagePiecesTheGuestLeavesOut) {
    const std::vector<uint8_t> stage_file = zr4test::read_bytes(kTexrep + "/gen/S001PACK.BIN");
    texrep::StagePack stage;
    std::string error;
    ASSERT_TRUE(texrep::parse_stage_pack(stage_file, stage, error)) << error;
    ASSERT_GE(stage.cells.size(), 2u);

    std::vector<uint8_t> raw = zr4test::read_bytes(kTexrep + "/texrep.bin");
    ASSERT_FALSE(raw.empty());
    const std::string folder = psxdisc::kRetailStageFolder;
    zr4test::add_hidden_tree(raw, psxdisc::kRetailHiddenTreeLba,
                             {{folder.substr(folder.find('/') + 1) + "/S001PACK.BIN", stage_file}});
    ASSERT_TRUE(zr4test::write_file(home / "texrep.bin", raw));
    ASSERT_TRUE(zr4test::write_text(home / "texrep.cue", zr4test::cue_text("texrep.bin")));

    const zr4app::RgbaImage plain = run_x11(home / "texrep.cue", {});
    ASSERT_EQ(status, 0) << out;
    ASSERT_EQ(plain.width, 320) << out;
    const zr4app::RgbaImage seamless = run_x11(home / "texrep.cue", {"--seamless-bg"});
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(printed("presenting with GPU (plume/Vulkan)")) << out;
    EXPECT_FALSE(printed("seamless backgrounds: ")) << out;
    ASSERT_EQ(seamless.width, 320) << out;

    // Where each left-out piece lands on screen and the texel it shows there.
    std::vector<uint32_t> expected(320 * 240, 0);
    std::vector<bool> in_piece(320 * 240, false);
    for (size_t c = 0; c < 2; ++c) {
        const texrep::StageCell& cell = stage.cells[c];
        std::vector<texrep::CellPiece> list0;
        for (const texrep::CellPiece& piece : cell.pieces)
            if (piece.list == 0) list0.push_back(piece);
        const size_t left_out = c == 0 ? 3 : 1;
        ASSERT_GT(list0.size(), left_out);
        const texrep::CellPiece& piece = list0[left_out];
        const texrep::Image picture = texrep::decode_cell_picture(cell);
        const int left = cell.column * texrep::kCellPixels + piece.x - kStageX + kOffsetX;
        const int top = cell.row * texrep::kCellPixels + piece.y - kStageY + kOffsetY;
        for (int y = 0; y < piece.height; ++y)
            for (int x = 0; x < piece.width; ++x) {
                if (left + x < 0 || left + x >= 320 || top + y < 0 || top + y >= 240) continue;
                const size_t i = static_cast<size_t>(top + y) * 320 + static_cast<size_t>(left + x);
                in_piece[i] = true;
                expected[i] = picture.at(piece.src_x + x, piece.src_y + y);
            }
    }
    size_t opaque = 0, changed = 0, wrong = 0, differ_outside = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const int x = static_cast<int>(i % 320), y = static_cast<int>(i / 320);
        if (!in_piece[i]) {
            if (seamless.pixels[i] != plain.pixels[i] && ++differ_outside <= 5)
                ADD_FAILURE() << "(" << x << ", " << y << ") plain " << std::hex << plain.pixels[i] << " seamless "
                              << seamless.pixels[i];
            continue;
        }
        // A transparent texel (colour 0) leaves the screen as it was.
        if ((expected[i] >> 24) == 0) continue;
        ++opaque;
        changed += seamless.pixels[i] != plain.pixels[i];
        if (!shows_modulated(seamless.pixels[i], expected[i]) && ++wrong <= 5)
            ADD_FAILURE() << "(" << x << ", " << y << ") shows " << std::hex << seamless.pixels[i] << " for texel "
                          << expected[i];
    }
    EXPECT_EQ(differ_outside, 0u);
    // The pieces were missing without seamless backgrounds: most of their
    // pixels are new.
    EXPECT_GT(opaque, 100u);
    EXPECT_GT(changed, opaque / 2) << opaque;
}

}  // namespace
