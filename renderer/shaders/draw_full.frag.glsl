#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// The draw program's full fragment stage (enhanced rendering): the emulated
// GPU's pixel rules into the scaled VRAM image, and a second output, the
// display layer: a 16-bit colour per sub-pixel (true colour, filtered
// textures) tagged in its alpha with the 15-bit word written to VRAM at the
// same place. The layer counts only where the tag still equals the VRAM word:
// everything that writes VRAM without this program invalidates it.
#define DRAW_WITH_ATLAS
#include "draw_common.inc"

layout(set = 0, binding = 1) uniform texture2D uHi;  // the sampled copy of the display layer

layout(location = 1) out vec4 outHi;

bool trueColor() { return (P.mode & 2u) != 0u; }

vec3 texColor(uint t) {
    vec3 ch = vec3(channels5(t));
    return trueColor() ? ch * 8.22580623626709 : ch * 8.0;
}

uint tapWord(ivec2 t) { return fetchTexel(clampToBounds(t)); }

vec3 bilinearTexel(vec2 t, vec3 fallback) {
    ivec2 base = ivec2(floor(t));
    vec2 f = t - vec2(base);
    vec3 sum = vec3(0.0);
    float weight = 0.0;
    for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
            uint w = tapWord(base + ivec2(dx, dy));
            if (w == 0u) continue;
            float k = (dx == 0 ? 1.0 - f.x : f.x) * (dy == 0 ? 1.0 - f.y : f.y);
            sum += texColor(w) * k;
            weight += k;
        }
    }
    return weight > 0.0001 ? sum / weight : fallback;
}

float dist(vec3 a, vec3 b) { return dot(abs(a - b), vec3(0.299, 0.587, 0.114)); }

// A neighbour's colour; a transparent one takes the centre's.
vec3 xbrTap(ivec2 e, ivec2 offset, ivec2 s, vec3 centre) {
    uint w = tapWord(e + offset * s);
    return w == 0u ? centre : texColor(w);
}

// Edge-directed magnification in one pass.
vec3 xbrTexel(vec2 t, vec3 fallback) {
    ivec2 e = ivec2(floor(t + 0.5));
    vec2 o = t - vec2(e);
    ivec2 s = ivec2(o.x >= 0.0 ? 1 : -1, o.y >= 0.0 ? 1 : -1);
    uint ew = tapWord(e);
    if (ew == 0u) return fallback;
    vec3 E = texColor(ew);
    vec3 F = xbrTap(e, ivec2(1, 0), s, E), H = xbrTap(e, ivec2(0, 1), s, E);
    if (dist(E, F) < 24.0 || dist(E, H) < 24.0) return E;
    vec3 I = xbrTap(e, ivec2(1, 1), s, E), B = xbrTap(e, ivec2(0, -1), s, E), D = xbrTap(e, ivec2(-1, 0), s, E);
    vec3 C = xbrTap(e, ivec2(1, -1), s, E), G = xbrTap(e, ivec2(-1, 1), s, E);
    vec3 F4 = xbrTap(e, ivec2(2, 0), s, E), H5 = xbrTap(e, ivec2(0, 2), s, E);
    vec3 I4 = xbrTap(e, ivec2(2, 1), s, E), I5 = xbrTap(e, ivec2(1, 2), s, E);
    float along = dist(E, C) + dist(E, G) + dist(I, I5) + dist(I, I4) + 4.0 * dist(H, F);
    float across = dist(H, D) + dist(H, H5) + dist(F, F4) + dist(F, B) + 4.0 * dist(E, I);
    if (along >= across) return E;
    vec3 closer = dist(E, F) <= dist(E, H) ? F : H;
    float w = clamp((abs(o.x) + abs(o.y) - 0.5) * float(P.scale) + 0.5, 0.0, 1.0);
    return E + (closer - E) * w;
}

// Bilinear read of the atlas at `pos`, every tap clamped to lo..hi.
vec3 replaceTexel(vec2 pos, ivec2 lo, ivec2 hi) {
    vec2 t = pos - 0.5;
    ivec2 base = ivec2(floor(t));
    vec2 f = t - vec2(base);
    vec3 a = texelFetch(uReplace, clamp(base, lo, hi), 0).rgb;
    vec3 b = texelFetch(uReplace, clamp(base + ivec2(1, 0), lo, hi), 0).rgb;
    vec3 c = texelFetch(uReplace, clamp(base + ivec2(0, 1), lo, hi), 0).rgb;
    vec3 d = texelFetch(uReplace, clamp(base + ivec2(1, 1), lo, hi), 0).rgb;
    return mix(mix(a, b, f.x), mix(c, d, f.x), f.y);
}

// Attribute i at this sub-pixel, in 12-bit fixed point. A triangle's is the
// exact value at the sub-pixel's point, the same one the common part rounds;
// a rectangle's is the native pixel's value moved by `off`, the sub-pixel's
// centre measured from the native pixel's centre.
float planeF(int i, Pixel px, vec2 off) {
    if (px.edges) {
        int rest;
        int whole = planeSub(i, px.p, px.sub, rest);
        return float(whole) + float(rest) / float(P.scale);
    }
    return float(planeRaw(i, px.p)) + float(planeWord(3 * i + 1)) * off.x + float(planeWord(3 * i + 2)) * off.y;
}

void main() {
    // Derivatives first: after a discard in a neighbouring lane they would be
    // undefined.
    vec3 colStep = dFdx(vColF) + dFdy(vColF);
    vec2 uvStep = dFdx(vUvF) + dFdy(vUvF);
    Pixel px = shadePixel();
    uint s0 = vState.x;
    bool preciseMode = (s0 & 2048u) != 0u;
    bool tc = trueColor();
    uint texFilter = (P.mode >> 2) & 3u;
    float back = 0.5 - 0.5 * float(P.scale);  // from the sub-pixel to the native pixel's sampling point
    ivec2 sub = px.fc - px.p * P.scale;
    vec2 off = (vec2(sub) + 0.5) / float(P.scale) - 0.5;

    vec3 shading = preciseMode ? vColF + colStep * back
                           : vec3(planeF(0, px, off), planeF(1, px, off), planeF(2, px, off)) / 4096.0;
    vec3 cf = tc ? clamp(shading - 0.5, 0.0, 255.0) : clamp(floor(shading), 0.0, 255.0);
    vec3 hc = cf;
    bool replaced = (s0 & 4096u) != 0u;
    if (replaced) {
        int rs = int((s0 >> 13) & 7u) + 1;
        ivec2 origin = replaceOrigin();
        ivec2 lo = ivec2(int(vUvRect & 255u), int((vUvRect >> 16) & 255u)) * rs + origin;
        ivec2 hi = ivec2(int((vUvRect >> 8) & 255u) + 1, int(vUvRect >> 24) + 1) * rs - 1 + origin;
        vec2 cc = vec2(planeF(3, px, off), planeF(4, px, off)) / 4096.0;
        vec3 tcf = (s0 & 0x10000u) != 0u && rs == 1
                       ? texelFetch(uReplace, clamp(ivec2(floor(cc)) + origin, lo, hi), 0).rgb * 255.0
                       : replaceTexel(cc * float(rs) + vec2(origin), lo, hi) * 255.0;
        hc = (s0 & 2u) != 0u ? tcf : min(tcf * cf / 128.0, 255.0);
    } else if ((s0 & 1u) != 0u) {
        vec3 tcf = texColor(px.texel);
        vec2 tuv = (preciseMode ? vUvF + uvStep * back : vec2(planeF(3, px, off), planeF(4, px, off)) / 4096.0) - 0.5;
        bool unit = (s0 & 1024u) != 0u;
        if (texFilter == 1u && !unit) tcf = bilinearTexel(tuv, tcf);
        if (texFilter == 2u && P.scale > 1) tcf = unit ? xbrTexel(tuv, tcf) : bilinearTexel(tuv, tcf);
        bool raw = (s0 & 2u) != 0u;
        if (raw) hc = tc ? tcf : floor(tcf + 0.002);
        else hc = tc ? min(tcf * cf / 128.0, 255.0) : min(floor(tcf * cf / 128.0 + 0.002), vec3(255.0));
    }
    vec3 hiDest = vec3(0.0);
    if (px.blend) {
        vec4 h = texelFetch(uHi, px.fc, 0);
        hiDest = uint(round(h.a * 65535.0)) == px.dest ? h.rgb * 255.0 : expand5(channels5(px.dest));
    }
    uint mode = (s0 >> 6) & 3u;
    vec3 shown;
    if (replaced) {
        shown = clamp(hc, 0.0, 255.0);
    } else if (tc) {
        shown = clamp(hc, 0.0, 255.0);
        if (px.blend) {
            if (mode == 0u) shown = (hiDest + shown) * 0.5;
            else if (mode == 1u) shown = min(hiDest + shown, 255.0);
            else if (mode == 2u) shown = max(hiDest - shown, 0.0);
            else shown = min(hiDest + shown * 0.25, 255.0);
        }
    } else {
        ivec3 c = ivec3(clamp(floor(hc), 0.0, 255.0));
        if ((s0 & 8u) != 0u) c = clamp(c + ditherAt(px.p), 0, 255);
        ivec3 q = c >> 3;
        if (px.blend) q = blend5(ivec3(floor(hiDest + 0.5)) >> 3, q, mode);
        shown = expand5(q);
    }
    outHi = vec4(shown / 255.0, float(px.word) / 65535.0);
}
