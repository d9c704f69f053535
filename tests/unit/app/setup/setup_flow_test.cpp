// The setup wizard's state machine: every transition and guard as one table,
// each row starting from a prepared flow and comparing the whole flow after.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/setup/setup_flow.h"

using namespace zr4setup;

namespace {

using P = SetupPage;
using Step = std::function<void(SetupFlow&)>;

// Flows on each page, reached through the public operations.
SetupFlow on(P page, bool can_prepare = false) {
    // Builds a flow on the asked page by calling the same public operations a user would. It
    // starts from Welcome with "disc.cue" as the path, so every table row starts from a state the
    // flow itself produced. Prepare is reached only when can_prepare is true. With false, the
    // Verify advance goes straight to HdOffer, and asking for P::Prepare returns that HdOffer
    // flow.
    SetupFlow f;
    // Set before the Verify advance, because that advance is where the flow picks Prepare over
    // HdOffer.
    f.can_prepare = can_prepare;
    // Rows such as "same path keeps the verdict" and "resume from Done" depend on this exact path
    // being in place.
    f.set_disc_path("disc.cue");
    if (page == P::Welcome) return f;
    f.advance();
    if (page == P::ChooseDisc) return f;
    f.advance();
    if (page == P::Verify) return f;
    // Code 0 is the passing verdict. Verify advances only once a verdict with code 0 has been set
    // through this call.
    f.set_check_result({0, "SLUS-09917", ""});
    f.advance();
    if (page == P::Prepare) return f;
    // On a Prepare flow this marks it prepared and moves it to HdOffer, as the "prepare done" row
    // expects.
    f.prepare_done();
    if (page == P::HdOffer) return f;
    // HdRunning is entered through start_hd. Every other remaining page value, Done included, goes
    // through skip_hd and ends on Done.
    if (page == P::HdRunning) {
        f.start_hd();
    } else {
        f.skip_hd();
    }
    return f;
}

// Applies one step to a copy, since the flow is taken by value. Prepared flows such as verify_ok
// can therefore seed several rows and nested with() calls without being changed.
SetupFlow with(SetupFlow f, const Step& step) {
    step(f);
    return f;
}

// Flattens every compared field, plus the results of can_advance and can_go_back, into one string.
// A single EXPECT_EQ then covers the whole flow, and its failure message shows which field
// differs. Bools print as 0 or 1 and the page as its enum's integer. A field left out of this
// string is never compared by the table.
std::string dump(const SetupFlow& f) {
    return "page=" + std::to_string(static_cast<int>(f.page)) + " path=" + f.disc_path +
           " check=" + std::to_string(f.check.code) + "/" + f.check.serial + "/" + f.check.message +
           " checked=" + std::to_string(f.checked) + " hd=" + std::to_string(f.hd_stage) + "/" + f.hd_error +
           " installed=" + std::to_string(f.hd_installed) + " can_prepare=" + std::to_string(f.can_prepare) +
           " failed=" + std::to_string(f.failed) + " prepared=" + std::to_string(f.prepared) + " perr=" +
           f.prepare_error + " finished=" + std::to_string(f.finished) + " quit=" + std::to_string(f.quit) +
           " adv=" + std::to_string(f.can_advance()) + " back=" + std::to_string(f.can_go_back());
}

}  // namespace

TEST(SetupFlow, NewFlowState) {
    // A flow built without on(), with no path set, can still advance but has nowhere to go back
    // to, and its outcome reports nothing done.
    SetupFlow f;
    EXPECT_TRUE(f.can_advance());
    EXPECT_FALSE(f.can_go_back());
    const SetupOutcome o = f.outcome();
    EXPECT_FALSE(o.completed);
    EXPECT_EQ(o.disc_path, "");
    EXPECT_FALSE(o.hd_installed);
    EXPECT_FALSE(o.prepared);
}

TEST(SetupFlow, TransitionTable) {
    // Shared start states. verify_ok holds a passing verdict on Verify. prep_failed sits on
    // Prepare after a failed job; it needs can_prepare true to be on Prepare at all. hd_failed
    // sits on HdRunning with hd_stage 4 and the error text.
    const SetupFlow verify_ok = with(on(P::Verify), [](SetupFlow& f) { f.set_check_result({0, "S", ""}); });
    const SetupFlow prep_failed = with(on(P::Prepare, true), [](SetupFlow& f) { f.prepare_failed("Cancelled."); });
    const SetupFlow hd_failed = with(on(P::HdRunning), [](SetupFlow& f) { f.hd_failed("no net"); });
    // One transition. start is copied twice: op runs on one copy and expect on the other. An empty
    // expect, written {}, means op must change nothing, not even the results of can_advance or
    // can_go_back.
    struct Row {
        const char* name;
        SetupFlow start;
        Step op;
        Step expect;  // applied to `start` by hand: what the operation must have changed
    };
    const Row rows[] = {
        // set_disc_path: a new path resets the verdict on any page; the same path keeps it.
        {"new path on Verify resets the verdict", verify_ok, [](SetupFlow& f) { f.set_disc_path("b.cue"); },
         [](SetupFlow& f) { f.disc_path = "b.cue"; f.check = {1, "", ""}; f.checked = false; }},
        {"same path keeps the verdict", verify_ok, [](SetupFlow& f) { f.set_disc_path("disc.cue"); }, {}},
        {"new path on Done stays on Done", on(P::Done), [](SetupFlow& f) { f.set_disc_path(""); },
         [](SetupFlow& f) { f.disc_path = ""; f.check = {1, "", ""}; f.checked = false; }},
        // resume_prepared has no guard, also with an empty path.
        {"resume with an empty path", on(P::Welcome), [](SetupFlow& f) { f.resume_prepared(""); },
         [](SetupFlow& f) { f.disc_path = ""; f.check = {0, "", ""}; f.checked = true; f.can_prepare = true; f.page = P::Prepare; }},
        {"resume from Done", on(P::Done), [](SetupFlow& f) { f.resume_prepared("disc.cue"); },
         [](SetupFlow& f) { f.check = {0, "", ""}; f.checked = true; f.can_prepare = true; f.page = P::Prepare; }},
        // Welcome and ChooseDisc.
        {"Welcome advances", on(P::Welcome), [](SetupFlow& f) { f.advance(); }, [](SetupFlow& f) { f.page = P::ChooseDisc; }},
        {"Welcome has no way back", on(P::Welcome), [](SetupFlow& f) { f.go_back(); }, {}},
        {"ChooseDisc advances to Verify", on(P::ChooseDisc), [](SetupFlow& f) { f.advance(); }, [](SetupFlow& f) { f.page = P::Verify; }},
        {"ChooseDisc with an empty path stays",
         with(on(P::ChooseDisc), [](SetupFlow& f) { f.set_disc_path(""); }), [](SetupFlow& f) { f.advance(); }, {}},
        {"ChooseDisc goes back", on(P::ChooseDisc), [](SetupFlow& f) { f.go_back(); }, [](SetupFlow& f) { f.page = P::Welcome; }},
        {"ChooseDisc advance drops an old verdict",
         with(with(verify_ok, [](SetupFlow& f) { f.go_back(); }), [](SetupFlow& f) { f.checked = true; }),
         [](SetupFlow& f) { f.advance(); }, [](SetupFlow& f) { f.page = P::Verify; f.checked = false; }},
        // Verify.
        {"check result ignored off Verify", on(P::ChooseDisc), [](SetupFlow& f) { f.set_check_result({0, "S", ""}); }, {}},
        {"check result ignored on Done", on(P::Done), [](SetupFlow& f) { f.set_check_result({5, "", "m"}); }, {}},
        {"failed check stays on Verify", on(P::Verify), [](SetupFlow& f) { f.set_check_result({5, "SCES-1", "other"}); },
         [](SetupFlow& f) { f.check = {5, "SCES-1", "other"}; f.checked = true; }},
        {"Verify without verdict does not advance",
         with(on(P::Verify), [](SetupFlow& f) { f.check.code = 0; }), [](SetupFlow& f) { f.advance(); }, {}},
        {"Verify without verdict does not go back", on(P::Verify), [](SetupFlow& f) { f.go_back(); }, {}},
        {"Verify with a failed verdict does not advance",
         with(on(P::Verify), [](SetupFlow& f) { f.set_check_result({2, "", "m"}); }), [](SetupFlow& f) { f.advance(); }, {}},
        {"Verify ok advances to HdOffer", verify_ok, [](SetupFlow& f) { f.advance(); }, [](SetupFlow& f) { f.page = P::HdOffer; }},
        {"Verify ok advances to Prepare when preparing",
         with(verify_ok, [](SetupFlow& f) { f.can_prepare = true; }), [](SetupFlow& f) { f.advance(); },
         [](SetupFlow& f) { f.page = P::Prepare; }},
        {"Verify goes back after a verdict", verify_ok, [](SetupFlow& f) { f.go_back(); }, [](SetupFlow& f) { f.page = P::ChooseDisc; }},
        // Prepare.
        {"prepare fails", on(P::Prepare, true), [](SetupFlow& f) { f.prepare_failed("Cancelled."); },
         [](SetupFlow& f) { f.failed = true; f.prepare_error = "Cancelled."; }},
        {"prepare failure ignored off Prepare", on(P::HdOffer), [](SetupFlow& f) { f.prepare_failed("m"); }, {}},
        {"prepare done", on(P::Prepare, true), [](SetupFlow& f) { f.prepare_done(); },
         [](SetupFlow& f) { f.prepared = true; f.page = P::HdOffer; }},
        {"prepare done ignored after a failure", prep_failed, [](SetupFlow& f) { f.prepare_done(); }, {}},
        {"clear prepare error", prep_failed, [](SetupFlow& f) { f.clear_prepare_error(); },
         [](SetupFlow& f) { f.failed = false; f.prepare_error.clear(); }},
        {"no way back from Prepare", prep_failed, [](SetupFlow& f) { f.go_back(); f.advance(); }, {}},
        // HdOffer.
        {"start HD", on(P::HdOffer), [](SetupFlow& f) { f.start_hd(); }, [](SetupFlow& f) { f.page = P::HdRunning; }},
        {"start HD ignored off HdOffer", hd_failed, [](SetupFlow& f) { f.start_hd(); }, {}},
        {"skip HD", on(P::HdOffer), [](SetupFlow& f) { f.skip_hd(); }, [](SetupFlow& f) { f.page = P::Done; }},
        {"HdOffer goes back to ChooseDisc and keeps prepared", on(P::HdOffer, true), [](SetupFlow& f) { f.go_back(); },
         [](SetupFlow& f) { f.page = P::ChooseDisc; }},
        // HdRunning.
        {"HD stage", on(P::HdRunning), [](SetupFlow& f) { f.set_hd_stage(3); }, [](SetupFlow& f) { f.hd_stage = 3; }},
        {"HD stage 4 never fails the job", on(P::HdRunning), [](SetupFlow& f) { f.set_hd_stage(4); }, {}},
        {"HD stage ignored off HdRunning", on(P::HdOffer), [](SetupFlow& f) { f.set_hd_stage(2); }, {}},
        {"HD fails", on(P::HdRunning), [](SetupFlow& f) { f.hd_failed("no net"); },
         [](SetupFlow& f) { f.hd_stage = 4; f.hd_error = "no net"; }},
        {"HD done", on(P::HdRunning), [](SetupFlow& f) { f.hd_done(); },
         [](SetupFlow& f) { f.hd_installed = true; f.page = P::Done; }},
        {"HD done ignored after a failure", hd_failed, [](SetupFlow& f) { f.hd_done(); }, {}},
        {"skip a running HD job is ignored", on(P::HdRunning), [](SetupFlow& f) { f.skip_hd(); }, {}},
        {"skip after an HD failure", hd_failed, [](SetupFlow& f) { f.skip_hd(); },
         [](SetupFlow& f) { f.page = P::Done; }},
        {"clear HD error", hd_failed, [](SetupFlow& f) { f.clear_hd_error(); },
         [](SetupFlow& f) { f.hd_stage = 0; f.hd_error.clear(); }},
        {"clear HD error without a failure", with(on(P::HdRunning), [](SetupFlow& f) { f.set_hd_stage(2); }),
         [](SetupFlow& f) { f.clear_hd_error(); }, {}},
        {"no way back from HdRunning", hd_failed, [](SetupFlow& f) { f.go_back(); }, {}},
        // Done.
        {"finish", on(P::Done), [](SetupFlow& f) { f.finish(); }, [](SetupFlow& f) { f.finished = true; }},
        {"finish ignored off Done", on(P::HdOffer), [](SetupFlow& f) { f.finish(); }, {}},
        {"no way back from Done", on(P::Done), [](SetupFlow& f) { f.go_back(); f.advance(); }, {}},
    };
    // Comparing the whole dump, not single fields, checks both that op made the expected changes
    // and that it made no others. For example, "Welcome advances" passes only if page becomes
    // ChooseDisc while path, verdict and every flag stay as on() left them.
    for (const Row& row : rows) {
        SetupFlow actual = row.start;
        row.op(actual);
        SetupFlow expected = row.start;
        // An empty std::function tests false, so the {} rows compare op's result against the
        // untouched start.
        if (row.expect) row.expect(expected);
        // The row's name is streamed into the failure so a mismatch names its transition.
        EXPECT_EQ(dump(actual), dump(expected)) << row.name;
    }
}

TEST(SetupFlow, OutcomeCompletedOnlyAfterFinishOnDone) {
    // can_prepare true makes on() go through Prepare, so the flow reaches Done with prepared set
    // and HD skipped.
    SetupFlow f = on(P::Done, true);
    // quit alone does not make the outcome completed, and having it set does not stop finish from
    // completing it afterwards.
    f.quit = true;
    EXPECT_FALSE(f.outcome().completed);
    f.finish();
    const SetupOutcome o = f.outcome();
    EXPECT_TRUE(o.completed);
    // The outcome carries the flow's path and flags as they stand when finished.
    EXPECT_EQ(o.disc_path, "disc.cue");
    EXPECT_TRUE(o.prepared);
    EXPECT_FALSE(o.hd_installed);
}
