/*
 * Decides where UTF-8 characters begin and end by decoding each one and checking its value;
 * is_text walks a whole text by these lengths.
 */
#include "data/utf8.hpp"

#include <cstdint>

namespace kp2 {

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    // Where char is signed, bytes from 0x80 up would be negative and pass the ASCII test below
    // without this cast.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) return 1;
    // The sequence's length, the value bits of its lead byte, and the least
    // value that needs this many bytes.
    std::size_t length = 0;
    std::uint32_t value = 0, least = 0;
    if ((lead & 0xE0) == 0xC0) length = 2, value = lead & 0x1Fu, least = 0x80;
    else if ((lead & 0xF0) == 0xE0) length = 3, value = lead & 0x0Fu, least = 0x800;
    else if ((lead & 0xF8) == 0xF0) length = 4, value = lead & 0x07u, least = 0x10000;
    else return 0;
    if (length > text.size() - at) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const std::uint8_t next = byte(at + k);
        if ((next & 0xC0) != 0x80) return 0;
        value = (value << 6) | (next & 0x3Fu);
    }
    // C3 A9 gives (3 << 6) | 0x29 = 0xE9 and passes; C0 80 gives 0, below the least value 0x80 for
    // two bytes, and is refused.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return length;
}

bool is_text(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        // NUL counts as a character of length 1 in utf8_sequence_length, so it has to be refused
        // separately.
        if (bytes[i] == '\0') return false;
        const std::size_t n = utf8_sequence_length(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace kp2
