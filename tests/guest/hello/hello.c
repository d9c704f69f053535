/* The smallest guest program: one line through the BIOS console. */
#include "bios.h"

int main(void) {
    static const char text[] = "hello from the guest\n";
    bios_write(1, text, sizeof text - 1);
    return 0;
}
