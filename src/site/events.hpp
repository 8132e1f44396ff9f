#pragma once
// The journal records a site keeps: their time, their kind, and the person
// each is attributed to.
//
// Attribution (below): "Пользователь N" is the person the site put at entry
// N of the handle that recorded it; the handle counts N from 1 or from 0, as
// the site says.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/memory_image.hpp"
#include "site/sqlite.hpp"
#include "site/site.hpp"

namespace kp2::site {

inline constexpr std::uint8_t EVENT_USER = 1;
inline constexpr std::uint8_t EVENT_UNKNOWN_CARD = 2;
inline constexpr std::uint8_t EVENT_UNKNOWN_PIN = 3;
inline constexpr std::uint8_t EVENT_PROGRAMMING = 9;

// The kinds of events by name, for filters: power, user, unknown-card,
// unknown-pin, released, forced, locked, programming, wrong-admin-pin, other.
struct EventKind {
    const char* name;
    std::vector<std::uint8_t> codes;  // empty: every code no other kind names
};
const std::vector<EventKind>& event_kinds();
// The kind of a name, or of an event code written as a number.
std::optional<EventKind> event_kind(std::string_view name);

// The record's clock as "YYYY-MM-DD HH:MM:SS", or nothing when its bytes are
// no time (erased or damaged clock bytes).
std::optional<std::string> record_time(std::span<const std::uint8_t> record);

// Seconds between two such times (a - b); nothing when either is no time.
std::optional<std::int64_t> seconds_between(const std::string& a, const std::string& b);

// A record's attribution.
struct Attribution {
    std::optional<std::size_t> entry;       // user events: the entry number (1-255)
    std::optional<std::int64_t> person;     // the person, when known
    std::optional<std::string> card;        // the card at the entry, or the unregistered card
    bool elsewhere = false;                 // the card's holder has no entry at this door
};

// One row of the entries' history: the site put `person` at `entry` of a
// handle with this card and PIN (or found them there and took them in); the
// row names the records collected at the handle's visits after
// `after_visit`, up to and including `until_visit` (nothing: it still holds).
struct HistoryRow {
    std::int64_t handle = 0;
    std::size_t entry = 0;
    std::int64_t person = 0;
    std::string uid;
    std::string pin;
    std::int64_t after_visit = 0;
    std::optional<std::int64_t> until_visit;
};

// The records a handle holds that no visit has collected yet: those of a
// visit to come, named by the rows in force.
inline constexpr std::int64_t NEXT_VISIT = std::numeric_limits<std::int64_t>::max();

// Attributes records. "Пользователь N" collected at visit V of a handle is
// the person of the history row of entry N in force for V, provided the
// handle held there (the configuration area read at V) what the site wrote;
// a user the site did not put there is named by its card (or, without a
// card, its PIN) among the people of the site, current people before removed
// ones. An unregistered card names its card and the person who holds it
// elsewhere in the site.
class Attributor {
public:
    // The roster, and the history of one handle (or, nothing, of all).
    static SqlResult<Attributor> load(Database& db, std::optional<std::int64_t> handle = std::nullopt);
    // Adds a person (one the visit takes into the site).
    void add(std::int64_t id, const std::string& uid, const std::string& pin);
    // The person of the site whose card (or, without one, PIN) this is.
    std::optional<std::int64_t> holder(const std::string& uid, const std::string& pin) const;
    // `held`: the configuration area read at the visit that collected the
    // record; `first`: 1 or 0, where the handle's user numbers start.
    Attribution attribute(std::span<const std::uint8_t> record, const Bytes& held, int first, std::int64_t handle,
                          std::int64_t visit) const;

private:
    struct Known {
        std::int64_t id;
        std::string uid;
        std::string pin;
    };
    std::vector<Known> people_;
    std::vector<HistoryRow> history_;  // by handle and entry
};

// The history of a handle's entries as the visit `visit` leaves them: the
// rows of entries whose person or bytes the visit changes close with it,
// rows for the new ones open (`found`: the handle held the bytes before
// the visit, so they name its records too), rows of entries that no longer
// hold a person of the site close. `entries`: entry -> (person, uid, pin).
struct EntryNow {
    std::int64_t person = 0;
    std::string uid;
    std::string pin;
    bool found = false;
};
SqlStatus record_history(Database& db, std::int64_t handle, std::int64_t visit,
                         const std::vector<std::pair<std::size_t, EntryNow>>& entries);

}  // namespace kp2::site
