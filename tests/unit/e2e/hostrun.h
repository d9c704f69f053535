// Running a guest program's module on its disc through the headless test
// driver, and reading what it printed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/disc_maker.h"
#include "tests/support/guest_module.h"

namespace zr4test {

inline const std::string kGuest = ZR4_TEST_GUEST_DIR;
inline const std::string kHostrun = std::string(ZR4_TEST_BINARY_DIR) + "/tests/support/zr4-hostrun";

struct GuestRunResult {
    int status = -1;
    std::vector<std::string> lines;  // everything the driver printed
    std::vector<std::string> game;   // the guest's console lines, without prefix

    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    std::string value(const std::string& key) const {
        for (const auto& l : lines)
            if (l.rfind(key + ": ", 0) == 0) return l.substr(key.size() + 2);
        return {};
    }
};

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Runs guest/NAME's module on its disc with the driver's extra arguments.
inline GuestRunResult run_guest(const std::string& name, std::vector<std::string> extra = {}) {
    GuestRunResult r;
    GuestModule m = guest_program_module(name);
    EXPECT_TRUE(m.ok) << name << ": " << m.error;
    if (!m.ok) return r;
    std::vector<std::string> argv = {kHostrun, kGuest + "/" + name + "/" + name + ".cue", m.path.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string out;
    r.status = run_program(argv, &out);
    r.lines = split_lines(out);
    for (const auto& l : r.lines)
        if (l.rfind("[game] ", 0) == 0) r.game.push_back(l.substr(7));
    return r;
}

}  // namespace zr4test
