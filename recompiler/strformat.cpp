#include "recompiler/strformat.h"

#include <cstdarg>
#include <cstdio>

namespace mipsloom {

std::string strformat(const char* format, ...)
{
    char buffer[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (n < 0) {
        return std::string();
    }
    return std::string(buffer);
}

}  // namespace mipsloom
