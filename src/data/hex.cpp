/*
 * Converts between bytes and hexadecimal digits by splitting each byte into its two four-bit
 * halves. The writers look each half up in a digit table, and the decoder goes back through
 * hex_value. Decoding checks the whole text before building a result, so a failure gives an error
 * text and no partial bytes.
 */
#include "data/hex.hpp"

namespace kp2 {

namespace {

constexpr char LOWER_DIGITS[] = "0123456789abcdef";
constexpr char UPPER_DIGITS[] = "0123456789ABCDEF";

// Gives 0 to 15 for a digit of either case and -1 for other characters, which hex_decode takes as
// the sign of bad input.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text.push_back(LOWER_DIGITS[b >> 4]);
        text.push_back(LOWER_DIGITS[b & 0x0F]);
    }
    return text;
}

std::string hex_byte_upper(std::uint8_t byte) {
    return {UPPER_DIGITS[byte >> 4], UPPER_DIGITS[byte & 0x0F]};
}

std::string hex_byte_upper_short(std::uint8_t byte) {
    if (byte < 0x10) return std::string(1, UPPER_DIGITS[byte]);
    return hex_byte_upper(byte);
}

std::string hex_address(std::size_t address) {
    std::string text = "0x";
    // Shifts 12, 8, 4 and 0 take the digits from the high end down: 0x01A0 gives 0, 1, A, 0.
    for (int shift = 12; shift >= 0; shift -= 4) text += UPPER_DIGITS[(address >> shift) & 0xF];
    return text;
}

// Characters are checked before the length, so a text failing both reports the character.
// Positions count from 0, and empty text decodes to no bytes. "4f" gives 4 * 16 + 15 = 79.
Expected<Bytes, std::string> hex_decode(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hex_value(text[i]) < 0) {
            return unexpected("Invalid character '" + std::string(1, text[i]) + "' at position " +
                              std::to_string(i));
        }
    }
    if (text.size() % 2 != 0) {
        return unexpected("Odd number of digits: " + std::to_string(text.size()));
    }
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(hex_value(text[i]) * 16 + hex_value(text[i + 1])));
    }
    return bytes;
}

}  // namespace kp2
