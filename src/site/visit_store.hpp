#pragma once
// What a visit keeps in the site file, in as few transactions as keep it
// whole: the door's state before the visit, the collection (events, journal
// position, the door's entries, the visit "writing"), and the outcome.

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

// How far the journal was read at the door's last visit.
struct JournalPosition {
    std::optional<std::size_t> end;  // the first erased block, or MEMORY_SIZE
    Bytes block;                     // the bytes of the block before it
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
    VisitStore(Site& site, std::int64_t door, std::string port, std::string started)
        : site_(site), door_(door), port_(std::move(port)), started_(std::move(started)) {}

    SiteResult<DoorState> door_state(const Door& door);
    SiteResult<JournalPosition> journal_position();
    // How many of the records are not stored yet.
    SiteResult<std::size_t> unseen(const std::vector<JournalRecord>& records);

    // A visit that ended before anything was collected (a read failed).
    SiteStatus record_outcome_only(const VisitReport& report);
    // One transaction: the visit (as "writing" while a write is to come),
    // the new events with their attribution, the journal position, and
    // when the visit goes ahead the people it adopts, the PINs it takes from
    // the handle and the door's entries. A visit with nothing to write is
    // finished in it too. Sets the report's adopted, new_events and warnings;
    // may be run again after it failed.
    SiteStatus collect(VisitReport& report, const Collected& collected);
    // The outcome; after a good write (or nothing to write) what the handle
    // holds at each entry, and the entries erased leave the site.
    SiteStatus finish(const VisitReport& report, const DoorPlan* plan);

private:
    // The outcome, inside an open transaction.
    SiteStatus settle(const VisitReport& report, const DoorPlan* plan);

    Site& site_;
    std::int64_t door_;
    std::string port_;
    std::string started_;
    std::int64_t visit_ = 0;
    // Entry -> person after the collection (adopted people included).
    std::vector<std::pair<std::size_t, std::int64_t>> rows_;
};

}  // namespace kp2::site
