/*
 * Compares a configuration the handle holds with a wanted one and words the outcome in Russian or
 * English. plan_write turns two configuration areas into a WritePlan, and question_reasons and
 * plan_summary only read that plan. For a file, file_kind picks the kind by size,
 * check_file_content judges the bytes by that kind and apply_file lays them over a copy of the
 * held area. After a write that failed, partial_write_text words what the handle is left with,
 * using held_changes when blocks were read back. The functions here neither talk to the handle nor
 * open files. User entries are indexed from 0 in the code but numbered from 1 in results and
 * texts.
 */
#include "core/write_plan.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include "data/hex.hpp"
#include "data/settings.hpp"
#include "data/users.hpp"

namespace kp2::core {

namespace {

// The test for an unused entry or an unset PIN: a single other byte makes the range used, whether
// or not it decodes. An empty range counts as erased.
bool all_erased(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == ERASED_BYTE; });
}

// `i` counts from 0 and is not checked here, so the area must reach to the end of that entry.
std::span<const std::uint8_t> entry_of(std::span<const std::uint8_t> area, std::size_t i) {
    return area.subspan(user_entry_offset(i), ENTRY_SIZE);
}

bool decodes(std::span<const std::uint8_t> entry) { return decode_user_entry(entry).has_value(); }

std::string hex_value(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// Compares the half-open range [from, to) at the same offsets in both areas. Neither size is
// checked, so both must hold at least `to` bytes: plan_write has fixed-size areas, and
// held_changes tests the sizes before its first call.
bool same_range(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t from,
                std::size_t to) {
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to),
                      b.begin() + static_cast<std::ptrdiff_t>(from));
}

}  // namespace

// `list` is the byte offset of the setting, which is also the index of its option list. A code the
// list covers gets its option text, so with three options code 2 gives the last one and code 3
// falls through to "code 3". An unknown list or code is thus still shown, not refused.
std::string option_text(std::size_t list, std::uint8_t code, Language language) {
    const SettingOptions options = setting_options();
    if (list < options.lists.size() && code < options.lists[list].size()) return options.lists[list][code];
    if (code == ERASED_BYTE) return language == Language::Russian ? "не задано" : "not set";
    return (language == Language::Russian ? "код " : "code ") + std::to_string(code);
}

// Joins runs of consecutive numbers: for 1, 2, 3, 7 the first pass moves j to the 3 and writes
// "1-3", the next writes "7", giving "1-3, 7". The list must be in ascending order, since it is
// not sorted here. An empty list gives an empty text.
std::string entry_ranges(const std::vector<std::size_t>& entries) {
    std::string out;
    for (std::size_t i = 0; i < entries.size();) {
        std::size_t j = i;
        while (j + 1 < entries.size() && entries[j + 1] == entries[j] + 1) ++j;
        if (!out.empty()) out += ", ";
        out += std::to_string(entries[i]);
        if (j > i) out += "-" + std::to_string(entries[j]);
        i = j + 1;
    }
    return out;
}

// upload_writes derives the full list of writes from the wanted area alone, and this keeps those
// that change something, or the whole list when `all` is set. The lists of settings and users come
// from comparing the areas, so they do not depend on `all`. `blank_image` is only passed on, for
// question_reasons.
WritePlan plan_write(std::span<const std::uint8_t, CONFIG_AREA_SIZE> held,
                     std::span<const std::uint8_t, CONFIG_AREA_SIZE> wanted, bool all, bool blank_image) {
    WritePlan plan;
    plan.blank_image = blank_image;
    const auto list = upload_writes(wanted);
    plan.list_size = list.size();
    for (const MemoryWrite& write : list) {
        // The address of a write serves as an index into both areas, so each write must lie inside
        // the configuration area. One differing byte is enough to bring in the whole write.
        const bool differs = !same_range(held, wanted, write.address, write.address + write.data.size());
        if (differs) ++plan.differing;
        if (all || differs) plan.writes.push_back(write);
    }

    // The settings are the bytes from 0 up to and including ACCESS_MODE, one byte each, hence the
    // `<=`.
    for (std::size_t b = 0; b <= HandleSettings::ACCESS_MODE; ++b) {
        if (held[b] != wanted[b]) plan.settings.push_back({b, held[b], wanted[b]});
    }
    plan.reserved_changed = !same_range(held, wanted, HandleSettings::RESERVED_OFFSET,
                                        HandleSettings::RESERVED_OFFSET + HandleSettings::RESERVED_SIZE);
    plan.admin_pin_changed = !same_range(held, wanted, HandleSettings::ADMIN_PIN_OFFSET,
                                         HandleSettings::ADMIN_PIN_OFFSET + HandleSettings::ADMIN_PIN_SIZE);

    for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
        const auto before = entry_of(held, i);
        const auto after = entry_of(wanted, i);
        // Entries that stay the same are in no list, so one that does not decode but is already in
        // the handle like that is not reported as undecodable.
        if (std::equal(before.begin(), before.end(), after.begin())) continue;
        const std::size_t number = i + 1;
        const bool was_used = !all_erased(before);
        const bool is_used = !all_erased(after);
        // The two entries differ here, so they cannot both be erased: one that was unused is now
        // used.
        if (!was_used) {
            plan.users_added.push_back(number);
        } else if (!is_used) {
            plan.users_erased.push_back(number);
            // users_lost is the part of users_erased that held a readable user. Clearing an entry
            // that did not decode loses no user, and question_reasons looks only at users_lost.
            if (decodes(before)) plan.users_lost.push_back(number);
        } else {
            plan.users_changed.push_back(number);
        }
        // This overlaps the lists above: such an entry is also among the added or the changed
        // ones.
        if (is_used && !decodes(after)) plan.undecodable.push_back(number);
    }
    return plan;
}

// Gives one text for each ground to ask before writing, and an empty list when there is none.
// Changed settings, changed reserved bytes, added users and erased entries that did not decode are
// no ground by themselves.
std::vector<std::string> question_reasons(const WritePlan& plan, Language language) {
    const bool ru = language == Language::Russian;
    std::vector<std::string> reasons;
    if (plan.blank_image) {
        reasons.push_back(ru ? "с начала работы программы данные не читались из ручки и не импортировались: "
                               "в ручку ушла бы пустая начальная конфигурация"
                             : "nothing was read from the handle or imported: the blank start-up image would be sent");
    }
    if (!plan.users_lost.empty()) {
        reasons.push_back((ru ? "удаляются пользователи, которые сейчас есть в ручке: "
                              : "erases users the handle holds now: entries ") +
                          entry_ranges(plan.users_lost));
    }
    // Only entries already used in the handle count towards the limit, and reaching it exactly
    // raises no question. Added users, however many, do not trigger this.
    if (plan.users_changed.size() > CHANGED_USERS_WITHOUT_QUESTION) {
        // Every user whose entry the write changes is counted, the new ones too.
        const std::size_t changed = plan.users_changed.size(), added = plan.users_added.size();
        std::string ru_text = "меняется сразу " + std::to_string(changed + added) + " пользователей";
        if (added == 0) ru_text += ", уже записанных в ручке";
        else ru_text += " (уже записанных в ручке: " + std::to_string(changed) + ", новых: " + std::to_string(added) + ")";
        reasons.push_back(ru ? ru_text : "changes " + std::to_string(changed) + " existing users at once");
    }
    if (plan.admin_pin_changed) {
        reasons.push_back(ru ? "меняется PIN администратора" : "changes the administrator PIN");
    }
    return reasons;
}

// Begins with the count of writes, followed by one line for each changed setting and one for each
// other sort of change. For the administrator PIN it says only that it changes and shows no
// digits.
std::vector<std::string> plan_summary(const WritePlan& plan, Language language) {
    const bool ru = language == Language::Russian;
    std::vector<std::string> lines;
    if (plan.empty()) {
        lines.push_back(ru ? "Нет изменений: ручка уже хранит эту конфигурацию"
                           : "nothing to write: the handle already holds this configuration");
        return lines;
    }
    std::string count = ru ? "Записей в ручку: " + std::to_string(plan.writes.size()) + " из " +
                                 std::to_string(plan.list_size)
                           : "writes to the handle: " + std::to_string(plan.writes.size()) + " of " +
                                 std::to_string(plan.list_size);
    // The counts are equal when plan_write kept only the differing writes. They part when it was
    // told to send all: with 40 writes of which 3 differ, the line reads "40 of 40 (3 of them
    // differ from what the handle holds)".
    if (plan.differing != plan.writes.size()) {
        count += ru ? " (отличаются от того, что хранит ручка: " + std::to_string(plan.differing) + ")"
                    : " (" + std::to_string(plan.differing) + " of them differ from what the handle holds)";
    }
    lines.push_back(count);
    const SettingOptions options = setting_options();
    for (const SettingChange& change : plan.settings) {
        // The byte offset indexes the captions unchecked, which relies on plan_write recording
        // only offsets up to ACCESS_MODE. Captions are fetched without a language, so the same
        // ones stand in both texts.
        lines.push_back(options.captions[change.byte] + ": " + option_text(change.byte, change.before, language) +
                        " -> " + option_text(change.byte, change.after, language));
    }
    // Entry numbers, and how many when they are more than one.
    const auto entries = [ru](const char* en, const char* ru_text, const std::vector<std::size_t>& list) {
        std::string line = std::string(ru ? ru_text : en) + entry_ranges(list);
        if (list.size() > 1) {
            line += ru ? " (записей: " + std::to_string(list.size()) + ")"
                       : " (" + std::to_string(list.size()) + " entries)";
        }
        return line;
    };
    if (plan.reserved_changed) lines.push_back(ru ? "меняются служебные байты 4-7" : "reserved bytes 4-7 change");
    if (plan.admin_pin_changed) lines.push_back(ru ? "PIN администратора меняется" : "the administrator PIN changes");
    if (!plan.users_added.empty())
        lines.push_back(entries("users added: ", "добавляются пользователи: ", plan.users_added));
    if (!plan.users_changed.empty())
        lines.push_back(entries("users changed: ", "меняются пользователи: ", plan.users_changed));
    // Lists every erased entry, including those that did not decode, so it can be longer than the
    // list in question_reasons.
    if (!plan.users_erased.empty())
        lines.push_back(entries("users erased: ", "удаляются пользователи: ", plan.users_erased));
    if (!plan.undecodable.empty())
        lines.push_back(entries("entries written that do not decode as a user: ",
                                "записи, которые не читаются как пользователь: ", plan.undecodable));
    return lines;
}

// Decides by size alone and looks at no content. The sizes in the error text are written out as
// digits, so they must be changed together with the constants.
Expected<FileKind> file_kind(std::size_t size) {
    if (size == USER_TABLE_SIZE) return FileKind::Users;
    if (size == SETTINGS_SIZE) return FileKind::Settings;
    if (size >= JOURNAL_OFFSET && size <= MEMORY_SIZE) return FileKind::Image;
    return unexpected("neither a memory image (4096 to 32768 bytes), a users file (4080 bytes) nor a settings "
                      "file (16 bytes): it holds " +
                      std::to_string(size) + " bytes");
}

// Returns a new area and leaves `held` as it is; whatever the file does not cover keeps the held
// bytes. The values are not examined here, which is the work of check_file_content.
Bytes apply_file(std::span<const std::uint8_t, CONFIG_AREA_SIZE> held, std::span<const std::uint8_t> content,
                 FileKind kind) {
    Bytes area(held.begin(), held.end());
    switch (kind) {
    case FileKind::Image:
        // Only the configuration area is taken from an image, and what follows it is ignored. The
        // smaller of the two sizes keeps the copy inside both buffers.
        std::copy_n(content.begin(), std::min(content.size(), CONFIG_AREA_SIZE), area.begin());
        break;
    case FileKind::Users:
        // A users file starts directly with the first entry, so it goes in at the table's offset
        // and the held settings before it stay.
        std::copy_n(content.begin(), std::min(content.size(), USER_TABLE_SIZE),
                    area.begin() + static_cast<std::ptrdiff_t>(USER_TABLE_OFFSET));
        break;
    case FileKind::Settings:
        std::copy_n(content.begin(), std::min(content.size(), SETTINGS_SIZE), area.begin());
        break;
    }
    return area;
}

// Stops at the first problem, in the order settings, administrator PIN, user table; an image goes
// through all three. Offsets in a problem count from the start of the file, not of the handle's
// memory.
Expected<void, ContentProblem> check_file_content(std::span<const std::uint8_t> content, FileKind kind) {
    using What = ContentProblem::What;
    auto problem = [kind](What what, std::size_t offset) {
        ContentProblem p;
        p.what = what;
        p.kind = kind;
        p.offset = offset;
        return p;
    };
    if (kind == FileKind::Image || kind == FileKind::Settings) {
        // Must come before the reads below, which index the settings bytes without further checks.
        if (content.size() < SETTINGS_SIZE) return unexpected(problem(What::TooShort, content.size()));
        const SettingOptions options = setting_options();
        for (std::size_t b = 0; b <= HandleSettings::ACCESS_MODE; ++b) {
            // An erased byte passes as a setting that is not set. With three options, codes 0, 1,
            // 2 and the erased byte are accepted and 3 is refused.
            if (content[b] < options.lists[b].size() || content[b] == ERASED_BYTE) continue;
            ContentProblem p = problem(What::SettingCode, b);
            p.value = content[b];
            p.setting = b;
            return unexpected(std::move(p));
        }
        // Six digits, or all six erased: the PINs the handle and the window
        // write.
        const auto pin = content.subspan(HandleSettings::ADMIN_PIN_OFFSET, HandleSettings::ADMIN_PIN_SIZE);
        // Digits are stored as the values 0 to 9, not as characters: the character '5' is 0x35 and
        // is refused. A PIN erased only in part is refused too, at its first byte above 9.
        if (!all_erased(pin)) {
            for (std::size_t b = HandleSettings::ADMIN_PIN_OFFSET; b < SETTINGS_SIZE; ++b) {
                if (content[b] <= 9) continue;
                ContentProblem p = problem(What::AdminPinDigit, b);
                p.value = content[b];
                return unexpected(std::move(p));
            }
        }
    }
    if (kind == FileKind::Image || kind == FileKind::Users) {
        // An image has the settings before the table, a users file has nothing before it.
        const std::size_t table = kind == FileKind::Image ? USER_TABLE_OFFSET : 0;
        if (content.size() < table + USER_TABLE_SIZE) return unexpected(problem(What::TooShort, content.size()));
        std::map<std::string, std::vector<std::size_t>> holders;  // card UID text: entry numbers
        std::size_t used = 0;
        bool any_decodes = false;
        for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
            const std::size_t offset = table + i * ENTRY_SIZE;
            const auto entry = content.subspan(offset, ENTRY_SIZE);
            if (all_erased(entry)) continue;
            // Counted before the card checks, so an entry with no card UID still counts as used.
            ++used;
            if (decodes(entry)) any_decodes = true;
            const Bytes uid = trim_erased(entry.first(UserEntry::UID_SIZE));
            // Has to precede the test for zeros, which an empty UID would also pass, as
            // std::all_of is true for an empty range.
            if (uid.empty()) continue;
            const std::string card = hex_lower(uid);
            if (std::all_of(uid.begin(), uid.end(), [](std::uint8_t b) { return b == 0; })) {
                ContentProblem p = problem(What::ZeroCard, offset);
                p.entry = i + 1;
                p.card = card;
                return unexpected(std::move(p));
            }
            auto& entries = holders[card];
            // Tested before the entry is added, so the limit itself is allowed and the next holder
            // is refused. Were the limit 2 and entries 3, 8 and 12 to share a card, entry 12 would
            // be reported with 3 and 8 as the others.
            if (entries.size() == MAX_ENTRIES_PER_CARD) {
                ContentProblem p = problem(What::SharedCard, offset);
                p.entry = i + 1;
                p.card = card;
                p.others = entries;
                return unexpected(std::move(p));
            }
            entries.push_back(i + 1);
        }
        // One entry that decodes is enough for the table to pass, and so is a table with no used
        // entry at all. Single unreadable entries are left for plan_write to list.
        if (used > 0 && !any_decodes) {
            ContentProblem p = problem(What::NoUserDecodes, table);
            p.used = used;
            return unexpected(std::move(p));
        }
    }
    return {};
}

// The Russian text is a sentence of its own; the English one is a fragment that gets a beginning
// chosen by the kind of file.
std::string content_problem_text(const ContentProblem& p, Language language) {
    using What = ContentProblem::What;
    const bool ru = language == Language::Russian;
    const SettingOptions options = setting_options();
    const std::string at = hex_address(p.offset);
    // Built for every problem but used only for the two about cards, the ones where
    // check_file_content sets an entry number.
    const std::string entry = ru ? "Запись " + std::to_string(p.entry) + " (байт " + at + ")"
                                 : "entry " + std::to_string(p.entry) + " (byte " + at + ")";
    std::string text;
    switch (p.what) {
    case What::TooShort:
        text = ru ? "Файл слишком короткий" : "too short";
        break;
    case What::SettingCode:
        text = ru ? "Байт " + at + " = " + hex_value(p.value) + " не является кодом настройки «" +
                        options.captions[p.setting] + "»"
                  : "byte " + at + " = " + hex_value(p.value) + " is no code of " + options.captions[p.setting];
        break;
    case What::AdminPinDigit:
        text = ru ? "Байт " + at + " = " + hex_value(p.value) +
                        " не является цифрой PIN администратора (шесть цифр или шесть байт 0xFF)"
                  : "byte " + at + " = " + hex_value(p.value) +
                        " is no digit of the administrator PIN (six digits, or all six erased)";
        break;
    case What::ZeroCard:
        text = ru ? entry + ": UID карты " + p.card + " состоит из одних нулей"
                  : entry + " holds the card UID " + p.card + ", zeros alone";
        break;
    case What::SharedCard:
        text = ru ? entry + ": карта " + p.card + " уже есть в записях " + entry_ranges(p.others) +
                        "; одну карту хранят не более " + std::to_string(MAX_ENTRIES_PER_CARD) + " записей"
                  : entry + " holds the card UID " + p.card + ", which entries " + entry_ranges(p.others) +
                        " hold already; at most " + std::to_string(MAX_ENTRIES_PER_CARD) +
                        " entries hold one card";
        break;
    case What::NoUserDecodes:
        text = ru ? "Ни одна из " + std::to_string(p.used) +
                        " занятых записей не читается как пользователь (UID карты, затем цифры PIN 0-9)"
                  : "none of its " + std::to_string(p.used) +
                        " used user entries decodes (card UID, then PIN digits 0-9)";
        break;
    }
    if (ru) return text;
    const char* what = p.kind == FileKind::Image   ? "not a memory image of the handle: "
                       : p.kind == FileKind::Users ? "not a users file of the handle: "
                                                   : "not a settings file of the handle: ";
    return what + text;
}

// Sorts each change from `before` to `wanted` by what the read-back shows: all new, all old, a mix
// or other bytes, or not read. `read_back` maps a block number, the address divided by
// READ_BLOCK_SIZE, to the bytes of that block.
HeldChanges held_changes(std::span<const std::uint8_t> before, std::span<const std::uint8_t> wanted,
                         const std::map<std::size_t, Bytes>& read_back) {
    HeldChanges held;
    // The group of the bytes [from, to), which change.
    const auto group_of = [&](std::size_t from, std::size_t to) -> HeldChanges::Group& {
        // Bytes equal in both areas fit new and old alike, so the changed ones decide. An entry of
        // which only some changed bytes arrived is neither. The range must contain a change, or
        // matching bytes would be filed as new.
        bool is_new = true, is_old = true;
        for (std::size_t a = from; a < to; ++a) {
            const auto block = read_back.find(a / READ_BLOCK_SIZE);
            // One byte missing, because its block is absent or too short, makes the whole range
            // count as not read. With blocks of 16 bytes, address 37 would be byte 5 of block 2.
            if (block == read_back.end() || block->second.size() <= a % READ_BLOCK_SIZE) return held.not_read;
            const std::uint8_t now = block->second[a % READ_BLOCK_SIZE];
            is_new = is_new && now == wanted[a];
            is_old = is_old && now == before[a];
        }
        return is_new ? held.now_new : is_old ? held.still_old : held.neither;
    };
    // Areas too short to compare give an empty result; the indexing below relies on this test.
    if (before.size() < CONFIG_AREA_SIZE || wanted.size() < CONFIG_AREA_SIZE) return held;
    for (std::size_t b = 0; b <= HandleSettings::ACCESS_MODE; ++b) {
        if (before[b] != wanted[b]) group_of(b, b + 1).settings.push_back(b);
    }
    const std::size_t reserved_end = HandleSettings::RESERVED_OFFSET + HandleSettings::RESERVED_SIZE;
    if (!same_range(before, wanted, HandleSettings::RESERVED_OFFSET, reserved_end))
        group_of(HandleSettings::RESERVED_OFFSET, reserved_end).reserved = true;
    // Takes the PIN to be the last field of the settings, running up to SETTINGS_SIZE.
    if (!same_range(before, wanted, HandleSettings::ADMIN_PIN_OFFSET, SETTINGS_SIZE))
        group_of(HandleSettings::ADMIN_PIN_OFFSET, SETTINGS_SIZE).admin_pin = true;
    for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
        const std::size_t from = user_entry_offset(i);
        if (!same_range(before, wanted, from, from + ENTRY_SIZE)) group_of(from, from + ENTRY_SIZE).entries.push_back(i + 1);
    }
    return held;
}

namespace {

// "Режим работы, the administrator PIN, entries 1-3, 7".
std::string group_text(const HeldChanges::Group& group, Language language) {
    const bool ru = language == Language::Russian;
    const SettingOptions options = setting_options();
    std::vector<std::string> parts;
    for (std::size_t b : group.settings) parts.push_back(options.captions[b]);
    if (group.reserved) parts.push_back(ru ? "служебные байты 4-7" : "reserved bytes 4-7");
    if (group.admin_pin) parts.push_back(ru ? "PIN администратора" : "the administrator PIN");
    if (!group.entries.empty()) {
        const bool one = group.entries.size() == 1;
        parts.push_back((ru ? (one ? "запись " : "записи ") : (one ? "entry " : "entries ")) +
                        entry_ranges(group.entries));
    }
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
    return out;
}

}  // namespace

// Takes the first case that fits: nothing sent, blocks read back, writes without answers, and last
// the count of answers. Read-back data comes before the counters because it shows what the handle
// holds, while they tell only how far the sending got.
std::string partial_write_text(const PartialWrite& partial, const std::string& backup_path, Language language,
                               WriteAgain again) {
    const bool ru = language == Language::Russian;
    const bool sync = again == WriteAgain::Sync;
    const WriteFailure& failure = partial.failure;
    const std::string again_ru = sync ? "синхронизируйте ручку ещё раз (синхронизация прочитает, что она хранит, и "
                                        "допишет остальное)"
                                      : "запишите ещё раз";
    const std::string again_en = sync ? "sync the handle again" : "write again";
    const std::string restore = ru ? again_ru + " или восстановите резервную копию " + backup_path
                                   : again_en + ", or restore the backup " + backup_path;
    // The handle is unchanged, so no repair is advised. Only here may `backup_path` be empty; the
    // other texts name it without a test.
    if (failure.sent == 0) {
        if (ru) return "В ручку ничего не записано." + (backup_path.empty() ? "" : " Резервная копия: " + backup_path);
        return "nothing was written to the handle" + (backup_path.empty() ? "" : "; backup: " + backup_path);
    }
    const std::string planned = std::to_string(failure.planned);

    if (!failure.read_back.empty()) {
        // What the handle holds now, as read from it.
        const HeldChanges held = held_changes(partial.before, partial.wanted, failure.read_back);
        // Saying that nothing took requires that no change is new, mixed or unread; a single
        // unread one leads to the grouped list below.
        if (held.now_new.empty() && held.neither.empty() && held.not_read.empty()) {
            if (ru) {
                return "По чтению из ручки она хранит прежнюю конфигурацию: ни одно изменение не записалось (" +
                       group_text(held.still_old, language) + "); " + again_ru + ". Резервная копия: " + backup_path;
            }
            return "read back, the handle still holds its old configuration: none of the changes took (" +
                   group_text(held.still_old, language) + "); " + again_en + ". Backup: " + backup_path;
        }
        std::vector<std::string> groups;
        const auto add = [&](const HeldChanges::Group& group, const char* ru_name, const char* en_name) {
            if (!group.empty()) groups.push_back(std::string(ru ? ru_name : en_name) + group_text(group, language));
        };
        add(held.now_new, "новое — ", "new: ");
        add(held.still_old, "прежнее — ", "still old: ");
        add(held.neither, "ни прежнее, ни новое — ", "neither old nor new: ");
        add(held.not_read, "не прочитано — ", "not read back: ");
        std::string listed;
        for (const auto& group : groups) listed += (listed.empty() ? "" : "; ") + group;
        const bool part = !held.now_new.empty();
        if (ru) {
            // The sentence needs a capital letter, so the first word of again_ru is cut off by its
            // length in bytes and replaced by its capitalised form. For a sync, again_ru must
            // therefore begin with exactly that word.
            return "По чтению из ручки: " + listed + "." + (part ? " Ручка хранит часть новой конфигурации." : "") +
                   " " + (sync ? std::string("Синхронизируйте") + again_ru.substr(std::string("синхронизируйте").size())
                               : std::string("Запишите ещё раз")) +
                   " или восстановите резервную копию " + backup_path;
        }
        return "read back from the handle: " + listed + "." + (part ? " It holds part of the new configuration." : "") +
               " " + (sync ? std::string("Sync the handle again") : std::string("Write again")) +
               ", or restore the backup " + backup_path;
    }

    // Without answers the number sent is only an upper bound for what arrived, hence "up to" in
    // the text.
    if (failure.unanswered_writes) {
        const std::string count = std::to_string(failure.sent);
        if (ru) {
            return "Ручка не отвечала на записи: до неё дошло не больше " + count + " из " + planned +
                   ", она может хранить часть новой конфигурации; " + restore;
        }
        return "the handle did not answer the writes: up to " + count + " of " + planned +
               " reached it, so it may hold part of the new configuration; " + restore;
    }

    // A handle that answers writes was sent the next only after its answer:
    // a write it did not answer is the last sent.
    const std::string answered = std::to_string(failure.answered);
    std::string unanswered;
    // With 5 sent and 4 answered, write 5 is the open one. When the counts are equal, nothing is
    // added.
    if (failure.sent > failure.answered) {
        const std::string number = std::to_string(failure.answered + 1);
        unanswered = ru ? " (запись " + number + " осталась без ответа: могла дойти до ручки, могла и нет)"
                        : " (write " + number + " went unanswered and may or may not have reached it)";
    }
    // At least one write was sent, as the case of none returned earlier, so the note about the
    // unanswered write is always filled in here.
    if (failure.answered == 0) {
        if (ru) return "Ручка не ответила ни на одну из " + planned + " записей" + unanswered + "; " + restore;
        return "the handle answered none of the " + planned + " writes" + unanswered + "; " + restore;
    }
    if (ru) {
        return "Ручка ответила на " + answered + " из " + planned + " записей и хранит часть новой конфигурации" +
               unanswered + "; " + restore;
    }
    return "the handle answered " + answered + " of " + planned + " writes, so it holds part of the new configuration" +
           unanswered + "; " + restore;
}

}  // namespace kp2::core
