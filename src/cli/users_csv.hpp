#pragma once
// The users list as a spreadsheet keeps it: one line per user,
// "index,uid,pin". The index is the entry number 1 to 255, or empty for the
// next free entry; the UID is the card's hexadecimal UID (up to 20 digits,
// whole bytes); the PIN is up to 6 decimal digits. Either of UID and PIN may
// be empty. Fields may also be separated by ';' and may be quoted; a first
// line without digits in its first field is a header.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/memory_image.hpp"
#include "data/result.hpp"

namespace kp2::cli {

inline constexpr std::size_t MAX_UID_DIGITS = 20;
inline constexpr std::size_t MAX_PIN_DIGITS = 6;

struct UserLine {
    std::size_t line = 0;                  // 1-based line number in the file
    std::optional<std::size_t> index;      // entry number 1 to 255; nothing: the next free entry
    std::string uid;                       // hexadecimal digits as written
    std::string pin;                       // decimal digits
};

struct LineError {
    std::size_t line = 0;
    std::string message;
};

// Every line of the text checked on its own; every bad line is reported.
// Lines that name the same entry twice are bad too.
Expected<std::vector<UserLine>, std::vector<LineError>> parse_users_csv(std::string_view text);

// Gives each line without an index the next entry that is empty in the image
// and not taken by another line, then writes the lines into the image. Lines
// that find no free entry are reported, and then the image is not changed.
// Returns the entry numbers written (1-based), in line order.
Expected<std::vector<std::size_t>, std::vector<LineError>> apply_user_lines(MemoryImage& image,
                                                                             std::vector<UserLine> lines);

// One used entry of the user table as shown: the entry number (1-based), and
// UID and PIN texts, or an error text for an entry that does not decode.
struct UserRow {
    std::size_t index = 0;
    std::string uid;
    std::string pin;
    std::optional<std::string> error;
};

// The entries that hold a card or a PIN (or do not decode), in table order.
std::vector<UserRow> user_rows(const MemoryImage& image);

// The CSV text of the used entries with the header "index,uid,pin"; the same
// form parse_users_csv reads, so the file can be edited and imported again.
std::string users_csv_text(const std::vector<UserRow>& rows);

}  // namespace kp2::cli
