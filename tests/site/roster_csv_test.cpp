// The people CSV in every form a spreadsheet on a Russian Windows saves it:
// each gives the same roster, and the site's own export comes back as no
// change, also after a spreadsheet saved it again.

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "data/text_encoding.hpp"
#include "site/reports.hpp"
#include "site/roster_csv.hpp"
#include "app/site_window.hpp"
#include "site_fixture.hpp"

namespace kp2::test {
namespace {

// UTF-8 text in another encoding, as the C library converts it.
std::string converted(const std::string& text, const char* to) {
    // iconv_open takes the target encoding first and the source second.
    iconv_t convert = iconv_open(to, "UTF-8");
    // iconv_open reports failure as -1 cast to its handle type, not as a null pointer.
    EXPECT_NE(convert, reinterpret_cast<iconv_t>(-1));
    // The input is copied because iconv wants a pointer to non-const characters. Four bytes for
    // each input byte plus eight is more than either target used here needs: a two-byte Cyrillic
    // letter becomes one byte in CP1251 and two in UTF-16.
    std::string in = text, out(text.size() * 4 + 8, '\0');
    char* from = in.data();
    char* into = out.data();
    std::size_t left = in.size(), room = out.size();
    // iconv moves both pointers on and lowers both counts as it goes. It returns -1 when it cannot
    // finish, for instance at a character the target encoding does not have.
    EXPECT_NE(iconv(convert, &from, &left, &into, &room), static_cast<std::size_t>(-1));
    iconv_close(convert);
    // What is left in room was never written and is cut off. "ФИО" is 6 bytes, so out starts at
    // 32; CP1251 fills 3, room ends at 29 and the size becomes 3. Counting is needed because
    // UTF-16 text has zero bytes inside it.
    out.resize(out.size() - room);
    return out;
}

// One roster's lines, each form's separator put in.
std::string lines(const char* separator, const char* end) {
    // The first name carries its own quotes because its comma would otherwise split it in the
    // comma-separated form. '|' stands between doors, '*' means every door, and the last person
    // has neither PIN nor doors.
    const std::vector<std::vector<std::string>> rows = {
        {"\"Иванов, И.\"", "04a1b2", "0012", "Склад 3|Офис"},
        {"Петрова", "", "4321", "*"},
        {"Ёлкин", "0401", "", ""},
    };
    std::string text;
    for (const auto& row : rows) {
        // The separator goes before every field but the first, and empty fields keep theirs: the
        // last row becomes "Ёлкин;0401;;".
        for (std::size_t i = 0; i < row.size(); ++i) text += (i ? separator : "") + row[i];
        text += end;
    }
    return text;
}

TEST(PeopleCsv, EveryFormASpreadsheetSavesGivesTheSameRoster) {
    const std::vector<std::string> doors = {"Склад 3", "Офис"};
    const std::string russian_header = "ФИО;Карта;PIN;Двери\r\n";
    const struct {
        const char* what;
        std::string bytes;
        TextEncoding encoding;
    } cases[] = {
        {"UTF-8, ',' and LF, no header", lines(",", "\n"), TextEncoding::Utf8},
        {"UTF-8, ',' and LF, the English header", "name,uid,pin,doors\n" + lines(",", "\n"), TextEncoding::Utf8},
        {"UTF-8 with a byte-order mark, ';' and CRLF, the Russian header",
         "\xEF\xBB\xBF" + russian_header + lines(";", "\r\n"), TextEncoding::Utf8},
        {"the Russian header in other cases", "фио;КАРТА;пин;двери\n" + lines(";", "\n"), TextEncoding::Utf8},
        {"Windows-1251, ';' and CRLF (\"CSV (разделители — запятые)\")",
         converted(russian_header + lines(";", "\r\n"), "CP1251"), TextEncoding::Windows1251},
        {"UTF-16 with a byte-order mark, tabs (\"Текст Юникод\")",
         "\xFF\xFE" + converted("ФИО\tКарта\tPIN\tДвери\r\n" + lines("\t", "\r\n"), "UTF-16LE"), TextEncoding::Utf16},
        {"a 'sep=;' line first", "sep=;\r\n" + russian_header + lines(";", "\r\n"), TextEncoding::Utf8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto decoded = decode_text(c.bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->encoding, c.encoding);
        // The separators to accept depend on the encoding found, so the bytes have to be decoded
        // before the text is parsed.
        auto parsed = site::parse_roster_csv(decoded->text, doors, csv_separators(decoded->encoding));
        ASSERT_TRUE(parsed) << parsed.error().front().line << ": " << site::roster_error_text(parsed.error().front());
        // Three people in every form: a header or a 'sep=' line is not counted as a person, and
        // without a header the first line is not lost.
        ASSERT_EQ(parsed->size(), 3u);
        const auto& l = *parsed;
        EXPECT_EQ(l[0].name, "Иванов, И.");
        EXPECT_EQ(l[0].uid, "04a1b2");
        // The PIN stays text. Read as a number it would come back as 12.
        EXPECT_EQ(l[0].pin, "0012");
        EXPECT_EQ(l[0].doors, (std::vector<std::string>{"Склад 3", "Офис"}));
        EXPECT_EQ(l[1].name, "Петрова");
        EXPECT_TRUE(l[1].all_doors);
        EXPECT_EQ(l[1].pin, "4321");
        EXPECT_EQ(l[2].name, "Ёлкин");
        EXPECT_EQ(l[2].uid, "0401");
        // An empty doors column means no doors at all, which must not be confused with '*'.
        EXPECT_TRUE(l[2].doors.empty());
        EXPECT_FALSE(l[2].all_doors);
    }
}

// A line's errors are values: kp2ctl words them in English, the window in
// Russian, and column names this does not read are never taken for a person.
TEST(PeopleCsv, LineErrorsAreValuesWordedInEitherLanguage) {
    const std::vector<std::string> doors = {"Склад 3"};
    auto parsed = site::parse_roster_csv("Фамилия;Номер карты;Код;Доступ\n"
                                         "Иванов;04a1;12345678;Подвал\n",
                                         doors);
    ASSERT_FALSE(parsed);
    const auto& errors = parsed.error();
    // Parsing goes on after a bad line, so one run reports the errors of both.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].line, 1u);
    ASSERT_EQ(errors[0].issues.size(), 1u);
    EXPECT_EQ(errors[0].issues[0].cause, site::RosterCause::FirstLine);
    EXPECT_NE(site::roster_issue_words(errors[0].issues[0]).find("не человек и не заголовок"), std::string::npos);

    // The issues of one line follow the order of its columns: PIN first, then the door.
    ASSERT_EQ(errors[1].issues.size(), 2u);
    const auto& pin = errors[1].issues[0];
    EXPECT_EQ(pin.cause, site::RosterCause::Pin);
    EXPECT_EQ(pin.field.cause, FieldCause::PinTooLong);
    EXPECT_EQ(pin.field.digits, 8u);
    const auto& door = errors[1].issues[1];
    EXPECT_EQ(door.cause, site::RosterCause::NoDoor);
    EXPECT_EQ(door.text, "Подвал");
    // The English text joins all issues of a line with "; ", while the Russian words are asked for
    // one issue at a time.
    EXPECT_EQ(site::roster_error_text(errors[1]), "PIN has 8 digits (at most 6); no door \"Подвал\" in the site");
    EXPECT_EQ(site::roster_issue_words(pin), "PIN: цифр 8 (не больше 6)");
    EXPECT_EQ(site::roster_issue_words(door), "в объекте нет двери «Подвал»");
}

TEST_F(SiteTest, PeopleExportOpenedAndSavedBySpreadsheetsImportsBackToNoChange) {
    ASSERT_TRUE(site().add_door("Склад 3", std::nullopt));
    // This door's name contains the export's own separator, so it survives only if the field is
    // quoted.
    ASSERT_TRUE(site().add_door("Офис; 2 этаж", std::nullopt));
    ASSERT_TRUE(site().add_person({0, "Иванов, И.", "0401", "0012", "", false, {"Склад 3", "Офис; 2 этаж"}}));
    // Quotes inside a name have to be doubled in the file and made single again on import.
    ASSERT_TRUE(site().add_person({0, "Петрова \"Охрана\"", "", "4321", "", true, {}}));
    ASSERT_TRUE(site().add_person({0, "Ёлкин", "04a1b2", "", "", false, {}}));
    auto people = site().people();
    ASSERT_TRUE(people);

    for (const auto language : {core::Language::English, core::Language::Russian}) {
        const std::string exported = site::roster_csv(*people, language);
        EXPECT_TRUE(exported.starts_with("\xEF\xBB\xBF")) << "a byte-order mark";
        // The first LF must sit right after the CR of the first CRLF. In the English export the CR
        // is at 21 and the LF at 22. A bare LF earlier in the text would break the equality.
        EXPECT_EQ(exported.find('\n'), exported.find("\r\n") + 1) << "CRLF";
        EXPECT_NE(exported.find("=\"0012\""), std::string::npos) << "a PIN's leading zeros kept from the spreadsheet";
        // Skips the three bytes of the mark and stops before the CR: 21 - 3 = 18 characters, the
        // length of "name;uid;pin;doors".
        EXPECT_EQ(exported.substr(3, exported.find('\r') - 3),
                  language == core::Language::Russian ? "ФИО;Карта;PIN;Двери" : "name;uid;pin;doors");
        // The export is handed over as it is, mark included and without naming separators, so the
        // import must cope with both by itself.
        auto again = site::import_roster(site(), exported);
        ASSERT_TRUE(again) << again.error().front().line << ": " << site::roster_error_text(again.error().front());
        EXPECT_EQ(again->unchanged, 3u);
        EXPECT_EQ(again->added + again->changed, 0u);
    }

    // What a spreadsheet writes back: the ="..." texts as the values they
    // show, in its own encodings.
    const std::string shown = "ФИО;Карта;PIN;Двери\r\n"
                              "\"Иванов, И.\";0401;0012;\"Офис; 2 этаж|Склад 3\"\r\n"
                              "\"Петрова \"\"Охрана\"\"\";;4321;*\r\n"
                              "Ёлкин;04a1b2;;\r\n";
    // The first person's doors are listed in another order than they were added, which must not
    // count as a change. In the tab form the comma in the name and the ';' in the door stand
    // unquoted, so there only the tab may separate fields.
    for (const std::string& bytes :
         {converted(shown, "CP1251"),
          "\xFF\xFE" + converted("ФИО\tКарта\tPIN\tДвери\r\nИванов, И.\t0401\t0012\tОфис; 2 этаж|Склад 3\r\n"
                                 "\"Петрова \"\"Охрана\"\"\"\t\t4321\t*\r\nЁлкин\t04a1b2\t\t\r\n",
                                 "UTF-16LE")}) {
        auto decoded = decode_text(bytes);
        ASSERT_TRUE(decoded);
        auto again = site::import_roster(site(), decoded->text, csv_separators(decoded->encoding));
        ASSERT_TRUE(again) << again.error().front().line << ": " << site::roster_error_text(again.error().front());
        EXPECT_EQ(again->unchanged, 3u);
    }
    // None of the four imports added anybody a second time.
    EXPECT_EQ(site().people()->size(), 3u);
    EXPECT_EQ(site().person("Иванов, И.")->pin, "0012");
}

TEST_F(SiteTest, AuditCsvIsWrittenForARussianSpreadsheet) {
    site::AuditRow row;
    row.time = "2025-08-25 12:34:56";
    row.door = "Склад; 3";
    row.event = "Пользователь";
    row.person = "Иванов, И.";
    row.card = "0401";
    row.entry = 7;
    const std::string text = site::audit_csv({row}, core::Language::Russian);
    // The door is quoted for its ';' and the person for the comma, although ';' is the separator
    // here. The card is written as ="0401" so that a spreadsheet keeps the leading zero, while the
    // entry stays a plain number. The note was never set, which leaves the last field empty after
    // its ';'.
    EXPECT_EQ(text,
              "\xEF\xBB\xBF"
              "Время;Дверь;Событие;Человек;Карта;Запись;Примечание\r\n"
              "2025-08-25 12:34:56;\"Склад; 3\";Пользователь;\"Иванов, И.\";=\"0401\";7;\r\n");
}

}  // namespace
}  // namespace kp2::test
