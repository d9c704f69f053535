// zr4-hostrun: runs a game module on a disc image without a window, for tests.
//
//   zr4-hostrun DISC MODULE [--frames N] [--memcard FILE] [--trace-io LO:HI] [--trace-bios]
//               [--user-data DIR] [--save-at K FILE]... [--load FILE] [--load-at K FILE]...
//               [--press BUTTON@FRAME[+FRAMES]]... [--wav FILE] [--vram-dump PATH] [--screenshot PATH]
//               [--count-calls ADDR] [--ingame] [--setting KEY=VALUE]...
//               [--stages PATH] [--texture-pack DIR] [--dump-textures DIR] [--gpu-trace FILE]
//
// Creates the host, runs it and prints every host log line and every line of
// guest console text ("[game] ..."), then the frames run, the final cycle
// count, how much faster than the console the run went ("speed: 48.2x the
// console (20.805 emulated s in 0.432 s)": the cycles the run added at
// 33 868 800 per second, over the wall time of the run alone, without
// start-up), the GPU's counts and display ("gpu: commands=N primitives=N
// display=WxH enabled=0|1"), the run's status and message.
// --vram-dump PATH writes the whole VRAM as a 1024 x 512 BMP after the run
// ("saved VRAM dump PATH"); --screenshot PATH writes the displayed picture as
// a BMP after the run ("saved screenshot PATH"; black while the display is
// off).
// --frames N stops the run after N frames; --memcard FILE puts the card file
// FILE into slot 1 (created when missing; without it no card is inserted, so
// the tool never touches the user-data folder); --trace-io LO:HI traces the
// I/O accesses of the physical window [LO, HI) (hexadecimal).
// --user-data DIR makes DIR the APPDATA folder of the process, so the host's
// user-data folder (with "cache/disc.index") is DIR/ZR4Recomp; only then is
// the host's worker started (it builds or loads the disc index), so that
// without it the tool never touches the real user-data folder.
// --save-at K FILE asks for an asynchronous save when the frame number reaches
// K (the guest's frame count, which a load moves back) and writes FILE from
// the completion; the run does not end (not even at the --frames limit)
// before every requested save has been captured, and at the limit it waits
// for the worker to complete the captured ones. It needs --user-data. Prints
// "saved: FILE" or "save failed: ...".
// --load FILE loads a state before the run starts ("loaded: FILE", or
// "load failed: ..." and exit code 3); --load-at K FILE loads one while the
// game runs, once the frame number reaches K ("loaded: FILE" or "load failed:
// ...", after which the game goes on); the run does not end before it answered.
// --press BUTTON@FRAME[+FRAMES] holds a button of the controller in port 1
// (always plugged in) for FRAMES frames (6 when not given) from frame FRAME
// on; BUTTON is one of UP DOWN LEFT RIGHT CROSS CIRCLE SQUARE TRIANGLE START
// SELECT L1 R1 L2 R2.
// --wav FILE drains the SPU's output ring after every frame, as the audio
// output would, into FILE (16-bit stereo at 44100 Hz) and prints
// "wav: FILE frames=N" at the end.
// --count-calls ADDR (hexadecimal) overrides the game function at ADDR with
// one that counts its calls and tail-calls the game's own function, and
// prints "calls 0xADDRESS: N" (eight upper-case digits) at the end. Only calls
// that go through the runtime lookup reach it.
// --ingame installs the program's in-game layer (settings page, gameplay
// options and voice groups) over a settings store whose record starts at the
// defaults and takes every --setting KEY=VALUE (keys and values as in
// "settings.toml"). The page's changes reach the store after every frame (no
// monitors are listed); with --user-data the store saves them to
// "settings.toml" in the user-data folder, without it never.
// Texture replacement: with any of the options below the GPU draws through a
// back end that still draws with the software rasterizer but prints the
// decisions the GPU renderer makes ("texrep ..." lines: uploads recorded as
// regions, writes that remove them, and per displayed frame the 8-bit sprites
// and the stage the matcher chose, its offset and the pieces left out).
// --stages PATH opens a stage library (a folder of S<nnn>PACK.BIN files or a
// disc image) and waits until it is loaded before the run.
// --texture-pack DIR opens a texture pack; each frame's line then lists the
// textures (region's VRAM word : palette's VRAM word) drawn from a pack
// picture ("replaced=") and those drawn from VRAM ("native=").
// --dump-textures DIR records the 8-bit textures drawn and writes the dump
// after the run ("wrote texture dump to DIR", or "texture dump: nothing
// recorded for DIR").
//
// --gpu-trace FILE records every word the guest gives the GPU, in order: one
// line per word, "0 XXXXXXXX" for GP0 (port writes and DMA channel 2 blocks)
// or "1 XXXXXXXX" for GP1, hexadecimal; "gpu trace: FILE words=N" at the end.
// Fed to a fresh GPU in that order the words redraw the guest's VRAM.
//
// Exit code: the run's status (0 stopped, 1 fatal guest error, 2 the entry
// function returned); 3 for a bad command line or a host that cannot be created.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/options.h"
#include "app/video/capture_bmp.h"
#include "app/video/frame_pacing.h"
#include "app/ingame/ingame_layer.h"
#include "app/settings/settings_file.h"
#include "app/settings/settings_store.h"
#include "base/platform.h"
#include "runtime/host.h"
#include "runtime/machine.h"
#include "runtime/state_io.h"
#include "runtime/wav_file.h"
#include "tests/support/replace_rasterizer.h"

namespace {

constexpr int kExitUsage = 3;

std::mutex g_print_mutex;

void print_line(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_print_mutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void usage() {
    std::fprintf(stderr,
                 "usage: zr4-hostrun DISC MODULE [--frames N] [--memcard FILE] [--trace-io LO:HI] "
                 "[--trace-bios]\n"
                 "       [--user-data DIR] [--save-at K FILE]... [--load FILE] [--load-at K FILE]...\n"
                 "       [--press BUTTON@FRAME[+FRAMES]]... [--wav FILE] [--vram-dump PATH] [--screenshot PATH]\n"
                 "       [--count-calls ADDR] [--ingame] [--setting KEY=VALUE]...\n"
                 "       [--stages PATH] [--texture-pack DIR] [--dump-textures DIR] [--gpu-trace FILE]\n");
}

bool parse_u64(const std::string& text, int base, uint64_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, base);
    if (errno != 0 || end == nullptr || *end != '\0' || text[0] == '-') return false;
    out = v;
    return true;
}

bool parse_window(const std::string& text, uint32_t& lo, uint32_t& hi) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    uint64_t a = 0;
    uint64_t b = 0;
    if (!parse_u64(text.substr(0, colon), 16, a) || !parse_u64(text.substr(colon + 1), 16, b)) return false;
    if (a > 0xFFFFFFFFull || b > 0xFFFFFFFFull) return false;
    lo = static_cast<uint32_t>(a);
    hi = static_cast<uint32_t>(b);
    return true;
}

// One --press value, parsed as the program's own command line parses it.
bool parse_press(const std::string& text, zr4app::PressEvent& press, std::string& error) {
    const std::optional<zr4app::Options> options = zr4app::parse_options_checked({"zr4-hostrun", "--press", text}, error);
    if (!options || options->presses.size() != 1) return false;
    press = options->presses.front();
    return true;
}

// --ingame and --setting: the in-game layer and the settings it reads.
struct InGame {
    bool wanted = false;
    zr4app::Settings settings;
    std::optional<zr4app::SettingsStore> store;

    // One KEY=VALUE; false with the message of a refused key or value.
    bool set(const std::string& text, std::string& error) {
        const size_t equals = text.find('=');
        const std::string key = text.substr(0, equals);
        const zr4app::SettingInfo* row = zr4app::find_setting(key);
        if (equals == std::string::npos || !row) {
            error = equals == std::string::npos ? "--setting needs KEY=VALUE, not '" + text + "'"
                                                : "unknown setting " + key;
            return false;
        }
        return zr4app::parse_setting_value(settings, *row, text.substr(equals + 1), error);
    }
    // The layer, when asked for; it must go before the machine does. The
    // store saves to the user-data folder only when one was given.
    std::unique_ptr<zr4app::ingame::InGameLayer> install(zr4::Machine& machine, bool has_user_data) {
        if (!wanted) return nullptr;
        store.emplace(settings, settings, nullptr, has_user_data ? zr4app::settings_path() : std::filesystem::path());
        return zr4app::ingame::install_ingame_layer(machine, *store, nullptr);
    }
};

// The controller of port 1: the scripted presses of the current frame.
class ScriptedPad : public zr4::PadSource {
public:
    uint16_t buttons(int port) override {
        if (port != 0) return 0;
        uint16_t pressed = 0;
        for (const zr4app::PressEvent& p : presses)
            if (p.first <= frame && frame < p.end) pressed |= p.mask;
        return pressed;
    }
    bool connected(int port) override { return port == 0; }

    std::vector<zr4app::PressEvent> presses;
    int64_t frame = 0;
};

// A save or load asked for at a frame number; each fires once.
struct FrameAction {
    uint64_t frame = 0;
    std::string path;
    bool fired = false;
    std::vector<uint8_t> bytes;  // loads: the file, read before the run
};

// Moves every frame waiting in the SPU's output ring into the file.
void drain_output(zr4::AudioRing& ring, zr4::WavFile& wav) {
    std::vector<int16_t> chunk;
    chunk.reserve(2 * ring.count);
    int16_t left = 0, right = 0;
    while (ring.pop(left, right)) {
        chunk.push_back(left);
        chunk.push_back(right);
    }
    wav.write(chunk.data(), chunk.size() / 2);
}

bool read_state(const std::string& path, std::vector<uint8_t>& bytes) {
    std::string error;
    if (zr4app::read_file(path, bytes, error)) return true;
    std::fprintf(stderr, "zr4-hostrun: %s\n", error.c_str());
    return false;
}

// The pictures asked for and the GPU's summary line, after the run.
void write_gpu_outputs(zr4::Gpu& gpu, const std::string& vram_dump, const std::string& screenshot) {
    if (!vram_dump.empty()) {
        zr4app::RgbaImage image;
        gpu.vram_image(image.pixels);
        image.width = zr4::Gpu::kVramWidth;
        image.height = zr4::Gpu::kVramHeight;
        print_line(zr4app::save_capture_bmp(image, vram_dump) ? "saved VRAM dump " + vram_dump
                                                              : "cannot write VRAM dump " + vram_dump);
    }
    if (!screenshot.empty()) {
        zr4app::RgbaImage image;
        gpu.display_image(image.pixels, image.width, image.height);
        print_line(zr4app::save_capture_bmp(image, screenshot) ? "saved screenshot " + screenshot
                                                               : "cannot write screenshot " + screenshot);
    }
    const zr4::GpuStats stats = gpu.stats();
    const zr4::DisplayState& display = gpu.display_state();
    char line[160];
    std::snprintf(line, sizeof line, "gpu: commands=%llu primitives=%llu display=%dx%d enabled=%d",
                  static_cast<unsigned long long>(stats.commands), static_cast<unsigned long long>(stats.primitives),
                  display.width, display.height, display.enabled ? 1 : 0);
    print_line(line);
}

// --count-calls: the counted address and its calls. An override is a plain
// function pointer, so its state lives here.
struct CallCounter {
    zr4::Machine* machine = nullptr;
    uint32_t address = 0;
    uint64_t calls = 0;
};
CallCounter g_counter;

// Counts, then tail-calls the game's own function (resolve, never lookup,
// which would find this override again); a tail call needs no host frame.
void count_call(RecompContext* ctx) {
    ++g_counter.calls;
    g_counter.machine->resolve(g_counter.address)(ctx);
}
// Writes the GP0/GP1 words the guest gives the GPU: wraps the GPU's port
// window on the bus and stands in for it on DMA channel 2.
class GpuTrace : public zr4::DmaDevice {
public:
    ~GpuTrace() override {
        if (file_ != nullptr) std::fclose(file_);
    }
    bool open(const std::string& path) {
        file_ = std::fopen(path.c_str(), "w");
        return file_ != nullptr;
    }
    void install(zr4::Machine& machine) {
        gpu_ = &machine.gpu;
        machine.dma.devices[zr4::Gpu::kDmaChannel] = this;
        zr4::Bus::IoRange* ports = machine.bus.find_range(zr4::Gpu::kBase);
        auto forward = ports->write;
        ports->write = [this, forward](uint32_t offset, uint32_t value, int size) {
            record(offset < 4 ? 0 : 1, value);
            forward(offset, value, size);
        };
    }
    bool ready(bool to_ram) override { return gpu_->ready(to_ram); }
    void write(std::span<const uint32_t> words) override {
        for (uint32_t w : words) record(0, w);
        gpu_->write(words);
    }
    void read(std::span<uint32_t> words) override { gpu_->read(words); }
    int word_cycles(int channel) override { return gpu_->word_cycles(channel); }
    // Closes the file; false when a write failed.
    bool close() {
        const bool ok = std::ferror(file_) == 0;
        return std::fclose(std::exchange(file_, nullptr)) == 0 && ok;
    }
    uint64_t words = 0;

private:
    void record(int port, uint32_t word) {
        std::fprintf(file_, "%d %08X\n", port, word);
        ++words;
    }
    std::FILE* file_ = nullptr;
    zr4::Gpu* gpu_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    uint64_t frame_limit = 0;
    std::vector<FrameAction> saves;
    std::vector<FrameAction> loads;
    std::string load_path;
    std::string user_data;
    std::string wav_path;
    std::string vram_dump;
    std::string screenshot;
    zr4test::ReplaceOptions replace;
    std::string gpu_trace_path;
    zr4::host::Config config;
    config.card_mode = 1;
    ScriptedPad pad;
    bool count_calls = false;
    InGame ingame;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--frames" && has_value) {
            if (!parse_u64(argv[++i], 10, frame_limit) || frame_limit == 0) {
                std::fprintf(stderr, "zr4-hostrun: --frames needs a positive number\n");
                return kExitUsage;
            }
        } else if (arg == "--memcard" && has_value) {
            config.card_mode = 0;
            config.card1_path = argv[++i];
        } else if (arg == "--trace-io" && has_value) {
            if (!parse_window(argv[++i], config.trace_io_lo, config.trace_io_hi)) {
                std::fprintf(stderr, "zr4-hostrun: --trace-io needs LO:HI in hexadecimal\n");
                return kExitUsage;
            }
        } else if ((arg == "--save-at" || arg == "--load-at") && i + 2 < argc) {
            FrameAction action;
            if (!parse_u64(argv[++i], 10, action.frame)) {
                std::fprintf(stderr, "zr4-hostrun: %s needs a frame number\n", arg.c_str());
                return kExitUsage;
            }
            action.path = argv[++i];
            (arg == "--save-at" ? saves : loads).push_back(std::move(action));
        } else if (arg == "--press" && has_value) {
            zr4app::PressEvent press;
            std::string error;
            if (!parse_press(argv[++i], press, error)) {
                std::fputs(error.c_str(), stderr);
                return kExitUsage;
            }
            pad.presses.push_back(press);
        } else if (arg == "--load" && has_value) {
            load_path = argv[++i];
        } else if (arg == "--wav" && has_value) {
            wav_path = argv[++i];
        } else if (arg == "--user-data" && has_value) {
            user_data = argv[++i];
        } else if (arg == "--vram-dump" && has_value) {
            vram_dump = argv[++i];
        } else if (arg == "--screenshot" && has_value) {
            screenshot = argv[++i];
        } else if (arg == "--count-calls" && has_value) {
            uint64_t address = 0;
            if (!parse_u64(argv[++i], 16, address) || address > 0xFFFFFFFFull) {
                std::fprintf(stderr, "zr4-hostrun: --count-calls needs an address in hexadecimal\n");
                return kExitUsage;
            }
            count_calls = true;
            g_counter.address = static_cast<uint32_t>(address);
        } else if (arg == "--setting" && has_value) {
            std::string error;
            if (!ingame.set(argv[++i], error)) {
                std::fprintf(stderr, "zr4-hostrun: %s\n", error.c_str());
                return kExitUsage;
            }
        } else if (arg == "--ingame") {
            ingame.wanted = true;
        } else if (has_value && replace.set(arg, argv[i + 1])) {
            ++i;
        } else if (arg == "--gpu-trace" && has_value) {
            gpu_trace_path = argv[++i];
        } else if (arg == "--trace-bios") {
            config.trace_bios = true;
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "zr4-hostrun: unknown or incomplete option %s\n", arg.c_str());
            usage();
            return kExitUsage;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        usage();
        return kExitUsage;
    }
    if (!saves.empty() && user_data.empty()) {
        std::fprintf(stderr, "zr4-hostrun: --save-at needs --user-data\n");
        return kExitUsage;
    }
    for (FrameAction& load : loads) {
        if (!read_state(load.path, load.bytes)) return kExitUsage;
    }
    std::vector<uint8_t> initial_state;
    if (!load_path.empty() && !read_state(load_path, initial_state)) return kExitUsage;
    if (!user_data.empty() && ::setenv("APPDATA", user_data.c_str(), 1) != 0) {
        std::fprintf(stderr, "zr4-hostrun: cannot set APPDATA\n");
        return kExitUsage;
    }
    config.disc_path = positional[0];
    config.module_path = positional[1];
    config.log = print_line;

    std::string error;
    // Declared before the host, which draws through it until destroyed.
    std::unique_ptr<zr4test::ReplacingRasterizer> replacing;
    if (replace.any()) {
        replacing = zr4test::ReplacingRasterizer::create(replace, print_line, error);
        if (!replacing) {
            std::fprintf(stderr, "zr4-hostrun: %s\n", error.c_str());
            return kExitUsage;
        }
    }
    std::unique_ptr<zr4::host::Host> host = zr4::host::Host::create(config, error);
    if (!host) {
        std::fprintf(stderr, "zr4-hostrun: %s\n", error.c_str());
        return kExitUsage;
    }
    host->on_console = [](const std::string& line) { print_line("[game] " + line); };
    host->machine->sio.pads[0] = &pad;
    if (count_calls) {
        g_counter.machine = host->machine.get();
        host->machine->set_override(g_counter.address, count_call);
    }
    std::unique_ptr<zr4app::ingame::InGameLayer> ingame_layer = ingame.install(*host->machine, !user_data.empty());
    if (replacing) host->machine->gpu.set_rasterizer(replacing.get());
    GpuTrace gpu_trace;
    if (!gpu_trace_path.empty()) {
        if (!gpu_trace.open(gpu_trace_path)) {
            std::fprintf(stderr, "zr4-hostrun: cannot write %s\n", gpu_trace_path.c_str());
            return kExitUsage;
        }
        gpu_trace.install(*host->machine);
    }

    size_t functions = 0;
    for (const RecompSegment& segment : host->segments) functions += segment.func_count;
    print_line("recompiled code: " + std::to_string(host->segments.size()) + " segments, " +
               std::to_string(functions) + " functions");

    if (!load_path.empty()) {
        std::string load_error = "no answer";
        host->load_state(std::move(initial_state), [&load_error](const std::string& e) { load_error = e; });
        if (!load_error.empty()) {
            print_line("load failed: " + load_error);
            return kExitUsage;
        }
        print_line("loaded: " + load_path);
    }

    zr4::WavFile wav;
    if (!wav_path.empty() && !wav.open(wav_path, 44100, 2, error)) {
        std::fprintf(stderr, "zr4-hostrun: %s\n", error.c_str());
        return kExitUsage;
    }

    if (!user_data.empty()) host->start();
    zr4::host::Host* h = host.get();
    // Saves asked for but not completed yet; the run goes on while any is.
    std::atomic<int> pending_saves{0};
    // Loads asked for during the run that have not answered yet (they wait
    // for the next safe point); the run goes on while any has not.
    int pending_loads = 0;
    uint64_t frames = 0;
    const int64_t run_start_cycles = host->machine->ctx().cycles;
    const auto run_start = std::chrono::steady_clock::now();
    const zr4::host::RunResult result = host->run([&](uint64_t frame) {
        pad.frame = static_cast<int64_t>(frame);
        ++frames;
        if (ingame_layer) ingame_layer->page->tick();
        if (!wav_path.empty()) drain_output(h->machine->spu.output, wav);
        for (FrameAction& save : saves) {
            if (save.fired || frame < save.frame) continue;
            save.fired = true;
            ++pending_saves;
            const std::string path = save.path;
            h->save_state_async([path, &pending_saves](std::vector<uint8_t> container, const std::string& error) {
                std::string write_error = error;
                if (write_error.empty()) zr4::write_state_file(path, container, write_error);
                print_line(write_error.empty() ? "saved: " + path : "save failed: " + write_error);
                --pending_saves;
            });
        }
        for (FrameAction& load : loads) {
            if (load.fired || frame < load.frame) continue;
            load.fired = true;
            const std::string path = load.path;
            ++pending_loads;
            h->load_state(load.bytes, [path, &pending_loads](const std::string& error) {
                print_line(error.empty() ? "loaded: " + path : "load failed: " + error);
                --pending_loads;
            });
        }
        // Every save asked for and taken at its safe point (no job waits).
        const bool saves_captured =
            h->machine->jobs.empty() &&
            std::all_of(saves.begin(), saves.end(), [](const FrameAction& save) { return save.fired; });
        if (frame_limit != 0 && frames >= frame_limit && saves_captured && pending_loads == 0) {
            // The worker encodes in the background; the game would run
            // thousands of frames meanwhile.
            while (pending_saves.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            throw zr4::host::StopRun{};
        }
    });
    const double run_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count();
    const double emulated_seconds =
        static_cast<double>(host->machine->ctx().cycles - run_start_cycles) / zr4app::SpeedClock::kCpuHz;

    if (!wav_path.empty()) {
        drain_output(host->machine->spu.output, wav);
        const uint64_t wav_frames = wav.frames();
        if (!wav.close(error)) {
            print_line("wav failed: " + error);
        } else {
            print_line("wav: " + wav_path + " frames=" + std::to_string(wav_frames));
        }
    }
    if (!gpu_trace_path.empty())
        print_line(gpu_trace.close() ? "gpu trace: " + gpu_trace_path + " words=" + std::to_string(gpu_trace.words)
                                     : "cannot write GPU trace " + gpu_trace_path);
    if (replacing) replacing->finish_dump();
    print_line("frames: " + std::to_string(frames));
    print_line("cycles: " + std::to_string(host->machine->ctx().cycles));
    char speed[96];
    std::snprintf(speed, sizeof speed, "speed: %.1fx the console (%.3f emulated s in %.3f s)",
                  emulated_seconds / run_seconds, emulated_seconds, run_seconds);
    print_line(speed);
    write_gpu_outputs(host->machine->gpu, vram_dump, screenshot);
    if (count_calls) {
        char line[48];
        std::snprintf(line, sizeof line, "calls 0x%08X: %llu", g_counter.address,
                      static_cast<unsigned long long>(g_counter.calls));
        print_line(line);
    }
    print_line("status: " + std::to_string(result.status));
    if (!result.message.empty()) print_line("message: " + result.message);
    ingame_layer.reset();
    // Destroying the host drains its worker, whose save completions (of a run
    // that ended early) still use the locals above.
    host.reset();
    return result.status;
}
