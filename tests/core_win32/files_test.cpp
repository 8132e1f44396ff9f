// The file operations and the backups folder on Windows (run under wine by
// scripts/windows-test.sh): the same safety rules as on POSIX systems, with
// Windows paths, devices and folders.

#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/backups.hpp"
#include "core/files_win32.hpp"
#include "core/operations.hpp"
#include "data/win32_text.hpp"

namespace kp2::test {
namespace {

using namespace kp2::core;
namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed afterwards.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("kp2-files-" + std::to_string(std::random_device{}()));
        fs::create_directories(folder);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // Paths in UTF-8, as the programs have them (the temporary folder may be
    // in a profile with a Russian name).
    std::string file(const std::string& name) const { return utf8_of(folder / path_from_utf8(name)); }
    std::string folder_text() const { return utf8_of(folder); }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(utf8_of(e.path().filename()));
        return names;
    }
    static Bytes read(const std::string& path) {
        std::ifstream in(path_from_utf8(path), std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    fs::path folder;
};

TEST_F(FilesTest, SaveTargetsThatAreNotPlainFilesAreRefused) {
    std::ofstream(path_from_utf8(file("existing.tumo"))) << "x";
    struct Case {
        std::string path;
        std::string error_start;  // empty: accepted
    };
    const Case cases[] = {
        {file("new.tumo"), ""},
        {file("existing.tumo"), ""},
        {"", "no file name given"},
        {folder_text(), "not a regular file: "},
        {"NUL", "not a regular file: NUL"},
        {file("missing\\new.tumo"), "no folder "},
    };
    for (const auto& c : cases) {
        auto checked = check_save_target(c.path);
        if (c.error_start.empty()) {
            EXPECT_TRUE(checked) << c.path << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked) << c.path;
            EXPECT_EQ(checked.error().rfind(c.error_start, 0), 0u) << checked.error();
        }
    }
}

TEST_F(FilesTest, PathsShowAsWindowsWritesThem) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:/users/Пётр/Documents/журнал.csv", "C:\\users\\Пётр\\Documents\\журнал.csv"},
        {"C:\\users\\Пётр/Documents", "C:\\users\\Пётр\\Documents"},
        {"//server/share/a.kp2", "\\\\server\\share\\a.kp2"},
        {"backup.kp2", "backup.kp2"},
        {"", ""},
    };
    for (const auto& [given, shown] : cases) EXPECT_EQ(shown_path(given), shown) << given;

    // The file refused, and a folder that is missing, named so in the error.
    const std::string slashed = folder_text() + "/нет/x.kp2";
    auto missing = check_save_target(slashed);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find(shown_path(folder_text() + "/нет")), std::string::npos) << missing.error();
    EXPECT_EQ(missing.error().find('/'), std::string::npos) << missing.error();
    auto unread = read_file_limited(folder_text() + "/нет.kp2", 10);
    ASSERT_FALSE(unread);
    EXPECT_NE(unread.error().find(shown_path(folder_text() + "/нет.kp2")), std::string::npos) << unread.error();
}

TEST_F(FilesTest, SavesReplaceWholeFilesAndLeaveNoTemporaries) {
    const std::string target = file("cards.tumo");
    std::ofstream(path_from_utf8(target), std::ios::binary) << std::string(5000, 'A');
    ASSERT_TRUE(save_file_atomic(target, Bytes{1, 2, 3}));
    EXPECT_EQ(read(target), (Bytes{1, 2, 3}));
    ASSERT_TRUE(save_file_atomic(target, std::string_view("Timestamp, Data\n"), FileAccess::Private));
    EXPECT_EQ(read(target), Bytes({'T', 'i', 'm', 'e', 's', 't', 'a', 'm', 'p', ',', ' ', 'D', 'a', 't', 'a', '\n'}));
    EXPECT_EQ(entries(), std::vector<std::string>{"cards.tumo"});

    // A refused target leaves the folder as it was.
    EXPECT_FALSE(save_file_atomic(folder_text(), Bytes{1}));
    EXPECT_EQ(entries(), std::vector<std::string>{"cards.tumo"});
}

TEST_F(FilesTest, ReadsStopPastTheLimitAndRefuseWhatIsNotAFile) {
    const std::string big = file("big.kp2");
    std::ofstream(path_from_utf8(big), std::ios::binary) << std::string(100, 'B');
    auto read_big = read_file_limited(big, 10);
    ASSERT_TRUE(read_big) << read_big.error();
    EXPECT_EQ(read_big->size(), 11u);

    for (const std::string& path : {folder_text(), std::string("NUL")}) {
        auto refused = read_file_limited(path, 10);
        ASSERT_FALSE(refused) << path;
        EXPECT_TRUE(is_not_regular_file_error(refused.error())) << refused.error();
    }
    auto missing = read_file_limited(file("missing.kp2"), 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("cannot open ", 0), 0u) << missing.error();
}

// The environment's text in UTF-8 (getenv gives it in the system's code page).
std::string environment(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    return value ? kp2::win32::narrow(value) : std::string();
}

TEST_F(FilesTest, BackupsGoToTheLocalApplicationData) {
    const std::string local = environment(L"LOCALAPPDATA");
    ASSERT_FALSE(local.empty());
    EXPECT_EQ(default_backup_folder(), local + "\\kp2-config\\backups");

    // Missing folders on the way are made; the backup is listed back.
    const std::string backups = file("a\\b\\backups");
    const auto now = std::chrono::system_clock::now();
    auto saved = save_backup(backups, Bytes(4096, 0x11), std::string("Door 7"), now);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(read(*saved), Bytes(4096, 0x11));
    auto listed = list_backups(backups);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().label, "Door 7");
    EXPECT_EQ(listed->front().time.size(), 19u);
}

// Folder names (a user's profile) and handle texts in Russian: the backup
// is made under the very names, shown and listed with them, and the paths
// of other files work the same way.
TEST_F(FilesTest, RussianFolderAndTextNameTheBackupWhole) {
    const std::wstring wide_folder = (folder / L"Иван" / L"backups").wstring();
    const std::string backups = kp2::win32::narrow(wide_folder);
    ASSERT_EQ(backups.substr(backups.size() - 17), "\\Иван\\backups");
    const auto now = std::chrono::system_clock::now();
    auto saved = save_backup(backups, Bytes(4096, 0x22), std::string("Дверь 3"), now);
    ASSERT_TRUE(saved) << saved.error();
    const std::string stamp = format_local_time(now, FILE_TIME_FORMAT);
    EXPECT_EQ(*saved, backups + "\\backup_Дверь 3_" + stamp + ".kp2");
    // The file is where the wide name says, not under a garbled one.
    const fs::path wide_file = fs::path(wide_folder) / (L"backup_Дверь 3_" +
                                                        kp2::win32::wide(stamp) + L".kp2");
    EXPECT_TRUE(fs::is_regular_file(wide_file));
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder), fs::directory_iterator()),
              std::vector<fs::path>{folder / L"Иван"});

    auto listed = list_backups(backups);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().label, "Дверь 3");
    EXPECT_EQ(listed->front().path, *saved);
    auto content = read_file_limited(*saved, 4096);
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(*content, Bytes(4096, 0x22));

    // A second backup in the same second is numbered, under the same names.
    auto second = save_backup(backups, Bytes(4096, 0x33), std::string("Дверь 3"), now);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, backups + "\\backup_Дверь 3_" + stamp + "-2.kp2");
    EXPECT_EQ(path_from_utf8(*second).filename().wstring(),
              L"backup_Дверь 3_" + kp2::win32::wide(stamp) + L"-2.kp2");
    EXPECT_EQ(utf8_of(path_from_utf8(*second)), *second);
}

// The accounts that the access list of a file or folder grants everything,
// and whether it grants anything to anyone else, as the system writes them.
struct Access {
    std::vector<std::wstring> full;
    std::vector<std::wstring> partial;
};

Access access_of(const fs::path& path) {
    Access access;
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
        ADD_FAILURE() << "no access list for " << utf8_of(path);
        return access;
    }
    for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(list, i, reinterpret_cast<void**>(&header)) || header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        wchar_t* sid = nullptr;
        if (!ConvertSidToStringSidW(reinterpret_cast<PSID>(&ace->SidStart), &sid)) continue;
        ((ace->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS ? access.full : access.partial).emplace_back(sid);
        LocalFree(sid);
    }
    LocalFree(descriptor);
    return access;
}

// Backups and private files are for the user's own account alone (and the
// system's, which wine names in every list), and that account can use them:
// read and replace them, make files in the folder. (A rule for the owner
// rather than the account gave, under wine, a user who is not an
// administrator files and folders nobody may use, and so no write to the
// handle.)
TEST_F(FilesTest, PrivateFilesAndFoldersAreTheUsersAlone) {
    const std::wstring user = kp2::core::win32::current_user_sid();
    ASSERT_FALSE(user.empty());
    const std::wstring system = L"S-1-5-18";
    const std::string backups = file("private\\backups");
    auto saved = save_backup(backups, Bytes(4096, 0x44), std::string("Door 7"), std::chrono::system_clock::now());
    ASSERT_TRUE(saved) << saved.error();
    const std::string pins = file("private\\backups\\cards.tumo");
    ASSERT_TRUE(save_file_atomic(pins, Bytes(4080, 0x01), FileAccess::Private));
    for (const fs::path& made :
         {folder / "private", folder / "private" / "backups", path_from_utf8(*saved), path_from_utf8(pins)}) {
        const Access access = access_of(made);
        EXPECT_NE(std::find(access.full.begin(), access.full.end(), user), access.full.end()) << utf8_of(made);
        for (const auto& other : access.full)
            EXPECT_TRUE(other == user || other == system) << utf8_of(made) << ": " << utf8_of(other);
        EXPECT_TRUE(access.partial.empty()) << utf8_of(made) << ": " << utf8_of(access.partial.front());
    }
    EXPECT_EQ(read(*saved), Bytes(4096, 0x44));
    ASSERT_TRUE(save_file_atomic(*saved, Bytes(4096, 0x55), FileAccess::Private));
    EXPECT_EQ(read(*saved), Bytes(4096, 0x55));
    EXPECT_EQ(read(pins), Bytes(4080, 0x01));
}

TEST(LocalTime, FormatsWithThePatternsOfThePrograms) {
    const std::string stamp = format_local_time(std::chrono::system_clock::now(), FILE_TIME_FORMAT);
    EXPECT_EQ(stamp.size(), 19u) << stamp;
    const std::string clock = format_local_time(std::chrono::system_clock::now(), CLOCK_TEXT_FORMAT);
    EXPECT_EQ(clock.size(), 19u) << clock;
}

}  // namespace
}  // namespace kp2::test
