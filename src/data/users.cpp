/*
 * Converts user table slots between their raw bytes and the text people read and type, and moves
 * the whole table in and out of a memory image. Decoding strips the 0xFF filling with trim_erased
 * before turning bytes into text; encoding starts from a field full of 0xFF and lays the typed
 * bytes over its front. An edit runs through an encoder first, and reaches the image only when
 * that succeeds.
 */
#include "data/users.hpp"

#include <algorithm>

#include "data/hex.hpp"

namespace kp2 {

// Only the tail is cut, so a 0xFF followed by another value stays: 04 FF 1A FF gives 04 FF 1A, and
// a sequence of nothing but 0xFF gives an empty one.
Bytes trim_erased(std::span<const std::uint8_t> bytes) {
    std::size_t end = bytes.size();
    while (end > 0 && bytes[end - 1] == ERASED_BYTE) --end;
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

Expected<std::pair<std::string, std::string>, std::string> decode_user_entry(
    std::span<const std::uint8_t> entry) {
    if (entry.size() != ENTRY_SIZE) {
        return unexpected("incorrect entry length: must be 16, got " + std::to_string(entry.size()));
    }
    std::string uid = hex_lower(trim_erased(entry.subspan(UserEntry::UID_OFFSET, UserEntry::UID_SIZE)));

    std::string pin;
    // A 0xFF between digits survives the trimming and is refused here: 01 FF 02 FF FF FF fails
    // with "Invalid PIN byte: 255". An erased field runs the loop zero times and gives an empty
    // PIN.
    for (std::uint8_t b : trim_erased(entry.subspan(UserEntry::PIN_OFFSET, UserEntry::PIN_SIZE))) {
        if (b >= 10) {
            return unexpected("Invalid PIN byte: " + std::to_string(b) + " (must be 0-9)");
        }
        pin.push_back(static_cast<char>('0' + b));
    }
    return std::pair{std::move(uid), std::move(pin)};
}

Expected<std::array<std::uint8_t, UserEntry::UID_SIZE>, std::string> encode_uid(std::string_view text) {
    std::string digits(text);
    if (digits.size() % 2 != 0) digits.push_back('f');

    auto decoded = hex_decode(digits);
    if (!decoded) return unexpected(decoded.error());
    // Must come before the copy below, which has room for UID_SIZE bytes only.
    if (decoded->size() > UserEntry::UID_SIZE) {
        return unexpected("RFID too long: " + std::to_string(decoded->size()) + " bytes (max 10)");
    }
    std::array<std::uint8_t, UserEntry::UID_SIZE> uid;
    uid.fill(ERASED_BYTE);
    std::copy(decoded->begin(), decoded->end(), uid.begin());
    return uid;
}

Expected<std::array<std::uint8_t, UserEntry::PIN_SIZE>, std::string> encode_pin(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') {
            return unexpected("Invalid PIN character: '" + std::string(1, c) + "'");
        }
    }
    if (text.size() > UserEntry::PIN_SIZE) {
        return unexpected("PIN too long: " + std::to_string(text.size()) + " digits (max 6)");
    }
    std::array<std::uint8_t, UserEntry::PIN_SIZE> pin;
    pin.fill(ERASED_BYTE);
    for (std::size_t i = 0; i < text.size(); ++i) pin[i] = static_cast<std::uint8_t>(text[i] - '0');
    return pin;
}

// Compares the byte count typed, with an odd length rounded up, to what is left after trimming.
// "abf" is encoded as AB FF: two bytes typed, one left, so the result is false.
bool uid_held_as_typed(std::string_view text) {
    auto uid = encode_uid(text);
    if (!uid) return true;
    const std::size_t typed = (text.size() + 1) / 2;
    return trim_erased(*uid).size() == typed;
}

namespace {

// Writes `field` at `offset`, dropping bytes beyond the image or the user table.
void write_inside_table(MemoryImage& image, std::size_t offset, std::span<const std::uint8_t> field) {
    // The lower of both ends counts, so a field that straddles the end of a short image is written
    // in part and the image never grows here.
    const std::size_t limit = std::min(image.size(), JOURNAL_OFFSET);
    for (std::size_t i = 0; i < field.size() && offset + i < limit; ++i) image[offset + i] = field[i];
}

}  // namespace

void apply_user_edit(MemoryImage& image, std::size_t index, UserField field, std::string_view text) {
    // Entries past the last slot would land in the journal, which is never edited.
    if (index >= USER_ENTRY_COUNT) return;
    const std::size_t entry = user_entry_offset(index);
    if (field == UserField::Card) {
        if (auto uid = encode_uid(text)) write_inside_table(image, entry + UserEntry::UID_OFFSET, *uid);
    } else {
        if (auto pin = encode_pin(text)) write_inside_table(image, entry + UserEntry::PIN_OFFSET, *pin);
    }
}

Bytes export_users(const MemoryImage& image) {
    // Memory beyond the image's end reads as erased.
    Bytes table(USER_TABLE_SIZE, ERASED_BYTE);
    // Starts from a full table of 0xFF, so the result has USER_TABLE_SIZE bytes even for an empty
    // image.
    for (std::size_t i = 0; i < USER_TABLE_SIZE && USER_TABLE_OFFSET + i < image.size(); ++i) {
        table[i] = image[USER_TABLE_OFFSET + i];
    }
    return table;
}

bool import_users(MemoryImage& image, std::span<const std::uint8_t> file) {
    if (file.size() != USER_TABLE_SIZE) return false;
    // A short image is first grown with erased bytes so that the copy has room; in a longer one,
    // the bytes from JOURNAL_OFFSET on stay as they are.
    if (image.size() < JOURNAL_OFFSET) image.resize(JOURNAL_OFFSET, ERASED_BYTE);
    std::copy(file.begin(), file.end(), image.begin() + USER_TABLE_OFFSET);
    return true;
}

}  // namespace kp2
