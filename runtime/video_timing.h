// The video beam, derived from the CPU cycle count: NTSC/PAL line and frame
// grids, blanking queries and the vblank event.
#pragma once

#include <cstdint>
#include <functional>

namespace zr4 {

class IrqController;
class Scheduler;
class StateIo;

class VideoTiming {
public:
    static constexpr int64_t kCpuUnit = 451584;  // CPU cycles per ratio unit
    static constexpr int64_t kNtscRatio = 715909;  // video clocks per kCpuUnit CPU cycles
    static constexpr int64_t kPalRatio = 709379;
    static constexpr int64_t kNtscLineClocks = 3413;
    static constexpr int64_t kPalLineClocks = 3406;
    static constexpr int64_t kNtscLines = 263;  // per progressive frame
    static constexpr int64_t kPalLines = 314;
    static constexpr int64_t kNtscInterlacedLines = 525;  // per two fields
    static constexpr int64_t kPalInterlacedLines = 625;
    static constexpr int64_t kNtscVblankLine = 240;
    static constexpr int64_t kPalVblankLine = 288;
    static constexpr int64_t kHblankClock = 2560;

    // Schedules the first vblank at construction.
    VideoTiming(Scheduler& scheduler, IrqController& irq);
    VideoTiming(const VideoTiming&) = delete;
    VideoTiming& operator=(const VideoTiming&) = delete;

    // Timing changes; nothing happens when the value is unchanged.
    void set_pal(bool value);
    void set_interlace(bool value);
    // Ignored unless greater than 0 and different.
    void set_dot_divider(int value);

    // Beam queries at a CPU time.
    bool in_hblank(int64_t t) const;
    bool in_vblank(int64_t t) const;
    int64_t next_hblank(int64_t t) const;
    int64_t next_vblank(int64_t t) const;
    uint64_t lines_since_epoch(int64_t t) const;
    uint64_t current_line(int64_t t) const;

    // Conversions between CPU cycles and video clocks of the current mode.
    uint64_t to_video_clocks(uint64_t cycles) const;
    static uint64_t video_clocks(uint64_t cycles, int64_t ratio);
    uint64_t to_cpu_cycles(uint64_t clocks) const;

    // Frame grid in video clocks since the epoch.
    uint64_t frame_start(uint64_t n) const;
    uint64_t frame_index(uint64_t v) const;
    uint64_t vblank_start(uint64_t n) const;

    // Schedules the vblank of frame frames_since_epoch.
    void schedule_vblank();

    // The "VTIM" section. A read refuses times that the saved clock cannot
    // have led to.
    void io(StateIo& io);

    std::function<void(uint64_t frame)> frame_listener;
    std::function<void()> before_change;
    std::function<void()> after_change;
    Scheduler& scheduler;
    IrqController& irq;
    int32_t pal = 0;
    bool interlace = false;
    int32_t dot_divider = 8;
    int64_t epoch = 0;
    uint64_t hblank_base = 0;
    uint64_t frames_since_epoch = 0;
    uint64_t frame_count = 0;
    uint64_t vblank_event = 0;

private:
    int64_t ratio() const;
    int64_t line_clocks() const;
    int64_t frame_lines() const;  // lines per frame, or per two fields when interlaced
    int64_t vblank_line() const;
    uint64_t elapsed(int64_t t) const;
    int64_t at(uint64_t v) const;
    // CPU time of frame n's vblank since the epoch.
    int64_t vblank_time(uint64_t n) const;
    int64_t now() const;
    void on_vblank();
    void change_timing(bool new_pal, bool new_interlace);
    void check_loaded_times() const;
};

}  // namespace zr4
