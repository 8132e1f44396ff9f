#pragma once
// The encodings a spreadsheet on a Russian Windows saves text files in, and
// their decoding to UTF-8: UTF-8 (with or without a byte-order mark),
// UTF-16 with a byte-order mark ("Unicode text", tab-separated), and the
// Windows-1251 code page of older "CSV (comma-separated)" saves.

#include <optional>
#include <string>
#include <string_view>

namespace kp2 {

enum class TextEncoding { Utf8, Utf16, Windows1251 };

struct DecodedText {
    std::string text;  // UTF-8, without a byte-order mark
    TextEncoding encoding = TextEncoding::Utf8;
};

// The text of a file: UTF-8 as it is (a byte-order mark dropped); UTF-16
// (little or big endian) when it starts with its byte-order mark; else
// Windows-1251 when the bytes are no UTF-8 and read as Russian text (no
// control bytes but tab and line ends, no byte the code page leaves
// undefined, and at least half of the bytes above 0x7F Cyrillic letters).
// Nothing when the bytes are none of these (or hold a NUL character).
std::optional<DecodedText> decode_text(std::string_view bytes);

// Each byte of Windows-1251 text as its UTF-8 character; the one byte the
// code page leaves undefined (0x98) becomes U+FFFD.
std::string windows1251_to_utf8(std::string_view bytes);

// The encoding's usual name: "UTF-8", "UTF-16", "Windows-1251".
const char* encoding_name(TextEncoding encoding);

}  // namespace kp2
