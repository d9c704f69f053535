#version 450
#extension GL_GOOGLE_include_directive : require
// Robust contrast-adaptive sharpening (FSR 1's sharpener) on the cross of
// five texels: the largest negative lobe that keeps the result inside the
// cross's range, limited to 0.1875 and scaled by 2^-stops.
#include "post_common.inc"
layout(set = 0, binding = 0) uniform texture2D uSrc;

void main() {
    ivec2 q = ivec2(vFrac * P.srcSize);
    vec3 b = fetchClamped(uSrc, q + ivec2(0, -1)).rgb;
    vec3 d = fetchClamped(uSrc, q + ivec2(-1, 0)).rgb;
    vec3 e = fetchClamped(uSrc, q).rgb;
    vec3 f = fetchClamped(uSrc, q + ivec2(1, 0)).rgb;
    vec3 h = fetchClamped(uSrc, q + ivec2(0, 1)).rgb;
    vec3 mn4 = min(min(b, d), min(f, h));
    vec3 mx4 = max(max(b, d), max(f, h));
    vec3 hitMin = min(mn4, e) / max(4.0 * mx4, vec3(1.0e-6));
    vec3 hitMax = (1.0 - max(mx4, e)) / min(4.0 * mn4 - 4.0, vec3(-1.0e-6));
    vec3 lobeRGB = max(-hitMin, hitMax);
    float lobe = max(-0.1875, min(max(lobeRGB.r, max(lobeRGB.g, lobeRGB.b)), 0.0)) * exp2(-P.a.x);
    vec3 c = (lobe * (b + d + f + h) + e) / (4.0 * lobe + 1.0);
    outColor = vec4(hdrOutput(clamp(c, 0.0, 1.0)), 1.0);
}
