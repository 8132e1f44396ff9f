// The text of files spreadsheets save: which encoding is taken, and the
// Windows-1251 table against the system's own converter.

#include <gtest/gtest.h>

#include <string>

#ifndef _WIN32
#include <iconv.h>
#endif

#include "data/csv_text.hpp"
#include "data/text_encoding.hpp"

namespace kp2 {
namespace {

// "Иванов;04a1" in Windows-1251 and as UTF-16 of either byte order.
const std::string IVANOV_1251 = "\xC8\xE2\xE0\xED\xEE\xE2;04a1";
// The expected result for each form of this text, so the decoders are compared with one and the
// same string.
const std::string IVANOV_UTF8 = "Иванов;04a1";

// Builds a file as a spreadsheet would save it: the byte-order mark, then two bytes for each code
// unit. A character outside the basic plane is already two units in the u16string, so surrogates
// need no extra step.
std::string utf16(const std::u16string& text, bool little_endian) {
    std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
    for (char16_t c : text) {
        // For 'И', U+0418, low is 0x18 and high is 0x04.
        const char low = static_cast<char>(c & 0xFF), high = static_cast<char>(c >> 8);
        // The braces build a string of exactly two chars. For ASCII the high byte is zero, and a C
        // string would end there.
        out += little_endian ? std::string{low, high} : std::string{high, low};
    }
    return out;
}

TEST(DecodeText, TakesEachEncodingASpreadsheetSaves) {
    // Texts with a NUL inside are built with an explicit length, since a plain literal would be
    // cut at the NUL and the case would test something else.
    const struct {
        const char* what;
        std::string bytes;
        std::optional<TextEncoding> encoding;  // nothing: no text
        std::string text;
    } cases[] = {
        {"UTF-8", IVANOV_UTF8, TextEncoding::Utf8, IVANOV_UTF8},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + IVANOV_UTF8, TextEncoding::Utf8, IVANOV_UTF8},
        {"ASCII", "1,04a1,12\r\n", TextEncoding::Utf8, "1,04a1,12\r\n"},
        {"empty", "", TextEncoding::Utf8, ""},
        {"Windows-1251", IVANOV_1251 + "\r\n", TextEncoding::Windows1251, IVANOV_UTF8 + "\r\n"},
        {"Windows-1251 Ё and ё, № and «»", "\xA8\xB8 \xB9 \xAB\xC0\xBB", TextEncoding::Windows1251, "Ёё № «А»"},
        {"UTF-16 little endian", utf16(u"Иванов\t04a1\r\n", true), TextEncoding::Utf16, "Иванов\t04a1\r\n"},
        {"UTF-16 big endian", utf16(u"Иванов\t04a1", false), TextEncoding::Utf16, "Иванов\t04a1"},
        {"UTF-16 with a surrogate pair", utf16(u"\U0001F511 ключ", true), TextEncoding::Utf16, "\U0001F511 ключ"},
        {"UTF-16 of an odd length", utf16(u"Иванов", true) + "x", std::nullopt, ""},
        {"UTF-16 with a lone surrogate", utf16(u"a", true) + std::string("\x00\xD8", 2), std::nullopt, ""},
        {"UTF-16 with a NUL", utf16(std::u16string(u"a\0b", 3), true), std::nullopt, ""},
        {"a NUL byte", std::string("1,04\0,1", 7), std::nullopt, ""},
        {"binary with control bytes", "\x01\x02\xC8\xE2", std::nullopt, ""},
        {"the byte Windows-1251 leaves undefined", "\xC8\x98\xE2", std::nullopt, ""},
        {"high bytes that are mostly no letters", "\x80\x81\x82\x84\x85\x86\xC0", std::nullopt, ""},
        {"a broken UTF-8 sequence of one letter", "1,\xD9\x01,1", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto decoded = decode_text(c.bytes);
        // Compared before either optional is read: a rejected text has no encoding to look at, and
        // an accepted one must have an expected encoding.
        ASSERT_EQ(decoded.has_value(), c.encoding.has_value());
        if (!decoded) continue;
        EXPECT_EQ(decoded->encoding, *c.encoding);
        EXPECT_EQ(decoded->text, c.text);
    }
}

#ifndef _WIN32
// Every byte of the code page as the C library converts it.
TEST(DecodeText, Windows1251TableIsTheCodePage) {
    iconv_t convert = iconv_open("UTF-8", "CP1251");
    // iconv_open reports failure as the value -1 cast to its handle type, not as null.
    ASSERT_NE(convert, reinterpret_cast<iconv_t>(-1));
    // An int is needed here: an eight-bit counter could never exceed 0xFF, and the loop would not
    // end.
    for (int b = 0x80; b <= 0xFF; ++b) {
        if (b == 0x98) continue;  // undefined
        char in[1] = {static_cast<char>(b)};
        char out[8] = {};
        char* from = in;
        char* to = out;
        // iconv moves the pointers and lowers these counts as it works, so they are set up afresh
        // for each byte.
        std::size_t left = 1, room = sizeof out;
        ASSERT_NE(iconv(convert, &from, &left, &to, &room), static_cast<std::size_t>(-1)) << b;
        // After the call `to` points just past the last byte written, so [out, to) is exactly the
        // converted character, whatever its length.
        EXPECT_EQ(windows1251_to_utf8(std::string(1, static_cast<char>(b))), std::string(out, to)) << "byte " << b;
    }
    iconv_close(convert);
    // The converter puts U+FFFD for the undefined byte, while decode_text refuses a text that
    // holds it.
    EXPECT_EQ(windows1251_to_utf8("\x98"), "\xEF\xBF\xBD");
}
#endif

// The fields of one spreadsheet line in each form it is saved in.
TEST(CsvLines, SeparatorsQuotesAndKeptTexts) {
    // With CommaOrSemicolon the line itself decides: a ';' outside quotes makes it a ';' line and
    // its commas stay in the fields. Inside quotes a doubled quote stands for one, so "x""y" reads
    // as x"y.
    const struct {
        const char* what;
        std::string line;
        CsvSeparator separators;
        std::vector<std::string> fields;
    } cases[] = {
        {"commas", "Иванов,04a1,0012,Склад", CsvSeparator::CommaOrSemicolon, {"Иванов", "04a1", "0012", "Склад"}},
        {"a ';' line keeps its commas", "Иванов, И.;04a1;;Склад", CsvSeparator::CommaOrSemicolon,
         {"Иванов, И.", "04a1", "", "Склад"}},
        {"a quoted ';' does not make a ';' line", "\"A;B\",04a1,1,", CsvSeparator::CommaOrSemicolon,
         {"A;B", "04a1", "1", ""}},
        {"texts kept as =\"...\"", "=\"0012\";=\"0401\";\"x\"\"y\"", CsvSeparator::CommaOrSemicolon,
         {"0012", "0401", "x\"y"}},
        {"tabs", "Иванов, И.\t04a1\t\tСклад; Гараж", CsvSeparator::Tab, {"Иванов, И.", "04a1", "", "Склад; Гараж"}},
        {"a quoted tab", "\"a\tb\"\t1", CsvSeparator::Tab, {"a\tb", "1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The line break ends the line and does not start another, hence one line and not an empty
        // second one.
        auto lines = csv_lines(c.line + "\r\n", c.separators);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_FALSE(lines[0].problem);
        EXPECT_EQ(lines[0].fields, c.fields);
    }
}

TEST(SpreadsheetCsv, WrittenAsARussianSpreadsheetOpensIt) {
    // The name is quoted for its comma although the separator written is ';', so a reader that
    // splits at commas keeps it whole. The ="..." form keeps the zeros of 0012, which a
    // spreadsheet would drop from a number.
    const std::string text = spreadsheet_csv({{"ФИО", "PIN"}, {csv_field("Иванов, И."), kept_text_field("0012")}});
    EXPECT_EQ(text, "\xEF\xBB\xBF" "ФИО;PIN\r\n\"Иванов, И.\";=\"0012\"\r\n");
    auto lines = csv_lines(text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].fields, (std::vector<std::string>{"Иванов, И.", "0012"}));
    // An empty text stays an empty cell and does not become ="".
    EXPECT_EQ(kept_text_field(""), "");
}

}  // namespace
}  // namespace kp2
