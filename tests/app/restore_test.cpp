// A restore from a backup: the backups of the handle on the cable offered
// first and the others marked, a restore cancelled anywhere leaving the
// program's copy as it was, the program's own backups restored as the
// handle held them while a file from elsewhere that does not look like the
// handle's data is written only after two questions, and the demo handles'
// backups kept apart.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/backups.hpp"
#include "core/operations.hpp"
#include "app_fixture.hpp"
#include "data/users.hpp"
#include "device/commands.hpp"
#include "sim/handle_sim.hpp"

namespace kp2::test {
namespace {

using namespace kp2::app;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

const MemoryImage HANDLE = sim::demo_memory(40, 4);

Bytes config_of(const MemoryImage& memory) {
    return Bytes(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(CONFIG_AREA_SIZE));
}

Bytes text_bytes(const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    bytes.resize(CUSTOM_TEXT_SIZE, ERASED_BYTE);
    return bytes;
}

std::size_t writes_in(const std::vector<Bytes>& commands) {
    std::size_t n = 0;
    for (const auto& c : commands) n += !c.empty() && c[0] == OP_WRITE ? 1 : 0;
    return n;
}

// A time a given number of minutes into a fixed day.
Clock::time_point at_minute(int minute) { return Clock::time_point(std::chrono::seconds(1756123509 + 60 * minute)); }

// What of the state is the program's copy of the settings and users.
struct Copy {
    Bytes area;
    KnownBytes known;
    std::string admin_pin;
    bool outdated = false;
    bool operator==(const Copy&) const = default;
};
Copy copy_of(const AppState& state) {
    return {config_of(state.image), state.known, state.admin_pin_input, state.copy_outdated};
}

class RestoreTest : public AppTest {
protected:
    sim::HandleSim& handle_holding(const MemoryImage& memory, const std::string& text) {
        sim::SimOptions options;
        options.memory = memory;
        options.custom_text = text_bytes(text);
        return connect(options);
    }

    AppState read_state() {
        AppState state = startup_state();
        EXPECT_TRUE(state.handle_found);
        send_and_wait(state, MemDump{});
        EXPECT_FALSE(has_unsaved_changes(state));
        return state;
    }

    std::string backup_of(const Bytes& area, const std::string& text, int minute,
                          const std::string& folder = {}) {
        auto saved = core::save_backup(folder.empty() ? backup_folder() : folder, area, text, at_minute(minute));
        EXPECT_TRUE(saved) << saved.error();
        return saved ? *saved : std::string();
    }
};

TEST_F(RestoreTest, TheHandlesOwnBackupsComeFirstAndAnotherHandlesAreMarked) {
    handle_holding(HANDLE, "Офис");
    AppState state = read_state();
    const Bytes area = config_of(HANDLE);
    const std::string store_new = backup_of(area, "Склад 3", 30);
    const std::string office_old = backup_of(area, "Офис", 10);
    const std::string office_new = backup_of(area, "Офис", 20);
    const std::string store_old = backup_of(area, "Склад 3", 5);
    // A demo handle's backup is no backup of a real handle.
    backup_of(area, "Офис", 40, core::demo_backup_folder(backup_folder()));

    send_and_wait(state, RestoreBackup{});
    ASSERT_EQ(platform.backup_lists.size(), 1u);
    std::vector<std::pair<std::string, bool>> offered;
    for (const auto& o : platform.backup_lists[0]) offered.emplace_back(o.backup.path, o.other_handle);
    const std::vector<std::pair<std::string, bool>> expected = {
        {office_new, false}, {office_old, false}, {store_new, true}, {store_old, true}};
    EXPECT_EQ(offered, expected);

    // Without the handle's text nothing can be told apart: newest first, unmarked.
    const auto unknown = backup_offers(*core::list_backups(backup_folder()), std::nullopt);
    ASSERT_EQ(unknown.size(), 4u);
    EXPECT_EQ(unknown[0].backup.path, store_new);
    for (const auto& o : unknown) EXPECT_FALSE(o.other_handle);
    // A text that is no file name is compared as the name keeps it.
    const std::string slashed = backup_of(area, "Дверь 1/2", 50);
    const auto offers = backup_offers(*core::list_backups(backup_folder()), std::string("Дверь 1/2"));
    EXPECT_EQ(offers[0].backup.path, slashed);
    EXPECT_FALSE(offers[0].other_handle);
}

// Restored into the copy, then cancelled, or refused before anything is
// sent: the copy is as it was, the handle untouched, and closing asks
// nothing.
TEST_F(RestoreTest, ARestoreCancelledAnywhereLeavesTheProgramsCopyAsItWas) {
    // Another door's handle: fewer users, other settings.
    MemoryImage store = sim::demo_memory(12, 0);
    store[0] = 1;
    const std::string other_door = backup_of(config_of(store), "Склад 3", 1);
    // A file from elsewhere whose table holds a card of zeros.
    MemoryImage zeros = store;
    std::fill_n(zeros.begin() + static_cast<std::ptrdiff_t>(user_entry_offset(3)), UserEntry::UID_SIZE, 0x00);
    const std::string foreign = backup_root.file("from-a-colleague.kp2");
    write_file(foreign, config_of(zeros));

    const struct {
        const char* what;
        std::string chosen;
        std::deque<bool> unlike;
        std::vector<std::string> asked;  // the kinds of question, in order
    } cases[] = {
        {"the dialog cancelled", "", {}, {}},
        {"another door's backup, \"Отмена\" at the write question", other_door, {}, {"question"}},
        {"a file from elsewhere, \"Отмена\" at the first question", foreign, {false}, {"unlike"}},
        {"a file from elsewhere, \"Отмена\" at the second question", foreign, {true, false},
         {"unlike", "unlike again"}},
        {"a file from elsewhere, \"Отмена\" at the write question", foreign, {true, true},
         {"unlike", "unlike again", "question"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto& handle = handle_holding(HANDLE, "Офис");
        AppState state = read_state();
        const Copy before = copy_of(state);
        handle.clear_commands();
        platform.events.clear();
        platform.answers = {c.chosen.empty() ? std::nullopt : std::optional<std::string>(c.chosen)};
        platform.unlike_answers = c.unlike;
        send_and_wait(state, RestoreBackup{});

        std::vector<std::string> asked;
        for (const auto& e : platform.events) {
            const auto colon = e.find(": ");
            if (colon != std::string::npos && e.rfind("wait box", 0) != 0) asked.push_back(e.substr(0, colon));
        }
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(copy_of(state), before);
        EXPECT_FALSE(has_unsaved_changes(state));
        EXPECT_EQ(writes_in(handle.commands()), 0u);
        EXPECT_EQ(handle.memory(), HANDLE);
        if (!c.chosen.empty()) {
            EXPECT_EQ(state.status, STATUS_RESTORE_CANCELLED);
        }
        platform.events.clear();
        send(state, CloseRequested{});
        EXPECT_TRUE(state.quit);
        EXPECT_TRUE(platform.events.empty()) << platform.events.front();
    }
}

TEST_F(RestoreTest, AProgramsOwnBackupIsRestoredAsTheHandleHeldItAndAnyOtherFileAfterTwoQuestions) {
    // The handle holds a user whose card UID is 00: no file from elsewhere
    // would look like a handle's with it.
    MemoryImage held = HANDLE;
    held[user_entry_offset(5)] = 0x00;
    std::fill_n(held.begin() + static_cast<std::ptrdiff_t>(user_entry_offset(5)) + 1, UserEntry::UID_SIZE - 1,
                ERASED_BYTE);
    ASSERT_FALSE(core::check_file_content(config_of(held), core::FileKind::Image));
    auto& handle = handle_holding(held, "Склад 3");
    AppState state = read_state();

    // A write erases user 5; the backup before it keeps what the handle held.
    send(state, UserEdited{5, UserField::Card, ""});
    send(state, UserEdited{5, UserField::Pin, ""});
    platform.confirmations = {true};
    send_and_wait(state, MemUpload{});
    ASSERT_EQ(writes_in(handle.commands()), 1u) << state.status;
    auto listed = core::list_backups(backup_folder());
    ASSERT_TRUE(listed && listed->size() == 1u);
    const std::string own = listed->front().path;
    EXPECT_TRUE(core::is_own_backup(backup_folder(), own));

    // Restored without a word: the handle holds the user again.
    platform.events.clear();
    platform.answers = {own};
    send_and_wait(state, RestoreBackup{});
    EXPECT_EQ(handle.memory(), held) << state.status;
    EXPECT_TRUE(platform.warnings().empty());
    for (const auto& e : platform.events) EXPECT_NE(e.rfind("unlike", 0), 0u) << e;

    // The same bytes from elsewhere: asked twice, each naming what it asks
    // about, then written as the handle's own backup would be.
    send(state, UserEdited{5, UserField::Card, ""});
    send(state, UserEdited{5, UserField::Pin, ""});
    platform.confirmations = {true};
    send_and_wait(state, MemUpload{});
    ASSERT_NE(handle.memory(), held);
    const std::string copied = backup_root.file("backup_Склад 3_2025-08-25_14-05-09.kp2");
    fs::copy_file(own, copied);
    EXPECT_FALSE(core::is_own_backup(backup_folder(), copied));
    platform.events.clear();
    platform.answers = {copied};
    platform.unlike_answers = {true, true};
    send_and_wait(state, RestoreBackup{});
    std::vector<std::string> asked;
    for (const auto& e : platform.events)
        if (e.rfind("unlike", 0) == 0) asked.push_back(e);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].rfind(std::string("unlike: ") + NOTICE_RESTORE_CORRUPT + "\n\n", 0), 0u) << asked[0];
    EXPECT_NE(asked[0].find("00"), std::string::npos) << asked[0];
    EXPECT_EQ(asked[1].rfind(std::string("unlike again: ") + UNLIKE_FILE_AGAIN + "\n\n", 0), 0u) << asked[1];
    EXPECT_NE(asked[1].find(copied), std::string::npos) << asked[1];
    EXPECT_EQ(handle.memory(), held) << state.status;
}

TEST(OwnBackups, OnlyAFileOfTheProgramsNameAndSizeInItsFolderIsOne) {
    TempFolder root;
    const std::string folder = root.file("backups");
    const Bytes area(CONFIG_AREA_SIZE, ERASED_BYTE);
    const auto saved = core::save_backup(folder, area, std::string("Офис"), at_minute(0));
    ASSERT_TRUE(saved);
    const auto demo = core::save_backup(core::demo_backup_folder(folder), area, std::string("Демо"), at_minute(0));
    ASSERT_TRUE(demo);
    const std::string name = fs::path(*saved).filename().string();
    fs::create_directories(root.path() / "elsewhere");
    const std::string elsewhere = (root.path() / "elsewhere" / name).string();
    fs::copy_file(*saved, elsewhere);
    const std::string renamed = folder + "/Офис.kp2";
    fs::copy_file(*saved, renamed);
    const std::string longer = folder + "/backup_Офис_2025-08-25_14-05-09.kp2";
    write_file(longer, Bytes(MEMORY_SIZE, ERASED_BYTE));
    const std::string linked = folder + "/backup_Офис_2025-08-25_14-06-09.kp2";
    fs::create_symlink(elsewhere, linked);

    const struct {
        const char* what;
        std::string path;
        bool own;
    } cases[] = {
        {"kept before a write", *saved, true},
        {"a demo handle's", *demo, true},
        {"the same file elsewhere", elsewhere, false},
        {"renamed in the folder", renamed, false},
        {"a whole memory under a backup's name", longer, false},
        {"a link under a backup's name", linked, false},
        {"no file", folder + "/backup_Офис_2025-08-25_14-07-09.kp2", false},
    };
    for (const auto& c : cases) EXPECT_EQ(core::is_own_backup(folder, c.path), c.own) << c.what;
    EXPECT_FALSE(core::is_own_backup("", *saved));
}

TEST_F(RestoreTest, TheDemoHandlesBackupsAreKeptApartFromTheRealOnes) {
    auto& handle = handle_holding(HANDLE, "Демо: офис, 2 этаж");
    AppState state = startup_state();
    backup_of(config_of(HANDLE), "Офис", 1);
    send_and_wait(state, DemoStarted{{handle.port_path()}});
    ASSERT_TRUE(on_demo_handle(state));
    send_and_wait(state, MemDump{});
    send(state, UserEdited{2, UserField::Pin, "2468"});
    send_and_wait(state, MemUpload{});
    ASSERT_EQ(writes_in(handle.commands()), 1u) << state.status;

    auto real = core::list_backups(backup_folder());
    ASSERT_TRUE(real);
    ASSERT_EQ(real->size(), 1u);
    EXPECT_EQ(real->front().label, "Офис");
    auto demo = core::list_backups(core::demo_backup_folder(backup_folder()));
    ASSERT_TRUE(demo);
    ASSERT_EQ(demo->size(), 1u);
    // The restore of a demo handle offers the demo's backups alone.
    send_and_wait(state, RestoreBackup{});
    ASSERT_EQ(platform.backup_lists.size(), 1u);
    ASSERT_EQ(platform.backup_lists[0].size(), 1u);
    EXPECT_EQ(platform.backup_lists[0][0].backup.path, demo->front().path);
}

}  // namespace
}  // namespace kp2::test
