#pragma once
// What the site file tells without a handle: each door's state, and the
// audit trail of every door's events with the people they name.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/write_plan.hpp"
#include "site/events.hpp"
#include "site/site.hpp"

namespace kp2::site {

struct VisitRecord {
    std::string started;
    std::string outcome;  // written, nothing, cancelled, failed, interrupted, writing
    std::string detail;
    std::optional<std::string> backup;
    std::size_t events = 0;
    std::size_t drift_count = 0;
    std::string drift;  // one line per entry
    std::optional<std::int64_t> clock_offset;
};

struct DoorStatus {
    enum class State {
        NeverVisited,
        UpToDate,        // the last visit wrote (or found) what the site now says
        ChangesWaiting,  // people or settings changed since
        LastVisitFailed  // the last visit did not end well (see last_visit)
    };
    std::string name;
    std::string text;
    State state = State::NeverVisited;
    std::vector<std::string> to_add;     // people who get an entry at the next visit
    std::vector<std::string> to_change;  // people whose card or PIN changed
    std::vector<std::string> to_remove;  // entries of people who may no longer open the door
    bool settings_waiting = false;
    std::optional<VisitRecord> last_visit;
    std::size_t events = 0;
};

SiteResult<std::vector<DoorStatus>> door_status(Site& site);

// A period given as "YYYY-MM-DD" or "YYYY-MM" (a whole month), as site
// times: its start and the start of what follows it.
struct Period {
    std::string from;
    std::string until;  // exclusive
};
std::optional<Period> parse_period(const std::string& text);

struct AuditFilter {
    std::optional<std::string> person;
    std::optional<std::string> door;
    std::optional<std::string> since;  // a site time, inclusive
    std::optional<std::string> until;  // a site time, exclusive
    std::optional<EventKind> kind;
    // The person's name or the card contains this text.
    std::optional<std::string> person_contains;
};

// What the audit says beside an event about the one it names.
enum class AuditNote {
    None,
    NoAccess,       // a card of a person of the site who may not open this door
    NotInSite,      // a user entry nobody of the site held
    CardNotInSite,  // a card nobody of the site holds
};

// The note's words, in one place per language: English ("no access to this
// door", kp2ctl), Russian ("нет доступа к этой двери", the window and its
// exports); empty for None.
const char* audit_note_text(AuditNote note, core::Language language);

struct AuditRow {
    std::string time;  // the site time, or the record's own timestamp text when it holds no time
    std::string door;
    std::string event;  // the journal's description
    std::string person;
    std::string card;
    std::optional<std::size_t> entry;
    AuditNote note = AuditNote::None;
};

// The events that pass the filter, newest first. PIN digits of unregistered
// PIN events are masked unless `show_pins`. A person or door the site never
// had is an error.
SiteResult<std::vector<AuditRow>> audit(Site& site, const AuditFilter& filter, bool show_pins);

// Where a page of the audit ended: the last row's place in the order
// (newest first), so the next page starts after it by the index.
struct AuditPosition {
    std::optional<std::string> time;
    std::int64_t id = 0;
};
inline constexpr std::int64_t AUDIT_GATHER_LIMIT = 5000;
struct AuditPage {
    std::vector<AuditRow> rows;
    std::optional<AuditPosition> next;  // nothing: no more rows
};
// At most `limit` rows of the audit after `after` (nothing: the newest). A
// person or door the site never had is no error here: no rows.
//
// A page reads a bounded number of events however many the site holds: the
// narrowest filter (a person or a card, a door, a kind) whose index holds
// fewer than AUDIT_GATHER_LIMIT events in the period gives them, sorted
// then; without one, the events are walked newest first on an index that
// holds what the filters test, until the page is full.
SiteResult<AuditPage> audit_page(Site& site, const AuditFilter& filter, bool show_pins,
                                 const std::optional<AuditPosition>& after, std::size_t limit);

// The audit as CSV for spreadsheets (spreadsheet_csv: UTF-8 with a
// byte-order mark, ';', CRLF; the card as ="..." so that a leading zero
// stays), a header naming the columns; its header and notes in `language`.
std::string audit_csv(const std::vector<AuditRow>& rows, core::Language language = core::Language::English);

}  // namespace kp2::site
