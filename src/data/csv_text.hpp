#pragma once
// Lists people keep in spreadsheets (users of a handle, people of a site):
// the lines and fields of CSV text as spreadsheets write it, the checks of a
// card UID and a PIN field, and how a bad character is named in a message.
//
// A line's fields are separated by ',' or ';' and may be quoted (a quoted
// field may hold separators, and "" for a quote); blanks around a field are
// dropped. A UTF-8 byte-order mark, CRLF line ends, blank lines and lines
// starting with '#' are taken as spreadsheets write them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kp2 {

inline constexpr std::size_t MAX_UID_DIGITS = 20;
inline constexpr std::size_t MAX_PIN_DIGITS = 6;

// A bad line of a list: its number and what is wrong with it.
struct LineError {
    std::size_t line = 0;
    std::string message;
};

struct CsvLine {
    std::size_t number = 0;  // 1-based line number in the text
    std::vector<std::string> fields;
    // Why the line cannot be read as fields: a line end of CR alone, a tab
    // between fields, a first line "sep=" naming another separator.
    std::optional<std::string> problem;
};

// The lines that hold something (not blank, not comments), split into
// fields. A first line "sep=," or "sep=;" is skipped.
std::vector<CsvLine> csv_lines(std::string_view text);

// A field for a CSV line: quoted when it holds a separator, a quote, blanks
// at its ends or a leading '#'.
std::string csv_field(std::string_view text);

// Why a card UID field is no UID the handle keeps (hexadecimal, whole bytes,
// at most 20 digits, not ending in the byte FF); nothing when it is one or
// empty. The message starts with "UID".
std::optional<std::string> uid_problem(std::string_view uid);

// Why a PIN field is no PIN (at most 6 decimal digits); nothing when it is
// one or empty. The message starts with "PIN".
std::optional<std::string> pin_problem(std::string_view pin);

// A field as written in a message: quoted, bytes that are no text as \xNN.
std::string quoted_field(std::string_view text);

// A character of UTF-8 text as written in a message: the whole character,
// or \xNN for a byte that starts none; `at` is a byte offset.
std::string quoted_character(std::string_view text, std::size_t at);
// The character position (1-based) of byte offset `at`.
std::size_t character_position(std::string_view text, std::size_t at);
// Text a person wrote: valid UTF-8 without NUL bytes.
bool is_text(std::string_view bytes);

// Lower-case ASCII letters; other bytes stay.
std::string ascii_lower(std::string_view text);

}  // namespace kp2
