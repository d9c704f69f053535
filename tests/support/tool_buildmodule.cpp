// zr4-buildmodule DISC CONFIG WORK_DIR TOOLCHAIN: recompiles a test disc and
// builds its game module with the toolchain's Zig compiler; prints the
// module's path.
#include <cstdio>

#include "tests/support/guest_module.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: zr4-buildmodule DISC CONFIG WORK_DIR TOOLCHAIN\n");
        return 2;
    }
    zr4test::GuestModule m = zr4test::build_guest_module(argv[1], argv[2], argv[3], argv[4]);
    if (!m.ok) {
        std::fprintf(stderr, "zr4-buildmodule: %s\n", m.error.c_str());
        return 1;
    }
    std::printf("%s\n", m.path.c_str());
    return 0;
}
