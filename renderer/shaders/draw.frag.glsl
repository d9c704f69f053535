#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// The draw program's simple fragment stage: the emulated GPU's pixel rules
// only, one output (the scaled VRAM image).
#include "draw_common.inc"

void main() { shadePixel(); }
