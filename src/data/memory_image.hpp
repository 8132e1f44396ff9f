#pragma once
// The handle's memory as the program holds it: byte i is the handle's byte at
// address i, from address 0 up to where the last read stopped.
//
//   [0, 16)        settings
//   [16, 4096)     user table, 255 entries of 16 bytes
//   [4096, size)   event journal, 16-byte records
//
// The settings bytes:
//
//   byte 0      operating mode   code into list 0
//   byte 1      keypad format    code into list 1
//   byte 2      reader format    code into list 2
//   byte 3      access mode      code into list 3
//   bytes 4-7   reserved, written back by an upload
//   bytes 8-9   the handle's own, never written to it
//   bytes 10-15 administrator PIN, one digit value (0 to 9) per byte
//
// Settings and users, the first 4096 bytes, are the configuration area: the
// only part written back to the handle. Erased memory is 0xFF. The image is
// never shorter than 4096 bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kp2 {

using Bytes = std::vector<std::uint8_t>;
using MemoryImage = Bytes;

inline constexpr std::size_t SETTINGS_SIZE = 16;
inline constexpr std::size_t USER_TABLE_OFFSET = 16;
inline constexpr std::size_t USER_TABLE_SIZE = 4080;
inline constexpr std::size_t ENTRY_SIZE = 16;
inline constexpr std::size_t USER_ENTRY_COUNT = 255;
inline constexpr std::size_t JOURNAL_OFFSET = 4096;
inline constexpr std::size_t MEMORY_SIZE = 32768;
inline constexpr std::uint8_t ERASED_BYTE = 0xFF;
inline constexpr std::size_t CONFIG_AREA_SIZE = JOURNAL_OFFSET;

inline constexpr std::size_t OPERATING_MODE_BYTE = 0;
inline constexpr std::size_t KEYPAD_FORMAT_BYTE = 1;
inline constexpr std::size_t READER_FORMAT_BYTE = 2;
inline constexpr std::size_t ACCESS_MODE_BYTE = 3;
inline constexpr std::size_t RESERVED_OFFSET = 4;
inline constexpr std::size_t RESERVED_SIZE = 4;
inline constexpr std::size_t HANDLE_OWN_OFFSET = 8;
inline constexpr std::size_t HANDLE_OWN_SIZE = 2;
inline constexpr std::size_t ADMIN_PIN_OFFSET = 10;
inline constexpr std::size_t ADMIN_PIN_SIZE = 6;
// In the settings and in every user entry alike, the PIN digits are the last
// six of the sixteen bytes.
inline constexpr std::size_t PIN_OFFSET_IN_ENTRY = 10;

static_assert(USER_TABLE_OFFSET + USER_TABLE_SIZE == JOURNAL_OFFSET);
static_assert(USER_ENTRY_COUNT * ENTRY_SIZE == USER_TABLE_SIZE);
static_assert(SETTINGS_SIZE == ENTRY_SIZE && ADMIN_PIN_OFFSET == PIN_OFFSET_IN_ENTRY);
static_assert(ADMIN_PIN_OFFSET + ADMIN_PIN_SIZE == SETTINGS_SIZE);
static_assert(HANDLE_OWN_OFFSET + HANDLE_OWN_SIZE == ADMIN_PIN_OFFSET);

// Whether the handle keeps byte `address` of the configuration area as its
// own: an upload never writes it and never compares it.
constexpr bool is_handle_own_byte(std::size_t address) {
    return address >= HANDLE_OWN_OFFSET && address < HANDLE_OWN_OFFSET + HANDLE_OWN_SIZE;
}

// Whether byte `address` is a PIN digit: bytes 10 to 15 of the settings and
// of every user entry.
constexpr bool is_pin_byte(std::size_t address) {
    return address < CONFIG_AREA_SIZE && address % ENTRY_SIZE >= PIN_OFFSET_IN_ENTRY;
}

// The start-up image: sixteen 0x00 settings bytes, then an erased user table.
MemoryImage blank_image();

// Offset of user entry i inside the image.
constexpr std::size_t user_entry_offset(std::size_t i) { return USER_TABLE_OFFSET + ENTRY_SIZE * i; }

}  // namespace kp2
