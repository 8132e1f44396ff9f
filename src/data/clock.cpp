/*
 * Turns a clock text into the handle's seven packed BCD bytes, or into a refusal that says which
 * part is wrong. The form is checked first, because the digit readers index the text with no tests
 * of their own. Ranges and then the calendar day follow, and the bytes are taken from the digits
 * of the text itself. A separate function words a refusal as one line.
 */
#include "data/clock.hpp"

#include <chrono>

namespace kp2 {

namespace {

// Where the digits of each field start in "HH:MM:SS DD.MM.YYYY".
constexpr std::size_t HOUR_AT = 0, MINUTE_AT = 3, SECOND_AT = 6, DAY_AT = 9, MONTH_AT = 12, YEAR_AT = 15;
constexpr std::size_t CLOCK_TEXT_SIZE = 19;

bool in_form(std::string_view text) {
    if (text.size() != CLOCK_TEXT_SIZE) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Matters only at the separator positions: colons at 2 and 5, the space at 8, dots at 11
        // and 14.
        const char expected = i == 8 ? ' ' : (i < 8 ? ':' : '.');
        const bool separator = i == HOUR_AT + 2 || i == MINUTE_AT + 2 || i == SECOND_AT + 2 || i == DAY_AT + 2 ||
                               i == MONTH_AT + 2;
        if (separator ? text[i] != expected : (text[i] < '0' || text[i] > '9')) return false;
    }
    return true;
}

int number(std::string_view text, std::size_t at, std::size_t digits) {
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) value = value * 10 + (text[at + i] - '0');
    return value;
}

// Two decimal digits as one packed BCD byte.
std::uint8_t bcd(std::string_view text, std::size_t at) {
    // The shift binds tighter than the OR, so "25" becomes 0x20 | 0x05 = 0x25.
    return static_cast<std::uint8_t>((text[at] - '0') << 4 | (text[at + 1] - '0'));
}

}  // namespace

Expected<ClockBytes, ClockRefusal> parse_clock_text(std::string_view text) {
    const auto refuse = [&](ClockProblem problem, int value = 0) {
        return unexpected(ClockRefusal{problem, std::string(text), value});
    };
    if (!in_form(text)) return refuse(ClockProblem::Form);
    const int hour = number(text, HOUR_AT, 2), minute = number(text, MINUTE_AT, 2);
    const int second = number(text, SECOND_AT, 2), day = number(text, DAY_AT, 2);
    const int month = number(text, MONTH_AT, 2), year = number(text, YEAR_AT, 4);
    if (hour > 23) return refuse(ClockProblem::Hour, hour);
    if (minute > 59) return refuse(ClockProblem::Minute, minute);
    if (second > 59) return refuse(ClockProblem::Second, second);
    if (year < 2000 || year > 2099) return refuse(ClockProblem::Year, year);
    // A month of 0 or 13 or a day of 0 fits these types and merely makes ok() false, so neither
    // needs a range test first.
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) return refuse(ClockProblem::Date);
    // The century can be dropped because the year is known to be 20xx here: 2025 gives 0x25.
    return ClockBytes{bcd(text, SECOND_AT), bcd(text, MINUTE_AT), bcd(text, HOUR_AT), bcd(text, DAY_AT),
                      0x00,                 bcd(text, MONTH_AT),  bcd(text, YEAR_AT + 2)};
}

std::string clock_refusal_text(const ClockRefusal& refusal) {
    switch (refusal.problem) {
    case ClockProblem::Form:
        break;
    case ClockProblem::Hour:
        return "hour " + std::to_string(refusal.value) + " is out of range (0-23)";
    case ClockProblem::Minute:
        return "minute " + std::to_string(refusal.value) + " is out of range (0-59)";
    case ClockProblem::Second:
        return "second " + std::to_string(refusal.value) + " is out of range (0-59)";
    case ClockProblem::Year:
        return "years 2000-2099 only (the handle keeps two digits of the year)";
    case ClockProblem::Date:
        // substr throws when its start lies past the end, so a shorter text is shown whole.
        return (refusal.text.size() > DAY_AT ? refusal.text.substr(DAY_AT) : refusal.text) + " is no date";
    }
    return "\"" + refusal.text + "\" is not a time of the form HH:MM:SS DD.MM.YYYY";
}

}  // namespace kp2
