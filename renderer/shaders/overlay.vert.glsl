#version 450
// The on-screen overlay's rectangle in the output target.
layout(push_constant) uniform Params {
    vec4 dest;
    vec2 window;
    float opacity;
    float hdrScale;
} P;

layout(location = 0) out vec2 vFrac;

const vec2 kCorners[6] = vec2[](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));

void main() {
    vec2 corner = kCorners[gl_VertexIndex % 6];
    vFrac = corner;
    gl_Position = vec4((P.dest.xy + corner * P.dest.zw) / P.window * 2.0 - 1.0, 0.0, 1.0);
}
