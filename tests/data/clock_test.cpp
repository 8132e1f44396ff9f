/*
 * Checks the parsing of a typed clock time into seven packed BCD bytes and the wording of its
 * refusals. Both tests run a table through parse_clock_text: the first compares the bytes, the
 * second the cause, the kept input and, where given, the message from clock_refusal_text. The
 * cases share no state, and a trace with the input text names the one that fails.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "data/clock.hpp"

namespace kp2 {
namespace {

// Two decimal digits become one byte with the same digits in hexadecimal, smallest unit first.
// 14:05:09 25.08.2025 gives 09 05 14, then day 25, a fifth byte that is 00 in these cases, month
// 08 and year 25 without its century.
TEST(ClockText, TakesRealTimesOfThisCenturyAsPackedBcd) {
    const struct {
        const char* text;
        ClockBytes bytes;
    } cases[] = {
        {"14:05:09 25.08.2025", {0x09, 0x05, 0x14, 0x25, 0x00, 0x08, 0x25}},
        {"12:00:00 01.01.2024", {0x00, 0x00, 0x12, 0x01, 0x00, 0x01, 0x24}},
        {"00:00:00 01.01.2000", {0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}},
        {"23:59:59 31.12.2099", {0x59, 0x59, 0x23, 0x31, 0x00, 0x12, 0x99}},
        {"06:07:08 29.02.2024", {0x08, 0x07, 0x06, 0x29, 0x00, 0x02, 0x24}},
        {"10:20:30 29.02.2000", {0x30, 0x20, 0x10, 0x29, 0x00, 0x02, 0x00}},  // 2000 is a leap year
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_clock_text(c.text);
        ASSERT_TRUE(parsed) << clock_refusal_text(parsed.error());
        EXPECT_EQ(*parsed, c.bytes);
    }
}

// The order of the checks is part of the contract. 99:99:99 reports the hour although minute and
// second are out of range too, and a day is judged against its month and year, so 29.02.2023 fails
// where 29.02.2024 passes.
TEST(ClockText, RefusesWithTheFirstCauseAndSaysWhy) {
    const struct {
        std::string text;
        ClockProblem problem;
        std::string why;
    } cases[] = {
        {"12:00:00", ClockProblem::Form, "\"12:00:00\" is not a time of the form HH:MM:SS DD.MM.YYYY"},
        {"12:00 01.01.2024", ClockProblem::Form, "\"12:00 01.01.2024\" is not a time of the form HH:MM:SS DD.MM.YYYY"},
        {"12:00:00 01.01.24", ClockProblem::Form, ""},
        {"1A:00:00 01.01.2024", ClockProblem::Form, ""},    // hexadecimal digits are no decimal digits
        {"+1:00:00 01.01.2024", ClockProblem::Form, ""},
        {"12:00:00 01.01.2024 ", ClockProblem::Form, ""},   // nothing after it
        {" 12:00:00 01.01.2024", ClockProblem::Form, ""},
        {"12.00.00 01:01:2024", ClockProblem::Form, ""},
        {"12:00:00\t01.01.2024", ClockProblem::Form, ""},
        {"12:00:00 01.01.2\xD0\x96", ClockProblem::Form, ""},
        {"", ClockProblem::Form, ""},
        {"24:00:00 01.01.2025", ClockProblem::Hour, "hour 24 is out of range (0-23)"},
        {"12:60:00 01.01.2025", ClockProblem::Minute, "minute 60 is out of range (0-59)"},
        {"12:00:61 01.01.2025", ClockProblem::Second, "second 61 is out of range (0-59)"},
        {"99:99:99 01.01.2025", ClockProblem::Hour, "hour 99 is out of range (0-23)"},  // the first cause
        {"12:00:00 01.01.1999", ClockProblem::Year, "years 2000-2099 only (the handle keeps two digits of the year)"},
        {"12:00:00 01.01.2100", ClockProblem::Year, ""},
        {"12:00:00 31.02.2024", ClockProblem::Date, "31.02.2024 is no date"},
        {"12:00:00 29.02.2023", ClockProblem::Date, "29.02.2023 is no date"},
        {"12:00:00 00.01.2024", ClockProblem::Date, ""},
        {"12:00:00 01.13.2024", ClockProblem::Date, ""},
        {"12:00:00 31.04.2024", ClockProblem::Date, ""},
        {"12:00:00 32.13.1999", ClockProblem::Year, ""},  // the year is judged before the date
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_clock_text(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().problem, c.problem);
        // The refusal keeps the input unchanged, since the message for a wrong form quotes it.
        EXPECT_EQ(parsed.error().text, c.text);
        // An empty text in the table means that only the cause is checked, not the wording.
        if (!c.why.empty()) {
            EXPECT_EQ(clock_refusal_text(parsed.error()), c.why);
        }
    }
}

}  // namespace
}  // namespace kp2
