/*
 * Reads CSV text into numbered lines, checks the UID and PIN fields found in them, and writes
 * fields back out as CSV. A line that can't be read becomes an entry with a problem and no fields,
 * so reading goes on and a caller can report several bad lines at once. The field checks return a
 * cause with its byte offset, and the text functions word it afterwards, turning that offset into
 * a character position. What the writers quote or wrap as ="..." is in the form that the field
 * splitter unwraps.
 */
#include "data/csv_text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "data/utf8.hpp"

namespace kp2 {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// What separates the fields of one line: a tab in tab-separated text; else
// ';' on a line that holds one outside quotes (a Russian spreadsheet's
// separator, so a ',' in a name stays in it), else ','.
char line_separator(std::string_view line, CsvSeparator separators) {
    if (separators == CsvSeparator::Tab) return '\t';
    // A doubled quote inside a quoted field flips this twice and so leaves it as it was. In
    // "a;b",c the semicolon is quoted, and the line is split at the comma.
    bool quoted = false;
    for (char c : line) {
        if (c == '"') quoted = !quoted;
        else if (c == ';' && !quoted) return ';';
    }
    return ',';
}

// The fields of one line. A field whose first non-blank character is a quote
// runs to its closing quote ("" inside is one quote); so does one written
// ="..." (as a spreadsheet is told to keep leading zeros), without the '='.
std::vector<std::string> split_fields(std::string_view line, char separator) {
    // The separator is excluded so that in tab-separated text a tab is never trimmed as a blank;
    // otherwise empty fields would vanish and later ones would shift left.
    const auto is_space = [&](char c) { return c != separator && (c == ' ' || c == '\t' || c == '\r'); };
    const auto trim_field = [&](std::string_view s) {
        while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
        while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
        return s;
    };
    std::vector<std::string> fields;
    std::size_t at = 0;
    // Each round starts at the first character of a field and leaves `at` on the separator after
    // it or at the end of the line. An empty line thus gives one empty field, and "a;" gives two,
    // "a" and an empty one.
    for (;;) {
        while (at < line.size() && is_space(line[at])) ++at;
        std::string field;
        const bool formula = at + 1 < line.size() && line[at] == '=' && line[at + 1] == '"';
        if (at < line.size() && (line[at] == '"' || formula)) {
            // Steps over the opening quote, or over the '=' and the quote.
            std::size_t i = at + (formula ? 2 : 1);
            bool closed = false;
            for (; i < line.size(); ++i) {
                if (line[i] != '"') {
                    field += line[i];
                } else if (i + 1 < line.size() && line[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    closed = true;
                    ++i;
                    break;
                }
            }
            // From just after the closing quote to the next separator; only blanks may stand here
            // for the quoted reading to hold.
            std::size_t end = i;
            while (end < line.size() && line[end] != separator) ++end;
            // No closing quote, or something after it: the field as written,
            // so its checks name the stray character.
            if (!closed || !trim_field(line.substr(i, end - i)).empty()) {
                // Starts again from the opening quote and drops what was unquoted so far. Quotes
                // no longer shield separators here: "ab"c;d gives "ab"c with its quotes and then
                // d, while an unclosed "a;b gives two fields.
                end = at;
                while (end < line.size() && line[end] != separator) ++end;
                field = std::string(trim_field(line.substr(at, end - at)));
            } else {
                // Blanks just inside the quotes go too, so " 12 " in quotes reads as 12.
                field = std::string(trim_field(field));
            }
            fields.push_back(std::move(field));
            at = end;
        } else {
            std::size_t end = at;
            while (end < line.size() && line[end] != separator) ++end;
            fields.push_back(std::string(trim_field(line.substr(at, end - at))));
            at = end;
        }
        if (at >= line.size()) return fields;
        ++at;  // the separator
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "character 'Щ' at position 3" for the byte offset of a bad character.
std::string bad_character(std::string_view field, std::size_t at) {
    return "character '" + quoted_character(field, at) + "' at position " +
           std::to_string(character_position(field, at));
}

// "sep=;" as spreadsheets write it on a first line of their own; the
// separator it names, or nothing when the line is no such line.
std::optional<std::string> separator_line(std::string_view raw) {
    std::string_view s = trim(raw);
    // Some files carry the whole entry in quotes, as "sep=;", so one surrounding pair is taken
    // off.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    if (s.size() < 4 || ascii_lower(s.substr(0, 4)) != "sep=") return std::nullopt;
    return std::string(s.substr(4));
}

}  // namespace

// UTF-16 text is split at tabs alone; for other encodings line_separator chooses between ';' and
// ',' line by line.
CsvSeparator csv_separators(TextEncoding encoding) {
    return encoding == TextEncoding::Utf16 ? CsvSeparator::Tab : CsvSeparator::CommaOrSemicolon;
}

std::vector<CsvLine> csv_lines(std::string_view text, CsvSeparator separators) {
    // A byte-order mark from a spreadsheet is no part of the first field.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<CsvLine> lines;
    std::size_t number = 0;
    const auto problem = [&](CsvProblem cause, std::string separator = {}) {
        lines.push_back({number, {}, cause, std::move(separator)});
    };
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        // The last line may lack its line feed, and then the rest of the text is used up. Either
        // way the text gets shorter, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Counted before any line is skipped, so the numbers match what an editor shows even after
        // comments and blank lines.
        ++number;
        // Takes off the CR of a CR LF pair; a CR still left after this stands inside the line and
        // makes it a problem.
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        if (raw.find('\r') != std::string_view::npos) {
            // A file whose lines end in CR alone reads as one line.
            problem(CsvProblem::CrAlone);
            continue;
        }
        if (number == 1) {
            if (auto separator = separator_line(raw)) {
                // Fields are read with ',' and ';' alike.
                if (*separator == "," || *separator == ";") continue;
                problem(CsvProblem::OtherSeparator, *separator);
                continue;
            }
        }
        if (trim(raw).empty() || trim(raw).front() == '#') continue;
        auto fields = split_fields(raw, line_separator(raw, separators));
        const auto has_tab = [](const std::string& f) { return f.find('\t') != f.npos; };
        // Tabs at the edge of an unquoted field were already trimmed, so only one between other
        // characters gets here: "12 <tab>;34" passes, while "12<tab>34" is refused instead of
        // being read as a single field.
        if (separators != CsvSeparator::Tab && std::any_of(fields.begin(), fields.end(), has_tab)) {
            problem(CsvProblem::Tab);
            continue;
        }
        lines.push_back({number, std::move(fields), std::nullopt, {}});
    }
    return lines;
}

std::string csv_field(std::string_view text) {
    const auto special = [](char c) { return c == ',' || c == ';' || c == '"' || c == '\t' || c == '\r' || c == '\n'; };
    // Blank edges are quoted, and so is a leading '#', since csv_lines would drop a line that
    // begins with one. An empty text stays empty.
    const bool plain = std::none_of(text.begin(), text.end(), special) &&
                       (text.empty() || (!is_blank(text.front()) && !is_blank(text.back()) && text.front() != '#'));
    if (plain) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The order of the tests matters: once the digits are known to be hexadecimal and even in number,
// the last two are one whole byte, so "12ff" is refused and "1ff0" is not. An empty UID passes,
// and whether one is allowed is left to the caller.
std::optional<FieldProblem> check_uid(std::string_view uid) {
    const auto problem = [&](FieldCause cause, std::size_t at = 0) {
        return FieldProblem{cause, std::string(uid), at, uid.size()};
    };
    if (auto bad = std::find_if_not(uid.begin(), uid.end(), is_hex_digit); bad != uid.end())
        return problem(FieldCause::UidNotHex, static_cast<std::size_t>(bad - uid.begin()));
    if (uid.size() > MAX_UID_DIGITS) return problem(FieldCause::UidTooLong);
    // A spreadsheet that took the UID for a number drops its leading zero.
    if (uid.size() % 2 != 0) return problem(FieldCause::UidOddDigits);
    // The handle fills a short UID with 0xFF, so a last byte FF is lost.
    if (uid.size() >= 2 && ascii_lower(uid.substr(uid.size() - 2)) == "ff") return problem(FieldCause::UidEndsInFF);
    return std::nullopt;
}

// An empty PIN passes. For a bad character the offset of the first one is kept, for
// field_problem_text to point at.
std::optional<FieldProblem> check_pin(std::string_view pin) {
    if (auto bad = std::find_if_not(pin.begin(), pin.end(), is_digit); bad != pin.end())
        return FieldProblem{FieldCause::PinNotDecimal, std::string(pin), static_cast<std::size_t>(bad - pin.begin()),
                            pin.size()};
    if (pin.size() > MAX_PIN_DIGITS) return FieldProblem{FieldCause::PinTooLong, std::string(pin), 0, pin.size()};
    return std::nullopt;
}

// The UID messages quote the field in full, while the PIN messages give only the bad character or
// the number of digits. Keep it so when adding a cause, or a PIN would appear in the message.
std::string field_problem_text(const FieldProblem& p) {
    const std::string uid = "UID " + quoted_field(p.field);
    switch (p.cause) {
        case FieldCause::UidNotHex: return uid + " is not hexadecimal (" + bad_character(p.field, p.at) + ")";
        case FieldCause::UidTooLong:
            return uid + " has " + std::to_string(p.digits) + " digits (at most " + std::to_string(MAX_UID_DIGITS) + ")";
        case FieldCause::UidOddDigits:
            return uid + " has an odd number of digits (a UID is whole bytes; a lost leading zero?)";
        case FieldCause::UidEndsInFF: return uid + " ends in the byte FF, which the handle cannot keep";
        case FieldCause::PinNotDecimal: return "PIN is not decimal digits (" + bad_character(p.field, p.at) + ")";
        case FieldCause::PinTooLong:
            return "PIN has " + std::to_string(p.digits) + " digits (at most " + std::to_string(MAX_PIN_DIGITS) + ")";
    }
    return {};
}

std::optional<std::string> uid_problem(std::string_view uid) {
    if (auto problem = check_uid(uid)) return field_problem_text(*problem);
    return std::nullopt;
}

std::optional<std::string> pin_problem(std::string_view pin) {
    if (auto problem = check_pin(pin)) return field_problem_text(*problem);
    return std::nullopt;
}

std::string csv_problem_text(CsvProblem problem, const std::string& separator) {
    switch (problem) {
        case CsvProblem::CrAlone:
            return "a line end of CR alone (as old Mac spreadsheets save): save the file with Windows (CR LF) or "
                   "Unix (LF) line ends";
        case CsvProblem::Tab: return "a tab between fields: fields are separated by ',' or ';'";
        case CsvProblem::OtherSeparator:
            return "the first line names the separator " + quoted_field(separator) + "; fields are separated by ',' or ';'";
    }
    return {};
}

// Wraps the text as ="0123", which split_fields reads back as 0123. An empty text stays an empty
// field and gets no wrapper.
std::string kept_text_field(std::string_view text) {
    if (text.empty()) return {};
    std::string out = "=\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Fields are joined as they stand, with no quoting here, so one that may hold a ';', a quote or a
// line end must already have gone through csv_field or kept_text_field.
std::string spreadsheet_csv(const std::vector<std::vector<std::string>>& rows) {
    std::string text(SPREADSHEET_CSV_MARK);
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) text += (i ? ";" : "") + row[i];
        text += "\r\n";
    }
    return text;
}

// For messages, not for CSV output: quotes inside are not doubled. Control bytes and bytes that
// start no valid UTF-8 sequence are shown as escapes, a tab as \x09, so the message stays on one
// line.
std::string quoted_field(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence_length(s, i);
        if (n == 0 || s[i] == '\0' || static_cast<unsigned char>(s[i]) < 0x20) {
            // An escape is four characters and the terminating zero, which fits.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(s[i]));
            out += escaped;
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out + "\"";
}

std::string quoted_character(std::string_view text, std::size_t at) {
    if (at >= text.size()) return {};
    const std::size_t n = utf8_sequence_length(text, at);
    if (n == 0 || static_cast<unsigned char>(text[at]) < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[at]));
        return escaped;
    }
    return std::string(text.substr(at, n));
}

// Counts from 1, in characters and not bytes. In "Щ1x" the x is at byte offset 3, because Щ takes
// two bytes, and its position is 3; a plain offset plus one would say 4. A byte that starts no
// valid sequence counts as one character, which also keeps the loop moving.
std::size_t character_position(std::string_view text, std::size_t at) {
    std::size_t position = 1;
    for (std::size_t i = 0; i < at && i < text.size();) {
        const std::size_t n = utf8_sequence_length(text, i);
        i += n == 0 ? 1 : n;
        ++position;
    }
    return position;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values, which a plain char may hold for bytes above 0x7F,
    // hence the cast.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace kp2
