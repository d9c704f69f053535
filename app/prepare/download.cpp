/*
 * Builds argument vectors for curl: one checks that it starts, and one fetches a single address
 * into a file. It also turns curl's exit codes into short reasons. Nothing here starts a process;
 * HdInstaller passes the vectors to its run_tool.
 */
#include "app/prepare/download.h"

#include "base/platform.h"

namespace zr4setup {

std::vector<std::string> curl_probe_args() {
    return {"curl", "--version"};
}

std::vector<std::string> curl_download_args(const std::string& address, const std::filesystem::path& output) {
    // --fail makes HTTP errors exit with 22 instead of saving the error page, --location follows
    // redirects, and --show-error keeps errors visible under --silent.
    return {"curl",
            "--fail",
            "--location",
            "--silent",
            "--show-error",
            "--retry",
            "3",
            "--connect-timeout",
            "20",
            "--output",
            zr4app::path_to_utf8(output),
            "--",
            address};
}

std::string describe_curl_exit(int32_t code) {
    // Codes not listed fall back to a message with the raw number.
    switch (code) {
    case 0:
        return "ok";
    case 6:
        return "the server name could not be resolved (no internet connection?)";
    case 7:
        return "could not connect to the server";
    case 22:
        return "the server refused the download (HTTP error; the file may have moved)";
    case 23:
        return "the file could not be written (disk full or no permission)";
    case 28:
        return "the connection timed out";
    case 35:
    case 51:
    case 58:
    case 60:
    case 77:
        return "a secure connection could not be established (check the system date and certificates)";
    default:
        return "curl failed with exit code " + std::to_string(code);
    }
}

}  // namespace zr4setup
