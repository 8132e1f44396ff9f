#include "site/schema.hpp"

#include <string>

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

}  // namespace

SqlStatus migrate(Database& db, int version) {
    // One step per version: step i brings version i to i + 1.
    static const char* const steps[] = {SCHEMA_1, SCHEMA_2};
    static_assert(sizeof steps / sizeof steps[0] == SCHEMA_VERSION);
    for (int v = version; v < SCHEMA_VERSION; ++v) {
        if (auto done = db.exec(steps[v]); !done) return done;
    }
    if (version == 0) {
        auto insert = db.prepare("INSERT INTO site (id, created) VALUES (1, ?)");
        if (!insert) return unexpected(insert.error());
        if (auto done = insert->bind(1, site_time_now()).run(); !done) return done;
    }
    const std::string set_version = "PRAGMA user_version = " + std::to_string(SCHEMA_VERSION);
    if (auto done = db.exec(set_version.c_str()); !done) return done;
    return {};
}

}  // namespace kp2::site
