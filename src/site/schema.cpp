#include "site/schema.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "site/door_plan.hpp"
#include "site/events.hpp"
#include "site/site.hpp"

namespace kp2::site {

namespace {

// Version 1: the roster, the doors' entries, visits and events.
//
// entries: the entry each person holds at a door. A row stays while the
//   person may open the door; once they may not, it stays until a visit has
//   erased the entry on the handle, so nobody else gets it before.
//   written_uid/written_pin: what the handle held there after the last visit
//   that wrote or checked it (NULL: not known).
// doors.journal_end: where the last journal reading stopped (the address of
//   the first erased block, or 32768); journal_block: the bytes of the block
//   before it, which the next visit reads first.
// events: one row per journal record; a record read again (same door,
//   address and bytes) is the same event.
const char* const SCHEMA_1 = R"(
CREATE TABLE site (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    user_numbers_from INTEGER NOT NULL DEFAULT 1 CHECK (user_numbers_from IN (0, 1)),
    operating_mode INTEGER CHECK (operating_mode BETWEEN 0 AND 255),
    keypad_format INTEGER CHECK (keypad_format BETWEEN 0 AND 255),
    reader_format INTEGER CHECK (reader_format BETWEEN 0 AND 255),
    access_mode INTEGER CHECK (access_mode BETWEEN 0 AND 255),
    admin_pin TEXT CHECK (admin_pin GLOB '[0-9][0-9][0-9][0-9][0-9][0-9]'),
    created TEXT NOT NULL
);
CREATE TABLE people (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL CHECK (name <> ''),
    uid TEXT NOT NULL DEFAULT '',
    pin TEXT NOT NULL DEFAULT '',
    note TEXT NOT NULL DEFAULT '',
    all_doors INTEGER NOT NULL DEFAULT 0 CHECK (all_doors IN (0, 1)),
    removed TEXT
);
CREATE UNIQUE INDEX people_name ON people (name) WHERE removed IS NULL;
CREATE UNIQUE INDEX people_card ON people (uid) WHERE removed IS NULL AND uid <> '';
CREATE INDEX people_any_name ON people (name);
CREATE TABLE doors (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL CHECK (name <> ''),
    text TEXT NOT NULL,
    note TEXT NOT NULL DEFAULT '',
    operating_mode INTEGER CHECK (operating_mode BETWEEN 0 AND 255),
    keypad_format INTEGER CHECK (keypad_format BETWEEN 0 AND 255),
    reader_format INTEGER CHECK (reader_format BETWEEN 0 AND 255),
    access_mode INTEGER CHECK (access_mode BETWEEN 0 AND 255),
    admin_pin TEXT CHECK (admin_pin GLOB '[0-9][0-9][0-9][0-9][0-9][0-9]'),
    journal_end INTEGER,
    journal_block BLOB,
    settings_written BLOB,
    events INTEGER NOT NULL DEFAULT 0,
    removed TEXT
);
CREATE UNIQUE INDEX doors_name ON doors (name) WHERE removed IS NULL;
CREATE UNIQUE INDEX doors_text ON doors (text) WHERE removed IS NULL;
CREATE TABLE access (
    person_id INTEGER NOT NULL REFERENCES people (id),
    door_id INTEGER NOT NULL REFERENCES doors (id),
    PRIMARY KEY (person_id, door_id)
) WITHOUT ROWID;
CREATE INDEX access_door ON access (door_id);
CREATE TABLE entries (
    door_id INTEGER NOT NULL REFERENCES doors (id),
    entry INTEGER NOT NULL CHECK (entry BETWEEN 1 AND 255),
    person_id INTEGER NOT NULL REFERENCES people (id),
    written_uid TEXT,
    written_pin TEXT,
    PRIMARY KEY (door_id, entry),
    UNIQUE (door_id, person_id)
) WITHOUT ROWID;
CREATE TABLE visits (
    id INTEGER PRIMARY KEY,
    door_id INTEGER NOT NULL REFERENCES doors (id),
    started TEXT NOT NULL,
    ended TEXT,
    port TEXT NOT NULL DEFAULT '',
    held BLOB,
    wanted BLOB,
    plan TEXT NOT NULL DEFAULT '',
    sent INTEGER NOT NULL DEFAULT 0,
    planned INTEGER NOT NULL DEFAULT 0,
    backup TEXT,
    outcome TEXT NOT NULL CHECK (outcome IN ('writing', 'written', 'nothing', 'cancelled', 'failed',
                                              'interrupted')),
    detail TEXT NOT NULL DEFAULT '',
    added INTEGER NOT NULL DEFAULT 0,
    changed INTEGER NOT NULL DEFAULT 0,
    erased INTEGER NOT NULL DEFAULT 0,
    events INTEGER NOT NULL DEFAULT 0,
    drift TEXT NOT NULL DEFAULT '',
    drift_count INTEGER NOT NULL DEFAULT 0,
    clock_offset INTEGER,
    clock_set INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX visits_door ON visits (door_id, id);
CREATE TABLE events (
    id INTEGER PRIMARY KEY,
    door_id INTEGER NOT NULL REFERENCES doors (id),
    visit_id INTEGER NOT NULL REFERENCES visits (id),
    address INTEGER NOT NULL,
    record BLOB NOT NULL CHECK (length(record) = 16),
    time TEXT,
    code INTEGER NOT NULL,
    entry INTEGER,
    person_id INTEGER REFERENCES people (id),
    card TEXT,
    elsewhere INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX events_once ON events (door_id, address, record);
CREATE INDEX events_time ON events (time);
CREATE INDEX events_person ON events (person_id, time);
CREATE INDEX events_door_time ON events (door_id, time);
CREATE INDEX events_visit ON events (visit_id);
CREATE INDEX events_card ON events (card) WHERE card IS NOT NULL;
)";

// Version 2: for the audit a page at a time. events_code: the events by
// kind, so a filter by a rare kind reads only its events. events_audit: the
// events in the audit's order (time, then id) with every column its filters
// test, so a walk through the events newest first reads the index alone.
const char* const SCHEMA_2 = R"(
CREATE INDEX events_code ON events (code, time);
CREATE INDEX events_audit ON events (time, id, code, door_id, person_id, card);
)";

// Version 3: events belong to the handle that recorded them.
//
// handles: the physical handles the site has met. journal_end/journal_block
//   (moved here from the doors): where the last reading of its journal
//   stopped, and the bytes of the block before it.
// doors.handle_id: the handle the door has now (nothing: none yet, or its
//   handle went to another door); a handle serves one door at most.
// events.handle_id: the handle that recorded the event; a record read again
//   (same handle, address and bytes) is the same event, whichever door the
//   handle served. events.door_id stays the door it served when collected.
// visits.handle_id: the handle visited (nothing: a visit of a handle the
//   site did not take, a cancelled enrolment or move).
// entries: keyed by the handle, as they are on it: a handle that goes to
//   another door keeps what the site knows of its entries.
// entry_history: who the site put at which entry of which handle, and for
//   which records: those collected at visits after `after_visit` up to and
//   including `until_visit` (nothing: still there). uid/pin: what the site
//   wrote there, or found there when it took the person in.
const char* const SCHEMA_3_TABLES = R"(
CREATE TABLE handles (
    id INTEGER PRIMARY KEY,
    journal_end INTEGER,
    journal_block BLOB,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL
);
ALTER TABLE doors ADD COLUMN handle_id INTEGER REFERENCES handles (id);
ALTER TABLE events ADD COLUMN handle_id INTEGER REFERENCES handles (id);
ALTER TABLE visits ADD COLUMN handle_id INTEGER REFERENCES handles (id);
CREATE TABLE entries_of_handles (
    handle_id INTEGER NOT NULL REFERENCES handles (id),
    entry INTEGER NOT NULL CHECK (entry BETWEEN 1 AND 255),
    person_id INTEGER NOT NULL REFERENCES people (id),
    written_uid TEXT,
    written_pin TEXT,
    PRIMARY KEY (handle_id, entry),
    UNIQUE (handle_id, person_id)
) WITHOUT ROWID;
CREATE TABLE entry_history (
    id INTEGER PRIMARY KEY,
    handle_id INTEGER NOT NULL REFERENCES handles (id),
    entry INTEGER NOT NULL CHECK (entry BETWEEN 1 AND 255),
    person_id INTEGER NOT NULL REFERENCES people (id),
    uid TEXT NOT NULL,
    pin TEXT NOT NULL,
    after_visit INTEGER NOT NULL,
    until_visit INTEGER
);
CREATE INDEX entry_history_handle ON entry_history (handle_id, entry);
CREATE INDEX events_at ON events (address, record);
)";

const char* const SCHEMA_3_INDEXES = R"(
DROP INDEX events_at;
DROP INDEX events_once;
CREATE UNIQUE INDEX events_once ON events (handle_id, address, record);
CREATE UNIQUE INDEX doors_handle ON doors (handle_id) WHERE handle_id IS NOT NULL;
CREATE INDEX visits_handle ON visits (handle_id, id);
INSERT INTO entries_of_handles (handle_id, entry, person_id, written_uid, written_pin)
    SELECT d.handle_id, e.entry, e.person_id, e.written_uid, e.written_pin
    FROM entries e JOIN doors d ON d.id = e.door_id WHERE d.handle_id IS NOT NULL;
DROP TABLE entries;
ALTER TABLE entries_of_handles RENAME TO entries;
ALTER TABLE doors DROP COLUMN journal_end;
ALTER TABLE doors DROP COLUMN journal_block;
)";

// Version 4: where a handle writes its next journal record.
//
// handles.journal_next: the address the handle writes its next record at,
//   as far as the site knows (32768: at the journal's start, where a full
//   journal goes on); NULL: not known, which a full journal read whole, all
//   of it new or none of it, does not tell. journal_end is the end of the
//   block that holds the newest record read, journal_block that block as
//   read (in a journal that wrapped, the records after the newest are the
//   oldest ones).
const char* const SCHEMA_4 = R"(
ALTER TABLE handles ADD COLUMN journal_next INTEGER;
)";

#define KP2_STEP(expr)                                         \
    do {                                                       \
        if (auto kp2_done = (expr); !kp2_done) return unexpected(kp2_done.error()); \
    } while (false)

// Walks every row of a statement.
template <class Each>
SqlStatus each_row(Statement& stmt, Each each) {
    for (;;) {
        auto row = stmt.step();
        if (!row) return unexpected(row.error());
        if (!*row) return {};
        each(stmt);
    }
}

// The doors' handles, from what a site of version 2 knows: each door that
// was visited had a handle; doors that stored the same record at the same
// address had the same handle (read again under another door: its text
// changed to another door's, or the door was removed and added back). Such a
// handle goes to the door that read it last, if that door is still there.
// The same record stored twice from one handle is kept once: the first
// collected, under the door where it was collected. Returns how many were
// merged so.
SqlResult<std::size_t> take_handles(Database& db) {
    // Doors as groups of one handle each.
    std::map<std::int64_t, std::int64_t> group;  // door -> a door of its group
    const std::function<std::int64_t(std::int64_t)> root = [&](std::int64_t d) {
        auto it = group.find(d);
        if (it == group.end() || it->second == d) return d;
        return it->second = root(it->second);
    };
    auto seen = db.prepare("SELECT id FROM doors WHERE id IN (SELECT door_id FROM visits) OR id IN (SELECT door_id FROM events) ORDER BY id");
    if (!seen) return unexpected(seen.error());
    KP2_STEP(each_row(*seen, [&](Statement& s) { group[s.integer(0)] = s.integer(0); }));
    auto doubled = db.prepare(
        "SELECT DISTINCT a.door_id, b.door_id FROM events a JOIN events b INDEXED BY events_at "
        "ON b.address = a.address AND b.record = a.record AND b.door_id > a.door_id");
    if (!doubled) return unexpected(doubled.error());
    KP2_STEP(each_row(*doubled, [&](Statement& s) {
        const std::int64_t a = root(s.integer(0)), b = root(s.integer(1));
        if (a != b) group[std::max(a, b)] = std::min(a, b);
    }));

    // One handle per group: its position is that of the door that read it
    // last, which keeps it while it is on the roster.
    struct Last {
        std::int64_t visit = -1;
        std::int64_t door = 0;
    };
    std::map<std::int64_t, Last> last;  // group -> its door visited last
    auto visits = db.prepare("SELECT door_id, max(id) FROM visits GROUP BY door_id");
    if (!visits) return unexpected(visits.error());
    KP2_STEP(each_row(*visits, [&](Statement& s) {
        Last& l = last[root(s.integer(0))];
        if (s.integer(1) > l.visit) l = {s.integer(1), s.integer(0)};
    }));
    auto make = db.prepare(
        "INSERT INTO handles (journal_end, journal_block, first_seen, last_seen) "
        "SELECT journal_end, journal_block, ?, ? FROM doors WHERE id = ?");
    auto hold = db.prepare("UPDATE doors SET handle_id = ? WHERE id = ? AND removed IS NULL");
    KP2_STEP(db.exec("CREATE TEMP TABLE door_handles (door_id INTEGER PRIMARY KEY, handle_id INTEGER NOT NULL)"));
    auto mark = db.prepare("INSERT INTO temp.door_handles (door_id, handle_id) VALUES (?, ?)");
    for (auto* stmt : {&make, &hold, &mark})
        if (!*stmt) return unexpected(stmt->error());
    std::map<std::int64_t, std::vector<std::int64_t>> members;
    for (const auto& [door, parent] : group) members[root(door)].push_back(door);
    const std::string now = site_time_now();
    bool shared = false;
    for (const auto& [first, doors] : members) {
        shared = shared || doors.size() > 1;
        auto l = last.find(first);
        const std::int64_t holder = l == last.end() ? doors.back() : l->second.door;
        KP2_STEP(make->bind(1, now).bind(2, now).bind(3, holder).run());
        const std::int64_t handle = db.last_insert_id();
        KP2_STEP(hold->bind(1, handle).bind(2, holder).run());
        for (std::int64_t door : doors) KP2_STEP(mark->bind(1, door).bind(2, handle).run());
    }
    // Every event and visit once, in one pass each.
    KP2_STEP(db.exec("UPDATE events SET handle_id = (SELECT handle_id FROM temp.door_handles h WHERE h.door_id = events.door_id);"
                     "UPDATE visits SET handle_id = (SELECT handle_id FROM temp.door_handles h WHERE h.door_id = visits.door_id);"
                     "DROP TABLE temp.door_handles"));

    KP2_STEP(db.exec("UPDATE handles SET "
                     "first_seen = coalesce((SELECT min(started) FROM visits WHERE handle_id = handles.id), first_seen), "
                     "last_seen = coalesce((SELECT max(started) FROM visits WHERE handle_id = handles.id), last_seen)"));
    if (!shared) return std::size_t{0};

    // The doubled events: the first collected stays.
    KP2_STEP(db.exec("DELETE FROM events WHERE EXISTS (SELECT 1 FROM events f INDEXED BY events_at "
                     "WHERE f.address = events.address AND f.record = events.record "
                     "AND f.handle_id = events.handle_id AND f.id < events.id)"));
    const auto merged = static_cast<std::size_t>(db.changes());
    KP2_STEP(db.exec("UPDATE doors SET events = (SELECT count(*) FROM events WHERE door_id = doors.id)"));
    KP2_STEP(db.exec("UPDATE visits SET events = (SELECT count(*) FROM events WHERE visit_id = visits.id)"));
    return merged;
}

// The entries' history a site of version 2 did not keep, from what its
// visits read: a run of visits of a handle that found the same card and PIN
// of the same person (as the roster has them now) at an entry names the
// records those visits collected; the last run holds on while the site still
// has that person at that entry.
SqlStatus history_from_visits(Database& db) {
    auto attributor = Attributor::load(db);
    if (!attributor) return unexpected(attributor.error());
    std::map<std::pair<std::int64_t, std::size_t>, std::int64_t> entries;
    auto placed = db.prepare("SELECT handle_id, entry, person_id FROM entries");
    if (!placed) return unexpected(placed.error());
    KP2_STEP(each_row(*placed, [&](Statement& s) {
        entries[{s.integer(0), static_cast<std::size_t>(s.integer(1))}] = s.integer(2);
    }));
    auto add = db.prepare("INSERT INTO entry_history (handle_id, entry, person_id, uid, pin, after_visit, until_visit) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!add) return unexpected(add.error());
    struct Run {
        std::int64_t person;
        std::string uid, pin;
        std::int64_t after, until;
    };
    std::map<std::pair<std::int64_t, std::size_t>, Run> runs;
    const auto store = [&](const std::pair<std::int64_t, std::size_t>& at, const Run& run, bool holds) {
        add->bind(1, at.first).bind(2, static_cast<std::int64_t>(at.second)).bind(3, run.person).bind(4, run.uid);
        add->bind(5, run.pin).bind(6, run.after);
        if (holds) add->bind_null(7);
        else add->bind(7, run.until);
        return add->run();
    };
    auto visits = db.prepare("SELECT id, handle_id, held FROM visits WHERE held IS NOT NULL AND handle_id IS NOT NULL "
                             "ORDER BY id");
    if (!visits) return unexpected(visits.error());
    for (;;) {
        auto row = visits->step();
        if (!row) return unexpected(row.error());
        if (!*row) break;
        const std::int64_t visit = visits->integer(0), handle = visits->integer(1);
        const Bytes held = visits->blob(2);
        if (held.size() < CONFIG_AREA_SIZE) continue;
        for (std::size_t n = 1; n <= USER_ENTRY_COUNT; ++n) {
            const Slot slot = read_slot(held, n);
            const auto person = slot.used && slot.decodes ? attributor->holder(slot.uid, slot.pin) : std::nullopt;
            const auto at = std::pair(handle, n);
            auto run = runs.find(at);
            if (run != runs.end() && person && run->second.person == *person && run->second.uid == slot.uid &&
                run->second.pin == slot.pin) {
                run->second.until = visit;
                continue;
            }
            if (run != runs.end()) {
                KP2_STEP(store(at, run->second, false));
                runs.erase(run);
            }
            if (person) runs[at] = Run{*person, slot.uid, slot.pin, visit - 1, visit};
        }
    }
    for (const auto& [at, run] : runs) {
        auto placed_now = entries.find(at);
        KP2_STEP(store(at, run, placed_now != entries.end() && placed_now->second == run.person));
    }
    return {};
}

}  // namespace

SqlResult<std::size_t> migrate(Database& db, int version, int target) {
    std::size_t merged = 0;
    for (int v = version; v < target && v < SCHEMA_VERSION; ++v) {
        switch (v) {
            case 0: KP2_STEP(db.exec(SCHEMA_1)); break;
            case 1: KP2_STEP(db.exec(SCHEMA_2)); break;
            case 2: {
                KP2_STEP(db.exec(SCHEMA_3_TABLES));
                auto taken = take_handles(db);
                if (!taken) return unexpected(taken.error());
                merged = *taken;
                KP2_STEP(db.exec(SCHEMA_3_INDEXES));
                KP2_STEP(history_from_visits(db));
                break;
            }
            case 3: KP2_STEP(db.exec(SCHEMA_4)); break;
        }
    }
    if (version == 0) {
        auto insert = db.prepare("INSERT INTO site (id, created) VALUES (1, ?)");
        if (!insert) return unexpected(insert.error());
        KP2_STEP(insert->bind(1, site_time_now()).run());
    }
    const std::string set_version = "PRAGMA user_version = " + std::to_string(std::min(target, SCHEMA_VERSION));
    KP2_STEP(db.exec(set_version.c_str()));
    return merged;
}

}  // namespace kp2::site
