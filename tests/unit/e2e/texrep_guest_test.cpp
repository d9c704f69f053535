// End to end: the texrep guest program reads a stage pack from its disc and
// draws two of its cells piece by piece, leaving two pieces out, beside two
// textures of its own. The test driver's replacing back end must record the
// uploads as regions, see every 8-bit sprite inside one region, and have the
// stage matcher choose the constructed stage and offset on every frame and
// return exactly the pieces the program left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/unit/e2e/hostrun.h"

TEST(TexrepGuest, MatcherFindsTheDrawnStageAndTheLeftOutPieces) {
    const std::string stages = zr4test::kGuest + "/texrep/gen";
    const zr4test::GuestRunResult r = zr4test::run_guest("texrep", {"--stages", stages});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.game, std::vector<std::string>{"texrep frames=61"});
    EXPECT_TRUE(r.has("texrep stages: 1 loaded from " + stages));
    // Two cell pictures and two textures become regions; palettes do not.
    for (const char* upload : {"768,0 32x64", "800,0 32x64", "640,0 16x32", "656,0 16x32"}) {
        const std::string prefix = std::string("texrep upload ") + upload + ": region ";
        EXPECT_TRUE(std::any_of(r.lines.begin(), r.lines.end(),
                                [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }))
            << upload;
    }
    EXPECT_TRUE(r.has("texrep upload 0,480 256x1: not a region"));
    // The last frame's fill and copy remove the textures' regions; what the
    // GPU wrote for them is no upload.
    EXPECT_TRUE(r.has("texrep write 656,0 16x32: removed 1 regions"));
    EXPECT_TRUE(r.has("texrep write 640,0 16x32: removed 1 regions"));
    EXPECT_EQ(std::count_if(r.lines.begin(), r.lines.end(),
                            [](const std::string& l) { return l.rfind("texrep upload ", 0) == 0; }),
              7);

    std::vector<std::string> frames;
    for (const std::string& l : r.lines)
        if (l.rfind("texrep frame ", 0) == 0) frames.push_back(l);
    ASSERT_EQ(frames.size(), 61u);
    // Piece 3 of cell 0 at stage (32, 32) and piece 1 of cell 1 at stage
    // (160, 0), seen from the offset (-40, -50), with the colour the game
    // drew the other pieces with.
    const std::string missing = " missing=0:0@72,82#807060 1:0@200,50#807060";
    const std::string sprites = ": sprites=8 mapped=8 textures=768,0:0,481 768,0:0,482 640,0:0,480";
    for (size_t i = 0; i < 60; ++i) {
        // The stage counts as shown from the fourth frame in a row on.
        const std::string shown = i < 3 ? "0" : "1";
        EXPECT_EQ(frames[i],
                  "texrep frame " + std::to_string(i) + sprites + " stage=S001 dx=-40 dy=-50 shown=" + shown + missing);
    }
    // No texture of the last frame lies inside one region: one straddles
    // both, the others were overwritten. Nothing votes, nothing is chosen.
    EXPECT_EQ(frames[60], "texrep frame 60: sprites=3 mapped=0 textures=640,0:0,480 stage=none missing=");
}
