#version 450
// Two triangles over the destination rectangle of the bound target; the
// corner goes to the fragment stage.
layout(push_constant) uniform Params {
    vec4 dest;
    vec2 window;
    vec2 srcSize;
    vec4 a;
    vec4 b;
    vec4 c;
} P;

layout(location = 0) out vec2 vFrac;

const vec2 kCorners[6] = vec2[](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));

void main() {
    vec2 corner = kCorners[gl_VertexIndex % 6];
    vFrac = corner;
    vec2 pixel = P.dest.xy + corner * P.dest.zw;
    gl_Position = vec4(pixel / P.window * 2.0 - 1.0, 0.0, 1.0);
}
