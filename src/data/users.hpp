#pragma once
// User entries: the 255 slots of the user table and the users file.
//
// One entry is 16 bytes:
//   [0, 10)   card UID, 1 to 10 bytes from byte 0 on, the rest 0xFF
//   [10, 16)  PIN, one digit value (0 to 9) per byte from byte 10 on, the rest 0xFF
// An erased slot (sixteen 0xFF) is an empty entry. The UID is shown as
// lower-case hexadecimal, the PIN as decimal digits. Trailing 0xFF bytes are
// filling, so a UID cannot end in the byte 0xFF.
//
// The users file is the user table byte for byte: 4080 bytes, entry 0 first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "data/memory_image.hpp"
#include "data/result.hpp"

namespace kp2 {

struct UserEntry {
    static constexpr std::size_t UID_OFFSET = 0;
    static constexpr std::size_t UID_SIZE = 10;
    static constexpr std::size_t PIN_OFFSET = PIN_OFFSET_IN_ENTRY;
    static constexpr std::size_t PIN_SIZE = 6;

    std::array<std::uint8_t, UID_SIZE> uid{};
    std::array<std::uint8_t, PIN_SIZE> pin{};
};

static_assert(UserEntry::PIN_OFFSET + UserEntry::PIN_SIZE == ENTRY_SIZE);

// The sequence without its trailing 0xFF bytes (all of them).
Bytes trim_erased(std::span<const std::uint8_t> bytes);

// (UID text, PIN text) of one 16-byte entry, or an error text.
Expected<std::pair<std::string, std::string>, std::string> decode_user_entry(
    std::span<const std::uint8_t> entry);

// The ten UID bytes for a hexadecimal text (either case; an odd-length text
// gets an 'f' appended), filled with 0xFF. Empty text clears the UID.
Expected<std::array<std::uint8_t, UserEntry::UID_SIZE>, std::string> encode_uid(std::string_view text);

// Whether the handle keeps a typed UID text as typed: false when its last
// byte (after the 'f' an odd length gets) is FF, which reads back as
// filling, so the entry would show another card. Texts the encoder rejects
// count as held (they change nothing).
bool uid_held_as_typed(std::string_view text);

// The six PIN bytes for a text of up to six decimal digits, filled with 0xFF.
// Empty text clears the PIN.
Expected<std::array<std::uint8_t, UserEntry::PIN_SIZE>, std::string> encode_pin(std::string_view text);

// The two fields of an entry.
enum class UserField { Card, Pin };

// Writes the encoded card UID or PIN of entry `index` into the image.
// Only the addressed field changes, and only bytes that lie both inside the
// image and inside the user table are written. Text the encoder rejects
// leaves the image unchanged.
void apply_user_edit(MemoryImage& image, std::size_t index, UserField field, std::string_view text);

// The content of a users file: image bytes 16 to 4095.
Bytes export_users(const MemoryImage& image);

// Replaces the user table with the file's bytes when the file holds exactly
// 4080 bytes and returns true; otherwise returns false and leaves the image
// unchanged.
[[nodiscard]] bool import_users(MemoryImage& image, std::span<const std::uint8_t> file);

}  // namespace kp2
