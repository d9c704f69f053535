// printf-style formatting into a std::string, used by the recompiler's text writers.
#pragma once

#include <cstdarg>
#include <string>

namespace mipsloom {

// Formats with the C library's conventions. The result has whatever length
// the text needs: a generated line is never cut. Empty when the format
// itself is refused by the C library (an encoding error).
std::string strformat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same with the arguments as a va_list, for other formatting helpers.
std::string vstrformat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace mipsloom
