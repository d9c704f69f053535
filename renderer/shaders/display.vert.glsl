#version 450
// The display program's vertex stage: the unit square (two triangles from the
// vertex index) placed on the destination rectangle, target row 0 at the top.
layout(push_constant) uniform Params {
    vec4 dest;    // x, y, width, height in target pixels
    vec2 window;  // target width, height
    ivec4 src;    // displayed area in native VRAM pixels
    int color24;
    int linear;
    int scale;
    int layer;
} P;

layout(location = 0) out vec2 vFrac;

void main() {
    const vec2 corners[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));
    vFrac = corners[gl_VertexIndex];
    vec2 pos = P.dest.xy + vFrac * P.dest.zw;
    gl_Position = vec4(pos / P.window * 2.0 - 1.0, 0.0, 1.0);
}
