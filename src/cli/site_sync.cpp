// "kp2ctl site sync": the visit of the handle on the cable. At a terminal
// the visit's questions are asked; a script answers them with flags.

#include <algorithm>
#include <ostream>

#include "cli/question.hpp"
#include "cli/site_cli.hpp"
#include "core/backups.hpp"
#include "data/hex.hpp"
#include "site/visit.hpp"

namespace kp2::cli {

using nlohmann::json;

namespace {

// These words go into the JSON answer as "outcome", so renaming one changes what scripts read. The
// switch has no default case, which lets a compiler warn when an enumerator has no case. An
// outcome without a case ends in the empty string after the switch.
const char* outcome_key(site::VisitOutcome outcome) {
    switch (outcome) {
        case site::VisitOutcome::Written: return "written";
        case site::VisitOutcome::Nothing: return "nothing";
        case site::VisitOutcome::Cancelled: return "cancelled";
        case site::VisitOutcome::Failed: return "failed";
        case site::VisitOutcome::Interrupted: return "interrupted";
        case site::VisitOutcome::DryRun: return "dry_run";
    }
    return "";
}

// Builds the line in three steps: what the entry holds, whose card it is if the site knows it, and
// what the site had put there. With PINs shown, entry 7 holding card 04a1 and PIN 1234, known as
// Anna, reads "entry 7: card 04a1, PIN 1234 (the card of Anna)".
std::string drift_line(const site::DriftEntry& d, bool show_pins) {
    std::string line = "entry " + std::to_string(d.entry) + ": ";
    // This test comes first because uid and pin are used only for an entry that decodes. One that
    // does not is shown by its raw bytes.
    if (!d.decodes) line += "does not decode (" + hex_lower(d.bytes) + ")";
    else if (d.uid.empty()) line += "PIN " + shown_pin(d.pin, show_pins);
    else line += "card " + d.uid + (d.pin.empty() ? "" : ", PIN " + shown_pin(d.pin, show_pins));
    if (d.known_as) line += " (the card of " + *d.known_as + ")";
    if (d.site_put) line += "; the site put " + *d.site_put + " there";
    return line;
}

// The keys are the same for each entry, with null for what is absent. An entry that does not
// decode has null for both uid and pin, and "decodes" tells that case from an entry that merely
// lacks one of them.
json drift_json(const site::DriftEntry& d, bool show_pins) {
    return json{{"entry", d.entry},
                {"uid", d.decodes ? text_json(d.uid) : json(nullptr)},
                {"pin", d.decodes ? pin_json(d.pin, show_pins) : json(nullptr)},
                {"decodes", d.decodes},
                {"bytes", hex_lower(d.bytes)},
                {"known_as", d.known_as ? json(*d.known_as) : json(nullptr)},
                {"site_put", d.site_put ? json(*d.site_put) : json(nullptr)}};
}

// Which questions were asked at the terminal (what they listed is not told
// again after a "no").
struct Asked {
    // Each flag is set just before its question is put at the terminal, so it stays false when a
    // flag or the script default gave the answer. run_site_sync reads both after a cancelled
    // visit.
    bool drift = false, write = false;
};

// The visit's questions: answered by the flags, else asked at a terminal,
// else (a script) answered no.
site::VisitQuestions questions_of(SiteRun& run, ProgressBar& bar, const std::string& port, Asked& asked) {
    const Options& options = run.options;
    site::VisitQuestions questions;
    // A dry run counts as having no terminal: it puts no question and gets the answers a script
    // would get.
    const bool terminal = can_ask() && !options.dry_run;
    // Another door's handle: taken only when --move-to names the door.
    questions.moved = [&run](const site::MovedHandle& moved) {
        // The name must match exactly. With no --move-to, or with another door's name, the answer
        // is no and nothing is asked.
        return run.args.move_to && *run.args.move_to == moved.to_door;
    };
    questions.drift = [&run, &bar, &asked, terminal](const std::vector<site::DriftEntry>& drift) {
        // The order of these two flags does not matter, since run_site_sync refuses them together.
        if (run.args.adopt) return site::DriftChoice::Adopt;
        if (run.args.erase_drift) return site::DriftChoice::Erase;
        if (!terminal) return site::DriftChoice::Cancel;
        // The progress line has to be closed before the question, or the text would run on behind
        // the bar.
        bar.end(false);
        asked.drift = true;
        run.err << "Users on the handle that the site did not put there:\n";
        for (const auto& d : drift) run.err << "  " << drift_line(d, run.options.show_pins) << "\n";
        // ask works with plain integers, so the enum values are cast on the way in and back again
        // on the way out.
        const auto answer = ask(run.err, "Adopt them into the site (a), erase them from the handle (e), or stop (q)?",
                                {{'a', "adopt", static_cast<int>(site::DriftChoice::Adopt)},
                                 {'e', "erase", static_cast<int>(site::DriftChoice::Erase)},
                                 {'q', "stop", static_cast<int>(site::DriftChoice::Cancel)}},
                                static_cast<int>(site::DriftChoice::Cancel), run.options.stop);
        // No answer counts as stop, so neither the site nor the handle takes a change that nobody
        // chose.
        return static_cast<site::DriftChoice>(answer.value_or(static_cast<int>(site::DriftChoice::Cancel)));
    };
    questions.changed = [&run, &bar, terminal](const std::vector<site::DriftEntry>& changed) {
        // This must be tested before --adopt. --keep-site-pins is accepted only together with
        // --adopt, so in the other order it would never take effect.
        if (run.args.keep_site_pins) return site::ChangedChoice::Site;
        // Unlike drift, a changed PIN does not stop a script: without flags the handle's PIN is
        // taken.
        if (run.args.adopt || !terminal) return site::ChangedChoice::Handle;
        bar.end(false);
        run.err << "People of the site whose entry on the handle holds another PIN than the site's:\n";
        for (const auto& d : changed) {
            // A person without a name is shown as "?", and an entry without a PIN as "none", so
            // that neither leaves a gap in the line.
            run.err << "  entry " << d.entry << ": " << d.known_as.value_or("?") << ", PIN "
                    << (d.pin.empty() ? std::string("none") : shown_pin(d.pin, run.options.show_pins))
                    << " on the handle\n";
        }
        const auto answer = ask(run.err,
                                "Take the handle's into the site, and so to their other doors at their next "
                                "sync (h), write the site's back (s), or stop (q)?",
                                {{'h', "handle", static_cast<int>(site::ChangedChoice::Handle)},
                                 {'s', "site", static_cast<int>(site::ChangedChoice::Site)},
                                 {'q', "stop", static_cast<int>(site::ChangedChoice::Cancel)}},
                                static_cast<int>(site::ChangedChoice::Handle), run.options.stop);
        // The default handed to ask is the handle's PINs, but an empty result from ask is taken as
        // stop. Keep the two apart when changing either.
        return static_cast<site::ChangedChoice>(answer.value_or(static_cast<int>(site::ChangedChoice::Cancel)));
    };
    questions.confirm = [&run, &bar, &asked, port, terminal](const core::WritePlan& plan,
                                                             const std::vector<std::string>& reasons) {
        // --yes is looked at before the terminal test, so it confirms the write in a script as
        // well as at a terminal.
        if (run.options.yes) return true;
        if (!terminal) return false;
        bar.end(false);
        asked.write = true;
        run.err << "Plan for the handle on " << port << ":\n";
        for (const auto& line : core::plan_summary(plan, core::Language::English)) run.err << "  " << line << "\n";
        // A reason is a phrase that has to complete the sentence "This write ...". The same
        // strings are printed after "needs --yes: " in a dry run.
        for (const auto& reason : reasons) run.err << "This write " << reason << ".\n";
        return ask_yes(run.err, "Write it?", run.options.stop);
    };
    bool told_wait = false;
    // told_wait is captured by value in a mutable lambda, so the flag lives on inside the callback
    // after this function returns. A reference to the local would dangle by the time the visit
    // reports progress.
    questions.progress = [&run, &bar, told_wait](site::VisitStage stage, std::size_t done,
                                                 std::size_t total) mutable {
        // Handled before the progress option is checked, so the wait is announced even with
        // progress turned off, and once only however often the stage is reported.
        if (stage == site::VisitStage::WaitingForSite) {
            if (told_wait) return;
            told_wait = true;
            bar.end(false);
            // For this stage total is in milliseconds, rounded up to whole minutes: 60000 gives 1,
            // and 90000 gives 149999 / 60000 = 2.
            run.err << "kp2ctl: the site file is in use by another program; waiting for it, up to "
                    << (total + 59999) / 60000 << " min (Ctrl-C stops waiting)\n"
                    << std::flush;
            return;
        }
        if (!run.options.progress) return;
        // Any stage other than the two named here is drawn as writing, so a new stage needs its
        // own text.
        bar.draw(stage == site::VisitStage::ReadingConfiguration ? "Reading the handle's configuration"
                 : stage == site::VisitStage::ReadingJournal     ? "Reading the new journal records"
                                                                 : "Writing to the handle",
                 done, total);
    };
    return questions;
}

}  // namespace

// Runs from the cheap checks to the costly ones: clashing flags, the site file, the cable, then
// the visit itself. The visit yields either an error, when there is no report to give, or a report
// whose outcome picks the exit status. Only Written, Nothing and DryRun, with no recording
// failure, return EXIT_OK.
int run_site_sync(SiteRun& run) {
    const Options& options = run.options;
    // --move-to enrols the handle as the door it names, taking it from
    // another door if it is that door's.
    if (run.args.move_to && run.args.enrol && *run.args.move_to != *run.args.enrol)
        return run.usage("--door and --move-to name different doors");
    if (run.args.adopt && run.args.erase_drift) return run.usage("--adopt and --erase-drift answer the same question");
    // The callback for changed PINs relies on this pairing.
    if (run.args.keep_site_pins && !run.args.adopt) return run.usage("--keep-site-pins goes with --adopt");
    auto site = run.open();
    if (!site) return run.status();
    // Before the port is looked at (the visit checks it again).
    if (!options.dry_run) {
        // A dry run skips this check, so it can go on to the handle without asking here for a
        // writable site file.
        if (auto writable = site->check_writable(); !writable) return run.failed(writable.error());
    }

    // A stream without a buffer discards what is written to it. It is declared before the link,
    // which logs to it unless --verbose is given, so it also outlives the link.
    std::ostream null_log(nullptr);
    HandleLink link(options.verbose ? run.err : null_log, port_lister(options));
    const auto port = connect_handle(run, link);
    if (!port) return run.status();

    site::VisitOptions visit_options;
    // If both flags are given they name the same door by now, so either could be used.
    visit_options.door = run.args.move_to ? run.args.move_to : run.args.enrol;
    visit_options.dry_run = options.dry_run;
    visit_options.keep_clock = run.args.keep_clock;
    visit_options.backup_folder = options.backup_folder;
    visit_options.port = *port;
    visit_options.stop = options.stop;

    // bar and asked are declared before the questions because the callbacks refer to them
    // throughout the visit.
    ProgressBar bar(run.err);
    Asked asked;
    const site::VisitQuestions questions = questions_of(run, bar, *port, asked);
    auto visited = site::visit(link, *site, visit_options, questions);
    bar.end(false);  // the outcome follows on its line

    if (!visited) {
        const auto& f = visited.error();
        switch (f.cause) {
            // An error of this cause must carry site_failure, just as the Link cause must carry
            // link_failure: both are dereferenced here.
            case site::VisitError::Site: return run.failed(*f.site_failure);
            case site::VisitError::Link: return run.fail(failure_text(*f.link_failure));
            case site::VisitError::UnknownHandle: {
                std::string doors;
                for (const auto& d : f.doors) doors += "\n  " + d;
                run.failure_details({{"text", f.handle_text},
                                     {"doors", f.doors},
                                     {"journal_door", f.journal_door ? json(*f.journal_door) : json(nullptr)}});
                // The advice depends on whether the handle's journal points to a known door. If it
                // does, --door with that name or --move-to is offered; if not, only enrolling with
                // --door.
                return run.fail(f.detail + "; the doors are:" + (doors.empty() ? std::string(" (none)") : doors) +
                                (f.journal_door ? "\n'site sync --door \"" + *f.journal_door +
                                                      "\"' gives it its door's custom text again; "
                                                      "'site sync --move-to NAME' makes it another door's"
                                                : std::string("\n'site sync --door NAME' enrols this handle as a door")));
            }
            case site::VisitError::NotEnrolled: return run.fail(f.detail);
        }
        return EXIT_FAILED;
    }

    const site::VisitReport& r = *visited;
    std::vector<std::string> drift;
    // These text lines serve twice, as "drift" in the JSON answer and as the listing for a dry run
    // or a stopped visit. The other lists below hold JSON objects.
    for (const auto& d : r.drift) drift.push_back(drift_line(d, options.show_pins));
    json drift_erased = json::array(), kept = json::array(), changed = json::array();
    for (const auto& d : r.drift_erased) drift_erased.push_back(drift_json(d, options.show_pins));
    // r.kept holds entry numbers only, so the details are looked up in r.drift. With drift in
    // entries 3 and 9 and r.kept holding 9, just entry 9 is listed.
    for (const auto& d : r.drift)
        if (std::find(r.kept.begin(), r.kept.end(), d.entry) != r.kept.end()) kept.push_back(drift_json(d, options.show_pins));
    for (const auto& d : r.changed) changed.push_back(drift_json(d, options.show_pins));
    // Built once for success and failure alike. "written" counts only a completed write while
    // "sent" counts in any outcome: a write of 100 that fails after 40 gives written 0, planned
    // 100, sent 40. "recorded" is false for a dry run too, so "not_recorded" being null does not
    // by itself mean the visit was recorded.
    json answer{{"port", *port},
                {"door", r.door},
                {"enrolled", r.enrolled},
                {"outcome", outcome_key(r.outcome)},
                {"plan", r.plan_lines},
                {"needs_yes", r.reasons},
                {"written", r.outcome == site::VisitOutcome::Written ? r.sent : 0},
                {"planned", r.planned},
                {"sent", r.sent},
                {"backup", r.backup ? json(*r.backup) : json(nullptr)},
                {"drift", drift},
                {"drift_erased", drift_erased},
                {"kept", kept},
                {"changed", changed},
                {"adopted", r.adopted},
                {"taken", r.taken},
                {"new_events", r.new_events},
                {"records_read", r.records_read},
                {"whole_journal", r.whole_journal},
                {"clock_offset", r.clock_offset ? json(*r.clock_offset) : json(nullptr)},
                {"clock_set", r.clock_set},
                {"clock_reset", r.clock_reset},
                {"moved_from", r.moved ? json(r.moved->from_door) : json(nullptr)},
                {"warnings", r.warnings},
                {"recorded", !r.unrecorded && !options.dry_run},
                {"not_recorded", r.unrecorded ? json(r.unrecorded->detail) : json(nullptr)},
                {"summary", r.summary()}};
    // Notes go to standard error in JSON mode too, which keeps them out of the answer.
    for (const auto& w : r.warnings) run.err << "kp2ctl: note: " << w << "\n";

    // Written, but the site file could not record it.
    if (r.unrecorded) {
        // This branch comes before the outcome is judged, so even a handle that was fully written
        // ends in a failure status when its visit is not recorded.
        run.failure_details(answer);
        std::string what = r.outcome == site::VisitOutcome::Written
                               ? "the handle was written and checked"
                               : "the write to the handle ended part-way (see above)";
        if (r.backup) what += "; the backup of what it held before is " + *r.backup;
        // Printed first because the message below says "see above" for a write that ended
        // part-way.
        if (r.outcome != site::VisitOutcome::Written) run.err << r.summary() << "\n";
        const std::string message = what + "; the site file could not record the visit (" + r.unrecorded->detail +
                                    "): the next 'kp2ctl site sync' of door " + r.door +
                                    " records it from what the handle holds";
        if (run.stop_requested()) return run.interrupted(message);
        return run.fail(message);
    }

    const bool good = r.outcome == site::VisitOutcome::Written || r.outcome == site::VisitOutcome::Nothing ||
                      r.outcome == site::VisitOutcome::DryRun;
    if (good) {
        if (options.json) {
            run.answer(answer);
        } else {
            // Only a dry run lists the drift and the plan; after a real visit the summary stands
            // alone.
            if (r.outcome == site::VisitOutcome::DryRun) {
                for (const auto& line : drift) run.out << "  drift: " << line << "\n";
                for (const auto& line : r.plan_lines) run.out << "  " << line << "\n";
                for (const auto& reason : r.reasons) run.out << "  needs --yes: " << reason << "\n";
            }
            // Left out of a dry run because it states as done what a dry run only plans.
            if (r.enrolled && r.outcome != site::VisitOutcome::DryRun)
                run.out << "Enrolled the handle as door " << r.door << " (its custom text is the door's now)\n";
            run.out << r.summary() << "\n";
        }
        return EXIT_OK;
    }

    // Refused, failed or interrupted: what happened goes to standard error.
    run.failure_details(answer);
    if (r.outcome == site::VisitOutcome::Cancelled) {
        // What a question at the terminal listed is not told again, nor
        // the flags that would have answered it.
        const bool drift_stopped = !drift.empty() && r.drift_choice == site::DriftChoice::Cancel;
        if (drift_stopped && !asked.drift) {
            run.err << "Users on the handle that the site did not put there:\n";
            for (const auto& line : drift) run.err << "  " << line << "\n";
        }
        // True mainly for a script without --yes: a plan was made, but nobody has seen it.
        if (!r.plan_lines.empty() && !asked.write) {
            run.err << "Plan for door " << r.door << ":\n";
            for (const auto& line : r.plan_lines) run.err << "  " << line << "\n";
        }
        std::string hint;
        // No drift and no plan means the visit went no further than the refused move. The first
        // matching case gives the hint, so a script stopped by drift is told of --adopt and
        // --erase-drift before it hears of --yes.
        if (r.moved && r.drift.empty() && r.plan_lines.empty())
            hint = "\n'kp2ctl site sync --move-to \"" + r.moved->to_door + "\"' moves it to door " + r.moved->to_door +
                   ": the events collected from it stay door " + r.moved->from_door +
                   "'s, and it keeps its journal position and its entries (door " + r.moved->from_door +
                   " then has no handle until one is enrolled)";
        else if (drift_stopped && !asked.drift)
            hint = "; --adopt takes them into the site, --erase-drift erases them";
        else if (!r.reasons.empty() && !asked.write)
            hint = "; run it again with --yes to write it, or with --dry-run to see the plan";
        // After a stop request the hint is dropped, since no missing flag ended the visit.
        if (run.stop_requested()) return run.interrupted(r.summary());
        return run.fail(r.summary() + hint);
    }
    if (r.outcome == site::VisitOutcome::Interrupted) return run.interrupted(r.summary());
    // The link's own text is added above the summary, except for the cause Other, where the
    // summary stands alone.
    if (r.link_failure && r.link_failure->cause != FailureCause::Other)
        run.err << "kp2ctl: " << failure_text(*r.link_failure) << "\n";
    return run.fail(r.summary());
}

}  // namespace kp2::cli
