// The wizard's two long jobs (building the game module, the HD backgrounds)
// on its single job thread: start, cancel and join, and the hand-over of a
// finished job's result to the flow on the main thread.
#include <SDL3/SDL.h>

#include <system_error>
#include <thread>

#include "app/prepare/pack_builder.h"
#include "base/platform.h"
#include "app/prepare/run_process.h"
#include "app/setup/setup_pages.h"

namespace zr4setup {

namespace {

// Adapts run_process to the tool-runner option both jobs take, passing the argument list and the
// job's cancel flag through unchanged.
int forward_to_run_process(const std::vector<std::string>& argv, std::atomic<bool>& cancel) {
    return run_process(argv, cancel);
}

// Used both as the job's result message and as the error the flow shows.
constexpr const char* kThreadFailed = "The job could not be started.";

}  // namespace

// Runs `body` on `this` in `job_thread`. Callers join any earlier thread first through stop_job(),
// because assigning to a still-joinable std::thread terminates the program.
void SetupUi::start_thread(void (SetupUi::*body)()) {
    try {
        job_thread = std::thread(body, this);
    } catch (const std::system_error&) {
        // The platform refused a thread: end the job at once so the page
        // shows its failure and offers a retry.
        if (body == &SetupUi::prepare_thread) {
            prepare_result = PrepareResult{false, false, kThreadFailed, {}};
            // Clearing this together with the flow's `failed` flag keeps the Prepare page from
            // restarting the job by itself; only Try again starts it.
            prepare_started = false;
            flow.prepare_failed(kThreadFailed);
        } else {
            hd_result = hd_failure(kThreadFailed, false);
            flow.hd_failed(kThreadFailed);
        }
        SDL_Log("setup: cannot start a job thread");
    }
}

void SetupUi::begin_prepare() {
    if (!options.prepare) return;
    // A retry clears the shown error before the new run.
    if (flow.failed) flow.clear_prepare_error();
    // The running job is cancelled and joined before `preparer` is replaced, because the old
    // thread still reads it.
    stop_job();
    job_done = false;
    prepare_started = true;
    ModulePreparer::Options o;
    o.base = options.base_dir;
    o.disc = zr4app::path_from_utf8(flow.disc_path);
    o.config_text = options.prepare->config_text;
    o.toolchain = options.prepare->toolchain;
    o.build_id = options.prepare->build_id;
    o.os = zr4app::kHostOs;
    o.arch = zr4app::kHostArch;
    const unsigned threads = std::thread::hardware_concurrency();
    // hardware_concurrency() may report 0 when unknown; anything under 3 becomes 2 jobs. For
    // example, 8 gives 8, and 0 or 1 gives 2.
    o.jobs = threads >= 3 ? threads : 2;
    o.run_tool = forward_to_run_process;
    o.hidden_tree = options.hidden_tree;
    auto next = std::make_unique<ModulePreparer>(std::move(o));
    preparer = std::move(next);
    start_thread(&SetupUi::prepare_thread);
}

void SetupUi::begin_hd() {
    // The offer page starts the first run; a stopped job is cleared and run again. Both flow calls
    // happen before the thread exists, so the page already shows a running job.
    if (flow.page == SetupPage::HdOffer) {
        flow.start_hd();
    } else if (flow.page == SetupPage::HdRunning && flow.hd_stage == SetupFlow::kHdFailed) {
        flow.clear_hd_error();
    } else {
        // Only the offer page and a stopped HD job start downloads.
        return;
    }
    // As in begin_prepare, the old thread is joined before `installer` is replaced.
    stop_job();
    // The manual-download hint is hidden until the new run fails again.
    show_manual_hint = false;
    job_done = false;
    HdInstaller::Options o;
    o.base = options.base_dir;
    o.disc = zr4app::path_from_utf8(flow.disc_path);
    o.plan = hd_plan;
    o.os = zr4app::kHostOs;
    o.run_tool = forward_to_run_process;
    o.build_pack = make_pack_builder(o.disc);
    auto next = std::make_unique<HdInstaller>(std::move(o));
    installer = std::move(next);
    start_thread(&SetupUi::hd_thread);
}

// Only raises the cancel flags and does not wait; the job ends in its own time, and poll_job()
// collects it.
void SetupUi::cancel_job() {
    if (installer) installer->cancel.exchange(true);
    if (preparer) preparer->cancel.exchange(true);
}

// The join blocks until the job notices the cancel flag and returns.
void SetupUi::stop_job() {
    if (!job_thread.joinable()) return;
    cancel_job();
    job_thread.join();
}

void SetupUi::prepare_thread() {
    // The result is stored before `job_done`, so poll_job(), which joins before reading, sees the
    // whole result.
    prepare_result = preparer->run();
    job_done.store(true);
}

void SetupUi::hd_thread() {
    hd_result = installer->run();
    job_done.store(true);
}

// Called once per frame from draw(). It joins a finished job and hands its result to the flow.
// While the HD job runs, it copies the installer's stage into the flow; the Prepare page reads the
// preparer's progress directly instead.
void SetupUi::poll_job() {
    if (flow.page == SetupPage::HdRunning) {
        // The thread is not joinable after the join, so each result is handed over once.
        if (job_done.load() && job_thread.joinable()) {
            job_thread.join();
            if (hd_result.ok) {
                hd_ok = true;
                flow.hd_done();
            } else {
                show_manual_hint = hd_result.manual_download;
                flow.hd_failed(hd_result.message);
            }
        } else if (job_thread.joinable()) {
            // A stage of kHdFailed from the installer is ignored by set_hd_stage(); only the
            // finished result can stop the page.
            flow.set_hd_stage(installer ? installer->progress().stage : 0);
        }
    } else if (flow.page == SetupPage::Prepare) {
        if (job_done.load() && job_thread.joinable()) {
            job_thread.join();
            prepare_started = false;
            if (prepare_result.ok) {
                flow.prepare_done();
            } else {
                flow.prepare_failed(prepare_result.message);
            }
        }
    }
}

}  // namespace zr4setup
