// The audit's workbook read back as a spreadsheet program would: its zip
// entries unpacked (zlib) and the sheet's XML looked at.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <map>

#include "core/temp_folder.hpp"
#include "site/audit_xlsx.hpp"

namespace kp2::test {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that the zip's bytes arrive unchanged. A file that can't be opened gives an
// empty string, which the callers' checks for a zip then reject.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads a little-endian number of up to four bytes, starting from the highest byte: 50 4B 01 02
// becomes 0x02014b50. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended
// over the rest, and at() throws if an offset points past the end.
std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
    return v;
}

// Every entry of a zip file, unpacked, by name; empty when it is no zip.
std::map<std::string, std::string> unzip(const std::string& zip) {
    std::map<std::string, std::string> entries;
    // The end record comes after the entries and the directory, so the search runs from the back.
    // It holds the entry count at offset 10 and the directory's start at offset 16.
    const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos) return entries;
    std::size_t at = le(zip, end + 16, 4);
    for (std::uint32_t n = le(zip, end + 10, 2); n > 0; --n) {
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_EQ(le(zip, at, 4), 0x02014b50u);
        const std::uint32_t method = le(zip, at + 10, 2), packed = le(zip, at + 20, 4), size = le(zip, at + 24, 4);
        const std::uint32_t name_length = le(zip, at + 28, 2), local = le(zip, at + 42, 4);
        const std::string name = zip.substr(at + 46, name_length);
        // Steps to the next directory header: 46 fixed bytes, then name, extra field and comment,
        // each of variable length. The name and the local offset have to be read before this moves
        // on.
        at += 46 + name_length + le(zip, at + 30, 2) + le(zip, at + 32, 2);
        // The data follows the local header's 30 bytes, name and extra field. Those lengths are
        // taken from the local header itself, since its extra field may differ in size from the
        // directory's.
        const std::size_t data = local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
        std::string out(size, '\0');
        if (method == 0) {
            out = zip.substr(data, packed);
        } else {
            EXPECT_EQ(method, 8u) << name;
            z_stream z{};
            // Negative window bits select raw deflate: zip entries carry no zlib header or
            // checksum.
            inflateInit2(&z, -MAX_WBITS);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + data));
            z.avail_in = packed;
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = size;
            // The output buffer is exactly the size the directory states, so Z_STREAM_END also
            // shows that the data doesn't unpack to more than that.
            EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << name;
            inflateEnd(&z);
        }
        entries[name] = out;
    }
    return entries;
}

TEST(AuditWorkbook, HoldsEveryRowUnderRussianHeadersFrozenAndFilteredAndReplacesAFileWhole) {
    TempFolder temp;
    const fs::path folder = temp.path() / "Объект «Склад»";
    fs::create_directory(folder);
    const fs::path target = folder / "аудит.xlsx";
    { std::ofstream(target) << "an older export"; }

    std::vector<site::AuditRow> rows(3);
    rows[0] = {"2025-08-25 08:01:00", "Склад 3", "Пользователь 2", "Иванов И.", "04A1B2C3", 2, site::AuditNote::None};
    rows[1] = {"2025-08-24 17:30:05", "Офис", "Неизвестная карта", "Петров П.", "0A0B0C0D", std::nullopt,
               site::AuditNote::NoAccess};
    rows[2] = {"--.--.-- --:--:--", "Серверная", "Вскрытие & <взлом>", "", "", std::nullopt, site::AuditNote::None};
    ASSERT_TRUE(site::write_audit_xlsx(rows, target));

    const std::string file = read_all(target);
    ASSERT_EQ(file.substr(0, 2), "PK") << "not a zip: " << file.substr(0, 40);
    auto entries = unzip(file);
    ASSERT_TRUE(entries.count("xl/worksheets/sheet1.xml")) << "entries: " << entries.size();
    // The reference stays good while later lookups add keys, as a map doesn't move its elements. A
    // workbook without shared strings just yields an empty text there.
    const std::string& sheet = entries["xl/worksheets/sheet1.xml"];
    // Cells hold their text inline or in the shared strings: look in both.
    const std::string texts = sheet + entries["xl/sharedStrings.xml"];
    for (const char* text : {"Время", "Дверь", "Событие", "Человек", "Карта", "Запись", "Примечание", "Склад 3",
                             "Пользователь 2", "Иванов И.", "04A1B2C3", "Петров П.", "no access to this door",
                             "--.--.-- --:--:--", "Вскрытие &amp; &lt;взлом&gt;"})
        EXPECT_NE(texts.find(text), std::string::npos) << text;
    EXPECT_NE(sheet.find("state=\"frozen\""), std::string::npos);
    EXPECT_NE(sheet.find("ySplit=\"1\""), std::string::npos);
    // Seven columns, A to G, and four rows: the headings and the three events.
    EXPECT_NE(sheet.find("<autoFilter ref=\"A1:G4\"/>"), std::string::npos);
    EXPECT_NE(sheet.find("customWidth=\"1\""), std::string::npos);
    // The first time as a date (days since 1899-12-30), the entry as a number.
    EXPECT_NE(sheet.find("<c r=\"A2\" s=\""), std::string::npos);
    // 2025-08-25 is day 45894, and 08:01 is 481 of 1440 minutes, or 0.334027777... Only the
    // leading digits are matched, so the writer's final rounding doesn't matter.
    EXPECT_NE(sheet.find("<v>45894.33402777"), std::string::npos);
    EXPECT_NE(sheet.find("<c r=\"F2\"><v>2</v></c>"), std::string::npos);
    EXPECT_NE(entries["xl/workbook.xml"].find("name=\"События\""), std::string::npos);
    EXPECT_NE(entries["xl/styles.xml"].find("dd.mm.yyyy hh:mm:ss"), std::string::npos);

    // Readable by its owner only, and nothing left beside it.
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
    // This has to run before the folder and the second workbook below are created beside the
    // target.
    EXPECT_EQ(left, std::vector<std::string>{"аудит.xlsx"});

    // A folder given as the file is refused, and nothing is left in it.
    const fs::path taken = folder / "папка.xlsx";
    fs::create_directory(taken);
    auto refused = site::write_audit_xlsx(rows, taken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().cause, site::SiteError::Storage);
    EXPECT_NE(refused.error().detail.find("not a regular file"), std::string::npos) << refused.error().detail;
    EXPECT_TRUE(fs::is_empty(taken));
    // The refused write must also leave the earlier workbook unchanged, byte for byte.
    EXPECT_EQ(read_all(target), file);

    // The window's workbook: the notes in Russian, as its table shows them.
    const fs::path russian = folder / "аудит окна.xlsx";
    ASSERT_TRUE(site::write_audit_xlsx(rows, russian, core::Language::Russian));
    auto window_entries = unzip(read_all(russian));
    const std::string window_texts = window_entries["xl/worksheets/sheet1.xml"] + window_entries["xl/sharedStrings.xml"];
    EXPECT_NE(window_texts.find("нет доступа к этой двери"), std::string::npos);
    // The call without a language wrote this note in English, so its absence here shows that the
    // language replaces the text rather than adding to it.
    EXPECT_EQ(window_texts.find("no access"), std::string::npos);
}

TEST(JournalWorkbook, HoldsTheRowsOfTheJournalCsvUnderItsTabsHeadings) {
    TempFolder temp;
    const fs::path target = temp.path() / "журнал.xlsx";
    // Times that don't parse, with a leading mark, doubled spaces or a stray hex digit, must reach
    // the sheet exactly as given.
    const std::vector<JournalRow> rows = {{" 2025-08-25  12:34:56", "Пользователь 12"},
                                          {"! 2025-08-25 12:34:5F", "Незарегистрированный UID 4A1B2C3D4 5 6"}};
    ASSERT_TRUE(site::write_journal_xlsx(rows, target));
    auto entries = unzip(read_all(target));
    const std::string& sheet = entries["xl/worksheets/sheet1.xml"];
    const std::string texts = sheet + entries["xl/sharedStrings.xml"];
    for (const auto& row : rows) {
        EXPECT_NE(texts.find(row.timestamp), std::string::npos) << row.timestamp;
        EXPECT_NE(texts.find(row.description), std::string::npos) << row.description;
    }
    for (const char* heading : {"Дата", "Событие"}) EXPECT_NE(texts.find(heading), std::string::npos) << heading;
    // Two columns and three rows: the headings and both journal rows.
    EXPECT_NE(sheet.find("<autoFilter ref=\"A1:B3\"/>"), std::string::npos);
    EXPECT_NE(entries["xl/workbook.xml"].find("name=\"Журнал\""), std::string::npos);
}

}  // namespace
}  // namespace kp2::test
