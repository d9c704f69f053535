/*
 * Builds raw test disc images. xorriso makes an ISO 9660 image from a folder, and each of its
 * 2048-byte sectors becomes a 2352-byte Mode 2 sector with sync, BCD time header, subheader and
 * EDC. Extra content is then laid over chosen sectors: a directory tree of its own rooted at a
 * given sector, pseudorandom data sectors and XA tone sectors. put_data_sector appends zero
 * sectors whenever a target lies past the end, so these overlays can also extend the image.
 * make_disc runs these steps in order and writes the .bin and a one-track .cue, while TempDir
 * supplies a scratch folder that is deleted with it.
 */
#include "tests/support/disc_maker.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>

#include "disc/disc.h"
#include "tests/support/psx_exe_writer.h"
#include "tests/support/xa_encoder.h"

extern char** environ;

namespace zr4test {

// Spawns argv[0], searched for on PATH, with stdout and stderr both writing into one pipe, and
// reads until the pipe closes. It returns the exit code, or -1 when the pipe, the spawn or the
// wait fails or the child ends by a signal.
int run_program(const std::vector<std::string>& argv, std::string* output) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipefd[2] = {-1, -1};
    if (pipe(pipefd) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed, otherwise read never sees end of file after the child
    // exits.
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    // A failed spawn is reported only after the pipe is drained and both ends are closed.
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    // output is filled only once the child has been reaped, so it stays untouched on the -1 paths
    // above.
    if (output) *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool build_iso(const std::filesystem::path& folder, const std::filesystem::path& iso, std::string& error) {
    std::string out;
    int rc = 0;
    // xorriso has been seen to die of a signal on a busy machine now and then
    // (it reports "UNIX-SIGNAL" and aborts); such a run is tried again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        out.clear();
        std::error_code ignored;
        // A stale image is removed first, so a failed run leaves no old file behind.
        std::filesystem::remove(iso, ignored);
        rc = run_program({"xorriso", "-as", "mkisofs", "-quiet", "-V", "ZR4TEST", "-sysid", "PLAYSTATION", "-o",
                          iso.string(), folder.string()},
                         &out);
        // Only a signal death is retried; success or any other failure stops at once, and after
        // three signal deaths the last output becomes the error.
        if (rc == 0 || out.find("UNIX-SIGNAL") == std::string::npos) break;
    }
    if (rc != 0) {
        error = "xorriso failed: " + out;
        return false;
    }
    return true;
}

// The exit code of xorriso is ignored, so a failed run simply yields no matching lines and an
// empty list.
std::vector<IsoFileReport> xorriso_file_report(const std::filesystem::path& iso) {
    std::string out;
    run_program({"xorriso", "-indev", iso.string(), "-find", "/", "-type", "f", "-exec", "report_lba", "--"}, &out);
    std::vector<IsoFileReport> files;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("File data lba:", 0) != 0) continue;
        // "File data lba:  0 ,  33 ,  2 ,  3000 , '/DATA/B.BIN'"
        unsigned xt = 0, lba = 0, blocks = 0, size = 0;
        // Of the four numbers only lba and size are kept; a line with fewer fields is skipped.
        if (std::sscanf(line.c_str(), "File data lba: %u , %u , %u , %u ,", &xt, &lba, &blocks, &size) != 4) continue;
        size_t q1 = line.find('\''), q2 = line.rfind('\'');
        if (q1 == std::string::npos || q2 <= q1) continue;
        std::string path = line.substr(q1 + 1, q2 - q1 - 1);
        // The leading slash is dropped, so the example above yields DATA/B.BIN.
        if (!path.empty() && path[0] == '/') path.erase(0, 1);
        files.push_back({path, lba, size});
    }
    return files;
}

namespace {

// Reflected CRC step: eight shifts, each XORing in 0xD8018001 when the bit shifted out is 1.
uint32_t edc_table_entry(uint32_t i) {
    uint32_t r = i;
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1) ? 0xD8018001u : 0u);
    return r;
}

uint32_t edc(const uint8_t* p, size_t n) {
    // The table is built once, on the first call.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) t[i] = edc_table_entry(i);
        return t;
    }();
    uint32_t r = 0;
    // Byte-at-a-time CRC starting from 0, with no final XOR.
    for (size_t i = 0; i < n; ++i) r = (r >> 8) ^ table[(r ^ p[i]) & 0xFF];
    return r;
}

}  // namespace

// Layout: sync bytes 0..11, BCD time 12..14, mode 2, the subheader twice at 16..23, user data at
// 24..2071 (zeros when data2048 is null), and the EDC at 2072. Everything after the EDC stays
// zero.
std::vector<uint8_t> raw_sector(uint32_t lba, const uint8_t* data2048, uint8_t submode) {
    std::vector<uint8_t> s(2352, 0);
    s[0] = 0x00;
    for (int i = 1; i <= 10; ++i) s[i] = 0xFF;
    s[11] = 0x00;
    psxdisc::lba_to_bcd_msf(lba, s[12], s[13], s[14]);
    s[15] = 2;
    for (int copy = 0; copy < 2; ++copy) {
        s[16 + copy * 4 + 0] = 0;        // file
        s[16 + copy * 4 + 1] = 0;        // channel
        s[16 + copy * 4 + 2] = submode;  // data
        s[16 + copy * 4 + 3] = 0;        // coding
    }
    if (data2048) std::memcpy(&s[24], data2048, 2048);
    // The EDC covers the subheader and the data, so both must be final before this line.
    put_le32(&s[2072], edc(&s[16], 8 + 2048));
    return s;
}

// A trailing partial sector is zero padded. For example, a 5000-byte image gives (5000+2047)/2048
// = 3 sectors, and the last one takes 5000-4096 = 904 bytes. An empty image gives an empty result.
std::vector<uint8_t> iso_to_raw(const std::vector<uint8_t>& iso) {
    const size_t sectors = (iso.size() + 2047) / 2048;
    std::vector<uint8_t> raw;
    raw.reserve(sectors * 2352);
    std::vector<uint8_t> data(2048);
    for (size_t i = 0; i < sectors; ++i) {
        std::fill(data.begin(), data.end(), 0);
        const size_t take = std::min<size_t>(2048, iso.size() - i * 2048);
        std::memcpy(data.data(), iso.data() + i * 2048, take);
        // The volume descriptors end with a terminator sector at 17 or later;
        // mark descriptor sectors and the last sector as end of record.
        uint8_t submode = 0x08;
        // Bytes 1..3 of a volume descriptor start its standard identifier, so from sector 16 on
        // this marks descriptors; 0x89 below then overrides for the final sector.
        if (i >= 16 && data[1] == 'C' && data[2] == 'D' && data[3] == '0') submode = 0x09;
        if (i + 1 == sectors) submode = 0x89;
        std::vector<uint8_t> s = raw_sector(static_cast<uint32_t>(i), data.data(), submode);
        raw.insert(raw.end(), s.begin(), s.end());
    }
    return raw;
}

// Extent and size are each stored little-endian, then big-endian, and the volume sequence number 1
// is stored in both byte orders at 28 and 31. The date bytes stay zero. For example, "A.BIN;1"
// gives 33+7 = 40 bytes, while an 8-character name gives 41, padded to 42.
std::vector<uint8_t> dir_record(const std::string& identifier, uint32_t lba, uint32_t size, bool is_dir) {
    const size_t n = identifier.size();
    size_t len = 33 + n;
    if (len & 1) ++len;  // records have even length
    std::vector<uint8_t> r(len, 0);
    r[0] = static_cast<uint8_t>(len);
    put_le32(&r[2], lba);
    for (int i = 0; i < 4; ++i) r[6 + i] = static_cast<uint8_t>(lba >> (24 - 8 * i));
    put_le32(&r[10], size);
    for (int i = 0; i < 4; ++i) r[14 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    r[25] = is_dir ? 2 : 0;
    r[28] = 1;  // volume sequence number
    r[31] = 1;
    r[32] = static_cast<uint8_t>(n);
    std::memcpy(&r[33], identifier.data(), n);
    return r;
}

std::vector<uint8_t> get_data_sector(const std::vector<uint8_t>& raw, uint32_t lba) {
    // lba must lie inside raw; nothing is checked.
    return std::vector<uint8_t>(raw.begin() + lba * 2352 + 24, raw.begin() + lba * 2352 + 24 + 2048);
}

// Example: a 20-sector image and lba 22 append sectors 20, 21 and 22 as zeros, and then sector 22
// is rebuilt. The sector is rewritten whole, with raw_sector's default submode.
void put_data_sector(std::vector<uint8_t>& raw, uint32_t lba, const std::vector<uint8_t>& data2048) {
    const size_t need = (static_cast<size_t>(lba) + 1) * 2352;
    if (raw.size() < need) {
        std::vector<uint8_t> zero(2048, 0);
        for (uint32_t s = static_cast<uint32_t>(raw.size() / 2352); s <= lba; ++s) {
            std::vector<uint8_t> sec = raw_sector(s, zero.data());
            raw.insert(raw.end(), sec.begin(), sec.end());
        }
    }
    std::vector<uint8_t> sec = raw_sector(lba, data2048.data());
    std::copy(sec.begin(), sec.end(), raw.begin() + static_cast<size_t>(lba) * 2352);
}

void put_raw_sector(std::vector<uint8_t>& raw, uint32_t lba, const std::vector<uint8_t>& sector) {
    if (raw.size() < (static_cast<size_t>(lba) + 1) * 2352) put_data_sector(raw, lba, std::vector<uint8_t>(2048, 0));
    // The sector is copied verbatim, with no header or EDC rebuilt, so the caller's sector must
    // hold at least 2352 bytes.
    std::copy(sector.begin(), sector.begin() + 2352, raw.begin() + static_cast<std::ptrdiff_t>(lba) * 2352);
}

std::vector<uint8_t> pattern_data(uint32_t lba) {
    std::vector<uint8_t> data(2048);
    // The seed depends only on lba, so a reader can recompute the expected bytes of any sector
    // from its number.
    uint32_t x = lba * 2654435761u + 12345;
    for (uint8_t& b : data) {
        x = x * 1103515245u + 12345;
        // Each byte is bits 16..23 of the next linear congruential state.
        b = static_cast<uint8_t>(x >> 16);
    }
    return data;
}

void place_data_sectors(std::vector<uint8_t>& raw, uint32_t lba, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) put_data_sector(raw, lba + i, pattern_data(lba + i));
}

void place_xa_tone(std::vector<uint8_t>& raw, uint32_t lba, uint32_t count, double hz) {
    // One tone sector serves each group of eight. For example, count 20 gives 3 tone sectors, at
    // lba, lba+8 and lba+16, and the other 17 sectors are the same silent encoding.
    const uint32_t tone_sectors = (count + 7) / 8;
    const std::vector<std::vector<uint8_t>> tone = xa_tone_sectors(0, tone_sectors, hz, 12000.0, true, 1, 0);
    const std::vector<uint8_t> silence = encode_xa_groups({}, {}, true);
    for (uint32_t i = 0; i < count; ++i) {
        std::vector<uint8_t> sector = raw_xa_sector(lba + i, 1, 1, kXaStereo, silence);
        if (i % 8 == 0) {
            sector = tone[i / 8];
            // The header time is set to the position where this sector now lies.
            psxdisc::lba_to_bcd_msf(lba + i, sector[12], sector[13], sector[14]);
        }
        put_raw_sector(raw, lba + i, sector);
    }
}

namespace {

// One folder of a hidden tree: its entries in the order first named.
struct HiddenDir {
    std::string name;
    uint32_t lba = 0;
    // A placeholder only; place_dirs sets the real count before anything is written.
    uint32_t sectors = 1;
    struct Entry {
        HiddenDir* dir = nullptr;          // a sub-folder
        // Exactly one of dir and file is set.
        const HiddenFile* file = nullptr;  // or a file
        std::string name;
        // Used only for files; folders keep their position in dir->lba.
        uint32_t lba = 0;
    };
    std::vector<Entry> entries;
    // Sub-folders live here, and entries point into these objects.
    std::vector<std::unique_ptr<HiddenDir>> owned;

    // A repeated path prefix reuses the same folder; a file entry with the same name doesn't
    // match.
    HiddenDir* child(const std::string& n) {
        for (Entry& e : entries)
            if (e.dir && e.name == n) return e.dir;
        owned.push_back(std::make_unique<HiddenDir>());
        owned.back()->name = n;
        entries.push_back({owned.back().get(), nullptr, n, 0});
        return owned.back().get();
    }
};

// The directory records of a folder laid out in 2048-byte sectors (a record
// never crosses a sector boundary).
std::vector<uint8_t> hidden_extent(const HiddenDir& d, uint32_t parent_lba) {
    std::vector<std::vector<uint8_t>> records;
    // Identifier 0x00 is the folder itself and 0x01 its parent.
    records.push_back(dir_record(std::string(1, '\0'), d.lba, d.sectors * 2048, true));
    records.push_back(dir_record(std::string(1, '\1'), parent_lba, 2048, true));
    for (const HiddenDir::Entry& e : d.entries) {
        if (e.dir)
            records.push_back(dir_record(e.name, e.dir->lba, e.dir->sectors * 2048, true));
        else
            records.push_back(dir_record(e.name + ";1", e.lba, static_cast<uint32_t>(e.file->data.size()), false));
    }
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& r : records) {
        // A record that would cross a boundary starts the next sector instead. For example, with
        // out at 2030 bytes and a 40-byte record, 2030/2048 = 0 but 2069/2048 = 1, so out is
        // padded to 2048 first.
        if (out.size() / 2048 != (out.size() + r.size() - 1) / 2048) out.resize((out.size() / 2048 + 1) * 2048, 0);
        out.insert(out.end(), r.begin(), r.end());
    }
    out.resize((out.size() + 2047) / 2048 * 2048, 0);
    return out;
}

void place_dirs(HiddenDir& d, uint32_t& next, std::vector<HiddenDir*>& order) {
    // Extent size doesn't depend on the positions, so a parent of 0 gives the right sector count
    // before any lba is known.
    d.sectors = static_cast<uint32_t>(hidden_extent(d, 0).size() / 2048);
    d.lba = next;
    next += d.sectors;
    order.push_back(&d);
    // Pre-order: a folder comes before its sub-folders, and all folders come before any file.
    for (HiddenDir::Entry& e : d.entries)
        if (e.dir) place_dirs(*e.dir, next, order);
}

void place_files(HiddenDir& d, uint32_t& next) {
    for (HiddenDir::Entry& e : d.entries) {
        if (e.dir) {
            place_files(*e.dir, next);
        } else {
            e.lba = next;
            // Files are rounded up to whole sectors; an empty file takes 0 sectors and shares its
            // lba with the next one.
            next += static_cast<uint32_t>((e.file->data.size() + 2047) / 2048);
        }
    }
}

void write_dirs(std::vector<uint8_t>& raw, const HiddenDir& d, uint32_t parent_lba) {
    const std::vector<uint8_t> extent = hidden_extent(d, parent_lba);
    for (uint32_t s = 0; s < d.sectors; ++s)
        put_data_sector(raw, d.lba + s, std::vector<uint8_t>(extent.begin() + s * 2048, extent.begin() + (s + 1) * 2048));
    for (const HiddenDir::Entry& e : d.entries) {
        if (e.dir) {
            // Each sub-folder's .. record points at this folder.
            write_dirs(raw, *e.dir, d.lba);
        } else {
            // An empty file writes no sector.
            for (size_t off = 0; off < e.file->data.size(); off += 2048) {
                std::vector<uint8_t> data(2048, 0);
                std::memcpy(data.data(), e.file->data.data() + off, std::min<size_t>(2048, e.file->data.size() - off));
                put_data_sector(raw, e.lba + static_cast<uint32_t>(off / 2048), data);
            }
        }
    }
}

}  // namespace

void add_hidden_tree(std::vector<uint8_t>& raw, uint32_t sector, const std::vector<HiddenFile>& files) {
    HiddenDir root;
    for (const HiddenFile& f : files) {
        HiddenDir* d = &root;
        std::string path = f.name;
        // Each slash steps one folder down, so "A/B/C.BIN" lands as C.BIN inside B inside A.
        for (size_t slash; (slash = path.find('/')) != std::string::npos; path = path.substr(slash + 1))
            d = d->child(path.substr(0, slash));
        // The entry keeps a pointer to f, which is valid only while files is, i.e. during this
        // call; ";1" is added later, when the record is built.
        d->entries.push_back({nullptr, &f, path, 0});
    }
    uint32_t next = sector;
    std::vector<HiddenDir*> order;
    place_dirs(root, next, order);
    place_files(root, next);
    // The root's parent is the root itself.
    write_dirs(raw, root, sector);
}

bool write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // The result reflects the stream state after close, so a failed open, write or flush gives
    // false.
    return static_cast<bool>(out);
}

bool write_text(const std::filesystem::path& path, const std::string& text) {
    return write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string cue_text(const std::string& bin_name, const std::string& mode) {
    return "FILE \"" + bin_name + "\" BINARY\n  TRACK 01 " + mode + "\n    INDEX 01 00:00:00\n";
}

// Extra sectors are applied in list order, after the hidden tree, so a later overlay overwrites an
// earlier one.
bool make_disc(const std::filesystem::path& folder, const std::filesystem::path& bin_path, std::string& error,
               std::optional<uint32_t> hidden_sector, const std::vector<HiddenFile>& hidden_files,
               const std::vector<ExtraSectors>& extra) {
    std::filesystem::path iso = bin_path;
    iso.replace_extension(".iso");
    if (!build_iso(folder, iso, error)) return false;
    std::vector<uint8_t> raw = iso_to_raw(read_bytes(iso));
    std::filesystem::remove(iso);
    if (hidden_sector) add_hidden_tree(raw, *hidden_sector, hidden_files);
    for (const ExtraSectors& e : extra) {
        if (e.kind == ExtraSectors::kData) {
            place_data_sectors(raw, e.lba, e.count);
        } else {
            place_xa_tone(raw, e.lba, e.count, e.hz);
        }
    }
    if (!write_file(bin_path, raw)) {
        error = "cannot write " + bin_path.string();
        return false;
    }
    std::filesystem::path cue = bin_path;
    cue.replace_extension(".cue");
    // The cue names the bin by file name only, so the two files must stay in one folder.
    if (!write_text(cue, cue_text(bin_path.filename().string()))) {
        error = "cannot write " + cue.string();
        return false;
    }
    return true;
}

TempDir::TempDir() {
    std::random_device rd;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (;;) {
        path_ = base / ("zr4test-" + std::to_string(rd()) + std::to_string(rd()));
        // create_directory returns false when the name is taken, so a clash simply draws new
        // random numbers; other errors throw.
        if (std::filesystem::create_directory(path_)) break;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace zr4test
