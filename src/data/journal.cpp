/*
 * Turns the journal part of a memory image into rows of text and writes them as CSV. journal_rows
 * cuts the region into records, decodes each one and hands the entry to journal_row, which drops
 * erased entries and lays out the description by event code. Decoding pads short records with
 * erased bytes, so a journal cut off in mid-record still yields an entry. Nothing here changes the
 * image.
 */
#include "data/journal.hpp"

#include <algorithm>

#include "data/hex.hpp"

namespace kp2 {

namespace {

constexpr std::size_t RECORD_SIZE = ENTRY_SIZE;

const char* event_text(std::uint8_t code) {
    switch (code) {
        case 0: return "Подача питания";
        case 1: return "Пользователь";
        case 2: return "Незарегистрированный UID";
        case 3: return "Незарегистрированный PIN";
        case 6: return "Рукоятка замка освобождена";
        case 7: return "Принудительное освобождение замка/Взлом";
        case 8: return "Рукоятка замка зафиксирована";
        case 9: return "Вход в режим программирования";
        case 10: return "Неверный PIN администратора";
        // Codes without a text, such as 4, 5 and the 0xFF of erased memory, end here.
        default: return "Unknown";
    }
}

// Clock bytes: 0 seconds, 1 minutes, 2 hours, 3 day, 4 weekday, 5 month, 6 year.
std::string timestamp_text(const std::array<std::uint8_t, RECORD_SIZE>& r) {
    // Bit 7 of the seconds byte is a flag and is masked off before printing: 0xD9 gives the "!"
    // mark and the seconds "59".
    const bool flagged = (r[0] & 0x80) != 0;
    // A BCD byte printed as hexadecimal already shows its decimal digits (0x25 gives "25"), so no
    // conversion is needed.
    std::string date = "20" + hex_byte_upper(r[6]) + "-" + hex_byte_upper(r[5]) + "-" + hex_byte_upper(r[3]);
    std::string time = hex_byte_upper(r[2]) + ":" + hex_byte_upper(r[1]) + ":" +
                       hex_byte_upper(static_cast<std::uint8_t>(r[0] & 0x7F));
    // Both layouts are 21 characters long, so flagged and plain timestamps have the same width.
    if (flagged) return "! " + date + " " + time;
    return " " + date + "  " + time;
}

// The seven payload bytes, each right-aligned in two characters filled with a space.
std::string payload_tail(const std::array<std::uint8_t, 7>& payload) {
    // The result has 14 characters, two per byte, so callers can cut it at an even length without
    // splitting a byte.
    std::string tail;
    for (std::uint8_t b : payload) {
        std::string digits = hex_byte_upper_short(b);
        if (digits.size() < 2) tail.push_back(' ');
        tail += digits;
    }
    return tail;
}

const JournalEntry& erased_entry() {
    // An empty record is padded to sixteen erased bytes by the decoder, so this entry is made by
    // the same path as those it is compared with. It is built once, at the first call.
    static const JournalEntry erased = decode_journal_entry({});
    return erased;
}

}  // namespace

JournalEntry decode_journal_entry(std::span<const std::uint8_t> record) {
    std::array<std::uint8_t, RECORD_SIZE> r;
    // Filling comes before copying so that bytes a short record lacks read as erased.
    r.fill(ERASED_BYTE);
    std::copy_n(record.begin(), std::min(record.size(), RECORD_SIZE), r.begin());

    JournalEntry entry;
    entry.timestamp = timestamp_text(r);
    entry.event = event_text(r[7]);
    entry.code = r[7];
    entry.first_payload = r[8];
    // Bytes 9 to 15 are exactly the seven that the payload array holds.
    std::copy(r.begin() + 9, r.end(), entry.payload.begin());
    return entry;
}

std::optional<JournalRow> journal_row(const JournalEntry& entry) {
    // The comparison leaves out the code, so a record with an unlisted code such as 5 and 0xFF in
    // the other bytes is dropped too: its event text is also "Unknown".
    if (entry == erased_entry()) return std::nullopt;

    std::string description = entry.event + " ";
    if (entry.code == 1) {
        description += std::to_string(entry.first_payload);
    } else if (entry.code == 2) {
        description += hex_byte_upper_short(entry.first_payload);
        // Twelve characters are six bytes, seven with the first one. The first byte has no
        // padding, the others do: 04 0A prints as "4 A".
        description += payload_tail(entry.payload).substr(0, 12);
    } else if (entry.code == 3) {
        description += std::to_string(entry.first_payload);
        // Ten characters are five bytes, six with the first one: payload bytes 1 to 6 print as "1
        // 2 3 4 5 6".
        description += payload_tail(entry.payload).substr(0, 10);
    }
    return JournalRow{entry.timestamp, std::move(description)};
}

std::vector<JournalRow> journal_rows(const MemoryImage& image) {
    std::vector<JournalRow> rows;
    // Sizes are unsigned, so without this return the subtraction below would wrap for an image
    // shorter than the offset.
    if (image.size() <= JOURNAL_OFFSET) return rows;
    const std::span<const std::uint8_t> journal(image.data() + JOURNAL_OFFSET, image.size() - JOURNAL_OFFSET);
    for (std::size_t at = 0; at < journal.size(); at += RECORD_SIZE) {
        // The last record may have fewer than 16 bytes left, and subspan must not reach past the
        // end.
        const auto record = journal.subspan(at, std::min(RECORD_SIZE, journal.size() - at));
        if (auto row = journal_row(decode_journal_entry(record))) rows.push_back(std::move(*row));
    }
    return rows;
}

void write_journal_csv(const std::vector<JournalRow>& rows, std::ostream& out) {
    auto put = [&out](const std::string& line) {
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        return static_cast<bool>(out);
    };
    if (!put("Timestamp, Data\n")) return;
    for (const JournalRow& row : rows) {
        if (!put(row.timestamp + "," + row.description + "\n")) return;
    }
    out.flush();
}

}  // namespace kp2
