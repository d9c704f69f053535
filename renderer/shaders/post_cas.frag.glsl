#version 450
#extension GL_GOOGLE_include_directive : require
// Contrast-adaptive sharpening on the 3 x 3 neighbourhood, no scaling: the
// negative lobe of the cross is scaled by how much room the neighbourhood's
// soft minimum and maximum leave, so flat and already contrasted areas are
// left alone and nothing rings beyond the neighbourhood.
#include "post_common.inc"
layout(set = 0, binding = 0) uniform texture2D uSrc;

void main() {
    ivec2 q = targetPixel();
    vec3 a = fetchClamped(uSrc, q + ivec2(-1, -1)).rgb;
    vec3 b = fetchClamped(uSrc, q + ivec2(0, -1)).rgb;
    vec3 c = fetchClamped(uSrc, q + ivec2(1, -1)).rgb;
    vec3 d = fetchClamped(uSrc, q + ivec2(-1, 0)).rgb;
    vec3 e = fetchClamped(uSrc, q).rgb;
    vec3 f = fetchClamped(uSrc, q + ivec2(1, 0)).rgb;
    vec3 g = fetchClamped(uSrc, q + ivec2(-1, 1)).rgb;
    vec3 h = fetchClamped(uSrc, q + ivec2(0, 1)).rgb;
    vec3 i = fetchClamped(uSrc, q + ivec2(1, 1)).rgb;
    vec3 mn = min(min(min(d, e), min(f, b)), h);
    vec3 mn2 = min(mn, min(min(a, c), min(g, i)));
    mn += mn2;
    vec3 mx = max(max(max(d, e), max(f, b)), h);
    vec3 mx2 = max(mx, max(max(a, c), max(g, i)));
    mx += mx2;
    vec3 amp = clamp(min(mn, 2.0 - mx) / max(mx, vec3(1.0e-6)), 0.0, 1.0);
    amp = sqrt(amp);
    float peak = -1.0 / mix(8.0, 5.0, P.a.x);
    vec3 w = amp * peak;
    vec3 outc = clamp((b * w + d * w + f * w + h * w + e) / (1.0 + 4.0 * w), 0.0, 1.0);
    outColor = vec4(outc, 1.0);
}
