#version 450
#extension GL_GOOGLE_include_directive : require
// The colour grade: contrast, channel gains, saturation with vibrance that
// favours dull colours, gamma and brightness.
#include "post_common.inc"
layout(set = 0, binding = 0) uniform texture2D uSrc;

void main() {
    vec3 c = fetchClamped(uSrc, ivec2(vFrac * P.srcSize)).rgb;
    c = (c - 0.5) * P.a.y + 0.5;
    c = c * P.b.rgb;
    float l = luma(c);
    float chroma = max(c.r, max(c.g, c.b)) - min(c.r, min(c.g, c.b));
    float boost = P.a.x + P.a.z * (1.0 - chroma);
    c = mix(vec3(l), c, boost);
    c = pow(clamp(c, 0.0, 1.0), vec3(1.0 / P.a.w));
    c = clamp(c + P.b.w, 0.0, 1.0);
    outColor = vec4(c, 1.0);
}
