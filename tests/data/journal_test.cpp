/*
 * Checks the way of a journal record from raw bytes to CSV text. Records built here go through
 * decode_journal_entry, which yields the timestamp, event and payload, then journal_row, which
 * words the description or drops an erased record. journal_rows does this for a whole image, and
 * write_journal_csv prints the rows. The later tests append records to a blank image, and a stream
 * buffer that fails on demand checks how writing stops.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>

#include "data/byte_text.hpp"
#include "data/journal.hpp"

namespace kp2 {
namespace {

using testing::bytes_of;
using testing::concat;
using testing::repeat;

// 25 August 2025, 12:34:56 (weekday 01), then code and payload.
Bytes record(std::uint8_t code, const char* payload = "00 00000000000000", std::uint8_t seconds = 0x56) {
    // The seven clock bytes run seconds, minutes, hours, day, weekday, month, year. That puts the
    // code at index 7 and the eight payload bytes at 8 to 15, 16 bytes in all.
    Bytes r = concat(Bytes{seconds}, bytes_of("34 12 25 01 08 25"));
    r.push_back(code);
    return concat(r, bytes_of(payload));
}

// The top bit of the seconds byte is a flag, not part of the time: D6 is 80 + 56 and shows as "!"
// with 56 seconds, and FF shows as 7F. The unflagged form has a leading space and two spaces
// before the time, so both forms are 21 characters long.
TEST(JournalTimestamp, PlainAndFlaggedForms) {
    const struct {
        Bytes clock;
        const char* text;
    } cases[] = {
        {bytes_of("56 34 12 25 01 08 25"), " 2025-08-25  12:34:56"},
        {bytes_of("D6 34 12 25 01 08 25"), "! 2025-08-25 12:34:56"},
        {bytes_of("00 00 00 01 07 01 00"), " 2000-01-01  00:00:00"},
        {bytes_of("80 00 00 01 07 01 00"), "! 2000-01-01 00:00:00"},
        {bytes_of("59 59 23 31 00 12 99"), " 2099-12-31  23:59:59"},
        // Not BCD: every byte still shows as two upper-case digits.
        {bytes_of("7F 0A 0B 0C 0D 0E 0F"), " 200F-0E-0C  0B:0A:7F"},
        {bytes_of("FF FF FF FF FF FF FF"), "! 20FF-FF-FF FF:FF:7F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Nine zero bytes stand for code and payload, completing the 16-byte record.
        const JournalEntry entry = decode_journal_entry(concat(c.clock, repeat(0x00, 9)));
        EXPECT_EQ(entry.timestamp, c.text);
        EXPECT_EQ(entry.timestamp.size(), 21u);
    }
}

// The first payload byte is kept apart from the other seven, because descriptions format it
// differently.
TEST(JournalDecode, Fields) {
    const JournalEntry entry = decode_journal_entry(record(2, "04 A1B2C3D40506FF"));
    EXPECT_EQ(entry.event, "Незарегистрированный UID");
    EXPECT_EQ(entry.first_payload, 0x04);
    EXPECT_EQ(Bytes(entry.payload.begin(), entry.payload.end()), bytes_of("A1B2C3D40506FF"));
}

TEST(JournalDecode, ShortInputIsFilledAndLongInputCut) {
    const Bytes full = record(1, "0C 01020304050607");
    // Only the first 16 bytes count; the two extra ones must change nothing.
    EXPECT_EQ(decode_journal_entry(concat(full, bytes_of("AA BB"))), decode_journal_entry(full));

    const Bytes head(full.begin(), full.begin() + 4);
    EXPECT_EQ(decode_journal_entry(head), decode_journal_entry(concat(head, repeat(0xFF, 12))));
    // Empty input is filled with FF completely and so equals an erased record.
    EXPECT_EQ(decode_journal_entry({}), decode_journal_entry(repeat(0xFF, 16)));
}

// A description is the event text, a space and any detail, so events without detail end in a
// space. For code 2, payload 04 A1B2C3D40506FF gives "4", then "A1B2C3D4", " 5" and " 6"; the last
// byte is not shown. For code 3 the last two bytes are left out.
TEST(JournalRow, Descriptions) {
    const struct {
        std::uint8_t code;
        const char* payload;
        const char* description;
    } cases[] = {
        {0, "00 00000000000000", "Подача питания "},
        {1, "0C 00000000000000", "Пользователь 12"},
        {1, "FF FFFFFFFFFFFFFF", "Пользователь 255"},
        {1, "00 00000000000000", "Пользователь 0"},
        // UID: first byte without leading zero, then bytes 9 to 14 right-aligned in two.
        {2, "04 A1B2C3D40506FF", "Незарегистрированный UID 4A1B2C3D4 5 6"},
        {2, "AB 00000000000000", "Незарегистрированный UID AB 0 0 0 0 0 0"},
        {2, "00 10FFFFFFFFFF01", "Незарегистрированный UID 010FFFFFFFFFF"},
        // PIN: first digit in decimal, then bytes 9 to 13 right-aligned in two.
        {3, "01 02030405060708", "Незарегистрированный PIN 1 2 3 4 5 6"},
        {3, "0C 0AFFFFFFFFFFFF", "Незарегистрированный PIN 12 AFFFFFFFF"},
        {4, "01 02030405060708", "Unknown "},
        {5, "01 02030405060708", "Unknown "},
        {6, "01 02030405060708", "Рукоятка замка освобождена "},
        {7, "01 02030405060708", "Принудительное освобождение замка/Взлом "},
        {8, "01 02030405060708", "Рукоятка замка зафиксирована "},
        {9, "01 02030405060708", "Вход в режим программирования "},
        {10, "01 02030405060708", "Неверный PIN администратора "},
        {11, "01 02030405060708", "Unknown "},
        {0x80, "00 00000000000000", "Unknown "},
        {255, "00 00000000000000", "Unknown "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        auto row = journal_row(decode_journal_entry(record(c.code, c.payload)));
        ASSERT_TRUE(row);
        EXPECT_EQ(row->timestamp, " 2025-08-25  12:34:56");
        EXPECT_EQ(row->description, c.description);
    }
}

TEST(JournalRow, ErasedRecordsGiveNoRow) {
    EXPECT_FALSE(journal_row(decode_journal_entry(repeat(0xFF, 16))));

    // Erased except the code: a row with the flagged all-FF time.
    Bytes power = repeat(0xFF, 16);
    // Index 7 is the code; 00 selects a known event while the clock stays erased.
    power[7] = 0x00;
    EXPECT_EQ(journal_row(decode_journal_entry(power)),
              (JournalRow{"! 20FF-FF-FF FF:FF:7F", "Подача питания "}));

    // Every decoded field must match the erased record's for the row to go.
    const struct {
        std::size_t byte;
        std::uint8_t value;
        bool row;
    } cases[] = {
        {0, 0x7F, true},   // unflagged seconds 7F
        {6, 0x25, true},   // a clock byte
        {8, 0x00, true},   // first payload byte
        {15, 0xFE, true},  // last payload byte
        {4, 0x00, false},  // the weekday is not part of the entry
        {7, 0x04, false},  // another code without a text decodes alike
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.byte);
        Bytes r = repeat(0xFF, 16);
        r[c.byte] = c.value;
        // Seconds 7F differ from FF only in the flag, yet the timestamp changes from "!" to the
        // plain form, so the row stays. Weekday and code 04 leave the decoded entry equal to an
        // erased one, so the row goes.
        EXPECT_EQ(journal_row(decode_journal_entry(r)).has_value(), c.row);
    }
}

// A blank image ends at 4096, exactly where the journal starts, so appended bytes become its first
// record.
MemoryImage image_with_journal(const Bytes& journal) { return concat(blank_image(), journal); }

TEST(JournalRows, NoJournalNoRows) {
    EXPECT_TRUE(journal_rows(blank_image()).empty());
    // An image that ends before the journal offset must give no rows rather than be read past its
    // end.
    EXPECT_TRUE(journal_rows(MemoryImage(100, 0x00)).empty());
    EXPECT_TRUE(journal_rows(MemoryImage{}).empty());
}

TEST(JournalRows, InAddressOrderSkippingErased) {
    // The erased record sits in the middle: it is skipped but does not end the scan, so the two
    // records after it still appear.
    const MemoryImage image = image_with_journal(
        concat(concat(record(0), repeat(0xFF, 16)), concat(record(1, "05 00000000000000"), record(9))));
    const std::vector<JournalRow> expected = {
        {" 2025-08-25  12:34:56", "Подача питания "},
        {" 2025-08-25  12:34:56", "Пользователь 5"},
        {" 2025-08-25  12:34:56", "Вход в режим программирования "},
    };
    EXPECT_EQ(journal_rows(image), expected);
}

TEST(JournalRows, ShortLastRecordIsFilled) {
    // 20 bytes: one whole record and four bytes of the next.
    const Bytes head = bytes_of("30 15 10 01");
    // The four bytes are seconds 30, minutes 15, hours 10 and day 01. Month, year and code are
    // filled with FF, hence 20FF-FF-01 and an unknown event.
    const auto rows = journal_rows(image_with_journal(concat(record(6), head)));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].timestamp, " 20FF-FF-01  10:15:30");
    EXPECT_EQ(rows[1].description, "Unknown ");

    // A tail of FF bytes fills up to an erased record and adds no row.
    EXPECT_EQ(journal_rows(image_with_journal(concat(record(6), repeat(0xFF, 4)))).size(), 1u);
}

TEST(JournalRows, FullMemory) {
    Bytes journal;
    // 1792 records of 16 bytes are 28672 bytes, which with the 4096 before them make 32768. Moving
    // the journal in avoids copying it on each call.
    for (std::size_t i = 0; i < 1792; ++i) journal = concat(std::move(journal), record(0));
    const MemoryImage image = image_with_journal(journal);
    ASSERT_EQ(image.size(), MEMORY_SIZE);
    EXPECT_EQ(journal_rows(image).size(), 1792u);
}

std::string csv_of(const std::vector<JournalRow>& rows) {
    std::ostringstream out;
    write_journal_csv(rows, out);
    return out.str();
}

// The header has a space after its comma, the rows have none, and the descriptions are UTF-8 with
// their trailing space kept.
TEST(JournalCsv, ExactBytes) {
    EXPECT_EQ(csv_of({}), "Timestamp, Data\n");

    const std::vector<JournalRow> rows = {
        {" 2025-08-25  12:34:56", "Подача питания "},
        {"! 2025-08-25 12:34:56", "Пользователь 12"},
    };
    const std::string expected =
        "Timestamp, Data\n"
        " 2025-08-25  12:34:56,\xD0\x9F\xD0\xBE\xD0\xB4\xD0\xB0\xD1\x87\xD0\xB0 "
        "\xD0\xBF\xD0\xB8\xD1\x82\xD0\xB0\xD0\xBD\xD0\xB8\xD1\x8F \n"
        "! 2025-08-25 12:34:56,\xD0\x9F\xD0\xBE\xD0\xBB\xD1\x8C\xD0\xB7\xD0\xBE\xD0\xB2\xD0\xB0"
        "\xD1\x82\xD0\xB5\xD0\xBB\xD1\x8C 12\n";
    EXPECT_EQ(csv_of(rows), expected);
}

TEST(JournalCsv, FromBlankImageHoldsOnlyHeader) {
    EXPECT_EQ(csv_of(journal_rows(blank_image())), "Timestamp, Data\n");
}

// Accepts everything except the write call numbered `fail_at`.
class FlakyBuffer : public std::streambuf {
public:
    explicit FlakyBuffer(int fail_at) : fail_at_(fail_at) {}
    std::string text;

protected:
    // A count shorter than asked makes the stream's insertion fail. With no put area set, strings
    // arrive here and single characters in overflow.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (++calls_ == fail_at_) return 0;
        text.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override {
        // Both functions share one counter, starting at 1, so the failure can hit a string or a
        // single character.
        if (++calls_ == fail_at_) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) text.push_back(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }

private:
    int fail_at_;
    int calls_ = 0;
};

// The buffer accepts calls again after the failing one, so text written past the failure would
// leave a gap that the prefix comparison shows.
TEST(JournalCsv, StopsAtFirstWriteError) {
    const std::vector<JournalRow> rows = {{"a", "first"}, {"b", "second"}, {"c", "third"}};
    const std::string complete = csv_of(rows);
    for (int fail_at = 1; fail_at <= 8; ++fail_at) {
        SCOPED_TRACE(fail_at);
        FlakyBuffer buffer(fail_at);
        std::ostream out(&buffer);
        write_journal_csv(rows, out);
        // What came before the failure stays; nothing after it is written.
        EXPECT_EQ(complete.compare(0, buffer.text.size(), buffer.text), 0) << buffer.text;
        // When the failing call lies beyond the last write, the whole text arrives and no error is
        // expected.
        if (buffer.text.size() < complete.size()) {
            EXPECT_TRUE(out.fail());
        }
    }
    // Never writes when handed a stream that already failed.
    std::ostringstream failed;
    // The failure is set before the first write, so even the header must not appear.
    failed.setstate(std::ios::failbit);
    write_journal_csv(rows, failed);
    EXPECT_EQ(failed.str(), "");
}

}  // namespace
}  // namespace kp2
