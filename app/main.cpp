// The program's entry.
#include "base/platform.h"
#include "app/program.h"

int main(int argc, char** argv) {
    // The raw argv becomes a vector of strings here, before run_program sees it.
    std::vector<std::string> args = zr4app::utf8_argv(argc, argv);
    return zr4app::run_program(args);
}
