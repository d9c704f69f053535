#version 450
#extension GL_GOOGLE_include_directive : require
// The CRT look: barrel curvature with a soft border, Gaussian scanline beams
// whose width grows with brightness, an aperture mask and a vignette.
#include "post_common.inc"
layout(set = 0, binding = 0) uniform texture2D uSrc;

float beamSigma(vec3 c) { return mix(0.18, 0.36, clamp(luma(c), 0.0, 1.0)); }
vec3 beam(float dist, vec3 sigma) { return exp(-(dist * dist) / (2.0 * sigma * sigma)); }

void main() {
    float curve = P.a.z * 0.12;
    vec2 p = vFrac * 2.0 - 1.0;
    p = p * vec2(1.0 + curve * p.y * p.y, 1.0 + curve * p.x * p.x);
    vec2 uv = p * 0.5 + 0.5;
    vec2 px = 2.0 / P.dest.zw;
    vec2 e = smoothstep(vec2(0.0), px * 1.5, 1.0 - abs(p));
    float edge = e.x * e.y;
    float lines = P.b.y;
    float y = uv.y * lines;
    float line0 = floor(y - 0.5);
    float d = y - (line0 + 0.5);
    vec3 c0 = pow(sampleLinear(uSrc, vec2(uv.x, (line0 + 0.5) / lines)).rgb, vec3(2.2));
    vec3 c1 = pow(sampleLinear(uSrc, vec2(uv.x, (line0 + 1.5) / lines)).rgb, vec3(2.2));
    float s0 = beamSigma(c0), s1 = beamSigma(c1);
    vec3 scan = c0 * beam(d, vec3(s0)) + c1 * beam(d - 1.0, vec3(s1));
    float gain = clamp(1.0 / (mix(s0, s1, clamp(d, 0.0, 1.0)) * 2.5066), 1.0, 1.8);
    vec3 smoothed = mix(c0, c1, clamp(d, 0.0, 1.0));
    vec3 rgb = mix(smoothed, scan * gain, P.a.x);
    float lo = 1.0 - 0.5 * P.a.y, hi = 1.0 + P.a.y;
    int column = int(floor(vFrac.x * P.dest.z)) % 3;
    vec3 mask = vec3(lo);
    mask[column] = hi;
    rgb *= mask;
    rgb *= 1.0 - P.a.w * 0.35 * dot(p, p);
    rgb = pow(clamp(rgb, 0.0, 1.0), vec3(1.0 / 2.2)) * edge;
    outColor = vec4(hdrOutput(rgb), 1.0);
}
