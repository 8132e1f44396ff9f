#pragma once
// The handle's clock. It is set from a clock text, "HH:MM:SS DD.MM.YYYY"
// (what a person types and what the program makes of the computer's local
// time), turned into the 7 clock bytes the handle takes:
//
//   seconds, minutes, hours, day of the month, 0, month, year within the century
//
// each two decimal digits in packed BCD (tens in the high nibble): 14:05:09
// 25.08.2025 is 09 05 14 25 00 08 25. The handle keeps two digits of the
// year, so only the years 2000 to 2099 are taken.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "data/result.hpp"

namespace kp2 {

using ClockBytes = std::array<std::uint8_t, 7>;

// Why a clock text was refused.
enum class ClockProblem {
    Form,    // not two digits and a separator each: HH:MM:SS DD.MM.YYYY
    Hour,    // above 23
    Minute,  // above 59
    Second,  // above 59
    Year,    // outside 2000-2099
    Date,    // no day of the calendar (31.02, 29.02 of a common year, month 0 or 13)
};

struct ClockRefusal {
    ClockProblem problem = ClockProblem::Form;
    std::string text;  // the text refused
    int value = 0;     // Hour, Minute, Second, Year: the number that is out of range

    bool operator==(const ClockRefusal&) const = default;
};

// A clock text to the handle's clock bytes. Strict: exactly the form above,
// a real time of a real day of 2000-2099, nothing before or after.
Expected<ClockBytes, ClockRefusal> parse_clock_text(std::string_view text);

// Why, in one line of English without a closing full stop: "hour 24 is out
// of range (0-23)".
std::string clock_refusal_text(const ClockRefusal& refusal);

}  // namespace kp2
