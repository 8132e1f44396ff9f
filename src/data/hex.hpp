#pragma once
// Hexadecimal text for the records in the image: UIDs are shown and typed as
// hexadecimal, the journal shows clock and payload bytes in hexadecimal.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "data/memory_image.hpp"
#include "data/result.hpp"

namespace kp2 {

// Two lower-case digits per byte, high half first, no separators.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Two upper-case digits, with a leading zero.
std::string hex_byte_upper(std::uint8_t byte);

// Upper-case digits without a leading zero ("4", "A1", "0").
std::string hex_byte_upper_short(std::uint8_t byte);

// A memory address as "0x" and four upper-case digits: "0x01A0".
std::string hex_address(std::size_t address);

// Two characters per byte, high half first, digits of either case. The text
// must have an even length; any other character is an error naming it and
// its position.
Expected<Bytes, std::string> hex_decode(std::string_view text);

}  // namespace kp2
