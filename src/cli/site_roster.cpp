// The site's roster from kp2ctl: the site file, people, doors, access, the
// people CSV and the site's values.

#include <algorithm>
#include <ostream>

#include "cli/setting_values.hpp"
#include "cli/site_cli.hpp"
#include "core/operations.hpp"
#include "data/csv_text.hpp"
#include "data/settings.hpp"
#include "site/roster_csv.hpp"

namespace kp2::cli {

using nlohmann::json;

namespace {

// A people CSV of 1000 people, each with twenty doors, is about 250
// kilobytes. (The whole limit is set aside while the file is read.)
constexpr std::size_t ROSTER_CSV_LIMIT = 2 << 20;

// One person as a JSON object, shared by add, edit, grant and list so that they all answer in the
// same shape. The PIN goes through pin_json, which is told whether it may be shown. "doors" holds
// the stored list even when all_doors is true, so a reader has to look at both.
json person_json(const site::Person& p, bool show_pins) {
    return {{"name", p.name},
            {"uid", p.uid.empty() ? json(nullptr) : json(p.uid)},
            {"pin", pin_json(p.pin, show_pins)},
            {"note", p.note},
            {"all_doors", p.all_doors},
            {"doors", p.doors}};
}

// The doors as one line of text. all_doors is tested first and wins over the list; "(none)" marks
// a person who has neither.
std::string doors_text(const site::Person& p) {
    if (p.all_doors) return "every door";
    std::string text;
    for (const auto& d : p.doors) text += (text.empty() ? "" : ", ") + d;
    return text.empty() ? "(none)" : text;
}

// Builds an object with a key for each setting, set or not; null means that no value is stored at
// this level. The loop runs over the settings before ADMIN_PIN_SETTING, as those are option codes,
// while the PIN is a text and is added after it. codes and SETTING_KEYS must keep the same order,
// since one index serves both.
json settings_json(const site::SettingValues& values, bool show_pins) {
    json j = json::object();
    for (std::size_t i = 0; i < ADMIN_PIN_SETTING; ++i) {
        const auto& code = values.codes[i];
        j[SETTING_KEYS[i]] = code ? setting_code_json(i, *code) : json(nullptr);
    }
    j[SETTING_KEYS[ADMIN_PIN_SETTING]] = values.admin_pin ? pin_json(*values.admin_pin, show_pins) : json(nullptr);
    return j;
}

// The same values as settings_json, in one line. The caller supplies the word for an unset value,
// because it means different things: "(the handle's)" for the site's values, "default" for a
// door's own.
std::string settings_text(const site::SettingValues& values, bool show_pins, const char* unset) {
    const auto lists = setting_options();
    std::string text;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& code = values.codes[i];
        // A code beyond the option list is printed as a number instead of being used as an index:
        // with three options, code 2 gives the third name and code 7 gives "code 7".
        text += std::string(i ? ", " : "") + SETTING_NAMES[i] + " " +
                (code ? (*code < lists.lists[i].size() ? lists.lists[i][*code] : "code " + std::to_string(*code)) : unset);
    }
    text += std::string(", admin-pin ") + (values.admin_pin ? shown_pin(*values.admin_pin, show_pins) : unset);
    return text;
}

// The settings here are the door's own only. A null among them means that the door has no value of
// its own; the site's values are not filled in.
json door_json(const site::Door& d, bool show_pins) {
    return {{"name", d.name}, {"text", d.text}, {"note", d.note}, {"settings", settings_json(d.own, show_pins)}};
}

}  // namespace

// The one command here that does not call run.open(), as the site does not exist yet. The path
// comes from the command's own FILE argument, not from the --site value.
int run_site_init(SiteRun& run) {
    const std::string& file = run.args.file;
    auto site = site::Site::create(file);
    if (!site) return run.failed(site.error());
    if (run.options.json) {
        run.answer({{"site", file}, {"schema", site::SCHEMA_VERSION}});
    } else {
        run.out << "Created the site " << file << " (readable by you only). Next: 'kp2ctl --site " << file
                << " site door add NAME' for each door.\n";
    }
    return EXIT_OK;
}

// Sets one site-wide value. Three kinds of value take three paths: the numbering start, the
// administrator PIN and the option codes. The last two end in a common reply that reads all the
// defaults back from the site.
int run_site_set(SiteRun& run) {
    auto site = run.open();
    if (!site) return run.status();
    const std::string& name = run.args.setting;
    const std::string& value = run.args.value;
    // Handled before setting_index because this name is not one of SETTING_NAMES; that is also why
    // the list of names in the error below adds it by hand.
    if (name == "user-numbers-from") {
        if (value != "0" && value != "1") return run.usage("user-numbers-from is 0 or 1, not \"" + value + "\"");
        if (auto set = site->set_user_numbers_from(value == "0" ? 0 : 1); !set) return run.failed(set.error());
        // std::stoi cannot throw here, since the value was checked to be "0" or "1" above.
        if (run.options.json) run.answer({{"setting", name}, {"value", std::stoi(value)}});
        else
            run.out << "The handle's user numbers count from " << value
                    << "; the events were attributed anew\n";
        return EXIT_OK;
    }
    const auto which = setting_index(name);
    if (!which) {
        std::string names = " user-numbers-from";
        for (const char* n : SETTING_NAMES) names += std::string(" ") + n;
        return run.usage("unknown site value \"" + name + "\"; the values are" + names);
    }
    // "none" clears the value: an empty optional is passed to the setter in both branches below,
    // and the checks of PIN and option are skipped for it.
    const bool none = value == "none";
    if (*which == ADMIN_PIN_SETTING) {
        if (!none && !is_admin_pin_value(value)) return run.usage("the administrator PIN must be exactly 6 digits");
        if (auto set = site->set_default_admin_pin(none ? std::nullopt : std::optional<std::string>(value)); !set)
            return run.failed(set.error());
    } else {
        // Stays empty for "none". For other words an empty result from setting_code means an
        // unknown option, so the two cases must be told apart before the setter is called.
        std::optional<std::uint8_t> code;
        if (!none) {
            code = setting_code(*which, value);
            if (!code)
                return run.usage(not_an_option_text(value, *which));
        }
        if (auto set = site->set_default_code(*which, code); !set) return run.failed(set.error());
    }
    auto values = site->defaults();
    if (!values) return run.failed(values.error());
    if (run.options.json) run.answer({{"setting", name}, {"defaults", settings_json(*values, run.options.show_pins)}});
    else run.out << "Site values: " << settings_text(*values, run.options.show_pins, "(the handle's)") << "\n";
    return EXIT_OK;
}

// Fills a Person from the options, with an empty text for each one not given, and lets add_person
// decide whether it is acceptable. The reply is made from the person that add_person returns, not
// from the one built here.
int run_person_add(SiteRun& run) {
    auto site = run.open();
    if (!site) return run.status();
    site::Person p;
    p.name = run.args.name;
    p.uid = run.args.uid.value_or("");
    p.pin = run.args.pin.value_or("");
    p.note = run.args.note.value_or("");
    p.all_doors = run.args.all_doors;
    if (run.args.doors) {
        const std::string& doors = *run.args.doors;
        // Splits at "|". For "A|B" the first round finds the bar at 1, adds "A" and moves to 2;
        // the second finds no bar, adds "B" and stops. An empty text skips the loop and gives no
        // doors, while "A|" gives "A" and an empty name, which is passed on to add_person.
        for (std::size_t at = 0; !doors.empty();) {
            const auto bar = doors.find('|', at);
            p.doors.push_back(doors.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
            if (bar == std::string::npos) break;
            at = bar + 1;
        }
    }
    auto added = site->add_person(p);
    if (!added) return run.failed(added.error());
    if (run.options.json) run.answer(person_json(*added, run.options.show_pins));
    else run.out << "Added " << added->name << " (doors: " << doors_text(*added) << ")\n";
    return EXIT_OK;
}

// Unlike run_person_add, the options are passed on as optionals, so one that was not given stays
// distinct from one given as an empty text.
int run_person_edit(SiteRun& run) {
    auto site = run.open();
    if (!site) return run.status();
    // The members are filled by position, so this order must follow the declaration of
    // PersonChange. The fields are alike enough that a swap could compile unnoticed.
    site::PersonChange change{run.args.new_name, run.args.uid, run.args.pin, run.args.note};
    auto edited = site->edit_person(run.args.name, change);
    if (!edited) return run.failed(edited.error());
    if (run.options.json) run.answer(person_json(*edited, run.options.show_pins));
    else run.out << "Changed " << edited->name << "; the doors they may open get it at their next visit\n";
    return EXIT_OK;
}

// Changes the site file only; no handle is reached from here. The message therefore speaks of the
// next visit.
int run_person_remove(SiteRun& run) {
    auto site = run.open();
    if (!site) return run.status();
    if (auto removed = site->remove_person(run.args.name); !removed) return run.failed(removed.error());
    if (run.options.json) run.answer({{"removed", run.args.name}});
    else run.out << "Removed " << run.args.name << "; their entries are erased at each door's next visit\n";
    return EXIT_OK;
}

// An empty roster is a success in both forms: an empty array in JSON, a hint on the error stream
// otherwise.
int run_person_list(SiteRun& run) {
    auto site = run.open();
    if (!site) return run.status();
    auto people = site->people();
    if (!people) return run.failed(people.error());
    if (run.options.json) {
        json list = json::array();
        for (const auto& p : *people) list.push_back(person_json(p, run.options.show_pins));
        run.answer(list);
        return EXIT_OK;
    }
    if (people->empty()) {
        run.err << "kp2ctl: no people in the site yet ('site person add' or 'site import')\n";
        return EXIT_OK;
    }
    // Starts at the length of the heading "Name". text_columns is used rather than size(), since a
    // UTF-8 name can take more bytes than columns on the screen.
    std::size_t width = 4;
    for (const auto& p : *people) width = std::max(width, text_columns(p.name));
    // "PIN" and its five spaces make 8 columns, which match the PIN padded to 6 plus the gap of 2
    // in the rows below. Change both together.
    run.out << padded("Name", width) << "  " << padded("UID", MAX_UID_DIGITS) << "  PIN     Doors\n";
    for (const auto& p : *people) {
        run.out << padded(p.name, width) << "  " << padded(p.uid, MAX_UID_DIGITS) << "  "
                << padded(shown_pin(p.pin, run.options.show_pins), 6) << "  " << doors_text(p) << "\n";
    }
    return EXIT_OK;
}

// The custom text is passed on as the optional it came as, while a missing note becomes an empty
// text. The reply shows the text from the door that add_door returns, so it is right also when
// none was given.
int run_door_add(SiteRun& run) {
    auto site = run.open();
    if (!site) return run.status();
    auto added = site->add_door(run.args.name, run.args.text, run.args.note.value_or(""));
    if (!added) return run.failed(added.error());
    if (run.options.json) run.answer(door_json(*added, run.options.show_pins));
    else
        run.out << "Added door " << added->name << ", recognised by the custom text \"" << added->text
                << "\" ('kp2ctl text set' stores it on a handle; 'site sync --door' enrols one)\n";
    return EXIT_OK;
}

// Collects all changes first and calls edit_door once at the end. A bad value returns before that
// call, so the good ones given beside it are not stored either.
int run_door_edit(SiteRun& run) {
    auto site = run.open();
    if (!site) return run.status();
    site::DoorChange change;
    change.name = run.args.new_name;
    change.text = run.args.text;
    change.note = run.args.note;
    for (std::size_t i = 0; i < 5; ++i) {
        const auto& value = run.args.setting_values[i];
        // Three cases are kept apart: an option not given leaves its field in change untouched,
        // "default" assigns an empty optional, and another word assigns the checked value.
        if (!value) continue;
        const bool fallback = *value == "default";
        if (i == ADMIN_PIN_SETTING) {
            if (!fallback && !is_admin_pin_value(*value)) return run.usage("the administrator PIN must be exactly 6 digits");
            // Both branches are spelled out as optional<string> so that "default" assigns an empty
            // optional of that type. A plain std::nullopt could read as "no change" if the field
            // is itself an optional around one.
            change.admin_pin = fallback ? std::optional<std::string>() : std::optional<std::string>(*value);
            continue;
        }
        std::optional<std::uint8_t> code;
        if (!fallback) {
            code = setting_code(i, *value);
            if (!code)
                return run.usage(not_an_option_text(*value, i));
        }
        change.codes[i] = code;
    }
    auto edited = site->edit_door(run.args.name, change);
    if (!edited) return run.failed(edited.error());
    if (run.options.json) run.answer(door_json(*edited, run.options.show_pins));
    else
        run.out << "Changed door " << edited->name << ": " << settings_text(edited->own, run.options.show_pins, "default")
                << "\n";
    return EXIT_OK;
}

// Takes the door out of the site by name; as with a person, the reply repeats the argument,
// because no record is left to print.
int run_door_remove(SiteRun& run) {
    auto site = run.open();
    if (!site) return run.status();
    if (auto removed = site->remove_door(run.args.name); !removed) return run.failed(removed.error());
    if (run.options.json) run.answer({{"removed", run.args.name}});
    else run.out << "Removed door " << run.args.name << "; its events stay in the audit\n";
    return EXIT_OK;
}

// Shows each door's own settings, with "default" where it has none. Both widths start at the
// length of their headings, 4 for "Door" and 11 for "Custom text".
int run_door_list(SiteRun& run) {
    auto site = run.open();
    if (!site) return run.status();
    auto doors = site->doors();
    if (!doors) return run.failed(doors.error());
    if (run.options.json) {
        json list = json::array();
        for (const auto& d : *doors) list.push_back(door_json(d, run.options.show_pins));
        run.answer(list);
        return EXIT_OK;
    }
    if (doors->empty()) {
        run.err << "kp2ctl: no doors in the site yet ('site door add NAME')\n";
        return EXIT_OK;
    }
    std::size_t width = 4, text_width = 11;
    for (const auto& d : *doors) {
        width = std::max(width, text_columns(d.name));
        text_width = std::max(text_width, text_columns(d.text));
    }
    run.out << padded("Door", width) << "  " << padded("Custom text", text_width) << "  Settings\n";
    for (const auto& d : *doors)
        run.out << padded(d.name, width) << "  " << padded(d.text, text_width) << "  "
                << settings_text(d.own, run.options.show_pins, "default") << "\n";
    return EXIT_OK;
}

// Serves both grant and revoke; the flag picks the call.
int run_grant(SiteRun& run, bool grant) {
    const bool has_door = !run.args.door.empty();
    // Equal flags mean a wrong command line: a DOOR together with --all is true and true, neither
    // of them is false and false. Exactly one must be given.
    if (has_door == run.args.all) return run.usage("name a DOOR or give --all (one of them)");
    auto site = run.open();
    if (!site) return run.status();
    // An empty optional stands for --all in both calls below.
    const std::optional<std::string> door = has_door ? std::optional<std::string>(run.args.door) : std::nullopt;
    auto done = grant ? site->grant(run.args.name, door) : site->revoke(run.args.name, door);
    if (!done) return run.failed(done.error());
    // The person is read again after the change, so the reply lists the doors as they are now
    // stored.
    auto person = site->person(run.args.name);
    if (!person) return run.failed(person.error());
    if (run.options.json) run.answer(person_json(*person, run.options.show_pins));
    else run.out << person->name << " may open: " << doors_text(*person) << "\n";
    return EXIT_OK;
}

// Reads the file, turns it into text, and hands it to import_roster. Problems with the file as a
// whole end at once with one message; bad lines are reported together, so that they can be
// corrected in one go.
int run_site_import(SiteRun& run) {
    const std::string& file = run.args.file;
    auto site = run.open();
    if (!site) return run.status();
    auto content = core::read_file_limited(file, ROSTER_CSV_LIMIT);
    if (!content) return run.fail(content.error());
    // The reader's result is measured here as well, so a file over the limit is refused instead of
    // being imported in part. The limit is 2 << 20, or 2097152 bytes, and a file of exactly that
    // size passes.
    if (content->size() > ROSTER_CSV_LIMIT) return run.fail(file + " is too large for a people list");
    auto decoded = decode_text(std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
    if (!decoded) return run.fail(file + " is not a text file (a people list is CSV text); nothing was changed");
    // The encoding was worked out from the content, so the user is told when it is not UTF-8 and
    // can spot garbled names. The note goes to the error stream and leaves a JSON answer intact.
    if (decoded->encoding != TextEncoding::Utf8)
        run.err << "kp2ctl: " << file << ": read as " << encoding_name(decoded->encoding) << " text\n";
    // The accepted separators depend on the encoding found above, so the decoded text alone is not
    // enough here.
    auto imported = site::import_roster(*site, decoded->text, csv_separators(decoded->encoding));
    if (!imported) {
        const auto& errors = imported.error();
        if (errors.size() == 1 && errors.front().line == 0) return run.fail(site::roster_error_text(errors.front()));
        for (const auto& e : errors)
            run.err << "kp2ctl: " << file << ":" << e.line << ": " << site::roster_error_text(e) << "\n";
        json lines = json::array();
        for (const auto& e : errors) lines.push_back({{"line", e.line}, {"error", site::roster_error_text(e)}});
        // The details have to be handed over before run.fail, which ends the command with the
        // summary.
        run.failure_details({{"lines", lines}});
        return run.fail(std::to_string(errors.size()) + (errors.size() == 1 ? " bad line" : " bad lines") + " in " +
                        file + "; nothing was changed");
    }
    const auto& c = *imported;
    // Unchanged people count too, so importing the same list twice succeeds; only a file without a
    // single person fails.
    if (c.added + c.changed + c.unchanged == 0) return run.fail(file + " holds no people; nothing was changed");
    if (run.options.json)
        run.answer({{"file", file}, {"added", c.added}, {"changed", c.changed}, {"unchanged", c.unchanged}});
    else
        run.out << "Imported " << file << ": " << c.added << " added, " << c.changed << " changed, " << c.unchanged
                << " unchanged\n";
    return EXIT_OK;
}

// Checks the target before opening the site, as the audit export does. An empty roster is still
// saved and reported as 0 people.
int run_site_export(SiteRun& run) {
    const std::string& file = run.args.file;
    if (!check_target(run, file)) return run.status();
    auto site = run.open();
    if (!site) return run.status();
    auto people = site->people();
    if (!people) return run.failed(people.error());
    const std::string csv = site::roster_csv(*people);
    const std::string said = "Saved " + std::to_string(people->size()) + " people to " +
                             (is_standard_output(file) ? std::string("standard output") : file);
    // FileAccess::Private is asked for because the roster is personal data. The text in "said" and
    // the "people" count are both passed along, so save can report in either form.
    return save(run, file, csv, core::FileAccess::Private, said, {{"people", people->size()}}) ? EXIT_OK : EXIT_FAILED;
}

}  // namespace kp2::cli
