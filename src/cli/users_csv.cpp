#include "cli/users_csv.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <map>

#include "data/users.hpp"
#include "data/hex.hpp"

namespace kp2::cli {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first problem of a line's fields, or nothing when the line is good.
std::optional<std::string> check_fields(const std::vector<std::string>& f, UserLine& out) {
    // A line with only an index clears that entry.
    if (f.size() != 3 && !(f.size() == 1 && !f[0].empty())) {
        return "expected 3 fields (index, UID, PIN), found " + std::to_string(f.size());
    }
    static const std::string none;
    const std::string& index = f[0];
    const std::string& uid = f.size() == 3 ? f[1] : none;
    const std::string& pin = f.size() == 3 ? f[2] : none;
    std::vector<std::string> problems;

    if (!index.empty()) {
        if (index.size() > 3 || !std::all_of(index.begin(), index.end(), is_digit)) {
            problems.push_back("index " + quoted_field(index) + " is not a number from 1 to " +
                               std::to_string(USER_ENTRY_COUNT));
        } else {
            std::size_t n = std::stoul(index);
            if (n < 1 || n > USER_ENTRY_COUNT)
                problems.push_back("index " + index + " is not from 1 to " + std::to_string(USER_ENTRY_COUNT));
            else
                out.index = n;
        }
    }
    if (auto problem = uid_problem(uid)) problems.push_back(*problem);
    if (auto problem = pin_problem(pin)) problems.push_back(*problem);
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

std::string lower(std::string_view text) { return ascii_lower(text); }

// The field positions of index, uid and pin.
using Columns = std::array<std::size_t, 3>;
constexpr Columns USUAL_COLUMNS = {0, 1, 2};

// A header line names the three columns, in any case and any order.
std::optional<Columns> header_columns(const std::vector<std::string>& fields) {
    if (fields.size() != 3) return std::nullopt;
    static const char* const NAMES[] = {"index", "uid", "pin"};
    Columns columns{};
    for (std::size_t c = 0; c < 3; ++c) {
        std::size_t found = 0, at = 0;
        for (std::size_t f = 0; f < 3; ++f) {
            if (lower(fields[f]) == NAMES[c]) {
                ++found;
                at = f;
            }
        }
        if (found != 1) return std::nullopt;
        columns[c] = at;
    }
    return columns;
}

bool has_digit(const std::vector<std::string>& fields) {
    return std::any_of(fields.begin(), fields.end(),
                       [](const std::string& f) { return std::any_of(f.begin(), f.end(), is_digit); });
}

bool entry_is_free(const MemoryImage& image, std::size_t index0) {
    const std::size_t at = user_entry_offset(index0);
    if (at + ENTRY_SIZE > image.size()) return false;
    return std::all_of(image.begin() + static_cast<std::ptrdiff_t>(at),
                       image.begin() + static_cast<std::ptrdiff_t>(at + ENTRY_SIZE),
                       [](std::uint8_t b) { return b == ERASED_BYTE; });
}

}  // namespace

Expected<std::vector<UserLine>, std::vector<LineError>> parse_users_csv(std::string_view text,
                                                                        CsvSeparator separators) {
    std::vector<UserLine> lines;
    std::vector<LineError> errors;
    std::map<std::size_t, std::size_t> line_of_index;
    bool first_content = true;
    Columns columns = USUAL_COLUMNS;
    for (auto& [number, fields, unreadable, separator] : csv_lines(text, separators)) {
        const bool first = first_content;
        first_content = false;
        if (unreadable) {
            errors.push_back({number, csv_problem_text(*unreadable, separator)});
            continue;
        }
        if (first) {
            if (auto named = header_columns(fields)) {
                columns = *named;
                continue;
            }
        }
        std::vector<std::string> ordered = fields;
        if (fields.size() == 3) {
            for (std::size_t c = 0; c < 3; ++c) ordered[c] = fields[columns[c]];
        }

        UserLine line;
        line.line = number;
        std::optional<std::string> problem;
        if (fields.size() == 1 && columns != USUAL_COLUMNS) {
            // A lone field is an index only where the index comes first.
            problem = "expected 3 fields (the columns of the header), found 1";
        } else {
            problem = check_fields(ordered, line);
        }
        if (problem) {
            if (first && !has_digit(fields)) {
                problem = "the first line is neither a user nor a header naming the columns index, uid and pin (in "
                          "any order)";
            }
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

namespace {

// The UID and PIN texts of entry i, or nothing when it does not decode.
std::optional<std::pair<std::string, std::string>> entry_texts(const MemoryImage& image, std::size_t i) {
    auto decoded = decode_user_entry(std::span<const std::uint8_t>(image.data() + user_entry_offset(i), ENTRY_SIZE));
    if (!decoded) return std::nullopt;
    return *decoded;
}

// The card UID text of entry i, whether or not its PIN decodes: a damaged
// PIN does not take the card out of the handle.
std::string card_of(const MemoryImage& image, std::size_t i) {
    return hex_lower(trim_erased(std::span<const std::uint8_t>(image.data() + user_entry_offset(i), UserEntry::UID_SIZE)));
}

}  // namespace

Expected<std::vector<std::size_t>, std::vector<LineError>> apply_user_lines(MemoryImage& image,
                                                                             std::vector<UserLine> lines,
                                                                             bool allow_duplicates) {
    MemoryImage result = image;
    if (result.size() < JOURNAL_OFFSET) result.resize(JOURNAL_OFFSET, ERASED_BYTE);
    std::vector<bool> taken(USER_ENTRY_COUNT, false);
    for (const auto& line : lines)
        if (line.index) taken[*line.index - 1] = true;

    // An entry the handle holds with this card (or, without a card, with
    // this PIN), so that importing a file twice changes nothing; `exact`
    // asks for the card and the PIN both.
    const auto holding = [&](const UserLine& line, bool exact) -> std::optional<std::size_t> {
        if (line.uid.empty() && line.pin.empty()) return std::nullopt;
        for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
            if (taken[i] || entry_is_free(result, i)) continue;
            if (!line.uid.empty() && !exact) {
                if (card_of(result, i) == lower(line.uid)) return i;
                continue;
            }
            auto texts = entry_texts(result, i);
            if (texts && texts->first == lower(line.uid) && texts->second == line.pin) return i;
        }
        return std::nullopt;
    };

    // First the entries that hold a line's card and PIN exactly, then those
    // that hold its card: a card kept twice (--allow-duplicates) with two
    // PINs goes back to the same two entries, not crosswise.
    for (auto& line : lines) {
        if (line.index) continue;
        if (auto held = holding(line, true)) {
            taken[*held] = true;
            line.index = *held + 1;
        }
    }

    std::vector<LineError> errors;
    std::size_t next = 0;
    for (auto& line : lines) {
        if (line.index) continue;
        if (auto held = holding(line, false)) {
            taken[*held] = true;
            line.index = *held + 1;
            continue;
        }
        while (next < USER_ENTRY_COUNT && (taken[next] || !entry_is_free(result, next))) ++next;
        if (next == USER_ENTRY_COUNT) {
            errors.push_back({line.line, "no free entry left in the user table"});
            continue;
        }
        taken[next] = true;
        line.index = next + 1;
    }
    if (!errors.empty()) return unexpected(std::move(errors));

    const MemoryImage before = result;
    std::vector<std::size_t> written;
    std::map<std::size_t, const UserLine*> line_of_entry;
    for (const auto& line : lines) {
        apply_user_edit(result, *line.index - 1, UserField::Card, line.uid);
        apply_user_edit(result, *line.index - 1, UserField::Pin, line.pin);
        written.push_back(*line.index);
        line_of_entry[*line.index - 1] = &line;
    }

    // One card, one entry: a line that puts a card into an entry that did
    // not hold it, while another entry of the result holds it too. A card
    // the handle already holds twice stays so (an export imports back to no
    // change).
    if (!allow_duplicates) {
        const auto puts_new_card = [&](const UserLine& line) {
            return !line.uid.empty() && card_of(before, *line.index - 1) != lower(line.uid);
        };
        for (const auto& line : lines) {
            if (!puts_new_card(line)) continue;
            const std::string uid = lower(line.uid);
            const std::size_t own = *line.index - 1;
            for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
                if (i == own || entry_is_free(result, i) || card_of(result, i) != uid) continue;
                auto other = line_of_entry.find(i);
                if (other == line_of_entry.end()) {
                    errors.push_back({line.line, "card UID " + uid + " is already on the handle in entry " +
                                                     std::to_string(i + 1) + " (--allow-duplicates keeps both)"});
                } else if (!puts_new_card(*other->second) || other->second->line < line.line) {
                    // Two new places of one card are told once, at the later line.
                    errors.push_back({line.line, "card UID " + uid + " is also on line " +
                                                     std::to_string(other->second->line) + " (entry " +
                                                     std::to_string(i + 1) + "; --allow-duplicates keeps both)"});
                }
            }
        }
        std::stable_sort(errors.begin(), errors.end(),
                  [](const LineError& a, const LineError& b) { return a.line < b.line; });
    }
    if (!errors.empty()) return unexpected(std::move(errors));
    image = std::move(result);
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
        auto decoded = decode_user_entry(std::span<const std::uint8_t>(image.data() + at, ENTRY_SIZE));
        if (decoded) {
            row.uid = decoded->first;
            row.pin = decoded->second;
        } else {
            row.error = decoded.error();
        }
        row.bytes.assign(image.begin() + static_cast<std::ptrdiff_t>(at),
                         image.begin() + static_cast<std::ptrdiff_t>(at + ENTRY_SIZE));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string users_csv_text(const std::vector<UserRow>& rows) {
    std::string text = "index,uid,pin\n";
    for (const auto& row : rows) {
        if (row.error) {
            text += "# entry " + std::to_string(row.index) + ": does not decode, bytes " + hex_lower(row.bytes) + "\n";
            continue;
        }
        text += std::to_string(row.index) + "," + row.uid + "," + row.pin + "\n";
    }
    return text;
}

}  // namespace kp2::cli
