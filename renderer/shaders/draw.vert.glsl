#version 450
// The draw program's vertex stage: positions in native VRAM pixels (at
// integer corners: a triangle's coverage is decided by the fragment stage),
// every other input passed on flat. In precise mode (s0 bit 11) the
// vertices are the triangle's own sub-pixel corners and colour and texture
// coordinate travel as floats, interpolated perspective-correctly by w.
layout(location = 0) in vec2 inPos;
layout(location = 1) in ivec4 inPlanes0;
layout(location = 2) in ivec4 inPlanes1;
layout(location = 3) in ivec4 inPlanes2;
layout(location = 4) in ivec3 inPlanes3;
layout(location = 5) in uvec3 inState;
layout(location = 6) in uint inUvRect;
layout(location = 7) in uint inHdOffset;
layout(location = 8) in ivec3 inEdge0;
layout(location = 9) in ivec3 inEdge1;
layout(location = 10) in ivec3 inEdge2;

layout(push_constant) uniform Params {
    int scale;
    uint mode;
    int width;
    int pad;
} P;

layout(location = 0) flat out ivec4 vPlanes0;
layout(location = 1) flat out ivec4 vPlanes1;
layout(location = 2) flat out ivec4 vPlanes2;
layout(location = 3) flat out ivec3 vPlanes3;
layout(location = 4) flat out uvec3 vState;
layout(location = 5) flat out uint vUvRect;
layout(location = 6) flat out uint vHdOffset;
layout(location = 7) flat out ivec3 vEdge0;
layout(location = 8) flat out ivec3 vEdge1;
layout(location = 9) flat out ivec3 vEdge2;
layout(location = 10) out vec3 vColF;
layout(location = 11) out vec2 vUvF;
layout(location = 12) flat out ivec4 vSubSteps0;  // planes 0 and 1: gradients x, y divided by the scale
layout(location = 13) flat out ivec4 vSubSteps1;  // planes 2 and 3
layout(location = 14) flat out ivec3 vSubSteps2;  // plane 4; z: the ten remainders, 3 bits each

int planeWord(int i) {
    if (i < 4) return inPlanes0[i];
    if (i < 8) return inPlanes1[i - 4];
    if (i < 12) return inPlanes2[i - 8];
    return inPlanes3[i - 12];
}

// floor(n / d) for d >= 1, kept away from negative operands, whose integer
// division the shading language leaves open.
int floorDiv(int n, int d) { return n >= 0 ? n / d : -1 - (-1 - n) / d; }

void main() {
    vPlanes0 = inPlanes0;
    vPlanes1 = inPlanes1;
    vPlanes2 = inPlanes2;
    vPlanes3 = inPlanes3;
    vState = inState;
    vUvRect = inUvRect;
    vHdOffset = inHdOffset;
    vEdge0 = inEdge0;
    vEdge1 = inEdge1;
    vEdge2 = inEdge2;
    // Each plane gradient g as q * scale + r (0 <= r < scale <= 8): the
    // fragment stage steps the planes by sub-pixels with these, exactly and
    // without dividing per pixel.
    int q[10];
    uint rests = 0u;
    for (int k = 0; k < 10; ++k) {
        int g = planeWord(3 * (k >> 1) + 1 + (k & 1));
        q[k] = floorDiv(g, P.scale);
        rests |= (uint(g) - uint(q[k]) * uint(P.scale)) << (3 * k);
    }
    vSubSteps0 = ivec4(q[0], q[1], q[2], q[3]);
    vSubSteps1 = ivec4(q[4], q[5], q[6], q[7]);
    vSubSteps2 = ivec3(q[8], q[9], int(rests));
    float w = 1.0;
    vColF = vec3(0.0);
    vUvF = vec2(0.0);
    if ((inState.x & 2048u) != 0u) {
        vColF = intBitsToFloat(inPlanes0.xyz);
        vUvF = vec2(intBitsToFloat(inPlanes0.w), intBitsToFloat(inPlanes1.x));
        float pw = intBitsToFloat(inPlanes1.y);
        if (pw > 0.0) w = pw;
    }
    gl_Position = vec4((inPos.x * 2.0 / float(P.width) - 1.0) * w, (inPos.y / 256.0 - 1.0) * w, 0.0, w);
}
