// printf-style formatting into a std::string, used by the recompiler's text writers.
#pragma once

#include <string>

namespace mipsloom {

// Formats with the C library's conventions into a 512-byte buffer; a result
// longer than 511 characters is cut after 511.
std::string strformat(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace mipsloom
