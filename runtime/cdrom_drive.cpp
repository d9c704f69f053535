// CD-ROM drive: seek timing, the sector timer, XA routing and the data path
// from a delivered sector to the data FIFO and DMA channel 3.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/cdrom.h"
#include "disc/disc_views.h"

namespace zr4 {

void Cdrom::start_reading(bool play) {
    // A running read (or play) of the same kind goes on untouched.
    if (!seek_pending && scheduler.time_of(sector_event) != INT64_MAX && playing == play) return;
    scheduler.cancel(sector_event);
    int64_t delay = 0;
    if (seek_pending) {
        delay = seek_cycles(position, seek_target);
        next_sector = seek_target;
        seek_pending = false;
    }
    if (!motor_on) {
        motor_on = true;
        delay += kSpinUpDelay;
    }
    playing = play;
    drive_state = kSeeking;
    sector_event = scheduler.schedule(now() + delay + sector_period(), sector_callback());
}

void Cdrom::cancel_read() {
    scheduler.cancel(sector_event);
    sector_event = 0;
    drive_state = kIdle;
}

// Reads sector `lba` into the read buffer and keeps its header for GetlocL;
// false, with the header left as it was, when the sector cannot be read.
bool Cdrom::fetch_sector(int64_t lba) {
    if (lba < 0 || lba >= static_cast<int64_t>(disc_sectors()) ||
        !source->read_sector(static_cast<uint32_t>(lba), read_buffer.data()))
        return false;
    header_valid = true;
    std::copy_n(read_buffer.begin() + 12, header.size(), header.begin());
    return true;
}

Scheduler::Callback Cdrom::sector_callback() {
    return [this](int64_t time) { on_sector(time); };
}

void Cdrom::on_sector(int64_t time) {
    sector_event = 0;
    drive_state = playing ? kPlaying : kReading;
    if (next_sector >= static_cast<int64_t>(disc_sectors())) {
        read_failed(kIntDataEnd, 0);
        return;
    }
    if (!fetch_sector(next_sector)) {
        read_failed(kIntError, 0x04);
        return;
    }
    position = next_sector;
    ++next_sector;
    // The next sector is timed from this one, not from when the event ran.
    sector_event = scheduler.schedule(time + sector_period(), sector_callback());
    if (playing) return;  // CD-DA moves the position and makes no sound
    if (route_xa(read_buffer.data())) return;
    if (irq_flag != 0 || !queue.empty()) {
        ++dropped_sectors;
        return;
    }
    sector_buffer = read_buffer;
    sector_ready = true;
    respond(kIntData, {stat()}, false);
}

bool Cdrom::route_xa(const uint8_t* sector) {
    if ((mode & 0x40) == 0 || sector[15] != 2 || (sector[18] & 0x44) != 0x44) return false;
    const bool passes = (mode & 0x08) == 0 || (sector[16] == filter_file && sector[17] == filter_channel);
    if (passes && xa_sink != nullptr) xa_sink->push_sector(sector);
    return true;
}

void Cdrom::read_failed(uint8_t type, uint8_t code) {
    std::vector<uint8_t> bytes{stat()};
    if (type == kIntError) {
        bytes[0] |= 0x01;
        bytes.push_back(code);
    }
    drive_state = kIdle;
    respond(type, std::move(bytes), false);
}

void Cdrom::load_data_fifo() {
    data_size = data_read = 0;
    if (!sector_ready) return;
    if (mode & 0x20) {
        std::memcpy(data_fifo.data(), sector_buffer.data() + 12, 2340);
        data_size = 2340;
    } else {
        std::memcpy(data_fifo.data(), sector_buffer.data() + 24, 2048);
        data_size = 2048;
    }
}

uint8_t Cdrom::pop_data_byte() { return data_read < data_size ? data_fifo[data_read++] : 0; }

void Cdrom::read(std::span<uint32_t> words) {
    // Words past the end of the data FIFO read as 0.
    size_t k = 0;
    for (; k < words.size() && data_read < data_size; ++k) {
        uint32_t word = 0;
        for (int i = 0; i < 4; ++i) word |= static_cast<uint32_t>(pop_data_byte()) << (8 * i);
        words[k] = word;
    }
    std::fill(words.begin() + static_cast<ptrdiff_t>(k), words.end(), 0u);
}

}  // namespace zr4
