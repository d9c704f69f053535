// The first-run setup wizard's state machine: which page is shown, the chosen
// disc image and its verdict, and how the preparation and HD jobs stand. No
// drawing, threads or files: every operation checks its own guard and does
// nothing where the guard does not hold, so late or repeated calls are harmless.
#pragma once

#include <cstdint>
#include <string>

#include "app/prepare/disc_check.h"

namespace zr4setup {

enum class SetupPage : int32_t { Welcome = 0, ChooseDisc = 1, Verify = 2, Prepare = 3, HdOffer = 4, HdRunning = 5, Done = 6 };

struct SetupOutcome {
    bool completed = false;  // the user reached Done and pressed Finish
    std::string disc_path;   // UTF-8
    bool hd_installed = false;
    bool prepared = false;
};

struct SetupFlow {
    SetupPage page = SetupPage::Welcome;
    std::string disc_path;
    DiscCheck check{kDiscMissing, {}, {}};  // code 1 also stands for "not checked yet"
    bool checked = false;                   // `check` belongs to `disc_path`
    int hd_stage = 0;                       // 0..3 from the installer, 4 = failed or stopped
    std::string hd_error;
    bool hd_installed = false;
    bool can_prepare = false;
    bool failed = false;  // the last preparation failed or was cancelled
    bool prepared = false;
    std::string prepare_error;
    bool finished = false;
    bool quit = false;  // set directly; never cleared

    static constexpr int kHdFailed = 4;

    bool can_advance() const;
    bool can_go_back() const;
    SetupOutcome outcome() const;

    void set_disc_path(std::string path);
    void set_check_result(const DiscCheck& result);
    void advance();
    void go_back();
    void resume_prepared(std::string path);
    void prepare_failed(std::string message);
    void clear_prepare_error();
    void prepare_done();
    void start_hd();
    void skip_hd();
    void set_hd_stage(int stage);
    void hd_failed(std::string message);
    void clear_hd_error();
    void hd_done();
    void finish();
};

}  // namespace zr4setup
