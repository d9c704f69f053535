#include "disc/iso9660.h"

#include <cstring>

namespace psxdisc {

uint32_t read_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::optional<DirRecord> read_root_directory(Disc& disc) {
    uint8_t pvd[kDataSectorSize];
    if (!disc.read_data_sector(16, pvd)) return std::nullopt;
    if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) return std::nullopt;
    DirRecord root;
    root.lba = read_le32(pvd + 156 + 2);
    root.size = read_le32(pvd + 156 + 10);
    root.is_dir = true;
    return root;
}

std::vector<DirRecord> parse_directory(const std::vector<uint8_t>& extent) {
    std::vector<DirRecord> records;
    const size_t n = extent.size();
    size_t pos = 0;
    while (pos < n) {
        const size_t len = extent[pos];
        if (len == 0) {
            // The rest of this sector holds no records; continue at the start
            // of the next sector. Always strictly forward, so an all-zero
            // sector cannot hold the parse in place.
            pos = (pos / kDataSectorSize + 1) * kDataSectorSize;
            continue;
        }
        if (len < 34) break;
        const size_t rec = pos;
        pos += len;
        if (pos > n) break;
        const size_t id_len = extent[rec + 32];
        if (33 + id_len > len) break;
        const uint8_t* id = extent.data() + rec + 33;
        if (id_len == 1 && (id[0] == 0 || id[0] == 1)) continue;
        DirRecord r;
        r.name.assign(reinterpret_cast<const char*>(id), id_len);
        size_t semi = r.name.find(';');
        if (semi != std::string::npos) r.name.resize(semi);
        // A record without a name would list as a file with an empty path
        // (or a directory whose files start with "/"): it names nothing.
        if (r.name.empty()) continue;
        r.lba = read_le32(extent.data() + rec + 2);
        r.size = read_le32(extent.data() + rec + 10);
        r.is_dir = (extent[rec + 25] & 2) != 0;
        records.push_back(std::move(r));
    }
    return records;
}

namespace {

std::vector<DirRecord> read_directory(Disc& disc, uint32_t lba, uint32_t size) {
    const uint64_t rounded = (static_cast<uint64_t>(size) + kDataSectorSize - 1) / kDataSectorSize * kDataSectorSize;
    if (rounded > UINT32_MAX) return {};
    return parse_directory(disc.read_extent(lba, static_cast<uint32_t>(rounded)));
}

}  // namespace

void walk_directory(Disc& disc, uint32_t lba, uint32_t size, const std::string& prefix,
                    std::set<uint32_t>& visited, std::vector<FileEntry>& out) {
    // Depth first without recursion: each frame is one directory's records
    // and the index of the next record to take.
    struct Frame {
        std::vector<DirRecord> records;
        size_t next = 0;
        std::string prefix;
    };
    if (!visited.insert(lba).second) return;
    std::vector<Frame> stack;
    stack.push_back({read_directory(disc, lba, size), 0, prefix});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next >= top.records.size()) {
            stack.pop_back();
            continue;
        }
        const DirRecord& r = top.records[top.next++];
        if (r.is_dir) {
            if (stack.size() >= static_cast<size_t>(kMaxDirectoryDepth)) continue;
            if (!visited.insert(r.lba).second) continue;
            std::string child_prefix = top.prefix + r.name + "/";
            std::vector<DirRecord> child = read_directory(disc, r.lba, r.size);
            stack.push_back({std::move(child), 0, std::move(child_prefix)});
        } else {
            out.push_back({top.prefix + r.name, r.lba, r.size});
        }
    }
}

std::vector<FileEntry> list_files(Disc& disc, uint32_t lba, uint32_t size, const std::string& prefix) {
    std::set<uint32_t> visited;
    std::vector<FileEntry> out;
    walk_directory(disc, lba, size, prefix, visited, out);
    return out;
}

}  // namespace psxdisc
