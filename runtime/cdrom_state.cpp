// The CD-ROM controller's "CDRM" save-state section: one routine for both
// directions. Every count and index read back is checked before it is used.
#include "runtime/cdrom.h"
#include "runtime/state_io.h"

#include <algorithm>
#include <cstdint>

namespace zr4 {

namespace {

// A byte list of at most `limit` bytes: length, then the bytes.
void io_byte_list(StateIo& io, std::vector<uint8_t>& bytes, size_t limit, const char* what) {
    const uint32_t n = io.length(bytes.size(), 1);
    if (io.reading()) {
        if (n > limit) throw StateError(std::string("save state has an invalid CD-ROM ") + what);
        bytes.assign(n, 0);
    }
    io.bytes(bytes.data(), bytes.size());
}

// An 8-bit value saved in 32 bits; only the low byte is taken back.
void io_u8_as_u32(StateIo& io, uint8_t& value) {
    uint32_t wide = value;
    io.u32(wide);
    value = static_cast<uint8_t>(wide);
}

void fail(const char* what) { throw StateError(std::string("save state has an invalid CD-ROM ") + what); }

// Sector numbers the drive can reach. Setloc aims from 00:00:00, 150 sectors
// before the first sector of the data, to 99:59:74; reading moves on sector
// by sector up to the disc's sector count, a 32-bit number, and a seek only
// ends on a sector of the disc. Keeping loaded positions in these ranges
// keeps the seek-time and position arithmetic far from overflow.
constexpr int64_t kFirstTarget = -150;
constexpr int64_t kLastTarget = 99 * 4500 + 59 * 75 + 74 - 150;
constexpr int64_t kSectorCountLimit = UINT32_MAX;

bool within(int64_t value, int64_t lowest, int64_t highest) { return value >= lowest && value <= highest; }

// How far ahead of the clock the drive plans. A delayed answer comes at most
// the longest of the delays that defer() is given, a seek's among them; the
// next sector at most the longest seek, the spin-up and one sector at the
// slower speed after a read starts.
constexpr int64_t kLongestSeek = Cdrom::seek_cycles(0, Cdrom::kSeekFarthest);
constexpr int64_t kLongestDeferral =
    std::max({Cdrom::kFirstResponseDelay, Cdrom::kNoDiscDelay, Cdrom::kMotorOnDelay, Cdrom::kStopDelay,
              Cdrom::kStopStillDelay, Cdrom::kPauseSingleDelay, Cdrom::kPauseDoubleDelay, Cdrom::kPauseStillDelay,
              Cdrom::kInitDelay, Cdrom::kSessionDelay, Cdrom::kIdDelay, Cdrom::kTocDelay, kLongestSeek});
constexpr int64_t kLongestSectorWait =
    kLongestSeek + Cdrom::kSpinUpDelay + std::max(Cdrom::kSinglePeriod, Cdrom::kDoublePeriod);

}  // namespace

void Cdrom::io(StateIo& io) {
    StateSection section(io, "CDRM", 1, 1);
    io.u8(index);
    io.u8(irq_enable);
    io.u8(irq_flag);
    io.flag(irq_line);
    io.flag(busy);
    io.u8(request);
    io_byte_list(io, params, kFifoBytes, "parameter FIFO");
    io.bytes(response.data(), response.size());
    io.u8(response_count);
    io.u8(response_read);
    if (io.reading()) {
        if (index > 3) fail("register index");
        if (response_count > kFifoBytes || response_read > response_count) fail("response FIFO");
    }

    const uint32_t queued = io.length(queue.size(), 6);
    if (io.reading()) queue.assign(queued, Response{});
    for (Response& r : queue) {
        io.u8(r.type);
        io_byte_list(io, r.bytes, kFifoBytes, "queued response");
        io.flag(r.clears_busy);
    }

    io.bytes(data_fifo.data(), data_fifo.size());
    io.u32(data_size);
    io.u32(data_read);
    if (io.reading() && (data_size > kSectorBytes || data_read > data_size)) fail("data FIFO");
    io.bytes(sector_buffer.data(), sector_buffer.size());
    io.flag(sector_ready);
    io.bytes(volume.data(), volume.size());
    io.bytes(pending_volume.data(), pending_volume.size());
    io.flag(adpcm_mute);
    io.flag(mute);
    io.u8(sound_map_data);
    io.u8(sound_map_coding);
    io_u8_as_u32(io, drive_state);
    if (io.reading() && drive_state > kPlaying) fail("drive state");
    io.flag(playing);
    io.flag(motor_on);
    io.flag(shell_open);
    io.u8(mode);
    io.u8(filter_file);
    io.u8(filter_channel);
    io.i64(next_sector);
    io.i64(position);
    io.flag(seek_pending);
    io.i64(seek_target);
    if (io.reading()) {
        if (!within(seek_target, kFirstTarget, kLastTarget)) fail("seek target");
        if (!within(next_sector, kFirstTarget, kSectorCountLimit)) fail("next sector");
        if (!within(position, 0, kSectorCountLimit - 1)) fail("drive position");
    }
    io.flag(header_valid);
    io.bytes(header.data(), header.size());
    io.u64(dropped_sectors);
    io.u64(next_deferred_id);

    // The scheduler section has already dropped every pending event, and
    // other devices may have restored theirs under ids that ours once had:
    // the old list is forgotten, never cancelled.
    if (io.reading()) deferred.clear();
    const uint32_t actions = io.length(deferred.size(), 4 + 1 + 8 + 4 + 8 + 1);
    if (io.reading()) deferred.assign(actions, Deferred{});
    for (Deferred& action : deferred) {
        io_u8_as_u32(io, action.kind);
        io.u8(action.argument);
        io.i64(action.value);
        if (io.reading() && action.kind == kSeekDone && !within(action.value, 0, kSectorCountLimit - 1))
            fail("seek destination");
        io_byte_list(io, action.parameters, kFifoBytes, "delayed command");
        io.u64(action.id);
        const uint64_t id = action.id;
        scheduler.io_event(io, action.event, [this, id] { return deferred_callback(id); });
        // A delayed answer without its event would never come.
        if (io.reading() && (action.event == 0 || !scheduler.at_most_ahead(action.event, kLongestDeferral)))
            fail("delayed command time");
    }
    scheduler.io_event(io, flush_event, [this] { return flush_callback(); });
    scheduler.io_event(io, sector_event, [this] { return sector_callback(); });
    if (io.reading()) {
        if (!scheduler.at_most_ahead(flush_event, kFlushDelay)) fail("response time");
        if (!scheduler.at_most_ahead(sector_event, kLongestSectorWait)) fail("sector time");
    }
}

}  // namespace zr4
