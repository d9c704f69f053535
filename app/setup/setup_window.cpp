/*
 * Runs the first-run wizard in its own SDL window. run_setup starts SDL's video, gamepad and event
 * subsystems, opens a resizable window with SDL's 2D renderer, and sets up a Dear ImGui context
 * with the embedded font and the dark style. It then loops: poll events, draw one SetupUi frame,
 * render, present, until the flow is finished on its Done page, the user quits, or a capture
 * script stops. When a capture folder is set, capture_step runs once per frame and saves each
 * wizard page as a BMP while steering the flow through the welcome, wrong-file, real-disc,
 * HD-offer and summary pages. Teardown runs in the reverse order of setup.
 */
#include "app/setup/setup_window.h"

#include <imgui.h>
#include <imgui_impl_sdl3.h>
#include <imgui_internal.h>
#include <imgui_impl_sdlrenderer3.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <system_error>

#include "app/video/window_icon.h"
#include "base/platform.h"

extern const uint8_t kSetupFont[];
extern const size_t kSetupFont_size;

namespace zr4setup {

namespace {

// The same flags go to SDL_QuitSubSystem on each exit after a successful init, so init and quit
// stay balanced.
constexpr SDL_InitFlags kSubsystems = SDL_INIT_VIDEO | SDL_INIT_GAMEPAD | SDL_INIT_EVENTS;

// Queues a synthetic Return press or release for the window that owns the renderer; ImGui receives
// it on the next event poll, so the script presses the focused button the way a user would.
void push_key(SDL_Renderer* renderer, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    e.key.windowID = SDL_GetWindowID(SDL_GetRenderWindow(renderer));
    e.key.scancode = SDL_SCANCODE_RETURN;
    e.key.key = SDLK_RETURN;
    e.key.mod = SDL_KMOD_NONE;
    e.key.down = down;
    SDL_PushEvent(&e);
}

// Gives the wizard a .cue path in the temp folder so it shows the wrong-file page; if the temp
// folder cannot be found, temp is empty and the result is the bare name.
std::string not_a_disc_path() {
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    return zr4app::path_to_utf8(temp / "not-a-disc.cue");
}

}  // namespace

// Changes the current ImGui context's global style, so it must run after CreateContext; one accent
// blue is shared by progress bars, text selection and the nav cursor.
void apply_setup_style() {
    ImGuiStyle& s = ImGui::GetStyle();
    s.WindowPadding = ImVec2(28, 22);
    s.WindowRounding = 0;
    s.ChildRounding = 8;
    s.FramePadding = ImVec2(14, 8);
    s.FrameRounding = 6;
    s.FrameBorderSize = 0;
    s.ItemSpacing = ImVec2(10, 10);
    s.ScrollbarRounding = 6;
    s.GrabRounding = 6;
    ImVec4* c = s.Colors;
    c[ImGuiCol_Text] = ImVec4(0.92f, 0.94f, 0.97f, 1.0f);
    c[ImGuiCol_TextDisabled] = ImVec4(0.45f, 0.48f, 0.55f, 1.0f);
    c[ImGuiCol_WindowBg] = ImVec4(0.075f, 0.082f, 0.102f, 1.0f);
    c[ImGuiCol_ChildBg] = ImVec4(0.115f, 0.125f, 0.152f, 1.0f);
    c[ImGuiCol_PopupBg] = ImVec4(0.115f, 0.125f, 0.152f, 1.0f);
    c[ImGuiCol_Border] = ImVec4(0.22f, 0.24f, 0.29f, 1.0f);
    c[ImGuiCol_FrameBg] = ImVec4(0.17f, 0.185f, 0.225f, 1.0f);
    c[ImGuiCol_FrameBgHovered] = ImVec4(0.21f, 0.23f, 0.28f, 1.0f);
    c[ImGuiCol_FrameBgActive] = ImVec4(0.24f, 0.26f, 0.32f, 1.0f);
    c[ImGuiCol_ScrollbarBg] = ImVec4(0.115f, 0.125f, 0.152f, 1.0f);
    c[ImGuiCol_ScrollbarGrab] = ImVec4(0.17f, 0.185f, 0.225f, 1.0f);
    c[ImGuiCol_Button] = ImVec4(0.17f, 0.185f, 0.225f, 1.0f);
    c[ImGuiCol_ButtonHovered] = ImVec4(0.26f, 0.30f, 0.38f, 1.0f);
    c[ImGuiCol_ButtonActive] = ImVec4(0.30f, 0.36f, 0.46f, 1.0f);
    c[ImGuiCol_Header] = ImVec4(0.17f, 0.185f, 0.225f, 1.0f);
    c[ImGuiCol_HeaderHovered] = ImVec4(0.21f, 0.23f, 0.28f, 1.0f);
    c[ImGuiCol_HeaderActive] = ImVec4(0.24f, 0.26f, 0.32f, 1.0f);
    c[ImGuiCol_PlotHistogram] = ImVec4(0.37f, 0.63f, 1.0f, 1.0f);
    c[ImGuiCol_TextSelectedBg] = ImVec4(0.37f, 0.63f, 1.0f, 0.35f);
    c[ImGuiCol_NavCursor] = ImVec4(0.37f, 0.63f, 1.0f, 1.0f);
}

// Reads back the whole render target; a failed read or save is ignored, so capture goes on.
void save_window_bmp(SDL_Renderer* renderer, const std::string& path) {
    SDL_Surface* surface = SDL_RenderReadPixels(renderer, nullptr);
    if (!surface) return;
    SDL_SaveBMP(surface, path.c_str());
    SDL_DestroySurface(surface);
}

// Shots are numbered from 1 in the order taken, e.g. the third becomes
// dir/3-verify-wrong-file.bmp.
void capture_page(SDL_Renderer* renderer, CaptureScript& script, const char* name) {
    ++script.shots;
    save_window_bmp(renderer, script.dir + "/" + std::to_string(script.shots) + "-" + name + ".bmp");
}

bool capture_step(SDL_Renderer* renderer, CaptureScript& script, SetupUi& ui) {
    // frames counts frames since the last completed step, so each step acts only on its twelfth
    // frame or later (n 11 and up).
    const int n = script.frames++;
    if (n < 11) return true;
    // Step 7 reaches default, which takes the done shot and ends the loop.
    if (script.step > 7) return false;
    const SetupFlow& flow = ui.flow;
    // While the check is running, steps 2 and 4 return early. frames keeps growing, so the shot is
    // taken on the first frame after the check ends.
    const bool verifying = flow.page == SetupPage::Verify && !flow.checked;
    bool complete = true;
    switch (script.step) {
    case 0:
        capture_page(renderer, script, "welcome");
        push_key(renderer, true);
        push_key(renderer, false);
        break;
    case 1:
        // Enter from step 0 should have left Welcome. If it did, this shoots the empty chooser,
        // sets the wrong file and advances to Verify. If not, it logs ImGui's nav state once,
        // advances by hand and leaves the step incomplete, so the next frame retries step 1 on the
        // new page.
        if (flow.page != SetupPage::Welcome) {
            capture_page(renderer, script, "choose-disc-empty");
            ui.set_disc_path(not_a_disc_path());
            ui.flow.advance();
        } else {
            if (!script.warned) {
                const ImGuiIO& io = ImGui::GetIO();
                SDL_Log("setup: pressing Enter did not activate the focused button (nav active %d, id %u, keys %d)",
                        io.NavActive ? 1 : 0, static_cast<unsigned>(ImGui::GetFocusID()),
                        ImGui::IsKeyDown(ImGuiKey_Enter) ? 1 : 0);
                script.warned = true;
            }
            ui.flow.advance();
            complete = false;
        }
        break;
    case 2:
        if (verifying) return true;
        // After the wrong file's result is shot, the wizard goes back and gets the real path from
        // the options.
        capture_page(renderer, script, "verify-wrong-file");
        ui.flow.go_back();
        ui.set_disc_path(script.disc_path);
        break;
    case 3:
        capture_page(renderer, script, "choose-disc");
        ui.flow.advance();
        break;
    case 4:
        if (verifying) return true;
        capture_page(renderer, script, "verify-ok");
        ui.flow.advance();
        break;
    case 5:
        capture_page(renderer, script, "hd-offer");
        // Step 6 waits while the install runs. It shoots once the stage is kHdFailed or the page
        // has left HdRunning, then skips HD.
        ui.begin_hd();
        break;
    case 6:
        if (flow.page == SetupPage::HdRunning && flow.hd_stage != SetupFlow::kHdFailed) return true;
        capture_page(renderer, script, "hd-failed");
        ui.flow.skip_hd();
        break;
    default:
        capture_page(renderer, script, "done");
        return false;
    }
    // Only a completed step moves on and resets frames, which makes the next step wait its 11
    // frames again.
    if (complete) {
        ++script.step;
        script.frames = 0;
    }
    return true;
}

// result stays default-constructed if SDL or the window cannot start.
SetupOutcome run_setup(const SetupOptions& options) {
    SetupOutcome result;
    if (!SDL_InitSubSystem(kSubsystems)) {
        SDL_Log("setup: cannot start SDL: %s", SDL_GetError());
        return result;
    }
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    if (!SDL_CreateWindowAndRenderer("Tolvane Recomp - Setup", 960, 660,
                                     SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIGH_PIXEL_DENSITY, &window, &renderer)) {
        SDL_Log("setup: cannot open a window: %s", SDL_GetError());
        SDL_QuitSubSystem(kSubsystems);
        return result;
    }
    zr4app::set_window_icon(window);
    SDL_SetRenderVSync(renderer, 1);
    SDL_SetWindowMinimumSize(window, 720, 520);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // No imgui.ini or log file is written, so nothing is kept between runs.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    ImFontConfig font;
    // The font bytes are static, so the atlas must not free them; the const_cast only fits the
    // API's non-const parameter.
    font.FontDataOwnedByAtlas = false;
    io.Fonts->AddFontFromMemoryTTF(const_cast<uint8_t*>(kSetupFont), static_cast<int>(kSetupFont_size), 20.0f, &font);
    apply_setup_style();
    ImGui_ImplSDL3_InitForSDLRenderer(window, renderer);
    ImGui_ImplSDLRenderer3_Init(renderer);

    auto ui = std::make_unique<SetupUi>(window, options);
    std::unique_ptr<CaptureScript> script;
    if (!options.capture_dir.empty()) {
        script = std::make_unique<CaptureScript>();
        script->dir = options.capture_dir;
        script->disc_path = options.disc_path;
    }
    for (;;) {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            ImGui_ImplSDL3_ProcessEvent(&event);
            // A close request only sets flow.quit, so the current frame is still drawn and
            // presented before the loop ends.
            if (event.type == SDL_EVENT_QUIT || event.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) ui->flow.quit = true;
        }
        ImGui_ImplSDLRenderer3_NewFrame();
        ImGui_ImplSDL3_NewFrame();
        ImGui::NewFrame();
        ui->draw(io.DisplaySize.x, io.DisplaySize.y);
        // Runs between the wizard's draw and Render, so tests see and can change the state of the
        // frame just built.
        if (options.after_frame) options.after_frame(*ui);
        ImGui::Render();
        // Maps ImGui's logical coordinates onto the framebuffer on high-density displays.
        SDL_SetRenderScale(renderer, io.DisplayFramebufferScale.x, io.DisplayFramebufferScale.y);
        SDL_SetRenderDrawColor(renderer, 19, 21, 26, 255);
        SDL_RenderClear(renderer);
        ImGui_ImplSDLRenderer3_RenderDrawData(ImGui::GetDrawData(), renderer);
        // The capture runs after the draw data is rendered but before present, so the read-back
        // sees the finished frame.
        const bool go_on = script ? capture_step(renderer, *script, *ui) : true;
        SDL_RenderPresent(renderer);
        // The stop test is taken before the 8 ms delay, which paces the loop on top of vsync.
        const bool stop = (ui->flow.page == SetupPage::Done && ui->flow.finished) || ui->flow.quit || !go_on;
        SDL_Delay(8);
        if (stop) break;
    }
    result = ui->flow.outcome();
    // A chosen path is made absolute against the current directory; if that fails it is kept as
    // given.
    if (!result.disc_path.empty()) {
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(zr4app::path_from_utf8(result.disc_path), ec);
        if (!ec) result.disc_path = zr4app::path_to_utf8(absolute);
    }
    // A scripted capture never counts as a completed setup, whatever page it reached.
    if (script) result.completed = false;

    // The wizard is destroyed while the ImGui context and the window it points to still exist.
    script.reset();
    ui.reset();
    ImGui_ImplSDLRenderer3_Shutdown();
    ImGui_ImplSDL3_Shutdown();
    ImGui::DestroyContext();
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_QuitSubSystem(kSubsystems);
    return result;
}

}  // namespace zr4setup
