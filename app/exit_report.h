// The end of a run: the outputs that are only complete then (a recorded
// texture dump, the VRAM picture), the summary lines that automated runs read
// ("gpu: ...", "exit: ...", "audio: ..."), and the release of the window side
// in order: audio stream, rasterizer hookup, presenter, gamepad, window.
#pragma once

#include <SDL3/SDL.h>

#include <functional>
#include <memory>
#include <string>

#include "app/options.h"
#include "app/video/presenter.h"

namespace zr4 {
class Bios;
class Machine;
}  // namespace zr4

namespace zr4app {

class AudioOut;
namespace input {
class HostInput;
}

class ExitReport {
public:
    using Log = std::function<void(const std::string&)>;

    ExitReport(const Options& options, std::unique_ptr<Presenter>& presenter, zr4::Machine& machine,
               zr4::Bios& bios, SDL_Window*& window, Log log);

    // The whole report, then the release.
    void operator()();
    // The texture dump, the VRAM dump and the summary lines; the audio line
    // comes with the release of the device stream.
    void write();
    // Releases the rasterizer hookup, the presenter, the gamepad and the
    // window, in this order. SDL itself is shut down by the program after the
    // host (and with it the worker thread that may still log) is gone.
    void release();

    // Set once they exist; either may stay empty.
    AudioOut* audio = nullptr;
    input::HostInput* input = nullptr;
    // The presenter accepted the texture dump folder; without it the run
    // recorded nothing and no dump is written.
    bool texture_dump_started = false;

private:
    const Options& options;
    std::unique_ptr<Presenter>& presenter;
    zr4::Machine& machine;
    zr4::Bios& bios;
    SDL_Window*& window;
    Log log;
};

// The "gpu:" and "exit:" summary lines.
std::string gpu_summary_line(zr4::Machine& machine);
std::string exit_summary_line(zr4::Machine& machine, const zr4::Bios& bios);

}  // namespace zr4app
