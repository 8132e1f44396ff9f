#pragma once
// What a door's handle should hold, worked out from the site and from what
// the handle holds now; no database and no handle here, so every rule can be
// tried on its own.
//
// - Each person who may open the door holds one entry there. A person the
//   handle already holds (card and PIN, or the card alone) keeps that entry;
//   others get the lowest entry that is empty on the handle and free in the
//   site.
// - An entry of a person who may no longer open the door is erased, and
//   kept from everyone else until then.
// - Drift: a used entry the site did not put there (no person of the site
//   holds it, or it holds other bytes than the site wrote and wants). It is
//   taken into the site (adopted), erased, or the visit stops, as asked. An
//   entry that does not decode where the site put nobody stops nothing: it
//   is told, and left as it is unless drift is erased.
// - Adopting an entry of a person of the site that holds another PIN there
//   (changed at the keypad): the handle's is taken into the site, or the
//   site's is written back, as asked.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/memory_image.hpp"
#include "data/result.hpp"
#include "site/site.hpp"

namespace kp2::site {

// What the site knows of one door before its visit.
struct DoorState {
    std::string door_name;
    SettingValues own;
    SettingValues defaults;

    struct Person {
        std::int64_t id = 0;
        std::string name;
        std::string uid;
        std::string pin;
        bool access = false;  // may open this door
    };
    // Everybody on the roster, with whether they may open this door.
    std::vector<Person> people;
    // People off the roster who still hold an entry here (to be erased).
    std::vector<Person> removed;

    struct Row {
        std::size_t entry = 0;  // 1 to 255
        std::int64_t person = 0;
        // What the handle held there after the last visit that wrote or
        // checked it; nothing: not known.
        std::optional<std::string> written_uid;
        std::optional<std::string> written_pin;
    };
    std::vector<Row> rows;
};

// One user on the handle that the site did not put there.
struct DriftEntry {
    std::size_t entry = 0;
    bool decodes = true;
    std::string uid;
    std::string pin;
    // A person of the site who holds this card (or this PIN, without a card).
    std::optional<std::string> known_as;
    // The person the site put at this entry, when it holds something else now.
    std::optional<std::string> site_put;
    Bytes bytes;  // the entry as the handle holds it (16 bytes)
    // Whether it stops the visit until it is adopted or erased: all drift
    // but an entry that does not decode where the site put nobody.
    bool blocks = true;
};

enum class DriftChoice { Adopt, Erase, Cancel };

// Adopting, where the handle holds a person of the site with other values
// (a PIN changed at the keypad): the handle's become the person's, the
// site's are written back, or the visit stops.
enum class ChangedChoice { Handle, Site, Cancel };

// An entry as the site keeps it after the visit.
struct PlannedRow {
    std::size_t entry = 0;
    // A person of the site, or (new_person) the index into DoorPlan::adopted
    // of a person the visit takes into the site.
    std::int64_t person = 0;
    std::optional<std::size_t> new_person;
    std::optional<std::string> written_uid;  // what the handle holds there now, when known
    std::optional<std::string> written_pin;
    bool erase = false;  // the person may not open the door: the entry is erased
};

struct AdoptedPerson {
    std::string name;  // "door D, entry N"
    std::string uid;
    std::string pin;
    std::size_t entry = 0;
};

// A person of the site whose card and PIN become what the handle holds.
struct TakenValues {
    std::int64_t person = 0;
    std::string uid;
    std::string pin;
};

struct DoorPlan {
    Bytes wanted;  // the configuration area (4096 bytes) the handle should hold
    std::vector<DriftEntry> drift;
    bool cancelled = false;  // drift was found and the choice was to stop
    std::vector<PlannedRow> rows;
    std::vector<AdoptedPerson> adopted;
    std::vector<std::int64_t> granted;  // people of the site the visit gives access (adopted at their card)
    std::vector<std::size_t> kept;      // drift entries left as they are (they do not decode)
    // Drift entries whose users the write erases, or writes the site's over.
    std::vector<std::size_t> overwritten;
    // Adopting: drift entries of people of the site holding other values
    // than the site's, and (ChangedChoice::Handle) the values taken.
    std::vector<DriftEntry> changed;
    std::vector<TakenValues> taken;
};

// Works out the plan. Fails only when the door has no entry left for
// somebody who may open it.
Expected<DoorPlan, std::string> plan_door(const Bytes& held, const DoorState& state, DriftChoice choice,
                                          ChangedChoice changed = ChangedChoice::Handle);

// The UID and PIN texts of entry n (1-based) of a configuration area; nothing
// when the entry is empty; an error when it does not decode.
struct Slot {
    bool used = false;
    bool decodes = true;
    std::string uid;
    std::string pin;
};
Slot read_slot(const Bytes& area, std::size_t entry);

}  // namespace kp2::site
