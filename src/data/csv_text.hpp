#pragma once
// Lists people keep in spreadsheets (users of a handle, people of a site):
// the lines and fields of CSV text as spreadsheets write it, the checks of a
// card UID and a PIN field, and how a bad character is named in a message.
//
// A line's fields are separated by ';' when the line holds one outside
// quotes, else by ','; text saved as "Unicode text" separates them by tabs.
// Fields may be quoted (a quoted field may hold separators, and "" for a
// quote), also as ="..." (how a spreadsheet is told to keep a text such as
// 0012 as it is); blanks around a field are dropped. A UTF-8 byte-order mark,
// CRLF line ends, blank lines and lines starting with '#' are taken as
// spreadsheets write them.
//
// What the site writes for spreadsheets is what a Russian spreadsheet opens
// as it is: UTF-8 with a byte-order mark, ';' between fields, CRLF.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/text_encoding.hpp"
#include "data/utf8.hpp"

namespace kp2 {

inline constexpr std::size_t MAX_UID_DIGITS = 20;
inline constexpr std::size_t MAX_PIN_DIGITS = 6;

// A bad line of a list: its number and what is wrong with it.
struct LineError {
    std::size_t line = 0;
    std::string message;
};

// Why a line cannot be read as fields: a line end of CR alone, a tab
// between fields, a first line "sep=" naming another separator.
enum class CsvProblem { CrAlone, Tab, OtherSeparator };

struct CsvLine {
    std::size_t number = 0;  // 1-based line number in the text
    std::vector<std::string> fields;
    std::optional<CsvProblem> problem;
    std::string separator;  // OtherSeparator: the one named
};

// The problem of a line in English: "a tab between fields: ...".
std::string csv_problem_text(CsvProblem problem, const std::string& separator);

// Why a card UID or PIN field is none: the cause and what it concerns.
enum class FieldCause {
    UidNotHex,      // `at` is the byte offset of the first bad character
    UidTooLong,     // `digits` found (at most MAX_UID_DIGITS)
    UidOddDigits,   // not whole bytes (a lost leading zero?)
    UidEndsInFF,    // the handle cannot keep a last byte FF
    PinNotDecimal,  // `at` as for UidNotHex
    PinTooLong,     // `digits` found (at most MAX_PIN_DIGITS)
};
struct FieldProblem {
    FieldCause cause = FieldCause::UidNotHex;
    std::string field;  // the field as written
    std::size_t at = 0;
    std::size_t digits = 0;
};
std::optional<FieldProblem> check_uid(std::string_view uid);
std::optional<FieldProblem> check_pin(std::string_view pin);
// In English: "UID \"04z1\" is not hexadecimal (character 'z' at position 3)",
// "PIN has 7 digits (at most 6)".
std::string field_problem_text(const FieldProblem& problem);

enum class CsvSeparator {
    CommaOrSemicolon,  // ',' or ';' (a tab between fields is a bad line)
    Tab,               // tabs alone, as "Unicode text" (UTF-16) is saved
};

// How the fields of decoded text are separated: tabs in UTF-16 text (as
// spreadsheets save "Unicode text"), else ',' or ';'.
CsvSeparator csv_separators(TextEncoding encoding);

// The lines that hold something (not blank, not comments), split into
// fields. A first line "sep=," or "sep=;" is skipped.
std::vector<CsvLine> csv_lines(std::string_view text, CsvSeparator separators = CsvSeparator::CommaOrSemicolon);

// A field for a CSV line: quoted when it holds a separator, a quote, a tab,
// a line end, blanks at its ends or a leading '#'.
std::string csv_field(std::string_view text);

// A field a spreadsheet must keep as the text it is (a PIN 0012, a card
// 0401, which it would take for numbers): ="0012"; empty stays empty.
std::string kept_text_field(std::string_view text);

// The start of a CSV file for spreadsheets: the UTF-8 byte-order mark.
inline constexpr std::string_view SPREADSHEET_CSV_MARK = "\xEF\xBB\xBF";

// CSV text for spreadsheets: the mark, then each row's fields (already made
// fields: csv_field, kept_text_field) joined by ';', each row ended by CRLF.
std::string spreadsheet_csv(const std::vector<std::vector<std::string>>& rows);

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

// Lower-case ASCII letters; other bytes stay.
std::string ascii_lower(std::string_view text);

}  // namespace kp2
