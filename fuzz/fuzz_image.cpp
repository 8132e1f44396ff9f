// A memory image as the handle's memory, a backup or an image file gives it:
// the journal and the user table decoded from any bytes.
//  - every journal record that is not erased gives one row, and the journal
//    CSV has one line of two fields per row;
//  - a user entry that decodes encodes back to the same 16 bytes;
//  - the users file exported from the image imports back to the same table;
//  - the users CSV exported from the image imports (into a blank image) to the
//    same entries, and the entries that do not decode become comment lines;
//    imported onto the image itself it changes nothing.

#include <algorithm>
#include <sstream>

#include "cli/users_csv.hpp"
#include "data/users.hpp"
#include "data/journal.hpp"
#include "fuzz_support.hpp"

using namespace kp2;

namespace {

bool all_erased(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == ERASED_BYTE; });
}

void check_journal(const MemoryImage& image) {
    const auto rows = journal_rows(image);
    std::size_t written = 0;
    for (std::size_t at = JOURNAL_OFFSET; at < image.size(); at += ENTRY_SIZE) {
        const std::size_t end = std::min(at + ENTRY_SIZE, image.size());
        const std::span<const std::uint8_t> record(image.data() + at, end - at);
        // Byte 4 (day of the week) is not shown, and event codes without a
        // text all read "Unknown", as the erased code 0xFF does.
        bool shown = false;
        for (std::size_t i = 0; i < record.size(); ++i) {
            if (i == 4 || i == 7) continue;
            if (record[i] != ERASED_BYTE) shown = true;
        }
        const std::uint8_t code = record.size() > 7 ? record[7] : ERASED_BYTE;
        if (code <= 3 || (code >= 6 && code <= 10)) shown = true;
        if (shown) ++written;
        if (all_erased(record)) FUZZ_CHECK(!journal_row(decode_journal_entry(record)), "erased record at %zu", at);
    }
    FUZZ_CHECK(rows.size() == written, "%zu rows for %zu written records", rows.size(), written);

    std::ostringstream csv;
    write_journal_csv(rows, csv);
    const std::string text = csv.str();
    FUZZ_CHECK(text.starts_with("Timestamp, Data\n"), "CSV header");
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        FUZZ_CHECK(end != std::string::npos, "CSV ends without a line feed");
        FUZZ_CHECK(std::count(text.begin() + static_cast<std::ptrdiff_t>(at),
                              text.begin() + static_cast<std::ptrdiff_t>(end), ',') == 1,
                   "CSV line %zu holds other than two fields", lines + 1);
        ++lines;
        at = end + 1;
    }
    FUZZ_CHECK(lines == rows.size() + 1, "%zu CSV lines for %zu rows", lines, rows.size());
}

void check_users(const MemoryImage& image) {
    const Bytes file = export_users(image);
    FUZZ_CHECK(file.size() == USER_TABLE_SIZE, "users file of %zu bytes", file.size());

    // The users file imports back to the same table, and nothing else changes.
    MemoryImage table = blank_image();
    FUZZ_CHECK(import_users(table, file), "users file refused");
    FUZZ_CHECK(export_users(table) == file, "users file does not import back to the same table");
    FUZZ_CHECK(std::all_of(table.begin(), table.begin() + SETTINGS_SIZE, [](std::uint8_t b) { return b == 0; }),
               "users import changed the settings");

    std::size_t undecodable = 0;
    for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
        const std::span<const std::uint8_t> entry(file.data() + i * ENTRY_SIZE, ENTRY_SIZE);
        auto decoded = decode_user_entry(entry);
        if (!decoded) {
            ++undecodable;
            continue;
        }
        auto uid = encode_uid(decoded->first);
        auto pin = encode_pin(decoded->second);
        FUZZ_CHECK(uid && pin, "entry %zu decodes to texts that do not encode", i + 1);
        FUZZ_CHECK(std::equal(uid->begin(), uid->end(), entry.begin()) &&
                       std::equal(pin->begin(), pin->end(), entry.begin() + UserEntry::PIN_OFFSET),
                   "entry %zu does not encode back to its bytes", i + 1);
    }

    // The users CSV of the table imports to the same entries.
    const auto rows = cli::user_rows(table);
    const std::string csv = cli::users_csv_text(rows);
    FUZZ_CHECK(cli::is_text(csv), "users CSV is no text");
    auto lines = cli::parse_users_csv(csv);
    FUZZ_CHECK(lines.has_value(), "exported users CSV does not parse: line %zu: %s", lines.error().front().line,
               lines.error().front().message.c_str());
    MemoryImage again = blank_image();
    auto applied = cli::apply_user_lines(again, *lines, true);
    FUZZ_CHECK(applied.has_value(), "exported users CSV does not import: %s", applied.error().front().message.c_str());
    for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
        const auto at = static_cast<std::ptrdiff_t>(user_entry_offset(i));
        const auto before = table.begin() + at;
        const auto after = again.begin() + at;
        const bool decodes = decode_user_entry(std::span<const std::uint8_t>(&*before, ENTRY_SIZE)).has_value();
        if (decodes) {
            FUZZ_CHECK(std::equal(before, before + ENTRY_SIZE, after), "entry %zu changed through the CSV", i + 1);
        } else {
            FUZZ_CHECK(std::all_of(after, after + ENTRY_SIZE, [](std::uint8_t b) { return b == ERASED_BYTE; }),
                       "undecodable entry %zu imported from the CSV", i + 1);
        }
    }
    const auto comments = static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '#'));
    FUZZ_CHECK(comments == undecodable, "%zu comment lines for %zu undecodable entries", comments, undecodable);

    // Onto the table it came from it imports to no change, whatever cards
    // the table holds twice, without --allow-duplicates.
    MemoryImage back = table;
    auto same = cli::apply_user_lines(back, *lines, false);
    FUZZ_CHECK(same.has_value(), "exported users CSV does not import back: %s", same.error().front().message.c_str());
    FUZZ_CHECK(back == table, "exported users CSV imports back to a change");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > MEMORY_SIZE) return -1;
    const MemoryImage image(data, data + size);
    check_journal(image);
    check_users(image);
    return 0;
}
