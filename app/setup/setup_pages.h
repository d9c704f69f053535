// The first-run setup wizard: one Dear ImGui window over the setup window
// that leads from the welcome page through the disc choice and check, the
// building of the game module and the optional HD backgrounds to a summary.
#pragma once

#include <SDL3/SDL.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/prepare/disc_check.h"
#include "app/prepare/hd_installer.h"
#include "app/prepare/module_preparer.h"
#include "app/setup/setup_flow.h"
#include "app/prepare/toolchain.h"
#include "recompiler/file_source.h"

namespace zr4setup {

class SetupUi;

// What building the game module needs, and whether the wizard opens at that step.
struct PrepareContext {
    Toolchain toolchain;
    std::string config_text;
    std::string build_id;
    bool start_at_prepare = false;
};

struct SetupOptions {
    std::string disc_path;              // UTF-8; may be empty
    std::filesystem::path base_dir;     // the user-data folder
    std::optional<PrepareContext> prepare;
    bool can_prepare = false;           // `prepare` is present
    std::string capture_dir;            // UTF-8; empty = no scripted capture
    // The release the disc check accepts and where its disc keeps the
    // unlinked directory tree; tests give those of their own discs.
    DiscIdentity expected = expected_disc();
    mipsloom::HiddenTree hidden_tree = mipsloom::retail_hidden_tree();
    // Called after every drawn frame; tests drive the wizard through it.
    std::function<void(SetupUi&)> after_frame;
};

// The file dialog's results. Shared with the dialog's callback, which SDL may
// call on another thread, even after the wizard is gone.
struct FilePicker {
    std::mutex mutex;
    std::string picked_path;
    bool path_picked = false;
    bool failed = false;
};

void text_colored(const float colour[4], const char* text);
bool primary_button(const char* label, bool enabled);

class SetupUi {
public:
    SetupUi(SDL_Window* window, SetupOptions options);
    ~SetupUi();
    SetupUi(const SetupUi&) = delete;
    SetupUi& operator=(const SetupUi&) = delete;

    // One wizard frame, between ImGui::NewFrame and ImGui::Render.
    void draw(float width, float height);
    // Hands a path to the flow and shows it in the path field.
    void set_disc_path(const std::string& path);

    void begin_prepare();
    void begin_hd();
    void stop_job();
    void cancel_job();

    SDL_Window* window;
    SetupOptions options;
    SetupFlow flow;
    HdPlan hd_plan;
    char path_buffer[1024] = {};
    std::shared_ptr<FilePicker> picker = std::make_shared<FilePicker>();
    int last_page = 0;
    int focus_frames = 2;
    int verify_frames = 0;

    // Jobs: at most one runs at a time, on `job_thread`.
    std::unique_ptr<HdInstaller> installer;
    std::unique_ptr<ModulePreparer> preparer;
    PrepareResult prepare_result;
    bool prepare_started = false;
    std::thread job_thread;
    std::atomic<bool> job_done{false};
    HdResult hd_result;
    bool show_manual_hint = false;
    bool hd_ok = false;

private:
    void poll_job();
    void start_thread(void (SetupUi::*body)());
    void prepare_thread();
    void hd_thread();
    void open_file_dialog();
    void draw_steps();
    void draw_page();
    void draw_buttons();
    void back_key();
    void progress_bar(double fraction);
};

}  // namespace zr4setup
