// The HD installer against a loopback HTTP server run by the test: curl
// downloads, digest checks, unpacking and the pack-building step, with a
// shell script standing in for the upscaler.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/prepare/download.h"
#include "app/prepare/hd_installer.h"
#include "app/prepare/pack_builder.h"
#include "base/platform.h"
#include "app/prepare/run_process.h"
#include "app/prepare/sha256.h"
#include "tests/support/disc_maker.h"
#include "tests/support/stage_pack_maker.h"
#include "tests/unit/app/prepare/zip_fixture.h"
#include "texture_replacement/texture_pack.h"

namespace fs = std::filesystem;
using namespace zr4setup;

namespace {

// Serves fixed files over HTTP/1.0 on 127.0.0.1 at a port of the system's
// choice; anything else is a 404. Stops when destroyed, and by itself after
// a minute so a stuck test cannot keep it alive.
class LoopbackServer {
public:
    explicit LoopbackServer(std::map<std::string, std::string> files) : files_(std::move(files)) {
        setenv("NO_PROXY", "127.0.0.1", 1);
        // Curl reads these variables to skip any configured proxy for loopback addresses; without
        // them a proxy in the environment could take the requests meant for this server.
        setenv("no_proxy", "127.0.0.1", 1);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port; getsockname below reads the chosen one back
        // into addr, so tests running side by side never clash over a fixed port.
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        // Any failed step throws before the thread starts, so the destructor never joins a thread
        // that was not started.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot start the loopback server");
        port_ = ntohs(addr.sin_port);
        // The thread starts last so that port_ and fd_ are already set when serve and url read
        // them.
        thread_ = std::thread([this] { serve(); });
    }
    // Setting stop_ ends the loop within one 50 ms poll period, or once the request being answered
    // is finished; the socket is closed only after the join, so serve never polls a closed
    // descriptor.
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }
    // Counts requests whose header arrived in full, or whose header went past the size limit;
    // tests compare this with how many curl downloads they expect.
    int requests() const { return requests_.load(); }

private:
    // One client at a time: each connection is answered and closed before the next accept, which
    // is enough for curl's sequential downloads.
    void serve() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // A timeout or error just rechecks stop_ and the deadline, so the loop never blocks
            // for long.
            if (poll(&p, 1, 50) <= 0) continue;
            const int client = accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            answer(client);
            close(client);
        }
    }
    void answer(int client) {
        // A client that connects but never finishes its header makes recv fail after 5 seconds
        // instead of hanging the server thread.
        timeval timeout{5, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string request;
        char buffer[1024];
        // Reads until the blank line that ends an HTTP header, or stops at 16384 bytes so a
        // runaway client cannot grow the buffer without limit.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
            const ssize_t got = recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            request.append(buffer, static_cast<size_t>(got));
        }
        ++requests_;
        std::string path;
        // For "GET /model.bin HTTP/1.1" the path is "model.bin", the text between "GET /" and the
        // next space; any other method leaves the path empty, which then gets a 404 unless a file
        // is keyed by the empty string.
        if (request.rfind("GET /", 0) == 0) path = request.substr(5, request.find(' ', 5) - 5);
        const auto file = files_.find(path);
        std::string response;
        if (file == files_.end()) {
            // The Content-Length of 9 matches the nine bytes of "not found".
            response = "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
        } else {
            response = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(file->second.size()) + "\r\nConnection: close\r\n\r\n" + file->second;
        }
        // send may write only part of the buffer, so this loops until every byte is out;
        // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE that
        // would end the test process.
        for (size_t sent = 0; sent < response.size();) {
            const ssize_t n = send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }

    // Keys are request paths without the leading slash, values are the response bodies.
    std::map<std::string, std::string> files_;
    int fd_ = -1;
    uint16_t port_ = 0;
    // Written by the destructor on the test thread and read by the server thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// The model file names follow kUpscalerModel, so the payload keys match whatever model_downloads
// uses as file names.
const std::string kParamName = std::string(kUpscalerModel) + ".param";
const std::string kBinName = std::string(kUpscalerModel) + ".bin";
const std::string kArchiveName = "realesrgan-ncnn-vulkan-v0.2.0-ubuntu.zip";
const std::string kExeName = "realesrgan-ncnn-vulkan";

// The stand-in upscaler writes "upscaled" into the file named by its argument.
std::string upscaler_archive(bool with_program = true, uint32_t mode = 0100755) {
    // The process id in the name keeps separate test processes from overwriting each other's
    // scratch archive; within one process, calls run one after another and reuse the name.
    const fs::path tmp = fs::temp_directory_path() / ("zr4-hd-archive-" + std::to_string(getpid()) + ".zip");
    // The top folder and README mimic the upstream release layout; the test later expects
    // README.md directly under tools_dir, so the installer drops this top folder when unpacking.
    std::vector<zr4test::ZipEntry> entries = {{"realesrgan-ncnn-vulkan-v0.2.0-ubuntu/", "", true},
                                              {"realesrgan-ncnn-vulkan-v0.2.0-ubuntu/README.md", "readme"}};
    // with_program false and the mode argument build the broken archives: 0100755 is a regular
    // file with execute bits, 0100644 one without them, and 0120777 a symbolic link.
    if (with_program)
        entries.push_back({"realesrgan-ncnn-vulkan-v0.2.0-ubuntu/" + kExeName,
                           "#!/bin/sh\necho upscaled > \"$1\"\n", false, mode});
    if (!zr4test::make_zip(tmp, entries)) throw std::runtime_error("cannot build the archive");
    const std::vector<uint8_t> bytes = zr4test::load(tmp);
    fs::remove(tmp);
    // The zip is returned as bytes so it can be served or saved like any other payload file.
    return std::string(bytes.begin(), bytes.end());
}

// The three files the installer fetches, by name.
struct Payload {
    // A default member initializer, so each Payload builds its own fresh archive, and tests may
    // change one copy's files without touching another's.
    std::map<std::string, std::string> files = {
        {kArchiveName, upscaler_archive()}, {kParamName, "7767517\nparam text\n"}, {kBinName, std::string(3000, 'w')}};
};

// A plan whose addresses point at the server and whose digests are those of
// `payload`.
HdPlan test_plan(const LoopbackServer* server, const Payload& payload) {
    HdPlan plan;
    // The archive entry carries a known size, and the model entries from model_downloads are not
    // given one here, which is why the mid-download fraction is measurable only for the archive.
    plan.downloads.push_back(make_upscaler_download("ubuntu", payload.files.at(kArchiveName).size(),
                                                    sha256_hex(payload.files.at(kArchiveName))));
    // Digests are taken from the payload by file name, so a test that swaps a payload file before
    // calling this still gets a plan that matches its files.
    for (HdDownload& d : model_downloads()) {
        d.sha256 = sha256_hex(payload.files.at(d.file_name));
        plan.downloads.push_back(std::move(d));
    }
    // With no server, every address points at a loopback port where nothing of this test listens;
    // the tests that pass nullptr either have every file downloaded already or replace curl.
    for (HdDownload& d : plan.downloads) d.address = server ? server->url(d.file_name) : "http://127.0.0.1:9/none";
    return plan;
}

// The scratch folders of this process, removed when it ends.
const fs::path& scratch_root() {
    // A function-local static whose destructor runs at process exit and removes every scratch
    // folder; the error_code overload keeps a failed removal from throwing during exit.
    static const struct Root {
        fs::path path = fs::temp_directory_path() / ("zr4-hd-" + std::to_string(getpid()));
        ~Root() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } root;
    return root.path;
}

fs::path fresh_base(const std::string& name) {
    const fs::path dir = scratch_root() / name;
    // Clears anything left by an earlier test or loop iteration that used the same name, such as
    // each case of the "tool" loop.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Puts the payload into the downloads folder as if fetched before.
void predownload(const fs::path& base, const Payload& payload) {
    fs::create_directories(downloads_dir(base));
    // Files are saved under their final names with no ".part" suffix, so the installer takes them
    // as finished downloads and skips curl.
    for (const auto& [name, data] : payload.files)
        zr4test::save(downloads_dir(base) / name, std::vector<uint8_t>(data.begin(), data.end()));
}

std::string read_text(const fs::path& path) {
    const std::vector<uint8_t> bytes = zr4test::load(path);
    return std::string(bytes.begin(), bytes.end());
}

// One installer with recording callables: every tool call is logged with a
// progress snapshot taken when it starts, then forwarded to `tool` (the real
// process runner by default).
struct Harness {
    struct Call {
        std::vector<std::string> argv;
        Progress at_start;
    };
    // One entry per run_tool call, in order; tests compare argv against curl_probe_args and
    // curl_download_args.
    std::vector<Call> calls;
    // Progress snapshots taken inside the pack step: on entry, after progress(1, 2) and after
    // progress(0, 0).
    std::vector<Progress> pack_snapshots;
    std::unique_ptr<HdInstaller> installer;
    // Replaceable per test; the wrapper in create reads this member at call time, so it can be
    // swapped any time before run.
    RunTool tool = [](const std::vector<std::string>& argv, std::atomic<bool>& cancel) {
        return run_process(argv, cancel);
    };
    // The stand-in pack builder: runs the upscaler on one file and reports
    // two steps of progress.
    BuildPack pack = [this](const fs::path& upscaler, const fs::path& models, const fs::path& pack_dir,
                            const PackProgress& progress, std::atomic<bool>& cancel, std::string& error) {
        // The lambdas capture this and reach the installer through it, so a Harness must stay
        // where it is once created; copying or moving it would leave them pointing at the old
        // object.
        pack_snapshots.push_back(installer->progress());
        // Refuses to build unless both model files are in place, which checks that unpacking
        // finished before the pack step began.
        if (!fs::exists(models / kParamName) || !fs::exists(models / kBinName)) {
            error = "models missing";
            return false;
        }
        fs::create_directories(pack_dir);
        // Runs the unpacked upscaler script with made.txt as its argument; the script writes
        // "upscaled" there, which proves the installed program is executable.
        if (run_process({zr4app::path_to_utf8(upscaler), zr4app::path_to_utf8(pack_dir / "made.txt")}, cancel) != 0) {
            error = "upscaler failed";
            return false;
        }
        // Reports one of two stages, then zero of zero, so the tests can see how the installer
        // turns each into text and fraction.
        progress(1, 2);
        pack_snapshots.push_back(installer->progress());
        progress(0, 0);
        pack_snapshots.push_back(installer->progress());
        return true;
    };

    HdResult run(const fs::path& base, HdPlan plan) {
        create(base, std::move(plan));
        return installer->run();
    }
    // Makes the installer without running it, so that another thread may
    // hold it before the run starts.
    void create(const fs::path& base, HdPlan plan) {
        HdInstaller::Options o;
        o.base = base;
        o.disc = base / "disc.cue";
        o.plan = std::move(plan);
        o.os = zr4app::kHostOs;
        o.run_tool = [this](const std::vector<std::string>& argv, std::atomic<bool>& cancel) {
            // The snapshot is taken before the tool runs, so it shows the stage and text the
            // installer set for this call.
            calls.push_back({argv, installer->progress()});
            return tool(argv, cancel);
        };
        // Forwards to this->pack at call time rather than copying it, so a test may set h.pack
        // after create and still have it used.
        o.build_pack = [this](const fs::path& a, const fs::path& b, const fs::path& c, const PackProgress& p,
                              std::atomic<bool>& cancel, std::string& e) { return pack(a, b, c, p, cancel, e); };
        installer = std::make_unique<HdInstaller>(std::move(o));
    }
};

}  // namespace

TEST(HdInstaller, DownloadsChecksInstallsAndBuildsInOrderThenARerunFetchesNothing) {
    const Payload payload;
    LoopbackServer server(payload.files);
    const fs::path base = fresh_base("full");
    const HdPlan plan = test_plan(&server, payload);

    Harness h;
    // Halfway through a download the measured fraction shows for the archive
    // only; the model files have no known size.
    std::vector<double> mid_fractions;
    // A download call is taken to be one with 13 arguments, with the output ".part" path at index
    // 10 and the address at index 12; the file name is the address's last path segment.
    h.tool = [&](const std::vector<std::string>& argv, std::atomic<bool>& cancel) {
        if (argv.size() == 13) {
            const std::string& name = argv[12].substr(argv[12].rfind('/') + 1);
            // Pre-fills the ".part" file with half of the expected bytes before curl runs, so
            // progress read at this moment is about 0.5 where the size is known: the archive's
            // size halved over its full size.
            zr4test::save(argv[10], std::vector<uint8_t>(payload.files.at(name).size() / 2, 0));
            mid_fractions.push_back(h.installer->progress().fraction);
        }
        return run_process(argv, cancel);
    };
    const HdResult result = h.run(base, plan);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_TRUE(result.message.empty());

    // One probe plus three downloads: archive, then model parameters, then model weights, in plan
    // order.
    ASSERT_EQ(h.calls.size(), 4u);
    EXPECT_EQ(h.calls[0].argv, curl_probe_args());
    EXPECT_EQ(h.calls[0].at_start.stage, 0);
    EXPECT_EQ(h.calls[0].at_start.text, "Checking the download list");
    const std::string names[3] = {kArchiveName, kParamName, kBinName};
    for (int i = 0; i < 3; ++i) {
        const Harness::Call& c = h.calls[1 + i];
        EXPECT_EQ(c.argv, curl_download_args(plan.downloads[i].address, downloads_dir(base) / (names[i] + ".part")));
        EXPECT_EQ(c.at_start.stage, 1);
        EXPECT_EQ(c.at_start.text, "Downloading " + names[i]);
    }
    ASSERT_EQ(mid_fractions.size(), 3u);
    EXPECT_NEAR(mid_fractions[0], 0.5, 0.01);
    // -1.0 is the fraction reported when a download's size is unknown, as with both model files.
    EXPECT_EQ(mid_fractions[1], -1.0);
    EXPECT_EQ(mid_fractions[2], -1.0);

    ASSERT_EQ(h.pack_snapshots.size(), 3u);
    EXPECT_EQ(h.pack_snapshots[0].stage, 3);
    EXPECT_EQ(h.pack_snapshots[0].text, "Preparing the field maps of your disc");
    EXPECT_EQ(h.pack_snapshots[1].text, "Upscaling backgrounds: 1 of 2");
    // progress(1, 2) gives "1 of 2" and a fraction of 0.5; progress(0, 0) keeps the text but
    // reports -1.0, so zero stages never divides by zero.
    EXPECT_EQ(h.pack_snapshots[1].fraction, 0.5);
    EXPECT_EQ(h.pack_snapshots[2].text, "Upscaling backgrounds: 0 of 0");
    EXPECT_EQ(h.pack_snapshots[2].fraction, -1.0);

    // Every file ends under its final name and no ".part" file is left behind.
    for (const auto& [name, data] : payload.files) {
        EXPECT_EQ(read_text(downloads_dir(base) / name), data);
        EXPECT_FALSE(fs::exists(downloads_dir(base) / (name + ".part")));
    }
    EXPECT_EQ(read_text(models_dir(base) / kBinName), payload.files.at(kBinName));
    EXPECT_TRUE(fs::exists(tools_dir(base) / "README.md"));
    EXPECT_EQ(read_text(texture_pack_dir(base, kHdPackName) / "made.txt"), "upscaled\n");
    // Three requests: the probe does not contact the server.
    EXPECT_EQ(server.requests(), 3);

    // A second job finds every file in place: no curl, not even the probe.
    Harness again;
    const HdResult second = again.run(base, plan);
    EXPECT_TRUE(second.ok) << second.message;
    EXPECT_TRUE(again.calls.empty());
    EXPECT_EQ(server.requests(), 3);
    EXPECT_EQ(read_text(texture_pack_dir(base, kHdPackName) / "made.txt"), "upscaled\n");
    // The installing step reports stage 2, one file after the other.
    EXPECT_TRUE(again.installer->install_downloads().ok);
    EXPECT_EQ(again.installer->progress().stage, 2);
    EXPECT_EQ(again.installer->progress().text, "Unpacking " + kBinName);
}

TEST(HdInstaller, ServerFailuresEndTheJobWithTheirMessages) {
    Payload payload;
    const std::string genuine_param = payload.files.at(kParamName);
    // The served copy differs from the planned one: tampered parameters and no weights file, while
    // the plan keeps the genuine digests.
    Payload served = payload;
    served.files[kParamName] = "tampered";
    served.files.erase(kBinName);
    // The message reports the digest of what arrived, so the test computes it from the tampered
    // text.
    const std::string tampered_digest = sha256_hex(std::string("tampered"));

    {
        // The model parameters arrive changed: the partial file is deleted
        // and an older file at the target stays as it was.
        LoopbackServer server(served.files);
        const fs::path base = fresh_base("mismatch");
        fs::create_directories(downloads_dir(base));
        // A stale file already at the final name: the test checks it survives, so the digest is
        // checked on the ".part" file before anything replaces the target.
        zr4test::save(downloads_dir(base) / kParamName, {'o', 'l', 'd'});
        Harness h;
        const HdResult r = h.run(base, test_plan(&server, payload));
        EXPECT_FALSE(r.ok);
        // A digest mismatch does not offer manual download, while the 404 below does.
        EXPECT_FALSE(r.manual_download);
        EXPECT_EQ(r.message, kParamName + " does not match its expected SHA-256 (expected " + sha256_hex(genuine_param) +
                                 ", got " + tampered_digest +
                                 "). The file was deleted; it may have been changed or damaged in transit.");
        EXPECT_FALSE(fs::exists(downloads_dir(base) / (kParamName + ".part")));
        EXPECT_EQ(read_text(downloads_dir(base) / kParamName), "old");
        // The archive came first and passed, so it stays in place even though the job failed.
        EXPECT_TRUE(fs::exists(downloads_dir(base) / kArchiveName));
    }
    {
        // The second model file is missing on the server.
        served.files[kParamName] = genuine_param;
        LoopbackServer server(served.files);
        const fs::path base = fresh_base("notfound");
        Harness h;
        const HdResult r = h.run(base, test_plan(&server, payload));
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.manual_download);
        EXPECT_EQ(r.message, "Downloading " + kBinName +
                                 " failed: the server refused the download (HTTP error; the file may have moved).");
        EXPECT_FALSE(fs::exists(downloads_dir(base) / (kBinName + ".part")));
        EXPECT_TRUE(fs::exists(downloads_dir(base) / kParamName));
        // The job ends at the failed download; the pack builder never runs.
        EXPECT_TRUE(h.pack_snapshots.empty());
    }
}

TEST(HdInstaller, ThePlaceholderPlanIsRefusedBeforeCurlRuns) {
    const fs::path base = fresh_base("placeholder");
    // The plan built into the program for this host; the test expects it to fail check_hd_plan in
    // this build.
    const HdPlan plan = hd_plan(zr4app::kHostOs, zr4app::kHostArch);
    const std::string problem = check_hd_plan(plan);
    ASSERT_FALSE(problem.empty());
    Harness h;
    const HdResult r = h.run(base, plan);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.manual_download);
    EXPECT_EQ(r.message, problem);
    EXPECT_TRUE(h.calls.empty());
    // Refused before any stage begins, so progress stays at stage 0 and no downloads folder is
    // created.
    EXPECT_EQ(h.installer->progress().stage, 0);
    EXPECT_FALSE(fs::exists(downloads_dir(base)));
}

TEST(HdInstaller, PlanChecks) {
    EXPECT_EQ(check_hd_plan(hd_plan(zr4app::kOsLinux, zr4app::kArchArm64)),
              "There is no build of the upscaler for this platform.");
    // No upscaler build exists for Linux on arm64, so that plan holds only the two model files and
    // check_hd_plan reports the missing program.
    EXPECT_EQ(hd_plan(zr4app::kOsLinux, zr4app::kArchArm64).downloads.size(), 2u);
    EXPECT_EQ(hd_plan(zr4app::kOsWindows, zr4app::kArchX86_64).downloads[0].file_name,
              "realesrgan-ncnn-vulkan-v0.2.0-windows.zip");

    const Payload payload;
    HdPlan plan = test_plan(nullptr, payload);
    EXPECT_EQ(check_hd_plan(plan), "");
    // Both an address on the ".invalid" domain and one containing "PLACEHOLDER" are treated as
    // unset; the message names the file of the entry at fault.
    plan.downloads[1].address = "https://files.invalid/x";
    EXPECT_EQ(check_hd_plan(plan), kParamName + ": the download address has not been set in this build.");
    plan.downloads[1].address = "https://example.org/PLACEHOLDER/x";
    EXPECT_EQ(check_hd_plan(plan), kParamName + ": the download address has not been set in this build.");
    plan = test_plan(nullptr, payload);
    // A digest one character short of 64 hex digits counts as unset.
    plan.downloads[2].sha256.pop_back();
    EXPECT_EQ(check_hd_plan(plan),
              kBinName + ": the expected SHA-256 has not been set in this build, so it cannot be verified.");

    // 1 byte shows as "1 KB" and 1048575 bytes, just under 1024 KB, still shows in KB as "1024
    // KB"; 2159606 bytes is about 2.06 MB, shown with one decimal as "2.1 MB".
    EXPECT_EQ(format_size(0), "0 KB");
    EXPECT_EQ(format_size(1), "1 KB");
    EXPECT_EQ(format_size(1048575), "1024 KB");
    EXPECT_EQ(format_size(2159606), "2.1 MB");
    const HdPlanSize total = plan_total_size(hd_plan(zr4app::kOsWindows, zr4app::kArchX86_64));
    EXPECT_EQ(total.bytes, 2159606u);
    // The Windows plan adds up to 2159606 known bytes but is flagged incomplete, because some of
    // its downloads have no known size.
    EXPECT_FALSE(total.complete);
}

TEST(HdInstaller, ToolOutcomesWithoutAServer) {
    const Payload payload;
    struct Case {
        std::string label;
        int probe;
        std::string message;
        bool manual;
    };
    // A probe that cannot start and one that exits with status 2 both count as missing curl and
    // offer manual download; a cancel during the probe does not.
    const std::vector<Case> cases = {
        {"no curl", kRunCannotStart,
         "curl was not found on this computer, so the files cannot be downloaded automatically.", true},
        {"curl fails its probe", 2, "curl was not found on this computer, so the files cannot be downloaded automatically.",
         true},
        {"cancelled during the probe", kRunCancelled, "Cancelled.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path base = fresh_base("tool");
        fs::create_directories(downloads_dir(base));
        // A stale partial archive: the test checks it is still there afterwards, so nothing
        // touches the downloads folder before the probe succeeds.
        zr4test::save(downloads_dir(base) / (kArchiveName + ".part"), {'x'});
        Harness h;
        h.tool = [&](const std::vector<std::string>&, std::atomic<bool>& cancel) {
            // Sets the installer's cancel flag as a real cancelled process would, then returns the
            // cancelled code.
            if (c.probe == kRunCancelled) cancel = true;
            return c.probe;
        };
        const HdResult r = h.run(base, test_plan(nullptr, payload));
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.manual_download, c.manual);
        // Only the probe runs; every outcome here stops the job before any download.
        EXPECT_EQ(h.calls.size(), 1u);
        EXPECT_TRUE(fs::exists(downloads_dir(base) / (kArchiveName + ".part")));
    }
}

TEST(HdInstaller, InstallChecksTheProgramAndBuilderFailures) {
    const Payload good;
    struct Case {
        std::string label;
        std::string archive;
        // Each custom builder takes only the cancel flag and error text; the loop below wraps it
        // in the full BuildPack signature.
        std::function<bool(std::atomic<bool>&, std::string&)> pack;  // empty: the harness's builder
        std::string message;
    };
    // All cases predownload every file, so no curl runs and only unpacking, the program check and
    // the builder decide the result.
    const std::vector<Case> cases = {
        {"all present: no curl, straight to unpacking", good.files.at(kArchiveName), nullptr, ""},
        {"no program in the archive", upscaler_archive(false), nullptr,
         "The upscaler archive did not contain realesrgan-ncnn-vulkan."},
        {"program without executable bits", upscaler_archive(true, 0100644), nullptr,
         "The upscaler program realesrgan-ncnn-vulkan from the archive is not executable."},
        {"program stored as a link", upscaler_archive(true, 0120777), nullptr,
         "The upscaler program realesrgan-ncnn-vulkan from the archive is not executable."},
        {"a damaged archive", "PK\x03\x04 broken", nullptr, "Cannot unpack " + kArchiveName + ": cannot open the archive"},
        {"the builder throws", good.files.at(kArchiveName),
         [](std::atomic<bool>&, std::string&) -> bool { throw std::runtime_error("the pack folder vanished"); },
         "the pack folder vanished"},
        {"the builder fails", good.files.at(kArchiveName),
         [](std::atomic<bool>&, std::string& e) { e = "no stage pictures"; return false; }, "no stage pictures"},
        {"the builder fails after a cancel", good.files.at(kArchiveName),
         [](std::atomic<bool>& cancel, std::string& e) { cancel = true; e = "stopped"; return false; }, "Cancelled."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Payload payload;
        payload.files[kArchiveName] = c.archive;
        const fs::path base = fresh_base("install");
        predownload(base, payload);
        Harness h;
        if (c.pack)
            h.pack = [&](const fs::path&, const fs::path&, const fs::path&, const PackProgress&,
                         std::atomic<bool>& cancel, std::string& e) { return c.pack(cancel, e); };
        const HdResult r = h.run(base, test_plan(nullptr, payload));
        // An empty expected message marks the one case that must succeed.
        EXPECT_EQ(r.ok, c.message.empty());
        EXPECT_EQ(r.message, c.message);
        EXPECT_FALSE(r.manual_download);
        EXPECT_TRUE(h.calls.empty());
    }
}

namespace {

// Where the test disc keeps its stage packs (not the retail disc's layout).
const zr4::texrep::StageLayout kTestLayout{700, 2048, "HD/FIELD/BG"};

// A disc with two small stages in its hidden tree.
fs::path stage_disc(const fs::path& folder) {
    // The picture and palette values are fixed test data; the second cell differs only in its
    // picture, so the two stages are not identical.
    zr4test::CellSpec cell;
    cell.width = 8;
    cell.height = 16;
    for (int i = 0; i < 128; ++i) cell.picture.push_back(static_cast<uint16_t>(i * 0x0301 + 0x0101));
    for (int i = 0; i < 256; ++i) cell.palette.push_back(static_cast<uint16_t>(i * 41 + 1));
    cell.pieces = {{0, 0, 0, 0, 0, 16, 16}};
    zr4test::CellSpec other = cell;
    other.picture.assign(128, 0x0505);
    fs::create_directories(folder / "root");
    zr4test::write_text(folder / "root/SYSTEM.CNF", "BOOT = cdrom:\\SLUS_099.17;1\n");
    std::string error;
    // The stage packs are placed at kTestLayout's hidden_lba, so only a builder given this layout
    // finds them.
    if (!zr4test::make_disc(folder / "root", folder / "game.bin", error, kTestLayout.hidden_lba,
                            {{"FIELD/BG/S1PACK.BIN", zr4test::make_stage_pack({1, 1, 0, {cell}})},
                             {"FIELD/BG/S2PACK.BIN", zr4test::make_stage_pack({1, 1, 0, {other}})}}))
        throw std::runtime_error(error);
    // The cue path beside game.bin.
    return folder / "game.cue";
}

// The upscaler archive holding the fake upscaler program, or a script that
// runs it with the model that waits until it is killed.
std::string fake_upscaler_archive(bool waits) {
    // ZR4_TEST_BINARY_DIR comes from the build, so the helper program is found in the build tree.
    const std::string tool = std::string(ZR4_TEST_BINARY_DIR) + "/tests/support/zr4-fakeupscale";
    const std::vector<uint8_t> binary = zr4test::load(tool);
    // The waiting variant is a script that execs the helper with "-n wait" after the caller's
    // arguments; otherwise the helper binary itself becomes the archive's program.
    const std::string program = waits ? "#!/bin/sh\nexec '" + tool + "' \"$@\" -n wait\n"
                                      : std::string(binary.begin(), binary.end());
    const fs::path tmp = fs::temp_directory_path() / ("zr4-hd-fake-" + std::to_string(getpid()) + ".zip");
    if (!zr4test::make_zip(tmp, {{"realesrgan-ncnn-vulkan-v0.2.0-ubuntu/", "", true},
                                 {"realesrgan-ncnn-vulkan-v0.2.0-ubuntu/" + kExeName, program, false, 0100755}}))
        throw std::runtime_error("cannot build the archive");
    const std::vector<uint8_t> bytes = zr4test::load(tmp);
    fs::remove(tmp);
    return std::string(bytes.begin(), bytes.end());
}

// Points the system's temporary folder at `folder` while it lives.
struct TempFolderOverride {
    explicit TempFolderOverride(const fs::path& folder) {
        // An unset TMPDIR leaves previous empty, so the destructor unsets it again; a TMPDIR that
        // was set to an empty string is also unset.
        if (const char* old = std::getenv("TMPDIR")) previous = old;
        // temp_directory_path reads TMPDIR on POSIX, so both this test's helpers and the processes
        // it starts put their temporary files under folder.
        setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TempFolderOverride() {
        if (previous.empty()) unsetenv("TMPDIR");
        else setenv("TMPDIR", previous.c_str(), 1);
    }
    std::string previous;
};

}  // namespace

TEST(HdInstaller, BuildsTheDiscPackWithTheInstalledUpscaler) {
    const fs::path base = fresh_base("disc-pack");
    const fs::path disc = stage_disc(base / "disc");
    Payload payload;
    payload.files[kArchiveName] = fake_upscaler_archive(false);
    LoopbackServer server(payload.files);
    Harness h;
    h.pack = make_pack_builder(disc, kTestLayout);
    const HdResult result = h.run(base, test_plan(&server, payload));
    ASSERT_TRUE(result.ok) << result.message;
    // The test disc has two stages, so the last progress text is "2 of 2".
    EXPECT_EQ(h.installer->progress().text, "Upscaling backgrounds: 2 of 2");

    std::string error;
    const auto pack = zr4::texrep::TexturePack::open(texture_pack_dir(base, kHdPackName), error);
    ASSERT_NE(pack, nullptr) << error;
    EXPECT_TRUE(fs::is_regular_file(texture_pack_dir(base, kHdPackName) / "manifest.toml"));
    // The pack is named "disc-hd" and holds one entry per stage, two in all.
    EXPECT_EQ(pack->name(), "disc-hd");
    ASSERT_EQ(pack->entries().size(), 2u);
    zr4::texrep::Image picture;
    EXPECT_TRUE(pack->load_image(pack->entries()[0], picture, error)) << error;
    EXPECT_EQ(picture.width, 64);
}

TEST(HdInstaller, CancelWhileTheUpscalerWaitsLeavesNoWorkFolder) {
    const fs::path base = fresh_base("disc-pack-cancel");
    const fs::path disc = stage_disc(base / "disc");
    // The temporary folder is moved into the scratch base so the test can check that the builder
    // leaves nothing in it.
    const fs::path temp = base / "tmp";
    fs::create_directories(temp);
    TempFolderOverride tmp(temp);
    // Everything is downloaded already: no curl runs.
    Payload payload;
    payload.files[kArchiveName] = fake_upscaler_archive(true);
    // Everything is predownloaded, so the run goes straight to unpacking and the pack job.
    predownload(base, payload);

    Harness h;
    h.pack = make_pack_builder(disc, kTestLayout);
    // create without run, so the watcher thread can reach installer before run starts on this
    // thread.
    h.create(base, test_plan(nullptr, payload));
    std::atomic<bool> done{false};
    std::atomic<bool> saw_wait{false};
    std::thread watcher([&] {
        // Cancels once the upscaler has started waiting (or after a minute).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(temp, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec))
                if (it->path().filename() == "waiting") saw_wait = true;
            if (saw_wait) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // done is set once run returns, so a watcher that ends late does not set cancel on an
        // installer that has already finished.
        if (!done) h.installer->cancel = true;
    });
    const HdResult result = h.installer->run();
    done = true;
    watcher.join();
    EXPECT_TRUE(saw_wait);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "Cancelled.");
    EXPECT_TRUE(h.calls.empty());
    // After the cancel the temporary folder is empty: the builder's work folder is removed even
    // when the upscaler is stopped mid-run.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp), fs::directory_iterator()), 0);
    // No manifest is written, so a cancelled build leaves no pack that could be opened.
    EXPECT_FALSE(fs::exists(texture_pack_dir(base, kHdPackName) / "manifest.toml"));
}

TEST(HdInstaller, WithoutABuilderItRunsThePackJobOnItsDisc) {
    // The test disc keeps its stages elsewhere than the retail disc, so the
    // job that the installer starts by itself finds none there.
    const fs::path base = fresh_base("default-builder");
    const Payload payload;
    predownload(base, payload);
    HdInstaller::Options o;
    o.base = base;
    o.disc = stage_disc(base / "disc");
    o.plan = test_plan(nullptr, payload);
    o.os = zr4app::kHostOs;
    o.run_tool = [](const std::vector<std::string>&, std::atomic<bool>&) { return kRunCannotStart; };
    // No build_pack is given, so the installer runs its own pack job on o.disc, which looks for
    // stages where the retail layout keeps them and finds none on the test disc.
    HdInstaller installer(std::move(o));
    const HdResult result = installer.run();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "the disc image has no stage pack files; is it Tolvane (USA)?");
}
