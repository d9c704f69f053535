#version 450
#extension GL_GOOGLE_include_directive : require
// Edge-adaptive spatial upsampling (FSR 1's upscaler): twelve texels around
// the sample position are weighted by a Lanczos-2-like kernel that is turned
// along the local gradient direction and stretched by how clearly an edge is
// there, then the result is clamped to the four nearest texels (no ringing).
#include "post_common.inc"
layout(set = 0, binding = 0) uniform texture2D uSrc;

float lumaApprox(vec3 c) { return c.b * 0.5 + (c.r * 0.5 + c.g); }

// Direction and edge length from the cross (a above, b left, c centre,
// d right, e below) of one of the four bilinear corners, weighted by w.
void accumulate(inout vec2 dir, inout float len, float w, float lA, float lB, float lC, float lD, float lE) {
    float dc = lD - lC;
    float cb = lC - lB;
    float lenX = max(abs(dc), abs(cb));
    lenX = lenX > 0.0 ? 1.0 / lenX : 0.0;
    float dirX = lD - lB;
    dir.x += dirX * w;
    lenX = clamp(abs(dirX) * lenX, 0.0, 1.0);
    len += lenX * lenX * w;
    float ec = lE - lC;
    float ca = lC - lA;
    float lenY = max(abs(ec), abs(ca));
    lenY = lenY > 0.0 ? 1.0 / lenY : 0.0;
    float dirY = lE - lA;
    dir.y += dirY * w;
    lenY = clamp(abs(dirY) * lenY, 0.0, 1.0);
    len += lenY * lenY * w;
}

void tap(inout vec3 aC, inout float aW, vec2 off, vec2 dir, vec2 len2, float lob, float clp, vec3 c) {
    vec2 v = vec2(off.x * dir.x + off.y * dir.y, off.x * (-dir.y) + off.y * dir.x) * len2;
    float d2 = min(v.x * v.x + v.y * v.y, clp);
    float wB = 2.0 / 5.0 * d2 - 1.0;
    float wA = lob * d2 - 1.0;
    wB *= wB;
    wA *= wA;
    wB = 25.0 / 16.0 * wB - (25.0 / 16.0 - 1.0);
    float w = wB * wA;
    aC += c * w;
    aW += w;
}

void main() {
    vec2 outPixel = (vFrac * P.dest.zw);
    vec2 pp = outPixel * P.srcSize / P.dest.zw - 0.5;
    vec2 fp = floor(pp);
    pp -= fp;
    ivec2 o = ivec2(fp);
    vec3 b = fetchClamped(uSrc, o + ivec2(0, -1)).rgb;
    vec3 c = fetchClamped(uSrc, o + ivec2(1, -1)).rgb;
    vec3 e = fetchClamped(uSrc, o + ivec2(-1, 0)).rgb;
    vec3 f = fetchClamped(uSrc, o).rgb;
    vec3 g = fetchClamped(uSrc, o + ivec2(1, 0)).rgb;
    vec3 h = fetchClamped(uSrc, o + ivec2(2, 0)).rgb;
    vec3 i = fetchClamped(uSrc, o + ivec2(-1, 1)).rgb;
    vec3 j = fetchClamped(uSrc, o + ivec2(0, 1)).rgb;
    vec3 k = fetchClamped(uSrc, o + ivec2(1, 1)).rgb;
    vec3 l = fetchClamped(uSrc, o + ivec2(2, 1)).rgb;
    vec3 n = fetchClamped(uSrc, o + ivec2(0, 2)).rgb;
    vec3 q = fetchClamped(uSrc, o + ivec2(1, 2)).rgb;
    float bL = lumaApprox(b), cL = lumaApprox(c), eL = lumaApprox(e), fL = lumaApprox(f);
    float gL = lumaApprox(g), hL = lumaApprox(h), iL = lumaApprox(i), jL = lumaApprox(j);
    float kL = lumaApprox(k), lL = lumaApprox(l), nL = lumaApprox(n), qL = lumaApprox(q);

    vec2 dir = vec2(0.0);
    float len = 0.0;
    accumulate(dir, len, (1.0 - pp.x) * (1.0 - pp.y), bL, eL, fL, gL, jL);
    accumulate(dir, len, pp.x * (1.0 - pp.y), cL, fL, gL, hL, kL);
    accumulate(dir, len, (1.0 - pp.x) * pp.y, fL, iL, jL, kL, nL);
    accumulate(dir, len, pp.x * pp.y, gL, jL, kL, lL, qL);

    float dir2 = dir.x * dir.x + dir.y * dir.y;
    bool zero = dir2 < 1.0 / 32768.0;
    float dirR = zero ? 1.0 : inversesqrt(dir2);
    dir.x = zero ? 1.0 : dir.x;
    dir *= dirR;
    len = len * 0.5;
    len *= len;
    float stretch = (dir.x * dir.x + dir.y * dir.y) / max(abs(dir.x), abs(dir.y));
    vec2 len2 = vec2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);
    float lob = 0.5 + ((1.0 / 4.0 - 0.04) - 0.5) * len;
    float clp = 1.0 / lob;

    vec3 aC = vec3(0.0);
    float aW = 0.0;
    tap(aC, aW, vec2(0.0, -1.0) - pp, dir, len2, lob, clp, b);
    tap(aC, aW, vec2(1.0, -1.0) - pp, dir, len2, lob, clp, c);
    tap(aC, aW, vec2(-1.0, 1.0) - pp, dir, len2, lob, clp, i);
    tap(aC, aW, vec2(0.0, 1.0) - pp, dir, len2, lob, clp, j);
    tap(aC, aW, vec2(0.0, 0.0) - pp, dir, len2, lob, clp, f);
    tap(aC, aW, vec2(-1.0, 0.0) - pp, dir, len2, lob, clp, e);
    tap(aC, aW, vec2(1.0, 1.0) - pp, dir, len2, lob, clp, k);
    tap(aC, aW, vec2(2.0, 1.0) - pp, dir, len2, lob, clp, l);
    tap(aC, aW, vec2(2.0, 0.0) - pp, dir, len2, lob, clp, h);
    tap(aC, aW, vec2(1.0, 0.0) - pp, dir, len2, lob, clp, g);
    tap(aC, aW, vec2(1.0, 2.0) - pp, dir, len2, lob, clp, q);
    tap(aC, aW, vec2(0.0, 2.0) - pp, dir, len2, lob, clp, n);

    vec3 mn4 = min(min(f, g), min(j, k));
    vec3 mx4 = max(max(f, g), max(j, k));
    vec3 result = aW != 0.0 ? aC / aW : f;
    outColor = vec4(clamp(result, mn4, mx4), 1.0);
}
