#version 450
#extension GL_GOOGLE_include_directive : require
// SMAA 1x, second pass: for each edge pixel, the distances to both ends of
// its edge line are found (two pixels per bilinear read, refined through the
// search table), the crossing edges at the ends select the line's pattern,
// and the area table gives the coverage weights; sharp corners are kept by
// corner rounding 25%. Up to 16 search steps each way. Diagonal lines (up to
// 8 steps each way) are tried first; a pixel on one skips the orthogonal
// searches.
#include "post_common.inc"
layout(set = 0, binding = 0) uniform texture2D uEdges;
layout(set = 0, binding = 1) uniform texture2D uArea;
layout(set = 0, binding = 2) uniform texture2D uSearch;

const float kMaxSearchSteps = 16.0;
const float kAreaMaxDistance = 16.0;
const vec2 kAreaPixelSize = 1.0 / vec2(160.0, 560.0);
const float kCornerRounding = 0.25;
const vec2 kSearchSize = vec2(66.0, 33.0);
const vec2 kSearchPackedSize = vec2(64.0, 16.0);
const float kMaxSearchStepsDiag = 8.0;
const float kAreaMaxDistanceDiag = 20.0;

vec2 rt;

vec2 edgesAt(vec2 uv) { return sampleLinear(uEdges, uv).rg; }
vec2 edgesAt(vec2 uv, vec2 offset) { return sampleLinear(uEdges, uv + offset * rt).rg; }

// How far the last bilinear read's pair of edge values says the line goes on.
float searchLength(vec2 e, float offset) {
    vec2 scale = kSearchSize * vec2(0.5, -1.0);
    vec2 bias = kSearchSize * vec2(offset, 1.0);
    scale += vec2(-1.0, 1.0);
    bias += vec2(0.5, -0.5);
    scale /= kSearchPackedSize;
    bias /= kSearchPackedSize;
    vec2 uv = scale * e + bias;
    return fetchClamped(uSearch, ivec2(floor(uv * kSearchPackedSize))).r;
}

float searchXLeft(vec2 uv, float end) {
    vec2 e = vec2(0.0, 1.0);
    while (uv.x > end && e.g > 0.8281 && e.r == 0.0) {
        e = edgesAt(uv);
        uv -= vec2(2.0, 0.0) * rt;
    }
    float offset = -(255.0 / 127.0) * searchLength(e, 0.0) + 3.25;
    return rt.x * offset + uv.x;
}

float searchXRight(vec2 uv, float end) {
    vec2 e = vec2(0.0, 1.0);
    while (uv.x < end && e.g > 0.8281 && e.r == 0.0) {
        e = edgesAt(uv);
        uv += vec2(2.0, 0.0) * rt;
    }
    float offset = -(255.0 / 127.0) * searchLength(e, 0.5) + 3.25;
    return -rt.x * offset + uv.x;
}

float searchYUp(vec2 uv, float end) {
    vec2 e = vec2(1.0, 0.0);
    while (uv.y > end && e.r > 0.8281 && e.g == 0.0) {
        e = edgesAt(uv);
        uv -= vec2(0.0, 2.0) * rt;
    }
    float offset = -(255.0 / 127.0) * searchLength(e.gr, 0.0) + 3.25;
    return rt.y * offset + uv.y;
}

float searchYDown(vec2 uv, float end) {
    vec2 e = vec2(1.0, 0.0);
    while (uv.y < end && e.r > 0.8281 && e.g == 0.0) {
        e = edgesAt(uv);
        uv += vec2(0.0, 2.0) * rt;
    }
    float offset = -(255.0 / 127.0) * searchLength(e.gr, 0.5) + 3.25;
    return -rt.y * offset + uv.y;
}

// Coverage for a line of distances `dist` (square roots) with crossing edges e1, e2.
vec2 area(vec2 dist, float e1, float e2) {
    vec2 uv = kAreaMaxDistance * round(4.0 * vec2(e1, e2)) + dist;
    uv = kAreaPixelSize * uv + 0.5 * kAreaPixelSize;
    return sampleLinear(uArea, uv).rg;
}

void horizontalCorners(inout vec2 weights, vec4 uv, vec2 d) {
    vec2 leftRight = step(d.xy, d.yx);
    vec2 rounding = (1.0 - kCornerRounding) * leftRight;
    rounding /= leftRight.x + leftRight.y;
    vec2 factor = vec2(1.0);
    factor.x -= rounding.x * edgesAt(uv.xy, vec2(0.0, 1.0)).r;
    factor.x -= rounding.y * edgesAt(uv.zw, vec2(1.0, 1.0)).r;
    factor.y -= rounding.x * edgesAt(uv.xy, vec2(0.0, -2.0)).r;
    factor.y -= rounding.y * edgesAt(uv.zw, vec2(1.0, -2.0)).r;
    weights *= clamp(factor, 0.0, 1.0);
}

void verticalCorners(inout vec2 weights, vec4 uv, vec2 d) {
    vec2 leftRight = step(d.xy, d.yx);
    vec2 rounding = (1.0 - kCornerRounding) * leftRight;
    rounding /= leftRight.x + leftRight.y;
    vec2 factor = vec2(1.0);
    factor.x -= rounding.x * edgesAt(uv.xy, vec2(1.0, 0.0)).g;
    factor.x -= rounding.y * edgesAt(uv.zw, vec2(1.0, 1.0)).g;
    factor.y -= rounding.x * edgesAt(uv.xy, vec2(-2.0, 0.0)).g;
    factor.y -= rounding.y * edgesAt(uv.zw, vec2(-2.0, 1.0)).g;
    weights *= clamp(factor, 0.0, 1.0);
}

// --- Diagonal lines -----------------------------------------------------------

// A bilinear read half-way between two edge texels gives 0.25 / 0.75 style
// values; these turn the left/top pair back into whole edges.
vec2 decodeDiag(vec2 e) {
    e.r = e.r * abs(5.0 * e.r - 5.0 * 0.75);
    return round(e);
}
vec4 decodeDiag(vec4 e) {
    e.rb = e.rb * abs(5.0 * e.rb - 5.0 * 0.75);
    return round(e);
}

// Walks along `dir` while both edges continue the diagonal; returns the
// steps taken and whether the last read still had both edges.
vec2 searchDiag1(vec2 uv, vec2 dir, out vec2 e) {
    vec4 coord = vec4(uv, -1.0, 1.0);
    vec3 t = vec3(rt, 1.0);
    e = vec2(0.0);
    while (coord.z < kMaxSearchStepsDiag - 1.0 && coord.w > 0.9) {
        coord.xyz += t * vec3(dir, 1.0);
        e = edgesAt(coord.xy);
        coord.w = dot(e, vec2(0.5));
    }
    return coord.zw;
}

// The other diagonal: reads a quarter texel to the right so one bilinear
// fetch holds the left edge of this pixel and the top edge of the next.
vec2 searchDiag2(vec2 uv, vec2 dir, out vec2 e) {
    vec4 coord = vec4(uv, -1.0, 1.0);
    coord.x += 0.25 * rt.x;
    vec3 t = vec3(rt, 1.0);
    e = vec2(0.0);
    while (coord.z < kMaxSearchStepsDiag - 1.0 && coord.w > 0.9) {
        coord.xyz += t * vec3(dir, 1.0);
        e = decodeDiag(edgesAt(coord.xy));
        coord.w = dot(e, vec2(0.5));
    }
    return coord.zw;
}

// Coverage of a diagonal line: the right half of the area table.
vec2 areaDiag(vec2 dist, vec2 e) {
    vec2 uv = kAreaMaxDistanceDiag * e + dist;
    uv = kAreaPixelSize * uv + 0.5 * kAreaPixelSize;
    uv.x += 0.5;
    return sampleLinear(uArea, uv).rg;
}

vec2 diagonalWeights(vec2 uv, vec2 e) {
    vec2 weights = vec2(0.0);
    vec4 d;
    vec2 end;
    // Lines going up to the right (top-left to bottom-right ends).
    if (e.r > 0.0) {
        d.xz = searchDiag1(uv, vec2(-1.0, 1.0), end);
        d.x += float(end.y > 0.9);
    } else {
        d.xz = vec2(0.0);
    }
    d.yw = searchDiag1(uv, vec2(1.0, -1.0), end);
    if (d.x + d.y > 2.0) {
        vec4 coords = vec4(-d.x + 0.25, d.x, d.y, -d.y - 0.25) * rt.xyxy + uv.xyxy;
        vec4 c;
        c.xy = edgesAt(coords.xy, vec2(-1.0, 0.0));
        c.zw = edgesAt(coords.zw, vec2(1.0, 0.0));
        c.yxwz = decodeDiag(c.xyzw);
        vec2 cc = 2.0 * c.xz + c.yw;
        if (d.z >= 0.9) cc.x = 0.0;
        if (d.w >= 0.9) cc.y = 0.0;
        weights += areaDiag(d.xy, cc);
    }
    // Lines going down to the right.
    d.xz = searchDiag2(uv, vec2(-1.0, -1.0), end);
    if (edgesAt(uv, vec2(1.0, 0.0)).r > 0.0) {
        d.yw = searchDiag2(uv, vec2(1.0, 1.0), end);
        d.y += float(end.y > 0.9);
    } else {
        d.yw = vec2(0.0);
    }
    if (d.x + d.y > 2.0) {
        vec4 coords = vec4(-d.x, -d.x, d.y, d.y) * rt.xyxy + uv.xyxy;
        vec4 c;
        c.x = edgesAt(coords.xy, vec2(-1.0, 0.0)).g;
        c.y = edgesAt(coords.xy, vec2(0.0, -1.0)).r;
        c.zw = edgesAt(coords.zw, vec2(1.0, 0.0)).gr;
        vec2 cc = 2.0 * c.xz + c.yw;
        if (d.z >= 0.9) cc.x = 0.0;
        if (d.w >= 0.9) cc.y = 0.0;
        weights += areaDiag(d.xy, cc).gr;
    }
    return weights;
}

void main() {
    vec2 size = vec2(textureSize(uEdges, 0));
    rt = 1.0 / size;
    ivec2 p = targetPixel();
    vec2 pix = vec2(p) + 0.5;
    vec2 uv = pix * rt;
    vec4 off0 = uv.xyxy + rt.xyxy * vec4(-0.25, -0.125, 1.25, -0.125);
    vec4 off1 = uv.xyxy + rt.xyxy * vec4(-0.125, -0.25, -0.125, 1.25);
    vec4 off2 = vec4(off0.xz, off1.yw) + vec4(-2.0, 2.0, -2.0, 2.0) * rt.xxyy * kMaxSearchSteps;

    vec4 weights = vec4(0.0);
    vec2 e = fetchClamped(uEdges, p).rg;
    bool onDiagonal = false;
    if (e.g > 0.0) {  // edge on top: a diagonal or a horizontal line
        weights.rg = diagonalWeights(uv, e);
        onDiagonal = weights.r != -weights.g;
    }
    if (e.g > 0.0 && !onDiagonal) {  // no diagonal: a horizontal line
        vec3 coords;
        coords.x = searchXLeft(off0.xy, off2.x);
        coords.y = off1.y;
        vec2 d;
        d.x = coords.x;
        float e1 = edgesAt(coords.xy).r;
        coords.z = searchXRight(off0.zw, off2.y);
        d.y = coords.z;
        d = abs(round(size.x * d - pix.x));
        vec2 sqrtD = sqrt(d);
        float e2 = edgesAt(coords.zy, vec2(1.0, 0.0)).r;
        weights.rg = area(sqrtD, e1, e2);
        coords.y = uv.y;
        horizontalCorners(weights.rg, coords.xyzy, d);
    }
    // A pixel on a diagonal line has its weights; no vertical search.
    if (onDiagonal) e.r = 0.0;
    if (e.r > 0.0) {  // edge on the left: a vertical line
        vec3 coords;
        coords.y = searchYUp(off1.xy, off2.z);
        coords.x = off0.x;
        vec2 d;
        d.x = coords.y;
        float e1 = edgesAt(coords.xy).g;
        coords.z = searchYDown(off1.zw, off2.w);
        d.y = coords.z;
        d = abs(round(size.y * d - pix.y));
        vec2 sqrtD = sqrt(d);
        float e2 = edgesAt(coords.xz, vec2(0.0, 1.0)).g;
        weights.ba = area(sqrtD, e1, e2);
        coords.x = uv.x;
        verticalCorners(weights.ba, coords.xyxz, d);
    }
    outColor = weights;
}
