// End to end: a listed game function is reached through the runtime lookup
// however the game calls it, so a host override sees every call; without the
// listing only the call through a pointer reaches the override.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/disc_maker.h"
#include "tests/support/guest_module.h"
#include "tests/unit/e2e/hostrun.h"

namespace {

using zr4test::kGuest;
using zr4test::kHostrun;

// The address of `counted`, as the program's configuration lists it.
std::string counted_address(const std::string& config) {
    const size_t pos = config.find("functions = [");
    return pos == std::string::npos ? std::string() : config.substr(pos + 13, 10);
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(DispatchGuest, ListedFunctionIsCountedHoweverItIsCalled) {
    const std::string config = read_text(kGuest + "/dispatch/dispatch.toml");
    const std::string address = counted_address(config);
    ASSERT_EQ(address.size(), 10u) << config;
    const std::vector<std::string> totals = {"jal=00000001", "tail=00000003", "fall=00000007", "pointer=0000000F"};

    zr4test::GuestRunResult listed = zr4test::run_guest("dispatch", {"--count-calls", address});
    EXPECT_EQ(listed.status, 2) << listed.value("message");
    EXPECT_EQ(listed.game, totals);
    EXPECT_EQ(listed.value("calls " + address), "4");

    // The same disc recompiled without the listing: the direct call, the
    // tail jump and the fall-through are plain C calls that bypass the
    // override; only the pointer call is looked up at run time.
    zr4test::TempDir dir;
    const size_t table = config.find("[dispatch]");
    ASSERT_NE(table, std::string::npos);
    zr4test::write_text(dir / "plain.toml", config.substr(0, table));
    const zr4test::GuestModule plain = zr4test::build_guest_module(
        kGuest + "/dispatch/dispatch.cue", dir / "plain.toml", dir / "module", ZR4_TEST_TOOLCHAIN_DIR);
    ASSERT_TRUE(plain.ok) << plain.error;
    std::string out;
    const int status = zr4test::run_program(
        {kHostrun, kGuest + "/dispatch/dispatch.cue", plain.path.string(), "--count-calls", address}, &out);
    const zr4test::GuestRunResult bypass{status, zr4test::split_lines(out), {}};
    EXPECT_EQ(status, 2) << out;
    EXPECT_TRUE(bypass.has("[game] pointer=0000000F")) << out;
    EXPECT_EQ(bypass.value("calls " + address), "1");
}
