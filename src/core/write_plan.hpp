#pragma once
// What a write to the handle is about to change. Every write (the window's
// upload, kp2ctl's restore, users import and settings set) first reads the
// handle's configuration area, then plans against it: only the writes whose
// bytes differ are sent, a person can read what changes, and a write that
// would lose data asks first. The same rules serve the window and kp2ctl.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "data/memory_image.hpp"
#include "data/result.hpp"
#include "device/transfer.hpp"

namespace kp2::core {

// Users changed at once beyond which a write asks first.
inline constexpr std::size_t CHANGED_USERS_WITHOUT_QUESTION = 10;

enum class Language { English, Russian };

struct SettingChange {
    std::size_t byte = 0;  // 0 to 3, the list of the setting
    std::uint8_t before = 0;
    std::uint8_t after = 0;
};

struct WritePlan {
    // The writes of upload_writes(wanted) to send, in the list's order.
    std::vector<MemoryWrite> writes;
    std::size_t list_size = 0;  // writes in the whole list
    // Writes whose bytes differ from what the handle holds: all of `writes`,
    // unless the whole list is sent.
    std::size_t differing = 0;

    std::vector<SettingChange> settings;
    bool reserved_changed = false;   // settings bytes 4 to 7
    bool admin_pin_changed = false;  // never the PIN itself
    // Entry numbers, 1 to 255.
    std::vector<std::size_t> users_added;    // empty on the handle, used in the new table
    std::vector<std::size_t> users_changed;  // used on both, different
    std::vector<std::size_t> users_erased;   // used on the handle, empty in the new table
    // Erased entries that decode on the handle now (a card or PIN lost).
    std::vector<std::size_t> users_lost;
    // Entries written that do not decode (a handle may hold some).
    std::vector<std::size_t> undecodable;
    // The write would send the blank start-up image: nothing was read from
    // the handle or imported since the program started.
    bool blank_image = false;

    bool empty() const { return writes.empty(); }
};

// Plans the write of `wanted` (a configuration area) onto a handle that holds
// `held` now. `all` sends the whole write list whatever the handle holds.
WritePlan plan_write(std::span<const std::uint8_t, CONFIG_AREA_SIZE> held,
                     std::span<const std::uint8_t, CONFIG_AREA_SIZE> wanted, bool all = false,
                     bool blank_image = false);

// Why the plan must be confirmed before it is sent: it erases users that
// decode on the handle, changes more than ten existing users, changes the
// administrator PIN or sends the blank start-up image. Empty: it may go ahead.
std::vector<std::string> question_reasons(const WritePlan& plan, Language language);

// What the plan changes, one line each: the count of writes (and of those
// that differ, when the whole list is sent), each setting (caption, old and
// new option text), the administrator PIN, the entries added, changed and
// erased with their count, entries that do not decode.
std::vector<std::string> plan_summary(const WritePlan& plan, Language language);

// The option text of a setting's code, or what stands for a code outside
// its list ("not set" for FF, "code N").
std::string option_text(std::size_t list, std::uint8_t code, Language language);

// Entry numbers as ranges: "1-3, 7, 9-12".
std::string entry_ranges(const std::vector<std::size_t>& entries);

// The configuration area of `held` with a file's content put in its place:
// a memory image (4096 to 32768 bytes) gives its first 4096 bytes, a users
// file (4080) the user table, a settings file (16) the settings.
enum class FileKind { Image, Users, Settings };
Expected<FileKind> file_kind(std::size_t size);
Bytes apply_file(std::span<const std::uint8_t, CONFIG_AREA_SIZE> held, std::span<const std::uint8_t> content,
                 FileKind kind);

// A card may stand in a few entries of a handle (the same card with two
// PINs, say); a table in which more entries than this hold one card is no
// handle's table but a pattern (a file of zeros, a filled-in template).
inline constexpr std::size_t MAX_ENTRIES_PER_CARD = 3;

// Why a file's bytes do not look like the handle's data: the first bad place.
struct ContentProblem {
    enum class What {
        TooShort,       // shorter than its kind
        SettingCode,    // a settings byte 0 to 3 that is no code of its list (nor FF)
        AdminPinDigit,  // an administrator PIN byte that is no digit, the PIN not all erased
        ZeroCard,       // a card UID of zero bytes alone
        SharedCard,     // one card held by more than MAX_ENTRIES_PER_CARD entries
        NoUserDecodes,  // used entries, none of which reads as a user
    };
    What what = What::TooShort;
    FileKind kind = FileKind::Image;
    std::size_t offset = 0;  // in the file: the bad byte, or the entry's first byte
    std::uint8_t value = 0;  // SettingCode, AdminPinDigit: the byte
    std::size_t setting = 0; // SettingCode: the list (0 to 3)
    std::size_t entry = 0;   // ZeroCard, SharedCard: the entry number, 1 to 255
    std::string card;        // ZeroCard, SharedCard: the UID as hexadecimal text
    std::vector<std::size_t> others;  // SharedCard: the earlier entries holding the card
    std::size_t used = 0;    // NoUserDecodes: the used entries
};

// Whether a file's bytes look like what its size says it is. Settings: bytes
// 0 to 3 codes of their lists (or FF, erased); the administrator PIN six
// digits 0 to 9, or all six erased. User table: no card UID of zeros alone, no card
// in more than MAX_ENTRIES_PER_CARD entries, and, when entries are used, at
// least one that reads as a user (a handle may hold some that do not). The
// window's imports and kp2ctl's restore take the same rule.
Expected<void, ContentProblem> check_file_content(std::span<const std::uint8_t> content, FileKind kind);

// The problem told in a language. English: "not a users file of the handle:
// entry 4 ..." (for "FILE is ..."); Russian: the cause alone, a sentence.
std::string content_problem_text(const ContentProblem& problem, Language language);

// A write that ended before the handle was seen to hold all of it: how far
// it came, and what it was to change.
struct PartialWrite {
    WriteFailure failure;
    Bytes before = {};  // the configuration area the plan was made against
    Bytes wanted = {};  // the configuration area being written
};

// The changes of a write (each setting that changes, the reserved bytes, the
// administrator PIN, each entry that changes) by what the read-back found
// the handle holding: the new bytes, the old ones, neither, or not read.
struct HeldChanges {
    struct Group {
        std::vector<std::size_t> settings;  // 0 to 3: the setting of that list
        bool reserved = false;
        bool admin_pin = false;
        std::vector<std::size_t> entries;   // 1 to 255
        bool empty() const { return settings.empty() && !reserved && !admin_pin && entries.empty(); }
    };
    Group now_new, still_old, neither, not_read;
};
HeldChanges held_changes(std::span<const std::uint8_t> before, std::span<const std::uint8_t> wanted,
                         const std::map<std::size_t, Bytes>& read_back);

// The second paragraph after a write that ended part-way (sent > 0), or after
// one that failed before anything was sent: what the handle holds now and the
// backup to restore. Where the read-back ran, what it found; else the writes
// the handle answered (a handle that does not answer writes: up to those sent).
// `again`: what brings the rest to the handle: the write again ("Загрузка ^"
// once the handle is read), or (a site's door) its next sync.
enum class WriteAgain { Write, Sync };
std::string partial_write_text(const PartialWrite& partial, const std::string& backup_path, Language language,
                               WriteAgain again = WriteAgain::Write);

}  // namespace kp2::core
