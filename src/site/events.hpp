#pragma once
// The journal records a site keeps: their time, their kind, and the person
// each is attributed to.
//
// Attribution. "Пользователь N" is the person whose card and PIN were at
// entry N of the handle when the record was collected (the configuration
// area read at that visit, not the site's wish); the handle counts N from 1
// or from 0, as the site says. An unregistered card names its card and the
// person who holds that card elsewhere in the site.

#include <cstdint>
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

// People by card and by PIN, to attribute records. Current people come
// before removed ones of the same card.
class Attributor {
public:
    static SiteResult<Attributor> load(Database& db);
    // Adds a person (one the visit takes into the site).
    void add(std::int64_t id, const std::string& uid, const std::string& pin);
    // `held`: the configuration area read at the visit that collected the
    // record; `first`: 1 or 0, where the handle's user numbers start.
    Attribution attribute(std::span<const std::uint8_t> record, const Bytes& held, int first) const;

private:
    struct Known {
        std::int64_t id;
        std::string uid;
        std::string pin;
    };
    std::vector<Known> people_;
};

}  // namespace kp2::site
