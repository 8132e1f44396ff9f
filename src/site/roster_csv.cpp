/*
 * Turns CSV text into checked roster lines and database rows, and a roster back into CSV.
 * check_lines holds the shared checks: it sorts the CSV lines into good ones and errors, and both
 * parse_roster_csv and import_roster build on it. import_roster opens a transaction, reads doors
 * and people, checks the text against them and writes only when no error is left: it clears the
 * cards that change, updates known people, inserts new ones and commits last. Errors travel as
 * RosterIssue values until roster_issue_text words them. roster_csv writes header names that
 * is_header accepts.
 */
#include "site/roster_csv.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace kp2::site {

namespace {

// Lower-case letters, Latin and Russian; other bytes stay.
std::string lower(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        // Past the end this is 0, which lies in none of the ranges below, so a lone 0xD0 as the
        // last byte is copied as it is.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (b >= 'A' && b <= 'Z') {
            out += static_cast<char>(b + 32);
        } else if (b == 0xD0 && next >= 0x90 && next <= 0x9F) {  // А to П
            // In UTF-8 the small letters а to п keep the lead byte: П is D0 9F and becomes D0 BF.
            out += '\xD0';
            out += static_cast<char>(next + 0x20);
            ++i;
        } else if (b == 0xD0 && next >= 0xA0 && next <= 0xAF) {  // Р to Я
            // From р on the small letters have lead byte D1 and start again at 0x80: Р is D0 A0
            // and becomes D1 80.
            out += '\xD1';
            out += static_cast<char>(next - 0x20);
            ++i;
        } else if (b == 0xD0 && next == 0x81) {  // Ё
            out += "\xD1\x91";
            ++i;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

// The names a header gives each column, in English (as kp2ctl writes it) or
// Russian (as the window writes it and a Russian spreadsheet holds it).
bool is_header(const std::vector<std::string>& f) {
    // One list per column, in column order. The names must be in lower case here, because the
    // field is passed through lower() before it is compared.
    static const std::vector<std::vector<std::string>> NAMES = {
        {"name", "фио", "имя", "человек"}, {"uid", "карта", "uid карты"}, {"pin", "пин"}, {"doors", "двери"}};
    // Also keeps f[i] below within bounds.
    if (f.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& names = NAMES[i];
        if (std::find(names.begin(), names.end(), lower(f[i])) == names.end()) return false;
    }
    return true;
}

// Cuts at each '|' and trims blanks and tabs around the names. Empty names are kept so that
// check_lines can report them: "A||B" gives "A", "" and "B", and "A|" gives "A" and "".
std::vector<std::string> split_doors(const std::string& field) {
    std::vector<std::string> doors;
    // An empty field means no door. Without this return the loop would give one empty name, and
    // the line would be refused with EmptyDoor.
    if (field.empty()) return doors;
    std::size_t at = 0;
    for (;;) {
        const auto bar = field.find('|', at);
        std::string name = field.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.erase(name.begin());
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        doors.push_back(std::move(name));
        if (bar == std::string::npos) return doors;
        at = bar + 1;
    }
}

SiteFailure failed(const SqlError& e) { return storage_failure(e); }

}  // namespace

namespace {

// Fills only what several causes share. The caller sets `csv`, `field`, `name`, `other` or
// `failure` afterwards where the cause needs it.
RosterIssue issue(RosterCause cause, std::string text = {}, std::size_t count = 0) {
    RosterIssue i;
    i.cause = cause;
    i.text = std::move(text);
    i.count = count;
    return i;
}

bool has_digit(const std::string& field) {
    return std::any_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The good lines and the errors of the bad ones.
void check_lines(std::string_view text, CsvSeparator separators, const std::vector<std::string>& doors,
                 std::vector<RosterLine>& lines, std::vector<RosterError>& errors) {
    const std::set<std::string> known(doors.begin(), doors.end());
    // The line that first had a name or card, for the "is also on line" errors.
    std::map<std::string, std::size_t> line_of_name, line_of_card;
    bool first = true;
    for (auto& [number, f, unreadable, separator] : csv_lines(text, separators)) {
        // Cleared before any `continue`, so an unreadable first line still uses up the one chance
        // for a header.
        const bool first_line = first;
        first = false;
        if (unreadable) {
            RosterIssue i = issue(RosterCause::Unreadable, separator);
            i.csv = *unreadable;
            errors.push_back({number, {std::move(i)}});
            continue;
        }
        if (first_line && is_header(f)) continue;
        if (f.size() != 4) {
            errors.push_back({number, {issue(RosterCause::FieldCount, {}, f.size())}});
            continue;
        }
        std::vector<RosterIssue> problems;
        // The UID is stored in lower case, so the same card typed as "AB" and "ab" is found as a
        // duplicate below.
        RosterLine line{number, f[0], ascii_lower(f[1]), f[2], false, {}};
        if (auto bad = name_issue(line.name, false)) {
            RosterIssue i = issue(RosterCause::Name);
            i.name = *bad;
            problems.push_back(std::move(i));
        }
        // Holds the problem found, not the UID: empty means the field passed.
        const auto uid = check_uid(f[1]);
        if (uid) {
            RosterIssue i = issue(RosterCause::Uid);
            i.field = *uid;
            problems.push_back(std::move(i));
        }
        if (auto pin = check_pin(line.pin)) {
            RosterIssue i = issue(RosterCause::Pin);
            i.field = *pin;
            problems.push_back(std::move(i));
        }
        // Column names that are no header this reads ("Фамилия;Номер
        // карты;Код;Доступ"): said as such, never taken for a person.
        if (first_line && uid && uid->cause == FieldCause::UidNotHex && !has_digit(f[1]) && !has_digit(f[2])) {
            errors.push_back({number, {issue(RosterCause::FirstLine)}});
            continue;
        }
        // Asked only while nothing else is wrong, so a bad UID or PIN is not also reported as
        // missing.
        if (problems.empty() && line.uid.empty() && line.pin.empty()) problems.push_back(issue(RosterCause::NoCardNoPin));
        // Here line.doors stays empty; import_roster must not read that as "no doors".
        if (f[3] == "*") {
            line.all_doors = true;
        } else {
            // A door named twice is accepted and kept once: "A|B|A" gives A and B.
            for (auto& door : split_doors(f[3])) {
                if (door.empty()) problems.push_back(issue(RosterCause::EmptyDoor));
                else if (!known.count(door)) problems.push_back(issue(RosterCause::NoDoor, door));
                else if (std::find(line.doors.begin(), line.doors.end(), door) == line.doors.end())
                    line.doors.push_back(std::move(door));
            }
        }
        if (problems.empty()) {
            if (auto [it, added] = line_of_name.emplace(line.name, number); !added)
                problems.push_back(issue(RosterCause::PersonTwice, line.name, it->second));
        }
        // People with only a PIN have an empty UID, which may repeat. A line refused for its name
        // does not claim its card either.
        if (problems.empty() && !line.uid.empty()) {
            if (auto [it, added] = line_of_card.emplace(line.uid, number); !added)
                problems.push_back(issue(RosterCause::CardTwice, line.uid, it->second));
        }
        if (!problems.empty()) {
            errors.push_back({number, std::move(problems)});
            continue;
        }
        lines.push_back(std::move(line));
    }
}

}  // namespace

std::string roster_issue_text(const RosterIssue& i) {
    switch (i.cause) {
        case RosterCause::Unreadable: return csv_problem_text(i.csv, i.text);
        case RosterCause::FieldCount:
            return "expected 4 fields (name, UID, PIN, doors), found " + std::to_string(i.count);
        case RosterCause::FirstLine:
            return "the first line is neither a person nor a header naming the columns (name,uid,pin,doors or "
                   "ФИО;Карта;PIN;Двери)";
        case RosterCause::Name: {
            // The person's name as the site's own check words it.
            switch (i.name.rule) {
                case NameRule::Empty: return "a person's name cannot be empty";
                case NameRule::NotText: return "a person's name must be UTF-8 text";
                case NameRule::TooLong: return "a person's name is at most " + std::to_string(MAX_NAME_BYTES) + " bytes long";
                case NameRule::Blank: return "a person's name cannot start or end with a blank";
                case NameRule::Control:
                    return "a person's name cannot hold a control character (position " +
                           std::to_string(i.name.position) + ")";
                // These two have no wording of their own and take the text after the inner switch.
                case NameRule::Bar:
                case NameRule::Star: break;
            }
            return "a person's name is no name";
        }
        case RosterCause::Uid:
        case RosterCause::Pin: return field_problem_text(i.field);
        case RosterCause::NoCardNoPin: return "neither a UID nor a PIN (a person needs one or both)";
        case RosterCause::EmptyDoor: return "an empty door name (doors are separated by '|')";
        case RosterCause::NoDoor: return "no door " + quoted_field(i.text) + " in the site";
        case RosterCause::PersonTwice:
            return "person " + quoted_field(i.text) + " is also on line " + std::to_string(i.count);
        case RosterCause::CardTwice: return "card UID " + i.text + " is also on line " + std::to_string(i.count);
        case RosterCause::CardHeld:
            return "card UID " + i.text + " is held by " + quoted_field(i.other) + ", who is not in this file";
        case RosterCause::Site: return i.failure.detail;
    }
    // The outer switch has no default, so a compiler can warn about a new cause without a text.
    return {};
}

std::string roster_error_text(const RosterError& error) {
    std::string text;
    for (const auto& i : error.issues) text += (text.empty() ? "" : "; ") + roster_issue_text(i);
    return text;
}

// All or nothing: one bad line and the good ones are dropped. The roster itself is not looked at,
// so CardHeld cannot come from here.
Expected<std::vector<RosterLine>, std::vector<RosterError>> parse_roster_csv(std::string_view text,
                                                                             const std::vector<std::string>& doors,
                                                                             CsvSeparator separators) {
    std::vector<RosterLine> lines;
    std::vector<RosterError> errors;
    check_lines(text, separators, doors, lines, errors);
    if (!errors.empty()) return unexpected(std::move(errors));
    return lines;
}

Expected<ImportCounts, std::vector<RosterError>> import_roster(Site& site, std::string_view text,
                                                              CsvSeparator separators) {
    const auto site_error = [](const SiteFailure& f) {
        RosterIssue i = issue(RosterCause::Site);
        i.failure = f;
        return unexpected(std::vector<RosterError>{{0, {std::move(i)}}});
    };
    Database& db = site.db();
    // Begun before the doors and people are read, so that the checks and the writes below rest on
    // the same state. Each return before the commit leaves the transaction uncommitted.
    auto tx = Transaction::begin(db);
    if (!tx) return site_error(failed(tx.error()));
    auto doors = site.doors();
    if (!doors) return site_error(doors.error());
    std::vector<std::string> names;
    std::map<std::string, std::int64_t> door_ids;
    for (const auto& d : *doors) {
        names.push_back(d.name);
        door_ids[d.name] = d.id;
    }
    std::vector<RosterLine> good;
    std::vector<RosterError> errors;
    // Called directly rather than through parse_roster_csv, because the good lines are still
    // needed beside the errors: they are tested for CardHeld below, and one answer tells both
    // kinds.
    check_lines(text, separators, names, good, errors);
    const std::vector<RosterLine>* lines = &good;

    auto people = site.people();
    if (!people) return site_error(people.error());
    std::map<std::string, const Person*> by_name;
    // The pointers lead into *people, which must not change or go away while by_name and the
    // changes use them.
    for (const auto& p : *people) by_name[p.name] = &p;
    // Cards of people the file does not name stay theirs.
    std::set<std::string> in_file;
    for (const auto& l : *lines) in_file.insert(l.name);
    std::map<std::string, std::string> others_card;
    for (const auto& p : *people)
        if (!in_file.count(p.name) && !p.uid.empty()) others_card[p.uid] = p.name;
    for (const auto& l : *lines) {
        if (auto it = others_card.find(l.uid); !l.uid.empty() && it != others_card.end()) {
            RosterIssue i = issue(RosterCause::CardHeld, l.uid);
            i.other = it->second;
            errors.push_back({l.line, {std::move(i)}});
        }
    }
    if (!errors.empty()) {
        std::stable_sort(errors.begin(), errors.end(),
                         [](const RosterError& a, const RosterError& b) { return a.line < b.line; });
        return unexpected(std::move(errors));
    }

    auto clear_card = db.prepare("UPDATE people SET uid = '' WHERE id = ?");
    auto insert = db.prepare("INSERT INTO people (name, uid, pin, all_doors) VALUES (?, ?, ?, ?)");
    // Leaves name and note alone: the name is what the person was found by, and the CSV has no
    // note.
    auto update = db.prepare("UPDATE people SET uid = ?, pin = ?, all_doors = ? WHERE id = ?");
    auto revoke = db.prepare("DELETE FROM access WHERE person_id = ? AND door_id = ?");
    auto grant = db.prepare("INSERT OR IGNORE INTO access (person_id, door_id) VALUES (?, ?)");
    // All five are checked before the first one runs.
    for (auto* s : {&clear_card, &insert, &update, &revoke, &grant})
        if (!*s) return site_error(failed(s->error()));

    // What changes for a person already on the roster.
    struct Change {
        const RosterLine* line;
        const Person* person;
        std::set<std::string> doors_now, doors_then;
    };
    std::vector<Change> changes;
    ImportCounts counts;
    // Only compares and collects. Nothing is written until all changes are known, because the
    // cards must be cleared for all of them first.
    for (const auto& l : *lines) {
        auto it = by_name.find(l.name);
        if (it == by_name.end()) continue;
        const Person& p = *it->second;
        Change c{&l, &p, std::set<std::string>(p.doors.begin(), p.doors.end()),
                 std::set<std::string>(l.doors.begin(), l.doors.end())};
        // Otherwise the empty l.doors would make the loop below revoke each door the person has by
        // name.
        if (l.all_doors) c.doors_then = c.doors_now;  // every door: the ones named stay as they are
        if (p.uid == l.uid && p.pin == l.pin && p.all_doors == l.all_doors && c.doors_now == c.doors_then) {
            ++counts.unchanged;
            continue;
        }
        changes.push_back(std::move(c));
    }
    // Cards may move between people of the file: a changed card is cleared
    // first, so that no two people hold one card on the way.
    for (const auto& c : changes) {
        // Suppose Ann goes from card aa to bb and Bob from bb to aa. Updating Ann first would
        // break the unique index people_card while Bob still has bb. Once both are '', which the
        // index leaves out, either order works.
        if (c.person->uid == c.line->uid) continue;
        if (auto done = clear_card->bind(1, c.person->id).run(); !done) return site_error(failed(done.error()));
    }
    for (const auto& c : changes) {
        const RosterLine& l = *c.line;
        const std::int64_t id = c.person->id;
        auto done = update->bind(1, l.uid).bind(2, l.pin).bind(3, std::int64_t{l.all_doors}).bind(4, id).run();
        if (!done) return site_error(failed(done.error()));
        // Only the differences are written: from {A, B} to {B, C}, A is revoked, C is granted and
        // B is not touched.
        for (const auto& door : c.doors_now) {
            if (c.doors_then.count(door)) continue;
            if (auto gone = revoke->bind(1, id).bind(2, door_ids[door]).run(); !gone)
                return site_error(failed(gone.error()));
        }
        for (const auto& door : c.doors_then) {
            if (c.doors_now.count(door)) continue;
            // check_lines let through only doors of this site, so the lookup finds an id for each
            // newly named door.
            if (auto added = grant->bind(1, id).bind(2, door_ids[door]).run(); !added)
                return site_error(failed(added.error()));
        }
        ++counts.changed;
    }
    // After the updates, so a new person can take a card that somebody in the file has just given
    // up.
    for (const auto& l : *lines) {
        if (by_name.count(l.name)) continue;
        auto done = insert->bind(1, l.name).bind(2, l.uid).bind(3, l.pin).bind(4, std::int64_t{l.all_doors}).run();
        if (!done) return site_error(failed(done.error()));
        // SQLite keeps only the id of the latest insert, so it is read before another statement
        // runs.
        const std::int64_t id = db.last_insert_id();
        if (auto attributed = attribute_card(db, id, l.uid); !attributed) return site_error(failed(attributed.error()));
        ++counts.added;
        for (const auto& door : l.doors) {
            if (auto added = grant->bind(1, id).bind(2, door_ids[door]).run(); !added)
                return site_error(failed(added.error()));
        }
    }
    // The counts are returned only once the commit has succeeded.
    if (auto done = tx->commit(); !done) return site_error(failed(done.error()));
    return counts;
}

std::string roster_csv(const std::vector<Person>& people, core::Language language) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(people.size() + 1);
    // Both sets must stay among the names is_header knows, or an import would take this line for a
    // person.
    if (language == core::Language::Russian) rows.push_back({"ФИО", "Карта", "PIN", "Двери"});
    else rows.push_back({"name", "uid", "pin", "doors"});
    for (const auto& p : people) {
        std::string doors;
        // Doors also granted by name are not written. Importing the line again keeps them, since
        // import_roster leaves named doors alone under '*'.
        if (p.all_doors) {
            doors = "*";
        } else {
            for (const auto& d : p.doors) doors += (doors.empty() ? "" : "|") + d;
        }
        // Same column order as check_lines reads: name, UID, PIN, doors. A person without doors
        // gets an empty last field, which reads back as no door.
        rows.push_back({csv_field(p.name), kept_text_field(p.uid), kept_text_field(p.pin), csv_field(doors)});
    }
    return spreadsheet_csv(rows);
}

}  // namespace kp2::site
