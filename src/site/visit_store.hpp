#pragma once
// What a visit keeps in the site file, in as few transactions as keep it
// whole: the state of the door and its handle before the visit, the
// collection (the handle taken by the door, events, journal position, the
// handle's entries and their history, the visit "writing"), and the outcome.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "site/door_plan.hpp"
#include "site/site.hpp"

namespace kp2::site {

struct VisitReport;

struct JournalRecord {
    std::size_t address = 0;
    Bytes bytes;  // 16
};

// How far the handle's journal was read at its last visit.
struct JournalPosition {
    // The end of the block that holds the newest record read: the first
    // erased block of a journal that is not full; in a full one, wherever
    // the handle has come to.
    std::optional<std::size_t> end;
    Bytes block;  // the bytes of the block before `end`, as read
    // Where the handle writes its next record (MEMORY_SIZE: at the journal's
    // start); nothing when that is not known.
    std::optional<std::size_t> next;
};

// What a visit read and decided, for the collection.
struct Collected {
    const Bytes& held;
    const std::vector<JournalRecord>& records;
    const JournalPosition& position;
    const DoorPlan* plan;  // nothing: the visit does not go ahead
    std::string adopted_note;  // the note of each person the plan adopts
};

class VisitStore {
public:
    // `handle`: the site's handle on the cable (nothing: new to the site);
    // `the_doors`: it is the door's handle already (not one it takes now).
    VisitStore(Site& site, std::int64_t door, std::optional<std::int64_t> handle, bool the_doors, std::string port,
               std::string started)
        : site_(site),
          door_(door),
          handle_(handle),
          attached_(handle && the_doors),
          port_(std::move(port)),
          started_(std::move(started)) {}

    SiteResult<DoorState> door_state(const Door& door);
    SiteResult<JournalPosition> journal_position();
    // How many of the records are not stored yet.
    SiteResult<std::size_t> unseen(const std::vector<JournalRecord>& records);
    // Whether the site holds this record of the handle already.
    SiteResult<bool> stored(const JournalRecord& record);

    // A visit that ended before anything was collected (a read failed, or it
    // was cancelled): its record alone. `held`: the configuration area read.
    SiteStatus record_outcome_only(const VisitReport& report, const Bytes* held = nullptr);
    // One transaction: the handle taken by the door (new to the site, or
    // from another door), the visit (as "writing" while a write is to come),
    // the new events with their attribution, the journal position, and when
    // the visit goes ahead the people it adopts, the PINs it takes from the
    // handle, the handle's entries and their history. A visit with nothing to
    // write is finished in it too. Sets the report's adopted, new_events and
    // warnings; may be run again after it failed.
    SiteStatus collect(VisitReport& report, const Collected& collected);
    // The outcome; after a good write (or nothing to write) what the handle
    // holds at each entry, and the entries erased leave the site.
    SiteStatus finish(const VisitReport& report, const DoorPlan* plan);

private:
    // The outcome, inside an open transaction.
    SiteStatus settle(const VisitReport& report, const DoorPlan* plan);

    Site& site_;
    std::int64_t door_;
    std::optional<std::int64_t> handle_;
    bool attached_;
    std::string port_;
    std::string started_;
    std::int64_t visit_ = 0;
};

}  // namespace kp2::site
