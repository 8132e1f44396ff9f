// "kp2ctl site sync": the visit of the handle on the cable.

#include <ostream>

#include "app/backups.hpp"
#include "cli/site_cli.hpp"
#include "site/visit.hpp"

namespace kp2::cli {

using nlohmann::json;

namespace {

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

std::string drift_line(const site::DriftEntry& d, bool show_pins) {
    std::string line = "entry " + std::to_string(d.entry) + ": ";
    if (!d.decodes) line += "does not decode";
    else if (d.uid.empty()) line += "PIN " + shown_pin(d.pin, show_pins);
    else line += "card " + d.uid + (d.pin.empty() ? "" : ", PIN " + shown_pin(d.pin, show_pins));
    if (d.known_as) line += " (the card of " + *d.known_as + ")";
    if (d.site_put) line += "; the site put " + *d.site_put + " there";
    return line;
}

}  // namespace

int run_site_sync(SiteRun& run) {
    const Options& options = run.options;
    // --move-to enrols the handle as the door it names, taking it from
    // another door if it is that door's.
    if (run.args.move_to && run.args.enrol && *run.args.move_to != *run.args.enrol)
        return run.usage("--door and --move-to name different doors");
    auto site = run.open();
    if (!site) return run.status();

    std::ostream null_log(nullptr);
    HandleLink link(options.verbose ? run.err : null_log, port_lister(options));
    const auto port = connect_handle(run, link);
    if (!port) return run.status();

    site::VisitOptions visit_options;
    visit_options.door = run.args.move_to ? run.args.move_to : run.args.enrol;
    visit_options.dry_run = options.dry_run;
    visit_options.keep_clock = run.args.keep_clock;
    visit_options.backup_folder = options.backup_folder;
    visit_options.port = *port;
    visit_options.stop = options.stop;

    ProgressBar bar(run.err);
    site::VisitQuestions questions;
    questions.moved = [&](const site::MovedHandle& moved) {
        return run.args.move_to && *run.args.move_to == moved.to_door;
    };
    questions.drift = [&](const std::vector<site::DriftEntry>&) {
        if (run.args.adopt) return site::DriftChoice::Adopt;
        if (options.yes) return site::DriftChoice::Erase;
        return site::DriftChoice::Cancel;
    };
    questions.confirm = [&](const app::WritePlan&, const std::vector<std::string>&) { return options.yes; };
    if (options.progress) {
        questions.progress = [&](site::VisitStage stage, std::size_t done, std::size_t total) {
            bar.draw(stage == site::VisitStage::ReadingConfiguration ? "Reading the handle's configuration"
                     : stage == site::VisitStage::ReadingJournal     ? "Reading the new journal records"
                                                                     : "Writing to the handle",
                     done, total);
        };
    }
    auto visited = site::visit(link, *site, visit_options, questions);
    bar.end(false);  // the outcome follows on its line

    if (!visited) {
        const auto& f = visited.error();
        switch (f.cause) {
            case site::VisitError::Site: return run.failed(*f.site_failure);
            case site::VisitError::Link: return run.fail(failure_text(*f.link_failure));
            case site::VisitError::UnknownHandle: {
                std::string doors;
                for (const auto& d : f.doors) doors += "\n  " + d;
                run.failure_details({{"text", f.handle_text},
                                     {"doors", f.doors},
                                     {"journal_door", f.journal_door ? json(*f.journal_door) : json(nullptr)}});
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
    for (const auto& d : r.drift) drift.push_back(drift_line(d, options.show_pins));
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
                {"adopted", r.adopted},
                {"new_events", r.new_events},
                {"records_read", r.records_read},
                {"whole_journal", r.whole_journal},
                {"clock_offset", r.clock_offset ? json(*r.clock_offset) : json(nullptr)},
                {"clock_set", r.clock_set},
                {"clock_reset", r.clock_reset},
                {"moved_from", r.moved ? json(r.moved->from_door) : json(nullptr)},
                {"warnings", r.warnings},
                {"summary", r.summary()}};
    for (const auto& w : r.warnings) run.err << "kp2ctl: note: " << w << "\n";
    if (!r.kept.empty() && !options.json) {
        run.err << "kp2ctl: note: " << r.kept.size()
                << " entries that do not decode were left as they are (--yes erases them)\n";
    }

    const bool good = r.outcome == site::VisitOutcome::Written || r.outcome == site::VisitOutcome::Nothing ||
                      r.outcome == site::VisitOutcome::DryRun;
    if (good) {
        if (options.json) {
            run.answer(answer);
        } else {
            if (r.outcome == site::VisitOutcome::DryRun) {
                for (const auto& line : drift) run.out << "  drift: " << line << "\n";
                for (const auto& line : r.plan_lines) run.out << "  " << line << "\n";
                for (const auto& reason : r.reasons) run.out << "  needs --yes: " << reason << "\n";
            }
            if (r.enrolled && r.outcome != site::VisitOutcome::DryRun)
                run.out << "Enrolled the handle as door " << r.door << " (its custom text is the door's now)\n";
            run.out << r.summary() << "\n";
        }
        return EXIT_OK;
    }

    // Refused, failed or interrupted: what happened goes to standard error.
    run.failure_details(answer);
    if (r.outcome == site::VisitOutcome::Cancelled) {
        if (!drift.empty()) {
            run.err << "Users on the handle that the site did not put there:\n";
            for (const auto& line : drift) run.err << "  " << line << "\n";
        }
        if (!r.plan_lines.empty()) {
            run.err << "Plan for door " << r.door << ":\n";
            for (const auto& line : r.plan_lines) run.err << "  " << line << "\n";
        }
        std::string hint;
        if (r.moved && r.drift.empty() && r.plan_lines.empty())
            hint = "\n'kp2ctl site sync --move-to \"" + r.moved->to_door + "\"' moves it to door " + r.moved->to_door +
                   ": the events collected from it stay door " + r.moved->from_door +
                   "'s, and it keeps its journal position and its entries (door " + r.moved->from_door +
                   " then has no handle until one is enrolled)";
        else if (!drift.empty() && r.drift_choice == site::DriftChoice::Cancel)
            hint = "; --adopt takes them into the site, --yes erases them";
        else if (!r.reasons.empty())
            hint = "; run it again with --yes to write it, or with --dry-run to see the plan";
        return run.fail(r.summary() + hint);
    }
    if (r.outcome == site::VisitOutcome::Interrupted) return run.interrupted(r.summary());
    if (r.link_failure && r.link_failure->cause != FailureCause::Other)
        run.err << "kp2ctl: " << failure_text(*r.link_failure) << "\n";
    return run.fail(r.summary());
}

}  // namespace kp2::cli
