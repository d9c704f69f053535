#include "recompiler/strformat.h"

#include <cstdio>

namespace mipsloom {

std::string vstrformat(const char* format, va_list args)
{
    // Most pieces fit the stack buffer; a longer one is formatted again into
    // a string of its exact length.
    char buffer[512];
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    if (n < 0) {
        va_end(again);
        return std::string();
    }
    if (static_cast<size_t>(n) < sizeof(buffer)) {
        va_end(again);
        return std::string(buffer, static_cast<size_t>(n));
    }
    std::string text(static_cast<size_t>(n), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

std::string strformat(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vstrformat(format, args);
    va_end(args);
    return text;
}

}  // namespace mipsloom
