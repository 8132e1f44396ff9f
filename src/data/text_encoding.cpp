/*
 * Turns the bytes of a text file into UTF-8 and tells which encoding they were in. decode_text
 * first looks for a UTF-16 byte-order mark, then tries UTF-8, and last takes the bytes as
 * Windows-1251 if they look like Russian text. The order matters because the last test is only an
 * estimate from byte counts. Bytes that fit none of these give nothing instead of garbled text.
 */
#include "data/text_encoding.hpp"

#include <array>
#include <cstdint>

#include "data/utf8.hpp"

namespace kp2 {

namespace {

// The characters of the bytes 0x80 to 0xBF; 0xC0 to 0xFF are А to я
// (U+0410 to U+044F) in order. 0 marks the undefined byte.
constexpr std::array<std::uint16_t, 64> HIGH_HALF = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

// Writes one character as one to four bytes: the first byte tells the length, and each later byte
// carries six bits. U+0410 becomes D0 90. The callers combine surrogates beforehand, so none
// arrives here.
void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A Cyrillic letter of Windows-1251: А to я, Ё, ё, and the letters of the
// other Cyrillic alphabets in the upper half.
bool is_cyrillic_letter(std::uint8_t b) {
    if (b >= 0xC0) return true;
    if (b < 0x80) return false;
    const std::uint16_t c = HIGH_HALF[b - 0x80];
    // The table's 0 for the undefined byte falls outside this range and so counts as no letter.
    return c >= 0x0400 && c <= 0x04FF;
}

// Estimates whether bytes are Russian Windows-1251. Control characters other than tab, CR and LF
// rule it out. At least half of the bytes from 0x80 up must be Cyrillic letters: of four such
// bytes, two letters pass and one fails. Pure ASCII has no letters to count and gives false.
bool reads_as_russian(std::string_view bytes) {
    std::size_t high = 0, letters = 0;
    for (char ch : bytes) {
        const auto b = static_cast<std::uint8_t>(ch);
        if (b < 0x20 && b != '\t' && b != '\r' && b != '\n') return false;
        // 0x98 is the undefined byte; refusing it here means decode_text never produces a
        // replacement character for it.
        if (b == 0x7F || b == 0x98) return false;
        if (b >= 0x80) {
            ++high;
            if (is_cyrillic_letter(b)) ++letters;
        }
    }
    return letters > 0 && letters * 2 >= high;
}

// UTF-16 after its byte-order mark; nothing for an odd length, a surrogate
// without its pair or a NUL character.
std::optional<std::string> from_utf16(std::string_view bytes, bool little_endian) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    // Reads the two bytes at i and i + 1; the even length checked above keeps the second one in
    // range.
    const auto unit = [&](std::size_t i) {
        const auto a = static_cast<std::uint8_t>(bytes[i]), b = static_cast<std::uint8_t>(bytes[i + 1]);
        return static_cast<std::uint32_t>(little_endian ? a | (b << 8) : (a << 8) | b);
    };
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t c = unit(i);
        if (c == 0) return std::nullopt;
        // A valid low surrogate is consumed together with its high one below, so one met here has
        // no partner.
        if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A pair takes four bytes, i to i + 3; fewer left means the text ends inside it.
            if (i + 3 >= bytes.size()) return std::nullopt;
            const std::uint32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            // Skips the low surrogate; the loop's own step skips the high one.
            i += 2;
        }
        append_utf8(out, c);
    }
    return out;
}

}  // namespace

std::string windows1251_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        const auto b = static_cast<std::uint8_t>(ch);
        if (b < 0x80) out += ch;
        else if (b >= 0xC0) append_utf8(out, 0x0410u + (b - 0xC0u));
        else if (const std::uint16_t c = HIGH_HALF[b - 0x80]; c != 0) append_utf8(out, c);
        else append_utf8(out, 0xFFFD);
    }
    return out;
}

std::optional<DecodedText> decode_text(std::string_view bytes) {
    // The mark settles the encoding: if the rest is malformed UTF-16, the result is nothing and
    // the other encodings are not tried. FF first means little-endian.
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        auto text = from_utf16(bytes.substr(2), bytes[0] == '\xFF');
        if (!text) return std::nullopt;
        return DecodedText{std::move(*text), TextEncoding::Utf16};
    }
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    // Tried before Windows-1251, because the bytes of Russian UTF-8 text could also pass the
    // letter count there.
    if (is_text(bytes)) return DecodedText{std::string(bytes), TextEncoding::Utf8};
    if (reads_as_russian(bytes)) return DecodedText{windows1251_to_utf8(bytes), TextEncoding::Windows1251};
    return std::nullopt;
}

const char* encoding_name(TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Utf8: return "UTF-8";
        case TextEncoding::Utf16: return "UTF-16";
        case TextEncoding::Windows1251: return "Windows-1251";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

}  // namespace kp2
