// The users CSV rules: which lines are good, how bad lines are told, and
// where lines without an index go.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/users_csv.hpp"
#include "data/cards.hpp"

namespace kp2::cli {
namespace {

TEST(UsersCsv, GoodLinesInTheFormsSpreadsheetsWrite) {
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
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].line, 2u);
    EXPECT_EQ(lines[0].index, 1u);
    EXPECT_EQ(lines[0].uid, "04A1b2c3");
    EXPECT_EQ(lines[0].pin, "1234");
    EXPECT_EQ(lines[1].line, 4u);
    EXPECT_EQ(lines[1].uid, "0102030405060708090a");
    EXPECT_EQ(lines[1].pin, "123456");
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
    ASSERT_FALSE(parsed);
    const auto& errors = parsed.error();
    ASSERT_EQ(errors.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(errors[i].line, i + 2) << cases[i].line;
        EXPECT_NE(errors[i].message.find(cases[i].message), std::string::npos)
            << cases[i].line << ": " << errors[i].message;
    }
}

TEST(UsersCsv, AnEntryNamedTwiceIsABadLine) {
    auto parsed = parse_users_csv("3,0a0b,1\n4,0c0d,2\n3,0e0f,3\n");
    ASSERT_FALSE(parsed);
    ASSERT_EQ(parsed.error().size(), 1u);
    EXPECT_EQ(parsed.error()[0].line, 3u);
    EXPECT_EQ(parsed.error()[0].message, "entry 3 is already set by line 1");
}

TEST(UsersCsv, ABadFirstLineIsNotTakenForAHeader) {
    auto parsed = parse_users_csv("1x,0a0b,1\n");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error()[0].line, 1u);
}

TEST(UsersCsv, LinesWithoutIndexTakeTheFreeEntriesNotNamedElsewhere) {
    MemoryImage image = blank_image();
    apply_card_edit(image, 0, true, "0101");  // entry 1 in use
    auto parsed = parse_users_csv(",0a0a,\n2,0b0b,\n,0c0c,1\n");
    ASSERT_TRUE(parsed);
    auto written = apply_user_lines(image, *parsed);
    ASSERT_TRUE(written);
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
    for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) apply_card_edit(image, i, false, "1");
    const MemoryImage before = image;
    auto parsed = parse_users_csv("5,0a0a,\n,0b0b,\n,0c0c,\n");
    ASSERT_TRUE(parsed);
    auto written = apply_user_lines(image, *parsed);
    ASSERT_FALSE(written);
    ASSERT_EQ(written.error().size(), 2u);
    EXPECT_EQ(written.error()[0].line, 2u);
    EXPECT_EQ(written.error()[0].message, "no free entry left in the user table");
    EXPECT_EQ(image, before);
}

TEST(UsersCsv, ExportedTextReadsBackToTheSameTable) {
    MemoryImage image = blank_image();
    apply_card_edit(image, 0, true, "04a1b2c3");
    apply_card_edit(image, 0, false, "0042");
    apply_card_edit(image, 99, false, "999999");
    apply_card_edit(image, 254, true, "0102030405060708090a");
    image[user_entry_offset(7) + 10] = 0x0C;  // an entry that does not decode stays out of the file
    const std::string text = users_csv_text(user_rows(image));
    EXPECT_EQ(text, "index,uid,pin\n1,04a1b2c3,0042\n100,,999999\n255,0102030405060708090a,\n");

    MemoryImage copy = blank_image();
    auto parsed = parse_users_csv(text);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(apply_user_lines(copy, *parsed));
    image[user_entry_offset(7) + 10] = ERASED_BYTE;
    EXPECT_EQ(copy, image);
}

}  // namespace
}  // namespace kp2::cli
