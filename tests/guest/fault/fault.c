/* Prints a line, then makes a system call the kernel does not support. */
#include "guest_io.h"
#include "hw.h"

int main(void) {
    out_str("before fault\n");
    guest_syscall(5);
    out_str("after fault\n");
    return 0;
}
