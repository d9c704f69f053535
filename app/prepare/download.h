// Command lines for fetching files with the system's curl program, and the
// explanation of curl's exit codes shown to the user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zr4setup {

// "curl --version": exit code 0 means curl is usable.
std::vector<std::string> curl_probe_args();

// Fetches `address` into `output`. The address always stands last, behind
// "--", so it can never be read as an option.
std::vector<std::string> curl_download_args(const std::string& address, const std::filesystem::path& output);

// The reason for a failed download, as a lower-case fragment.
std::string describe_curl_exit(int32_t code);

}  // namespace zr4setup
