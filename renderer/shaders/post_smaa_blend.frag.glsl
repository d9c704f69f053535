#version 450
#extension GL_GOOGLE_include_directive : require
// SMAA 1x, third pass: each pixel is blended with its neighbour across the
// strongest edge by the weights of the second pass.
#include "post_common.inc"
layout(set = 0, binding = 0) uniform texture2D uColor;
layout(set = 0, binding = 1) uniform texture2D uWeights;

void main() {
    ivec2 p = targetPixel();
    vec2 size = vec2(textureSize(uColor, 0));
    vec2 uv = (vec2(p) + 0.5) / size;
    vec4 a;
    a.x = fetchClamped(uWeights, p + ivec2(1, 0)).a;
    a.y = fetchClamped(uWeights, p + ivec2(0, 1)).g;
    a.wz = fetchClamped(uWeights, p).xz;
    if (dot(a, vec4(1.0)) < 1.0e-5) {
        outColor = vec4(fetchClamped(uColor, p).rgb, 1.0);
        return;
    }
    bool horizontal = max(a.x, a.z) > max(a.y, a.w);
    vec4 offset = horizontal ? vec4(a.x, 0.0, a.z, 0.0) : vec4(0.0, a.y, 0.0, a.w);
    vec2 weight = horizontal ? a.xz : a.yw;
    weight /= dot(weight, vec2(1.0));
    vec2 rt = 1.0 / size;
    vec4 coord = offset * vec4(rt.x, rt.y, -rt.x, -rt.y) + uv.xyxy;
    vec3 c = weight.x * sampleLinear(uColor, coord.xy).rgb + weight.y * sampleLinear(uColor, coord.zw).rgb;
    outColor = vec4(c, 1.0);
}
