#pragma once
// A visit: the handle on the cable brought up to date from the site, and
// its new journal records collected, in one call. The handle is recognised
// by its custom text and its journal (handles.hpp), or enrolled as a named
// door (the door's custom text stored on it); a handle whose journal says it
// is another door's goes to this door only when asked; its configuration area
// and the journal records new since the last visit are read; what the door
// should hold is planned against what the handle holds, with the questions,
// the backup and the checked write every write to a handle gets; the clock
// is set; the visit is recorded.
//
// The caller (kp2ctl, the window) answers the questions and shows the
// progress; nothing here prints. Before the handle is touched the site file
// is checked to take changes (not read-only, not held by another program). Runs on the caller's thread: the
// window calls it from its transfer thread.
//
// A visit cancelled (a question answered no, or stopped before its write)
// leaves the site as it was but for its record. A visit cut off at any point
// leaves the site whole: the events and the
// journal position are stored together before anything is written, the
// outcome after the write; a visit cut off between the two is shown as
// interrupted. The next visit plans from what the handle holds.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/write_plan.hpp"
#include "device/handle_link.hpp"
#include "device/link_failure.hpp"
#include "device/transfer.hpp"
#include "site/door_plan.hpp"
#include "site/site.hpp"

namespace kp2::site {

// How long a visit waits for the site file while another program holds it,
// to record what it read and wrote: as long as another visit may take.
inline constexpr std::chrono::milliseconds SITE_WAIT{std::chrono::minutes(2)};

struct VisitOptions {
    // Enrol the handle as this door: the door's custom text is stored on it.
    std::optional<std::string> door;
    bool dry_run = false;     // plan and tell; neither the handle nor the site changes
    bool keep_clock = false;  // leave the handle's clock as it is
    std::string backup_folder;
    std::string port;  // for the record
    std::stop_token stop;
    // The computer's clock (tests give their own).
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    // The language of the names and notes of the people a visit takes into
    // the site ("door Склад 3, entry 11" / "Склад 3, запись 11").
    core::Language language = core::Language::English;
    std::chrono::milliseconds site_wait = SITE_WAIT;
};

// WaitingForSite: another program holds the site file; `done` and `total`
// are the milliseconds waited and the most the visit waits.
enum class VisitStage { ReadingConfiguration, ReadingJournal, Writing, WaitingForSite };

// A handle that is another door's by its journal (or, when it is enrolled,
// by its text).
struct MovedHandle {
    std::string from_door;  // the door whose handle it is
    std::string to_door;    // the door it would serve
    std::string handle_text;
    bool by_journal = true;  // known by its journal; false: by its text
};

struct VisitQuestions {
    // The handle is another door's: true moves it to this door (its events
    // stay where they were collected; it keeps its journal position and
    // entries), false stops the visit.
    std::function<bool(const MovedHandle&)> moved;
    // Users on the handle the site did not put there: adopt, erase, or stop.
    // Not asked when all of them are entries that do not decode where the
    // site put nobody (they are left as they are).
    std::function<DriftChoice(const std::vector<DriftEntry>&)> drift;
    // Adopting, where people of the site hold other values on the handle
    // than the site's (the entries): whose stand. Without an answer the
    // handle's are taken, as adopting means.
    std::function<ChangedChoice(const std::vector<DriftEntry>&)> changed;
    // The write loses data (the reasons say how): true writes it.
    std::function<bool(const core::WritePlan&, const std::vector<std::string>& reasons)> confirm;
    std::function<void(VisitStage, std::size_t done, std::size_t total)> progress;
    // The door is known (before any question about it is asked).
    std::function<void(const std::string& door)> door_known;
};

enum class VisitOutcome {
    Written,      // written and checked
    Nothing,      // the handle already held what the site says
    Cancelled,    // drift or a question stopped it; nothing written
    Failed,       // a read or the write failed (see failure)
    Interrupted,  // stopped on request
    DryRun,       // planned only
};

// Why a visit was cancelled, failed or stopped, as a value the caller words
// in its own language (`failure` is the English sentence).
enum class VisitCause {
    None,
    NotMoved,              // the handle is another door's, and it was not moved
    ReadingConfiguration,  // reading the configuration area failed or was stopped
    ReadingJournal,        // reading the journal failed or was stopped
    NoEntryLeft,           // the door has no entry left for somebody (cause_detail: who)
    Drift,                 // users the site did not put there, not adopted or erased (cause_count)
    ChangedPins,           // people with another PIN on the handle, not settled (cause_count)
    NotConfirmed,          // the write's question was answered no
    BackupNotSaved,        // the backup before the write failed (cause_detail: why)
    TextNotStored,         // the door's text could not be stored on the handle
    TextNotHeld,           // the handle does not hold the door's text when read back
    Write,                 // the write ended part-way (partial)
};

// Why the clock was not set at a visit that meant to set it.
enum class ClockTrouble {
    None,
    NoClockText,   // the computer's clock gives no time the handle takes
    NoAnswer,      // the exchange failed (clock_failure)
    NotConfirmed,  // the handle did not confirm the clock
};

struct VisitReport {
    std::string door;
    bool enrolled = false;  // the door's custom text was stored on the handle
    // The handle was another door's: moved to this one (or, cancelled, not).
    std::optional<MovedHandle> moved;
    VisitOutcome outcome = VisitOutcome::Nothing;
    std::string failure;                      // why it failed or was cancelled
    VisitCause cause = VisitCause::None;
    std::size_t cause_count = 0;
    std::string cause_detail;
    std::optional<LinkFailure> link_failure;  // when the link failed
    core::WritePlan plan;
    std::vector<std::string> plan_lines;  // plan_summary, English
    std::vector<std::string> reasons;     // question_reasons, English
    std::size_t sent = 0, planned = 0;    // writes of a write that ended part-way
    // A write that ended part-way (failed or stopped): how far it came, what
    // the read-back found where it ran, and what it was to change.
    std::optional<core::PartialWrite> partial;
    std::optional<std::string> backup;
    std::vector<DriftEntry> drift;
    std::optional<DriftChoice> drift_choice;
    std::vector<std::string> adopted;  // names of people taken into the site
    std::vector<std::size_t> kept;     // drift entries left as they are
    // Users not put there by the site that the write erased or wrote the
    // site's over (an entry with site_put was written anew), or with a dry
    // run would.
    std::vector<DriftEntry> drift_erased;
    // Adopting: entries of people of the site with other values on the
    // handle, the answer, and (the handle's taken) whose values the site took.
    std::vector<DriftEntry> changed;
    std::optional<ChangedChoice> changed_choice;
    std::vector<std::string> taken;
    // The handle was visited (and written) but the site file could not
    // record the visit's end, even after waiting: why. The next visit of
    // the door records it from what the handle holds.
    std::optional<SiteFailure> unrecorded;
    std::size_t records_read = 0;
    std::size_t new_events = 0;
    bool whole_journal = false;  // the journal was read from its start
    // Seconds the handle's clock was ahead (negative: behind), from its entry
    // into programming mode collected at this visit; nothing: no reading (no
    // such record, or one more than CLOCK_READING_S off).
    std::optional<std::int64_t> clock_offset;
    // The handle's clock was far behind (a record dated more than a day in
    // the past): it had been reset.
    bool clock_reset = false;
    bool clock_set = false;
    ClockTrouble clock_trouble = ClockTrouble::None;
    std::optional<LinkFailure> clock_failure;
    std::vector<std::string> warnings;
    // What the visit leaves known of the handle's configuration area: what it
    // read, or what a checked write left there; no area when a write that
    // ended part-way leaves it uncertain.
    ConfigSeen config;

    // "Склад 3: 2 users added, 1 erased (not the site's: entry 9, card
    // aa01), 37 new events, clock was 4 min slow and is set, backup …".
    std::string summary() const;
};

enum class VisitError {
    Site,           // the site file failed (site_failure)
    Link,           // the handle could not be asked (link_failure)
    UnknownHandle,  // no door has the handle's custom text (journal_door: whose its journal says)
    NotEnrolled,    // --door names a door the handle cannot become (see detail)
};

struct VisitFailure {
    VisitError cause = VisitError::Site;
    std::string detail;
    std::optional<SiteFailure> site_failure;
    std::optional<LinkFailure> link_failure;
    std::string handle_text;          // the handle's custom text
    std::vector<std::string> doors;   // UnknownHandle: the site's doors
    // What the visit had done to the handle's configuration area when the
    // site file failed (it may fail after the write).
    ConfigSeen config = {};
    std::optional<std::string> journal_door = {};  // UnknownHandle: the door its journal says it is
};

// Clock offsets at most this large are not told.
inline constexpr std::int64_t CLOCK_TOLERANCE_S = 120;
// An offset larger than this is no reading of a running clock.
inline constexpr std::int64_t CLOCK_READING_S = 24 * 3600;

// Visits the handle on `link` (connected). A visit that was recorded (any
// outcome once the door is known) is a report; a failure recorded nothing.
Expected<VisitReport, VisitFailure> visit(HandleLink& link, Site& site, const VisitOptions& options,
                                          const VisitQuestions& questions);

}  // namespace kp2::site
