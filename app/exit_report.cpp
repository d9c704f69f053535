/*
 * Writes the outputs of a finished run and its summary lines through the log sink, then releases
 * the window-side objects it holds by reference. operator() runs write before release, and write
 * closes the audio stream after its own lines, so the audio statistics line comes last. Release
 * leaves the caller's presenter empty and its window pointer null.
 */
#include "app/exit_report.h"

#include <cstdio>

#include "app/audio_out.h"
#include "app/host_input.h"
#include "runtime/bios.h"
#include "runtime/machine.h"

namespace zr4app {

ExitReport::ExitReport(const Options& options, std::unique_ptr<Presenter>& presenter, zr4::Machine& machine,
                       zr4::Bios& bios, SDL_Window*& window, Log log)
    : options(options), presenter(presenter), machine(machine), bios(bios), window(window), log(std::move(log)) {}

void ExitReport::operator()() {
    write();
    release();
}

std::string gpu_summary_line(zr4::Machine& machine) {
    const zr4::GpuStats stats = machine.gpu.stats();
    const zr4::DisplayState& display = machine.gpu.display_state();
    char line[192];
    std::snprintf(line, sizeof line, "gpu: commands=%llu primitives=%llu display=%dx%d enabled=%d",
                  static_cast<unsigned long long>(stats.commands), static_cast<unsigned long long>(stats.primitives),
                  display.width, display.height, display.enabled ? 1 : 0);
    return line;
}

std::string exit_summary_line(zr4::Machine& machine, const zr4::Bios& bios) {
    char line[256];
    std::snprintf(line, sizeof line, "exit: frames=%llu cycles=%lld bios_calls=%llu irqs=%llu lookups=%llu",
                  static_cast<unsigned long long>(machine.video.frame_count),
                  static_cast<long long>(machine.ctx().cycles), static_cast<unsigned long long>(bios.bios_calls),
                  static_cast<unsigned long long>(bios.irqs), static_cast<unsigned long long>(machine.lookups));
    return line;
}

void ExitReport::write() {
    // A dump was asked for, but the presenter never accepted the folder or is gone, so there is
    // nothing to finish.
    if (!options.dump_textures.empty() && (!presenter || !texture_dump_started)) {
        log("texture dump: nothing recorded for " + options.dump_textures);
    } else if (!options.dump_textures.empty()) {
        std::string error;
        if (presenter->finish_texture_dump(error)) {
            log("wrote texture dump to " + options.dump_textures);
        } else {
            log("texture dump failed: " + error);
        }
    }
    if (!options.vram_dump.empty()) {
        RgbaImage image;
        // The whole VRAM is converted at the GPU's fixed VRAM size, not only the displayed area.
        machine.gpu.vram_image(image.pixels);
        image.width = zr4::Gpu::kVramWidth;
        image.height = zr4::Gpu::kVramHeight;
        if (save_capture_bmp(image, options.vram_dump)) {
            log("saved VRAM dump " + options.vram_dump);
        } else {
            log("cannot save VRAM dump " + options.vram_dump + ": " + SDL_GetError());
        }
    }
    log(gpu_summary_line(machine));
    log(exit_summary_line(machine, bios));
    if (audio) audio->close();
}

void ExitReport::release() {
    machine.gpu.set_rasterizer(nullptr);
    // The presenter is destroyed through the caller's own pointer, which stays empty afterwards.
    presenter.reset();
    if (input) input->close_gamepad();
    if (window != nullptr) {
        SDL_DestroyWindow(window);
        // Nulling the caller's pointer keeps a later cleanup from destroying the window again.
        window = nullptr;
    }
}

}  // namespace zr4app
