#pragma once
// The users list as a spreadsheet keeps it: one line per user,
// "index,uid,pin". The index is the entry number 1 to 255, or empty for the
// entry that already holds the card (else the next free entry); the UID is
// the card's hexadecimal UID (up to 20 digits, whole bytes); the PIN is up to
// 6 decimal digits. Either of UID and PIN may be empty; a line with only an
// index clears that entry. Fields may also be separated by ';' and may be
// quoted; a first line that names the columns (index, uid, pin, in any order)
// is a header and sets their order; a "sep=;" or "sep=," line before it, as
// spreadsheets write, is skipped; lines starting with '#' are comments. Line
// ends of CR alone and tabs between fields are bad lines that say so. The
// file may be UTF-8, UTF-16 ("Unicode text", tab-separated) or Windows-1251
// (decode_text); what is written stays UTF-8 with ',' and LF.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/csv_text.hpp"
#include "data/memory_image.hpp"
#include "data/result.hpp"

namespace kp2::cli {

using kp2::MAX_PIN_DIGITS;
using kp2::MAX_UID_DIGITS;

struct UserLine {
    std::size_t line = 0;                  // 1-based line number in the file
    std::optional<std::size_t> index;      // entry number 1 to 255; nothing: the next free entry
    std::string uid;                       // hexadecimal digits as written
    std::string pin;                       // decimal digits
};

using kp2::LineError;

// Every line of the text checked on its own; every bad line is reported.
// Lines that name the same entry twice are bad too.
// `separators`: tabs for text that came as UTF-16 (csv_separators).
Expected<std::vector<UserLine>, std::vector<LineError>> parse_users_csv(
    std::string_view text, CsvSeparator separators = CsvSeparator::CommaOrSemicolon);

// Gives each line without an index the entry that already holds its card
// (or, for a line without a UID, the entry without a card that holds its
// PIN), else the next entry that is empty in the image and not taken by
// another line; then writes the lines into the image. A line that puts a card
// UID into an entry that did not hold it, while another entry ends up with it
// too (twice in the file, or already on the handle in another entry), is an
// error naming both places, unless `allow_duplicates`; a card the handle
// holds in two entries already may stay so (an export imports back). An entry
// holds its card's UID bytes even when its PIN does not decode. Lines that
// find no free entry are reported. On any error the image is not changed.
// Returns the entry numbers written (1-based), in line order.
Expected<std::vector<std::size_t>, std::vector<LineError>> apply_user_lines(MemoryImage& image,
                                                                             std::vector<UserLine> lines,
                                                                             bool allow_duplicates = false);

// One used entry of the user table as shown: the entry number (1-based), and
// UID and PIN texts, or an error text for an entry that does not decode.
struct UserRow {
    std::size_t index = 0;
    std::string uid;
    std::string pin;
    std::optional<std::string> error;
    Bytes bytes;  // the entry's 16 bytes
};

// The entries that hold a card or a PIN (or do not decode), in table order.
std::vector<UserRow> user_rows(const MemoryImage& image);

// The CSV text of the used entries with the header "index,uid,pin"; the same
// form parse_users_csv reads, so the file can be edited and imported again.
// An entry that does not decode is a comment line with its bytes:
// "# entry 15: does not decode, bytes 04a1...".
std::string users_csv_text(const std::vector<UserRow>& rows);

// The message helpers of the shared CSV rules.
using kp2::character_position;
using kp2::is_text;
using kp2::quoted_character;

}  // namespace kp2::cli
