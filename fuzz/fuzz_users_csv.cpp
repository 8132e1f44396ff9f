// A users CSV for `kp2ctl users import`, imported onto a handle that holds a
// few users already. The first input byte chooses --allow-duplicates; the
// rest is the file.
//  - every line that parses is a good line: an index 1 to 255 or none, a
//    UID of whole hexadecimal bytes not ending in FF, a PIN of digits;
//  - an import that fails changes nothing; one that succeeds writes each
//    line's UID and PIN into the entry it names and changes no other entry;
//    without --allow-duplicates no line puts a card into an entry that did
//    not hold it while another entry holds it too (a card the handle held in
//    two entries may stay so);
//  - importing the same file again changes nothing;
//  - the users CSV of the result imports into a blank image to the same
//    entries, and onto the result itself without --allow-duplicates to no
//    change;
//  - the message helpers (is_text, quoted_character, character_position)
//    agree with a plain UTF-8 reading.

#include <algorithm>
#include <map>

#include "cli/users_csv.hpp"
#include "data/users.hpp"
#include "data/hex.hpp"
#include "fuzz_support.hpp"

using namespace kp2;

namespace {

bool is_digits(const std::string& s, bool hex) {
    return std::all_of(s.begin(), s.end(), [hex](char c) {
        return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    });
}

void check_text_helpers(std::string_view text) {
    bool valid = true;
    std::size_t position = 1;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = fuzz::utf8_length(text, at);
        if (n == 0 || text[at] == '\0') valid = false;
        // Each position counts from the start: the first 64 and then every 61st.
        if (position <= 64 || position % 61 == 0)
            FUZZ_CHECK(cli::character_position(text, at) == position, "character position of byte %zu", at);
        const std::string quoted = cli::quoted_character(text, at);
        if (n == 0 || static_cast<unsigned char>(text[at]) < 0x20) {
            FUZZ_CHECK(quoted.size() == 4 && quoted.starts_with("\\x"), "byte %zu not escaped", at);
        } else {
            FUZZ_CHECK(quoted == text.substr(at, n), "character at %zu quoted as another", at);
        }
        at += n == 0 ? 1 : n;
        ++position;
    }
    FUZZ_CHECK(cli::is_text(text) == valid, "is_text says %d", cli::is_text(text));
}

MemoryImage held_image() {
    MemoryImage image = blank_image();
    apply_user_edit(image, 0, UserField::Card, "04a1b2c3");
    apply_user_edit(image, 0, UserField::Pin, "1234");
    apply_user_edit(image, 2, UserField::Card, "0a0b");
    apply_user_edit(image, 3, UserField::Card, "0a0b");  // a card the handle holds twice
    apply_user_edit(image, 5, UserField::Pin, "99");
    // An entry that does not decode: a card, and a PIN byte that is no digit.
    apply_user_edit(image, 9, UserField::Card, "0a0b0c");
    image[user_entry_offset(9) + UserEntry::PIN_OFFSET] = 0x0C;
    image.resize(JOURNAL_OFFSET + 32, 0x11);
    return image;
}

bool entry_equal(const MemoryImage& a, const MemoryImage& b, std::size_t i) {
    const auto at = static_cast<std::ptrdiff_t>(user_entry_offset(i));
    return std::equal(a.begin() + at, a.begin() + at + static_cast<std::ptrdiff_t>(ENTRY_SIZE), b.begin() + at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16384) return -1;
    fuzz::Input in(data, size);
    const bool allow_duplicates = in.byte() & 1;
    const std::string text = in.rest_text();
    check_text_helpers(text);

    auto lines = cli::parse_users_csv(text);
    if (!lines) {
        std::size_t previous = 0;
        for (const auto& e : lines.error()) {
            FUZZ_CHECK(e.line > previous && !e.message.empty(), "errors out of line order or without a message");
            previous = e.line;
        }
        return 0;
    }
    std::map<std::size_t, std::size_t> line_of_index;
    for (const auto& line : *lines) {
        FUZZ_CHECK(!line.index || (*line.index >= 1 && *line.index <= USER_ENTRY_COUNT), "index %zu",
                   line.index.value_or(0));
        if (line.index) FUZZ_CHECK(line_of_index.emplace(*line.index, line.line).second, "entry named twice");
        FUZZ_CHECK(is_digits(line.uid, true) && line.uid.size() % 2 == 0 && line.uid.size() <= cli::MAX_UID_DIGITS,
                   "UID \"%s\" taken", line.uid.c_str());
        FUZZ_CHECK(line.uid.empty() || fuzz::lower(line.uid.substr(line.uid.size() - 2)) != "ff", "UID ending in FF");
        FUZZ_CHECK(is_digits(line.pin, false) && line.pin.size() <= cli::MAX_PIN_DIGITS, "PIN taken");
        FUZZ_CHECK(line.index || !line.uid.empty() || !line.pin.empty(), "an empty line taken");
    }

    static const MemoryImage held = held_image();
    MemoryImage image = held;
    auto written = cli::apply_user_lines(image, *lines, allow_duplicates);
    if (!written) {
        FUZZ_CHECK(image == held, "a failed import changed the image");
        return 0;
    }
    FUZZ_CHECK(written->size() == lines->size(), "%zu entries written for %zu lines", written->size(), lines->size());
    std::vector<bool> touched(USER_ENTRY_COUNT, false);
    for (std::size_t k = 0; k < lines->size(); ++k) {
        const auto& line = (*lines)[k];
        const std::size_t entry = (*written)[k];
        FUZZ_CHECK(entry >= 1 && entry <= USER_ENTRY_COUNT && !touched[entry - 1], "entry %zu written twice", entry);
        FUZZ_CHECK(!line.index || *line.index == entry, "line %zu went to entry %zu", line.line, entry);
        touched[entry - 1] = true;
        auto decoded = decode_user_entry(std::span<const std::uint8_t>(image.data() + user_entry_offset(entry - 1),
                                                                       ENTRY_SIZE));
        FUZZ_CHECK(decoded && decoded->first == fuzz::lower(line.uid) && decoded->second == line.pin,
                   "entry %zu does not hold line %zu", entry, line.line);
    }
    for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
        if (!touched[i]) FUZZ_CHECK(entry_equal(image, held, i), "entry %zu changed by no line", i + 1);
    }
    FUZZ_CHECK(std::equal(image.begin(), image.begin() + USER_TABLE_OFFSET, held.begin()) &&
                   std::equal(image.begin() + JOURNAL_OFFSET, image.end(), held.begin() + JOURNAL_OFFSET),
               "import changed the settings or the journal");
    if (!allow_duplicates) {
        // A card is its UID bytes, whether or not the entry's PIN decodes.
        const auto card_at = [](const MemoryImage& m, std::size_t i) {
            return hex_lower(trim_erased(std::span<const std::uint8_t>(m.data() + user_entry_offset(i),
                                                                       UserEntry::UID_SIZE)));
        };
        std::map<std::string, std::vector<std::size_t>> entries_of_card;
        for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
            const std::string card = card_at(image, i);
            if (!card.empty()) entries_of_card[card].push_back(i);
        }
        for (const auto& [card, entries] : entries_of_card) {
            if (entries.size() < 2) continue;
            for (std::size_t i : entries) {
                FUZZ_CHECK(!touched[i] || card_at(held, i) == card, "card %s put into entry %zu beside entry %zu",
                           card.c_str(), i + 1, entries.front() == i ? entries.back() + 1 : entries.front() + 1);
            }
        }
    }

    // Importing the file a second time changes nothing.
    MemoryImage twice = image;
    auto again = cli::apply_user_lines(twice, *lines, allow_duplicates);
    FUZZ_CHECK(again.has_value(), "the second import fails: %s", again.error().front().message.c_str());
    FUZZ_CHECK(twice == image, "the second import changes the image");

    // What the command exports imports to the same entries.
    const std::string csv = cli::users_csv_text(cli::user_rows(image));
    auto exported = cli::parse_users_csv(csv);
    FUZZ_CHECK(exported.has_value(), "exported CSV does not parse: %s", exported.error().front().message.c_str());
    MemoryImage blank = blank_image();
    auto imported = cli::apply_user_lines(blank, *exported, true);
    FUZZ_CHECK(imported.has_value(), "exported CSV does not import");
    for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
        const bool decodes =
            decode_user_entry(std::span<const std::uint8_t>(image.data() + user_entry_offset(i), ENTRY_SIZE))
                .has_value();
        if (decodes) FUZZ_CHECK(entry_equal(blank, image, i), "entry %zu changed through the exported CSV", i + 1);
    }
    // ... and onto the table it came from, with the duplicate check on.
    MemoryImage back = image;
    auto same = cli::apply_user_lines(back, *exported, false);
    FUZZ_CHECK(same.has_value(), "the export does not import back: %s", same.error().front().message.c_str());
    FUZZ_CHECK(back == image, "the export imports back to a change");
    return 0;
}
