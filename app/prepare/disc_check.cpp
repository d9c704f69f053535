/*
 * Decides whether a disc image is the supported release, step by step. It opens the image, reads
 * the root directory and finds SYSTEM.CNF there, then derives the serial from its BOOT line. Only
 * for the expected serial does it hash the boot executable and compare the result with the
 * expected digest. Each failed step returns a DiscCheck with its code, the serial once known, and
 * a sentence for the user. The SYSTEM.CNF helpers fold only ASCII letters, and the serial and
 * boot-file lookups share them.
 */
#include "app/prepare/disc_check.h"

#include <system_error>

#include "app/prepare/sha256.h"
#include "disc/disc.h"

namespace zr4setup {

namespace {

// PLACEHOLDER VALUE: the SHA-256 of the retail boot executable "SLUS_099.17"
// of the supported release. That disc is not at hand here, so this is a
// stand-in that no real executable matches; it is kept in this one place and
// also feeds the build id.
constexpr const char* kRetailBootSha256 = "0000000000000000000000000000000000000000000000000000000000000000";
// Compared with the serial derived from SYSTEM.CNF, which has '-' in place of '_' and no dot.
constexpr const char* kSupportedSerial = "SLUS-09917";

// ASCII-only folding, so results never depend on the C locale.
char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Upper case with every white-space character removed.
std::string squeeze_upper(std::string_view s) {
    // Blanks inside the text are dropped too, so "B O O T" and "BOOT " both become "BOOT".
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (!is_space(c)) out.push_back(ascii_upper(c));
    }
    return out;
}

// A view over the bytes without copying; it stays valid only while the vector lives.
std::string_view as_text(const std::vector<uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

DiscCheck result(int code, std::string serial, std::string message) {
    DiscCheck c;
    c.code = code;
    c.serial = std::move(serial);
    c.message = std::move(message);
    return c;
}

}  // namespace

// Built on the first call and shared by every later caller.
const DiscIdentity& expected_disc() {
    static const DiscIdentity identity{kSupportedSerial, kRetailBootSha256};
    return identity;
}

std::string boot_file_from_system_cnf(std::string_view text) {
    size_t pos = 0;
    // pos <= size lets a last line without a line ending be read. "\r\n" yields an empty line in
    // between, which has no '=' and is skipped.
    while (pos <= text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // After folding, the key must be exactly BOOT, so a BOOT2 line does not match.
        if (squeeze_upper(line.substr(0, eq)) != "BOOT") continue;

        std::string_view value = line.substr(eq + 1);
        // Only the part after the last '\', ':' or '/' is kept; a value with no folder passes
        // through unchanged.
        const size_t sep = value.find_last_of("\\:/");
        if (sep != std::string_view::npos) value = value.substr(sep + 1);
        const size_t semi = value.find(';');
        if (semi != std::string_view::npos) value = value.substr(0, semi);
        // Only the first BOOT line counts; later ones are never read.
        return squeeze_upper(value);
    }
    return {};
}

std::string serial_from_system_cnf(std::string_view text) {
    const std::string boot = boot_file_from_system_cnf(text);
    std::string serial;
    serial.reserve(boot.size());
    // Dots are dropped and underscores become dashes, so "ABCD_123.45" turns into "ABCD-12345".
    for (char c : boot) {
        if (c == '.') continue;
        serial.push_back(c == '_' ? '-' : c);
    }
    return serial;
}

std::optional<std::string> region_of_serial(std::string_view serial) {
    // At least four characters are needed; shorter serials have no region.
    if (serial.size() <= 3) return std::nullopt;
    std::string prefix;
    for (char c : serial.substr(0, 4)) prefix.push_back(ascii_upper(c));
    if (prefix == "SLUS" || prefix == "SCUS") return "USA";
    if (prefix == "SLES" || prefix == "SCES") return "Europe";
    if (prefix == "SLPS" || prefix == "SLPM" || prefix == "SCPS" || prefix == "SCPM" || prefix == "PAPX") {
        return "Japan";
    }
    return std::nullopt;
}

std::optional<psxdisc::DirRecord> find_disc_entry(const std::vector<psxdisc::DirRecord>& records,
                                                  std::string_view name) {
    // Directories are skipped, and only names of equal length are compared. Only the record side
    // is folded, so `name` must already be upper case.
    for (const psxdisc::DirRecord& r : records) {
        if (r.is_dir) continue;
        if (r.name.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i) same = ascii_upper(r.name[i]) == name[i];
        if (same) return r;
    }
    return std::nullopt;
}

bool digest_matches(std::string_view computed, std::string_view expected) {
    return computed == expected;
}

DiscCheck identify_disc(const std::filesystem::path& path, const DiscIdentity& expected) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    // A failed status call, a missing path and a folder all count as missing.
    if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) {
        return result(kDiscMissing, {}, "That file does not exist.");
    }

    // Only regular files are opened, and a cue sheet is a few lines: a FIFO
    // or device (also one named *.cue) would block the reader or never end.
    constexpr uintmax_t kMaxCueSheet = 64 * 1024;
    const std::string ext = path.extension().string();
    const bool cue = ext == ".cue" || ext == ".CUE";
    std::optional<psxdisc::Disc> disc;
    if (std::filesystem::is_regular_file(st)) {
        const uintmax_t size = std::filesystem::file_size(path, ec);
        // A cue sheet over 64 KiB is not opened, while other regular files are opened at any size.
        // A failed size query or a non-regular file leaves disc empty and gives the not-raw
        // message.
        if (!ec && (!cue || size <= kMaxCueSheet)) disc = psxdisc::Disc::open(path);
    }
    if (!disc) {
        return result(kDiscNotRawImage, {},
                      "This is not a raw CD image. Choose the .cue (or the .bin it points to) of a MODE2/2352 "
                      "dump; cooked 2048-byte .iso files cannot be used.");
    }

    const std::optional<psxdisc::DirRecord> root = psxdisc::read_root_directory(*disc);
    if (!root) {
        return result(kDiscNotPlayStation, {},
                      "This image has no readable CD file system, so it is not a PlayStation game disc.");
    }
    // The root directory is read once, and SYSTEM.CNF and the boot file are both looked up in it,
    // so a boot file inside a folder is reported missing.
    const std::vector<psxdisc::DirRecord> records = psxdisc::parse_directory(disc->read_extent(root->lba, root->size));
    const std::optional<psxdisc::DirRecord> cnf = find_disc_entry(records, "SYSTEM.CNF");
    if (!cnf) {
        return result(kDiscNotPlayStation, {}, "This image has no SYSTEM.CNF, so it is not a PlayStation game disc.");
    }

    const std::vector<uint8_t> cnf_bytes = disc->read_extent(cnf->lba, cnf->size);
    const std::string serial = serial_from_system_cnf(as_text(cnf_bytes));
    // An empty serial means there is no BOOT line, or its value folds to nothing.
    if (serial.empty()) {
        return result(kDiscNotPlayStation, {}, "SYSTEM.CNF names no boot file, so this is not a PlayStation game disc.");
    }

    // Only the supported serial is hashed; any other serial is sorted by region without reading
    // its executable.
    if (serial == expected.serial) {
        // The boot name is derived again from the same bytes, because the serial has lost its '_'
        // and '.'.
        const std::optional<psxdisc::DirRecord> boot = find_disc_entry(records, boot_file_from_system_cnf(as_text(cnf_bytes)));
        if (!boot) {
            return result(kDiscNotPlayStation, serial, "The boot executable named in SYSTEM.CNF is missing from the image.");
        }
        const std::vector<uint8_t> exe = disc->read_extent(boot->lba, boot->size);
        // A read shorter than the record's size is reported here instead of hashing a partial
        // file.
        if (exe.size() != boot->size) {
            return result(kDiscNotPlayStation, serial, "The image is truncated: the boot executable cannot be read.");
        }
        if (digest_matches(sha256_hex(std::span<const uint8_t>(exe)), expected.sha256)) {
            return result(kDiscSupported, serial, {});
        }
        return result(kDiscOtherRevision, serial,
                      "The serial matches, but the game executable differs from the retail USA release (a bad "
                      "dump, a patched copy or another revision).");
    }

    const std::string wanted = "Tolvane (USA), serial " + expected.serial;
    const std::optional<std::string> region = region_of_serial(serial);
    // An unknown prefix counts as another game rather than another region, as does any other USA
    // serial.
    if (!region || *region == "USA") {
        return result(kDiscOtherGame, serial, "This disc has serial " + serial + ", which is not Tolvane. Choose " + wanted + ".");
    }
    return result(kDiscOtherRegion, serial,
                  "This is a " + *region + " disc (" + serial + "). Only the USA release is supported: " + wanted + ".");
}

}  // namespace zr4setup
