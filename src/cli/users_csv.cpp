#include "cli/users_csv.hpp"

#include <algorithm>
#include <map>

#include "data/cards.hpp"

namespace kp2::cli {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// A field as a spreadsheet may write it: blanks around it, perhaps quoted.
std::string field_text(std::string_view raw) {
    std::string_view s = trim(raw);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = trim(s.substr(1, s.size() - 2));
    return std::string(s);
}

std::vector<std::string> split_fields(std::string_view line) {
    std::vector<std::string> fields;
    for (;;) {
        auto at = line.find_first_of(",;");
        fields.push_back(field_text(line.substr(0, at)));
        if (at == std::string_view::npos) return fields;
        line.remove_prefix(at + 1);
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The first problem of a line's fields, or nothing when the line is good.
std::optional<std::string> check_fields(const std::vector<std::string>& f, UserLine& out) {
    if (f.size() != 3) {
        return "expected 3 fields (index, UID, PIN), found " + std::to_string(f.size());
    }
    const std::string& index = f[0];
    const std::string& uid = f[1];
    const std::string& pin = f[2];
    std::vector<std::string> problems;

    if (!index.empty()) {
        if (index.size() > 3 || !std::all_of(index.begin(), index.end(), is_digit)) {
            problems.push_back("index " + quoted(index) + " is not a number from 1 to " +
                               std::to_string(USER_ENTRY_COUNT));
        } else {
            std::size_t n = std::stoul(index);
            if (n < 1 || n > USER_ENTRY_COUNT)
                problems.push_back("index " + index + " is not from 1 to " + std::to_string(USER_ENTRY_COUNT));
            else
                out.index = n;
        }
    }
    if (auto bad = std::find_if_not(uid.begin(), uid.end(), is_hex_digit); bad != uid.end()) {
        problems.push_back("UID " + quoted(uid) + " is not hexadecimal (character '" + std::string(1, *bad) +
                           "' at position " + std::to_string(bad - uid.begin() + 1) + ")");
    } else if (uid.size() > MAX_UID_DIGITS) {
        problems.push_back("UID " + quoted(uid) + " has " + std::to_string(uid.size()) + " digits (at most " +
                           std::to_string(MAX_UID_DIGITS) + ")");
    } else if (uid.size() % 2 != 0) {
        // A spreadsheet that took the UID for a number drops its leading zero.
        problems.push_back("UID " + quoted(uid) + " has an odd number of digits (a UID is whole bytes; a lost "
                           "leading zero?)");
    } else if (uid.size() >= 2 && (uid.ends_with("ff") || uid.ends_with("FF") || uid.ends_with("fF") ||
                                   uid.ends_with("Ff"))) {
        // The handle fills a short UID with 0xFF, so a last byte FF is lost.
        problems.push_back("UID " + quoted(uid) + " ends in the byte FF, which the handle cannot keep");
    }
    if (auto bad = std::find_if_not(pin.begin(), pin.end(), is_digit); bad != pin.end()) {
        problems.push_back("PIN is not decimal digits (character '" + std::string(1, *bad) + "' at position " +
                           std::to_string(bad - pin.begin() + 1) + ")");
    } else if (pin.size() > MAX_PIN_DIGITS) {
        problems.push_back("PIN has " + std::to_string(pin.size()) + " digits (at most " +
                           std::to_string(MAX_PIN_DIGITS) + ")");
    }
    if (problems.empty() && index.empty() && uid.empty() && pin.empty()) {
        problems.push_back("neither an index nor a UID nor a PIN");
    }
    if (problems.empty()) {
        out.uid = uid;
        out.pin = pin;
        return std::nullopt;
    }
    std::string text = problems.front();
    for (std::size_t i = 1; i < problems.size(); ++i) text += "; " + problems[i];
    return text;
}

// A header line names its columns: no digit in its first field.
bool is_header(const std::vector<std::string>& fields) {
    return !fields.front().empty() && std::none_of(fields.front().begin(), fields.front().end(), is_digit);
}

bool entry_is_free(const MemoryImage& image, std::size_t index0) {
    const std::size_t at = user_entry_offset(index0);
    if (at + ENTRY_SIZE > image.size()) return false;
    return std::all_of(image.begin() + static_cast<std::ptrdiff_t>(at),
                       image.begin() + static_cast<std::ptrdiff_t>(at + ENTRY_SIZE),
                       [](std::uint8_t b) { return b == ERASED_BYTE; });
}

}  // namespace

Expected<std::vector<UserLine>, std::vector<LineError>> parse_users_csv(std::string_view text) {
    // A byte-order mark from a spreadsheet is no part of the first field.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    std::vector<UserLine> lines;
    std::vector<LineError> errors;
    std::map<std::size_t, std::size_t> line_of_index;
    std::size_t number = 0;
    bool first_content = true;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        if (trim(raw).empty()) continue;

        auto fields = split_fields(raw);
        const bool first = first_content;
        first_content = false;
        if (first && is_header(fields)) continue;

        UserLine line;
        line.line = number;
        if (auto problem = check_fields(fields, line)) {
            errors.push_back({number, *problem});
            continue;
        }
        if (line.index) {
            auto [it, added] = line_of_index.emplace(*line.index, number);
            if (!added) {
                errors.push_back({number, "entry " + std::to_string(*line.index) + " is already set by line " +
                                              std::to_string(it->second)});
                continue;
            }
        }
        lines.push_back(std::move(line));
    }
    if (!errors.empty()) return unexpected(std::move(errors));
    return lines;
}

Expected<std::vector<std::size_t>, std::vector<LineError>> apply_user_lines(MemoryImage& image,
                                                                             std::vector<UserLine> lines) {
    if (image.size() < JOURNAL_OFFSET) image.resize(JOURNAL_OFFSET, ERASED_BYTE);
    std::vector<bool> taken(USER_ENTRY_COUNT, false);
    for (const auto& line : lines)
        if (line.index) taken[*line.index - 1] = true;

    std::vector<LineError> errors;
    std::size_t next = 0;
    for (auto& line : lines) {
        if (line.index) continue;
        while (next < USER_ENTRY_COUNT && (taken[next] || !entry_is_free(image, next))) ++next;
        if (next == USER_ENTRY_COUNT) {
            errors.push_back({line.line, "no free entry left in the user table"});
            continue;
        }
        taken[next] = true;
        line.index = next + 1;
    }
    if (!errors.empty()) return unexpected(std::move(errors));

    std::vector<std::size_t> written;
    for (const auto& line : lines) {
        apply_card_edit(image, *line.index - 1, true, line.uid);
        apply_card_edit(image, *line.index - 1, false, line.pin);
        written.push_back(*line.index);
    }
    return written;
}

std::vector<UserRow> user_rows(const MemoryImage& image) {
    std::vector<UserRow> rows;
    for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
        const std::size_t at = user_entry_offset(i);
        if (at + ENTRY_SIZE > image.size()) break;
        if (entry_is_free(image, i)) continue;
        UserRow row;
        row.index = i + 1;
        auto decoded = decode_card_entry(std::span<const std::uint8_t>(image.data() + at, ENTRY_SIZE));
        if (decoded) {
            row.uid = decoded->first;
            row.pin = decoded->second;
        } else {
            row.error = decoded.error();
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string users_csv_text(const std::vector<UserRow>& rows) {
    std::string text = "index,uid,pin\n";
    for (const auto& row : rows) {
        if (row.error) continue;
        text += std::to_string(row.index) + "," + row.uid + "," + row.pin + "\n";
    }
    return text;
}

}  // namespace kp2::cli
