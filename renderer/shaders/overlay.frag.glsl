#version 450
#extension GL_EXT_samplerless_texture_functions : require
// The overlay picture, nearest texel, its alpha scaled by the opacity; under
// HDR output its sRGB colour is made linear and placed at paper white.
layout(set = 0, binding = 0) uniform texture2D uOsd;

layout(push_constant) uniform Params {
    vec4 dest;
    vec2 window;
    float opacity;
    float hdrScale;
} P;

layout(location = 0) in vec2 vFrac;
layout(location = 0) out vec4 outColor;

void main() {
    ivec2 size = textureSize(uOsd, 0);
    vec4 t = texelFetch(uOsd, clamp(ivec2(vFrac * vec2(size)), ivec2(0), size - 1), 0);
    vec3 c = t.rgb;
    if (P.hdrScale > 0.0) {
        c = clamp(c, 0.0, 1.0);
        c = mix(pow((c + 0.055) / 1.055, vec3(2.4)), c / 12.92, lessThanEqual(c, vec3(0.04045))) * P.hdrScale;
    }
    outColor = vec4(c, t.a * P.opacity);
}
