// A seeded generator of legal GP0 command mixes for the renderer comparison:
// uploads of random 4/8/15-bit textures and colour tables, environment
// changes, fills, copies, and every primitive kind; and the replay of a mix
// through a software and a renderer GPU, compared on the way.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "renderer_fixture.h"

namespace zr4test {

struct GeneratedCommands {
    std::vector<uint32_t> words;
    int primitives = 0;
};

inline GeneratedCommands generate_commands(uint32_t seed, int min_primitives) {
    std::mt19937 rng(seed);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto chance = [&](int percent) { return rnd(0, 99) < percent; };
    GeneratedCommands out;
    auto& w = out.words;
    auto xy = [](int x, int y) { return (static_cast<uint32_t>(y & 0xFFFF) << 16) | static_cast<uint32_t>(x & 0xFFFF); };
    auto colour = [&] { return static_cast<uint32_t>(rng()) & 0xFFFFFFu; };
    auto upload = [&](int x, int y, int width, int height, bool masks) {
        w.push_back(0xA0000000u);
        w.push_back(xy(x, y));
        w.push_back(xy(width, height));
        for (int i = 0; i < (width * height + 1) / 2; ++i) {
            uint32_t v = static_cast<uint32_t>(rng());
            if (!masks) v &= 0x7FFF7FFFu;
            if (chance(10)) v &= 0xFFFF0000u;  // some transparent texels / entries
            w.push_back(v);
        }
    };
    // Area and offset start full and zero.
    w.insert(w.end(), {0xE3000000u, 0xE4000000u | 1023u | (511u << 10), 0xE5000000u, 0xE6000000u, 0xE2000000u,
                       0xE1000000u});
    for (int i = 0; i < 6; ++i) upload(rnd(0, 15) * 64, rnd(0, 1) * 256, 64, 64, true);
    for (int i = 0; i < 8; ++i) upload(rnd(0, 63) * 16, rnd(0, 511), rnd(0, 1) ? 256 : 16, 1, true);
    // Primitives gather around a moving centre so that they overlap often.
    // They stay in the centre's half of VRAM (top or bottom 256 rows) and take
    // texels and colour tables from the other half: a primitive that samples
    // the pixels it is drawing itself depends on the order the console
    // visits its pixels in, which a GPU does not reproduce.
    int cx = 512, cy = 128, offset_y = 0;
    auto vertex = [&](int spread, int room = 0) {
        const int half = cy / 256 * 256;
        const int y = std::clamp(cy + rnd(-spread, spread), half - offset_y, half + 255 - room - offset_y);
        return xy(cx + rnd(-spread, spread), y);
    };
    auto uv = [&](uint32_t extra) { return (extra << 16) | static_cast<uint32_t>(rnd(0, 255) | (rnd(0, 255) << 8)); };
    auto other_half = [&] { return cy < 256 ? 1 : 0; };
    auto clut = [&] { return static_cast<uint32_t>(rnd(0, 63) | ((rnd(0, 255) + 256 * other_half()) << 6)); };
    auto page = [&] { return static_cast<uint32_t>(rnd(0, 15) | (other_half() << 4) | (rnd(0, 3) << 5) | (rnd(0, 2) << 7)); };
    while (out.primitives < min_primitives) {
        const int pick = rnd(0, 999);
        if (pick < 20) {
            cx = rnd(0, 1023);
            cy = rnd(0, 511);
            w.push_back(0xE1000000u | page() | (uint32_t(rnd(0, 1)) << 9) | (uint32_t(rnd(0, 3)) << 12));
        } else if (pick < 60) {
            switch (rnd(0, 5)) {
                case 0: w.push_back(0xE1000000u | page() | (uint32_t(rnd(0, 1)) << 9) | (uint32_t(rnd(0, 3)) << 12)); break;
                case 1: w.push_back(chance(50) ? 0xE2000000u : 0xE2000000u | (static_cast<uint32_t>(rng()) & 0xFFFFFu)); break;
                case 2: w.push_back(0xE3000000u | uint32_t(rnd(0, 1023)) | (uint32_t(rnd(0, 511)) << 10)); break;
                case 3: w.push_back(0xE4000000u | uint32_t(rnd(0, 1023)) | (uint32_t(rnd(0, 511)) << 10)); break;
                case 4:
                    offset_y = rnd(-64, 64);
                    w.push_back(0xE5000000u | (uint32_t(rnd(-64, 64)) & 0x7FFu) | ((uint32_t(offset_y) & 0x7FFu) << 11));
                    break;
                default: w.push_back(0xE6000000u | uint32_t(rnd(0, 3))); break;
            }
            if (chance(30)) {  // back to the full area now and then
                w.push_back(0xE3000000u);
                w.push_back(0xE4000000u | 1023u | (511u << 10));
            }
        } else if (pick < 70) {
            w.insert(w.end(), {0x02000000u | colour(), xy(rnd(0, 1023), rnd(0, 511)), xy(rnd(0, 64), rnd(0, 64))});
        } else if (pick < 80) {
            w.insert(w.end(), {0x80000000u, xy(rnd(0, 1023), rnd(0, 511)), xy(rnd(0, 1023), rnd(0, 511)),
                               xy(rnd(1, 64), rnd(1, 48))});
        } else if (pick < 86) {
            upload(rnd(0, 1023), rnd(0, 511), rnd(1, 32), rnd(1, 32), true);
        } else {
            const int spread = chance(10) ? 200 : 40;
            ++out.primitives;
            const int kind = rnd(0, 2);
            if (kind == 0) {  // polygon
                const bool gouraud = chance(50), quad = chance(50), textured = chance(60);
                const uint32_t op = 0x20u | (gouraud ? 0x10u : 0) | (quad ? 0x08u : 0) | (textured ? 0x04u : 0) |
                                    (chance(30) ? 0x02u : 0) | (textured && chance(30) ? 0x01u : 0);
                const int n = quad ? 4 : 3;
                for (int i = 0; i < n; ++i) {
                    if (i == 0) w.push_back((op << 24) | colour());
                    else if (gouraud) w.push_back(colour());
                    w.push_back(vertex(spread));
                    if (textured) w.push_back(uv(i == 0 ? clut() : i == 1 ? page() : 0));
                }
            } else if (kind == 1) {  // line or poly-line
                const bool gouraud = chance(50), poly = chance(30);
                const uint32_t op = 0x40u | (gouraud ? 0x10u : 0) | (poly ? 0x08u : 0) | (chance(30) ? 0x02u : 0);
                const int n = poly ? rnd(3, 6) : 2;
                for (int i = 0; i < n; ++i) {
                    if (i == 0) w.push_back((op << 24) | colour());
                    else if (gouraud) w.push_back(colour());
                    w.push_back(vertex(spread));
                }
                if (poly) w.push_back(0x55555555u);
            } else {  // rectangle
                const int size = rnd(0, 3);
                const bool textured = chance(60);
                const uint32_t op = 0x60u | (uint32_t(size) << 3) | (textured ? 0x04u : 0) | (chance(30) ? 0x02u : 0) |
                                    (textured && chance(30) ? 0x01u : 0);
                w.push_back((op << 24) | colour());
                w.push_back(vertex(spread, 80));
                if (textured) w.push_back(uv(clut()));
                if (size == 0) w.push_back(xy(rnd(0, 80), rnd(0, 80)));
            }
        }
    }
    return out;
}

// Feeds the words to both GPUs and compares their VRAM every `step` words (at
// the next command boundary; ZR4_COMPARE_STEP overrides it) and after the
// last: a difference is found near its cause. Each comparison reads the
// renderer's VRAM back and so submits its work, which keeps the command lists
// as short as a frame's: the validation layer's cost per command grows with
// the length of the command list it is in. Reports the first difference with
// the words since the last equal comparison; false then.
inline bool replay_and_compare(GpuPair& p, const std::vector<uint32_t>& words, const std::string& name,
                               size_t step = 200) {
    if (const char* e = std::getenv("ZR4_COMPARE_STEP")) step = std::strtoul(e, nullptr, 10);
    size_t last = 0;
    bool due = false;
    for (size_t i = 0; i < words.size(); ++i) {
        p.gp0(words[i]);
        due = due || (step > 0 && (i + 1) % step == 0);
        const bool between_commands = p.hw->gpu.gp0_mode == 0 && p.hw->gpu.fifo.empty();
        if ((due && between_commands) || i + 1 == words.size()) {
            due = false;
            if (p.compare(name + "_word" + std::to_string(i)) != 0) {
                std::string text;
                for (size_t k = last; k <= i; ++k) text += word_hex(words[k] >> 16) + word_hex(words[k] & 0xFFFF) + " ";
                ADD_FAILURE() << "words " << last << ".." << i << ": " << text.substr(0, 3000);
                return false;
            }
            last = i + 1;
        }
    }
    return true;
}

}  // namespace zr4test
