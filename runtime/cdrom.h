// The CD-ROM controller and drive. The controller is the four-byte register
// window at 0x1F801800 (bank index, parameter, response and data FIFOs,
// interrupt enable and flags, CD-audio volumes) and the command engine that
// answers drive commands with a first and, for slow commands, a second
// response. The drive seeks and reads one raw 2352-byte sector per sector
// period from a SectorSource, delivers data sectors with interrupt 1 through
// the data FIFO (byte reads or DMA channel 3) and hands XA-ADPCM audio
// sectors to an XaSink.
//
// cdrom.cpp: registers, responses and commands; cdrom_drive.cpp: seeking,
// the sector timer and the data path; cdrom_state.cpp: the "CDRM" section.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <span>
#include <vector>

#include "runtime/dma.h"
#include "runtime/scheduler.h"

namespace zr4 {

class Bus;
class IrqController;
class StateIo;
struct SectorSource;

// Receives raw 2352-byte XA audio sectors from the drive.
class XaSink {
public:
    virtual ~XaSink() = default;
    virtual void push_sector(const uint8_t* sector) = 0;
};

class Cdrom : public DmaDevice {
public:
    static constexpr uint32_t kBase = 0x1F801800;
    static constexpr uint32_t kSize = 4;
    static constexpr int kDmaChannel = 3;
    static constexpr size_t kSectorBytes = 2352;
    static constexpr size_t kFifoBytes = 16;

    // Command timings in CPU cycles: from a command byte to its first
    // response, and from a response's acknowledgement to the next queued one.
    static constexpr int64_t kFirstResponseDelay = 4000;
    static constexpr int64_t kFlushDelay = 1000;
    // Second responses, timed from the command's first response.
    static constexpr int64_t kNoDiscDelay = 1000;          // a command that needs a disc, without one
    static constexpr int64_t kMotorOnDelay = 4000000;      // MotorOn
    static constexpr int64_t kStopDelay = 5000000;         // Stop, motor running
    static constexpr int64_t kStopStillDelay = 7000;       // Stop, motor already still
    static constexpr int64_t kPauseSingleDelay = 2100000;  // Pause of a moving drive, single speed
    static constexpr int64_t kPauseDoubleDelay = 1100000;  // Pause of a moving drive, double speed
    static constexpr int64_t kPauseStillDelay = 7000;      // Pause of an idle drive
    static constexpr int64_t kInitDelay = 80000;           // Init
    static constexpr int64_t kSessionDelay = 100000;       // SetSession
    static constexpr int64_t kIdDelay = 20000;             // GetID
    static constexpr int64_t kTocDelay = 4000000;          // ReadTOC
    // Seeks: a fixed part, then a time per sector of distance up to a
    // farthest distance, beyond which a seek takes no longer.
    static constexpr int64_t kSeekBase = 200000;
    static constexpr int64_t kSeekPerSector = 24;
    static constexpr int64_t kSeekFarthest = 250000;
    static constexpr int64_t kSinglePeriod = 0x6E400;  // 75 sectors per second
    static constexpr int64_t kDoublePeriod = 0x37200;  // 150 sectors per second
    static constexpr int64_t kSpinUpDelay = 1000000;

    // CPU cycles a seek between two sectors takes.
    static constexpr int64_t seek_cycles(int64_t from, int64_t to) {
        const int64_t distance = from > to ? from - to : to - from;
        return kSeekBase + kSeekPerSector * std::min(distance, kSeekFarthest);
    }

    // Interrupt types.
    static constexpr uint8_t kIntData = 1;
    static constexpr uint8_t kIntComplete = 2;
    static constexpr uint8_t kIntAcknowledge = 3;
    static constexpr uint8_t kIntDataEnd = 4;
    static constexpr uint8_t kIntError = 5;

    enum DriveState : uint8_t { kIdle = 0, kSeeking = 1, kReading = 2, kPlaying = 3 };

    // What a delayed action does when its event fires.
    enum DeferredKind : uint8_t {
        kRunCommand = 0,
        kComplete = 1,
        kError = 2,
        kMotorOn = 3,
        kMotorOff = 4,
        kInitDone = 5,
        kSeekDone = 6,
        kIdMissing = 7,
        kIdLicensed = 8,
    };

    struct Response {
        uint8_t type = 0;
        std::vector<uint8_t> bytes;
        bool clears_busy = false;
    };

    struct Deferred {
        uint8_t kind = 0;
        uint8_t argument = 0;  // command byte (kind 0), error code (kind 2) or seek command (kind 6)
        int64_t value = 0;     // target sector (kind 6)
        std::vector<uint8_t> parameters;
        uint64_t id = 0;
        uint64_t event = 0;
    };

    Cdrom(Bus& bus, Scheduler& scheduler, IrqController& irq, Dma& dma);
    ~Cdrom() override = default;
    Cdrom(const Cdrom&) = delete;
    Cdrom& operator=(const Cdrom&) = delete;

    // Attaches a disc (null = none) without taking ownership; stops a read.
    void set_disc(SectorSource* source);
    uint32_t disc_sectors() const;

    // Bus handlers: offset 0-3, size 1, 2 or 4.
    uint32_t read_register(uint32_t offset, int size);
    void write_register(uint32_t offset, uint32_t value, int size);

    // DMA channel 3: four data-FIFO bytes per word, little-endian.
    void read(std::span<uint32_t> words) override;
    int word_cycles(int channel) override;

    // The "CDRM" section.
    void io(StateIo& io);

    // --- Controller (cdrom.cpp) ---
    uint8_t stat() const;
    void update_irq();
    void respond(uint8_t type, std::vector<uint8_t> bytes, bool clears_busy);
    void deliver_response(Response& response);
    void acknowledge(uint8_t value);
    void schedule_flush();
    Scheduler::Callback flush_callback();
    void write_command(uint8_t command);
    void defer(int64_t delay, uint8_t kind, uint8_t argument = 0, int64_t value = 0,
               std::vector<uint8_t> parameters = {});
    Scheduler::Callback deferred_callback(uint64_t id);
    void fire_deferred(const Deferred& action);
    void execute(uint8_t command, const std::vector<uint8_t>& parameters);
    void first_response(uint8_t status, std::initializer_list<uint8_t> extra = {});
    void error_response(uint8_t status, uint8_t code);

    // --- Drive and data path (cdrom_drive.cpp) ---
    int64_t sector_period() const { return (mode & 0x80) ? kDoublePeriod : kSinglePeriod; }
    void start_reading(bool play);
    void cancel_read();
    bool fetch_sector(int64_t lba);
    Scheduler::Callback sector_callback();
    void on_sector(int64_t time);
    bool route_xa(const uint8_t* sector);
    void read_failed(uint8_t type, uint8_t code);
    void load_data_fifo();
    uint8_t pop_data_byte();

    int64_t now() const;

    Scheduler& scheduler;
    IrqController& irq;
    SectorSource* source = nullptr;
    XaSink* xa_sink = nullptr;

    // Host interface.
    uint8_t index = 0;
    uint8_t irq_enable = 0;
    uint8_t irq_flag = 0;
    bool irq_line = false;
    bool busy = false;
    uint8_t request = 0;
    std::vector<uint8_t> params;
    std::array<uint8_t, kFifoBytes> response{};
    uint8_t response_count = 0;
    uint8_t response_read = 0;
    std::deque<Response> queue;
    uint64_t flush_event = 0;
    std::vector<Deferred> deferred;
    uint64_t next_deferred_id = 0;
    std::array<uint8_t, 4> volume{0x80, 0, 0, 0x80};  // L->L, L->R, R->L, R->R
    std::array<uint8_t, 4> pending_volume{0x80, 0, 0, 0x80};
    bool adpcm_mute = false;
    bool mute = false;
    uint8_t sound_map_data = 0;
    uint8_t sound_map_coding = 0;

    // Drive.
    uint8_t drive_state = kIdle;
    bool playing = false;
    bool motor_on = false;
    bool shell_open = false;
    uint8_t mode = 0;
    uint8_t filter_file = 0;
    uint8_t filter_channel = 0;
    int64_t next_sector = 0;
    int64_t position = 0;
    bool seek_pending = false;
    int64_t seek_target = 0;
    bool header_valid = false;
    std::array<uint8_t, 8> header{};
    uint64_t sector_event = 0;
    std::array<uint8_t, kSectorBytes> data_fifo{};
    uint32_t data_size = 0;
    uint32_t data_read = 0;
    std::array<uint8_t, kSectorBytes> sector_buffer{};
    bool sector_ready = false;
    std::array<uint8_t, kSectorBytes> read_buffer{};
    uint64_t dropped_sectors = 0;

private:
    void reset();
    uint8_t read_byte(uint32_t offset);
    void write_byte(uint32_t offset, uint8_t value);
};

}  // namespace zr4
