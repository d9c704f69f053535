#version 450
#extension GL_GOOGLE_include_directive : require
// SMAA 1x, first pass: colour edge detection with threshold 0.1 and local
// contrast adaptation (factor 2). Red marks an edge on the pixel's left,
// green one on its top.
#include "post_common.inc"
layout(set = 0, binding = 0) uniform texture2D uColor;

const float kThreshold = 0.1;
const float kContrastAdaptation = 2.0;

float maxDiff(vec3 x, vec3 y) {
    vec3 t = abs(x - y);
    return max(max(t.r, t.g), t.b);
}

void main() {
    ivec2 p = targetPixel();
    vec3 C = fetchClamped(uColor, p).rgb;
    vec4 delta;
    delta.x = maxDiff(C, fetchClamped(uColor, p + ivec2(-1, 0)).rgb);
    delta.y = maxDiff(C, fetchClamped(uColor, p + ivec2(0, -1)).rgb);
    vec2 edges = step(vec2(kThreshold), delta.xy);
    if (dot(edges, vec2(1.0)) == 0.0) {
        outColor = vec4(0.0, 0.0, 0.0, 1.0);
        return;
    }
    delta.z = maxDiff(C, fetchClamped(uColor, p + ivec2(1, 0)).rgb);
    delta.w = maxDiff(C, fetchClamped(uColor, p + ivec2(0, 1)).rgb);
    vec2 maxDelta = max(delta.xy, delta.zw);
    delta.z = maxDiff(fetchClamped(uColor, p + ivec2(-1, 0)).rgb, fetchClamped(uColor, p + ivec2(-2, 0)).rgb);
    delta.w = maxDiff(fetchClamped(uColor, p + ivec2(0, -1)).rgb, fetchClamped(uColor, p + ivec2(0, -2)).rgb);
    maxDelta = max(maxDelta, delta.zw);
    float finalDelta = max(maxDelta.x, maxDelta.y);
    edges *= step(vec2(finalDelta), kContrastAdaptation * delta.xy);
    outColor = vec4(edges, 0.0, 1.0);
}
