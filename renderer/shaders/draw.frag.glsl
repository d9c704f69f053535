#version 450
#extension GL_EXT_samplerless_texture_functions : require
// The draw program's fragment stage: the emulated GPU's pixel rules (texture
// page, colour table, texture window, modulation, dithering,
// semi-transparency, mask bit) computed per native pixel, so that every
// sub-pixel of a native pixel gets the same exact 15-bit word.
layout(set = 0, binding = 0) uniform texture2D uVram;  // the sampled copy of VRAM

layout(push_constant) uniform Params {
    int scale;
    uint mode;
    int width;
    int pad;
} P;

layout(location = 0) flat in ivec4 vPlanes0;
layout(location = 1) flat in ivec4 vPlanes1;
layout(location = 2) flat in ivec4 vPlanes2;
layout(location = 3) flat in ivec3 vPlanes3;
layout(location = 4) flat in uvec3 vState;
layout(location = 5) flat in uint vUvRect;
layout(location = 6) flat in uint vHdOffset;  // replacement origin, unused here
layout(location = 7) flat in ivec3 vEdge0;
layout(location = 8) flat in ivec3 vEdge1;
layout(location = 9) flat in ivec3 vEdge2;

layout(location = 0) out vec4 outColor;

int planeWord(int i) {
    if (i < 4) return vPlanes0[i];
    if (i < 8) return vPlanes1[i - 4];
    if (i < 12) return vPlanes2[i - 8];
    return vPlanes3[i - 12];
}

// Attribute i (0 red, 1 green, 2 blue, 3 U, 4 V) at native pixel p.
int planeAt(int i, ivec2 p) {
    uint v = uint(planeWord(3 * i)) + uint(planeWord(3 * i + 1)) * uint(p.x) + uint(planeWord(3 * i + 2)) * uint(p.y);
    return int(v) >> 12;
}

uint vramWord(ivec2 pos) {
    uvec4 c = uvec4(round(texelFetch(uVram, pos, 0) * 255.0));
    return (c.r >> 3) | ((c.g >> 3) << 5) | ((c.b >> 3) << 10) | ((c.a >> 7) << 15);
}

uint nativeWord(int x, int y) { return vramWord(ivec2(x & 1023, y & 511) * P.scale); }

uint fetchTexel(ivec2 uv) {
    uint s1 = vState.y, s2 = vState.z;
    int maskX = int(s2 & 31u), maskY = int((s2 >> 5) & 31u);
    int offX = int((s2 >> 10) & 31u), offY = int((s2 >> 15) & 31u);
    int u = ((uv.x & ~(maskX * 8)) & 255) | (((offX & maskX) * 8) & 255);
    int v = ((uv.y & ~(maskY * 8)) & 255) | (((offY & maskY) * 8) & 255);
    int baseX = int((s1 >> 16) & 15u) * 64;
    int baseY = int((s1 >> 20) & 1u) * 256;
    int row = (baseY + v) & 511;
    uint depth = (vState.x >> 8) & 3u;
    if (depth >= 2u) return nativeWord(baseX + u, row);
    int clutX = int(s1 & 63u) * 16;
    int clutY = int((s1 >> 6) & 511u);
    uint index;
    if (depth == 0u) {
        uint w = nativeWord(baseX + (u >> 2), row);
        index = (w >> ((u & 3) * 4)) & 15u;
    } else {
        uint w = nativeWord(baseX + (u >> 1), row);
        index = (w >> ((u & 1) * 8)) & 255u;
    }
    return nativeWord(clutX + int(index), clutY);
}

const int kDither[16] = int[16](-4, 0, -3, 1, 2, -2, 3, -1, -3, 1, -4, 0, 3, -1, 2, -2);

void main() {
    uint s0 = vState.x;
    ivec2 fc = ivec2(gl_FragCoord.xy);
    ivec2 p = fc / P.scale;
    if (vEdge0.x * p.x + vEdge0.y * p.y + vEdge0.z < 0 || vEdge1.x * p.x + vEdge1.y * p.y + vEdge1.z < 0 ||
        vEdge2.x * p.x + vEdge2.y * p.y + vEdge2.z < 0)
        discard;
    bool semi = (s0 & 4u) != 0u;
    bool checkMask = (s0 & 16u) != 0u;
    uint dest = 0u;
    if (checkMask || semi) {
        dest = vramWord(fc);
        if (checkMask && (dest & 0x8000u) != 0u) discard;
    }
    ivec3 c = clamp(ivec3(planeAt(0, p), planeAt(1, p), planeAt(2, p)), 0, 255);
    bool blend = semi;
    uint bit15 = 0u;
    if ((s0 & 1u) != 0u) {
        // The interpolated coordinate as the console computes it, wrapped to
        // the page; it may pass the vertices' extremes by the truncation of
        // the gradients, and the console samples there too.
        ivec2 uv = ivec2(planeAt(3, p), planeAt(4, p)) & 255;
        uint t = fetchTexel(uv);
        if (t == 0u) discard;
        ivec3 texel = ivec3(int(t & 31u), int((t >> 5) & 31u), int((t >> 10) & 31u)) << 3;
        if ((s0 & 2u) != 0u) {
            c = texel;
        } else {
            c = min((texel * c) >> 7, ivec3(255));
        }
        bit15 = t >> 15;
        blend = semi && bit15 != 0u;
    }
    if ((s0 & 8u) != 0u) c = clamp(c + kDither[(p.y & 3) * 4 + (p.x & 3)], 0, 255);
    ivec3 q = c >> 3;
    if (blend) {
        ivec3 b = ivec3(int(dest & 31u), int((dest >> 5) & 31u), int((dest >> 10) & 31u));
        uint mode = (s0 >> 6) & 3u;
        if (mode == 0u) q = (b + q) >> 1;
        else if (mode == 1u) q = min(b + q, ivec3(31));
        else if (mode == 2u) q = max(b - q, ivec3(0));
        else q = min(b + (q >> 2), ivec3(31));
    }
    if ((s0 & 32u) != 0u) bit15 = 1u;
    vec3 e = vec3((q << 3) | (q >> 2)) / 255.0;
    outColor = vec4(e, float(bit15));
}
