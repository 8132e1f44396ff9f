// The roster of a site: people, doors and who may open which.

#include <algorithm>
#include <map>
#include <unordered_map>

#include "data/csv_text.hpp"
#include "site/site.hpp"
#include "site/site_internal.hpp"

namespace kp2::site {

using detail::failure;
using detail::field_failure;
using detail::is_admin_pin;
using detail::lower;

namespace {

// Checks a card UID and a PIN as the roster keeps them.
std::optional<SiteFailure> card_problem(const std::string& uid, const std::string& pin) {
    // The checks run in a fixed order and the first problem is the one reported, each with its own
    // SiteField so that a caller can tell which input it concerns. add_person and edit_person both
    // come through here.
    if (auto problem = uid_problem(uid)) return field_failure(SiteError::Invalid, SiteField::Card, *problem);
    if (auto problem = pin_problem(pin)) return field_failure(SiteError::Invalid, SiteField::Pin, *problem);
    // An empty string means the person has no card, or no PIN. One of the two may be missing, but
    // with both missing nothing would open a door for this person.
    if (uid.empty() && pin.empty())
        return field_failure(SiteError::Invalid, SiteField::CardOrPin, "a person needs a card UID or a PIN (or both)");
    return std::nullopt;
}

SiteFailure name_invalid(const std::string& problem) {
    return field_failure(SiteError::Invalid, SiteField::Name, problem);
}

SiteFailure name_taken_failure(const std::string& name) {
    return field_failure(SiteError::Conflict, SiteField::Name, "a person \"" + name + "\" is already in the site", name);
}

// The holder's name goes along as a value of its own beside the message, so a caller can use it
// without taking the text apart.
SiteFailure card_taken(const std::string& uid, const std::string& holder) {
    return field_failure(SiteError::Conflict, SiteField::Card,
                         "card UID " + uid + " is already held by \"" + holder + "\"", holder);
}

// A door named for a person that the site does not have.
SiteFailure door_missing(SiteFailure failure, const std::string& door) {
    // door_id can also fail on storage. Such a failure must pass through unchanged, or a database
    // fault would be shown as a wrong door name.
    if (failure.cause == SiteError::NotFound) {
        failure.field = SiteField::Doors;
        failure.other = door;
    }
    return failure;
}

}  // namespace

// ---------------------------------------------------------------------------
// People

SiteResult<std::int64_t> Site::person_id(const std::string& name) {
    // Removed people keep their row, so several rows may carry one name. The test on removed picks
    // the current one, and a name that only removed people had gives NotFound.
    auto stmt = db_.prepare("SELECT id FROM people WHERE name = ? AND removed IS NULL");
    if (!stmt) return unexpected(storage_failure(stmt.error()));
    stmt->bind(1, name);
    auto row = stmt->step();
    if (!row) return unexpected(storage_failure(row.error()));
    if (!*row) return unexpected(failure(SiteError::NotFound, "no person \"" + name + "\" in the site"));
    return stmt->integer(0);
}

SiteResult<std::int64_t> Site::door_id(const std::string& name) {
    // Same rule as for people: a removed door's row stays in the table and must not be found by
    // its old name.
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
    // People without a card all store an empty uid. Without this return, the second person who has
    // only a PIN would be refused as holding the first one's card.
    if (uid.empty()) return std::optional<std::string>();
    // The card is compared by plain equality, so the caller passes it lower-cased as it is stored.
    // A card of a removed person counts as free.
    auto stmt = db.prepare("SELECT name FROM people WHERE uid = ? AND removed IS NULL AND id <> ?");
    if (!stmt) return unexpected(storage_failure(stmt.error()));
    stmt->bind(1, uid).bind(2, except);
    auto row = stmt->step();
    if (!row) return unexpected(storage_failure(row.error()));
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(stmt->text(0));
}

// The query comes from the caller so that people and doors share this code. It must take the name
// first and the id to leave out second; a row found means the name is taken. A new entry passes 0,
// an edited one its own id, so it doesn't collide with itself.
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
    if (auto problem = name_problem(p.name, false)) return unexpected(name_invalid(*problem));
    // Lower-cased before the check, the search for a holder and the insert. Otherwise "04AB" and
    // "04ab" would pass as two different cards.
    const std::string uid = lower(p.uid);
    if (auto problem = card_problem(uid, p.pin)) return unexpected(*problem);
    // The uniqueness checks, the person and the grants share one transaction. The returns below
    // leave it uncommitted, so an unknown door name in the list does not leave a half-made person
    // behind.
    auto tx = Transaction::begin(db_);
    if (!tx) return unexpected(storage_failure(tx.error()));
    auto taken = name_taken(db_, "SELECT 1 FROM people WHERE name = ? AND removed IS NULL AND id <> ?", p.name, 0);
    if (!taken) return unexpected(taken.error());
    if (*taken) return unexpected(name_taken_failure(p.name));
    auto holder = card_holder(db_, uid, 0);
    if (!holder) return unexpected(holder.error());
    if (*holder) return unexpected(card_taken(uid, **holder));
    auto insert = db_.prepare("INSERT INTO people (name, uid, pin, note, all_doors) VALUES (?, ?, ?, ?, ?)");
    if (!insert) return unexpected(storage_failure(insert.error()));
    KP2_SQL(insert->bind(1, p.name).bind(2, uid).bind(3, p.pin).bind(4, p.note).bind(5, p.all_doors ? 1 : 0).run());
    // Taken right after the insert, since a later insert on this connection would replace it. The
    // card attribution and the grants below need it.
    const std::int64_t id = db_.last_insert_id();
    KP2_SQL(attribute_card(db_, id, uid));
    for (const auto& door : p.doors) {
        auto d = door_id(door);
        if (!d) return unexpected(door_missing(d.error(), door));
        // OR IGNORE lets the same door stand twice in the list without failing the whole addition.
        auto grant = db_.prepare("INSERT OR IGNORE INTO access (person_id, door_id) VALUES (?, ?)");
        if (!grant) return unexpected(storage_failure(grant.error()));
        KP2_SQL(grant->bind(1, id).bind(2, *d).run());
    }
    KP2_SQL(tx->commit());
    // Read back from the database rather than returned from `p`, so the caller gets the new id,
    // the lower-cased card and the doors in sorted order.
    return person(p.name);
}

SiteResult<Person> Site::edit_person(const std::string& name, const PersonChange& change,
                                     const std::optional<DoorAccess>& access) {
    // Opened before the person is read: fields the change leaves out are written back from that
    // copy, so the read and the update must see the same state.
    auto tx = Transaction::begin(db_);
    if (!tx) return unexpected(storage_failure(tx.error()));
    auto current = person(name);
    if (!current) return unexpected(current.error());
    Person p = *current;
    // p.id leaves the person's own row out of the search, so giving the present name again is no
    // conflict.
    if (change.name) {
        if (auto problem = name_problem(*change.name, false)) return unexpected(name_invalid(*problem));
        auto taken = name_taken(db_, "SELECT 1 FROM people WHERE name = ? AND removed IS NULL AND id <> ?",
                                *change.name, p.id);
        if (!taken) return unexpected(taken.error());
        if (*taken) return unexpected(name_taken_failure(*change.name));
        p.name = *change.name;
    }
    if (change.uid) p.uid = lower(*change.uid);
    if (change.pin) p.pin = *change.pin;
    if (change.note) p.note = *change.note;
    // Checked after the merge, because the rule concerns the resulting pair. Clearing the card of
    // someone with no PIN is refused, while clearing it and setting a valid PIN in the same change
    // passes.
    if (auto problem = card_problem(p.uid, p.pin)) return unexpected(*problem);
    auto holder = card_holder(db_, p.uid, p.id);
    if (!holder) return unexpected(holder.error());
    if (*holder) return unexpected(card_taken(p.uid, **holder));
    // All four columns are written each time; those the change did not name get the values read
    // above.
    auto update = db_.prepare("UPDATE people SET name = ?, uid = ?, pin = ?, note = ? WHERE id = ?");
    if (!update) return unexpected(storage_failure(update.error()));
    KP2_SQL(update->bind(1, p.name).bind(2, p.uid).bind(3, p.pin).bind(4, p.note).bind(5, p.id).run());
    // No access given leaves the doors as they are. When given, it replaces the whole set: an
    // empty list with all_doors false takes away every door.
    if (access) {
        // Every door named must be one of the site's before anything goes.
        std::vector<std::int64_t> doors;
        for (const auto& door : access->doors) {
            auto d = door_id(door);
            if (!d) return unexpected(door_missing(d.error(), door));
            doors.push_back(*d);
        }
        auto all = db_.prepare("UPDATE people SET all_doors = ? WHERE id = ?");
        auto clear = db_.prepare("DELETE FROM access WHERE person_id = ?");
        auto grant = db_.prepare("INSERT OR IGNORE INTO access (person_id, door_id) VALUES (?, ?)");
        for (auto* stmt : {&all, &clear, &grant})
            if (!*stmt) return unexpected(storage_failure(stmt->error()));
        KP2_SQL(all->bind(1, access->all_doors ? 1 : 0).bind(2, p.id).run());
        // The old grants must go before the new ones are added, or this delete would take the new
        // ones too. Going from doors A and B to B and C deletes both rows, then inserts B and C.
        KP2_SQL(clear->bind(1, p.id).run());
        for (std::int64_t d : doors) KP2_SQL(grant->bind(1, p.id).bind(2, d).run());
    }
    KP2_SQL(tx->commit());
    // Looked up by p.name, as the old name no longer finds the person after a rename.
    return person(p.name);
}

SiteStatus Site::remove_person(const std::string& name) {
    auto tx = Transaction::begin(db_);
    if (!tx) return unexpected(storage_failure(tx.error()));
    // The id is resolved first because the lookup skips removed people. Removing the same person a
    // second time therefore ends here with NotFound.
    auto id = person_id(name);
    if (!id) return unexpected(id.error());
    auto revoke = db_.prepare("DELETE FROM access WHERE person_id = ?");
    if (!revoke) return unexpected(storage_failure(revoke.error()));
    KP2_SQL(revoke->bind(1, *id).run());
    // The row stays, with its name and card, and is only stamped with the time. The name and card
    // become free for someone else, since the searches on the roster skip stamped rows. all_doors
    // is cleared so that no right to open outlives the removal.
    auto mark = db_.prepare("UPDATE people SET removed = ?, all_doors = 0 WHERE id = ?");
    if (!mark) return unexpected(storage_failure(mark.error()));
    KP2_SQL(mark->bind(1, site_time_now()).bind(2, *id).run());
    KP2_SQL(tx->commit());
    return {};
}

SiteResult<std::vector<Person>> Site::people() {
    auto stmt = db_.prepare(
        "SELECT id, name, uid, pin, note, all_doors FROM people WHERE removed IS NULL ORDER BY name");
    if (!stmt) return unexpected(storage_failure(stmt.error()));
    std::vector<Person> list;
    // Maps a person's id to an index in `list`. An index stays valid while the vector grows, where
    // a pointer might not.
    std::unordered_map<std::int64_t, std::size_t> at;
    for (;;) {
        auto row = stmt->step();
        if (!row) return unexpected(storage_failure(row.error()));
        if (!*row) break;
        // Taken before the push_back, when the size is still the index the new person is about to
        // get.
        at[stmt->integer(0)] = list.size();
        list.push_back({stmt->integer(0), stmt->text(1), stmt->text(2), stmt->text(3), stmt->text(4),
                        stmt->integer(5) != 0, {}});
    }
    // Their doors by name: the doors once, then who opens which, each
    // person's sorted here (as SQLite orders names, byte by byte).
    std::unordered_map<std::int64_t, std::string> door_names;
    auto doors = db_.prepare("SELECT id, name FROM doors WHERE removed IS NULL");
    if (!doors) return unexpected(storage_failure(doors.error()));
    for (;;) {
        auto row = doors->step();
        if (!row) return unexpected(storage_failure(row.error()));
        if (!*row) break;
        door_names[doors->integer(0)] = doors->text(1);
    }
    // Three plain reads joined in memory, so the number of queries stays the same however many
    // people there are.
    auto access = db_.prepare("SELECT person_id, door_id FROM access");
    if (!access) return unexpected(storage_failure(access.error()));
    for (;;) {
        auto row = access->step();
        if (!row) return unexpected(storage_failure(row.error()));
        if (!*row) break;
        auto person = at.find(access->integer(0));
        auto door = door_names.find(access->integer(1));
        // A grant whose person or door is not on the current roster is skipped. People with
        // all_doors set get no names added for it: `doors` lists just the separate grants.
        if (person != at.end() && door != door_names.end()) list[person->second].doors.push_back(door->second);
    }
    for (auto& person : list) std::sort(person.doors.begin(), person.doors.end());
    return list;
}

SiteResult<Person> Site::person(const std::string& name) {
    // The id settles whether the person exists and gives the NotFound answer. The person is then
    // picked from people(), which fills in the doors, so one lookup reads the whole roster.
    auto id = person_id(name);
    if (!id) return unexpected(id.error());
    auto all = people();
    if (!all) return unexpected(all.error());
    for (auto& p : *all)
        if (p.id == *id) return std::move(p);
    // Reached only when the person was found by name but is gone from the list read afterwards.
    return unexpected(failure(SiteError::NotFound, "no person \"" + name + "\" in the site"));
}

// ---------------------------------------------------------------------------
// Doors

namespace {

std::optional<std::string> text_problem(const std::string& text) {
    if (text.empty()) return std::string("a door's custom text cannot be empty (it recognises the door's handle)");
    // size() counts bytes, not letters. In UTF-8, 32 Cyrillic letters take 64 bytes and fit, while
    // 33 take 66 and are refused.
    if (text.size() > 64) {
        return "the custom text \"" + text + "\" is " + std::to_string(text.size()) +
               " bytes long; the handle keeps at most 64";
    }
    if (!is_text(text)) return std::string("a door's custom text must be UTF-8 text");
    return std::nullopt;
}

// The column numbers follow DOOR_COLUMNS: 0 to 3 are id, name, text and note, 4 to 7 the four
// codes, 8 the administrator PIN. A NULL code leaves the door's own value unset.
Door read_door(const Statement& s) {
    Door d{s.integer(0), s.text(1), s.text(2), s.text(3), {}};
    for (int i = 0; i < 4; ++i) {
        if (auto code = s.optional_integer(4 + i)) d.own.codes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*code);
    }
    d.own.admin_pin = s.optional_text(8);
    return d;
}

// read_door depends on this column order, so change both together. The trailing space matters, as
// callers append their WHERE directly.
const char* const DOOR_COLUMNS =
    "SELECT id, name, text, note, operating_mode, keypad_format, reader_format, access_mode, admin_pin FROM doors ";

}  // namespace

SiteResult<Door> Site::add_door(const std::string& name, const std::optional<std::string>& text,
                                const std::string& note) {
    if (auto problem = name_problem(name, true)) return unexpected(failure(SiteError::Invalid, *problem));
    // Without a text of its own the door is recognised by its name, which must then also meet the
    // limits of text_problem, such as the 64 bytes.
    const std::string recognised = text.value_or(name);
    if (auto problem = text_problem(recognised)) return unexpected(failure(SiteError::Invalid, *problem));
    auto tx = Transaction::begin(db_);
    if (!tx) return unexpected(storage_failure(tx.error()));
    auto taken = name_taken(db_, "SELECT 1 FROM doors WHERE name = ? AND removed IS NULL AND id <> ?", name, 0);
    if (!taken) return unexpected(taken.error());
    if (*taken) return unexpected(failure(SiteError::Conflict, "a door \"" + name + "\" is already in the site"));
    // Two current doors must not share a text, because door_by_text returns one door and could not
    // tell which of them a handle belongs to.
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
    // The change is laid over this copy and the full row is written back, so fields not named keep
    // their values.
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
    // A text equal to the present one is skipped. door_by_text has no id to leave out and would
    // find this very door, reporting a conflict with itself, and the link to the handle would be
    // dropped for nothing.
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
    // Checked on the merged value, so a PIN already stored is tested again even when the change
    // doesn't touch it. A door without one passes.
    if (d.own.admin_pin && !is_admin_pin(*d.own.admin_pin))
        return unexpected(failure(SiteError::Invalid, "the administrator PIN must be exactly 6 digits"));
    auto update = db_.prepare(
        "UPDATE doors SET name = ?, text = ?, note = ?, operating_mode = ?, keypad_format = ?, reader_format = ?, "
        "access_mode = ?, admin_pin = ? WHERE id = ?");
    if (!update) return unexpected(storage_failure(update.error()));
    update->bind(1, d.name).bind(2, d.text).bind(3, d.note);
    // Parameters 4 to 7 take codes 0 to 3 in the order of the SET list, the same order read_door
    // uses. An unset code is stored as NULL, so that it reads back as unset and not as 0.
    for (int i = 0; i < 4; ++i) {
        const auto& code = d.own.codes[static_cast<std::size_t>(i)];
        if (code) update->bind(4 + i, static_cast<std::int64_t>(*code));
        else update->bind_null(4 + i);
    }
    update->bind(8, d.own.admin_pin).bind(9, d.id);
    KP2_SQL(update->run());
    // A changed name alone does not come here, so a renamed door keeps its handle.
    if (new_text) {
        // The handle with the old text is no longer the door's by its text.
        // It keeps its journal position and its entries: a visit that finds
        // it (by its journal) under the new text gives it back to the door.
        auto forget = db_.prepare("UPDATE doors SET handle_id = NULL, settings_written = NULL WHERE id = ?");
        if (!forget) return unexpected(storage_failure(forget.error()));
        KP2_SQL(forget->bind(1, d.id).run());
    }
    KP2_SQL(tx->commit());
    return door(d.name);
}

SiteStatus Site::remove_door(const std::string& name) {
    auto tx = Transaction::begin(db_);
    if (!tx) return unexpected(storage_failure(tx.error()));
    auto id = door_id(name);
    if (!id) return unexpected(id.error());
    // Its handle keeps its journal position and what the site knows of its
    // entries: a door added back, or another door, finds it again.
    for (const char* sql : {"DELETE FROM access WHERE door_id = ?",
                            "UPDATE doors SET removed = ?, handle_id = NULL WHERE id = ?"}) {
        auto stmt = db_.prepare(sql);
        if (!stmt) return unexpected(storage_failure(stmt.error()));
        // The two statements take different parameters: the UPDATE wants the time and then the id,
        // the DELETE just the id. A statement added to the list must fit one of these two shapes.
        if (std::string_view(sql).starts_with("UPDATE")) stmt->bind(1, site_time_now()).bind(2, *id);
        else stmt->bind(1, *id);
        KP2_SQL(stmt->run());
    }
    // Both steps are committed together, so a door is not left marked as removed while people
    // still hold grants to it, or the reverse.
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
    // add_door and edit_door keep names unique among current doors, so the first row is the
    // answer.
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
    // No match is an ordinary answer here, not a NotFound as in door(). add_door and edit_door ask
    // in order to learn that a text is still free.
    if (!*row) return std::optional<Door>();
    return std::optional<Door>(read_door(*stmt));
}

}  // namespace kp2::site
