#version 450
#extension GL_GOOGLE_include_directive : require
// The plain output pass: nearest or bilinear scaling into the output rectangle.
#include "post_common.inc"
layout(set = 0, binding = 0) uniform texture2D uSrc;

void main() {
    vec3 c;
    if (P.a.x > 0.5)
        c = sampleLinear(uSrc, vFrac).rgb;
    else
        c = fetchClamped(uSrc, ivec2(vFrac * P.srcSize)).rgb;
    outColor = vec4(hdrOutput(c), 1.0);
}
