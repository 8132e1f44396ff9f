// A card UID or PIN as typed into the users table (or read from a file),
// edited into an entry. The first input byte picks the field (bit 0: UID),
// the second the entry (0 to 255, 255 being past the table); the rest is the
// typed text.
//  - hex_decode takes exactly the texts of an even number of hexadecimal
//    digits, two digits per byte;
//  - a UID the encoder takes decodes back to the typed digits (lower case,
//    'f' after an odd count) unless its last byte is FF, and
//    uid_held_as_typed tells which; a PIN it takes decodes back as typed;
//  - an edit changes only its own field of its own entry, and only with a
//    text the encoder takes.

#include <algorithm>

#include "data/users.hpp"
#include "data/hex.hpp"
#include "fuzz_support.hpp"

using namespace kp2;

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return -1;
    fuzz::Input in(data, size);
    const bool uid_field = in.byte() & 1;
    const std::size_t index = in.byte();
    const std::string text = in.rest_text();

    const bool hex_text = std::all_of(text.begin(), text.end(), hex_digit);
    auto decoded = hex_decode(text);
    FUZZ_CHECK(decoded.has_value() == (hex_text && text.size() % 2 == 0), "hex_decode of a %zu-byte text",
               text.size());
    if (decoded) FUZZ_CHECK(hex_lower(*decoded) == fuzz::lower(text), "hex text does not come back");

    auto uid = encode_uid(text);
    FUZZ_CHECK(uid.has_value() == (hex_text && (text.size() + 1) / 2 <= UserEntry::UID_SIZE), "UID encoder");
    if (uid) {
        const std::string typed = fuzz::lower(text) + (text.size() % 2 ? "f" : "");
        const std::string shown = hex_lower(trim_erased(*uid));
        const bool held = shown == typed;
        FUZZ_CHECK(held || typed.ends_with("ff"), "UID \"%s\" shows as \"%s\"", typed.c_str(), shown.c_str());
        FUZZ_CHECK(uid_held_as_typed(text) == held, "uid_held_as_typed(\"%s\")", text.c_str());
    } else {
        FUZZ_CHECK(uid_held_as_typed(text), "a refused UID counts as held");
    }
    auto pin = encode_pin(text);
    const bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    FUZZ_CHECK(pin.has_value() == (digits && text.size() <= UserEntry::PIN_SIZE), "PIN encoder");

    MemoryImage image = blank_image();
    image.resize(JOURNAL_OFFSET + ENTRY_SIZE, 0x33);
    for (std::size_t i = 0; i < USER_TABLE_SIZE; i += 3) image[USER_TABLE_OFFSET + i] = static_cast<std::uint8_t>(i);
    const MemoryImage before = image;
    apply_user_edit(image, index, uid_field ? UserField::Card : UserField::Pin, text);
    const bool taken = index < USER_ENTRY_COUNT && (uid_field ? uid.has_value() : pin.has_value());
    const std::size_t from = user_entry_offset(index) + (uid_field ? UserEntry::UID_OFFSET : UserEntry::PIN_OFFSET);
    const std::size_t length = uid_field ? UserEntry::UID_SIZE : UserEntry::PIN_SIZE;
    for (std::size_t a = 0; a < image.size(); ++a) {
        if (taken && a >= from && a < from + length) continue;
        FUZZ_CHECK(image[a] == before[a], "edit of entry %zu changed byte %zu", index, a);
    }
    if (!taken) return 0;
    const std::span<const std::uint8_t> field(image.data() + from, length);
    if (uid_field) {
        FUZZ_CHECK(std::equal(field.begin(), field.end(), uid->begin()), "UID field holds other bytes");
    } else {
        FUZZ_CHECK(std::equal(field.begin(), field.end(), pin->begin()), "PIN field holds other bytes");
        // With the UID erased, the entry reads back as the typed PIN.
        std::fill(image.begin() + static_cast<std::ptrdiff_t>(user_entry_offset(index)),
                  image.begin() + static_cast<std::ptrdiff_t>(user_entry_offset(index) + UserEntry::UID_SIZE),
                  ERASED_BYTE);
        auto entry = decode_user_entry(std::span<const std::uint8_t>(image.data() + user_entry_offset(index),
                                                                     ENTRY_SIZE));
        FUZZ_CHECK(entry && entry->first.empty() && entry->second == text, "PIN \"%s\" does not read back",
                   text.c_str());
    }
    return 0;
}
