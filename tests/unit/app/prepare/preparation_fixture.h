// Helpers shared by the tests of game preparation and of the setup wizard:
// guest program folders, a toolchain whose compiler is a shell script, and
// the process ids such a script writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/prepare/toolchain.h"
#include "tests/support/disc_maker.h"

namespace zr4test {

inline std::filesystem::path guest_dir(const std::string& name) {
    return std::filesystem::path(ZR4_TEST_GUEST_DIR) / name;
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A toolchain folder whose compiler is a shell script.
inline zr4setup::Toolchain script_toolchain(const std::filesystem::path& root, const std::string& script) {
    namespace fs = std::filesystem;
    fs::create_directories(root / "include" / "zr4");
    fs::create_directories(root / "module");
    EXPECT_TRUE(write_text(root / "zig", "#!/bin/sh\n" + script + "\n"));
    fs::permissions(root / "zig", fs::perms::owner_all);
    EXPECT_TRUE(write_text(root / "include" / "zr4" / "recomp.h", ""));
    EXPECT_TRUE(write_text(root / "module" / "module_entry.c", ""));
    auto t = zr4setup::probe_toolchain(root);
    EXPECT_TRUE(t);
    return t.value_or(zr4setup::Toolchain{});
}

// The process ids written by a script compiler, one per line.
inline std::vector<pid_t> read_pids(const std::filesystem::path& file) {
    std::vector<pid_t> pids;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) pids.push_back(static_cast<pid_t>(std::stol(line)));
    }
    return pids;
}

}  // namespace zr4test
