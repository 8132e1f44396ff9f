// The users CSV rules: which lines are good, how bad lines are told, and
// where lines without an index go.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/users_csv.hpp"
#include "data/users.hpp"

namespace kp2::cli {
namespace {

// A users list saved by a Russian spreadsheet as "Unicode text" (UTF-16,
// tabs) or in Windows-1251 reads as the same lines.
TEST(UsersCsv, SpreadsheetEncodingsReadAsTheSameLines) {
    // FF FE is the little-endian UTF-16 byte order mark. The loop below then puts a zero byte
    // after every character, which is correct UTF-16 only as long as the sample stays ASCII.
    std::string utf16 = "\xFF\xFE";
    // The braces matter: they build a two-character string of c and a zero byte, while parentheses
    // would select the constructor that takes a count and a character.
    for (char c : std::string("index\tuid\tpin\r\n5\t04a1\t01\r\n")) utf16 += std::string{c, '\0'};
    const std::string cp1251 = "# \xC4\xE2\xE5\xF0\xFC 3\r\nindex;uid;pin\r\n5;04a1;01\r\n";  // "# Дверь 3"
    for (const auto& [bytes, encoding] : {std::pair{utf16, TextEncoding::Utf16}, std::pair{cp1251, TextEncoding::Windows1251}}) {
        auto decoded = decode_text(bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->encoding, encoding);
        // The separators depend on the detected encoding. The UTF-16 sample needs this, since its
        // fields are split by tabs, and a parse with the default separators rejects a tab between
        // fields.
        auto parsed = parse_users_csv(decoded->text, csv_separators(decoded->encoding));
        ASSERT_TRUE(parsed) << parsed.error().front().message;
        ASSERT_EQ(parsed->size(), 1u);
        EXPECT_EQ(parsed->front().index, 5u);
        EXPECT_EQ(parsed->front().uid, "04a1");
        EXPECT_EQ(parsed->front().pin, "01");
    }
}

TEST(UsersCsv, GoodLinesInTheFormsSpreadsheetsWrite) {
    // One text mixes the accepted forms: a UTF-8 byte order mark, a header in mixed case,
    // semicolons in one line and commas in the next, both line ends, padding around quotes, and a
    // last line without a line end.
    auto parsed = parse_users_csv(
        "\xEF\xBB\xBF"
        "Index;UID;PIN\r\n"
        "1,04A1b2c3,1234\r\n"
        "\r\n"
        " 2 ; \"0102030405060708090a\" ; \"123456\" \n"
        ",04a1,\n"
        "255,,0\n"
        "7,,");
    ASSERT_TRUE(parsed) << parsed.error().front().message;
    const auto& lines = *parsed;
    // Seven lines go in and five come out: the header and the blank third line yield no entry.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].line, 2u);
    EXPECT_EQ(lines[0].index, 1u);
    // The parser keeps the UID's letter case as written; upper and lower case are treated as equal
    // only later, when the lines are applied to an image.
    EXPECT_EQ(lines[0].uid, "04A1b2c3");
    EXPECT_EQ(lines[0].pin, "1234");
    // The blank line still counts, so the reported number matches what an editor shows: header 1,
    // first user 2, blank 3, this user 4.
    EXPECT_EQ(lines[1].line, 4u);
    EXPECT_EQ(lines[1].uid, "0102030405060708090a");
    EXPECT_EQ(lines[1].pin, "123456");
    // An empty index field is "no index", not index 0, which would be out of range. Applying the
    // lines relies on this to choose an entry itself.
    EXPECT_FALSE(lines[2].index.has_value());
    EXPECT_EQ(lines[3].index, 255u);
    EXPECT_EQ(lines[4].index, 7u);  // clears entry 7
    EXPECT_EQ(lines[4].uid, "");
}

TEST(UsersCsv, EveryBadLineIsToldByItsNumberAndCause) {
    struct Case {
        std::string line;
        std::string message;
    };
    // Positions count from 1 within the field, not the line: in "1,04z1,1" the 'z' is third in the
    // UID. The limits are probed just past their ends, with 0 and 256 for the index, 22 digits for
    // the UID and 7 for the PIN.
    const std::vector<Case> cases = {
        {"0,04a1,1", "index 0 is not from 1 to 255"},
        {"256,04a1,1", "index 256 is not from 1 to 255"},
        {"x1,04a1,1", "index \"x1\" is not a number"},
        {"1,04a1", "expected 3 fields (index, UID, PIN), found 2"},
        {"1,04a1,1,extra", "found 4"},
        {"1,04z1,1", "character 'z' at position 3"},
        {"1,0102030405060708090a0b,1", "has 22 digits (at most 20)"},
        {"1,412,1", "odd number of digits"},
        {"1,04ff,1", "ends in the byte FF"},
        {"1,04a1,12a4", "PIN is not decimal digits (character 'a' at position 3)"},
        {"1,04a1,1234567", "PIN has 7 digits (at most 6)"},
        {",,", "neither an index nor a UID nor a PIN"},
    };
    std::string text = "1,0a0b,11\n";  // a good first line: no header
    for (const auto& c : cases) text += c.line + "\n";
    auto parsed = parse_users_csv(text);
    // A single bad line fails the whole parse, so the good first line is not handed out either,
    // and the caller gets the complete list of errors instead.
    ASSERT_FALSE(parsed);
    const auto& errors = parsed.error();
    ASSERT_EQ(errors.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(errors[i].line, i + 2) << cases[i].line;
        EXPECT_NE(errors[i].message.find(cases[i].message), std::string::npos)
            << cases[i].line << ": " << errors[i].message;
    }
}

TEST(UsersCsv, SpreadsheetDialectsAreReadOrToldByTheirCause) {
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // the first line's message; empty: read
    };
    // The last case shows why a lone field is tied to the column order: with the index first, "5"
    // alone clears entry 5, but under "uid,pin,index" it would stand in the UID column, so three
    // fields are demanded.
    const std::vector<Case> read = {
        {"a separator line", "sep=;\nindex;uid;pin\n5;04a1;12\n", ""},
        {"a quoted separator line", "\"sep=,\"\r\n5,04a1,12\r\n", ""},
        {"a header in another order", "PIN,UID,Index\n12,04a1,5\n", ""},
        {"CR alone", "index,uid,pin\r5,04a1,12\r", "a line end of CR alone"},
        {"tabs", "5\t04a1\t12\n", "a tab between fields"},
        {"another separator", "sep=|\n5|04a1|12\n", "the first line names the separator \"|\""},
        {"a header of other columns", "card;code;number\n5;04a1;12\n",
         "the first line is neither a user nor a header naming the columns index, uid and pin"},
        {"a lone field after a reordered header", "uid,pin,index\n5\n", "expected 3 fields"},
    };
    for (const auto& c : read) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_users_csv(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(parsed) << parsed.error().front().message;
            ASSERT_EQ(parsed->size(), 1u);
            EXPECT_EQ(parsed->front().index, 5u);
            EXPECT_EQ(parsed->front().uid, "04a1");
            EXPECT_EQ(parsed->front().pin, "12");
        } else {
            ASSERT_FALSE(parsed);
            // Only the first error is compared, because a misread first line can make later lines
            // fail too, and the cause must be told before those.
            EXPECT_NE(parsed.error().front().message.find(c.error), std::string::npos)
                << parsed.error().front().message;
        }
    }
    // The header's order holds for every line after it.
    auto reordered = parse_users_csv("uid;index;pin\n0a0b;;1\n0c0d;9;\n");
    ASSERT_TRUE(reordered);
    // Under "uid;index;pin" the empty middle field of "0a0b;;1" is the index, so this line has a
    // UID and a PIN but no index.
    EXPECT_FALSE((*reordered)[0].index.has_value());
    EXPECT_EQ((*reordered)[0].uid, "0a0b");
    EXPECT_EQ((*reordered)[1].index, 9u);
}

TEST(UsersCsv, AnEntryNamedTwiceIsABadLine) {
    auto parsed = parse_users_csv("3,0a0b,1\n4,0c0d,2\n3,0e0f,3\n");
    ASSERT_FALSE(parsed);
    ASSERT_EQ(parsed.error().size(), 1u);
    EXPECT_EQ(parsed.error()[0].line, 3u);
    EXPECT_EQ(parsed.error()[0].message, "entry 3 is already set by line 1");
}

TEST(UsersCsv, OnlyAFirstLineThatNamesTheColumnsIsAHeader) {
    struct Case {
        std::string first;
        bool header;
    };
    // A header needs all three names, in any letter case and with quotes or padding allowed. Two
    // matching names out of three, as in "index,card,pin", or only two columns, as in "index,uid",
    // are not enough.
    const std::vector<Case> cases = {
        {"index,uid,pin", true},     {"INDEX;Uid;pin", true}, {" \"index\" , \"uid\" , \"pin\" ", true},
        {"l,04a1b2,1234", false},    {"1x,0a0b,1", false},    {"index,card,pin", false},
        {"number,uid,pin", false},   {"index,uid", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        auto parsed = parse_users_csv(c.first + "\n2,0a0b,1\n");
        if (c.header) {
            ASSERT_TRUE(parsed);
            ASSERT_EQ(parsed->size(), 1u);
            EXPECT_EQ(parsed->front().line, 2u);
        } else {
            ASSERT_FALSE(parsed);
            // The second line is good in every case, so the one error must come from the first
            // line, which is read as a user once it fails as a header.
            ASSERT_EQ(parsed.error().size(), 1u);
            EXPECT_EQ(parsed.error()[0].line, 1u) << "a typo in the first line is reported, not dropped";
        }
    }
}

TEST(UsersCsv, IndexOnlyLinesClearAndCommentLinesAreSkipped) {
    MemoryImage image = blank_image();
    // apply_user_edit counts entries from 0 while the CSV index counts from 1, so 0 here is entry
    // 1 in the text below and 4 is entry 5.
    apply_user_edit(image, 0, UserField::Card, "0101");
    apply_user_edit(image, 0, UserField::Pin, "11");
    apply_user_edit(image, 4, UserField::Card, "0505");
    auto parsed = parse_users_csv("# exported by kp2ctl\n1\n  # entry 3: does not decode\n5;\n");
    // Splitting "5;" gives two fields, which is neither the lone index that clears an entry nor a
    // full line of three. The next text writes "5,," instead.
    ASSERT_FALSE(parsed) << "\"5;\" has two fields";
    parsed = parse_users_csv("# exported by kp2ctl\n1\n  # entry 3: does not decode\n5,,\n");
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(apply_user_lines(image, *parsed));
    // Equality with a blank image proves that "1" cleared both card and PIN of entry 1, "5,,"
    // cleared entry 5, and the comment naming entry 3 wrote nothing.
    EXPECT_EQ(image, blank_image());
}

TEST(UsersCsv, NonAsciiCharactersAreQuotedWhole) {
    // In the third line D9 opens a two-byte UTF-8 sequence, but 01 cannot continue one. There is
    // no whole character to quote, so the message shows the byte as an escape.
    auto parsed = parse_users_csv("1,Щ04,1\n2,04a1,1ж\n3,\xd9\x01,\n");
    ASSERT_FALSE(parsed);
    ASSERT_EQ(parsed.error().size(), 3u);
    EXPECT_NE(parsed.error()[0].message.find("character 'Щ' at position 1"), std::string::npos)
        << parsed.error()[0].message;
    EXPECT_NE(parsed.error()[1].message.find("character 'ж' at position 2"), std::string::npos)
        << parsed.error()[1].message;
    EXPECT_NE(parsed.error()[2].message.find("character '\\xd9' at position 1"), std::string::npos)
        << parsed.error()[2].message;
    // The length 7 is given because the text contains a zero byte; without it the string would end
    // after "1,04" and the check would see plain text.
    EXPECT_FALSE(is_text(std::string("1,04\0,1", 7)));
    EXPECT_FALSE(is_text("1,\xd9\x01,1"));
    EXPECT_TRUE(is_text("1,04,1 # Дверь"));
}

TEST(UsersCsv, ACardUidInTwoEntriesIsAnErrorNamingBothPlaces) {
    MemoryImage handle = blank_image();
    apply_user_edit(handle, 6, UserField::Card, "0a0b0c");  // entry 7 holds the card
    apply_user_edit(handle, 2, UserField::Card, "0d0e");    // entries 3 and 4 hold one card already
    apply_user_edit(handle, 3, UserField::Card, "0d0e");
    struct Case {
        std::string text;
        std::vector<std::string> errors;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"1,0a0b0c,\n", {"card UID 0a0b0c is already on the handle in entry 7"}},
        {"1,AABB,1\n2,aabb,2\n", {"card UID aabb is also on line 1 (entry 1"}},
        // The card moves: entry 7 is cleared by the same file.
        {"1,0a0b0c,\n7\n", {}},
        // Without an index the line takes the entry that holds the card.
        {",0A0B0C,4321\n", {}},
        // A card the handle holds twice stays so (an export imports back),
        // but goes into no third entry.
        {"4,0d0e,2\n3,0d0e,1\n", {}},
        {"5,0D0E,\n", {"card UID 0d0e is already on the handle in entry 3", "card UID 0d0e is already on the handle in entry 4"}},
        // The line that puts the card into a new entry is the bad one.
        {"2,0a0b0c,\n7,0a0b0c,\n", {"card UID 0a0b0c is also on line 2 (entry 7"}},
        {"7,0a0b0c,\n2,0a0b0c,\n", {"card UID 0a0b0c is also on line 1 (entry 7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_users_csv(c.text);
        // All these texts parse, even with one card on two lines. Whether a card is doubled
        // depends on what the image holds, so that is decided only when the lines are applied.
        ASSERT_TRUE(parsed);
        MemoryImage image = handle;
        auto applied = apply_user_lines(image, *parsed);
        if (c.errors.empty()) {
            ASSERT_TRUE(applied) << applied.error().front().message;
            continue;
        }
        ASSERT_FALSE(applied);
        // The count matters for "5,0D0E,": one line yields two errors, since entries 3 and 4 both
        // hold the card and each is named.
        ASSERT_EQ(applied.error().size(), c.errors.size()) << applied.error().front().message;
        for (std::size_t i = 0; i < c.errors.size(); ++i)
            EXPECT_NE(applied.error()[i].message.find(c.errors[i]), std::string::npos) << applied.error()[i].message;
        EXPECT_EQ(image, handle) << "nothing changed";
        // --allow-duplicates keeps both.
        ASSERT_TRUE(apply_user_lines(image, *parsed, true));
    }
}

TEST(UsersCsv, AnEntryWhosePinDoesNotDecodeStillHoldsItsCard) {
    MemoryImage handle = blank_image();
    apply_user_edit(handle, 9, UserField::Card, "0a0b0c");
    // Only the PIN byte is damaged; the card bytes stay intact, and the duplicate check must still
    // see them although the entry as a whole does not decode.
    handle[user_entry_offset(9) + UserEntry::PIN_OFFSET] = 0x0C;  // entry 10: a damaged PIN
    MemoryImage image = handle;

    // Named elsewhere, the card would be on the handle twice.
    auto elsewhere = apply_user_lines(image, *parse_users_csv("1,0a0b0c,\n"));
    ASSERT_FALSE(elsewhere);
    EXPECT_NE(elsewhere.error().front().message.find("already on the handle in entry 10"), std::string::npos)
        << elsewhere.error().front().message;
    EXPECT_EQ(image, handle);

    // Without an index the line takes that entry, and its PIN reads again.
    auto written = apply_user_lines(image, *parse_users_csv(",0A0B0C,4321\n"));
    ASSERT_TRUE(written) << written.error().front().message;
    // The result holds entry numbers counted from 1, one per line, so the entry edited above as 9
    // is returned as 10.
    EXPECT_EQ(*written, std::vector<std::size_t>{10});
    const auto rows = user_rows(image);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].error);
    EXPECT_EQ(rows[0].pin, "4321");
}

TEST(UsersCsv, ImportingTheSameFileTwiceChangesNothingTheSecondTime) {
    MemoryImage image = blank_image();
    apply_user_edit(image, 0, UserField::Card, "0101");
    // Entry 1 is in use and the last line names entry 3, so the three lines without an index get
    // 2, 4 and 5.
    const std::string text = ",0a0a,12\n,0b0b,\n,,4444\n3,0c0c,1\n";
    auto parsed = parse_users_csv(text);
    ASSERT_TRUE(parsed);
    auto first = apply_user_lines(image, *parsed);
    ASSERT_TRUE(first);
    // The numbers follow the order of the lines, not of the table, which is why 3 comes last.
    EXPECT_EQ(*first, (std::vector<std::size_t>{2, 4, 5, 3}));
    const MemoryImage once = image;
    auto second = apply_user_lines(image, *parse_users_csv(text));
    ASSERT_TRUE(second) << second.error().front().message;
    // The second time the first two lines find their cards in entries 2 and 4. The third has no
    // card to be found by, yet must return to entry 5 rather than take the free entry 6.
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(image, once);
}

TEST(UsersCsv, ACardKeptTwiceGoesBackToTheSameEntriesTheSecondTime) {
    // Entry 1 is free, entry 2 holds the card: the first line takes entry 2,
    // the second line entry 1.
    MemoryImage image = blank_image();
    apply_user_edit(image, 1, UserField::Card, "0a0b0c");
    apply_user_edit(image, 1, UserField::Pin, "55");
    const std::string text = ",0a0b0c,\n,0a0b0c,9\n";
    // Duplicates are allowed here, as two lines carrying one card would otherwise be refused.
    auto first = apply_user_lines(image, *parse_users_csv(text), true);
    ASSERT_TRUE(first) << first.error().front().message;
    EXPECT_EQ(*first, (std::vector<std::size_t>{2, 1}));
    const MemoryImage once = image;
    auto second = apply_user_lines(image, *parse_users_csv(text), true);
    ASSERT_TRUE(second) << second.error().front().message;
    // Now entries 1 and 2 both hold the card. Giving the first line the lowest match would yield
    // {1, 2} and swap the PINs of the two entries, so the choice must reproduce {2, 1}.
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(image, once);
}

TEST(UsersCsv, LinesWithoutIndexTakeTheFreeEntriesNotNamedElsewhere) {
    MemoryImage image = blank_image();
    apply_user_edit(image, 0, UserField::Card, "0101");  // entry 1 in use
    auto parsed = parse_users_csv(",0a0a,\n2,0b0b,\n,0c0c,1\n");
    ASSERT_TRUE(parsed);
    auto written = apply_user_lines(image, *parsed);
    ASSERT_TRUE(written);
    // Named entries are set aside before free ones are given out: the first line skips entry 2
    // although the line claiming it comes later, and takes 3, leaving 4 for the last line.
    EXPECT_EQ(*written, (std::vector<std::size_t>{3, 2, 4}));
    const auto rows = user_rows(image);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].uid, "0101");
    EXPECT_EQ(rows[1].uid, "0b0b");
    EXPECT_EQ(rows[2].uid, "0a0a");
    EXPECT_EQ(rows[3].uid, "0c0c");
    EXPECT_EQ(rows[3].pin, "1");
}

TEST(UsersCsv, AFullTableTakesNoMoreUsersAndStaysUnchanged) {
    MemoryImage image = blank_image();
    // An entry with only a PIN counts as used, so this leaves no free entry.
    for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) apply_user_edit(image, i, UserField::Pin, "1");
    const MemoryImage before = image;
    auto parsed = parse_users_csv("5,0a0a,\n,0b0b,\n,0c0c,\n");
    ASSERT_TRUE(parsed);
    auto written = apply_user_lines(image, *parsed);
    ASSERT_FALSE(written);
    ASSERT_EQ(written.error().size(), 2u);
    EXPECT_EQ(written.error()[0].line, 2u);
    EXPECT_EQ(written.error()[0].message, "no free entry left in the user table");
    // The valid line for entry 5 is not written either: the lines are applied together or not at
    // all.
    EXPECT_EQ(image, before);
}

TEST(UsersCsv, ExportedTextReadsBackToTheSameTable) {
    MemoryImage image = blank_image();
    apply_user_edit(image, 0, UserField::Card, "04a1b2c3");
    // The leading zeros must survive the round trip, so a PIN is handled as text and not as a
    // number.
    apply_user_edit(image, 0, UserField::Pin, "0042");
    apply_user_edit(image, 99, UserField::Pin, "999999");
    apply_user_edit(image, 254, UserField::Card, "0102030405060708090a");
    image[user_entry_offset(7) + 10] = 0x0C;  // an entry that does not decode is a comment line
    const std::string text = users_csv_text(user_rows(image));
    // Rows come out in table order and empty entries are left out. The damaged byte at offset 10
    // shows as the 0c after ten ff bytes.
    EXPECT_EQ(text,
              "index,uid,pin\n1,04a1b2c3,0042\n# entry 8: does not decode, bytes ffffffffffffffffffff0cffffffffff\n"
              "100,,999999\n255,0102030405060708090a,\n");

    MemoryImage copy = blank_image();
    auto parsed = parse_users_csv(text);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(apply_user_lines(copy, *parsed));
    // The comment line for entry 8 is skipped on import, so the copy has that entry erased. The
    // damaged byte is reset here so that the whole images can be compared.
    image[user_entry_offset(7) + 10] = ERASED_BYTE;
    EXPECT_EQ(copy, image);
}

}  // namespace
}  // namespace kp2::cli
