#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Scan-out of the displayed VRAM area: 15-bit pixels straight from the
// scaled VRAM image (every sub-pixel), 24-bit pixels as a byte stream of
// native VRAM words; nearest or bilinear.
layout(set = 0, binding = 0) uniform texture2D uVram;

layout(push_constant) uniform Params {
    vec4 dest;
    vec2 window;
    vec2 pad;
    ivec4 src;
    int color24;
    int linear;
    int scale;
    int layer;
} P;

layout(location = 0) in vec2 vFrac;
layout(location = 0) out vec4 outColor;

uint packWord(vec4 c) {
    uvec4 v = uvec4(round(clamp(c, 0.0, 1.0) * 255.0));
    return (v.r >> 3) | ((v.g >> 3) << 5) | ((v.b >> 3) << 10) | (v.a >= 128u ? 0x8000u : 0u);
}

uint vramByte(int row, int index) {
    ivec2 p = ivec2((P.src.x + (index >> 1)) & 1023, row & 511) * P.scale;
    uint w = packWord(texelFetch(uVram, p, 0));
    return (index & 1) != 0 ? (w >> 8) : (w & 0xFFu);
}

vec3 pixelAt(ivec2 s) {
    if (P.color24 != 0) {
        s = clamp(s, ivec2(0), P.src.zw - 1);
        int row = P.src.y + s.y;
        int i = s.x * 3;
        return vec3(vramByte(row, i), vramByte(row, i + 1), vramByte(row, i + 2)) / 255.0;
    }
    s = clamp(s, ivec2(0), P.src.zw * P.scale - 1);
    ivec2 t = P.src.xy * P.scale + s;
    if (P.src.x < 1024) t = ivec2(t.x % (1024 * P.scale), t.y % (512 * P.scale));
    return texelFetch(uVram, t, 0).rgb;
}

void main() {
    vec2 pos = vFrac * vec2(P.src.zw) * float(P.color24 != 0 ? 1 : P.scale);
    vec3 c;
    if (P.linear != 0) {
        vec2 p = pos - 0.5;
        vec2 i = floor(p);
        vec2 f = p - i;
        ivec2 q = ivec2(i);
        vec3 top = mix(pixelAt(q), pixelAt(q + ivec2(1, 0)), f.x);
        vec3 bottom = mix(pixelAt(q + ivec2(0, 1)), pixelAt(q + ivec2(1, 1)), f.x);
        c = mix(top, bottom, f.y);
    } else {
        c = pixelAt(ivec2(pos));
    }
    outColor = vec4(c, 1.0);
}
