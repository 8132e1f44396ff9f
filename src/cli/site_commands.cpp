// The "site" command group of kp2ctl: its options, help texts and the run
// each command gets.

#include "cli/commands.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>

#include "cli/command_help.hpp"
#include "cli/site_cli.hpp"

namespace kp2::cli {

namespace {

// Passed as the last argument of every command() call in add_site_commands, so each site command's
// help says where the site file comes from; a new command has to pass it too. The text opens with
// a line break, which sets it off from whatever is printed before it.
const char* const SITE_OPTION_HELP = R"(
The site file is named by --site FILE before the command, or by the
environment variable KP2_SITE. --json answers in JSON, failures too.)";

// The long help of the site group. The JSON keys listed here are plain text, tied by nothing to
// the code that writes the answers, so a key added or renamed there has to be changed here as
// well. Scripts are written against this list.
const char* const SITE_DETAILS = R"(A site keeps every handle of a building from one roster: the people (card UID,
PIN), the doors (each recognised by its handle's custom text), who may open
which door, and the events collected from every door. 'site sync' brings the
handle on the cable up to date and collects its new journal records.

  kp2ctl site init office.kp2site
  export KP2_SITE=office.kp2site
  kp2ctl site door add "Склад 3"              the handle's custom text: "Склад 3"
  kp2ctl site person add "Иванов И." --uid 04a1b2c3 --pin 1234 --doors "Склад 3"
  kp2ctl site sync                            at the handle of Склад 3
  kp2ctl site status
  kp2ctl site audit --person "Иванов И." --since 2025-08

JSON (--json) of the site commands:
  init                 {"site", "schema"}
  person add|edit|list, grant, revoke
                       {"name", "uid", "pin", "note", "all_doors", "doors"}
  door add|edit|list   {"name", "text", "note", "settings"}
  remove               {"removed"}
  import, export       {"file", "added", "changed", "unchanged"} / {"file", "people"}
  sync                 {"port", "door", "enrolled", "outcome", "plan", "needs_yes",
                        "written", "planned", "sent", "backup", "drift", "drift_erased",
                        "kept", "changed", "adopted", "taken", "new_events",
                        "records_read", "whole_journal", "clock_offset", "clock_set",
                        "warnings", "recorded", "not_recorded", "summary"}
                       drift_erased, kept, changed: [{"entry", "uid", "pin",
                        "decodes", "bytes", "known_as", "site_put"}]
  status               [{"door", "text", "state", "to_add", "to_change", "to_remove",
                         "settings_waiting", "last_visit", "events"}]
  audit                {"user_numbers_from", "events": [{"time", "door", "event",
                         "person", "card", "entry", "note"}]})";

// Position is the only link between a flag and its setting: index i is the setting's number as in
// SETTING_NAMES, 0 to 3 for the settings bytes and 4 for the administrator PIN. door edit binds
// flag i to args.setting_values[i], so --access-mode fills element 3. Reordering this list alone
// would store values under the wrong setting.
const char* const SETTING_FLAGS[] = {"--operating-mode", "--keypad-format", "--reader-format", "--access-mode",
                                     "--admin-pin"};

}  // namespace

// Builds the command tree without opening a site file. During parsing CLI11 fills args and
// options, and the callback of the named command stores a closure in action. When action is
// called, that closure makes a SiteRun over both objects, passes it to the command's run function
// and returns the exit code. options and action are held by reference and must outlive the parser.
void add_site_commands(CLI::App& app, Options& options, Action& action) {
    // Static, because the options are bound to its fields and the closures name it without
    // capturing it, both after this function has returned. One object serves every site command: a
    // person's and a door's NAME both land in args.name. That works because exactly one command is
    // chosen per parse. A second parse in the same process would start from the values the first
    // one left.
    static SiteArgs args;
    // Belongs to app and not to the site command, which is why it is written before it, as in
    // "kp2ctl --site office.kp2site site sync". CLI11 turns to KP2_SITE only when the option is
    // not on the command line, so a typed --site wins. With neither, args.site stays empty and
    // SiteRun::open answers with a usage error.
    file_option(app.add_option("--site", args.site, "Site file (*.kp2site) of the site commands; default: $KP2_SITE"))
        ->type_name("FILE")
        ->envname("KP2_SITE");

    auto* site = command(app, "site", "Keep every handle of a building from one roster (a site file)",
                              SITE_DETAILS,
                              "  kp2ctl site init office.kp2site\n"
                              "  kp2ctl --site office.kp2site site sync\n"
                              "  kp2ctl --site office.kp2site site status\n", SITE_OPTION_HELP);
    // The group alone has nothing to run, so exactly one subcommand has to follow. person and door
    // below keep the same rule.
    site->require_subcommand(1);
    // Makes a command's callback from its run function. The outer closure runs while parsing and
    // only assigns action; the inner one does the work later, when the options have their values.
    // fn is copied into both, and the references are to the caller's options and action, so the
    // callbacks do not depend on this local helper.
    const auto run = [&options, &action](int (*fn)(SiteRun&)) {
        return [&options, &action, fn] {
            action = [&options, fn] {
                // Local to the call and destroyed once fn has given its exit code, so a run
                // function must not keep a reference to it.
                SiteRun run(options, args, std::cout, std::cerr);
                return fn(run);
            };
        };
    };

    auto* init = command(*site, "init", "Create a new, empty site file",
                              "FILE is created readable by you only (it holds PINs); an existing file is never\n"
                              "touched.",
                              "  kp2ctl site init office.kp2site\n", SITE_OPTION_HELP);
    // Goes to args.file, apart from args.site. A KP2_SITE left in the environment therefore cannot
    // stand in for FILE, which has to be typed.
    file_option(init->add_option("FILE", args.file, "The site file to create"))->required();
    init->callback(run(run_site_init));

    // The flags answer beforehand what a visit would ask at a terminal; from a script, an
    // unanswered question stops it. The parser puts no rule between them, so a combination such as
    // --adopt with --erase-drift, or --keep-site-pins without --adopt, reaches run_site_sync as
    // typed and has to be settled there.
    auto* sync = command(
        *site, "sync", "Bring the handle on the cable up to date and collect its new events",
        "The handle is recognised by its custom text and by its journal (the records the site\n"
        "collected from it); --door NAME enrols a handle as that door: the door's custom text\n"
        "is stored on the handle and read back, so new handles are enrolled one after another.\n"
        "A handle that is another door's (its journal, or its text when enrolled) is not\n"
        "taken from that door unless --move-to names the door it now serves; its events stay\n"
        "where they were collected, and it keeps its journal position. The visit reads the handle's\n"
        "settings and users and the journal records new since the last visit, stores the\n"
        "events, and writes what the site says the door should hold: its settings and\n"
        "administrator PIN, every person who may open it (each keeps their entry), the\n"
        "entries of people who may no longer open it erased. Only changed writes are sent,\n"
        "each read back, after a backup of what the handle held. Writes that erase users,\n"
        "change more than ten or change the administrator PIN need --yes.\n"
        "Users on the handle the site did not put there (drift: added at the keypad or by\n"
        "another program) stop the visit: --adopt takes them into the site as \"door D,\n"
        "entry N\", --erase-drift erases them (the summary names each by entry and card).\n"
        "Adopting the entry of a person of the site whose PIN was changed at the keypad\n"
        "takes the handle's PIN into the site (their other doors get it at their next\n"
        "sync); --keep-site-pins writes the site's back. An entry that does not decode\n"
        "where the site put nobody is told and left as it is, unless --erase-drift.\n"
        "At a terminal these questions are asked ([y/N] and the like) where no flag\n"
        "answers them; from a script the visit stops with the flag to give.\n"
        "A site file that is read-only, or held by another program, is found out before\n"
        "the handle is touched; one that another program holds at the end of the visit is\n"
        "waited for, and if it stays held the next sync records what the handle holds.\n"
        "The handle's clock is set from this computer unless --keep-clock; an offset of\n"
        "more than two minutes is told.",
        "  kp2ctl --site office.kp2site site sync\n"
        "  kp2ctl site sync --door \"Склад 3\"        enrol this handle as Склад 3\n"
        "  kp2ctl site sync --move-to \"Склад 4\"     the handle of another door now serves Склад 4\n"
        "  kp2ctl site sync --dry-run\n"
        "  kp2ctl site sync --adopt --yes\n"
        "  kp2ctl site sync --erase-drift --yes\n", SITE_OPTION_HELP);
    // Kept in args.enrol, apart from args.door, which is the DOOR of grant and revoke. As an
    // optional it stays without a value when the flag is absent, which is how a plain visit
    // differs from an enrolment.
    sync->add_option("--door", args.enrol, "Enrol the handle as this door")->type_name("NAME");
    sync->add_option("--move-to", args.move_to, "Move another door's handle to this door (and enrol it)")
        ->type_name("NAME");
    sync->add_flag("--adopt", args.adopt, "Take users the site did not put on the handle into the site");
    sync->add_flag("--erase-drift", args.erase_drift, "Erase users the site did not put on the handle");
    sync->add_flag("--keep-site-pins", args.keep_site_pins,
                   "With --adopt: where a person of the site holds another PIN on the handle, write the site's back");
    // --yes and --dry-run go into options, which SiteRun hands on to CommandRun; the flags that
    // concern only the visit go into args.
    sync->add_flag("-y,--yes", options.yes, "Write where users of the site are erased or many change");
    sync->add_flag("-n,--dry-run", options.dry_run, "Tell what the visit would do; change neither handle nor site");
    // Worded as a refusal because a flag starts out false: a visit with no flags sets the clock.
    sync->add_flag("--keep-clock", args.keep_clock, "Leave the handle's clock as it is");
    sync->callback(run(run_site_sync));

    // Takes no options of its own, so what it shows depends only on the site file and on the
    // choice between text and JSON.
    auto* status = command(*site, "status", "Show every door: up to date, changes waiting, never visited",
                                "For each door: its state, the people whose entries change at the next visit,\n"
                                "the last visit and its outcome, the events collected and drift seen.",
                                "  kp2ctl site status\n"
                                "  kp2ctl site status --json\n", SITE_OPTION_HELP);
    status->callback(run(run_site_status));

    // Each filter is an optional, so one that was not given differs from any typed value. DATE and
    // KIND are plain text to the parser, which accepts anything for them; reading and refusing
    // them is left to run_site_audit.
    auto* audit = command(
        *site, "audit", "The events of every door with the people they name, newest first",
        "From the site file alone (no handle needed). DATE is YYYY-MM-DD or YYYY-MM (a whole\n"
        "month); --until includes its day or month. KIND is one of power, user, unknown-card,\n"
        "unknown-pin, released, forced, locked, programming, wrong-admin-pin, other, or an\n"
        "event code. \"Пользователь N\" names the person whose card was at entry N when the\n"
        "event was collected; whether the handle counts N from 1 or 0 is the site's setting\n"
        "(site set user-numbers-from). --csv writes CSV with a header as a Russian spreadsheet\n"
        "opens it (UTF-8 with a byte-order mark, ';', CRLF); --xlsx writes a\n"
        "spreadsheet workbook (one sheet, Russian column headers, times as dates, filters on).",
        "  kp2ctl site audit --person \"Иванов И.\" --since 2025-08 --until 2025-08\n"
        "  kp2ctl site audit --door \"Склад 3\" --event forced\n"
        "  kp2ctl site audit --csv audit.csv\n"
        "  kp2ctl site audit --since 2025-08 --xlsx август.xlsx\n", SITE_OPTION_HELP);
    audit->add_option("--person", args.person, "Only this person's events")->type_name("NAME");
    // sync has a --door too, with another meaning. This one narrows the list and is kept in
    // door_filter, while that one enrols a handle and is kept in enrol.
    audit->add_option("--door", args.door_filter, "Only this door's events")->type_name("NAME");
    audit->add_option("--since", args.since, "From this day or month on")->type_name("DATE");
    // The end is included, so --since 2025-08 --until 2025-08 covers all of August, from the 1st
    // to the 31st.
    audit->add_option("--until", args.until, "Up to this day or month, included")->type_name("DATE");
    audit->add_option("--event", args.event, "Only events of this kind")->type_name("KIND");
    // A lone "-" stands for standard output here; the help offers that for --csv only, not for
    // --xlsx. The parser lets both be given in one call.
    file_option(audit->add_option("--csv", args.csv, "Write CSV to FILE; - for standard output"))->type_name("FILE");
    file_option(audit->add_option("--xlsx", args.xlsx, "Write an .xlsx workbook to FILE"))->type_name("FILE");
    audit->callback(run(run_site_audit));

    // People.
    auto* person = command(*site, "person", "Add, change, remove or list the people of the site", "",
                                "  kp2ctl site person add \"Иванов И.\" --uid 04a1b2c3 --pin 1234 --doors \"Склад 3\"\n"
                                "  kp2ctl site person list\n", SITE_OPTION_HELP);
    person->require_subcommand(1);
    // The fields that add and edit have in common, so both accept them in the same form. They are
    // optionals: a field that was not typed has no value, which lets edit tell "leave it" from a
    // new value.
    const auto person_fields = [&](CLI::App* c) {
        // Whole bytes mean an even number of digits: 04a1b2c3 is 4 bytes, and the longest UID, 20
        // digits, is 10. The parser takes any text, so this rule has to be enforced in the run.
        c->add_option("--uid", args.uid, "Card UID in hexadecimal (whole bytes, up to 20 digits); empty: none");
        // Bound to a string and not to a number, so that leading zeros count: 0012 stays a PIN of
        // four digits.
        c->add_option("--pin", args.pin, "PIN, up to 6 digits; empty: none");
        c->add_option("--note", args.note, "A note");
    };
    // Only NAME is required by the parser. That a person needs a card or a PIN is a rule across
    // two options, each of which may be absent, so it is left to run_person_add.
    auto* person_add = command(*person, "add", "Add a person",
                                    "A person needs a card UID or a PIN (or both); no two people hold one card.",
                                    "  kp2ctl site person add \"Иванов И.\" --uid 04a1b2c3 --pin 1234\n"
                                    "  kp2ctl site person add \"Петрова А.\" --pin 5678 --doors \"Склад 3|Офис\"\n"
                                    "  kp2ctl site person add \"Охрана\" --uid 04a1b2c4 --all-doors\n", SITE_OPTION_HELP);
    person_add->add_option("NAME", args.name, "The person's name")->required();
    person_fields(person_add);
    // Arrives as one string that still has to be split: "Склад 3|Офис" names two doors. It needs
    // quotes in a shell, where a bare | starts a pipe.
    person_add->add_option("--doors", args.doors, "Doors they may open, separated by |")->type_name("DOORS");
    // More than a short form for naming today's doors: since it also covers doors added later, it
    // has to be stored as a property of the person and not as a list.
    person_add->add_flag("--all-doors", args.all_doors, "They may open every door, also doors added later");
    person_add->callback(run(run_person_add));
    // Has no door options, so a person's access cannot change by accident together with a card or
    // a name; grant and revoke are the way to do that.
    auto* person_edit = command(*person, "edit", "Change a person's name, card, PIN or note",
                                     "Their doors change with 'site grant' and 'site revoke'.",
                                     "  kp2ctl site person edit \"Иванов И.\" --pin 4321\n"
                                     "  kp2ctl site person edit \"Иванов И.\" --name \"Иванов И. И.\"\n", SITE_OPTION_HELP);
    person_edit->add_option("NAME", args.name, "The person's name")->required();
    // NAME finds the person and --name replaces the name. Both are needed in the same run, hence
    // the separate field new_name.
    person_edit->add_option("--name", args.new_name, "A new name");
    person_fields(person_edit);
    person_edit->callback(run(run_person_edit));
    // The change reaches a door only when its handle is next synced. Until that visit the entry is
    // still on the handle, so removing a person in the site does not yet shut them out.
    auto* person_remove = command(*person, "remove", "Remove a person from the site",
                                       "Their access is revoked everywhere; their entries are erased at each door's\n"
                                       "next visit. Their events keep their name.",
                                       "  kp2ctl site person remove \"Иванов И.\"\n", SITE_OPTION_HELP);
    person_remove->add_option("NAME", args.name, "The person's name")->required();
    person_remove->callback(run(run_person_remove));
    auto* person_list = command(*person, "list", "List the people, their cards and doors", "",
                                     "  kp2ctl site person list --show-pins\n", SITE_OPTION_HELP);
    person_list->callback(run(run_person_list));

    // Doors.
    auto* door = command(*site, "door", "Add, change, remove or list the doors of the site", "",
                              "  kp2ctl site door add \"Склад 3\"\n"
                              "  kp2ctl site door list\n", SITE_OPTION_HELP);
    door->require_subcommand(1);
    // Without --text the optional stays without a value, and the help promises the door's name in
    // its place. The name then falls under the limit of 64 bytes as well: "Склад 3" takes 12 in
    // UTF-8, since each Cyrillic letter is two bytes.
    auto* door_add = command(*door, "add", "Add a door",
                                  "TEXT is the custom text of the door's handle (at most 64 bytes), which recognises\n"
                                  "it at 'site sync'; by default the door's name.",
                                  "  kp2ctl site door add \"Склад 3\"\n"
                                  "  kp2ctl site door add \"Server room\" --text \"Rack 1\"\n", SITE_OPTION_HELP);
    door_add->add_option("NAME", args.name, "The door's name")->required();
    door_add->add_option("--text", args.text, "The custom text of its handle");
    door_add->add_option("--note", args.note, "A note");
    door_add->callback(run(run_door_add));
    // Each setting has three cases: flag absent, the word "default", or a value of the door's own.
    // "default" is in no option list, so the values stay text here and become codes only in the
    // run. A changed custom text makes the site expect another handle, which is why the old
    // journal position no longer applies.
    auto* door_edit = command(
        *door, "edit", "Change a door's name, custom text, settings or administrator PIN",
        "Settings take the option's text or number as 'kp2ctl settings set' does, or\n"
        "\"default\" for the site's value (site set). A new custom text stands for another\n"
        "handle: its journal is read whole at its next visit.",
        "  kp2ctl site door edit \"Склад 3\" --access-mode \"PIN и UID\"\n"
        "  kp2ctl site door edit \"Склад 3\" --admin-pin 246810\n"
        "  kp2ctl site door edit \"Склад 3\" --admin-pin default\n", SITE_OPTION_HELP);
    door_edit->add_option("NAME", args.name, "The door's name")->required();
    door_edit->add_option("--name", args.new_name, "A new name");
    door_edit->add_option("--text", args.text, "A new custom text");
    door_edit->add_option("--note", args.note, "A note");
    // Five is the length of both SETTING_FLAGS and args.setting_values, so a further setting needs
    // both arrays and this bound changed together.
    for (std::size_t i = 0; i < 5; ++i)
        door_edit->add_option(SETTING_FLAGS[i], args.setting_values[i], "Its own value, or \"default\"")->type_name("VALUE");
    door_edit->callback(run(run_door_edit));
    // Past visits and events outlive the door, so code that reads the audit can meet events of a
    // door that is no longer in the list.
    auto* door_remove = command(*door, "remove", "Remove a door from the site",
                                     "Its visits and events stay in the audit.", "  kp2ctl site door remove \"Склад 3\"\n", SITE_OPTION_HELP);
    door_remove->add_option("NAME", args.name, "The door's name")->required();
    door_remove->callback(run(run_door_remove));
    auto* door_list = command(*door, "list", "List the doors and their custom texts", "",
                                   "  kp2ctl site door list\n", SITE_OPTION_HELP);
    door_list->callback(run(run_door_list));

    // Access.
    for (const bool grant : {true, false}) {
        // The loop builds two twin commands that differ in their texts and in the bool given to
        // run_grant. An argument added here appears on both.
        auto* c = command(*site, grant ? "grant" : "revoke",
                               grant ? "Let a person open a door (or every door)" : "Stop a person opening a door (or any)",
                               grant ? "With --all the person may open every door, also doors added later."
                                     : "A revoked entry is erased at the door's next visit and given to nobody\n"
                                       "before that. Revoking one door of a person who may open every door leaves\n"
                                       "them every other door.",
                               grant ? "  kp2ctl site grant \"Иванов И.\" \"Склад 3\"\n  kp2ctl site grant \"Охрана\" --all\n"
                                     : "  kp2ctl site revoke \"Иванов И.\" \"Склад 3\"\n  kp2ctl site revoke \"Иванов И.\" --all\n", SITE_OPTION_HELP);
        c->add_option("PERSON", args.name, "The person's name")->required();
        // Not required, because --all takes its place. The parser therefore also lets through a
        // call with neither or with both, and run_grant has to tell these cases apart by args.door
        // and args.all.
        c->add_option("DOOR", args.door, "The door's name");
        c->add_flag("--all", args.all, grant ? "Every door" : "Every door");
        // Written out because the run helper above takes only functions with a single SiteRun&
        // parameter, and run_grant needs grant as well. grant is captured by value: the loop
        // variable is gone when the callback and the action run.
        c->callback([&options, &action, grant] {
            action = [&options, grant] {
                SiteRun run(options, args, std::cout, std::cerr);
                return run_grant(run, grant);
            };
        });
    }

    // The parser hands over the path alone; the format described here is for run_site_import to
    // read. In the sample, "Охрана,04a1b2c4,,*" gives a card, no PIN and every door. A listed
    // person gets exactly the doors of their line, so an empty last field takes away those they
    // had. One bad line stops the whole import, which means nothing may be changed before the last
    // line has been checked.
    auto* import = command(
        *site, "import", "Add or change people from a CSV file",
        "One line per person: name,uid,pin,doors\n"
        "  doors  door names separated by |, or * for every door; empty: none\n"
        "A person named in the file gets the line's card, PIN and exactly its doors; people\n"
        "not in the file stay as they are. ';' separates fields as well as ','; quotes,\n"
        "a byte-order mark and CRLF as spreadsheets write them. A first line name,uid,pin,doors\n"
        "or ФИО;Карта;PIN;Двери is a header. UTF-8, UTF-16 (\"Unicode text\", tab-separated)\n"
        "and Windows-1251 files are read; an encoding other than UTF-8 is said on standard\n"
        "error. Every line is checked first: each bad line is told by its number, and unless\n"
        "every line is good nothing changes.",
        "  kp2ctl site import people.csv\n"
        "\n"
        "  people.csv:\n"
        "    name,uid,pin,doors\n"
        "    Иванов И.,04a1b2c3,1234,Склад 3|Офис\n"
        "    Охрана,04a1b2c4,,*\n", SITE_OPTION_HELP);
    file_option(import->add_option("FILE", args.file, "The people CSV"))->required();
    import->callback(run(run_site_import));
    // The underscore is there because export is a C++ keyword. Cards and PINs are written as
    // ="0012" because a spreadsheet would read a bare 0012 as the number 12, and saving the sheet
    // would then lose the zeros before import reads it back.
    auto* export_ = command(*site, "export", "Write the people as a CSV file 'site import' reads back",
                                 "Written as a Russian spreadsheet opens it (UTF-8 with a byte-order mark, ';',\n"
                                 "CRLF; cards and PINs as =\"0012\" so that leading zeros stay). The file holds\n"
                                 "PINs: it is readable by you only.",
                                 "  kp2ctl site export people.csv\n  kp2ctl site export -\n", SITE_OPTION_HELP);
    file_option(export_->add_option("FILE", args.file, "The CSV file; - for standard output"))->required();
    export_->callback(run(run_site_export));

    // A setting's value is looked up in steps: the door's own, then the site's from this command,
    // then whatever the handle holds. A door set to "default" thus gets "PIN и UID" if that is the
    // site's access-mode, and keeps the handle's own if the site's is "none". With
    // user-numbers-from 1, "Пользователь 5" is the fifth row; with 0 it is the sixth.
    auto* set = command(
        *site, "set", "Set a value of the whole site",
        "  user-numbers-from  0 or 1: whether the handle counts the N of \"Пользователь N\"\n"
        "                     from 1 (entry 1 is the first row, the default) or from 0;\n"
        "                     the stored events are attributed anew\n"
        "  operating-mode, keypad-format, reader-format, access-mode, admin-pin\n"
        "                     the value of every door without its own (\"none\": the handle's\n"
        "                     own value stays)",
        "  kp2ctl site set user-numbers-from 0\n"
        "  kp2ctl site set access-mode \"PIN и UID\"\n"
        "  kp2ctl site set admin-pin 246810\n", SITE_OPTION_HELP);
    // user-numbers-from is not in SETTING_NAMES, so setting_index finds nothing for it and the run
    // has to recognise it separately. The parser takes any text for NAME.
    set->add_option("NAME", args.setting, "user-numbers-from, or a setting's name")->required();
    // Stays text because its form depends on NAME: 0 or 1 for user-numbers-from, an option's text
    // or number for a setting, six digits for the PIN, or the word "none".
    set->add_option("VALUE", args.value, "The value")->required();
    set->callback(run(run_site_set));
}

}  // namespace kp2::cli
