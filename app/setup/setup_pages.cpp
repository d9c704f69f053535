// The wizard's pages: the frame's layout, each page's texts and controls, the
// button row, the back key, the file dialog and the once-per-path disc check.
#include "app/setup/setup_pages.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/platform.h"

namespace zr4setup {

namespace {

// Alpha defaults to fully opaque.
constexpr ImU32 rgba(int r, int g, int b, int a = 255) { return IM_COL32(r, g, b, a); }

// The float forms colour text through style colours; the packed forms draw through the draw list
// with the same values.
const float kNote[4] = {150 / 255.f, 158 / 255.f, 175 / 255.f, 1.f};
const float kSuccess[4] = {110 / 255.f, 205 / 255.f, 140 / 255.f, 1.f};
const float kError[4] = {255 / 255.f, 125 / 255.f, 115 / 255.f, 1.f};
const float kWarning[4] = {240 / 255.f, 190 / 255.f, 90 / 255.f, 1.f};
constexpr ImU32 kNoteU = rgba(150, 158, 175);
constexpr ImU32 kSuccessU = rgba(110, 205, 140);
constexpr ImU32 kCurrentMarker = rgba(94, 160, 255);
constexpr ImU32 kCurrentLabel = rgba(235, 240, 250);
constexpr ImU32 kNumberOnMarker = rgba(15, 18, 26);

// Button actions; 0 stands for "nothing clicked" in draw_buttons().
enum Action { kNext = 1, kBack = 2, kAccept = 3, kSkip = 4, kRetryHd = 5, kCancel = 6, kFinish = 7, kQuit = 9, kRetryPrepare = 10 };

struct PageButton {
    const char* label;
    int action;
};

void heading(const char* title) {
    // A null font keeps the current font at 1.25 times the base size.
    ImGui::PushFont(nullptr, ImGui::GetStyle().FontSizeBase * 1.25f);
    ImGui::TextUnformatted(title);
    ImGui::PopFont();
    ImGui::Spacing();
}

const char* prepare_stage_name(int stage) {
    static const char* const names[] = {"Reading the disc", "Analysing", "Translating", "Compiling", "Linking", "Stopped"};
    // Out-of-range stages give an empty name rather than reading past the table.
    return stage >= 0 && stage <= 5 ? names[stage] : "";
}

const char* hd_stage_name(int stage) {
    static const char* const names[] = {"Preparing", "Downloading", "Unpacking", "Upscaling", "Stopped"};
    // Index 4, "Stopped", matches SetupFlow::kHdFailed.
    return stage >= 0 && stage <= 4 ? names[stage] : "";
}

// The first entry is the primary button and is drawn rightmost; the others follow to its left.
// Prepare and HdRunning offer Cancel while a job runs, and a retry choice once it stops.
std::vector<PageButton> page_buttons(const SetupFlow& flow) {
    switch (flow.page) {
    case SetupPage::Welcome: return {{"Next", kNext}, {"Quit", kQuit}};
    case SetupPage::ChooseDisc:
    case SetupPage::Verify: return {{"Next", kNext}, {"Back", kBack}};
    case SetupPage::Prepare:
        if (flow.failed) return {{"Try again", kRetryPrepare}, {"Quit", kQuit}};
        return {{"Cancel", kCancel}};
    case SetupPage::HdOffer: return {{"Accept and download", kAccept}, {"Skip", kSkip}, {"Back", kBack}};
    case SetupPage::HdRunning:
        if (flow.hd_stage == SetupFlow::kHdFailed) return {{"Try again", kRetryHd}, {"Skip", kSkip}};
        return {{"Cancel", kCancel}};
    case SetupPage::Done: return {{"Finish", kFinish}};
    }
    return {};
}

// The dialog's callback: may run on any thread, after the wizard is gone.
void SDLCALL on_file_picked(void* userdata, const char* const* files, int) {
    // The holder is a heap copy of the shared pointer, so the picker outlives the wizard if the
    // dialog answers late; the callback owns the holder and deletes it.
    auto* holder = static_cast<std::shared_ptr<FilePicker>*>(userdata);
    {
        FilePicker& p = **holder;
        std::lock_guard<std::mutex> lock(p.mutex);
        // A null list means the dialog failed. An empty list means the user cancelled, which
        // changes nothing. Only the first file is used.
        if (!files) {
            p.failed = true;
        } else if (files[0]) {
            p.picked_path = files[0];
            p.path_picked = true;
        }
    }
    // Deleted after the lock's scope ends, since dropping the last reference would destroy the
    // mutex that is still locked.
    delete holder;
}

}  // namespace

void text_colored(const float colour[4], const char* text) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(colour[0], colour[1], colour[2], colour[3]));
    // The text is passed as an argument to "%s", so a '%' in a path or message prints as itself.
    ImGui::TextWrapped("%s", text);
    ImGui::PopStyleColor();
}

// Disabled buttons still draw but report no click. The three colour pushes are undone by the
// PopStyleColor(3).
bool primary_button(const char* label, bool enabled) {
    ImGui::BeginDisabled(!enabled);
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.22f, 0.45f, 0.82f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.28f, 0.52f, 0.92f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.33f, 0.58f, 0.98f, 1.0f));
    const bool clicked = ImGui::Button(label);
    ImGui::PopStyleColor(3);
    ImGui::EndDisabled();
    return clicked;
}

SetupUi::SetupUi(SDL_Window* window_, SetupOptions options_)
    : window(window_), options(std::move(options_)), hd_plan(zr4setup::hd_plan(zr4app::kHostOs, zr4app::kHostArch)) {
    flow.set_disc_path(options.disc_path);
    if (options.can_prepare && options.prepare) {
        flow.can_prepare = true;
        // start_at_prepare resumes at the Prepare page with the given disc and skips the earlier
        // pages.
        if (options.prepare->start_at_prepare) flow.resume_prepared(options.disc_path);
    }
    // snprintf cuts an over-long path to the buffer and always ends it with a zero.
    std::snprintf(path_buffer, sizeof path_buffer, "%s", options.disc_path.c_str());
}

// Cancels and joins any job, so the thread never runs after the wizard is gone.
SetupUi::~SetupUi() { stop_job(); }

void SetupUi::set_disc_path(const std::string& path) {
    flow.set_disc_path(path);
    // Keeps the text field showing the same path as the flow.
    std::snprintf(path_buffer, sizeof path_buffer, "%s", path.c_str());
}

void SetupUi::open_file_dialog() {
    static const SDL_DialogFileFilter filters[] = {{"Disc images", "cue;bin;iso"}, {"All files", "*"}};
    auto* holder = new std::shared_ptr<FilePicker>(picker);
    // Two filters; no default location; single selection. The answer arrives later through
    // on_file_picked().
    SDL_ShowOpenFileDialog(on_file_picked, holder, window, filters, 2, nullptr, false);
}

void SetupUi::draw(float width, float height) {
    {
        std::lock_guard<std::mutex> lock(picker->mutex);
        // A picked path is taken once per frame under the lock and then cleared, so each pick
        // applies once.
        if (picker->path_picked) {
            set_disc_path(picker->picked_path);
            picker->path_picked = false;
        }
    }
    // The job is polled before drawing, so the page drawn this frame already reflects a finished
    // job.
    poll_job();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(width, height));
    ImGui::Begin("##setup", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PushFont(nullptr, ImGui::GetStyle().FontSizeBase * 1.45f);
    ImGui::TextUnformatted("Tolvane Recomp setup");
    ImGui::PopFont();
    draw_steps();
    const ImGuiStyle& style = ImGui::GetStyle();
    // A negative height leaves room below the content for the button row: one frame height with
    // spacing, the window padding, and 6 more pixels.
    ImGui::BeginChild("##content", ImVec2(0, -(ImGui::GetFrameHeightWithSpacing() + style.WindowPadding.y + 6)),
                      ImGuiChildFlags_Borders | ImGuiChildFlags_AlwaysUseWindowPadding);
    draw_page();
    ImGui::EndChild();
    draw_buttons();
    ImGui::End();
    // Runs after End(), so a click and the back key in the same frame are handled in that order.
    back_key();
    const int page = static_cast<int>(flow.page);
    // After a page change `focus_frames` is 2, and it counts down once per unchanged frame without
    // going below 0. The button row of a new page therefore takes focus in the next two frames.
    if (page == last_page) {
        focus_frames = std::max(focus_frames, 1) - 1;
    } else {
        focus_frames = 2;
    }
    last_page = page;
}

void SetupUi::draw_steps() {
    std::vector<const char*> labels = {"Welcome", "Disc", "Verify"};
    if (flow.can_prepare) labels.push_back("Prepare");
    labels.push_back("HD backgrounds");
    labels.push_back("Done");
    // When Prepare is listed, `p` shifts the later steps by one. For example, HdOffer is step
    // index 3 without Prepare and 4 with it.
    const int p = flow.can_prepare ? 1 : 0;
    int c = 0;
    switch (flow.page) {
    case SetupPage::Welcome: c = 0; break;
    case SetupPage::ChooseDisc: c = 1; break;
    case SetupPage::Verify: c = 2; break;
    case SetupPage::Prepare: c = 3; break;
    case SetupPage::HdOffer:
    case SetupPage::HdRunning: c = 3 + p; break;
    case SetupPage::Done: c = 4 + p; break;
    }
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float f = ImGui::GetFontSize();
    const float r = 0.42f * f;
    const float y = origin.y + 0.55f * f;
    float x = origin.x;
    for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
        // Steps before the current one are filled green, the current one is filled blue, and later
        // ones are outlined grey with a grey number.
        const ImU32 marker = i < c ? kSuccessU : i == c ? kCurrentMarker : kNoteU;
        const ImVec2 centre(x + r, y);
        if (i > c) {
            draw->AddCircle(centre, r, marker, 0, 2.0f);
        } else {
            draw->AddCircleFilled(centre, r, marker);
        }
        char number[16];
        std::snprintf(number, sizeof number, "%d", i + 1);
        const ImVec2 ns = ImGui::CalcTextSize(number);
        draw->AddText(ImVec2(centre.x - ns.x / 2, centre.y - ns.y / 2), i > c ? marker : kNumberOnMarker, number);
        const ImVec2 ls = ImGui::CalcTextSize(labels[i]);
        const ImU32 label_colour = i == c ? kCurrentLabel : i < c ? kSuccessU : kNoteU;
        draw->AddText(ImVec2(x + 2 * r + 8, y - ls.y / 2), label_colour, labels[i]);
        // Moves past the marker's diameter, an 8-pixel gap, the label, and 34 pixels between
        // steps.
        x += ls.x + 2 * r + 8 + 34;
    }
    // The draw list does not move the cursor, so this reserves the height of the step row.
    ImGui::Dummy(ImVec2(0, 1.4f * f));
}

void SetupUi::progress_bar(double fraction) {
    // A negative fraction draws ImGui's indeterminate bar; minus the elapsed time keeps that value
    // changing from frame to frame.
    const float value = fraction >= 0 ? static_cast<float>(fraction) : -1.0f * static_cast<float>(ImGui::GetTime());
    ImGui::ProgressBar(value, ImVec2(-1, 0), nullptr);
    ImGui::Spacing();
}

void SetupUi::draw_page() {
    switch (flow.page) {
    case SetupPage::Welcome:
        heading("Welcome");
        ImGui::TextWrapped("This program plays Tolvane on your computer. It contains no game data: it needs a disc "
                           "image of your own copy of the game, the USA release.");
        ImGui::Spacing();
        ImGui::TextWrapped("Setup takes a minute. You will:");
        ImGui::BulletText("choose your disc image (.cue, .bin or .iso)");
        ImGui::BulletText("let the program check that it is the right disc");
        ImGui::BulletText("optionally create HD versions of the field backgrounds on your own computer");
        ImGui::Spacing();
        text_colored(kNote, "Everything else (video, audio, controls, cheats) is in the game's own settings menu. "
                            "Run with --setup to open this window again.");
        break;
    case SetupPage::ChooseDisc: {
        heading("Choose your disc image");
        ImGui::TextWrapped("Select the .cue file of your Tolvane (USA) dump, or type its path. A .bin or .iso with "
                           "2352-byte sectors also works.");
        ImGui::Spacing();
        const ImGuiStyle& style = ImGui::GetStyle();
        ImGui::SetNextItemWidth(
            -(ImGui::CalcTextSize("Browse...").x + 2 * style.FramePadding.x + style.ItemSpacing.x));
        // Each edit goes to the flow, and a changed path drops the earlier verdict.
        if (ImGui::InputTextWithHint("##path", "path to the disc image", path_buffer, sizeof path_buffer)) {
            flow.set_disc_path(path_buffer);
        }
        ImGui::SameLine();
        if (ImGui::Button("Browse...")) {
            {
                std::lock_guard<std::mutex> lock(picker->mutex);
                // Clears an earlier failure so its warning disappears while the new dialog opens.
                picker->failed = false;
            }
            open_file_dialog();
        }
        bool failed = false;
        {
            std::lock_guard<std::mutex> lock(picker->mutex);
            failed = picker->failed;
        }
        if (failed) text_colored(kWarning, "The file picker could not be opened on this system. Type the path instead.");
        ImGui::Spacing();
        text_colored(kNote, "The image is only read, never changed or copied. Only its location is saved.");
        break;
    }
    case SetupPage::Verify:
        heading("Checking the disc");
        ImGui::TextWrapped("%s", flow.disc_path.c_str());
        ImGui::Spacing();
        if (flow.checked) {
            // Reset once the check is done, so a later check again waits one frame.
            verify_frames = 0;
            if (flow.check.code != kDiscSupported) {
                text_colored(kError, "This disc cannot be used.");
                ImGui::Spacing();
                ImGui::TextWrapped("%s", flow.check.message.c_str());
                ImGui::Spacing();
                text_colored(kNote, "Go back and choose another image.");
            } else {
                const std::string line = "This is Tolvane (USA), serial " + flow.check.serial + ".";
                text_colored(kSuccess, line.c_str());
                ImGui::Spacing();
                ImGui::TextWrapped("The game executable matches the retail release. You can continue.");
            }
        } else {
            // The check blocks the main thread. The first unchecked frame only draws "Reading the
            // disc...", and the check runs on the next frame. `checked` then stays set until the
            // path changes or Verify is entered again.
            const int n = verify_frames++;
            if (n > 0) flow.set_check_result(identify_disc(zr4app::path_from_utf8(flow.disc_path), options.expected));
            ImGui::TextUnformatted("Reading the disc...");
        }
        break;
    case SetupPage::Prepare: {
        // Starts the job on the first frame of Prepare. `prepare_started` stops a restart every
        // frame, and `failed` keeps a stopped job stopped until Try again.
        if (!prepare_started && !flow.failed) begin_prepare();
        heading(flow.failed ? "Preparing the game: stopped" : "Preparing the game");
        if (flow.failed) {
            text_colored(kError, flow.prepare_error.c_str());
        } else {
            // An empty progress record is shown until a preparer exists.
            const Progress progress = preparer ? preparer->progress() : Progress{};
            ImGui::Text("Step: %s", prepare_stage_name(progress.stage));
            ImGui::TextWrapped("%s", progress.text.c_str());
            ImGui::Spacing();
            progress_bar(progress.fraction);
            text_colored(kNote, "The game is built on this computer from your own disc, once. It can take a few "
                                "minutes. Nothing from the disc leaves this computer.");
        }
        break;
    }
    case SetupPage::HdOffer: {
        heading("Optional: HD backgrounds");
        ImGui::TextWrapped("The game's field maps are pre-rendered pictures with a low resolution. A local AI "
                           "upscaler (Real-ESRGAN) can enlarge them four times. It runs on your own computer, on "
                           "your own disc: nothing from your disc is uploaded anywhere.");
        ImGui::Spacing();
        ImGui::TextWrapped("It needs a graphics card with Vulkan support and takes some time to run once. You can "
                           "skip this now; the HD backgrounds can be set up later with --setup.");
        ImGui::Spacing();
        const HdPlanSize total = plan_total_size(hd_plan);
        std::string size = "not available";
        // A plan with a problem shows no size. An incomplete total notes the extra model files.
        if (hd_plan.problem.empty()) {
            size = format_size(total.bytes);
            if (!total.complete) size += " plus the model files (a few MB)";
        }
        ImGui::Text("Download size: %s", size.c_str());
        const std::string problem = check_hd_plan(hd_plan);
        if (!problem.empty()) text_colored(kWarning, ("Not ready in this build: " + problem).c_str());
        ImGui::Spacing();
        ImGui::TextWrapped("Licences: the upscaler (realesrgan-ncnn-vulkan) is MIT; the model weights (Real-ESRGAN) "
                           "are BSD 3-Clause.");
        ImGui::Spacing();
        if (ImGui::CollapsingHeader("What is downloaded, and from where")) {
            ImGui::TextWrapped("Downloads use the curl program that comes with your system.");
            for (const HdDownload& d : hd_plan.downloads) {
                ImGui::Spacing();
                ImGui::TextWrapped("%s", d.file_name.c_str());
                text_colored(kNote, d.address.c_str());
            }
            ImGui::Spacing();
            ImGui::TextWrapped("Every file is checked against a fixed SHA-256 before use. Choosing Skip downloads "
                               "nothing.");
        }
        break;
    }
    case SetupPage::HdRunning: {
        const Progress progress = installer ? installer->progress() : Progress{};
        const bool stopped = flow.hd_stage == SetupFlow::kHdFailed;
        heading(stopped ? "HD backgrounds: stopped" : "Creating HD backgrounds");
        if (stopped) {
            text_colored(kError, flow.hd_error.c_str());
            if (show_manual_hint) {
                ImGui::Spacing();
                ImGui::TextWrapped("You can download the files yourself with a web browser and put them in this "
                                   "folder, then press Try again:");
                // A read-only field lets the folder path be selected and copied. InputText needs a
                // writable, zero-ended buffer, hence the copy.
                std::string folder = zr4app::path_to_utf8(downloads_dir(options.base_dir));
                std::vector<char> buffer(folder.begin(), folder.end());
                buffer.push_back('\0');
                ImGui::SetNextItemWidth(-1);
                ImGui::InputText("##folder", buffer.data(), buffer.size(), ImGuiInputTextFlags_ReadOnly);
                for (const HdDownload& d : hd_plan.downloads) text_colored(kNote, d.address.c_str());
            }
        } else {
            ImGui::Text("Step: %s", hd_stage_name(flow.hd_stage));
            ImGui::TextWrapped("%s", progress.text.c_str());
            ImGui::Spacing();
            progress_bar(progress.fraction);
            text_colored(kNote, "Upscaling every field map takes a while. You can cancel; the next run continues "
                                "where this one stopped.");
        }
        break;
    }
    case SetupPage::Done:
        heading("All set");
        text_colored(kSuccess, "Tolvane is ready to play.");
        ImGui::Spacing();
        ImGui::TextWrapped("Disc: %s", flow.disc_path.c_str());
        // `hd_ok` is set only when poll_job() collects a successful HD job.
        ImGui::TextWrapped("HD backgrounds: %s", hd_ok ? "installed and turned on" : "not set up");
        ImGui::Spacing();
        text_colored(kNote, "Video, audio and gameplay options are in the settings menu of the game. Run with "
                            "--setup to change the disc or set up HD backgrounds later.");
        break;
    }
}

void SetupUi::draw_buttons() {
    const std::vector<PageButton> buttons = page_buttons(flow);
    const ImGuiStyle& style = ImGui::GetStyle();
    float row = 0;
    // The row width sums each button's text width, its padding, and one item spacing.
    for (const PageButton& b : buttons) row += ImGui::CalcTextSize(b.label).x + 2 * style.FramePadding.x + style.ItemSpacing.x;
    // Right-aligns the row; adding one spacing back removes the gap counted after the last button.
    ImGui::SetCursorPosX(ImGui::GetWindowWidth() - style.WindowPadding.x - row + style.ItemSpacing.x);
    int clicked = 0;
    // Drawn in reverse, so the primary button (index 0) comes last and sits at the right edge;
    // SameLine keeps the others on one row before it.
    for (size_t k = buttons.size(); k-- > 0;) {
        const PageButton& b = buttons[k];
        // Next and Back follow the flow's guards; every other action is always enabled.
        const bool enabled = b.action == kNext ? flow.can_advance() : b.action == kBack ? flow.can_go_back() : true;
        if (k == 0) {
            if (primary_button(b.label, enabled)) clicked = b.action;
            if (focus_frames > 0 && enabled) {
                // Also the window's default item, so the navigation that a
                // newly shown window starts lands here and not on Back.
                ImGui::SetItemDefaultFocus();
                // Also takes keyboard and gamepad focus outright and shows the navigation cursor,
                // so Enter or the confirm button presses the primary action.
                ImGui::SetFocusID(ImGui::GetItemID(), ImGui::GetCurrentWindow());
                ImGui::SetNavCursorVisible(true);
            }
        } else {
            ImGui::BeginDisabled(!enabled);
            if (ImGui::Button(b.label)) clicked = b.action;
            ImGui::EndDisabled();
            ImGui::SameLine();
        }
    }
    // At most one action is handled per frame, after the whole row is drawn.
    switch (clicked) {
    case kNext: flow.advance(); break;
    case kBack: flow.go_back(); break;
    case kAccept:
    case kRetryHd: begin_hd(); break;
    case kSkip: flow.skip_hd(); break;
    // Cancel only raises the flag; the page changes when poll_job() collects the stopped job.
    case kCancel: cancel_job(); break;
    case kFinish: flow.finish(); break;
    case kQuit: flow.quit = true; break;
    case kRetryPrepare: begin_prepare(); break;
    default: break;
    }
}

void SetupUi::back_key() {
    // Ignored while a field is active, so Escape while typing a path does not leave the page.
    if (ImGui::IsAnyItemActive()) return;
    // Escape or the gamepad's right face button; held keys do not repeat.
    if (!ImGui::IsKeyPressed(ImGuiKey_Escape, false) && !ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false)) return;
    const bool prepare_running = flow.page == SetupPage::Prepare && !flow.failed;
    const bool hd_running = flow.page == SetupPage::HdRunning && flow.hd_stage != SetupFlow::kHdFailed;
    // While a job runs, the key cancels it instead of changing the page.
    if (prepare_running || hd_running) {
        cancel_job();
    } else {
        flow.go_back();
    }
}

}  // namespace zr4setup
