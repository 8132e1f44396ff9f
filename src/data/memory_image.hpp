#pragma once
// The handle's memory as the program holds it: byte i is the handle's byte at
// address i, from address 0 up to where the last read stopped.
//
//   [0, 16)        settings
//   [16, 4096)     user table, 255 entries of 16 bytes
//   [4096, size)   event journal, 16-byte records
//
// Erased memory is 0xFF. The image is never shorter than 4096 bytes.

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

static_assert(USER_TABLE_OFFSET + USER_TABLE_SIZE == JOURNAL_OFFSET);
static_assert(USER_ENTRY_COUNT * ENTRY_SIZE == USER_TABLE_SIZE);

// The start-up image: sixteen 0x00 settings bytes, then an erased user table.
MemoryImage blank_image();

// Offset of user entry i inside the image.
constexpr std::size_t user_entry_offset(std::size_t i) { return USER_TABLE_OFFSET + ENTRY_SIZE * i; }

}  // namespace kp2
