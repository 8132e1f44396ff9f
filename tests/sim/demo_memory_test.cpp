// The demonstration memory must look like a handle in use to every reader
// of the image: settings, a sparse user table and a dated journal.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "sim/handle_sim.hpp"

namespace kp2::test {
namespace {

using sim::demo_memory;

// An empty range counts as erased, since all_of is true for no elements. The journal test needs
// that when its records leave nothing behind them. The caller keeps from + count inside the image.
bool erased(MemoryImage::const_iterator from, std::size_t count) {
    return std::all_of(from, from + static_cast<std::ptrdiff_t>(count), [](std::uint8_t b) { return b == ERASED_BYTE; });
}

// Length of a field filled up with 0xFF, or -1 when 0xFF sits inside it.
int filled_length(const std::uint8_t* field, int width) {
    // With width 6, the bytes 1 2 3 4 FF FF give 4, while 1 2 FF 4 FF FF stops at 2, meets the 4
    // behind it and gives -1. An erased field gives 0.
    int length = 0;
    while (length < width && field[length] != ERASED_BYTE) ++length;
    for (int i = length; i < width; ++i)
        if (field[i] != ERASED_BYTE) return -1;
    return length;
}

// Each digit is checked before the number: 0x1A would otherwise count as 10 + 10 = 20 and pass as
// an hour.
bool valid_bcd(std::uint8_t b, int most) {
    return (b >> 4) <= 9 && (b & 0x0F) <= 9 && (b >> 4) * 10 + (b & 0x0F) <= most;
}

TEST(DemoMemory, HasTheSettingsOfAHandleInUse) {
    const MemoryImage m = demo_memory();
    ASSERT_EQ(m.size(), MEMORY_SIZE);
    // The first 16 bytes are pinned exactly, so a change to the demo settings must be made here
    // too.
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 16), Bytes({1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6}));
}

TEST(DemoMemory, UsersAreSpreadOverTheTableWithCardsAndPins) {
    for (std::size_t users : {0u, 1u, 40u, 200u, 255u, 300u}) {
        SCOPED_TRACE(users);
        const MemoryImage m = demo_memory(users, 0);
        std::size_t used = 0, card_only = 0, pin_only = 0, gaps = 0;
        bool seen_used = false, in_gap = false;
        for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
            const std::uint8_t* entry = m.data() + user_entry_offset(i);
            if (erased(m.begin() + static_cast<std::ptrdiff_t>(user_entry_offset(i)), ENTRY_SIZE)) {
                // Erased entries before the first used one are no gap, and a gap is counted only
                // when a used entry follows. Used, erased, erased, used, erased therefore counts
                // one.
                in_gap = seen_used;
                continue;
            }
            gaps += in_gap;
            in_gap = false;
            seen_used = true;
            ++used;
            const int uid = filled_length(entry, 10);
            // A result of -1 is neither 0 nor in range, so a stray 0xFF inside a field fails the
            // checks below.
            const int pin = filled_length(entry + 10, 6);
            EXPECT_TRUE(uid == 0 || (uid >= 4 && uid <= 10)) << "entry " << i << " uid " << uid;
            EXPECT_TRUE(pin == 0 || (pin >= 4 && pin <= 6)) << "entry " << i << " pin " << pin;
            for (int d = 0; d < pin; ++d) EXPECT_LE(entry[10 + d], 9) << "entry " << i;
            card_only += pin == 0;
            pin_only += uid == 0;
        }
        EXPECT_EQ(used, std::min<std::size_t>(users, USER_ENTRY_COUNT));
        // A handful of users need not include both kinds, so this is asked only from 40 on.
        if (users >= 40) {
            EXPECT_GT(card_only, 0u);
            EXPECT_GT(pin_only, 0u);
        }
        // A gap needs two users around it, and a nearly full table may have no room for one.
        if (users >= 2 && users < 200) {
            EXPECT_GT(gaps, 0u) << "used slots are not spread";
        }
    }
}

TEST(DemoMemory, JournalHoldsDatedRecordsOfEveryCodeThenErasedMemory) {
    for (std::size_t records : {0u, 1u, 18u, 120u, 121u, 1792u, 5000u}) {
        SCOPED_TRACE(records);
        const MemoryImage m = demo_memory(40, records);
        // More records than the journal can hold are expected to be cut off at its end.
        const std::size_t n = std::min<std::size_t>(records, (MEMORY_SIZE - JOURNAL_OFFSET) / ENTRY_SIZE);
        const std::size_t end = JOURNAL_OFFSET + ENTRY_SIZE * n;
        EXPECT_TRUE(erased(m.begin() + static_cast<std::ptrdiff_t>(end), MEMORY_SIZE - end));

        std::set<int> codes;
        std::size_t flagged = 0;
        // All zeros, so the first record passes with any real date.
        std::tuple<int, int, int, int, int, int> previous{};
        for (std::size_t r = 0; r < n; ++r) {
            const std::uint8_t* rec = m.data() + JOURNAL_OFFSET + ENTRY_SIZE * r;
            ASSERT_FALSE(erased(m.begin() + static_cast<std::ptrdiff_t>(JOURNAL_OFFSET + ENTRY_SIZE * r), ENTRY_SIZE))
                << "record " << r;
            // The top bit is a flag of its own: 0xD9 is 59 seconds with the flag set.
            const std::uint8_t seconds = rec[0] & 0x7F;
            flagged += (rec[0] & 0x80) != 0;
            ASSERT_TRUE(valid_bcd(seconds, 59) && valid_bcd(rec[1], 59) && valid_bcd(rec[2], 23) &&
                        valid_bcd(rec[3], 31) && valid_bcd(rec[5], 12) && valid_bcd(rec[6], 99))
                << "record " << r;
            EXPECT_GE(rec[4], 1);
            EXPECT_LE(rec[4], 7);
            // Most significant part first, so the tuples compare as dates. BCD bytes sort like
            // their numbers and need no decoding. Two records with equal times fail.
            const auto when = std::make_tuple(rec[6], rec[5], rec[3], rec[2], rec[1], seconds);
            EXPECT_LT(previous, when) << "record " << r << " is not later than the one before";
            previous = when;

            codes.insert(rec[7]);
            // Code 3 carries at least four decimal digits, filled up with 0xFF to eight bytes.
            if (rec[7] == 3) {
                const int digits = filled_length(rec + 8, 8);
                EXPECT_GE(digits, 4) << "record " << r;
                for (int d = 0; d < digits; ++d) EXPECT_LE(rec[8 + d], 9);
            }
            // Code 2 carries at least four bytes too, but they need not be decimal digits.
            if (rec[7] == 2) {
                EXPECT_GE(filled_length(rec + 8, 8), 4) << "record " << r;
            }
        }
        // Codes 0 to 10 and one above them take at least 12 records, so the shortest journals are
        // left out.
        if (n >= 18) {
            for (int code = 0; code <= 10; ++code) EXPECT_TRUE(codes.count(code)) << "code " << code;
            EXPECT_TRUE(std::any_of(codes.begin(), codes.end(), [](int c) { return c > 10; }));
            EXPECT_GT(flagged, 0u);
        }
    }
}

TEST(DemoMemory, IsTheSameEveryTime) {
    // Contents drawn from the clock or from unseeded random numbers could differ between the two
    // calls.
    EXPECT_EQ(demo_memory(), demo_memory());
    EXPECT_EQ(demo_memory(7, 9), demo_memory(7, 9));
}

}  // namespace
}  // namespace kp2::test
