// Segment tables of the generated module: the "zr4_tables.c" file that binds
// every generated function to its guest address, together with the code
// ranges of a segment and the image and code hashes the runtime uses to tell
// which overlay is loaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mipsloom {

struct Segment;
struct EmitPlan;

// One produced source file: its name (without folder) and its whole text.
struct SourceFile {
    std::string name;
    std::string text;
};

// A half-open range [start, end) of guest addresses holding code.
struct CodeRange {
    uint32_t start = 0;
    uint32_t end = 0;
};

// The merged extents of the plan's functions, clipped to the segment image,
// ascending, neither overlapping nor touching.
std::vector<CodeRange> code_ranges(const EmitPlan& plan);

// FNV-1a 32 over every byte of the segment image.
uint32_t image_hash(const Segment& segment);

// FNV-1a 32 over the image bytes of each range in order (the byte of guest
// address a is image byte a - base).
uint32_t code_hash(uint32_t base, const std::vector<uint8_t>& image,
                   const std::vector<CodeRange>& ranges);

// Builds "zr4_tables.c" for all plans. The shared-code warnings are appended
// to `messages` when it is given.
SourceFile write_tables(const std::vector<EmitPlan>& plans,
                        std::vector<std::string>* messages);

} // namespace mipsloom
