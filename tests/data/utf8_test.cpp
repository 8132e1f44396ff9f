#include <gtest/gtest.h>

#include <string>

#include "data/utf8.hpp"

namespace kp2 {
namespace {

// The edges of every form: the least and greatest value of each length, and
// the first value past them that is no character.
TEST(Utf8SequenceLength, EdgesOfEveryForm) {
    const struct {
        const char* what;
        std::string text;
        std::size_t length;
    } cases[] = {
        {"NUL", std::string(1, '\0'), 1},
        {"DEL", "\x7F", 1},
        {"a stray continuation byte", "\x80", 0},
        {"overlong two bytes", "\xC1\xBF", 0},
        {"U+0080", "\xC2\x80", 2},
        {"U+07FF", "\xDF\xBF", 2},
        {"overlong three bytes", "\xE0\x9F\xBF", 0},
        {"U+0800", "\xE0\xA0\x80", 3},
        {"U+D7FF", "\xED\x9F\xBF", 3},
        {"a surrogate", "\xED\xA0\x80", 0},
        {"the last surrogate", "\xED\xBF\xBF", 0},
        {"U+E000", "\xEE\x80\x80", 3},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0},
        {"U+10000", "\xF0\x90\x80\x80", 4},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", 4},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0},
        {"a five-byte lead", "\xF8\x88\x80\x80\x80", 0},
        {"erased memory", "\xFF", 0},
        {"cut short by the end", "\xD0", 0},
        {"three bytes cut short", "\xE2\x84", 0},
        {"a lead followed by ASCII", "\xD0" "A", 0},
        {"followed by another lead", "\xD0\xD0\x90", 0},
        {"Cyrillic", "Д", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8_sequence_length(c.text, 0), c.length);
    }
    // Anywhere in a text, and nothing past its end.
    const std::string text = "aЖ\xE2\x84\x96";
    EXPECT_EQ(utf8_sequence_length(text, 1), 2u);
    EXPECT_EQ(utf8_sequence_length(text, 2), 0u);
    EXPECT_EQ(utf8_sequence_length(text, 3), 3u);
    EXPECT_EQ(utf8_sequence_length(text, text.size()), 0u);
}

}  // namespace
}  // namespace kp2
