#version 450
#extension GL_EXT_samplerless_texture_functions : require
// The display program's fragment stage: scans the displayed VRAM area out of
// the scaled image. 15-bit areas are read per sub-pixel (and from the display
// layer where its tag still equals the VRAM word); 24-bit areas are read as
// bytes of native VRAM words.
layout(set = 0, binding = 0) uniform texture2D uVram;
layout(set = 0, binding = 1) uniform texture2D uHi;

layout(push_constant) uniform Params {
    vec4 dest;
    vec2 window;
    ivec4 src;
    int color24;
    int linear;
    int scale;
    int layer;
} P;

layout(location = 0) in vec2 vFrac;
layout(location = 0) out vec4 outColor;

uint packWord(ivec2 pos) {
    uvec4 c = uvec4(round(texelFetch(uVram, pos, 0) * 255.0));
    return (c.r >> 3) | ((c.g >> 3) << 5) | ((c.b >> 3) << 10) | ((c.a >> 7) << 15);
}

uint vramByte(int row, int index) {
    uint w = packWord(ivec2((index >> 1) & 1023, row & 511) * P.scale);
    return (index & 1) != 0 ? (w >> 8) & 255u : w & 255u;
}

vec3 pixelAt(ivec2 s) {
    if (P.color24 != 0) {
        s = clamp(s, ivec2(0), P.src.zw - 1);
        int row = P.src.y + s.y;
        int index = P.src.x * 2 + s.x * 3;
        return vec3(vramByte(row, index), vramByte(row, index + 1), vramByte(row, index + 2)) / 255.0;
    }
    s = clamp(s, ivec2(0), P.src.zw * P.scale - 1);
    ivec2 t = P.src.xy * P.scale + s;
    if (P.src.x < 1024) t = ivec2(t.x % (1024 * P.scale), t.y % (512 * P.scale));  // the canvas never wraps
    uint w = packWord(t);
    if (P.layer != 0) {
        vec4 h = texelFetch(uHi, t, 0);
        if (uint(round(h.a * 65535.0)) == w) return h.rgb;
    }
    uvec3 q = uvec3(w & 31u, (w >> 5) & 31u, (w >> 10) & 31u);
    return vec3((q << 3) | (q >> 2)) / 255.0;
}

void main() {
    vec2 pos = vFrac * vec2(P.src.zw) * float(P.color24 != 0 ? 1 : P.scale);
    vec3 c;
    if (P.linear != 0) {
        vec2 q = pos - 0.5;
        ivec2 b = ivec2(floor(q));
        vec2 f = q - vec2(b);
        c = mix(mix(pixelAt(b), pixelAt(b + ivec2(1, 0)), f.x), mix(pixelAt(b + ivec2(0, 1)), pixelAt(b + ivec2(1, 1)), f.x),
                f.y);
    } else {
        c = pixelAt(ivec2(pos));
    }
    outColor = vec4(c, 1.0);
}
