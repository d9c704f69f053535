/* Host side of guest_io: the native twin of a guest program writes the same
 * bytes to standard output. */
#include <stdio.h>

void guest_write(const char* s, int len) { fwrite(s, 1, (size_t)len, stdout); }
