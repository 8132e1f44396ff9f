/*
 * Reads the state of a door and its handle from the site database for a visit, then stores what
 * the visit found, decided and did. door_state, journal_position and unseen only read; collect
 * stores the findings in one transaction, and finish records how a write that followed it ended. A
 * visit about to write is stored as "writing" until finish settles it or a later collect finds it
 * still open, while one with nothing to write is settled inside collect itself. handle_, attached_
 * and visit_ carry the state from call to call, so finish relies on a collect that succeeded
 * before it.
 */
#include "site/visit_store.hpp"

#include <set>
#include <tuple>

#include "data/hex.hpp"
#include "site/events.hpp"
#include "site/site_internal.hpp"
#include "site/visit.hpp"

namespace kp2::site {

namespace {

// Declares `name` in the calling scope and leaves the calling function when the SQL does not
// prepare. It expands to two statements, so it cannot be the unbraced body of an `if`, and it uses
// site_, so it works only inside members that have one. The caller ends it with its own semicolon.
#define KP2_PREPARE(name, sql)                                            \
    auto name = site_.db().prepare(sql);                                  \
    if (!name) return unexpected(storage_failure(name.error()))

// Gives the text kept in visits.outcome. "writing" is not among these: collect stores it directly,
// since it marks a visit without an outcome yet. A dry run leaves the switch and reads
// "cancelled", and so would a value outside the enumeration.
const char* outcome_text(VisitOutcome outcome) {
    switch (outcome) {
        case VisitOutcome::Written: return "written";
        case VisitOutcome::Nothing: return "nothing";
        case VisitOutcome::Cancelled: return "cancelled";
        case VisitOutcome::Failed: return "failed";
        case VisitOutcome::Interrupted: return "interrupted";
        case VisitOutcome::DryRun: break;
    }
    return "cancelled";
}

// The separator goes before a line once there is text, so none trails: "a" and "b" give "a\nb",
// and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
    return text;
}

// One line for each entry. Entry 3 with card 0A1B, known as Anna, where the site put Boris, reads
// "entry 3: card 0A1B (Anna), where the site put Boris". An empty uid on an entry that decodes
// means it has a PIN alone; one that does not decode is shown by its raw bytes in hex.
std::string drift_text(const std::vector<DriftEntry>& drift) {
    std::vector<std::string> lines;
    for (const auto& d : drift) {
        std::string line = "entry " + std::to_string(d.entry) + ": ";
        if (!d.decodes) line += "does not decode (" + hex_lower(d.bytes) + ")";
        else line += d.uid.empty() ? "PIN only" : "card " + d.uid;
        if (d.known_as) line += " (" + *d.known_as + ")";
        if (d.site_put) line += ", where the site put " + *d.site_put;
        lines.push_back(std::move(line));
    }
    return joined(lines);
}

}  // namespace

// Gathers three lists: the people still in the site with their right to this door, the removed
// people who still have an entry on the handle, and the entry rows themselves. The removed ones
// are needed because a row in the third list may name a person the first no longer has.
SiteResult<DoorState> VisitStore::door_state(const Door& door) {
    DoorState state;
    state.door_name = door.name;
    state.own = door.own;
    auto defaults = site_.defaults();
    if (!defaults) return unexpected(defaults.error());
    state.defaults = *defaults;

    KP2_PREPARE(people,
                "SELECT p.id, p.name, p.uid, p.pin, "
                "       p.all_doors OR EXISTS (SELECT 1 FROM access a WHERE a.person_id = p.id AND a.door_id = ?) "
                "FROM people p WHERE p.removed IS NULL ORDER BY p.id");
    // Parameters are bound from 1 while columns are read from 0, here and in the other statements.
    people->bind(1, door_);
    for (;;) {
        auto row = people->step();
        if (!row) return unexpected(storage_failure(row.error()));
        if (!*row) break;
        state.people.push_back(
            {people->integer(0), people->text(1), people->text(2), people->text(3), people->integer(4) != 0});
    }
    // The entries are those of the handle (none for a handle new to the site).
    const std::int64_t handle = handle_.value_or(0);
    KP2_PREPARE(removed,
                "SELECT p.id, p.name, p.uid, p.pin FROM people p JOIN entries e ON e.person_id = p.id "
                "WHERE e.handle_id = ? AND p.removed IS NOT NULL");
    removed->bind(1, handle);
    for (;;) {
        auto row = removed->step();
        if (!row) return unexpected(storage_failure(row.error()));
        if (!*row) break;
        // The last field is the right to the door: a removed person gets false whatever the access
        // table still says.
        state.removed.push_back({removed->integer(0), removed->text(1), removed->text(2), removed->text(3), false});
    }
    KP2_PREPARE(rows, "SELECT entry, person_id, written_uid, written_pin FROM entries WHERE handle_id = ? ORDER BY entry");
    rows->bind(1, handle);
    for (;;) {
        auto row = rows->step();
        if (!row) return unexpected(storage_failure(row.error()));
        if (!*row) break;
        // The written card and PIN stay optional, so a null column is kept apart from an empty
        // text.
        state.rows.push_back({static_cast<std::size_t>(rows->integer(0)), rows->integer(1), rows->optional_text(2),
                              rows->optional_text(3)});
    }
    return state;
}

// A handle new to the site, or one without a row, gives an empty position and not an error. Each
// column may be null by itself, in which case its field keeps its default.
SiteResult<JournalPosition> VisitStore::journal_position() {
    JournalPosition position;
    if (!handle_) return position;
    KP2_PREPARE(stmt, "SELECT journal_end, journal_block, journal_next FROM handles WHERE id = ?");
    stmt->bind(1, *handle_);
    auto row = stmt->step();
    if (!row) return unexpected(storage_failure(row.error()));
    if (!*row) return position;
    if (auto end = stmt->optional_integer(0)) position.end = static_cast<std::size_t>(*end);
    if (!stmt->is_null(1)) position.block = stmt->blob(1);
    if (auto next = stmt->optional_integer(2)) position.next = static_cast<std::size_t>(*next);
    return position;
}

// Asks stored for each record in turn and gives up at the first database error, so a count is
// returned only when all the records were checked. For a handle new to the site that is the number
// of records passed in.
SiteResult<std::size_t> VisitStore::unseen(const std::vector<JournalRecord>& records) {
    std::size_t count = 0;
    for (const auto& r : records) {
        auto known = stored(r);
        if (!known) return unexpected(known.error());
        if (!*known) ++count;
    }
    return count;
}

// A record counts as known only when handle, address and bytes all agree. The same address with
// other bytes is another record, as happens when the handle writes over an old part of its
// journal.
SiteResult<bool> VisitStore::stored(const JournalRecord& record) {
    if (!handle_) return false;
    KP2_PREPARE(stmt, "SELECT 1 FROM events WHERE handle_id = ? AND address = ? AND record = ?");
    stmt->bind(1, *handle_).bind(2, static_cast<std::int64_t>(record.address)).bind_blob(3, record.bytes);
    auto row = stmt->step();
    if (!row) return unexpected(storage_failure(row.error()));
    return *row;
}

// Leaves handle_, attached_ and visit_ as they were and touches neither events nor entries. As
// visit_ does not point to the row made here, finish is not meant to follow this call.
SiteStatus VisitStore::record_outcome_only(const VisitReport& report, const Bytes* held) {
    auto tx = Transaction::begin(site_.db());
    if (!tx) return unexpected(storage_failure(tx.error()));
    KP2_PREPARE(insert,
                "INSERT INTO visits (door_id, handle_id, started, ended, port, held, outcome, detail, drift, "
                "drift_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert->bind(1, door_);
    // The visit of a handle the door did not take tells nothing of the door.
    if (attached_) insert->bind(2, *handle_);
    else insert->bind_null(2);
    insert->bind(3, started_).bind(4, site_time_now()).bind(5, port_);
    // A null here records that no configuration area was passed in, as distinct from an area that
    // was read.
    if (held) insert->bind_blob(6, *held);
    else insert->bind_null(6);
    KP2_SQL(insert->bind(7, outcome_text(report.outcome))
                .bind(8, report.failure)
                .bind(9, drift_text(report.drift))
                .bind(10, static_cast<std::int64_t>(report.drift.size()))
                .run());
    KP2_SQL(tx->commit());
    return {};
}

// The order matters: the handle's id comes first because the later rows refer to it, old
// unfinished visits are closed before this one is inserted, and adopted people get their ids
// before the entries that name them. The members that speak of the handle change only near the end
// and are put back when settling or committing fails, so a second run starts from the same state
// as the first.
SiteStatus VisitStore::collect(VisitReport& report, const Collected& c) {
    Database& db = site_.db();
    auto tx = Transaction::begin(db);
    if (!tx) return unexpected(storage_failure(tx.error()));

    // The handle: new to the site, or the door's from now on (another door
    // that had it has it no more; the door's old handle keeps its journal
    // position and entries, with no door). Kept in the store once committed:
    // a collection that failed may be run again.
    std::int64_t handle = 0;
    if (handle_) {
        handle = *handle_;
    } else {
        // Only a handle without an id gets a new row. The constructor never sets attached_ without
        // a handle, so a new one also goes through the step below that gives it to the door.
        KP2_PREPARE(made, "INSERT INTO handles (first_seen, last_seen) VALUES (?, ?)");
        KP2_SQL(made->bind(1, started_).bind(2, started_).run());
        handle = db.last_insert_id();
    }
    if (!attached_) {
        // The handle is released from whichever door has it before this door takes it. In the
        // other order this update would also clear the assignment just made.
        KP2_PREPARE(leave, "UPDATE doors SET handle_id = NULL WHERE handle_id = ?");
        KP2_SQL(leave->bind(1, handle).run());
        KP2_PREPARE(take, "UPDATE doors SET handle_id = ? WHERE id = ?");
        KP2_SQL(take->bind(1, handle).bind(2, door_).run());
    }

    // A visit of this door or handle still "writing": its program ended
    // during the write, or the site file could not record its end. The
    // handle holding what it was to write tells which.
    KP2_PREPARE(stale, "SELECT id, wanted FROM visits WHERE (door_id = ? OR handle_id = ?) AND outcome = 'writing'");
    KP2_PREPARE(ended, "UPDATE visits SET outcome = ?, detail = ? WHERE id = ?");
    stale->bind(1, door_).bind(2, handle);
    // The rows are gathered first and updated afterwards, because the update changes the very
    // column the query selects by.
    std::vector<std::pair<std::int64_t, bool>> unfinished;
    for (;;) {
        auto row = stale->step();
        if (!row) return unexpected(storage_failure(row.error()));
        if (!*row) break;
        // A missing plan becomes an empty buffer, which fails the size check below, so that visit
        // ends as "interrupted".
        const Bytes wanted = stale->is_null(1) ? Bytes() : stale->blob(1);
        bool holds = wanted.size() == CONFIG_AREA_SIZE && c.held.size() >= CONFIG_AREA_SIZE;
        // Bytes the handle changes by itself are left out of the comparison. A single other byte
        // that differs ends the loop with `holds` false.
        for (std::size_t i = 0; holds && i < CONFIG_AREA_SIZE; ++i)
            holds = is_handle_own_byte(i) || wanted[i] == c.held[i];
        unfinished.emplace_back(stale->integer(0), holds);
    }
    for (const auto& [id, holds] : unfinished) {
        KP2_SQL(ended->bind(1, holds ? "written" : "interrupted")
                    .bind(2, holds ? "the handle was found holding what this visit wrote; recorded at the next visit"
                                   : "the program ended during the write; what it wrote is unknown")
                    .bind(3, id)
                    .run());
    }
    // A run that failed may have left names here already; without clearing them, a second run
    // would list them twice.
    report.adopted.clear();

    // At this point Written means that a write is about to happen, not that it succeeded. It
    // decides whether the visit is left open for finish or settled below.
    const bool writing = report.outcome == VisitOutcome::Written;
    KP2_PREPARE(insert,
                "INSERT INTO visits (door_id, started, ended, port, held, wanted, plan, planned, backup, outcome, "
                "detail, added, changed, erased, drift, drift_count, clock_offset, handle_id) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert->bind(1, door_).bind(2, started_);
    // An open visit has no end time yet; settle fills it in.
    if (writing) insert->bind_null(3);
    else insert->bind(3, site_time_now());
    insert->bind(4, port_).bind_blob(5, c.held);
    // The planned area is kept with the visit so that a later collect can compare it with what the
    // handle holds, should this visit never be settled.
    if (c.plan) insert->bind_blob(6, c.plan->wanted);
    else insert->bind_null(6);
    insert->bind(7, joined(report.plan_lines))
        .bind(8, static_cast<std::int64_t>(report.planned))
        .bind(9, report.backup)
        .bind(10, writing ? "writing" : outcome_text(report.outcome))
        .bind(11, report.failure)
        .bind(12, static_cast<std::int64_t>(report.plan.users_added.size()))
        .bind(13, static_cast<std::int64_t>(report.plan.users_changed.size()))
        .bind(14, static_cast<std::int64_t>(report.plan.users_erased.size()))
        .bind(15, drift_text(report.drift))
        .bind(16, static_cast<std::int64_t>(report.drift.size()))
        .bind(17, report.clock_offset)
        .bind(18, handle);
    KP2_SQL(insert->run());
    // Later rows and settle refer to the visit by this id, so it is read before another insert
    // changes the last id.
    visit_ = db.last_insert_id();

    // People whose card and PIN the visit takes from the handle, then those
    // it takes into the site, and access it gives.
    if (c.plan) {
        // These people exist already: only the card and PIN are replaced, with the name and access
        // left alone.
        KP2_PREPARE(take, "UPDATE people SET uid = ?, pin = ? WHERE id = ?");
        for (const auto& t : c.plan->taken) KP2_SQL(take->bind(1, t.uid).bind(2, t.pin).bind(3, t.person).run());
    }
    // Holds the new ids in the order of plan->adopted. The rows of the plan name a new person by
    // the position in that list, so each adopted person must add exactly one id here.
    std::vector<std::int64_t> adopted_ids;
    if (c.plan) {
        KP2_PREPARE(taken, "SELECT 1 FROM people WHERE name = ? AND removed IS NULL");
        KP2_PREPARE(add, "INSERT INTO people (name, uid, pin, note) VALUES (?, ?, ?, ?)");
        KP2_PREPARE(grant, "INSERT OR IGNORE INTO access (person_id, door_id) VALUES (?, ?)");
        for (const auto& a : c.plan->adopted) {
            std::string name = a.name;
            // Looks for a name no present person has, building each try on the original name: with
            // "Anna" and "Anna (2)" taken, the result is "Anna (3)". Each person is inserted
            // before the next is checked, so two adopted under one name also end up apart. Names
            // of removed people may be used again.
            for (int n = 2;; ++n) {
                taken->bind(1, name);
                auto row = taken->step();
                // The statement is used again for the next try and the next person, so it is reset
                // before the result is looked at.
                taken->reset();
                if (!row) return unexpected(storage_failure(row.error()));
                if (!*row) break;
                name = a.name + " (" + std::to_string(n) + ")";
            }
            KP2_SQL(add->bind(1, name).bind(2, a.uid).bind(3, a.pin).bind(4, c.adopted_note).run());
            const std::int64_t id = db.last_insert_id();
            adopted_ids.push_back(id);
            KP2_SQL(attribute_card(db, id, a.uid));
            KP2_SQL(grant->bind(1, id).bind(2, door_).run());
            report.adopted.push_back(name);
        }
        for (std::int64_t id : c.plan->granted) KP2_SQL(grant->bind(1, id).bind(2, door_).run());

        // The handle's entries as the plan has them, and their history: who
        // is at each entry from this visit on, and what the handle holds
        // there once the write is done.
        KP2_PREPARE(clear, "DELETE FROM entries WHERE handle_id = ?");
        KP2_SQL(clear->bind(1, handle).run());
        KP2_PREPARE(row, "INSERT INTO entries (handle_id, entry, person_id, written_uid, written_pin) VALUES (?, ?, ?, ?, ?)");
        std::vector<std::pair<std::size_t, EntryNow>> now;
        for (const auto& r : c.plan->rows) {
            // A person adopted in this visit had no id when the plan was made, so the plan gives
            // an index, turned into the real id here.
            const std::int64_t person = r.new_person ? adopted_ids[*r.new_person] : r.person;
            // Rows to be erased are stored as well. settle deletes them only once the handle is
            // known to hold the plan, so after a failed write the site still knows who was at that
            // entry.
            KP2_SQL(row->bind(1, handle)
                        .bind(2, static_cast<std::int64_t>(r.entry))
                        .bind(3, person)
                        .bind(4, r.written_uid)
                        .bind(5, r.written_pin)
                        .run());
            if (r.erase) continue;
            const Slot wanted = read_slot(c.plan->wanted, r.entry);
            const Slot was = read_slot(c.held, r.entry);
            // An entry that the plan leaves unused or that does not decode has no card and PIN to
            // put into the history.
            if (!wanted.used || !wanted.decodes) continue;
            // True when the handle already had this same card and PIN at the entry before the
            // visit, so that the history can tell it from one the visit puts there.
            const bool found = was.used && was.decodes && was.uid == wanted.uid && was.pin == wanted.pin;
            now.emplace_back(r.entry, EntryNow{person, wanted.uid, wanted.pin, found});
        }
        KP2_SQL(record_history(db, handle, visit_, now));
    }

    // The events, once each, attributed by what the handle held and who the
    // site had put there.
    auto first = site_.user_numbers_from();
    if (!first) return unexpected(first.error());
    auto attributor = Attributor::load(db, handle);
    if (!attributor) return unexpected(storage_failure(attributor.error()));
    // A journal may be read again over records already stored, so a repeated one is ignored
    // instead of failing the whole collection.
    KP2_PREPARE(event,
                "INSERT OR IGNORE INTO events (door_id, handle_id, visit_id, address, record, time, code, entry, "
                "person_id, card, elsewhere) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    std::size_t added = 0;
    bool user_zero = false;
    for (const auto& r : c.records) {
        const Attribution a = attributor->attribute(r.bytes, c.held, *first, handle, visit_);
        event->bind(1, door_)
            .bind(2, handle)
            .bind(3, visit_)
            .bind(4, static_cast<std::int64_t>(r.address))
            .bind_blob(5, r.bytes)
            .bind(6, record_time(r.bytes))
            .bind(7, static_cast<std::int64_t>(r.bytes[7]));
        if (a.entry) event->bind(8, static_cast<std::int64_t>(*a.entry));
        else event->bind_null(8);
        event->bind(9, a.person).bind(10, a.card).bind(11, static_cast<std::int64_t>(a.elsewhere ? 1 : 0));
        KP2_SQL(event->run());
        // An ignored insert changes no rows, so only new events are counted: of 12 records with 9
        // stored before, `added` ends at 3.
        if (db.changes() > 0) {
            ++added;
            // Number 0 is surprising only while the site counts users from 1, and only a newly
            // stored event raises the warning, not one met again.
            if (*first == 1 && r.bytes[7] == EVENT_USER && r.bytes[8] == 0) user_zero = true;
        }
    }
    report.new_events = added;
    KP2_PREPARE(position,
                "UPDATE handles SET journal_end = ?, journal_block = ?, journal_next = ?, last_seen = ? WHERE id = ?");
    // Keeps "nothing" as nothing, so the column becomes null and journal_position reads it back as
    // unknown, not as address 0.
    const auto integer = [](const std::optional<std::size_t>& v) {
        return v ? std::optional<std::int64_t>(static_cast<std::int64_t>(*v)) : std::optional<std::int64_t>();
    };
    position->bind(1, integer(c.position.end));
    // An empty block is stored as null, which journal_position turns back into an empty one.
    if (c.position.block.empty()) position->bind_null(2);
    else position->bind_blob(2, c.position.block);
    KP2_SQL(position->bind(3, integer(c.position.next)).bind(4, started_).bind(5, handle).run());
    // The door keeps a running total, so only the new events are added; the visit below keeps just
    // its own number.
    KP2_PREPARE(door, "UPDATE doors SET events = events + ? WHERE id = ?");
    KP2_SQL(door->bind(1, static_cast<std::int64_t>(added)).bind(2, door_).run());
    KP2_PREPARE(count, "UPDATE visits SET events = ? WHERE id = ?");
    KP2_SQL(count->bind(1, static_cast<std::int64_t>(added)).bind(2, visit_).run());
    // The store speaks of this handle from now on, unless the transaction
    // is not committed.
    const auto before = std::pair(handle_, attached_);
    handle_ = handle;
    attached_ = true;
    const auto undo = [&] { std::tie(handle_, attached_) = before; };
    // A visit that writes nothing ends here, in the same transaction.
    if (!writing) {
        if (auto settled = settle(report, c.plan); !settled) {
            undo();
            return settled;
        }
    }
    if (auto committed = tx->commit(); !committed) {
        undo();
        return unexpected(storage_failure(committed.error()));
    }
    // The warning is added only after the commit, so a collection that failed and is run again
    // does not give it twice.
    if (user_zero) {
        report.warnings.push_back(
            "an event \"Пользователь 0\" was collected, which the handle would not write if it counts users from 1; "
            "if it counts from 0, 'kp2ctl site set user-numbers-from 0' attributes every event anew");
    }
    return {};
}

// Closes the row visit_ points to, and brings the entries in line with the plan only when the
// outcome says that the handle holds it. After a failed, cancelled or interrupted visit the rows
// keep the written card and PIN that collect stored. It opens no transaction of its own, as
// collect calls it within one already open.
SiteStatus VisitStore::settle(const VisitReport& report, const DoorPlan* plan) {
    Database& db = site_.db();
    KP2_PREPARE(update,
                "UPDATE visits SET ended = ?, outcome = ?, detail = ?, sent = ?, clock_set = ? WHERE id = ?");
    KP2_SQL(update->bind(1, site_time_now())
                .bind(2, outcome_text(report.outcome))
                .bind(3, report.failure)
                .bind(4, static_cast<std::int64_t>(report.sent))
                .bind(5, static_cast<std::int64_t>(report.clock_set ? 1 : 0))
                .bind(6, visit_)
                .run());
    const bool holds = report.outcome == VisitOutcome::Written || report.outcome == VisitOutcome::Nothing;
    if (holds && plan) {
        // The handle holds the plan now (the read-back said so, or nothing
        // needed writing).
        const std::int64_t handle = handle_.value_or(0);
        KP2_PREPARE(written, "UPDATE entries SET written_uid = ?, written_pin = ? WHERE handle_id = ? AND entry = ?");
        KP2_PREPARE(erased, "DELETE FROM entries WHERE handle_id = ? AND entry = ?");
        for (const PlannedRow& r : plan->rows) {
            if (r.erase) {
                KP2_SQL(erased->bind(1, handle).bind(2, static_cast<std::int64_t>(r.entry)).run());
                continue;
            }
            // The values come from the planned area itself and not from the row, whose written
            // fields still tell what was there earlier.
            const Slot slot = read_slot(plan->wanted, r.entry);
            KP2_SQL(written->bind(1, slot.uid)
                        .bind(2, slot.pin)
                        .bind(3, handle)
                        .bind(4, static_cast<std::int64_t>(r.entry))
                        .run());
        }
        // Keeps the first SETTINGS_SIZE bytes of the planned area as the settings last known to be
        // on the door's handle.
        KP2_PREPARE(settings, "UPDATE doors SET settings_written = ? WHERE id = ?");
        KP2_SQL(settings->bind_blob(1, std::span<const std::uint8_t>(plan->wanted.data(), SETTINGS_SIZE))
                    .bind(2, door_)
                    .run());
    }
    (void)db;
    return {};
}

// Wraps settle in its own transaction, because the one of collect was committed before the write
// began. If settling fails nothing is committed, and the visit is still "writing" for a later
// collect to resolve.
SiteStatus VisitStore::finish(const VisitReport& report, const DoorPlan* plan) {
    auto tx = Transaction::begin(site_.db());
    if (!tx) return unexpected(storage_failure(tx.error()));
    if (auto settled = settle(report, plan); !settled) return settled;
    KP2_SQL(tx->commit());
    return {};
}

}  // namespace kp2::site
