#include "site/roster_csv.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace kp2::site {

namespace {

bool is_header(const std::vector<std::string>& f) {
    return f.size() == 4 && ascii_lower(f[0]) == "name" && ascii_lower(f[1]) == "uid" && ascii_lower(f[2]) == "pin" &&
           ascii_lower(f[3]) == "doors";
}

std::vector<std::string> split_doors(const std::string& field) {
    std::vector<std::string> doors;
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

// The good lines and the errors of the bad ones.
void check_lines(std::string_view text, const std::vector<std::string>& doors, std::vector<RosterLine>& lines,
                 std::vector<LineError>& errors) {
    const std::set<std::string> known(doors.begin(), doors.end());
    std::map<std::string, std::size_t> line_of_name, line_of_card;
    bool first = true;
    for (auto& [number, f, unreadable] : csv_lines(text)) {
        if (unreadable) {
            first = false;
            errors.push_back({number, *unreadable});
            continue;
        }
        if (first && is_header(f)) {
            first = false;
            continue;
        }
        first = false;
        if (f.size() != 4) {
            errors.push_back({number, "expected 4 fields (name, UID, PIN, doors), found " + std::to_string(f.size())});
            continue;
        }
        std::vector<std::string> problems;
        RosterLine line{number, f[0], ascii_lower(f[1]), f[2], false, {}};
        if (auto problem = name_problem(line.name, false)) problems.push_back(*problem);
        if (auto problem = uid_problem(f[1])) problems.push_back(*problem);
        if (auto problem = pin_problem(line.pin)) problems.push_back(*problem);
        if (problems.empty() && line.uid.empty() && line.pin.empty())
            problems.push_back("neither a UID nor a PIN (a person needs one or both)");
        if (f[3] == "*") {
            line.all_doors = true;
        } else {
            for (auto& door : split_doors(f[3])) {
                if (door.empty()) problems.push_back("an empty door name (doors are separated by '|')");
                else if (!known.count(door)) problems.push_back("no door " + quoted_field(door) + " in the site");
                else if (std::find(line.doors.begin(), line.doors.end(), door) == line.doors.end())
                    line.doors.push_back(std::move(door));
            }
        }
        if (problems.empty()) {
            if (auto [it, added] = line_of_name.emplace(line.name, number); !added)
                problems.push_back("person " + quoted_field(line.name) + " is also on line " + std::to_string(it->second));
        }
        if (problems.empty() && !line.uid.empty()) {
            if (auto [it, added] = line_of_card.emplace(line.uid, number); !added)
                problems.push_back("card UID " + line.uid + " is also on line " + std::to_string(it->second));
        }
        if (!problems.empty()) {
            std::string message = problems.front();
            for (std::size_t i = 1; i < problems.size(); ++i) message += "; " + problems[i];
            errors.push_back({number, message});
            continue;
        }
        lines.push_back(std::move(line));
    }
}

}  // namespace

Expected<std::vector<RosterLine>, std::vector<LineError>> parse_roster_csv(std::string_view text,
                                                                           const std::vector<std::string>& doors) {
    std::vector<RosterLine> lines;
    std::vector<LineError> errors;
    check_lines(text, doors, lines, errors);
    if (!errors.empty()) return unexpected(std::move(errors));
    return lines;
}

Expected<ImportCounts, std::vector<LineError>> import_roster(Site& site, std::string_view text) {
    const auto site_error = [](const SiteFailure& f) {
        return unexpected(std::vector<LineError>{{0, f.detail}});
    };
    Database& db = site.db();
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
    std::vector<LineError> errors;
    check_lines(text, names, good, errors);
    const std::vector<RosterLine>* lines = &good;

    auto people = site.people();
    if (!people) return site_error(people.error());
    std::map<std::string, const Person*> by_name;
    for (const auto& p : *people) by_name[p.name] = &p;
    // Cards of people the file does not name stay theirs.
    std::set<std::string> in_file;
    for (const auto& l : *lines) in_file.insert(l.name);
    std::map<std::string, std::string> others_card;
    for (const auto& p : *people)
        if (!in_file.count(p.name) && !p.uid.empty()) others_card[p.uid] = p.name;
    for (const auto& l : *lines) {
        if (auto it = others_card.find(l.uid); !l.uid.empty() && it != others_card.end())
            errors.push_back({l.line, "card UID " + l.uid + " is held by " + quoted_field(it->second) +
                                          ", who is not in this file"});
    }
    if (!errors.empty()) {
        std::stable_sort(errors.begin(), errors.end(), [](const LineError& a, const LineError& b) { return a.line < b.line; });
        return unexpected(std::move(errors));
    }

    auto clear_card = db.prepare("UPDATE people SET uid = '' WHERE id = ?");
    auto insert = db.prepare("INSERT INTO people (name, uid, pin, all_doors) VALUES (?, ?, ?, ?)");
    auto update = db.prepare("UPDATE people SET uid = ?, pin = ?, all_doors = ? WHERE id = ?");
    auto revoke = db.prepare("DELETE FROM access WHERE person_id = ? AND door_id = ?");
    auto grant = db.prepare("INSERT OR IGNORE INTO access (person_id, door_id) VALUES (?, ?)");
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
    for (const auto& l : *lines) {
        auto it = by_name.find(l.name);
        if (it == by_name.end()) continue;
        const Person& p = *it->second;
        Change c{&l, &p, std::set<std::string>(p.doors.begin(), p.doors.end()),
                 std::set<std::string>(l.doors.begin(), l.doors.end())};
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
        if (c.person->uid == c.line->uid) continue;
        if (auto done = clear_card->bind(1, c.person->id).run(); !done) return site_error(failed(done.error()));
    }
    for (const auto& c : changes) {
        const RosterLine& l = *c.line;
        const std::int64_t id = c.person->id;
        auto done = update->bind(1, l.uid).bind(2, l.pin).bind(3, std::int64_t{l.all_doors}).bind(4, id).run();
        if (!done) return site_error(failed(done.error()));
        for (const auto& door : c.doors_now) {
            if (c.doors_then.count(door)) continue;
            if (auto gone = revoke->bind(1, id).bind(2, door_ids[door]).run(); !gone)
                return site_error(failed(gone.error()));
        }
        for (const auto& door : c.doors_then) {
            if (c.doors_now.count(door)) continue;
            if (auto added = grant->bind(1, id).bind(2, door_ids[door]).run(); !added)
                return site_error(failed(added.error()));
        }
        ++counts.changed;
    }
    for (const auto& l : *lines) {
        if (by_name.count(l.name)) continue;
        auto done = insert->bind(1, l.name).bind(2, l.uid).bind(3, l.pin).bind(4, std::int64_t{l.all_doors}).run();
        if (!done) return site_error(failed(done.error()));
        const std::int64_t id = db.last_insert_id();
        if (auto attributed = attribute_card(db, id, l.uid); !attributed) return site_error(failed(attributed.error()));
        ++counts.added;
        for (const auto& door : l.doors) {
            if (auto added = grant->bind(1, id).bind(2, door_ids[door]).run(); !added)
                return site_error(failed(added.error()));
        }
    }
    if (auto done = tx->commit(); !done) return site_error(failed(done.error()));
    return counts;
}

std::string roster_csv(const std::vector<Person>& people) {
    std::string text = "name,uid,pin,doors\n";
    for (const auto& p : people) {
        std::string doors;
        if (p.all_doors) {
            doors = "*";
        } else {
            for (const auto& d : p.doors) doors += (doors.empty() ? "" : "|") + d;
        }
        text += csv_field(p.name) + "," + p.uid + "," + p.pin + "," + csv_field(doors) + "\n";
    }
    return text;
}

}  // namespace kp2::site
