// The post-processing passes on lavapipe, each compared with a
// double-precision version of its formula or checked for the properties its
// algorithm promises; the SMAA lookup tables; the targets and size caches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "tests/unit/renderer/post_fixture.h"

namespace {

using zr4::PostFx;
using zr4::PostSlot;
using zr4test::Picture;
using zr4test::Rgb;

// Eight-bit target format for the SDR tests; one step of its quantisation is what kByte allows.
constexpr VkFormat kSdr = VK_FORMAT_B8G8R8A8_UNORM;

// Weighted sum with the Rec. 709 luma coefficients; every reference that needs brightness goes
// through it.
double luma(const Rgb& c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; }

// Samples the way a linear sampler does: u and v in [0,1] map to texel space with a half-texel
// offset, so u = 0.5 / w lands exactly on texel 0's centre. Example: w = 40 and u = 0.1 give px =
// 3.5, ix = 3 and fx = 0.5, an even mix of texels 3 and 4.
Rgb bilinear(const Picture& p, double u, double v) {
    const double px = u * p.w - 0.5, py = v * p.h - 0.5;
    // floor rather than truncation, so px = -0.3 at the left edge gives ix = -1 and fx = 0.7, and
    // the neighbour off the edge is read through clamped.
    const int ix = static_cast<int>(std::floor(px)), iy = static_cast<int>(std::floor(py));
    const double fx = px - ix, fy = py - iy;
    Rgb r{};
    for (int c = 0; c < 3; ++c) {
        auto at = [&](int x, int y) { return p.clamped(x, y)[static_cast<size_t>(c)]; };
        const double top = at(ix, iy) * (1 - fx) + at(ix + 1, iy) * fx;
        const double bottom = at(ix, iy + 1) * (1 - fx) + at(ix + 1, iy + 1) * fx;
        r[static_cast<size_t>(c)] = top * (1 - fy) + bottom * fy;
    }
    return r;
}

// Standard sRGB decode: a linear segment up to 0.04045 and a 2.4 power above it.
double srgb_to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// Reference for hdr_mode 1: decodes sRGB to linear, expands only the brightest pixels, caps each
// channel at the headroom and scales by paper / 80. Example: peak 1000 and paper 200 give headroom
// 5; pure white has luma 1 and t = 1, so each channel is min(5, 5) * 200 / 80 = 12.5, which is
// peak / 80.
Rgb hdr_output(Rgb rgb, double peak, double paper) {
    // Held at 1 or more, so a peak below paper white never darkens the picture.
    const double headroom = std::max(peak / paper, 1.0);
    Rgb lin;
    for (int c = 0; c < 3; ++c) lin[c] = srgb_to_linear(std::clamp(rgb[c], 0.0, 1.0));
    // t is 0 up to a linear luma of 0.75 and reaches 1 at luma 1. Squaring it below makes the
    // expansion start gently, so mid-tones pass unchanged.
    const double t = std::clamp((luma(lin) - 0.75) / 0.25, 0.0, 1.0);
    Rgb out;
    for (int c = 0; c < 3; ++c) out[c] = std::min(lin[c] * (1 + (headroom - 1) * t * t), headroom) * paper / 80.0;
    return out;
}

// Reference for the grade pass, in this order: a contrast-like scale about 0.5 by grade_a[1] with
// per-channel gains grade_b[1..3]; a scale of each channel's distance from luma; a power of 1 /
// grade_a[3]; and an added grade_b[0], clamped to [0,1].
Rgb grade(Rgb c, const PostFx& fx) {
    const auto& a = fx.grade_a;
    const auto& b = fx.grade_b;
    for (int i = 0; i < 3; ++i) c[i] = ((c[i] - 0.5) * a[1] + 0.5) * b[static_cast<size_t>(i) + 1];
    const double l = luma(c);
    const double chroma = std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]});
    // Low-chroma pixels are pushed harder. With the vivid preset a = {1.15, 1.06, 0.25}, a grey
    // pixel (chroma 0) gets boost 1.4, while a fully saturated one (chroma 1) gets only 1.15.
    const double boost = a[0] + a[2] * (1 - chroma);
    for (double& v : c) {
        v = l + (v - l) * boost;
        // The clamp comes before pow, so a negative value never meets a fractional power.
        v = std::pow(std::clamp(v, 0.0, 1.0), 1.0 / a[3]);
        v = std::clamp(v + b[0], 0.0, 1.0);
    }
    return c;
}

// Hermite smoothstep on a clamped t: 0 at e0, 1 at e1, with a flat slope at both ends.
double smoothstep(double e0, double e1, double x) {
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

// Reference for the CRT output shader at output pixel (x, y) of a w×h target. It bends the
// coordinates, samples the two source lines around the pixel at `lines` lines, weights them by
// Gaussian beams, and mixes that with plain vertical interpolation. Then it applies a three-column
// mask, darkens toward the corners, re-encodes with 1/2.2 and fades the bent border.
Rgb crt(const Picture& src, int x, int y, int w, int h, const std::array<float, 4>& a, double lines) {
    const double fx = (x + 0.5) / w, fy = (y + 0.5) / h;
    const double curve = a[2] * 0.12;
    double px = fx * 2 - 1, py = fy * 2 - 1;
    // Each coordinate in [-1,1] is stretched by the square of the other. Example: with a[2] =
    // 0.35, curve is 0.042, and a corner at px = py = 1 moves out to 1.042; edge then turns it
    // black.
    const double qx = px * (1 + curve * py * py), qy = py * (1 + curve * px * px);
    px = qx;
    py = qy;
    const double u = px * 0.5 + 0.5, v = py * 0.5 + 0.5;
    // 2 / w is one output pixel in the [-1,1] range, so the fade spans 1.5 pixels inside the bent
    // border. With a[2] = 0 and w = 96, only the outermost pixel on each side is dimmed.
    const double edge = smoothstep(0, 2.0 / w * 1.5, 1 - std::abs(px)) * smoothstep(0, 2.0 / h * 1.5, 1 - std::abs(py));
    const double yy = v * lines;
    const double line0 = std::floor(yy - 0.5);
    const double d = yy - (line0 + 0.5);
    Rgb c0 = bilinear(src, u, (line0 + 0.5) / lines), c1 = bilinear(src, u, (line0 + 1.5) / lines);
    for (int i = 0; i < 3; ++i) {
        c0[i] = std::pow(c0[i], 2.2);
        c1[i] = std::pow(c1[i], 2.2);
    }
    // Beam width is in line units and grows from 0.18 to 0.36 with the line's luma, so bright
    // lines spread wider.
    auto sigma = [](const Rgb& c) { return 0.18 + (0.36 - 0.18) * std::clamp(luma(c), 0.0, 1.0); };
    auto beam = [](double dist, double s) { return std::exp(-dist * dist / (2 * s * s)); };
    const double s0 = sigma(c0), s1 = sigma(c1), dc = std::clamp(d, 0.0, 1.0);
    // 2.5066 is √(2π), so the gain is the reciprocal of a Gaussian's area, clamped to 1..1.8. At σ
    // = 0.18 that reciprocal is about 2.2, so dark lines hit the cap; at σ = 0.36 it is about
    // 1.11.
    const double gain = std::clamp(1.0 / ((s0 + (s1 - s0) * dc) * 2.5066), 1.0, 1.8);
    // With a[1] = 0.45, the lit channel is scaled by 1.45 and the other two by 0.775. With a[1] =
    // 0 the mask has no effect.
    const double lo = 1 - 0.5 * a[1], hi = 1 + a[1];
    Rgb out;
    for (int i = 0; i < 3; ++i) {
        const double scan = c0[i] * beam(d, s0) + c1[i] * beam(d - 1, s1);
        const double smooth = c0[i] + (c1[i] - c0[i]) * dc;
        // a[0] blends from plain vertical interpolation at 0 to the full beam result at 1.
        double rgb = smooth + (scan * gain - smooth) * a[0];
        // Channel i is the lit one in every column where x % 3 == i, so the mask repeats every
        // three output columns.
        rgb *= (x % 3 == i) ? hi : lo;
        // Darkens by a[3] * 0.35 times the squared radius of the bent coordinate. With a[3] = 0.5,
        // a corner (radius² about 2) loses about 35%.
        rgb *= 1 - a[3] * 0.35 * (px * px + py * py);
        out[i] = std::pow(std::clamp(rgb, 0.0, 1.0), 1 / 2.2) * edge;
    }
    return out;
}

// Reference for contrast-adaptive sharpening, per channel on the 3×3 window. The weight of the
// negative lobe runs from -1/8 at sharpness 0 to -1/5 at sharpness 1, and is scaled down where the
// window nears black or white. The result is the normalised cross filter, clamped to [0,1].
Rgb cas(const Picture& p, int x, int y, double sharpness) {
    Rgb out;
    for (int c = 0; c < 3; ++c) {
        auto at = [&](int dx, int dy) { return p.clamped(x + dx, y + dy)[static_cast<size_t>(c)]; };
        const double a = at(-1, -1), b = at(0, -1), cc = at(1, -1), d = at(-1, 0), e = at(0, 0), f = at(1, 0),
                     g = at(-1, 1), h = at(0, 1), i = at(1, 1);
        double mn = std::min({d, e, f, b, h}), mx = std::max({d, e, f, b, h});
        // After these two steps, mn and mx are sums of two values in the range 0..2. That is why
        // the upper bound below is 2 - mx.
        mn += std::min({mn, a, cc, g, i});
        mx += std::max({mx, a, cc, g, i});
        // Example: a window holding only 0.3 and 0.7 gives mn = 0.6 and mx = 1.4, so amp = √(0.6 /
        // 1.4) ≈ 0.65. The 1e-6 keeps an all-black window from dividing by zero.
        const double amp = std::sqrt(std::clamp(std::min(mn, 2 - mx) / std::max(mx, 1e-6), 0.0, 1.0));
        const double wgt = amp * (-1.0 / (8.0 + (5.0 - 8.0) * sharpness));
        // Dividing by 1 + 4 * wgt makes the weights sum to one, so a flat window comes out
        // unchanged whatever the sharpness.
        out[c] = std::clamp((wgt * (b + d + f + h) + e) / (1 + 4 * wgt), 0.0, 1.0);
    }
    return out;
}

// FSR 1's sharpener on the cross, sharpness in stops.
Rgb rcas(const Picture& p, int x, int y, double stops) {
    // Starts far below any real bound, so the first channel's value replaces it. All three
    // channels then share one lobe.
    double lobe_rgb = -1e9;
    Rgb b = p.clamped(x, y - 1), d = p.clamped(x - 1, y), e = p.clamped(x, y), f = p.clamped(x + 1, y),
        h = p.clamped(x, y + 1);
    for (int c = 0; c < 3; ++c) {
        const double mn4 = std::min({b[c], d[c], f[c], h[c]}), mx4 = std::max({b[c], d[c], f[c], h[c]});
        // Each channel limits how negative the lobe may go before its darkest value would drop
        // below 0 (hit_min) or its brightest rise above 1 (hit_max). The 1e-6 terms guard an
        // all-black or all-white cross against dividing by zero.
        const double hit_min = std::min(mn4, e[c]) / std::max(4 * mx4, 1e-6);
        const double hit_max = (1 - std::max(mx4, e[c])) / std::min(4 * mn4 - 4, -1e-6);
        lobe_rgb = std::max(lobe_rgb, std::max(-hit_min, hit_max));
    }
    // The lobe is held in [-0.1875, 0], and each stop halves it: 0.3 stops scales it by about
    // 0.81, and 2 stops by 0.25.
    const double lobe = std::max(-0.1875, std::min(lobe_rgb, 0.0)) * std::exp2(-stops);
    Rgb out;
    for (int c = 0; c < 3; ++c)
        out[c] = std::clamp((lobe * (b[c] + d[c] + f[c] + h[c]) + e[c]) / (4 * lobe + 1), 0.0, 1.0);
    return out;
}

// Largest difference of any channel; the first offending pixel in `where`.
double max_error(const Picture& got, const std::function<Rgb(int, int)>& want, std::string* where = nullptr) {
    // Scans rows, then columns, and updates `where` only on a strict increase, so ties keep the
    // earliest pixel in that order. An empty picture returns 0.
    double worst = 0;
    for (int y = 0; y < static_cast<int>(got.h); ++y)
        for (int x = 0; x < static_cast<int>(got.w); ++x) {
            const Rgb w = want(x, y);
            for (int c = 0; c < 3; ++c) {
                const double e = std::abs(got.at(x, y)[c] - w[c]);
                if (e > worst) {
                    worst = e;
                    if (where) *where = std::to_string(x) + "," + std::to_string(y) + " channel " + std::to_string(c);
                }
            }
        }
    return worst;
}

// One 8-bit code with a sliver of slack, so a GPU value one code away from the double reference
// still passes.
constexpr double kByte = 1.0 / 255.0 + 1e-9;

TEST(PostPasses, OutputNearestAndLinearMatchTheirFormula) {
    ZR4_POST_BENCH_OR_SKIP(bench, kSdr);
    const Picture in = zr4test::random_picture(40, 30, 1);
    for (int linear = 0; linear < 2; ++linear) {
        SCOPED_TRACE(linear ? "linear" : "nearest");
        PostFx fx;
        fx.filter = linear;
        // A neutral chain has nothing to do: the output pass alone scales.
        // 96 x 72: no pixel centre lands exactly on a texel boundary.
        const Picture out = bench->run(fx, in, 96, 72);
        std::string where;
        const double err = max_error(out, [&](int x, int y) {
            const double u = (x + 0.5) / 96, v = (y + 0.5) / 72;
            if (linear) return bilinear(in, u, v);
            // Nearest reference picks the texel holding the pixel centre by truncation. Example: x
            // = 50 gives u·40 ≈ 21.04, which is texel 21.
            return in.at(static_cast<int>(u * 40), static_cast<int>(v * 30));
        }, &where);
        EXPECT_LE(err, kByte) << where;
    }
}

TEST(PostPasses, GradePresetsGammaAndBrightnessMatchTheirFormula) {
    ZR4_POST_BENCH_OR_SKIP(bench, kSdr);
    const Picture in = zr4test::random_picture(32, 24, 2);
    struct Grade {
        const char* name;
        std::array<float, 4> a, b;
    };
    // Each preset's a and b go straight into grade_a and grade_b. The reference reads them back
    // from fx, so only rounding separates the two.
    const Grade grades[] = {
        {"vivid", {1.15f, 1.06f, 0.25f, 1.0f}, {0.0f, 1.0f, 1.0f, 1.0f}},
        {"warm", {1.05f, 1.0f, 0.0f, 1.0f}, {0.0f, 1.04f, 1.0f, 0.94f}},
        {"cool", {1.05f, 1.0f, 0.0f, 1.0f}, {0.0f, 0.95f, 1.0f, 1.05f}},
        {"gamma 1.2, brightness +0.1", {1.0f, 1.0f, 0.0f, 1.2f}, {0.1f, 1.0f, 1.0f, 1.0f}},
        {"gamma 0.8, brightness -0.25", {1.0f, 1.0f, 0.0f, 0.8f}, {-0.25f, 1.0f, 1.0f, 1.0f}},
    };
    for (const Grade& g : grades) {
        SCOPED_TRACE(g.name);
        PostFx fx;
        fx.grade_a = g.a;
        fx.grade_b = g.b;
        const Picture out = bench->run(fx, in, 32, 24);
        std::string where;
        EXPECT_LE(max_error(out, [&](int x, int y) { return grade(in.at(x, y), fx); }, &where), kByte) << where;
    }
}

TEST(PostPasses, CrtScanlinesAndFullLookMatchTheirFormula) {
    ZR4_POST_BENCH_OR_SKIP(bench, kSdr);
    // A smooth picture: the beams' line choice flips at exact half lines.
    const Picture in = zr4test::make_picture(48, 36, [](int x, int y) {
        // (x + y) / 84 reaches only 82/84 at the far corner, so blue stays below 1.
        return Rgb{0.5 + 0.45 * std::sin(x * 0.3), 0.5 + 0.45 * std::cos(y * 0.4), (x + y) / 84.0};
    });
    // The first look sets only a[0], so only the beams act. The second adds the mask, curvature
    // and vignette.
    const std::array<float, 4> looks[] = {{0.8f, 0.0f, 0.0f, 0.0f}, {0.8f, 0.45f, 0.35f, 0.5f}};
    for (const auto& look : looks) {
        SCOPED_TRACE(look[1] > 0 ? "crt" : "scanlines");
        PostFx fx;
        fx.crt = look;
        const Picture out = bench->run(fx, in, 96, 72);
        // The CRT look selects output shader 2, as in the plan test's CRT rows.
        EXPECT_EQ(bench->last_plan.shader, 2);
        std::string where;
        // 36 lines equals the input height, so there is one beam per source row. This check allows
        // two codes instead of one.
        EXPECT_LE(max_error(out, [&](int x, int y) { return crt(in, x, y, 96, 72, look, 36.0); }, &where), 2 * kByte)
            << where;
    }
}

TEST(PostPasses, HdrEncodingOnAHalfFloatTarget) {
    ZR4_POST_BENCH_OR_SKIP(bench, VK_FORMAT_R16G16B16A16_SFLOAT);
    Picture in = zr4test::random_picture(32, 16, 3);
    for (int x = 0; x < 8; ++x) in.at(x, 0) = {1.0, 1.0, 1.0};  // the brightest quarter is expanded
    // The half-float target holds the input as halves: the reference reads those.
    for (Rgb& c : in.px)
        for (double& v : c) v = static_cast<double>(static_cast<_Float16>(v));
    // Paper white 203 gives headroom of about 4.9, and 80 gives 12.5. In both cases a white pixel
    // should end at 1000 / 80 = 12.5.
    for (float paper : {203.0f, 80.0f}) {
        PostFx fx;
        fx.hdr_mode = 1;
        fx.peak_nits = 1000.0f;
        fx.paper_white = paper;
        const Picture out = bench->run(fx, in, 32, 16);
        double worst = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 32; ++x) {
                const Rgb want = hdr_output(in.at(x, y), 1000.0, paper);
                for (int c = 0; c < 3; ++c)
                    worst = std::max(worst, std::abs(out.at(x, y)[c] - want[c]) / std::max(std::abs(want[c]), 1e-3));
            }
        EXPECT_LE(worst, 2e-3) << "paper white " << paper;
        // Pixel (0,0) was set to white, so it must reach the peak of 12.5 to within 0.2%.
        EXPECT_NEAR(out.at(0, 0)[0], 1000.0 / 80.0, 1000.0 / 80.0 * 2e-3);
    }
    // hdr_mode 0 leaves the colour as it is.
    const Picture plain = bench->run(PostFx{}, in, 32, 16);
    EXPECT_LE(max_error(plain, [&](int x, int y) { return in.at(x, y); }), 1e-3);
}

TEST(PostPasses, CasKeepsFlatAreasMatchesItsFormulaAndSteepensEdges) {
    ZR4_POST_BENCH_OR_SKIP(bench, kSdr);
    PostFx fx;
    fx.sharpen = 0.85f;
    const Picture flat = zr4test::flat_picture(24, 16, {0.3, 0.6, 0.9});
    // A flat window gives mn = mx = 2v, and the normalised filter returns v, so the flat input
    // must come back within one code.
    EXPECT_LE(max_error(bench->run(fx, flat, 24, 16), [&](int x, int y) { return flat.at(x, y); }), kByte);

    const Picture in = zr4test::random_picture(24, 16, 4);
    const Picture out = bench->run(fx, in, 24, 16);
    std::string where;
    EXPECT_LE(max_error(out, [&](int x, int y) { return cas(in, x, y, 0.85); }, &where), kByte) << where;
    const Picture step = zr4test::make_picture(24, 16, [](int x, int) { return x < 12 ? Rgb{0.3, 0.3, 0.3} : Rgb{0.7, 0.7, 0.7}; });
    const Picture sharp = bench->run(fx, step, 24, 16);
    // The step is 0.4 high, and sharpening must widen the jump between columns 11 and 12 by more
    // than 0.02.
    EXPECT_GT(sharp.at(12, 8)[1] - sharp.at(11, 8)[1], 0.4 + 0.02);
}

TEST(PostPasses, RcasKeepsFlatAreasMatchesItsFormulaAndSteepensEdges) {
    ZR4_POST_BENCH_OR_SKIP(bench, kSdr);
    PostFx fx;
    // filter 2 with an output twice the input size runs EASU, then applies RCAS in output shader
    // 1.
    fx.filter = 2;
    fx.sharpen = 0.85f;
    const Picture flat = zr4test::flat_picture(16, 12, {0.2, 0.5, 0.8});
    const Picture flat_out = bench->run(fx, flat, 32, 24);
    EXPECT_EQ(bench->last_plan.shader, 1);
    EXPECT_LE(max_error(flat_out, [&](int, int) { return flat.at(0, 0); }), kByte);

    const Picture in = zr4test::random_picture(16, 12, 5);
    const Picture out = bench->run(fx, in, 32, 24);
    // RCAS reads the upscaled target, so the reference reads that same image back instead of
    // recomputing EASU.
    const Picture up = bench->read(bench->chain->target(PostSlot::upscaled).image);
    std::string where;
    // 0.3 stops is what the plan gives for sharpen 0.85, as in the plan test's high-sharpening
    // row.
    EXPECT_LE(max_error(out, [&](int x, int y) { return rcas(up, x, y, 0.3); }, &where), kByte) << where;
    for (const Rgb& c : out.px)
        for (double v : c) ASSERT_TRUE(v >= 0.0 && v <= 1.0);

    // A soft edge: the sharpened slope across it is steeper than the upscaled one.
    const Picture ramp = zr4test::make_picture(16, 12, [](int x, int) {
        // The ramp runs from 0.2 at x ≤ 6 to 0.8 at x ≥ 10, an edge four texels wide.
        const double v = std::clamp((x - 6) / 4.0, 0.0, 1.0) * 0.6 + 0.2;
        return Rgb{v, v, v};
    });
    const Picture sharp = bench->run(fx, ramp, 32, 24);
    const Picture soft = bench->read(bench->chain->target(PostSlot::upscaled).image);
    double sharp_slope = 0, soft_slope = 0;
    for (int x = 1; x < 32; ++x) {
        // Row 12 is the middle of the 24-row output. Each slope is the largest rise between
        // neighbouring columns.
        sharp_slope = std::max(sharp_slope, sharp.at(x, 12)[0] - sharp.at(x - 1, 12)[0]);
        soft_slope = std::max(soft_slope, soft.at(x, 12)[0] - soft.at(x - 1, 12)[0]);
    }
    EXPECT_GT(sharp_slope, soft_slope + kByte);
}

TEST(PostPasses, EasuKeepsFlatAreasStaysWithinItsFourNearestTexelsAndKeepsEdgesHard) {
    ZR4_POST_BENCH_OR_SKIP(bench, kSdr);
    PostFx fx;
    fx.filter = 2;
    const Picture flat = zr4test::flat_picture(16, 12, {0.25, 0.5, 0.75});
    EXPECT_LE(max_error(bench->run(fx, flat, 40, 30), [&](int, int) { return flat.at(0, 0); }), kByte);

    const Picture in = zr4test::random_picture(16, 12, 6);
    const Picture out = bench->run(fx, in, 40, 30);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            // Maps the output pixel centre into input texel space as bilinear does. Example: x = 0
            // gives px = 0.2 - 0.5 = -0.3, so fx0 = -1 and the left neighbours are read through
            // clamped.
            const double px = (x + 0.5) * 16 / 40 - 0.5, py = (y + 0.5) * 12 / 30 - 0.5;
            const int fx0 = static_cast<int>(std::floor(px)), fy0 = static_cast<int>(std::floor(py));
            for (int c = 0; c < 3; ++c) {
                const double v[] = {in.clamped(fx0, fy0)[c], in.clamped(fx0 + 1, fy0)[c], in.clamped(fx0, fy0 + 1)[c],
                                    in.clamped(fx0 + 1, fy0 + 1)[c]};
                // No ringing is allowed: each output value must stay within the four texels
                // bilinear would blend, plus one code.
                ASSERT_GE(out.at(x, y)[c], *std::min_element(v, v + 4) - kByte) << x << "," << y;
                ASSERT_LE(out.at(x, y)[c], *std::max_element(v, v + 4) + kByte) << x << "," << y;
            }
        }

    // A hard vertical edge at 2x: fewer, less grey in-between pixels than bilinear.
    const Picture edge = zr4test::make_picture(16, 12, [](int x, int) { return x < 8 ? Rgb{0, 0, 0} : Rgb{1, 1, 1}; });
    const Picture easu = bench->run(fx, edge, 32, 24);
    PostFx linear;
    linear.filter = 1;
    const Picture blurred = bench->run(linear, edge, 32, 24);
    auto greyness = [](const Picture& p) {
        double g = 0;
        // min(v, 1 - v) is 0 for pure black or white and 0.5 for mid grey, so the sum measures how
        // much of row 12 lies in between.
        for (int x = 0; x < 32; ++x) g += std::min(p.at(x, 12)[1], 1 - p.at(x, 12)[1]);
        return g;
    };
    // EASU must leave less than three quarters of bilinear's grey.
    EXPECT_LT(greyness(easu), greyness(blurred) * 0.75);
}

// Reads the whole file as bytes. If the file is missing the vector is empty, and the size
// assertions below then fail.
std::vector<uint8_t> read_table(const char* name) {
    std::ifstream f(std::string(ZR4_TEST_SOURCE_DIR) + "/renderer/data/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

TEST(PostPasses, SmaaTablesAreUploadedAsPublished) {
    ZR4_POST_BENCH_OR_SKIP(bench, kSdr);
    PostFx fx;
    fx.smaa = 1;
    // One SMAA run comes first so the chain has uploaded its lookup textures before they are read
    // back.
    bench->run(fx, zr4test::flat_picture(8, 8, {0.5, 0.5, 0.5}), 8, 8);
    ASSERT_TRUE(bench->chain->luts_ready());
    const std::vector<uint8_t> area = read_table("smaa-area-tex-160x560-rg8.bin");
    const std::vector<uint8_t> search = read_table("smaa-search-tex-64x16-r8.bin");
    ASSERT_EQ(area.size(), 160u * 560u * 2u);
    ASSERT_EQ(search.size(), 64u * 16u);
    const Picture a = bench->read(bench->chain->area_tex());
    const Picture s = bench->read(bench->chain->search_tex());
    size_t differ = 0;
    // The area table is two bytes per texel, going to red and green with blue read as 0; the
    // search table is one byte, with green read as 0. Each mismatching texel counts once.
    for (size_t i = 0; i < 160u * 560u; ++i)
        differ += std::lround(a.px[i][0] * 255) != area[2 * i] || std::lround(a.px[i][1] * 255) != area[2 * i + 1] ||
                  a.px[i][2] != 0;
    for (size_t i = 0; i < 64u * 16u; ++i) differ += std::lround(s.px[i][0] * 255) != search[i] || s.px[i][1] != 0;
    EXPECT_EQ(differ, 0u);
}

TEST(PostPasses, SmaaLeavesFlatPicturesAloneAndSmoothsStaircases) {
    ZR4_POST_BENCH_OR_SKIP(bench, kSdr);
    PostFx fx;
    fx.smaa = 1;
    const Picture flat = zr4test::flat_picture(32, 24, {0.4, 0.2, 0.7});
    EXPECT_LE(max_error(bench->run(fx, flat, 32, 24), [&](int x, int y) { return flat.at(x, y); }), kByte);

    // A shallow black-on-white staircase: one step down every 8 columns.
    auto edge_row = [](int x) { return 8 + x / 8; };
    const Picture stairs =
        zr4test::make_picture(48, 24, [&](int x, int y) { return y < edge_row(x) ? Rgb{0, 0, 0} : Rgb{1, 1, 1}; });
    const Picture out = bench->run(fx, stairs, 48, 24);
    int blended = 0;
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 48; ++x) {
            const double v = out.at(x, y)[1];
            // Pixels more than one row from the edge must keep their exact value. Those within a
            // row may blend, and count when clearly grey.
            if (std::abs(y - edge_row(x)) > 1) {
                EXPECT_NEAR(v, stairs.at(x, y)[1], kByte) << x << "," << y;
            } else if (v > 0.05 && v < 0.95) {
                ++blended;
            }
        }
    // Most columns along the line get a grey pixel.
    EXPECT_GT(blended, 24);
}

// A 45-degree staircase is found as one diagonal line: both pixels at each
// step take a quarter of the other side, as the straight line through the
// steps' middles covers them (the orthogonal searches alone give an eighth).
TEST(PostPasses, SmaaSmoothsDiagonalLinesAsOneLine) {
    ZR4_POST_BENCH_OR_SKIP(bench, kSdr);
    PostFx fx;
    fx.smaa = 1;
    const Picture stairs =
        zr4test::make_picture(40, 40, [&](int x, int y) { return y < x ? Rgb{0, 0, 0} : Rgb{1, 1, 1}; });
    const Picture out = bench->run(fx, stairs, 40, 40);
    // Only rows 10 to 29 are checked, leaving ten rows clear of each border.
    for (int i = 10; i < 30; ++i) {
        EXPECT_NEAR(out.at(i, i)[1], 0.75, 0.03) << i;      // white, below the step
        EXPECT_NEAR(out.at(i + 1, i)[1], 0.25, 0.03) << i;  // black, right of it
        // Three columns right of the step and two rows below it lie off the line and must stay
        // untouched.
        EXPECT_NEAR(out.at(i + 3, i)[1], 0.0, kByte) << i;
        EXPECT_NEAR(out.at(i, i + 2)[1], 1.0, kByte) << i;
    }
}

TEST(PostPasses, SmaaSwitchedOffFreesItsTargetsAfterOneWait) {
    ZR4_POST_BENCH_OR_SKIP(bench, kSdr);
    const Picture in = zr4test::random_picture(16, 16, 7);
    PostFx smaa;
    smaa.smaa = 1;
    bench->run(smaa, in, 32, 32);
    ASSERT_TRUE(bench->chain->target(PostSlot::edges));
    ASSERT_TRUE(bench->chain->smaa_sets_exist());
    // Freeing the SMAA targets must cost exactly one wait.
    const int waits = bench->waits;
    bench->run(PostFx{}, in, 32, 32);
    EXPECT_EQ(bench->waits, waits + 1);
    EXPECT_FALSE(bench->chain->target(PostSlot::edges));
    EXPECT_FALSE(bench->chain->target(PostSlot::weights));
    EXPECT_FALSE(bench->chain->smaa_sets_exist());
    // color_b stays for the next time it is needed.
    EXPECT_TRUE(bench->chain->target(PostSlot::color_b));
    // A second run without SMAA has nothing left to free, so the wait count must not change.
    bench->run(PostFx{}, in, 32, 32);
    EXPECT_EQ(bench->waits, waits + 1);
}

TEST(PostPasses, SizeCachesReuseEarlierSizesAndEvictTheOldestAfterAWait) {
    ZR4_POST_BENCH_OR_SKIP(bench, kSdr);
    PostFx fx;
    fx.filter = 2;
    bench->run(fx, zr4test::random_picture(8, 8, 8), 16, 16);
    bench->run(fx, zr4test::random_picture(10, 8, 8), 20, 16);
    // Both sizes have now been seen once. Repeating them must create no images and wait on
    // nothing.
    const uint64_t made = bench->chain->images_created();
    const int waits = bench->waits;
    bench->run(fx, zr4test::random_picture(8, 8, 8), 16, 16);
    bench->run(fx, zr4test::random_picture(10, 8, 8), 20, 16);
    EXPECT_EQ(bench->chain->images_created(), made);
    EXPECT_EQ(bench->waits, waits);
    EXPECT_EQ(bench->chain->cached_input_sizes(), 1u);
    // Seven more sizes: the cache holds six, the oldest goes after a wait each time.
    for (uint32_t w = 11; w < 18; ++w) bench->run(fx, zr4test::random_picture(w, 8, 9), 2 * w, 16);
    EXPECT_EQ(bench->chain->cached_input_sizes(), 6u);
    EXPECT_EQ(bench->chain->cached_output_sizes(), 6u);
    EXPECT_GT(bench->waits, waits);
}

}  // namespace
