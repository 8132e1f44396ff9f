/*
 * Creates, opens and checks the SQLite site file, and changes access rights and the site-wide
 * values stored in it. `create` and `open` give out a `Site` only once its file carries the
 * present schema, and later calls work on the one connection that `Site` holds. A change begins a
 * transaction, looks up the names it needs, writes and commits last, so an early return on failure
 * leaves nothing half stored. Database errors pass through `storage_failure`, which turns them
 * into causes and texts for the user. `wanted_settings` stands apart from the database and merges
 * values its caller has already read.
 */
#include "site/site.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

#include "core/operations.hpp"
#include "data/csv_text.hpp"
#include "data/settings.hpp"
#include "site/schema.hpp"
#include "site/site_file.hpp"
#include "site/site_internal.hpp"

namespace kp2::site {

using detail::failure;
using detail::is_admin_pin;

namespace {

// In the order of `SettingValues::codes`: `set_default_code` picks the column by index, and
// `defaults` selects the same columns in the same order. A changed order in one place alone would
// read a value back as another setting.
const char* const SETTING_COLUMNS[] = {"operating_mode", "keypad_format", "reader_format", "access_mode"};

}  // namespace

// Compares with '0' and '9' directly, so the locale plays no part and a byte of a non-ASCII letter
// is simply refused. "012345" passes; "12345" fails on length and "12a456" on its letter.
bool detail::is_admin_pin(const std::string& pin) {
    return pin.size() == HandleSettings::ADMIN_PIN_SIZE &&
           std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

SiteFailure storage_failure(const SqlError& error) {
    if (error.busy())
        return failure(SiteError::InUse, "the site is in use by another program; try again when it has finished");
    if (error.not_a_database()) return failure(SiteError::NotASite, "not a site file (" + error.message + ")");
    // Asked before the plain `read_only()`, since both can hold for one error and the folder is
    // the more exact answer.
    if (error.read_only_folder())
        return failure(SiteError::ReadOnly, "the folder of the site file cannot be written (a change keeps its "
                                            "journal file there)");
    if (error.read_only()) return failure(SiteError::ReadOnly, "the site file is read-only");
    return failure(SiteError::Storage, "the site file could not be used: " + error.message);
}

// Reports the first rule broken, so the order matters: the empty test makes `front()` and `back()`
// valid further down, and the text test comes before a character position is worked out.
std::optional<NameIssue> name_issue(std::string_view name, bool door) {
    if (name.empty()) return NameIssue{NameRule::Empty};
    if (!is_text(name)) return NameIssue{NameRule::NotText};
    // Counts bytes, not characters: 100 Cyrillic letters of two bytes each just fill the 200.
    if (name.size() > MAX_NAME_BYTES) return NameIssue{NameRule::TooLong};
    // A tab at either end is reported here as a blank; one inside the name falls to the control
    // character test below.
    if (name.front() == ' ' || name.back() == ' ' || name.front() == '\t' || name.back() == '\t')
        return NameIssue{NameRule::Blank};
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Without the cast, the bytes of non-ASCII letters would be negative where char is signed,
        // and so count as control characters. The position is in characters: in "Ж" followed by
        // byte 0x01, the bad byte has index 2 but position 2, as "Ж" takes indexes 0 and 1.
        if (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7F)
            return NameIssue{NameRule::Control, character_position(name, i)};
    }
    if (door && name.find('|') != std::string_view::npos) return NameIssue{NameRule::Bar};
    if (door && name == "*") return NameIssue{NameRule::Star};
    return std::nullopt;
}

std::optional<std::string> name_problem(std::string_view name, bool door) {
    auto issue = name_issue(name, door);
    if (!issue) return std::nullopt;
    const std::string what = door ? "a door's name" : "a person's name";
    switch (issue->rule) {
        case NameRule::Empty: return what + " cannot be empty";
        case NameRule::NotText: return what + " must be UTF-8 text";
        case NameRule::TooLong: return what + " is at most " + std::to_string(MAX_NAME_BYTES) + " bytes long";
        case NameRule::Blank: return what + " cannot start or end with a blank";
        case NameRule::Control:
            return what + " cannot hold a control character (position " + std::to_string(issue->position) + ")";
        case NameRule::Bar: return std::string("a door's name cannot hold '|', which separates doors in the people CSV");
        case NameRule::Star: return std::string("\"*\" stands for every door; a door needs another name");
    }
    // Reached only if a `NameRule` is added without a case above; such a name would then pass as
    // having no problem, so a new rule needs its text here.
    return std::nullopt;
}

// The fields run from year to second at fixed width, so comparing two of these texts as strings
// compares the times. Being local time, an hour can occur twice when the clocks go back.
std::string site_time_now() {
    return core::format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S");
}

// `held` must have at least SETTINGS_SIZE bytes, as they are copied unchecked. Bytes that neither
// level sets keep the handle's value: with held[0] = 1, no own code and a default of 2 the result
// is 2; without the default it stays 1.
Bytes wanted_settings(const SettingValues& own, const SettingValues& defaults, std::span<const std::uint8_t> held) {
    Bytes settings(held.begin(), held.begin() + SETTINGS_SIZE);
    for (std::size_t i = 0; i < 4; ++i) {
        if (own.codes[i]) settings[i] = *own.codes[i];
        else if (defaults.codes[i]) settings[i] = *defaults.codes[i];
    }
    // The PIN is taken whole from one level, the door's own first; digits of the two are never
    // mixed.
    const auto& pin = own.admin_pin ? own.admin_pin : defaults.admin_pin;
    if (pin) {
        const auto digits = admin_pin_digits(*pin);
        std::copy(digits.begin(), digits.end(), settings.begin() + HandleSettings::ADMIN_PIN_OFFSET);
    }
    return settings;
}

// Takes only events that have no person yet, so those already attributed to someone stay theirs. A
// person without a card changes nothing. It opens no transaction itself, so a caller that does can
// keep this together with the change of card.
SqlStatus attribute_card(Database& db, std::int64_t person, const std::string& uid) {
    if (uid.empty()) return {};
    auto stmt = db.prepare("UPDATE events SET person_id = ? WHERE person_id IS NULL AND code = 1 AND card = ?");
    if (!stmt) return unexpected(stmt.error());
    return stmt->bind(1, person).bind(2, uid).run();
}

// ---------------------------------------------------------------------------
// Opening and creating

namespace {

// Brings the file up to the present schema; how many doubled events that
// merged.
SiteResult<std::size_t> settle_schema(Database& db, const std::string& path) {
    // SQLite may read a file's header only when it is first needed, so a file that is no database
    // can get through opening and fail here instead.
    auto app_id = db.pragma_integer("application_id");
    if (!app_id) {
        if (app_id.error().not_a_database())
            return unexpected(failure(SiteError::NotASite, path + " is not a site file (not a database); it was left as it is"));
        return unexpected(storage_failure(app_id.error()));
    }
    auto version = db.pragma_integer("user_version");
    if (!version) return unexpected(storage_failure(version.error()));
    // Both values are also 0 in a database whose program never set them, so the page count tells
    // an empty file from that. A file with pages goes on to the next test, which refuses it for
    // its id.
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
    // Has to come before the migration, because `migrate` takes version 0 to mean a new, empty
    // file.
    if (*version < 1) {
        return unexpected(failure(SiteError::NotASite, path + " is an unfinished site file (no schema); create the "
                                                              "site anew"));
    }
    std::size_t merged = 0;
    // Versions 1 and 2 get here. If a step fails, the transaction ends without a commit and the
    // file keeps its old schema.
    if (*version < SCHEMA_VERSION) {
        auto tx = Transaction::begin(db);
        if (!tx) return unexpected(storage_failure(tx.error()));
        auto migrated = migrate(db, static_cast<int>(*version));
        if (!migrated) return unexpected(storage_failure(migrated.error()));
        merged = *migrated;
        KP2_SQL(tx->commit());
    }
    return merged;
}

}  // namespace

SiteResult<Site> Site::create(const std::string& path) {
    // Returns before the clean-up below can apply: when a file is already there, it must not reach
    // `remove_file`.
    if (auto made = create_private_file(path); !made) return unexpected(made.error());
    // Gathers every failure after the file was made into one result, so that a single place
    // removes the unfinished file. The lambda's transaction and database are also gone by then, so
    // the file is closed when it is removed.
    auto built = [&]() -> SiteResult<Site> {
        auto db = Database::open(path, Database::Mode::OpenExisting, BUSY_WAIT_MS);
        if (!db) return unexpected(storage_failure(db.error()));
        auto tx = Transaction::begin(*db);
        if (!tx) return unexpected(storage_failure(tx.error()));
        const std::string set_id = "PRAGMA application_id = " + std::to_string(APPLICATION_ID);
        KP2_SQL(db->exec(set_id.c_str()));
        if (auto made = migrate(*db, 0); !made) return unexpected(storage_failure(made.error()));
        KP2_SQL(tx->commit());
        KP2_SQL(db->exec("PRAGMA foreign_keys = ON"));
        return Site(path, std::move(*db));
    }();
    if (!built) remove_file(path);
    return built;
}

SiteResult<Site> Site::open(const std::string& path) {
    // Gives a missing file its own cause and a hint, rather than the database's general error
    // about a file it cannot open.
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
    auto settled = settle_schema(*db, path);
    if (!settled) return unexpected(settled.error());
    KP2_SQL(db->exec("PRAGMA foreign_keys = ON"));
    return Site(path, std::move(*db), *settled);
}

SiteStatus Site::check_writable() {
    auto version = db_.pragma_integer("user_version");
    if (!version) return unexpected(storage_failure(version.error()));
    auto tx = Transaction::begin(db_);
    if (!tx) return unexpected(storage_failure(tx.error()));
    // The version written as it is: the file's first page changes, so its
    // journal file is made, and the transaction is rolled back.
    const std::string same = "PRAGMA user_version = " + std::to_string(*version);
    if (auto touched = db_.exec(same.c_str()); !touched) {
        const SqlError& e = touched.error();
        // `read_only()` alone means the file itself. An error about the folder, or a file that
        // cannot be opened at this point, concerns the journal that the first write has to make
        // beside it.
        if (e.read_only() && !e.read_only_folder())
            return unexpected(failure(SiteError::ReadOnly, path_ + " is read-only"));
        if (e.read_only_folder() || e.cannot_open()) {
            return unexpected(failure(SiteError::ReadOnly, "cannot write in the folder of " + path_ +
                                                               ", where a change keeps its journal file"));
        }
        return unexpected(storage_failure(e));
    }
    return {};  // rolled back
}

// ---------------------------------------------------------------------------
// Access

SiteStatus Site::grant(const std::string& person, const std::optional<std::string>& door) {
    // The names are looked up inside the transaction, so the ids found and the row written belong
    // to the same state of the roster.
    auto tx = Transaction::begin(db_);
    if (!tx) return unexpected(storage_failure(tx.error()));
    auto p = person_id(person);
    if (!p) return unexpected(p.error());
    if (!door) {
        // Sets only the flag and leaves the doors named one by one in `access`, so both kinds of
        // right stay side by side.
        auto all = db_.prepare("UPDATE people SET all_doors = 1 WHERE id = ?");
        if (!all) return unexpected(storage_failure(all.error()));
        KP2_SQL(all->bind(1, *p).run());
    } else {
        auto d = door_id(*door);
        if (!d) return unexpected(d.error());
        // Granting a door the person already has is passed over and counts as success.
        auto insert = db_.prepare("INSERT OR IGNORE INTO access (person_id, door_id) VALUES (?, ?)");
        if (!insert) return unexpected(storage_failure(insert.error()));
        KP2_SQL(insert->bind(1, *p).bind(2, *d).run());
    }
    KP2_SQL(tx->commit());
    return {};
}

// Without a door, takes away every right the person has. With one, a person who may open every
// door is first changed to a list of named doors, since the flag cannot express an exception.
SiteStatus Site::revoke(const std::string& person, const std::optional<std::string>& door) {
    auto tx = Transaction::begin(db_);
    if (!tx) return unexpected(storage_failure(tx.error()));
    auto p = person_id(person);
    if (!p) return unexpected(p.error());
    if (!door) {
        // Both are needed: clearing the flag alone would leave the named doors open, and deleting
        // the rows alone would leave every door open.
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
        // With doors A, B and C, revoking B writes rows for all three, clears the flag and then
        // deletes B, leaving A and C. From then on, a door added later is no longer open to this
        // person.
        if (*row && all->integer(0) != 0) {
            // Every door but this one, named one by one.
            auto each = db_.prepare(
                "INSERT OR IGNORE INTO access (person_id, door_id) SELECT ?, id FROM doors WHERE removed IS NULL");
            if (!each) return unexpected(storage_failure(each.error()));
            KP2_SQL(each->bind(1, *p).run());
            // While the flag stands, deleting a row takes no right away, so it is cleared in the
            // same transaction.
            auto none = db_.prepare("UPDATE people SET all_doors = 0 WHERE id = ?");
            if (!none) return unexpected(storage_failure(none.error()));
            KP2_SQL(none->bind(1, *p).run());
        }
        // Runs for both kinds of person. Deleting a row that is not there is no error, so revoking
        // a door the person never had succeeds.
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
    // Without a row, nothing counts as set, and handles keep their own values.
    if (!*row) return values;
    for (int i = 0; i < 4; ++i) {
        // NULL leaves the optional empty, which differs from a stored code 0. The loop index is
        // both column and setting, so the order of the SELECT must stay.
        if (auto code = stmt->optional_integer(i)) values.codes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*code);
    }
    values.admin_pin = stmt->optional_text(4);
    return values;
}

namespace {

// The statements given here have no WHERE, as `site` is read as a table of one row. `sql` is run
// as it stands, so values go in through `bind`, which is called before this returns; lambdas may
// therefore capture the caller's locals by reference.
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
    // Guards the index into SETTING_COLUMNS, whose last entry is 3.
    if (which > 3) return unexpected(failure(SiteError::Invalid, "no such setting"));
    // The column is one of the fixed names, never outside text.
    return update_site(db_, std::string("UPDATE site SET ") + SETTING_COLUMNS[which] + " = ?", [&](Statement& s) {
        // Code 0 is stored as a value; only an absent code writes NULL and so unsets the default.
        if (code) s.bind(1, static_cast<std::int64_t>(*code));
        else s.bind_null(1);
    });
}

SiteStatus Site::set_default_admin_pin(const std::optional<std::string>& pin) {
    // Only a PIN that is given is checked; none at all is valid and clears the default.
    if (pin && !is_admin_pin(*pin))
        return unexpected(failure(SiteError::Invalid, "the administrator PIN must be exactly 6 digits"));
    return update_site(db_, "UPDATE site SET admin_pin = ?", [&](Statement& s) { s.bind(1, pin); });
}

SiteResult<int> Site::user_numbers_from() {
    auto stmt = db_.prepare("SELECT user_numbers_from FROM site");
    if (!stmt) return unexpected(storage_failure(stmt.error()));
    auto row = stmt->step();
    if (!row) return unexpected(storage_failure(row.error()));
    // Falls back to 1, the usual way of counting, if the table has no row.
    return *row ? static_cast<int>(stmt->integer(0)) : 1;
}

}  // namespace kp2::site
