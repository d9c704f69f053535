// Where the supported retail disc keeps the files that its root directory
// does not link: a hidden directory tree, and inside it the folder of the
// stage packs.
//
// PLACEHOLDER VALUES: the sector and folder names are properties of that one
// disc, which is not at hand here; these are best-informed stand-ins, kept in
// this one place. Every function that uses them also takes them as
// parameters, and the tests pass the values of their own test discs.
#pragma once

#include <cstdint>

namespace psxdisc {

// The hidden tree's directory extent and the folder prefix given to its files.
inline constexpr uint32_t kRetailHiddenTreeLba = 473;
inline constexpr uint32_t kRetailHiddenTreeSize = 2048;
inline constexpr const char* kRetailHiddenTreePrefix = "DATA/";

// The folder of the stage packs: three components, the first of which is the
// hidden tree's prefix without its '/'.
inline constexpr const char* kRetailStageFolder = "DATA/MAP/BG";

}  // namespace psxdisc
