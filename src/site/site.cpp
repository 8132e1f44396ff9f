#include "site/site.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>

#include "app/operations.hpp"
#include "data/csv_text.hpp"
#include "data/settings.hpp"
#include "site/schema.hpp"
#include "site/site_file.hpp"

namespace kp2::site {

namespace {

const char* const SETTING_COLUMNS[] = {"operating_mode", "keypad_format", "reader_format", "access_mode"};

SiteFailure failure(SiteError cause, std::string detail) { return SiteFailure{cause, std::move(detail)}; }

#define KP2_SQL(expr)                                                    \
    do {                                                                 \
        if (auto kp2_done = (expr); !kp2_done) return unexpected(storage_failure(kp2_done.error())); \
    } while (false)

std::string lower(std::string_view text) { return ascii_lower(text); }

bool is_admin_pin(const std::string& pin) {
    return pin.size() == HandleSettings::ADMIN_PIN_SIZE &&
           std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks a card UID and a PIN as the roster keeps them.
std::optional<std::string> card_problem(const std::string& uid, const std::string& pin) {
    if (auto problem = uid_problem(uid)) return problem;
    if (auto problem = pin_problem(pin)) return problem;
    if (uid.empty() && pin.empty()) return std::string("a person needs a card UID or a PIN (or both)");
    return std::nullopt;
}

}  // namespace

SiteFailure storage_failure(const SqlError& error) {
    if (error.busy())
        return failure(SiteError::InUse, "the site is in use by another program; try again when it has finished");
    if (error.not_a_database()) return failure(SiteError::NotASite, "not a site file (" + error.message + ")");
    return failure(SiteError::Storage, "the site file could not be used: " + error.message);
}

std::optional<std::string> name_problem(std::string_view name, bool door) {
    const char* what = door ? "a door's name" : "a person's name";
    if (name.empty()) return std::string(what) + " cannot be empty";
    if (!is_text(name)) return std::string(what) + " must be UTF-8 text";
    if (name.size() > MAX_NAME_BYTES)
        return std::string(what) + " is at most " + std::to_string(MAX_NAME_BYTES) + " bytes long";
    if (name.front() == ' ' || name.back() == ' ' || name.front() == '\t' || name.back() == '\t')
        return std::string(what) + " cannot start or end with a blank";
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7F)
            return std::string(what) + " cannot hold a control character (" +
                   "position " + std::to_string(character_position(name, i)) + ")";
    }
    if (door && name.find('|') != std::string_view::npos)
        return std::string("a door's name cannot hold '|', which separates doors in the people CSV");
    if (door && name == "*") return std::string("\"*\" stands for every door; a door needs another name");
    return std::nullopt;
}

std::string site_time_now() {
    return app::format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S");
}

Bytes wanted_settings(const SettingValues& own, const SettingValues& defaults, std::span<const std::uint8_t> held) {
    Bytes settings(held.begin(), held.begin() + SETTINGS_SIZE);
    for (std::size_t i = 0; i < 4; ++i) {
        if (own.codes[i]) settings[i] = *own.codes[i];
        else if (defaults.codes[i]) settings[i] = *defaults.codes[i];
    }
    const auto& pin = own.admin_pin ? own.admin_pin : defaults.admin_pin;
    if (pin) {
        const auto digits = admin_pin_digits(*pin);
        std::copy(digits.begin(), digits.end(), settings.begin() + HandleSettings::ADMIN_PIN_OFFSET);
    }
    return settings;
}

SqlStatus attribute_card(Database& db, std::int64_t person, const std::string& uid) {
    if (uid.empty()) return {};
    auto stmt = db.prepare("UPDATE events SET person_id = ? WHERE person_id IS NULL AND code = 1 AND card = ?");
    if (!stmt) return unexpected(stmt.error());
    return stmt->bind(1, person).bind(2, uid).run();
}

// ---------------------------------------------------------------------------
// Opening and creating

namespace {

SiteStatus settle_schema(Database& db, const std::string& path) {
    auto app_id = db.pragma_integer("application_id");
    if (!app_id) {
        if (app_id.error().not_a_database())
            return unexpected(failure(SiteError::NotASite, path + " is not a site file (not a database); it was left as it is"));
        return unexpected(storage_failure(app_id.error()));
    }
    auto version = db.pragma_integer("user_version");
    if (!version) return unexpected(storage_failure(version.error()));
    if (*app_id == 0 && *version == 0) {
        auto tables = db.pragma_integer("page_count");
        if (tables && *tables == 0)
            return unexpected(failure(SiteError::NotASite, path + " is an empty file, not a site file; "
                                                                  "'kp2ctl site init' creates a site in a new file"));
    }
    if (*app_id != APPLICATION_ID) {
        return unexpected(failure(SiteError::NotASite, path + " is a database of another program, not a site file; "
                                                              "it was left as it is"));
    }
    if (*version > SCHEMA_VERSION) {
        return unexpected(failure(SiteError::NewerSchema,
                                  path + " was written by a newer version of this program (site schema " +
                                      std::to_string(*version) + ", this program knows " +
                                      std::to_string(SCHEMA_VERSION) + "); it was left as it is"));
    }
    if (*version < 1) {
        return unexpected(failure(SiteError::NotASite, path + " is an unfinished site file (no schema); create the "
                                                              "site anew"));
    }
    if (*version < SCHEMA_VERSION) {
        auto tx = Transaction::begin(db);
        if (!tx) return unexpected(storage_failure(tx.error()));
        KP2_SQL(migrate(db, static_cast<int>(*version)));
        KP2_SQL(tx->commit());
    }
    return {};
}

}  // namespace

SiteResult<Site> Site::create(const std::string& path) {
    if (auto made = create_private_file(path); !made) return unexpected(made.error());
    auto built = [&]() -> SiteResult<Site> {
        auto db = Database::open(path, Database::Mode::OpenExisting, BUSY_WAIT_MS);
        if (!db) return unexpected(storage_failure(db.error()));
        auto tx = Transaction::begin(*db);
        if (!tx) return unexpected(storage_failure(tx.error()));
        const std::string set_id = "PRAGMA application_id = " + std::to_string(APPLICATION_ID);
        KP2_SQL(db->exec(set_id.c_str()));
        KP2_SQL(migrate(*db, 0));
        KP2_SQL(tx->commit());
        KP2_SQL(db->exec("PRAGMA foreign_keys = ON"));
        return Site(path, std::move(*db));
    }();
    if (!built) remove_file(path);
    return built;
}

SiteResult<Site> Site::open(const std::string& path) {
    if (!file_exists(path)) {
        return unexpected(failure(SiteError::NoSuchFile,
                                  "no site file " + path + "; 'kp2ctl site init " + path + "' creates one"));
    }
    auto db = Database::open(path, Database::Mode::OpenExisting, BUSY_WAIT_MS);
    if (!db) {
        if (db.error().not_a_database())
            return unexpected(failure(SiteError::NotASite, path + " is not a site file; it was left as it is"));
        return unexpected(storage_failure(db.error()));
    }
    if (auto settled = settle_schema(*db, path); !settled) return unexpected(settled.error());
    KP2_SQL(db->exec("PRAGMA foreign_keys = ON"));
    return Site(path, std::move(*db));
}

// ---------------------------------------------------------------------------
// People

SiteResult<std::int64_t> Site::person_id(const std::string& name) {
    auto stmt = db_.prepare("SELECT id FROM people WHERE name = ? AND removed IS NULL");
    if (!stmt) return unexpected(storage_failure(stmt.error()));
    stmt->bind(1, name);
    auto row = stmt->step();
    if (!row) return unexpected(storage_failure(row.error()));
    if (!*row) return unexpected(failure(SiteError::NotFound, "no person \"" + name + "\" in the site"));
    return stmt->integer(0);
}

SiteResult<std::int64_t> Site::door_id(const std::string& name) {
    auto stmt = db_.prepare("SELECT id FROM doors WHERE name = ? AND removed IS NULL");
    if (!stmt) return unexpected(storage_failure(stmt.error()));
    stmt->bind(1, name);
    auto row = stmt->step();
    if (!row) return unexpected(storage_failure(row.error()));
    if (!*row) return unexpected(failure(SiteError::NotFound, "no door \"" + name + "\" in the site"));
    return stmt->integer(0);
}

namespace {

// Who holds a card on the roster, if anyone (but `except`).
SiteResult<std::optional<std::string>> card_holder(Database& db, const std::string& uid, std::int64_t except) {
    if (uid.empty()) return std::optional<std::string>();
    auto stmt = db.prepare("SELECT name FROM people WHERE uid = ? AND removed IS NULL AND id <> ?");
    if (!stmt) return unexpected(storage_failure(stmt.error()));
    stmt->bind(1, uid).bind(2, except);
    auto row = stmt->step();
    if (!row) return unexpected(storage_failure(row.error()));
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(stmt->text(0));
}

SiteResult<bool> name_taken(Database& db, const char* sql, const std::string& name, std::int64_t except) {
    auto stmt = db.prepare(sql);
    if (!stmt) return unexpected(storage_failure(stmt.error()));
    stmt->bind(1, name).bind(2, except);
    auto row = stmt->step();
    if (!row) return unexpected(storage_failure(row.error()));
    return *row;
}

}  // namespace

SiteResult<Person> Site::add_person(const Person& p) {
    if (auto problem = name_problem(p.name, false)) return unexpected(failure(SiteError::Invalid, *problem));
    const std::string uid = lower(p.uid);
    if (auto problem = card_problem(uid, p.pin)) return unexpected(failure(SiteError::Invalid, *problem));
    auto tx = Transaction::begin(db_);
    if (!tx) return unexpected(storage_failure(tx.error()));
    auto taken = name_taken(db_, "SELECT 1 FROM people WHERE name = ? AND removed IS NULL AND id <> ?", p.name, 0);
    if (!taken) return unexpected(taken.error());
    if (*taken) return unexpected(failure(SiteError::Conflict, "a person \"" + p.name + "\" is already in the site"));
    auto holder = card_holder(db_, uid, 0);
    if (!holder) return unexpected(holder.error());
    if (*holder)
        return unexpected(failure(SiteError::Conflict, "card UID " + uid + " is already held by \"" + **holder + "\""));
    auto insert = db_.prepare("INSERT INTO people (name, uid, pin, note, all_doors) VALUES (?, ?, ?, ?, ?)");
    if (!insert) return unexpected(storage_failure(insert.error()));
    KP2_SQL(insert->bind(1, p.name).bind(2, uid).bind(3, p.pin).bind(4, p.note).bind(5, p.all_doors ? 1 : 0).run());
    const std::int64_t id = db_.last_insert_id();
    KP2_SQL(attribute_card(db_, id, uid));
    for (const auto& door : p.doors) {
        auto d = door_id(door);
        if (!d) return unexpected(d.error());
        auto grant = db_.prepare("INSERT OR IGNORE INTO access (person_id, door_id) VALUES (?, ?)");
        if (!grant) return unexpected(storage_failure(grant.error()));
        KP2_SQL(grant->bind(1, id).bind(2, *d).run());
    }
    KP2_SQL(tx->commit());
    return person(p.name);
}

SiteResult<Person> Site::edit_person(const std::string& name, const PersonChange& change) {
    auto tx = Transaction::begin(db_);
    if (!tx) return unexpected(storage_failure(tx.error()));
    auto current = person(name);
    if (!current) return unexpected(current.error());
    Person p = *current;
    if (change.name) {
        if (auto problem = name_problem(*change.name, false)) return unexpected(failure(SiteError::Invalid, *problem));
        auto taken = name_taken(db_, "SELECT 1 FROM people WHERE name = ? AND removed IS NULL AND id <> ?",
                                *change.name, p.id);
        if (!taken) return unexpected(taken.error());
        if (*taken)
            return unexpected(failure(SiteError::Conflict, "a person \"" + *change.name + "\" is already in the site"));
        p.name = *change.name;
    }
    if (change.uid) p.uid = lower(*change.uid);
    if (change.pin) p.pin = *change.pin;
    if (change.note) p.note = *change.note;
    if (auto problem = card_problem(p.uid, p.pin)) return unexpected(failure(SiteError::Invalid, *problem));
    auto holder = card_holder(db_, p.uid, p.id);
    if (!holder) return unexpected(holder.error());
    if (*holder)
        return unexpected(failure(SiteError::Conflict, "card UID " + p.uid + " is already held by \"" + **holder + "\""));
    auto update = db_.prepare("UPDATE people SET name = ?, uid = ?, pin = ?, note = ? WHERE id = ?");
    if (!update) return unexpected(storage_failure(update.error()));
    KP2_SQL(update->bind(1, p.name).bind(2, p.uid).bind(3, p.pin).bind(4, p.note).bind(5, p.id).run());
    KP2_SQL(tx->commit());
    return person(p.name);
}

SiteStatus Site::remove_person(const std::string& name) {
    auto tx = Transaction::begin(db_);
    if (!tx) return unexpected(storage_failure(tx.error()));
    auto id = person_id(name);
    if (!id) return unexpected(id.error());
    auto revoke = db_.prepare("DELETE FROM access WHERE person_id = ?");
    if (!revoke) return unexpected(storage_failure(revoke.error()));
    KP2_SQL(revoke->bind(1, *id).run());
    auto mark = db_.prepare("UPDATE people SET removed = ?, all_doors = 0 WHERE id = ?");
    if (!mark) return unexpected(storage_failure(mark.error()));
    KP2_SQL(mark->bind(1, site_time_now()).bind(2, *id).run());
    KP2_SQL(tx->commit());
    return {};
}

SiteResult<std::vector<Person>> Site::people() {
    auto stmt = db_.prepare(
        "SELECT p.id, p.name, p.uid, p.pin, p.note, p.all_doors, "
        "       (SELECT group_concat(name, '|') FROM (SELECT d.name FROM access a JOIN doors d ON d.id = a.door_id "
        "         WHERE a.person_id = p.id AND d.removed IS NULL ORDER BY d.name)) "
        "FROM people p WHERE p.removed IS NULL ORDER BY p.name");
    if (!stmt) return unexpected(storage_failure(stmt.error()));
    std::vector<Person> list;
    for (;;) {
        auto row = stmt->step();
        if (!row) return unexpected(storage_failure(row.error()));
        if (!*row) break;
        Person p{stmt->integer(0), stmt->text(1), stmt->text(2), stmt->text(3), stmt->text(4), stmt->integer(5) != 0, {}};
        const std::string doors = stmt->text(6);
        for (std::size_t at = 0; !doors.empty() && at <= doors.size();) {
            const auto bar = doors.find('|', at);
            p.doors.push_back(doors.substr(at, bar - at));
            if (bar == std::string::npos) break;
            at = bar + 1;
        }
        list.push_back(std::move(p));
    }
    return list;
}

SiteResult<Person> Site::person(const std::string& name) {
    auto id = person_id(name);
    if (!id) return unexpected(id.error());
    auto all = people();
    if (!all) return unexpected(all.error());
    for (auto& p : *all)
        if (p.id == *id) return std::move(p);
    return unexpected(failure(SiteError::NotFound, "no person \"" + name + "\" in the site"));
}

// ---------------------------------------------------------------------------
// Doors

namespace {

std::optional<std::string> text_problem(const std::string& text) {
    if (text.empty()) return std::string("a door's custom text cannot be empty (it recognises the door's handle)");
    if (text.size() > 64) {
        return "the custom text \"" + text + "\" is " + std::to_string(text.size()) +
               " bytes long; the handle keeps at most 64";
    }
    if (!is_text(text)) return std::string("a door's custom text must be UTF-8 text");
    return std::nullopt;
}

Door read_door(const Statement& s) {
    Door d{s.integer(0), s.text(1), s.text(2), s.text(3), {}};
    for (int i = 0; i < 4; ++i) {
        if (auto code = s.optional_integer(4 + i)) d.own.codes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*code);
    }
    d.own.admin_pin = s.optional_text(8);
    return d;
}

const char* const DOOR_COLUMNS =
    "SELECT id, name, text, note, operating_mode, keypad_format, reader_format, access_mode, admin_pin FROM doors ";

}  // namespace

SiteResult<Door> Site::add_door(const std::string& name, const std::optional<std::string>& text,
                                const std::string& note) {
    if (auto problem = name_problem(name, true)) return unexpected(failure(SiteError::Invalid, *problem));
    const std::string recognised = text.value_or(name);
    if (auto problem = text_problem(recognised)) return unexpected(failure(SiteError::Invalid, *problem));
    auto tx = Transaction::begin(db_);
    if (!tx) return unexpected(storage_failure(tx.error()));
    auto taken = name_taken(db_, "SELECT 1 FROM doors WHERE name = ? AND removed IS NULL AND id <> ?", name, 0);
    if (!taken) return unexpected(taken.error());
    if (*taken) return unexpected(failure(SiteError::Conflict, "a door \"" + name + "\" is already in the site"));
    auto by_text = door_by_text(recognised);
    if (!by_text) return unexpected(by_text.error());
    if (*by_text) {
        return unexpected(failure(SiteError::Conflict, "the custom text \"" + recognised +
                                                           "\" already recognises door \"" + (*by_text)->name + "\""));
    }
    auto insert = db_.prepare("INSERT INTO doors (name, text, note) VALUES (?, ?, ?)");
    if (!insert) return unexpected(storage_failure(insert.error()));
    KP2_SQL(insert->bind(1, name).bind(2, recognised).bind(3, note).run());
    KP2_SQL(tx->commit());
    return door(name);
}

SiteResult<Door> Site::edit_door(const std::string& name, const DoorChange& change) {
    auto tx = Transaction::begin(db_);
    if (!tx) return unexpected(storage_failure(tx.error()));
    auto current = door(name);
    if (!current) return unexpected(current.error());
    Door d = *current;
    bool new_text = false;
    if (change.name) {
        if (auto problem = name_problem(*change.name, true)) return unexpected(failure(SiteError::Invalid, *problem));
        auto taken = name_taken(db_, "SELECT 1 FROM doors WHERE name = ? AND removed IS NULL AND id <> ?",
                                *change.name, d.id);
        if (!taken) return unexpected(taken.error());
        if (*taken)
            return unexpected(failure(SiteError::Conflict, "a door \"" + *change.name + "\" is already in the site"));
        d.name = *change.name;
    }
    if (change.text && *change.text != d.text) {
        if (auto problem = text_problem(*change.text)) return unexpected(failure(SiteError::Invalid, *problem));
        auto by_text = door_by_text(*change.text);
        if (!by_text) return unexpected(by_text.error());
        if (*by_text) {
            return unexpected(failure(SiteError::Conflict, "the custom text \"" + *change.text +
                                                               "\" already recognises door \"" + (*by_text)->name +
                                                               "\""));
        }
        d.text = *change.text;
        new_text = true;
    }
    if (change.note) d.note = *change.note;
    for (std::size_t i = 0; i < 4; ++i)
        if (change.codes[i]) d.own.codes[i] = *change.codes[i];
    if (change.admin_pin) d.own.admin_pin = *change.admin_pin;
    if (d.own.admin_pin && !is_admin_pin(*d.own.admin_pin))
        return unexpected(failure(SiteError::Invalid, "the administrator PIN must be exactly 6 digits"));
    auto update = db_.prepare(
        "UPDATE doors SET name = ?, text = ?, note = ?, operating_mode = ?, keypad_format = ?, reader_format = ?, "
        "access_mode = ?, admin_pin = ? WHERE id = ?");
    if (!update) return unexpected(storage_failure(update.error()));
    update->bind(1, d.name).bind(2, d.text).bind(3, d.note);
    for (int i = 0; i < 4; ++i) {
        const auto& code = d.own.codes[static_cast<std::size_t>(i)];
        if (code) update->bind(4 + i, static_cast<std::int64_t>(*code));
        else update->bind_null(4 + i);
    }
    update->bind(8, d.own.admin_pin).bind(9, d.id);
    KP2_SQL(update->run());
    if (new_text) {
        // Another handle: its journal is read whole at its first visit, and
        // what the old one held at each entry says nothing about it.
        auto forget = db_.prepare("UPDATE doors SET journal_end = NULL, journal_block = NULL, settings_written = NULL "
                                  "WHERE id = ?");
        if (!forget) return unexpected(storage_failure(forget.error()));
        KP2_SQL(forget->bind(1, d.id).run());
        auto unknown = db_.prepare("UPDATE entries SET written_uid = NULL, written_pin = NULL WHERE door_id = ?");
        if (!unknown) return unexpected(storage_failure(unknown.error()));
        KP2_SQL(unknown->bind(1, d.id).run());
    }
    KP2_SQL(tx->commit());
    return door(d.name);
}

SiteStatus Site::remove_door(const std::string& name) {
    auto tx = Transaction::begin(db_);
    if (!tx) return unexpected(storage_failure(tx.error()));
    auto id = door_id(name);
    if (!id) return unexpected(id.error());
    for (const char* sql : {"DELETE FROM access WHERE door_id = ?", "DELETE FROM entries WHERE door_id = ?",
                            "UPDATE doors SET removed = ? WHERE id = ?"}) {
        auto stmt = db_.prepare(sql);
        if (!stmt) return unexpected(storage_failure(stmt.error()));
        if (std::string_view(sql).starts_with("UPDATE")) stmt->bind(1, site_time_now()).bind(2, *id);
        else stmt->bind(1, *id);
        KP2_SQL(stmt->run());
    }
    KP2_SQL(tx->commit());
    return {};
}

SiteResult<std::vector<Door>> Site::doors() {
    auto stmt = db_.prepare(std::string(DOOR_COLUMNS) + "WHERE removed IS NULL ORDER BY name");
    if (!stmt) return unexpected(storage_failure(stmt.error()));
    std::vector<Door> list;
    for (;;) {
        auto row = stmt->step();
        if (!row) return unexpected(storage_failure(row.error()));
        if (!*row) break;
        list.push_back(read_door(*stmt));
    }
    return list;
}

SiteResult<Door> Site::door(const std::string& name) {
    auto stmt = db_.prepare(std::string(DOOR_COLUMNS) + "WHERE name = ? AND removed IS NULL");
    if (!stmt) return unexpected(storage_failure(stmt.error()));
    stmt->bind(1, name);
    auto row = stmt->step();
    if (!row) return unexpected(storage_failure(row.error()));
    if (!*row) return unexpected(failure(SiteError::NotFound, "no door \"" + name + "\" in the site"));
    return read_door(*stmt);
}

SiteResult<std::optional<Door>> Site::door_by_text(const std::string& text) {
    auto stmt = db_.prepare(std::string(DOOR_COLUMNS) + "WHERE text = ? AND removed IS NULL");
    if (!stmt) return unexpected(storage_failure(stmt.error()));
    stmt->bind(1, text);
    auto row = stmt->step();
    if (!row) return unexpected(storage_failure(row.error()));
    if (!*row) return std::optional<Door>();
    return std::optional<Door>(read_door(*stmt));
}

// ---------------------------------------------------------------------------
// Access

SiteStatus Site::grant(const std::string& person, const std::optional<std::string>& door) {
    auto tx = Transaction::begin(db_);
    if (!tx) return unexpected(storage_failure(tx.error()));
    auto p = person_id(person);
    if (!p) return unexpected(p.error());
    if (!door) {
        auto all = db_.prepare("UPDATE people SET all_doors = 1 WHERE id = ?");
        if (!all) return unexpected(storage_failure(all.error()));
        KP2_SQL(all->bind(1, *p).run());
    } else {
        auto d = door_id(*door);
        if (!d) return unexpected(d.error());
        auto insert = db_.prepare("INSERT OR IGNORE INTO access (person_id, door_id) VALUES (?, ?)");
        if (!insert) return unexpected(storage_failure(insert.error()));
        KP2_SQL(insert->bind(1, *p).bind(2, *d).run());
    }
    KP2_SQL(tx->commit());
    return {};
}

SiteStatus Site::revoke(const std::string& person, const std::optional<std::string>& door) {
    auto tx = Transaction::begin(db_);
    if (!tx) return unexpected(storage_failure(tx.error()));
    auto p = person_id(person);
    if (!p) return unexpected(p.error());
    if (!door) {
        for (const char* sql : {"UPDATE people SET all_doors = 0 WHERE id = ?", "DELETE FROM access WHERE person_id = ?"}) {
            auto stmt = db_.prepare(sql);
            if (!stmt) return unexpected(storage_failure(stmt.error()));
            KP2_SQL(stmt->bind(1, *p).run());
        }
    } else {
        auto d = door_id(*door);
        if (!d) return unexpected(d.error());
        auto all = db_.prepare("SELECT all_doors FROM people WHERE id = ?");
        if (!all) return unexpected(storage_failure(all.error()));
        all->bind(1, *p);
        auto row = all->step();
        if (!row) return unexpected(storage_failure(row.error()));
        if (*row && all->integer(0) != 0) {
            // Every door but this one, named one by one.
            auto each = db_.prepare(
                "INSERT OR IGNORE INTO access (person_id, door_id) SELECT ?, id FROM doors WHERE removed IS NULL");
            if (!each) return unexpected(storage_failure(each.error()));
            KP2_SQL(each->bind(1, *p).run());
            auto none = db_.prepare("UPDATE people SET all_doors = 0 WHERE id = ?");
            if (!none) return unexpected(storage_failure(none.error()));
            KP2_SQL(none->bind(1, *p).run());
        }
        auto stmt = db_.prepare("DELETE FROM access WHERE person_id = ? AND door_id = ?");
        if (!stmt) return unexpected(storage_failure(stmt.error()));
        KP2_SQL(stmt->bind(1, *p).bind(2, *d).run());
    }
    KP2_SQL(tx->commit());
    return {};
}

// ---------------------------------------------------------------------------
// Site-wide values

SiteResult<SettingValues> Site::defaults() {
    auto stmt = db_.prepare("SELECT operating_mode, keypad_format, reader_format, access_mode, admin_pin FROM site");
    if (!stmt) return unexpected(storage_failure(stmt.error()));
    auto row = stmt->step();
    if (!row) return unexpected(storage_failure(row.error()));
    SettingValues values;
    if (!*row) return values;
    for (int i = 0; i < 4; ++i) {
        if (auto code = stmt->optional_integer(i)) values.codes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*code);
    }
    values.admin_pin = stmt->optional_text(4);
    return values;
}

namespace {

SiteStatus update_site(Database& db, const std::string& sql, const std::function<void(Statement&)>& bind) {
    auto tx = Transaction::begin(db);
    if (!tx) return unexpected(storage_failure(tx.error()));
    auto stmt = db.prepare(sql);
    if (!stmt) return unexpected(storage_failure(stmt.error()));
    bind(*stmt);
    KP2_SQL(stmt->run());
    KP2_SQL(tx->commit());
    return {};
}

}  // namespace

SiteStatus Site::set_default_code(std::size_t which, std::optional<std::uint8_t> code) {
    if (which > 3) return unexpected(failure(SiteError::Invalid, "no such setting"));
    // The column is one of the fixed names, never outside text.
    return update_site(db_, std::string("UPDATE site SET ") + SETTING_COLUMNS[which] + " = ?", [&](Statement& s) {
        if (code) s.bind(1, static_cast<std::int64_t>(*code));
        else s.bind_null(1);
    });
}

SiteStatus Site::set_default_admin_pin(const std::optional<std::string>& pin) {
    if (pin && !is_admin_pin(*pin))
        return unexpected(failure(SiteError::Invalid, "the administrator PIN must be exactly 6 digits"));
    return update_site(db_, "UPDATE site SET admin_pin = ?", [&](Statement& s) { s.bind(1, pin); });
}

SiteResult<int> Site::user_numbers_from() {
    auto stmt = db_.prepare("SELECT user_numbers_from FROM site");
    if (!stmt) return unexpected(storage_failure(stmt.error()));
    auto row = stmt->step();
    if (!row) return unexpected(storage_failure(row.error()));
    return *row ? static_cast<int>(stmt->integer(0)) : 1;
}

}  // namespace kp2::site
