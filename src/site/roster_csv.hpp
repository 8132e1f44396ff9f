#pragma once
// The people of a site as a spreadsheet keeps them: one line per person,
// "name;uid;pin;doors". The doors are door names separated by '|', or '*'
// for every door (also doors added later); empty: no door. The shared CSV
// rules hold (',' or ';', tabs in "Unicode text", quotes and ="...", a UTF-8
// byte-order mark, CRLF, '#' comments), and so do the checks of card UIDs
// and PINs. A first line naming the columns is a header: "name,uid,pin,doors"
// or "ФИО;Карта;PIN;Двери" (in any case). Every line is checked before
// anything changes; each bad line is told by its number, and then nothing
// changes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/write_plan.hpp"
#include "data/csv_text.hpp"
#include "site/site.hpp"

namespace kp2::site {

struct RosterLine {
    std::size_t line = 0;
    std::string name;
    std::string uid;  // lower case
    std::string pin;
    bool all_doors = false;
    std::vector<std::string> doors;
};

// What is wrong with a line of a people CSV, as a value: the window says it
// in Russian (roster_issue_words in the window's core), kp2ctl in English.
enum class RosterCause {
    Unreadable,   // `csv`, `text`: the separator a "sep=" line names
    FieldCount,   // `count`: the fields found (4 expected)
    FirstLine,    // the first line is neither a person nor a header
    Name,         // `name`
    Uid,          // `field`
    Pin,          // `field`
    NoCardNoPin,  // neither a UID nor a PIN
    EmptyDoor,    // an empty name between '|'
    NoDoor,       // `text`: the door the site does not have
    PersonTwice,  // `text`: the name; `count`: the line that has it first
    CardTwice,    // `text`: the UID; `count`: the line that has it first
    CardHeld,     // `text`: the UID; `other`: who holds it on the roster
    Site,         // `failure`: the site file failed (the line number is 0)
};
struct RosterIssue {
    RosterCause cause = RosterCause::Site;
    std::string text;
    std::string other;
    std::size_t count = 0;
    CsvProblem csv = CsvProblem::CrAlone;
    FieldProblem field;
    NameIssue name;
    SiteFailure failure;
};
// A bad line: its number (0 for a failure of the site file) and each thing
// wrong with it, in the order found.
struct RosterError {
    std::size_t line = 0;
    std::vector<RosterIssue> issues;
};
// The issue and the whole line's issues in English ("; " between them), as
// kp2ctl prints them.
std::string roster_issue_text(const RosterIssue& issue);
std::string roster_error_text(const RosterError& error);

// The lines of a people CSV, checked on their own and against the doors of
// the site (`doors`: their names).
Expected<std::vector<RosterLine>, std::vector<RosterError>> parse_roster_csv(
    std::string_view text, const std::vector<std::string>& doors,
    CsvSeparator separators = CsvSeparator::CommaOrSemicolon);

struct ImportCounts {
    std::size_t added = 0;
    std::size_t changed = 0;
    std::size_t unchanged = 0;
};

// Makes the site's roster hold each line's person as the line says (card,
// PIN, and exactly the doors named), adding people not on it; people not in
// the file stay as they are. A card held by somebody else on the roster
// after the import is an error of the line. One transaction.
Expected<ImportCounts, std::vector<RosterError>> import_roster(Site& site, std::string_view text,
                                                            CsvSeparator separators = CsvSeparator::CommaOrSemicolon);

// The CSV of the roster for spreadsheets (spreadsheet_csv: UTF-8 with a
// byte-order mark, ';', CRLF; cards and PINs as ="..." so that a leading zero
// stays), with its header in `language`; what import_roster takes back
// unchanged, also after a spreadsheet saved it again.
std::string roster_csv(const std::vector<Person>& people, core::Language language = core::Language::English);

}  // namespace kp2::site
