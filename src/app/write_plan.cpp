/*
 * Compares the configuration area the handle holds with the one wanted, and turns the difference
 * into the writes to send and into Russian or English text. The plan is built first; the question
 * and the summary read nothing but that plan, so they describe the same comparison. Files meant
 * for a restore pass through in order: the size picks the kind, the content is checked against
 * that kind, then the bytes are laid over an existing area. No function here talks to the handle
 * or keeps state between calls, so results depend on the arguments and the constant option tables.
 */
#include "app/write_plan.hpp"

#include <algorithm>
#include <cstdio>

#include "data/cards.hpp"
#include "data/hex.hpp"
#include "data/settings.hpp"

namespace kp2::app {

namespace {

// An empty span also counts as erased, since no byte in it differs.
bool all_erased(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == ERASED_BYTE; });
}

// The index counts from 0 and the offset is taken from the start of the configuration area, so a
// bare users file can't be passed here.
std::span<const std::uint8_t> entry_of(std::span<const std::uint8_t> area, std::size_t i) {
    return area.subspan(user_entry_offset(i), ENTRY_SIZE);
}

bool decodes(std::span<const std::uint8_t> entry) { return decode_card_entry(entry).has_value(); }

// Two uppercase hex digits, zero padded: 10 gives 0x0A, which with its terminator fills five of
// the eight bytes.
std::string hex_value(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// Compares the half-open range from `from` up to but not including `to`. Nothing is
// bounds-checked, so both spans must reach `to`.
bool same_range(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t from,
                std::size_t to) {
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to),
                      b.begin() + static_cast<std::ptrdiff_t>(from));
}

}  // namespace

// The list number is the settings byte's own position. A code with a caption gets it; otherwise an
// erased byte reads as not set, and another value is shown as a number, so code 7 in a list of
// three becomes "code 7".
std::string option_text(std::size_t list, std::uint8_t code, Language language) {
    const SettingOptions options = setting_options();
    if (list < options.lists.size() && code < options.lists[list].size()) return options.lists[list][code];
    if (code == ERASED_BYTE) return language == Language::Russian ? "не задано" : "not set";
    return (language == Language::Russian ? "код " : "code ") + std::to_string(code);
}

// Joins neighbouring numbers into ranges: 1, 2, 3, 7 gives "1-3, 7". The numbers must be
// ascending, because a run is found only by comparing each number with the one right after it.
std::string entry_ranges(const std::vector<std::size_t>& entries) {
    std::string out;
    for (std::size_t i = 0; i < entries.size();) {
        std::size_t j = i;
        while (j + 1 < entries.size() && entries[j + 1] == entries[j] + 1) ++j;
        if (!out.empty()) out += ", ";
        out += std::to_string(entries[i]);
        if (j > i) out += "-" + std::to_string(entries[j]);
        // Jumps past the whole run; j is at least i, so the loop always moves on.
        i = j + 1;
    }
    return out;
}

// The writes are derived from `wanted` alone; `held` decides which of them are needed. With `all`
// set each write is kept even between equal areas, while the change lists still show real
// differences only.
WritePlan plan_write(std::span<const std::uint8_t, CONFIG_AREA_SIZE> held,
                     std::span<const std::uint8_t, CONFIG_AREA_SIZE> wanted, bool all, bool blank_image) {
    WritePlan plan;
    plan.blank_image = blank_image;
    const auto list = upload_writes(wanted);
    plan.list_size = list.size();
    for (const MemoryWrite& write : list) {
        // A write is kept or dropped whole: one differing byte in its range sends all of its data.
        // The order of the full list is preserved.
        if (all || !same_range(held, wanted, write.address, write.address + write.data.size())) {
            plan.writes.push_back(write);
        }
    }

    // The bound is inclusive: the access mode is the last byte that has an option list.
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
        // Past this check the two entries differ, so they can't both be erased. That is why the
        // branches below need to test only one side at a time.
        if (std::equal(before.begin(), before.end(), after.begin())) continue;
        // Users are numbered from 1 in all texts, while the table index starts at 0.
        const std::size_t number = i + 1;
        const bool was_used = !all_erased(before);
        const bool is_used = !all_erased(after);
        if (!was_used) {
            plan.users_added.push_back(number);
        } else if (!is_used) {
            plan.users_erased.push_back(number);
            // Lost users are the erased ones that could be read as a user. Erasing an unreadable
            // entry is still listed as erased but doesn't raise the question.
            if (decodes(before)) plan.users_lost.push_back(number);
        } else {
            plan.users_changed.push_back(number);
        }
        // Checked apart from the branches above, so an added or changed entry can be listed here
        // as well.
        if (is_used && !decodes(after)) plan.undecodable.push_back(number);
    }
    return plan;
}

// An empty result means the upload goes ahead without asking, so a new kind of risky change needs
// its own reason here. Added users, changed settings and undecodable entries show up in the
// summary but raise no question by themselves.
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
    // Strictly more than the limit: exactly that many changed users still pass without a question.
    if (plan.users_changed.size() > CHANGED_USERS_WITHOUT_QUESTION) {
        reasons.push_back(ru ? "меняется сразу " + std::to_string(plan.users_changed.size()) + " пользователей"
                             : "changes " + std::to_string(plan.users_changed.size()) + " existing users at once");
    }
    if (plan.admin_pin_changed) {
        reasons.push_back(ru ? "меняется PIN администратора" : "changes the administrator PIN");
    }
    return reasons;
}

std::vector<std::string> plan_summary(const WritePlan& plan, Language language) {
    const bool ru = language == Language::Russian;
    std::vector<std::string> lines;
    if (plan.empty()) {
        lines.push_back(ru ? "Нет изменений: ручка уже хранит эту конфигурацию"
                           : "nothing to write: the handle already holds this configuration");
        return lines;
    }
    lines.push_back(ru ? "Записей в ручку: " + std::to_string(plan.writes.size()) + " из " +
                             std::to_string(plan.list_size)
                       : "writes to the handle: " + std::to_string(plan.writes.size()) + " of " +
                             std::to_string(plan.list_size));
    const SettingOptions options = setting_options();
    // The byte position picks both the caption and the option list, so the two tables must stay in
    // the same order as the settings bytes.
    for (const SettingChange& change : plan.settings) {
        lines.push_back(options.captions[change.byte] + ": " + option_text(change.byte, change.before, language) +
                        " -> " + option_text(change.byte, change.after, language));
    }
    if (plan.reserved_changed) lines.push_back(ru ? "меняются служебные байты 4-7" : "reserved bytes 4-7 change");
    if (plan.admin_pin_changed) lines.push_back(ru ? "PIN администратора меняется" : "the administrator PIN changes");
    if (!plan.users_added.empty())
        lines.push_back((ru ? "добавляются пользователи: " : "users added: ") + entry_ranges(plan.users_added));
    if (!plan.users_changed.empty())
        lines.push_back((ru ? "меняются пользователи: " : "users changed: ") + entry_ranges(plan.users_changed));
    if (!plan.users_erased.empty())
        lines.push_back((ru ? "удаляются пользователи: " : "users erased: ") + entry_ranges(plan.users_erased));
    if (!plan.undecodable.empty())
        lines.push_back((ru ? "записи, которые не читаются как пользователь: "
                            : "entries written that do not decode as a user: ") +
                        entry_ranges(plan.undecodable));
    return lines;
}

// The exact sizes can't clash with the image range, which starts above both: 4080 bytes is a users
// file, 4096 an image, and 4090 is refused.
Expected<FileKind> file_kind(std::size_t size) {
    if (size == USER_TABLE_SIZE) return FileKind::Users;
    if (size == SETTINGS_SIZE) return FileKind::Settings;
    if (size >= JOURNAL_OFFSET && size <= MEMORY_SIZE) return FileKind::Image;
    return unexpected("neither a memory image (4096 to 32768 bytes), a users file (4080 bytes) nor a settings "
                      "file (16 bytes): it holds " +
                      std::to_string(size) + " bytes");
}

// Works on a copy, so `held` is untouched and the parts the file lacks keep its bytes: a users
// file leaves the settings alone, a settings file leaves the users.
Bytes apply_file(std::span<const std::uint8_t, CONFIG_AREA_SIZE> held, std::span<const std::uint8_t> content,
                 FileKind kind) {
    Bytes area(held.begin(), held.end());
    switch (kind) {
    case FileKind::Image:
        // A longer image carries the journal after the configuration area; that tail is cut off
        // here.
        std::copy_n(content.begin(), std::min(content.size(), CONFIG_AREA_SIZE), area.begin());
        break;
    case FileKind::Users:
        std::copy_n(content.begin(), std::min(content.size(), USER_TABLE_SIZE),
                    area.begin() + static_cast<std::ptrdiff_t>(USER_TABLE_OFFSET));
        break;
    case FileKind::Settings:
        std::copy_n(content.begin(), std::min(content.size(), SETTINGS_SIZE), area.begin());
        break;
    }
    return area;
}

// Stops at the first problem found. An image goes through both the settings and the user table
// checks, the smaller files through one. Erased bytes pass everywhere, and the reserved bytes
// aren't looked at.
Status check_file_content(std::span<const std::uint8_t> content, FileKind kind) {
    const char* what = kind == FileKind::Image ? "not a memory image of the handle: "
                       : kind == FileKind::Users ? "not a users file of the handle: "
                                                 : "not a settings file of the handle: ";
    if (kind == FileKind::Image || kind == FileKind::Settings) {
        if (content.size() < SETTINGS_SIZE) return unexpected(std::string(what) + "too short");
        const SettingOptions options = setting_options();
        for (std::size_t b = 0; b <= HandleSettings::ACCESS_MODE; ++b) {
            // With three options the codes 0, 1 and 2 pass, and so does an erased byte; 3 is
            // refused.
            if (content[b] < options.lists[b].size() || content[b] == ERASED_BYTE) continue;
            return unexpected(std::string(what) + "byte " + hex_address(b) + " = " + hex_value(content[b]) +
                              " is no code of " + options.captions[b]);
        }
        for (std::size_t b = HandleSettings::ADMIN_PIN_OFFSET; b < SETTINGS_SIZE; ++b) {
            // PIN digits are stored as the values 0 to 9, not as characters: the character '5' is
            // 0x35 and is refused.
            if (content[b] <= 9 || content[b] == ERASED_BYTE) continue;
            return unexpected(std::string(what) + "byte " + hex_address(b) + " = " + hex_value(content[b]) +
                              " is no digit of the administrator PIN");
        }
    }
    if (kind == FileKind::Image || kind == FileKind::Users) {
        // A users file begins directly with the table, an image has the settings before it.
        const std::size_t table = kind == FileKind::Image ? USER_TABLE_OFFSET : 0;
        if (content.size() < table + USER_TABLE_SIZE) return unexpected(std::string(what) + "too short");
        std::size_t used = 0;
        for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
            const auto entry = content.subspan(table + i * ENTRY_SIZE, ENTRY_SIZE);
            if (all_erased(entry)) continue;
            // One readable user is enough to accept the whole table, so damaged entries beside it
            // don't refuse the file.
            if (decodes(entry)) return {};
            ++used;
        }
        // Reached only when no entry decoded, so the count is of used entries that all failed. A
        // fully erased table has none and is accepted.
        if (used > 0) {
            return unexpected(std::string(what) + "none of its " + std::to_string(used) +
                              " used user entries decodes (card UID, then PIN digits 0-9)");
        }
    }
    return {};
}

std::string partial_write_text(const WriteFailure& failure, const std::string& backup_path, Language language) {
    const bool ru = language == Language::Russian;
    // Goes by writes sent, not answered: once one has gone out, the text no longer says that the
    // handle is unchanged.
    if (failure.sent == 0) {
        if (ru) return "В ручку ничего не записано." + (backup_path.empty() ? "" : " Резервная копия: " + backup_path);
        return "nothing was written to the handle" + (backup_path.empty() ? "" : "; backup: " + backup_path);
    }
    const std::string count = std::to_string(failure.sent);
    const std::string planned = std::to_string(failure.planned);
    if (ru) {
        return "Ручка теперь хранит часть новой конфигурации (отправлено записей: " + count + " из " + planned +
               "); запишите ещё раз или восстановите резервную копию " + backup_path;
    }
    return "the handle now holds part of the new configuration (" + count + " of " + planned +
           " writes sent); write again, or restore the backup " + backup_path;
}

}  // namespace kp2::app
