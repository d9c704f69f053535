#version 450
// The displayed picture's rectangle in the output target.
layout(push_constant) uniform Params {
    vec4 dest;     // x, y, width, height in target pixels
    vec2 window;   // target size
    vec2 pad;
    ivec4 src;     // displayed area in native VRAM pixels
    int color24;
    int linear;
    int scale;
    int layer;
} P;

layout(location = 0) out vec2 vFrac;

const vec2 kCorners[6] = vec2[](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));

void main() {
    vec2 corner = kCorners[gl_VertexIndex % 6];
    vFrac = corner;
    gl_Position = vec4((P.dest.xy + corner * P.dest.zw) / P.window * 2.0 - 1.0, 0.0, 1.0);
}
