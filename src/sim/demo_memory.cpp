/*
 * Builds the simulated handle's demo memory, and single journal records for a given time and
 * event. The image starts out erased, then gets its settings, its users and its journal in that
 * order. The slots given to users are remembered, so that journal events can point back at them.
 * One generator supplies the random bytes of users and journal alike, so adding or removing a draw
 * changes everything generated after it.
 */
#include <algorithm>
#include <array>

#include "sim/handle_sim.hpp"

namespace kp2::sim {

namespace {

// A fixed-seed generator, so the demo content is the same on every run.
struct Lcg {
    std::uint32_t state;
    std::uint8_t byte() {
        // The product wraps at 32 bits, as unsigned arithmetic does. The top byte is handed out
        // because the low bits of such a generator repeat after short periods.
        state = state * 1664525u + 1013904223u;
        return static_cast<std::uint8_t>(state >> 24);
    }
    int below(int n) { return byte() % n; }
};

// Packs two decimal digits into one byte, so 58 becomes 0x58. Only 0 to 99 fit.
std::uint8_t bcd(int v) { return static_cast<std::uint8_t>((v / 10) << 4 | v % 10); }

struct Moment {
    int year = 2025, month = 3, day = 3, hour = 7, minute = 58, second = 12;
    int weekday = 1;  // Monday

    static int days_in(int year, int month) {
        static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        return month == 2 && leap ? 29 : days[static_cast<std::size_t>(month - 1)];
    }

    // Moves forward only, carrying from seconds upward: 07:58:12 plus 130 seconds gives second
    // 142, which becomes minute 60 and second 22, then 08:00:22. The loop handles steps of more
    // than a day.
    void advance(int seconds) {
        second += seconds;
        minute += second / 60;
        second %= 60;
        hour += minute / 60;
        minute %= 60;
        while (hour >= 24) {
            hour -= 24;
            // Weekdays run from 1 to 7, so 7 is followed by 1.
            weekday = weekday % 7 + 1;
            if (++day > days_in(year, month)) {
                day = 1;
                if (++month > 12) {
                    month = 1;
                    ++year;
                }
            }
        }
    }
};

// The events of a working day, over and over; 4, 5 and 42 are codes the
// handle writes but that carry no meaning of their own.
constexpr std::array<std::uint8_t, 18> EVENT_CYCLE = {0, 9, 1, 6, 8, 2, 1, 6, 8, 3, 7, 10, 1, 6, 8, 4, 5, 42};

constexpr std::uint8_t EVENT_USER = 1;
constexpr std::uint8_t EVENT_UNKNOWN_UID = 2;
constexpr std::uint8_t EVENT_UNKNOWN_PIN = 3;

}  // namespace

// The weekday byte is 1 whatever the date, and the year keeps its last two digits. Bytes after the
// payload stay erased.
Bytes journal_record(int year, int month, int day, int hour, int minute, int second, std::uint8_t code,
                     std::uint8_t payload) {
    Bytes r(ENTRY_SIZE, ERASED_BYTE);
    r[0] = bcd(second);
    r[1] = bcd(minute);
    r[2] = bcd(hour);
    r[3] = bcd(day);
    r[4] = 1;
    r[5] = bcd(month);
    r[6] = bcd(year % 100);
    r[7] = code;
    r[8] = payload;
    return r;
}

MemoryImage demo_memory(std::size_t users, std::size_t journal_records) {
    MemoryImage memory(MEMORY_SIZE, ERASED_BYTE);
    Lcg rng{0x4b503221u};

    // Settings: autonomous controller, keypad Wiegand26(hex), reader
    // Wiegand26, PIN or UID; admin PIN 123456.
    const std::array<std::uint8_t, SETTINGS_SIZE> settings = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6};
    std::copy(settings.begin(), settings.end(), memory.begin());

    users = std::min(users, USER_ENTRY_COUNT);
    std::vector<std::size_t> slots;
    for (std::size_t k = 0; k < users; ++k) {
        // Spreads the users evenly over the table: four users start at its beginning, quarter,
        // half and three quarters. The clamp above keeps the slots distinct, and with no users the
        // division is not reached.
        std::size_t slot = k * USER_ENTRY_COUNT / users;
        slots.push_back(slot);
        auto entry = memory.begin() + static_cast<std::ptrdiff_t>(user_entry_offset(slot));
        // Of every six users, the one with remainder 4 has only a card and the one with remainder
        // 5 only a PIN; the others have both.
        bool card = k % 6 != 5;
        bool pin = k % 6 != 4;
        if (card) {
            // Gives 4 to 10 bytes, so the longest UID ends just before the PIN at byte 10. For k =
            // 3 it is 4 + 9 % 7 = 6.
            int uid_length = 4 + static_cast<int>(k * 3 % 7);
            // The remainder keeps each byte within 0 to 254, so 0xFF does not occur inside a UID.
            for (int i = 0; i < uid_length; ++i) entry[i] = static_cast<std::uint8_t>(rng.byte() % 0xFF);
        }
        if (pin) {
            int pin_length = 4 + static_cast<int>(k % 3);
            for (int i = 0; i < pin_length; ++i) entry[10 + i] = static_cast<std::uint8_t>(rng.below(10));
        }
    }

    journal_records = std::min(journal_records, (MEMORY_SIZE - JOURNAL_OFFSET) / ENTRY_SIZE);
    Moment when;
    for (std::size_t r = 0; r < journal_records; ++r) {
        // Each gap is 120 to 5578 seconds, so the records are in strictly rising time order.
        when.advance(120 + static_cast<int>(r * 977 % 5400) + rng.below(60));
        auto rec = memory.begin() + static_cast<std::ptrdiff_t>(JOURNAL_OFFSET + ENTRY_SIZE * r);
        rec[0] = bcd(when.second);
        // Records 7, 30, 53 and so on get the top bit set; BCD seconds reach only 0x59 and leave
        // it free.
        if (r % 23 == 7) rec[0] |= 0x80;
        rec[1] = bcd(when.minute);
        rec[2] = bcd(when.hour);
        rec[3] = bcd(when.day);
        rec[4] = static_cast<std::uint8_t>(when.weekday);
        rec[5] = bcd(when.month);
        rec[6] = bcd(when.year % 100);
        const std::uint8_t code = EVENT_CYCLE[r % EVENT_CYCLE.size()];
        rec[7] = code;
        if (code == EVENT_USER) {
            // The journal counts users from 1, so slot 0 is written as 1. Without users, the
            // number just cycles through the table.
            rec[8] = static_cast<std::uint8_t>(slots.empty() ? r % USER_ENTRY_COUNT + 1 : slots[r % slots.size()] + 1);
        } else if (code == EVENT_UNKNOWN_UID) {
            int uid_length = 4 + static_cast<int>(r % 4);
            for (int i = 0; i < uid_length; ++i) rec[8 + i] = static_cast<std::uint8_t>(rng.byte() % 0xFF);
        } else if (code == EVENT_UNKNOWN_PIN) {
            int pin_length = 4 + static_cast<int>(r % 3);
            for (int i = 0; i < pin_length; ++i) rec[8 + i] = static_cast<std::uint8_t>(rng.below(10));
        }
    }
    return memory;
}

}  // namespace kp2::sim
