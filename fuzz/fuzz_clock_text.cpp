// A clock text as `kp2ctl clock set` and the window take it,
// "HH:MM:SS DD.MM.YYYY".
//  - a text kp2ctl accepts is a real time of 2000-2099, and the clock bytes
//    are its fields in packed BCD (the day of the week 0, two digits of the
//    year);
//  - no text makes the clock parser set the day of the week.

#include <string>

#include "cli/commands.hpp"
#include "device/transfer.hpp"
#include "fuzz_support.hpp"

using namespace kp2;

namespace {

std::uint8_t bcd(const std::string& text, std::size_t at) {
    return static_cast<std::uint8_t>((text[at] - '0') << 4 | (text[at + 1] - '0'));
}

int number(const std::string& text, std::size_t at, std::size_t digits) {
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) value = value * 10 + (text[at + i] - '0');
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 256) return -1;
    const std::string text(fuzz::as_text(data, size));
    auto clock = parse_clock_text(text);
    const auto problem = cli::clock_text_problem(text);
    if (clock) {
        FUZZ_CHECK((*clock)[4] == 0, "day of the week %u", (*clock)[4]);
    }
    if (problem) {
        FUZZ_CHECK(!problem->empty(), "empty problem");
        return 0;
    }
    FUZZ_CHECK(clock.has_value(), "kp2ctl accepts \"%s\", the clock parser does not: %s", text.c_str(),
               clock.error().c_str());
    FUZZ_CHECK(text.size() == 19, "accepted text of %zu bytes", text.size());
    const int hour = number(text, 0, 2), minute = number(text, 3, 2), second = number(text, 6, 2);
    const int day = number(text, 9, 2), month = number(text, 12, 2), year = number(text, 15, 4);
    FUZZ_CHECK(hour < 24 && minute < 60 && second < 60, "time %s accepted", text.c_str());
    FUZZ_CHECK(year >= 2000 && year <= 2099, "year %d accepted", year);
    const int days[] = {31, (year % 4 == 0) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    FUZZ_CHECK(month >= 1 && month <= 12 && day >= 1 && day <= days[month - 1], "date %s accepted", text.c_str());
    const ClockBytes want = {bcd(text, 6), bcd(text, 3), bcd(text, 0), bcd(text, 9), 0, bcd(text, 12), bcd(text, 17)};
    FUZZ_CHECK(*clock == want, "clock bytes of \"%s\"", text.c_str());
    return 0;
}
