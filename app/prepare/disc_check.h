// Identifies the user's disc image as the one supported game release.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disc/iso9660.h"

namespace zr4setup {

// The release the program supports: its serial and the SHA-256 of its boot
// executable as 64 lowercase hex digits.
struct DiscIdentity {
    std::string serial;
    std::string sha256;
};

// Result codes of identify_disc.
enum DiscCheckCode : int {
    kDiscSupported = 0,       // right serial and right boot executable
    kDiscMissing = 1,         // the path names no existing file
    kDiscNotRawImage = 2,     // not a raw CD image that can be opened
    kDiscNotPlayStation = 3,  // no file system, SYSTEM.CNF, boot line or readable boot file
    kDiscOtherRegion = 4,     // a PlayStation disc of Europe or Japan
    kDiscOtherGame = 5,       // another game (USA or an unknown region)
    kDiscOtherRevision = 6,   // the right serial with a different boot executable
};

struct DiscCheck {
    int code = kDiscSupported;
    std::string serial;   // as derived from SYSTEM.CNF ("SLUS-09917" form)
    std::string message;  // a whole sentence for the user; empty for code 0
};

// The supported release; one shared instance.
const DiscIdentity& expected_disc();

// Opens the image at `path`, reads SYSTEM.CNF and, for the expected serial,
// hashes the boot executable. Never throws for a bad image and never writes.
DiscCheck identify_disc(const std::filesystem::path& path, const DiscIdentity& expected);

// The boot file name of the first "BOOT" line, upper case, without folders
// and version suffix ("BOOT = cdrom:\SLUS_099.17;1" gives "SLUS_099.17").
std::string boot_file_from_system_cnf(std::string_view text);
// The serial derived from the boot file name ("SLUS_099.17" gives "SLUS-09917").
std::string serial_from_system_cnf(std::string_view text);
// "USA", "Europe" or "Japan" from the serial's first four characters.
std::optional<std::string> region_of_serial(std::string_view serial);
// The first file record whose upper-cased name equals `name`.
std::optional<psxdisc::DirRecord> find_disc_entry(const std::vector<psxdisc::DirRecord>& records,
                                                  std::string_view name);
// Exact comparison of two hex digests (no case folding).
bool digest_matches(std::string_view computed, std::string_view expected);

}  // namespace zr4setup
