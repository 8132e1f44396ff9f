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

bool is_separator(char c) { return c == ',' || c == ';'; }

// The fields of one line. A field whose first non-blank character is a quote
// runs to its closing quote ("" inside is one quote).
std::vector<std::string> split_fields(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (;;) {
        while (at < line.size() && is_blank(line[at]) && line[at] != '\n') ++at;
        std::string field;
        if (at < line.size() && line[at] == '"') {
            std::size_t i = at + 1;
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
            std::size_t end = i;
            while (end < line.size() && !is_separator(line[end])) ++end;
            // No closing quote, or something after it: the field as written,
            // so its checks name the stray character.
            if (!closed || !trim(line.substr(i, end - i)).empty()) {
                end = at;
                while (end < line.size() && !is_separator(line[end])) ++end;
                field = std::string(trim(line.substr(at, end - at)));
            } else {
                field = std::string(trim(field));
            }
            fields.push_back(std::move(field));
            at = end;
        } else {
            std::size_t end = at;
            while (end < line.size() && !is_separator(line[end])) ++end;
            fields.push_back(std::string(trim(line.substr(at, end - at))));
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
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    if (s.size() < 4 || ascii_lower(s.substr(0, 4)) != "sep=") return std::nullopt;
    return std::string(s.substr(4));
}

}  // namespace

std::vector<CsvLine> csv_lines(std::string_view text) {
    // A byte-order mark from a spreadsheet is no part of the first field.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<CsvLine> lines;
    std::size_t number = 0;
    const auto problem = [&](std::string text) { lines.push_back({number, {}, std::move(text)}); };
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        if (raw.find('\r') != std::string_view::npos) {
            // A file whose lines end in CR alone reads as one line.
            problem("a line end of CR alone (as old Mac spreadsheets save): save the file with Windows (CR LF) or "
                    "Unix (LF) line ends");
            continue;
        }
        if (number == 1) {
            if (auto separator = separator_line(raw)) {
                // Fields are read with ',' and ';' alike.
                if (*separator == "," || *separator == ";") continue;
                problem("the first line names the separator " + quoted_field(*separator) +
                        "; fields are separated by ',' or ';'");
                continue;
            }
        }
        if (trim(raw).empty() || trim(raw).front() == '#') continue;
        auto fields = split_fields(raw);
        if (std::any_of(fields.begin(), fields.end(), [](const std::string& f) { return f.find('\t') != f.npos; })) {
            problem("a tab between fields: fields are separated by ',' or ';'");
            continue;
        }
        lines.push_back({number, std::move(fields), std::nullopt});
    }
    return lines;
}

std::string csv_field(std::string_view text) {
    const bool plain = std::none_of(text.begin(), text.end(), [](char c) { return is_separator(c) || c == '"'; }) &&
                       (text.empty() || (!is_blank(text.front()) && !is_blank(text.back()) && text.front() != '#'));
    if (plain) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::optional<std::string> uid_problem(std::string_view uid) {
    if (auto bad = std::find_if_not(uid.begin(), uid.end(), is_hex_digit); bad != uid.end()) {
        return "UID " + quoted_field(uid) + " is not hexadecimal (" +
               bad_character(uid, static_cast<std::size_t>(bad - uid.begin())) + ")";
    }
    if (uid.size() > MAX_UID_DIGITS) {
        return "UID " + quoted_field(uid) + " has " + std::to_string(uid.size()) + " digits (at most " +
               std::to_string(MAX_UID_DIGITS) + ")";
    }
    if (uid.size() % 2 != 0) {
        // A spreadsheet that took the UID for a number drops its leading zero.
        return "UID " + quoted_field(uid) +
               " has an odd number of digits (a UID is whole bytes; a lost leading zero?)";
    }
    if (uid.size() >= 2 && ascii_lower(uid.substr(uid.size() - 2)) == "ff") {
        // The handle fills a short UID with 0xFF, so a last byte FF is lost.
        return "UID " + quoted_field(uid) + " ends in the byte FF, which the handle cannot keep";
    }
    return std::nullopt;
}

std::optional<std::string> pin_problem(std::string_view pin) {
    if (auto bad = std::find_if_not(pin.begin(), pin.end(), is_digit); bad != pin.end()) {
        return "PIN is not decimal digits (" + bad_character(pin, static_cast<std::size_t>(bad - pin.begin())) + ")";
    }
    if (pin.size() > MAX_PIN_DIGITS) {
        return "PIN has " + std::to_string(pin.size()) + " digits (at most " + std::to_string(MAX_PIN_DIGITS) + ")";
    }
    return std::nullopt;
}

std::string quoted_field(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence_length(s, i);
        if (n == 0 || s[i] == '\0' || static_cast<unsigned char>(s[i]) < 0x20) {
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

std::size_t character_position(std::string_view text, std::size_t at) {
    std::size_t position = 1;
    for (std::size_t i = 0; i < at && i < text.size();) {
        const std::size_t n = utf8_sequence_length(text, i);
        i += n == 0 ? 1 : n;
        ++position;
    }
    return position;
}

bool is_text(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        if (bytes[i] == '\0') return false;
        const std::size_t n = utf8_sequence_length(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace kp2
