// The points of a GPU line and their colours, stepped as the console steps
// them. Every drawing back end takes its line pixels from here, so that they
// agree word for word.
#pragma once

#include <cstdint>

#include "runtime/rasterizer.h"

namespace zr4 {

struct LinePoint {
    int64_t x = 0, y = 0;
    int r = 0, g = 0, b = 0;
};

// A line from a to b, both end points included: n + 1 points, n being the
// longer of |b.x - a.x| and |b.y - a.y|.
//
// Point i lies at a + (b - a) * i / n rounded to the nearest pixel. Only the
// minor axis can land exactly half way between two pixels; there the console
// takes the left column (the smaller x) and the lower row (the larger y), so a
// Y-major line keeps the column it was in and an X-major line moves on to the
// next row. The rounding depends on the position only, not on which end the
// line starts from.
//
// Gouraud colours step as across a triangle, in 12-bit fixed point: each
// point adds (channel difference * 4096) / n, truncated toward zero, to the
// first colour plus one half, and the colour is the whole part. The
// truncation keeps every value between the two end colours; the last point
// gets b's colour exactly.
class LineSteps {
public:
    LineSteps(const GpuVertex& a, const GpuVertex& b, bool gouraud)
        : a_(a), dx_(int64_t{b.x} - a.x), dy_(int64_t{b.y} - a.y) {
        n_ = dx_ < 0 ? -dx_ : dx_;
        const int64_t ny = dy_ < 0 ? -dy_ : dy_;
        if (ny > n_) n_ = ny;
        if (gouraud && n_ > 0) {
            step_r_ = (int64_t{b.r} - a.r) * 4096 / n_;
            step_g_ = (int64_t{b.g} - a.g) * 4096 / n_;
            step_b_ = (int64_t{b.b} - a.b) * 4096 / n_;
        }
    }

    int64_t points() const { return n_ + 1; }

    LinePoint at(int64_t i) const {
        LinePoint p{a_.x, a_.y, a_.r, a_.g, a_.b};
        if (n_ == 0) return p;
        // Nearest pixel: an x half goes to the smaller column, a y half to the larger row.
        p.x += floor_div(dx_ * 2 * i + n_ - 1, 2 * n_);
        p.y += floor_div(dy_ * 2 * i + n_, 2 * n_);
        p.r = colour(a_.r, step_r_, i);
        p.g = colour(a_.g, step_g_, i);
        p.b = colour(a_.b, step_b_, i);
        return p;
    }

private:
    static int64_t floor_div(int64_t n, int64_t d) {
        int64_t q = n / d;
        if ((n % d != 0) && ((n < 0) != (d < 0))) --q;
        return q;
    }
    static int colour(int start, int64_t step, int64_t i) {
        return static_cast<int>((int64_t{start} * 4096 + 2048 + step * i) >> 12);
    }

    GpuVertex a_;
    int64_t dx_, dy_, n_;
    int64_t step_r_ = 0, step_g_ = 0, step_b_ = 0;
};

}  // namespace zr4
