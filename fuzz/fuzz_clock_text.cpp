// A clock text as `kp2ctl clock set` and the window take it,
// "HH:MM:SS DD.MM.YYYY", through the one clock parser.
//  - a text is taken exactly when it is a real time of a real day of
//    2000-2099 in that form (judged here field by field, with the calendar's
//    own rule for February);
//  - the clock bytes of a taken text are its fields in packed BCD with the
//    day of the week 0, and written back as a text they give the text again;
//  - a refusal names the cause the text has first (form, hour, minute,
//    second, year, date, in that order), and its English text is one line.

#include <cstdio>
#include <optional>
#include <string>

#include "data/clock.hpp"
#include "fuzz_support.hpp"

using namespace kp2;

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

int number(const std::string& text, std::size_t at, std::size_t digits) {
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) value = value * 10 + (text[at + i] - '0');
    return value;
}

// The cause this text is refused for, or nothing when it is a clock time.
std::optional<ClockProblem> expected_problem(const std::string& text) {
    static const char shape[] = "00:00:00 00.00.0000";
    if (text.size() != sizeof shape - 1) return ClockProblem::Form;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (shape[i] == '0' ? !digit(text[i]) : text[i] != shape[i]) return ClockProblem::Form;
    }
    if (number(text, 0, 2) > 23) return ClockProblem::Hour;
    if (number(text, 3, 2) > 59) return ClockProblem::Minute;
    if (number(text, 6, 2) > 59) return ClockProblem::Second;
    const int year = number(text, 15, 4);
    if (year < 2000 || year > 2099) return ClockProblem::Year;
    const int day = number(text, 9, 2), month = number(text, 12, 2);
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > days[month - 1]) return ClockProblem::Date;
    return std::nullopt;
}

std::string text_of(const ClockBytes& c) {
    char text[32];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X %02X.%02X.20%02X", c[2], c[1], c[0], c[3], c[5], c[6]);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 256) return -1;
    const std::string text(fuzz::as_text(data, size));
    const auto clock = parse_clock_text(text);
    const auto problem = expected_problem(text);
    if (problem) {
        FUZZ_CHECK(!clock, "\"%s\" taken", text.c_str());
        FUZZ_CHECK(clock.error().problem == *problem, "\"%s\" refused for cause %d, not %d", text.c_str(),
                   static_cast<int>(clock.error().problem), static_cast<int>(*problem));
        FUZZ_CHECK(clock.error().text == text, "refusal of another text");
        const std::string why = clock_refusal_text(clock.error());
        FUZZ_CHECK(!why.empty(), "empty refusal text");
        if (text.find('\n') == std::string::npos)
            FUZZ_CHECK(why.find('\n') == std::string::npos, "refusal text of more than one line");
        return 0;
    }
    FUZZ_CHECK(clock.has_value(), "\"%s\" refused: %s", text.c_str(), clock_refusal_text(clock.error()).c_str());
    FUZZ_CHECK((*clock)[4] == 0, "day of the week %u", (*clock)[4]);
    FUZZ_CHECK(text_of(*clock) == text, "clock bytes of \"%s\" read %s", text.c_str(), text_of(*clock).c_str());
    return 0;
}
