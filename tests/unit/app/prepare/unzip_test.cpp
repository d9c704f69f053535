// Archive unpacking over crafted archives, and the curl command lines and
// exit-code texts.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "app/prepare/download.h"
#include "app/prepare/unzip.h"
#include "tests/unit/app/prepare/zip_fixture.h"

namespace fs = std::filesystem;
using zr4test::ZipEntry;

namespace {

// The scratch folders of this process, removed when it ends.
const fs::path& scratch_root() {
    // The function-local static builds the pid-named folder once, on first call. Its destructor
    // runs at program exit and removes the whole tree. It uses the error_code overload, so a
    // failed removal cannot throw during static destruction.
    static const struct Root {
        fs::path path = fs::temp_directory_path() / ("zr4-unzip-" + std::to_string(getpid()));
        ~Root() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } root;
    return root.path;
}

fs::path fresh_dir(const std::string& name) {
    const fs::path dir = scratch_root() / name;
    // Removing first gives every case an empty folder, even if a name repeats within the run.
    // create_directories then also makes the scratch root on first use.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Every regular file below `root` with its content, by relative path.
std::map<std::string, std::string> files_below(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    // A missing root yields an empty map. That is exactly what cases expecting nothing written
    // compare against.
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (!item.is_regular_file()) continue;
        const std::vector<uint8_t> bytes = zr4test::load(item.path());
        // Keys use the generic form with forward slashes. Nested entries such as models/x.bin
        // therefore compare equal to the expected maps whatever the native separator.
        out[fs::relative(item.path(), root).generic_string()] = std::string(bytes.begin(), bytes.end());
    }
    return out;
}

// make builds the archive and returns false if it could not. error is the exact text extract_zip
// must report. files is the exact set of regular files and contents under the destination
// afterwards.
struct UnzipCase {
    std::string label;
    std::function<bool(const fs::path& archive)> make;
    std::string error;                         // empty: success expected
    std::map<std::string, std::string> files;  // what the destination holds afterwards
};

bool zip_of(const fs::path& p, const std::vector<ZipEntry>& entries) { return zr4test::make_zip(p, entries); }

}  // namespace

TEST(ExtractZip, CraftedArchives) {
    // 5000 bytes give each entry real data that can be damaged, or whose declared size can be
    // rewritten far below or above the actual length.
    const std::string big(5000, 'z');
    const std::vector<UnzipCase> cases = {
        {"empty", [](const fs::path& p) { return zr4test::make_empty_zip(p); }, "", {}},
        {"shared top folder is stripped",
         [](const fs::path& p) {
             return zip_of(p, {{"pack/", "", true}, {"pack/a.exe", "A"}, {"pack/models/x.bin", "X"}});
         },
         "",
         {{"a.exe", "A"}, {"models/x.bin", "X"}}},
        {"single nested file loses its folder", [](const fs::path& p) { return zip_of(p, {{"dir\\file.bin", "F"}}); },
         "", {{"file.bin", "F"}}},
        {"two top folders are kept",
         [](const fs::path& p) { return zip_of(p, {{"a/x", "1"}, {"b/y", "2"}}); }, "", {{"a/x", "1"}, {"b/y", "2"}}},
        {"a top-level file keeps every path",
         [](const fs::path& p) { return zip_of(p, {{"readme.txt", "R"}, {"pack/tool.exe", "T"}}); }, "",
         {{"readme.txt", "R"}, {"pack/tool.exe", "T"}}},
        {"backslashes separate, separator-only names and empty entries",
         [](const fs::path& p) { return zip_of(p, {{"top.txt", "t"}, {"dir\\sub\\file.bin", "F"}, {"\\\\", "?"}, {"nil", ""}}); },
         "", {{"top.txt", "t"}, {"dir/sub/file.bin", "F"}, {"nil", ""}}},
        {"dot components stay inside", [](const fs::path& p) { return zip_of(p, {{"./x", "1"}, {"y", "2"}}); }, "",
         {{"x", "1"}, {"y", "2"}}},
        {"a parent component refuses everything, even as the last entry",
         [](const fs::path& p) { return zip_of(p, {{"good.txt", "g"}, {"tools/../x", "x"}}); },
         "unsafe path in archive: tools/../x", {}},
        {"a name that is the destination itself is refused",
         [](const fs::path& p) { return zip_of(p, {{"good.txt", "g"}, {"a/.", "x"}}); }, "unsafe path in archive: a/.",
         {}},
        {"an oversize entry refuses everything before any allocation",
         [&](const fs::path& p) {
             // state_size rewrites the declared size in both headers to kMaxArchiveEntrySize + 1,
             // while the real data stays 5000 bytes, so only the declared size can cause the
             // refusal. The expected files are empty, so good.txt, listed first, must not be left
             // behind either.
             return zip_of(p, {{"good.txt", "g"}, {"big.bin", big}}) &&
                    zr4test::state_size(p, "big.bin", static_cast<uint32_t>(zr4setup::kMaxArchiveEntrySize + 1));
         },
         "entry too large in archive: big.bin", {}},
        {"a damaged entry",
         [&](const fs::path& p) {
             // The fifth field stores the entry without compression. damage_entry therefore flips
             // four bytes in the middle of the plain data rather than in a deflate stream.
             return zip_of(p, {{"bad.bin", big, false, 0, true}}) && zr4test::damage_entry(p, "bad.bin");
         },
         "cannot unpack bad.bin (damaged archive)", {}},
        {"an entry that inflates to less than it declares, which is never set aside",
         [&](const fs::path& p) {
             // 200u << 20 declares 209,715,200 bytes for 5000 real ones. Under the 32 MiB peak
             // check below, extraction cannot reserve the declared size up front. Only good.txt
             // survives, so the short entry leaves no partial file.
             return zip_of(p, {{"good.txt", "g"}, {"short.bin", big}}) &&
                    zr4test::state_size(p, "short.bin", 200u << 20);
         },
         "cannot unpack short.bin (damaged archive)", {{"good.txt", "g"}}},
        {"an entry that inflates to more than it declares",
         [&](const fs::path& p) {
             // Declaring 100 bytes while 5000 inflate checks the opposite direction. Extraction
             // must stop at the mismatch and drop long.bin, while keeping good.txt.
             return zip_of(p, {{"good.txt", "g"}, {"long.bin", big}}) && zr4test::state_size(p, "long.bin", 100);
         },
         "cannot unpack long.bin (damaged archive)", {{"good.txt", "g"}}},
        {"a damaged entry found after blocks of it were written leaves none of it",
         [&](const fs::path& p) {
             // 300000 stored bytes put the flipped bytes near offset 150000. Earlier parts of
             // bad.bin reach the disk before the damage is met, yet the expected files hold only
             // good.txt.
             return zip_of(p, {{"good.txt", "g"}, {"bad.bin", std::string(300000, 'b'), false, 0, true}}) &&
                    zr4test::damage_entry(p, "bad.bin");
         },
         "cannot unpack bad.bin (damaged archive)", {{"good.txt", "g"}}},
        {"not an archive",
         [](const fs::path& p) { return zr4test::save(p, {'n', 'o', 't', ' ', 'z', 'i', 'p', '!'}); },
         "cannot open the archive", {}},
    };
    // Each case gets its own folder named case<i>, holding in.zip. The destination out does not
    // exist beforehand, so every file found there came from extraction.
    for (size_t i = 0; i < cases.size(); ++i) {
        const UnzipCase& c = cases[i];
        SCOPED_TRACE(c.label);
        const fs::path dir = fresh_dir("case" + std::to_string(i));
        const fs::path archive = dir / "in.zip";
        ASSERT_TRUE(c.make(archive));
        std::string error;
        // ru_maxrss is the process's peak resident size, in kilobytes on Linux. The difference
        // across the call must stay under 32 * 1024 KiB, that is 32 MiB.
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        const bool ok = zr4setup::extract_zip(archive, dir / "out", error);
        getrusage(RUSAGE_SELF, &after);
        // Entries are written as they inflate, whatever size they declare.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "KiB more at the peak";
        // Success and an empty error go together: a case with an expected error must return false,
        // and a success must leave error untouched.
        EXPECT_EQ(ok, c.error.empty());
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(files_below(dir / "out"), c.files);
        // Extraction never removes its input archive, whether it succeeds or fails.
        EXPECT_TRUE(fs::exists(archive));
    }
}

// A missing archive leaves the destination uncreated, so out can only appear after the archive
// opens.
TEST(ExtractZip, MissingArchiveCreatesNothing) {
    const fs::path dir = fresh_dir("missing");
    std::string error;
    EXPECT_FALSE(zr4setup::extract_zip(dir / "none.zip", dir / "out", error));
    EXPECT_EQ(error, "cannot open the archive");
    // Checking existence, not emptiness, shows the destination folder itself is never made before
    // the archive is opened.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(ExtractZip, ExecutableBitsComeFromTheEntryAndLinksBecomePlainFiles) {
    const fs::path dir = fresh_dir("modes");
    // The modes carry the file type in the upper bits: 0100755 is a regular executable, and
    // 0120777 is a symbolic link. The fixture shifts them into the upper half of the external
    // attributes. pack/plain has mode 0 and keeps libzip's defaults. The shared pack/ folder is
    // stripped, as in the cases above.
    ASSERT_TRUE(zr4test::make_zip(dir / "in.zip", {{"pack/tool", "#!/bin/sh\n", false, 0100755},
                                                   {"pack/data", "d", false, 0100644},
                                                   {"pack/link", "tool", false, 0120777},
                                                   {"pack/plain", "p"}}));
    // An executable left from an earlier unpack loses its bits when the new
    // entry has none.
    fs::create_directories(dir / "out");
    // A data file already in out is given the owner execute bit. The extraction must overwrite it
    // and clear that bit, since its entry's mode has none.
    zr4test::save(dir / "out" / "data", {'o'});
    fs::permissions(dir / "out" / "data", fs::perms::owner_exec, fs::perm_options::add);

    std::string error;
    ASSERT_TRUE(zr4setup::extract_zip(dir / "in.zip", dir / "out", error)) << error;
    // fs::status follows links. That is why the link check below uses symlink_status to prove link
    // is a regular file, not a symlink.
    const auto exec = [&](const char* name) {
        return (fs::status(dir / "out" / name).permissions() & fs::perms::owner_exec) != fs::perms::none;
    };
    EXPECT_TRUE(exec("tool"));
    EXPECT_EQ(access((dir / "out" / "tool").c_str(), X_OK), 0);
    EXPECT_FALSE(exec("data"));
    EXPECT_FALSE(exec("plain"));
    // The link entry becomes a plain file whose content is the target text tool, not a link to the
    // extracted tool.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "out" / "link")));
    EXPECT_FALSE(exec("link"));
    // at() throws if link is missing from the map, which fails the test as well.
    EXPECT_EQ(files_below(dir / "out").at("link"), "tool");
}

// Either separator splits. Runs of separators collapse, and leading or trailing ones add no empty
// parts.
TEST(SplitArchivePath, RunsBetweenEitherSeparator) {
    using V = std::vector<std::string>;
    EXPECT_EQ(zr4setup::split_archive_path("a/b\\c"), (V{"a", "b", "c"}));
    EXPECT_EQ(zr4setup::split_archive_path("//a//"), (V{"a"}));
    EXPECT_EQ(zr4setup::split_archive_path("/\\/"), V{});
    EXPECT_EQ(zr4setup::split_archive_path(""), V{});
}

TEST(Curl, CommandLinesAndExitTexts) {
    // The probe runs curl --version with no other flags.
    EXPECT_EQ(zr4setup::curl_probe_args(), (std::vector<std::string>{"curl", "--version"}));
    // The URL argument begins with a dash, and the output path contains a space. Both must come
    // back as single vector elements.
    const std::vector<std::string> args = zr4setup::curl_download_args("-o/etc/passwd", "/tmp/x y.part");
    EXPECT_EQ(args, (std::vector<std::string>{"curl", "--fail", "--location", "--silent", "--show-error", "--retry",
                                              "3", "--connect-timeout", "20", "--output", "/tmp/x y.part", "--",
                                              "-o/etc/passwd"}));

    // Exit codes 35, 51, 58, 60 and 77 all share this one certificate and clock text.
    const std::string tls = "a secure connection could not be established (check the system date and certificates)";
    const std::vector<std::pair<int, std::string>> texts = {
        {0, "ok"},
        {6, "the server name could not be resolved (no internet connection?)"},
        {7, "could not connect to the server"},
        {22, "the server refused the download (HTTP error; the file may have moved)"},
        {23, "the file could not be written (disk full or no permission)"},
        {28, "the connection timed out"},
        {35, tls}, {51, tls}, {58, tls}, {60, tls}, {77, tls},
        {56, "curl failed with exit code 56"},
        {-1, "curl failed with exit code -1"},
    };
    // Codes missing from the table fall back to the generic text with the number, negative values
    // included. The << code names the failing entry.
    for (const auto& [code, text] : texts) EXPECT_EQ(zr4setup::describe_curl_exit(code), text) << code;
}
