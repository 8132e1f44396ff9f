// Export and import of the journal, the user table and the settings through
// the dialogs, with real files in a temporary folder.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "core/operations.hpp"
#include "app_fixture.hpp"
#include "data/users.hpp"
#include "data/hex.hpp"
#include "data/settings.hpp"
#include "core/temp_folder.hpp"

namespace kp2::test {
namespace {

using namespace kp2::app;

// Runs the export and import messages against a scripted platform and checks what they leave
// behind. A test queues dialog answers in platform.answers, sends a message through the fixture,
// then compares the files, the recorded dialogs, the warnings, the status line and the memory
// image with expected values. The fixture keeps a second copy of the starting image, so a change
// to the state's own copy shows up as a difference. The clock is pinned to one instant because the
// proposed file names carry a time stamp.
const auto FIXED_NOW = std::chrono::system_clock::time_point(std::chrono::seconds(1756123509));

class FileMessagesTest : public AppTest {
protected:
    // The resize makes the image end right after 30 journal entries, which is the count the
    // journal export reports in its status line. The log is cleared last, so a test that compares
    // it sees just the output of its own messages.
    FileMessagesTest() {
        platform.fixed_now = FIXED_NOW;
        state = startup_state();
        image = sim::demo_memory(40, 30);
        image.resize(JOURNAL_OFFSET + 30 * ENTRY_SIZE);
        state.image = image;
        state.custom_text = "Door 1";
        clear_log();
    }

    // Formats the pinned instant with the same local-time function and format the expected names
    // rely on, so the tests pass in whatever time zone they run.
    std::string stamp() const { return core::format_local_time(FIXED_NOW, core::FILE_TIME_FORMAT); }

    TempFolder folder;
    AppState state;
    MemoryImage image;
};

TEST_F(FileMessagesTest, ExportsWriteTheirContentUnderTheProposedName) {
    // Each row pairs a message with the dialog it must open, the exact bytes it must write and the
    // status text that precedes the path. The users and settings rows slice their expected bytes
    // straight out of the image, so these exports are raw copies of their regions.
    const struct {
        AppMessage message;
        FakePlatform::Dialog dialog;
        std::string content;
        std::string status;  // before the path
    } cases[] = {
        {ExportJournal{},
         {"save", DIALOG_EXPORT_JOURNAL, "journal_" + stamp() + ".csv", FileType::Journal},
         core::journal_csv(image),
         "Журнал сохранён (записей: 30): "},
        {ExportUsers{},
         {"save", DIALOG_EXPORT_CARDS, "cards_Door 1_" + stamp() + ".tumo", FileType::Users},
         std::string(image.begin() + USER_TABLE_OFFSET, image.begin() + JOURNAL_OFFSET),
         "Данные пользователей сохранены: "},
        {ExportSettings{},
         {"save", DIALOG_EXPORT_SETTINGS, "settings_Door 1_" + stamp() + ".tumo", FileType::Settings},
         std::string(image.begin(), image.begin() + SETTINGS_SIZE),
         "Настройки сохранены: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialog.title);
        // Dialogs accumulate across sends; without this the comparison with a one-element vector
        // below would fail from the second row on.
        platform.dialogs.clear();
        const std::string target = folder.file(c.dialog.default_name);
        // An existing file of that name is replaced.
        write_file(target, std::string(9000, 'o'));
        platform.answers.push_back(target);
        send(state, c.message);
        EXPECT_EQ(platform.dialogs, std::vector<FakePlatform::Dialog>{c.dialog});
        // The whole file is compared, so a save that overwrote without truncating would be caught:
        // the settings are 16 bytes and would be followed by the rest of the 9000 old ones.
        EXPECT_EQ(read_text(target), c.content);
        EXPECT_EQ(state.image, image);
        EXPECT_EQ(state.status, c.status + target) << "the status line says what was saved, and where";
    }
    EXPECT_TRUE(platform.events.empty());
    // One file per row is expected; a leftover from saving would raise the count above three.
    EXPECT_EQ(folder.entries().size(), 3u) << "no temporary file left behind";
    EXPECT_EQ(state.custom_text, "Door 1");
}

TEST_F(FileMessagesTest, ExportJournalLogsTheDialogResultWithoutLineEnd) {
    // No answer is queued, which the fake platform treats as a cancelled dialog, hence "None" in
    // the log.
    send(state, ExportJournal{});
    EXPECT_EQ(log.str(), "None");
    clear_log();
    const std::string target = folder.file("j.csv");
    platform.answers.push_back(target);
    send(state, ExportJournal{});
    EXPECT_EQ(log.str(), "Some(\"" + target + "\")");

    // The blank image's journal is the header alone.
    state.image = blank_image();
    platform.answers.push_back(target);
    send(state, ExportJournal{});
    EXPECT_EQ(read_text(target), "Timestamp, Data\n");
}

TEST_F(FileMessagesTest, DefaultNamesCarryASafeLabel) {
    // The label replaces characters one for one and does not collapse runs. In
    // "../../etc/cron.d/x" the leading dot and each slash become "_", while the other dots stay. A
    // missing text and an empty one both give an empty label, so the name has two underscores in a
    // row: "cards__" and then the stamp.
    const struct {
        std::optional<std::string> custom;
        std::string label;
    } cases[] = {
        {std::nullopt, ""},
        {"", ""},
        {"../../etc/cron.d/x", "_._.._etc_cron.d_x"},
        {"A<B>:C|D?*", "A_B__C_D__"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        state.custom_text = c.custom;
        platform.dialogs.clear();
        // Both dialogs are cancelled for want of an answer, but the proposed name is recorded all
        // the same.
        send(state, ExportUsers{});
        send(state, ExportSettings{});
        ASSERT_EQ(platform.dialogs.size(), 2u);
        EXPECT_EQ(platform.dialogs[0].default_name, "cards_" + c.label + "_" + stamp() + ".tumo");
        EXPECT_EQ(platform.dialogs[1].default_name, "settings_" + c.label + "_" + stamp() + ".tumo");
        for (const auto& d : platform.dialogs) {
            // A path equals its own filename() just when it has no directory part, so a separator
            // surviving in the label would fail here.
            const std::filesystem::path name(d.default_name);
            EXPECT_EQ(name.filename(), name) << "the name stays in the dialog's folder";
        }
    }
    EXPECT_TRUE(folder.entries().empty()) << "cancelled exports write nothing";
}

TEST_F(FileMessagesTest, FailedExportsShowTheNoticeAndKeepWhatWasThere) {
    std::filesystem::create_directory(folder.file("taken"));
    write_file(folder.file("taken/keep"), std::string("kept"));
    const std::string fifo = folder.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Four targets that cannot take a saved file: a directory, a FIFO, a path whose parent folder
    // does not exist, and a device. Writing to /dev/null would succeed and lose the data, so it
    // has to be reported as a failure too.
    const std::string targets[] = {folder.file("taken"), fifo, folder.file("missing/x.tumo"), "/dev/null"};
    for (const AppMessage& message : std::vector<AppMessage>{ExportJournal{}, ExportUsers{}, ExportSettings{}}) {
        for (const auto& target : targets) {
            SCOPED_TRACE(std::string(message_name(message)) + " to " + target);
            platform.events.clear();
            platform.answers.push_back(target);
            // A FIFO without a reader must not hang the export either.
            auto done = std::async(std::launch::async, [&] { send(state, message); });
            // The worker thread writes state and platform, so they may be read only once the
            // future is ready.
            ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            EXPECT_EQ(platform.warnings(), std::vector<std::string>{NOTICE_SAVE_FAILED});
            EXPECT_EQ(state.status, std::string(NOTICE_SAVE_FAILED) + ": " + target);
        }
    }
    // A write that fails half-way: the file that was there stays whole.
    const std::string existing = folder.file("cards.tumo");
    write_file(existing, std::string("a good earlier export"));
    platform.events.clear();
    platform.answers.push_back(existing);
    {
        // The user table is 4080 bytes, so a limit of 1000 stops the write part way. The inner
        // block lifts the limit again before the checks that follow.
        FileSizeLimit limit(1000);
        send(state, ExportUsers{});
    }
    EXPECT_EQ(platform.warnings(), std::vector<std::string>{NOTICE_SAVE_FAILED});
    EXPECT_EQ(read_text(existing), "a good earlier export");
    // Removed so that the final listing can name exactly what was there before the exports.
    // Anything else in it would be a leftover of a failed save.
    std::filesystem::remove(existing);

    EXPECT_EQ(read_text(folder.file("taken/keep")), "kept");
    struct stat info {};
    ASSERT_EQ(stat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"fifo", "taken"}));
    EXPECT_EQ(state.image, image);
}

TEST_F(FileMessagesTest, ImportFailuresChangeNothing) {
    const std::string fifo = folder.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Creates the file and returns its path, so the rows of the table below can build their input
    // in place.
    const auto file_of = [&](const std::string& name, Bytes content) {
        write_file(folder.file(name), content);
        return folder.file(name);
    };
    const auto sized = [&](const std::string& name, std::size_t size) { return file_of(name, Bytes(size, 0x07)); };
    Bytes random_settings(SETTINGS_SIZE);
    // The values wrap modulo 256: 0x9E, 0xC3, 0xE8, 0x0D and so on. Byte 0 is already no valid
    // code, and it is the one the expected cause names.
    for (std::size_t i = 0; i < SETTINGS_SIZE; ++i) random_settings[i] = static_cast<std::uint8_t>(0x9E + 37 * i);
    // Entries are counted from 1 in the notices and from 0 in the offsets. The card of entry 1 is
    // copied to indexes 7, 8 and 9, that is entries 8, 9 and 10. Three entries may share a card,
    // so entries 1, 8 and 9 pass and the fourth, entry 10, is reported at byte 9 * 16 = 0x0090.
    Bytes users = export_users(image);
    std::copy_n(users.begin(), ENTRY_SIZE, users.begin() + 7 * ENTRY_SIZE);  // entry 1's card in entries 8 to 10
    std::copy_n(users.begin(), ENTRY_SIZE, users.begin() + 8 * ENTRY_SIZE);
    std::copy_n(users.begin(), ENTRY_SIZE, users.begin() + 9 * ENTRY_SIZE);
    // A file that is too short is reported with its exact size, but one that is too long just as
    // larger than the limit: 4081 bytes and 3 MiB give the same text. A FIFO or a device gets the
    // notice with no cause under it.
    const struct {
        const char* what;
        AppMessage message;
        std::optional<std::string> path;
        std::string notice;  // empty: none
        std::string cause;   // the paragraph under it; empty: none
    } cases[] = {
        {"users: cancelled", ImportUsers{}, std::nullopt, "", ""},
        {"users: unreadable", ImportUsers{}, folder.file("missing"), NOTICE_USERS_UNREADABLE, ""},
        {"users: 4081 bytes", ImportUsers{}, sized("u4081", 4081), NOTICE_USERS_CORRUPT,
         "В файле больше 4080 байт, а нужно ровно 4080"},
        {"users: 4079 bytes", ImportUsers{}, sized("u4079", 4079), NOTICE_USERS_CORRUPT,
         "В файле 4079 байт, а нужно ровно 4080"},
        {"users: empty file", ImportUsers{}, sized("u0", 0), NOTICE_USERS_CORRUPT, "В файле 0 байт, а нужно ровно 4080"},
        {"users: a large file", ImportUsers{}, sized("ubig", 3 << 20), NOTICE_USERS_CORRUPT,
         "В файле больше 4080 байт, а нужно ровно 4080"},
        {"users: a FIFO", ImportUsers{}, fifo, NOTICE_USERS_CORRUPT, ""},
        {"users: a device", ImportUsers{}, "/dev/zero", NOTICE_USERS_CORRUPT, ""},
        {"users: zeros", ImportUsers{}, file_of("zeros", Bytes(4080, 0)),
         NOTICE_USERS_CORRUPT, "Запись 1 (байт 0x0000): UID карты 00000000000000000000 состоит из одних нулей"},
        {"users: one card in four entries", ImportUsers{}, file_of("four", users), NOTICE_USERS_CORRUPT,
         "Запись 10 (байт 0x0090): карта " + hex_lower(trim_erased(Bytes(users.begin(), users.begin() + 10))) +
             " уже есть в записях 1, 8-9; одну карту хранят не более 3 записей"},
        {"settings: cancelled", ImportSettings{}, std::nullopt, "", ""},
        {"settings: unreadable", ImportSettings{}, folder.file("missing"), NOTICE_SETTINGS_UNREADABLE, ""},
        {"settings: 15 bytes", ImportSettings{}, sized("s15", 15), NOTICE_SETTINGS_CORRUPT,
         "В файле 15 байт, а нужно ровно 16"},
        {"settings: 17 bytes", ImportSettings{}, sized("s17", 17), NOTICE_SETTINGS_CORRUPT,
         "В файле больше 16 байт, а нужно ровно 16"},
        {"settings: a FIFO", ImportSettings{}, fifo, NOTICE_SETTINGS_CORRUPT, ""},
        {"settings: a device", ImportSettings{}, "/dev/zero", NOTICE_SETTINGS_CORRUPT, ""},
        {"settings: 16 random bytes", ImportSettings{}, file_of("random", random_settings), NOTICE_SETTINGS_CORRUPT,
         "Байт 0x0000 = 0x9E не является кодом настройки «Режим работы»"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform.events.clear();
        platform.dialogs.clear();
        platform.answers.push_back(c.path);
        // A successful import rewrites the PIN field, so this marker surviving shows that a failed
        // one left it alone.
        state.admin_pin_input = "typed";
        state.status.clear();
        auto done = std::async(std::launch::async, [&] { send(state, c.message); });
        if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "import blocked";
            // Give a reader stuck on the FIFO its end of file.
            const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) close(writer);
            // The worker still refers to state and to the current row, so it must finish before
            // the loop goes on.
            done.wait();
        }
        std::vector<std::string> notices;
        if (!c.notice.empty()) notices.push_back(c.cause.empty() ? c.notice : c.notice + "\n\n" + c.cause);
        EXPECT_EQ(platform.warnings(), notices);
        EXPECT_EQ(state.image, image);
        EXPECT_EQ(state.admin_pin_input, "typed");
        // A cancelled dialog leaves the status empty, while a file that was chosen and refused is
        // named in it.
        EXPECT_EQ(state.status, c.path ? "Файл не загружен: " + *c.path : "");
        ASSERT_EQ(platform.dialogs.size(), 1u);
        const bool users_file = std::holds_alternative<ImportUsers>(c.message);
        EXPECT_EQ(platform.dialogs[0], (FakePlatform::Dialog{"open", users_file ? DIALOG_IMPORT_CARDS : DIALOG_IMPORT_SETTINGS,
                                                             "", users_file ? FileType::Users : FileType::Settings}));
    }
}

TEST_F(FileMessagesTest, ExportThenImportGivesBackTheSameRegions) {
    const std::string users = folder.file("users.tumo");
    const std::string settings = folder.file("settings.tumo");
    // Answers are taken from the front, so their order must match the order of the two sends.
    platform.answers = {users, settings};
    send(state, ExportUsers{});
    send(state, ExportSettings{});

    // Into an image whose both regions differ, journal included.
    AppState other = startup_state();
    other.image = sim::demo_memory(7, 3);
    other.image.resize(JOURNAL_OFFSET + 3 * ENTRY_SIZE);
    other.admin_pin_input = "typed";
    const MemoryImage other_before = other.image;
    // Guards against an empty test: if both images already agreed before the journal, an import
    // that did nothing would pass.
    ASSERT_NE(Bytes(other_before.begin(), other_before.begin() + JOURNAL_OFFSET),
              Bytes(image.begin(), image.begin() + JOURNAL_OFFSET));

    platform.answers = {users};
    send(other, ImportUsers{});
    EXPECT_EQ(other.status, "Данные пользователей загружены из " + users + "; «Загрузка ^» запишет их в ручку");
    EXPECT_EQ(Bytes(other.image.begin() + USER_TABLE_OFFSET, other.image.begin() + JOURNAL_OFFSET),
              Bytes(image.begin() + USER_TABLE_OFFSET, image.begin() + JOURNAL_OFFSET));
    // Importing users must leave the settings as they were; they are replaced by the second
    // import.
    EXPECT_EQ(Bytes(other.image.begin(), other.image.begin() + SETTINGS_SIZE),
              Bytes(other_before.begin(), other_before.begin() + SETTINGS_SIZE));

    platform.answers = {settings};
    send(other, ImportSettings{});
    EXPECT_EQ(other.status, "Настройки загружены из " + settings + "; «Загрузка ^» запишет их в ручку");
    MemoryImage expected = image;
    // The source image has 30 journal entries and the target 3, so the expected image is cut to
    // the target's length before the target's own journal is copied over its end.
    expected.resize(other_before.size());
    std::copy(other_before.begin() + JOURNAL_OFFSET, other_before.end(), expected.begin() + JOURNAL_OFFSET);
    EXPECT_EQ(other.image, expected) << "configuration area imported, journal untouched";
    // Unlike a failed import, a successful settings import replaces the typed PIN with the one in
    // the image.
    EXPECT_EQ(other.admin_pin_input, admin_pin_text(other.image)) << "the PIN field shows what the next write sends";
    EXPECT_TRUE(platform.events.empty());
}

}  // namespace
}  // namespace kp2::test
