/*
 * Writes a whole site straight into its SQLite tables through prepared statements, instead of
 * asking the site layer for each door and person. Rows go in so that what others refer to comes
 * first: handles, doors, people with their access and entries, visits, then events. A handle, its
 * door and its visit share one number, so later loops name all three without looking up an id. A
 * failed setup step ends the process through die, so callers have no error to handle.
 */
#pragma once
// What the benchmarks share: a large site built in one transaction (300
// doors, 1000 people with 20 doors each, 500,000 events over 2025), and the
// helpers that stop a benchmark with a message when its setting up fails.

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sim/handle_sim.hpp"
#include "site/site.hpp"
#include "site/sqlite.hpp"

namespace kp2::bench {

// Exits with 2, which keeps a failed setup apart from the 1 that a case over its bound gives.
// std::exit does not return to the caller, so no later step of main runs.
[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(2);
}

// Takes the result by value and moves the content out, so it also works for types that cannot be
// copied.
template <class T>
T need(kp2::Expected<T, kp2::site::SiteFailure> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error().detail);
    return std::move(*r);
}

inline void sql(kp2::site::Database& db, const char* text) {
    if (auto done = db.exec(text); !done) die(std::string("SQL: ") + done.error().message);
}

// A journal record of 2025.
inline kp2::Bytes record(int month, int day, int hour, int minute, int second, std::uint8_t code,
                         std::uint8_t payload) {
    return kp2::sim::journal_record(2025, month, day, hour, minute, second, code, payload);
}

inline constexpr int DOORS = 300, PEOPLE = 1000, EVENTS = 500000, DOORS_EACH = 20;

// The large site at `path` (a new file): doors "Дверь 1".."Дверь 300", people
// "Сотрудник 1".."Сотрудник 1000" (card "%06x0a" of their number, PIN
// 100000 + it), each with 20 doors and an entry at them, one visit per door,
// and the events, a third of them a person's. `csv`: the people file of a
// `site import` that gives every person a new PIN.
inline void build_large_site(const std::string& path, const std::filesystem::path& csv) {
    auto site = need(kp2::site::Site::create(path), "site");
    auto& db = site.db();
    // The fixed seed and the plain % below give the same doors and people on each build, so times
    // from different runs compare the same data.
    std::mt19937 random(7);
    sql(db, "BEGIN");
    {
        auto handle = db.prepare("INSERT INTO handles (id, first_seen, last_seen) VALUES (?, ?, ?)");
        auto door = db.prepare("INSERT INTO doors (id, name, text, settings_written, handle_id) VALUES (?, ?, ?, ?, ?)");
        if (!handle || !door) die("prepare");
        const kp2::Bytes settings{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6};
        for (int d = 1; d <= DOORS; ++d) {
            const std::string name = "Дверь " + std::to_string(d);
            if (!handle->bind(1, std::int64_t{d}).bind(2, "2025-01-01 10:00:00").bind(3, "2025-12-01 10:00:00").run())
                die("handle");
            if (!door->bind(1, std::int64_t{d}).bind(2, name).bind(3, name).bind_blob(4, settings).bind(5, std::int64_t{d}).run())
                die("door");
        }
    }
    auto person = db.prepare("INSERT INTO people (id, name, uid, pin) VALUES (?, ?, ?, ?)");
    // The 20 doors are drawn with repeats, so the same pair can come up twice; OR IGNORE keeps a
    // rejected duplicate from stopping the build.
    auto access = db.prepare("INSERT OR IGNORE INTO access (person_id, door_id) VALUES (?, ?)");
    auto entry = db.prepare(
        "INSERT OR IGNORE INTO entries (handle_id, entry, person_id, written_uid, written_pin) VALUES (?, ?, ?, ?, ?)");
    if (!person || !access || !entry) die("prepare");
    std::vector<int> entries_at(DOORS + 1, 0);
    std::vector<std::vector<int>> doors_of(PEOPLE + 1);
    std::string lines = "name,uid,pin,doors\n";
    for (int p = 1; p <= PEOPLE; ++p) {
        char uid[16];
        // Eight hex digits: person 1 gets 0000010a, person 1000 gets 0003e80a.
        std::snprintf(uid, sizeof uid, "%06x0a", p);
        const std::string pin = std::to_string(100000 + p);
        if (!person->bind(1, std::int64_t{p}).bind(2, "Сотрудник " + std::to_string(p)).bind(3, uid).bind(4, pin).run())
            die("person");
        std::string doors;
        for (int k = 0; k < DOORS_EACH; ++k) {
            const int d = 1 + static_cast<int>(random() % DOORS);
            if (!access->bind(1, std::int64_t{p}).bind(2, std::int64_t{d}).run()) die("access");
            // Entry numbers start at 1 and stop at 255. The counter rises before the insert, so a
            // repeated draw uses up a number too. With 20,000 draws over 300 doors, a door
            // averages about 67.
            if (entries_at[d] < 255) {
                if (!entry->bind(1, std::int64_t{d}).bind(2, std::int64_t{++entries_at[d]}).bind(3, std::int64_t{p}).bind(4, uid).bind(5, pin).run())
                    die("entry");
            }
            doors += (doors.empty() ? "" : "|") + ("Дверь " + std::to_string(d));
            doors_of[p].push_back(d);
        }
        // The import's file: every person with a new PIN.
        lines += "Сотрудник " + std::to_string(p) + "," + uid + "," + std::to_string(200000 + p) + "," + doors + "\n";
    }
    auto visit = db.prepare(
        "INSERT INTO visits (id, door_id, handle_id, started, ended, outcome) VALUES (?, ?, ?, ?, ?, 'written')");
    if (!visit) die("prepare");
    for (int d = 1; d <= DOORS; ++d)
        if (!visit->bind(1, std::int64_t{d}).bind(2, std::int64_t{d}).bind(3, std::int64_t{d}).bind(4, "2025-12-01 10:00:00").bind(5, "2025-12-01 10:01:00").run())
            die("visit");
    auto event = db.prepare(
        "INSERT INTO events (door_id, visit_id, address, record, time, code, entry, person_id, card, handle_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!event) die("prepare");
    for (int e = 0; e < EVENTS; ++e) {
        const int d = 1 + e % DOORS;
        // Different divisors spread the events over the year, and days stop at 28 so that each
        // date exists in February too. Event 100 falls on door 101 at 2025-03-08 09:40:40.
        const int month = 1 + (e / 7) % 12, day = 1 + (e / 13) % 28, hour = (e / 3) % 24, minute = e % 60;
        const bool user = e % 3 == 0;
        const int p = 1 + static_cast<int>(random() % PEOPLE);
        const auto rec = record(month, day, hour, minute, e % 60, user ? 1 : 6, user ? 1 : 0xFF);
        char time[24];
        std::snprintf(time, sizeof time, "2025-%02d-%02d %02d:%02d:%02d", month, day, hour, minute, e % 60);
        // A door's events take successive 16-byte addresses. The last round is 1666, giving 0x1000
        // + 26656 = 0x7820, so no address repeats within a door; that would start after 1792
        // events.
        event->bind(1, std::int64_t{d}).bind(2, std::int64_t{d}).bind(3, std::int64_t{0x1000 + (e / DOORS) * 16 % 0x7000});
        event->bind_blob(4, rec).bind(5, time).bind(6, std::int64_t{user ? 1 : 6});
        if (user) event->bind(7, std::int64_t{1}).bind(8, std::int64_t{p}).bind(9, "0a");
        else event->bind_null(7).bind_null(8).bind_null(9);
        event->bind(10, std::int64_t{d});
        if (!event->run()) die("event");
    }
    // The events were inserted directly, so the count kept in each door's row is brought into line
    // here, inside the same transaction.
    sql(db, "UPDATE doors SET events = (SELECT count(*) FROM events WHERE events.door_id = doors.id)");
    sql(db, "COMMIT");
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the function returns.
    std::ofstream(csv) << lines;
}

}  // namespace kp2::bench
