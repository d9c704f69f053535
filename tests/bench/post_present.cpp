// Presentation speed of the GPU renderer in a 1280x960 window: without
// effects, and with SMAA, FSR 1 (with sharpening) and the CRT look. The window
// needs an X server, so the figures come from zr4-gpupresent under Xvfb.
// Usage: bench_post_present [frames]
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/disc_maker.h"

int main(int argc, char** argv) {
    const std::string frames = argc > 1 ? argv[1] : "30";
    const std::string driver = std::string(ZR4_TEST_BINARY_DIR) + "/tests/support/zr4-gpupresent";
    std::string out;
    const int status = zr4test::run_program({"xvfb-run", "-a", "-n", std::to_string(100 + ::getpid() % 800), "-s",
                                             "-screen 0 1920x1080x24", driver, "bench", frames},
                                            &out);
    std::printf("%s", out.c_str());
    std::printf("host cores: %u\n", std::thread::hardware_concurrency());
    return status;
}
