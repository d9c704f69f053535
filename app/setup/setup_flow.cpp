/*
 * Moves the setup wizard through Welcome, ChooseDisc, Verify, Prepare (only when `can_prepare`),
 * HdOffer, HdRunning and Done. advance() and go_back() obey can_advance() and can_go_back(). Job
 * results and the disc verdict arrive through their own calls, and each call is ignored unless its
 * page is showing. Choosing a different disc path discards the verdict, so Verify must check
 * again. An `hd_stage` of kHdFailed marks a stopped HD job until it is retried or skipped.
 */
#include "app/setup/setup_flow.h"

#include <utility>

namespace zr4setup {

// Verify needs a finished check of the current path that came out supported. Prepare, HdOffer,
// HdRunning and Done have no Next; their own calls move them on.
bool SetupFlow::can_advance() const {
    switch (page) {
    case SetupPage::Welcome: return true;
    case SetupPage::ChooseDisc: return !disc_path.empty();
    case SetupPage::Verify: return checked && check.code == kDiscSupported;
    default: return false;
    }
}

// Back from Verify is refused while the check is still pending; Welcome, Prepare, HdRunning and
// Done never go back.
bool SetupFlow::can_go_back() const {
    switch (page) {
    case SetupPage::ChooseDisc:
    case SetupPage::HdOffer: return true;
    case SetupPage::Verify: return checked;
    default: return false;
    }
}

SetupOutcome SetupFlow::outcome() const {
    // `completed` is true only on Done after finish(); quitting leaves it false.
    return SetupOutcome{page == SetupPage::Done && finished, disc_path, hd_installed, prepared};
}

void SetupFlow::set_disc_path(std::string path) {
    // Re-entering the same path keeps the verdict; a different path resets it to "missing, not
    // checked".
    if (path == disc_path) return;
    disc_path = std::move(path);
    check = DiscCheck{kDiscMissing, {}, {}};
    checked = false;
}

void SetupFlow::set_check_result(const DiscCheck& result) {
    // A result that arrives after the user left Verify is dropped.
    if (page != SetupPage::Verify) return;
    check = result;
    checked = true;
}

void SetupFlow::advance() {
    if (!can_advance()) return;
    switch (page) {
    case SetupPage::Welcome: page = SetupPage::ChooseDisc; break;
    case SetupPage::ChooseDisc:
        // Cleared on entry so Verify checks again, even a path checked earlier.
        checked = false;
        page = SetupPage::Verify;
        break;
    // Without preparation, a supported disc leads straight to the HD offer.
    case SetupPage::Verify: page = can_prepare ? SetupPage::Prepare : SetupPage::HdOffer; break;
    default: break;
    }
}

void SetupFlow::go_back() {
    if (!can_go_back()) return;
    switch (page) {
    case SetupPage::ChooseDisc: page = SetupPage::Welcome; break;
    case SetupPage::Verify:
    case SetupPage::HdOffer: page = SetupPage::ChooseDisc; break;
    default: break;
    }
}

// Enters Prepare directly, with the path taken as checked and supported and no check run.
void SetupFlow::resume_prepared(std::string path) {
    disc_path = std::move(path);
    check = DiscCheck{kDiscSupported, {}, {}};
    checked = true;
    can_prepare = true;
    page = SetupPage::Prepare;
}

void SetupFlow::prepare_failed(std::string message) {
    if (page != SetupPage::Prepare) return;
    // `failed` blocks prepare_done() until clear_prepare_error(), so a late success report cannot
    // skip a shown error.
    failed = true;
    prepare_error = std::move(message);
}

void SetupFlow::clear_prepare_error() {
    if (page != SetupPage::Prepare || !failed) return;
    failed = false;
    prepare_error.clear();
}

void SetupFlow::prepare_done() {
    if (page != SetupPage::Prepare || failed) return;
    prepared = true;
    page = SetupPage::HdOffer;
}

void SetupFlow::start_hd() {
    if (page != SetupPage::HdOffer) return;
    page = SetupPage::HdRunning;
    // Starts each HD run at stage 0 with no error text.
    hd_stage = 0;
    hd_error.clear();
}

void SetupFlow::skip_hd() {
    // Skipping is allowed from the offer and from a stopped job, not while the job runs.
    if (page != SetupPage::HdOffer && !(page == SetupPage::HdRunning && hd_stage == kHdFailed)) return;
    hd_installed = false;
    page = SetupPage::Done;
}

void SetupFlow::set_hd_stage(int stage) {
    // Progress reports cannot set the failed stage; only hd_failed() marks a stop.
    if (page != SetupPage::HdRunning || stage == kHdFailed) return;
    hd_stage = stage;
}

void SetupFlow::hd_failed(std::string message) {
    if (page != SetupPage::HdRunning) return;
    hd_stage = kHdFailed;
    hd_error = std::move(message);
}

void SetupFlow::clear_hd_error() {
    if (page != SetupPage::HdRunning || hd_stage != kHdFailed) return;
    hd_stage = 0;
    hd_error.clear();
}

void SetupFlow::hd_done() {
    if (page != SetupPage::HdRunning || hd_stage == kHdFailed) return;
    hd_installed = true;
    page = SetupPage::Done;
}

void SetupFlow::finish() {
    // Only Done can finish; earlier calls do nothing.
    if (page == SetupPage::Done) finished = true;
}

}  // namespace zr4setup
