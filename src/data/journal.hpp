#pragma once
// The event journal: 16-byte records from image offset 4096 to the image's end.
//
//   byte 0      seconds (BCD) in bits 0-6; bit 7 marks the timestamp with "!"
//   bytes 1-6   minutes, hours, day, day of week, month, year (BCD, 20YY)
//   byte 7      event code
//   byte 8      first payload byte
//   bytes 9-15  seven further payload bytes
//
// The journal is only read and shown (and exported as CSV), never edited.

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "data/memory_image.hpp"

namespace kp2 {

struct JournalEntry {
    std::string timestamp;
    std::string event;
    std::uint8_t first_payload = 0;
    std::array<std::uint8_t, 7> payload{};
    // The event's code (byte 7), which the row's layout is chosen by; the
    // entry's meaning is in the fields above, which alone are compared.
    std::uint8_t code = ERASED_BYTE;

    bool operator==(const JournalEntry& other) const {
        return timestamp == other.timestamp && event == other.event && first_payload == other.first_payload &&
               payload == other.payload;
    }
};

struct JournalRow {
    std::string timestamp;
    std::string description;

    bool operator==(const JournalRow&) const = default;
};

// Decodes one record. Never fails: shorter input is filled up to 16 bytes with
// 0xFF, longer input is cut to 16.
JournalEntry decode_journal_entry(std::span<const std::uint8_t> record);

// The row shown for an entry; nothing for an entry that decodes like an
// erased record.
std::optional<JournalRow> journal_row(const JournalEntry& entry);

// The rows of every record of the journal region, in address order, erased
// records left out. A last record shorter than 16 bytes is filled with 0xFF.
std::vector<JournalRow> journal_rows(const MemoryImage& image);

// Writes the CSV text (UTF-8, no byte-order mark, line feeds): the header
// "Timestamp, Data", then "timestamp,description" per row. Stops at the first
// write error and reports nothing. A file stream should be opened in binary
// mode so the line ends stay line feeds.
void write_journal_csv(const std::vector<JournalRow>& rows, std::ostream& out);

}  // namespace kp2
