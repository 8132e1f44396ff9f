// What the site file tells from kp2ctl: each door's state, and the audit.

#include <ostream>

#include "cli/site_cli.hpp"
#include "core/operations.hpp"
#include "site/audit_xlsx.hpp"
#include "site/reports.hpp"

namespace kp2::cli {

using nlohmann::json;

namespace {

// The word a door's state gets in the JSON answer. It is kept apart from state_text because
// scripts compare these words, while the wording on the screen can change freely.
const char* state_key(site::DoorStatus::State state) {
    switch (state) {
        case site::DoorStatus::State::NeverVisited: return "never_visited";
        case site::DoorStatus::State::UpToDate: return "up_to_date";
        case site::DoorStatus::State::ChangesWaiting: return "changes_waiting";
        case site::DoorStatus::State::LastVisitFailed: return "last_visit_failed";
    }
    // Reached only by a value that no case names. Without a default case, a compiler that checks
    // enum switches can point out a state added later.
    return "";
}

const char* state_text(site::DoorStatus::State state) {
    switch (state) {
        case site::DoorStatus::State::NeverVisited: return "never visited";
        case site::DoorStatus::State::UpToDate: return "up to date";
        case site::DoorStatus::State::ChangesWaiting: return "changes waiting";
        case site::DoorStatus::State::LastVisitFailed: return "last visit did not end well";
    }
    return "";
}

// Words the stored outcome for the screen. An outcome not listed here comes back as it is stored,
// so it still shows up; the JSON answer skips this function and carries the stored word.
std::string outcome_text(const std::string& outcome) {
    if (outcome == "written") return "written and checked";
    if (outcome == "nothing") return "nothing to write";
    if (outcome == "writing") return "writing (or cut off during the write)";
    return outcome;
}

// Joins the names with ", ". The separator goes before a name once the text has something in it,
// so {"Anna", "Boris"} gives "Anna, Boris" and an empty list gives an empty text.
std::string names(const std::vector<std::string>& list) {
    std::string text;
    for (const auto& n : list) text += (text.empty() ? "" : ", ") + n;
    return text;
}

}  // namespace

// Gets all doors from one door_status call, then prints them as JSON or as text. The exit code
// tells only whether the status could be read: doors with waiting changes or a failed last visit
// still end in EXIT_OK.
int run_site_status(SiteRun& run) {
    auto site = run.open();
    if (!site) return run.status();
    auto doors = site::door_status(*site);
    if (!doors) return run.failed(doors.error());
    if (run.options.json) {
        json list = json::array();
        for (const auto& d : *doors) {
            // Stays null for a door without a visit, so "last_visit" is present in each object and
            // a reader need not test for the key.
            json last = nullptr;
            if (d.last_visit) {
                const auto& v = *d.last_visit;
                // The explicit json(...) around both branches is needed: the two sides of ?: must
                // have one type, and an optional's value and nullptr do not. An absent backup or
                // clock offset thus becomes null.
                last = {{"time", v.started},          {"outcome", v.outcome},     {"detail", v.detail},
                        {"backup", v.backup ? json(*v.backup) : json(nullptr)},   {"events", v.events},
                        {"drift", v.drift_count},     {"clock_offset", v.clock_offset ? json(*v.clock_offset) : json(nullptr)}};
            }
            list.push_back({{"door", d.name},
                            {"text", d.text},
                            {"state", state_key(d.state)},
                            {"to_add", d.to_add},
                            {"to_change", d.to_change},
                            {"to_remove", d.to_remove},
                            {"settings_waiting", d.settings_waiting},
                            {"last_visit", last},
                            {"events", d.events}});
        }
        run.answer(list);
        return EXIT_OK;
    }
    if (doors->empty()) {
        // Goes to the error stream, so standard output stays empty for a pipe. In JSON mode the
        // same case has already been answered with an empty array.
        run.err << "kp2ctl: no doors in the site yet ('site door add NAME')\n";
        return EXIT_OK;
    }
    for (const auto& d : *doors) {
        run.out << d.name << ": " << state_text(d.state) << "; " << d.events << " events collected\n";
        if (d.last_visit) {
            const auto& v = *d.last_visit;
            run.out << "  last visit " << v.started << ": " << outcome_text(v.outcome);
            if (!v.detail.empty()) run.out << " (" << v.detail << ")";
            run.out << "\n";
            if (v.drift_count)
                run.out << "  drift seen: " << v.drift_count << (v.drift_count == 1 ? " user" : " users")
                        << " the site did not put there\n";
        }
        if (!d.to_add.empty()) run.out << "  to add: " << names(d.to_add) << "\n";
        if (!d.to_change.empty()) run.out << "  to change: " << names(d.to_change) << "\n";
        if (!d.to_remove.empty()) run.out << "  to erase: " << names(d.to_remove) << "\n";
        if (d.settings_waiting) run.out << "  settings changed\n";
    }
    return EXIT_OK;
}

// Works in three stages: the filter and the output options are checked, then the site is opened
// and the rows are read, then exactly one form is produced: workbook, CSV, JSON or table. A
// mistake in the options is therefore reported before the site file is opened.
int run_site_audit(SiteRun& run) {
    const auto& a = run.args;
    site::AuditFilter filter;
    filter.person = a.person;
    filter.door = a.door_filter;
    if (a.since) {
        auto period = site::parse_period(*a.since);
        if (!period) return run.usage("--since \"" + *a.since + "\" is no date (YYYY-MM-DD or YYYY-MM)");
        // Each date option stands for a period, and --since takes its "from" end while --until
        // takes its "until" end. The same month given to both, such as 2024-03, therefore spans
        // that period instead of shrinking to one moment.
        filter.since = period->from;
    }
    if (a.until) {
        auto period = site::parse_period(*a.until);
        if (!period) return run.usage("--until \"" + *a.until + "\" is no date (YYYY-MM-DD or YYYY-MM)");
        filter.until = period->until;
    }
    if (a.event) {
        filter.kind = site::event_kind(*a.event);
        if (!filter.kind) {
            std::string kinds;
            // Each kind brings its own leading space, which is why the message below ends in "the
            // kinds are" without one.
            for (const auto& k : site::event_kinds()) kinds += std::string(" ") + k.name;
            return run.usage("unknown event kind \"" + *a.event + "\"; the kinds are" + kinds + ", or an event code");
        }
    }
    // Has to come before the branches below, where --xlsx is looked at first and would silently
    // win over --csv.
    if (a.csv && a.xlsx) return run.usage("--csv and --xlsx: one file at a time");
    if (a.xlsx && is_standard_output(*a.xlsx))
        return run.usage("--xlsx writes a file; a workbook does not go to standard output");
    // The target is checked before the site is opened and the rows are gathered, so an unusable
    // one ends the command early. check_target leaves the exit code in run.status().
    if (a.csv && !check_target(run, *a.csv)) return run.status();
    if (a.xlsx && !check_target(run, *a.xlsx)) return run.status();
    auto site = run.open();
    if (!site) return run.status();
    // Read before the output form is chosen, so a failure here also ends a --csv or --xlsx run,
    // though only the JSON and the table show the number.
    auto first = site->user_numbers_from();
    if (!first) return run.failed(first.error());
    auto rows = site::audit(*site, filter, run.options.show_pins);
    if (!rows) return run.failed(rows.error());

    if (a.xlsx) {
        if (auto saved = site::write_audit_xlsx(*rows, core::path_from_utf8(*a.xlsx)); !saved) {
            // Only a Storage error is about writing the workbook to disk and gets the "saving
            // failed" wording; other causes go through the common error report.
            if (saved.error().cause != site::SiteError::Storage) return run.failed(saved.error());
            return run.fail("saving failed: " + saved.error().detail + "; an existing file was left as it was");
        }
        if (run.options.json) run.answer({{"file", *a.xlsx}, {"events", rows->size()}});
        else run.out << "Saved " << rows->size() << " events to " << *a.xlsx << "\n";
        return EXIT_OK;
    }
    if (a.csv) {
        const std::string csv = site::audit_csv(*rows);
        const std::string said = "Saved " + std::to_string(rows->size()) + " events to " +
                                 (is_standard_output(*a.csv) ? std::string("standard output") : *a.csv);
        return save(run, *a.csv, csv, core::FileAccess::Private, said, {{"events", rows->size()}}) ? EXIT_OK
                                                                                                 : EXIT_FAILED;
    }
    if (run.options.json) {
        json list = json::array();
        for (const auto& r : *rows) {
            // Empty person and card texts become null here, so a reader can tell "nobody known"
            // from a name without comparing with an empty string.
            list.push_back({{"time", r.time},
                            {"door", r.door},
                            {"event", r.event},
                            {"person", r.person.empty() ? json(nullptr) : json(r.person)},
                            {"card", r.card.empty() ? json(nullptr) : json(r.card)},
                            {"entry", r.entry ? json(*r.entry) : json(nullptr)},
                            {"note", site::audit_note_text(r.note, core::Language::English)}});
        }
        run.answer({{"user_numbers_from", *first}, {"events", list}});
        return EXIT_OK;
    }
    // The heading states the numbering because it decides which entry a user number means: counted
    // from 0, user 0 is entry 1; counted from 1, user 1 is. It is printed even when no rows
    // follow.
    run.out << "Events of the site " << run.args.site << ", newest first; user numbers counted from " << *first
            << " (\"Пользователь " << *first << "\" is entry 1)\n";
    if (rows->empty()) {
        run.err << "kp2ctl: no events match\n";
        return EXIT_OK;
    }
    // The starting widths are the lengths of the headings "Door", "Event" and "Person", so a
    // column never gets narrower than its title. The widths need a full pass over the rows before
    // the first line can be printed.
    std::size_t door_width = 4, event_width = 5, person_width = 6;
    for (const auto& r : *rows) {
        door_width = std::max(door_width, text_columns(r.door));
        event_width = std::max(event_width, text_columns(r.event));
        person_width = std::max(person_width, text_columns(r.person));
    }
    run.out << padded("Time", 21) << "  " << padded("Door", door_width) << "  " << padded("Event", event_width) << "  "
            << padded("Person", person_width) << "  Card / note\n";
    for (const auto& r : *rows) {
        std::string tail = r.card;
        // A card and a note give "CARD (note)", a note alone gives "(note)" without a leading
        // space. This column is last and needs no padding.
        if (r.note != site::AuditNote::None)
            tail += (tail.empty() ? "" : " ") + std::string("(") + site::audit_note_text(r.note, core::Language::English) +
                    ")";
        run.out << padded(r.time, 21) << "  " << padded(r.door, door_width) << "  " << padded(r.event, event_width)
                << "  " << padded(r.person, person_width) << "  " << tail << "\n";
    }
    return EXIT_OK;
}

}  // namespace kp2::cli
