#pragma once
// A site: every handle of a building kept from one roster. The site file (a
// SQLite database, "*.kp2site") holds the people with their card and PIN,
// the doors with the custom text that recognises each door's handle and
// its settings, who may open which door, the entry each person holds at
// each door, every visit of a handle, and the events collected from the
// handles' journals. Nothing here talks to a handle (visit.hpp does) or
// prints; every outcome is a value.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/memory_image.hpp"
#include "data/result.hpp"
#include "site/sqlite.hpp"

namespace kp2::site {

// The schema this program writes; files of older versions are brought up
// to it when opened, files of newer ones refused.
inline constexpr int SCHEMA_VERSION = 3;
// Marks a SQLite file as a site file (PRAGMA application_id): "KP2S".
inline constexpr std::int32_t APPLICATION_ID = 0x4B503253;
// How long a site waits for another program's lock before it is "in use".
inline constexpr int BUSY_WAIT_MS = 3000;
inline constexpr const char* SITE_EXTENSION = ".kp2site";
inline constexpr std::size_t MAX_NAME_BYTES = 200;

enum class SiteError {
    NoSuchFile,   // the site file does not exist
    Exists,       // a file is already there (creating a site)
    NotASite,     // another program's file, or not a SQLite file at all
    NewerSchema,  // written by a newer version of the program
    InUse,        // another program holds the site (after the wait)
    ReadOnly,     // the site file, or its folder, cannot be written
    Storage,      // the database or the file system failed
    NotFound,     // no person or door of that name
    Conflict,     // a name, card or custom text already taken
    Invalid,      // a value the site does not take
};

// The field of a person a refused change is about, so that a form can name
// it and keep what was typed.
enum class SiteField {
    None,
    Name,
    Card,
    Pin,
    CardOrPin,  // neither given: a person needs one of them
    Doors,      // a door named that the site does not have
};

struct SiteFailure {
    SiteError cause = SiteError::Storage;
    std::string detail;  // English, naming what failed
    SiteField field = SiteField::None;
    // Conflict: who holds the name or card already; NotFound: the name
    // looked for. Empty where the failure names nobody.
    std::string other = {};
};

template <class T>
using SiteResult = Expected<T, SiteFailure>;
using SiteStatus = Expected<void, SiteFailure>;

// A failure of the database as the site tells it.
SiteFailure storage_failure(const SqlError& error);

// The four settings (their list codes) and the administrator PIN (six
// digits): a door's own values, or the site's defaults. Nothing: not set
// (a door takes the site's default; the site's default leaves the handle's
// value as it is).
struct SettingValues {
    std::array<std::optional<std::uint8_t>, 4> codes;
    std::optional<std::string> admin_pin;
    bool operator==(const SettingValues&) const = default;
};

struct Person {
    std::int64_t id = 0;
    std::string name;
    std::string uid;  // lower-case hexadecimal; empty: no card
    std::string pin;  // decimal digits; empty: no PIN
    std::string note;
    bool all_doors = false;
    std::vector<std::string> doors;  // the doors named one by one (all_doors aside), by name
};

struct Door {
    std::int64_t id = 0;
    std::string name;
    std::string text;  // the handle's custom text that recognises it
    std::string note;
    SettingValues own;
};

// Changes to a person; nothing: left as it is.
struct PersonChange {
    std::optional<std::string> name;
    std::optional<std::string> uid;
    std::optional<std::string> pin;
    std::optional<std::string> note;
};

// The doors a person may open: every door (also doors added later) or not,
// and the doors named one by one (kept beside every door, as a revoke of one
// door of such a person leaves the others named).
struct DoorAccess {
    bool all_doors = false;
    std::vector<std::string> doors;  // by name
};

// Changes to a door. A setting given as nothing inside the optional returns
// the door to the site's default.
struct DoorChange {
    std::optional<std::string> name;
    std::optional<std::string> text;
    std::optional<std::string> note;
    std::array<std::optional<std::optional<std::uint8_t>>, 4> codes;
    std::optional<std::optional<std::string>> admin_pin;
};

// Why a name is no name of a person or a door (blank, blanks at its ends, a
// control character, longer than MAX_NAME_BYTES, no UTF-8 text; doors: a '|'
// or the name "*", which the people CSV keeps for "every door").
std::optional<std::string> name_problem(std::string_view name, bool door);
// The same as a value: which rule, and for a control character its position.
enum class NameRule { Empty, NotText, TooLong, Blank, Control, Bar, Star };
struct NameIssue {
    NameRule rule = NameRule::Empty;
    std::size_t position = 0;  // Control: 1-based character position
};
std::optional<NameIssue> name_issue(std::string_view name, bool door);

class Site {
public:
    // Makes a new, empty site file, readable by its owner only. A file that
    // is already there is never touched.
    static SiteResult<Site> create(const std::string& path);
    // Opens a site file; another program's file, or one of a newer schema, is
    // refused and left as it is.
    static SiteResult<Site> open(const std::string& path);

    const std::string& path() const { return path_; }
    Database& db() { return db_; }
    // Events that an older version had stored twice (one handle's records
    // under two doors) and that opening this file brought up to the present
    // schema kept once: told once, by whoever opened it.
    std::size_t merged_events() const { return merged_events_; }

    // Whether a change could be stored now: a change is begun, touches the
    // file and is rolled back. ReadOnly for a read-only file or a folder
    // where its journal file cannot be made, InUse for a file another
    // program holds (after the wait), before anything else is touched.
    SiteStatus check_writable();

    // Roster. Every change is one transaction: all of it or nothing.
    SiteResult<Person> add_person(const Person& person);
    // With `access`, the person's doors become exactly those, in the same
    // transaction as the details: a failure of either leaves the person as
    // they were.
    SiteResult<Person> edit_person(const std::string& name, const PersonChange& change,
                                   const std::optional<DoorAccess>& access = std::nullopt);
    // Off the roster: their access is revoked everywhere and their entries
    // are erased at each door's next visit. Their events keep their name.
    SiteStatus remove_person(const std::string& name);
    SiteResult<std::vector<Person>> people();
    SiteResult<Person> person(const std::string& name);

    SiteResult<Door> add_door(const std::string& name, const std::optional<std::string>& text,
                              const std::string& note = {});
    SiteResult<Door> edit_door(const std::string& name, const DoorChange& change);
    // The door leaves the site; its visits and events stay in the audit.
    SiteStatus remove_door(const std::string& name);
    SiteResult<std::vector<Door>> doors();
    SiteResult<Door> door(const std::string& name);
    SiteResult<std::optional<Door>> door_by_text(const std::string& text);

    // Access: one door, or every door (also doors added later). Revoking one
    // door of a person who may open every door leaves them every other door.
    SiteStatus grant(const std::string& person, const std::optional<std::string>& door);
    SiteStatus revoke(const std::string& person, const std::optional<std::string>& door);

    // Site-wide values.
    SiteResult<SettingValues> defaults();
    // A setting's code (`which` 0 to 3), or the administrator PIN (six
    // digits); nothing: not set.
    SiteStatus set_default_code(std::size_t which, std::optional<std::uint8_t> code);
    SiteStatus set_default_admin_pin(const std::optional<std::string>& pin);
    // Whether the handle counts the N of "Пользователь N" from 1 (the
    // default) or 0. Changing it attributes the stored events anew.
    SiteResult<int> user_numbers_from();
    SiteStatus set_user_numbers_from(int first);

    Site(Site&&) = default;
    Site& operator=(Site&&) = default;

private:
    Site(std::string path, Database db, std::size_t merged = 0)
        : path_(std::move(path)), db_(std::move(db)), merged_events_(merged) {}
    SiteResult<std::int64_t> person_id(const std::string& name);
    SiteResult<std::int64_t> door_id(const std::string& name);

    std::string path_;
    Database db_;
    std::size_t merged_events_ = 0;
};

// The settings a door's handle should hold: its own value, else the site's
// default, else what the handle holds (`held`, 16 bytes).
Bytes wanted_settings(const SettingValues& own, const SettingValues& defaults, std::span<const std::uint8_t> held);

// Events of a card that was at an entry when they were collected, and that
// nobody of the site held then, become the person's who holds it now.
SqlStatus attribute_card(Database& db, std::int64_t person, const std::string& uid);

// The local time now as the site stores times: "YYYY-MM-DD HH:MM:SS".
std::string site_time_now();

}  // namespace kp2::site
