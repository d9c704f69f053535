#version 450
#extension GL_EXT_samplerless_texture_functions : require
// VRAM operations on the scaled image. flags: 1 fill with `color`;
// 2 check mask, 4 set mask (copies); 8 upscale (source is the native image,
// target the scaled one); 16 downscale (source is the scaled image, target the
// native one: each native pixel takes the top-left sub-pixel of its block).
// Without 1, 8 or 16 the operation is a copy from the sampled copy of VRAM:
// rect.xy is the source and rect.zw the destination, in native pixels.
layout(set = 0, binding = 0) uniform texture2D uSource;
layout(push_constant) uniform Params {
    ivec4 rect;
    uint flags;
    uint color;
    int scale;
    int pad;
} P;
layout(location = 0) out vec4 outColor;

void main() {
    ivec2 fc = ivec2(gl_FragCoord.xy);
    if ((P.flags & 1u) != 0u) {
        outColor = unpackUnorm4x8(P.color);
        return;
    }
    if ((P.flags & 8u) != 0u) {
        outColor = texelFetch(uSource, fc / P.scale, 0);
        return;
    }
    if ((P.flags & 16u) != 0u) {
        outColor = texelFetch(uSource, fc * P.scale, 0);
        return;
    }
    ivec2 p = fc / P.scale;
    ivec2 sub = fc - p * P.scale;
    ivec2 src = ivec2((p.x - P.rect.z + P.rect.x) & 1023, (p.y - P.rect.w + P.rect.y) & 511);
    vec4 c = texelFetch(uSource, src * P.scale + sub, 0);
    if ((P.flags & 2u) != 0u && texelFetch(uSource, fc, 0).a >= 0.5) discard;
    if ((P.flags & 4u) != 0u) c.a = 1.0;
    outColor = c;
}
