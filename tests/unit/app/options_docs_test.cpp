// docs/OPTIONS.md against the command-line parser: every option the parser
// knows has its line among the program's options, and no other is listed.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first group of every match.
std::set<std::string> matches(const std::string& text, const std::regex& pattern) {
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
        found.insert((*it)[1].str());
    return found;
}

TEST(OptionsDocs, EveryParsedOptionHasItsLine) {
    const std::string parser = read_text(std::string(ZR4_TEST_SOURCE_DIR) + "/app/options.cpp");
    const std::string doc = read_text(std::string(ZR4_TEST_SOURCE_DIR) + "/docs/OPTIONS.md");
    const std::string program_part = doc.substr(0, doc.find("## Test tools"));
    const std::set<std::string> parsed = matches(parser, std::regex("\"(--[a-z0-9-]+)\""));
    const std::set<std::string> listed = matches(program_part, std::regex("\n- `(--[a-z0-9-]+)"));
    ASSERT_FALSE(parsed.empty());
    for (const std::string& option : parsed) EXPECT_EQ(listed.count(option), 1u) << option << " has no line";
    for (const std::string& option : listed) EXPECT_EQ(parsed.count(option), 1u) << option << " is not parsed";
}

}  // namespace
