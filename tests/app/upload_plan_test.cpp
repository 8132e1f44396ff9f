// The window's writes as the core makes them: the handle's configuration
// area read first, only the changed writes sent, a backup before anything
// changes, a question before data is lost, and a write that ends part-way
// saying how far it came.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/operations.hpp"
#include "core/write_plan.hpp"
#include "app_fixture.hpp"
#include "data/users.hpp"
#include "data/settings.hpp"
#include "device/commands.hpp"
#include "device/transfer.hpp"

namespace kp2::test {
namespace {

using namespace kp2::app;
namespace fs = std::filesystem;

constexpr std::size_t RECORDS = 6;
const MemoryImage HANDLE = sim::demo_memory(40, RECORDS);
const std::size_t READ_LENGTH = JOURNAL_OFFSET + RECORDS * ENTRY_SIZE;

MemoryImage prefix(const MemoryImage& memory, std::size_t length) {
    return MemoryImage(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(length));
}

std::vector<Bytes> of_op(const std::vector<Bytes>& commands, std::uint8_t op) {
    std::vector<Bytes> out;
    for (const auto& c : commands)
        if (!c.empty() && c[0] == op) out.push_back(c);
    return out;
}

// The used entries of a table by index, and a free one.
std::vector<std::size_t> used_entries(const MemoryImage& image) {
    std::vector<std::size_t> used;
    for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
        auto e = image.begin() + static_cast<std::ptrdiff_t>(user_entry_offset(i));
        if (std::any_of(e, e + ENTRY_SIZE, [](std::uint8_t b) { return b != ERASED_BYTE; })) used.push_back(i);
    }
    return used;
}

class UploadTest : public AppTest {
protected:
    // After a read of the handle: the image is what it holds.
    AppState read_state() {
        AppState state = startup_state();
        state.image = prefix(HANDLE, READ_LENGTH);
        state.known.set();
        state.handle_area = prefix(HANDLE, CONFIG_AREA_SIZE);
        state.admin_pin_input = admin_pin_text(state.image);
        return state;
    }

    sim::HandleSim& handle_holding(const MemoryImage& memory, const std::string& custom_text = {}) {
        sim::SimOptions options;
        options.memory = memory;
        options.custom_text = Bytes(custom_text.begin(), custom_text.end());
        options.custom_text.resize(CUSTOM_TEXT_SIZE, ERASED_BYTE);
        return connect(options);
    }

    void upload(AppState& state) {
        send(state, MemUpload{});
        ASSERT_TRUE(platform.pump(state, context)) << "the upload did not end";
        EXPECT_FALSE(state.transfer);
    }

    std::vector<fs::path> backups() const {
        std::vector<fs::path> files;
        std::error_code ignored;
        if (!fs::exists(backup_folder())) return files;
        for (const auto& e : fs::directory_iterator(backup_folder(), ignored)) files.push_back(e.path());
        return files;
    }

    // The handle's memory after the write: what it held, with the image's
    // configuration area but settings bytes 8 and 9.
    static MemoryImage written(const MemoryImage& before, const MemoryImage& image) {
        MemoryImage expected = before;
        std::copy(image.begin(), image.begin() + 8, expected.begin());
        std::copy(image.begin() + 10, image.begin() + JOURNAL_OFFSET, expected.begin() + 10);
        return expected;
    }
};

TEST_F(UploadTest, EverydayEditsGoWithoutAQuestionAndSendOnlyTheirWrites) {
    auto& handle = handle_holding(HANDLE, "Door 3/west");
    AppState state = read_state();
    state.keep_alive = true;
    platform.fixed_now = std::chrono::system_clock::time_point(std::chrono::seconds(1756123509));
    // Typed in the field and not stored: the backup is named after what the
    // handle holds.
    state.custom_text = "Door 4";
    const std::size_t user = used_entries(state.image).at(3);
    send(state, UserEdited{user, UserField::Pin, "4242"});
    send(state, SettingsUpdate{3, "PIN и UID"});
    const MemoryImage image = state.image;
    handle.clear_commands();

    upload(state);
    EXPECT_TRUE(platform.questions().empty());
    EXPECT_TRUE(platform.warnings().empty());
    EXPECT_EQ(handle.memory(), written(HANDLE, image));
    EXPECT_EQ(state.image, image);
    EXPECT_TRUE(state.keep_alive);

    // The area read, then two writes (the settings and the user's block),
    // then the read-back of the blocks they touched.
    const auto commands = handle.commands();
    const auto writes = of_op(commands, OP_WRITE);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0][2], 0x00);
    const std::size_t block_address = USER_TABLE_OFFSET + (user_entry_offset(user) - USER_TABLE_OFFSET) / 48 * 48;
    EXPECT_EQ(writes[1][1] << 8 | writes[1][2], block_address);
    std::size_t reads_after = 0;
    bool after_writes = false;
    for (const auto& c : commands) {
        after_writes = after_writes || c[0] == OP_WRITE;
        if (after_writes && c[0] == OP_READ && c[3] == 0x40) ++reads_after;
    }
    EXPECT_LE(reads_after, 4u) << "only the touched blocks are read back";

    // A backup of what the handle held, readable by its owner only, named
    // after the handle's custom text as read with the plan.
    const auto files = backups();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(read_file(files[0].string()), prefix(HANDLE, CONFIG_AREA_SIZE));
    EXPECT_EQ(files[0].filename().string(),
              "backup_Door 3_west_" + core::format_local_time(*platform.fixed_now, core::FILE_TIME_FORMAT) + ".kp2");
    struct stat info {};
    ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(state.status.find(STATUS_WRITTEN), std::string::npos);
    EXPECT_NE(state.status.find(files[0].string()), std::string::npos);
    EXPECT_EQ(lines_starting({"Обновление"}), std::vector<std::string>{"Обновление данных ручки.."});
    EXPECT_FALSE(has_unsaved_changes(state));

    // The same image again: nothing differs, nothing is written or kept.
    handle.clear_commands();
    upload(state);
    EXPECT_TRUE(of_op(handle.commands(), OP_WRITE).empty());
    EXPECT_EQ(state.status, STATUS_NO_CHANGES);
    EXPECT_EQ(backups().size(), 1u);
}

TEST_F(UploadTest, WritesThatLoseDataAskFirstAndSendNothingWhenCancelled) {
    const Bytes empty_table(USER_TABLE_SIZE, ERASED_BYTE);
    const std::string empty_users_file = backup_root.file("empty.tumo");
    write_file(empty_users_file, empty_table);
    struct Case {
        std::string name;
        std::function<AppState()> prepare;
        std::string reason;  // a piece of the question's text
    };
    const std::vector<Case> cases = {
        {"an import that erases users",
         [&, this] {
             AppState s = read_state();
             platform.answers = {empty_users_file};
             send(s, ImportUsers{});
             return s;
         },
         "удаляются пользователи, которые сейчас есть в ручке: 1, "},
        {"a new administrator PIN",
         [this] {
             AppState s = read_state();
             send(s, AdminPasswdEdited{"111111"});
             return s;
         },
         "меняется PIN администратора"},
        {"eleven users changed at once",
         [this] {
             AppState s = read_state();
             const auto used = used_entries(s.image);
             for (std::size_t k = 0; k < 11; ++k) send(s, UserEdited{used[k], UserField::Pin, "9999"});
             return s;
         },
         "меняется сразу 11 пользователей"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& handle = handle_holding(HANDLE);
        AppState state = c.prepare();
        const MemoryImage image = state.image;
        platform.events.clear();

        platform.confirmations = {false};
        upload(state);
        ASSERT_EQ(platform.questions().size(), 1u);
        EXPECT_NE(platform.questions()[0].find(c.reason), std::string::npos) << platform.questions()[0];
        EXPECT_TRUE(of_op(handle.commands(), OP_WRITE).empty()) << "cancel sends nothing";
        EXPECT_EQ(handle.memory(), HANDLE);
        EXPECT_EQ(state.status, STATUS_WRITE_CANCELLED);
        EXPECT_TRUE(backups().empty());
        // The wait box is gone while the question is asked.
        EXPECT_EQ(platform.events.at(platform.events.size() - 2), "close wait box");

        platform.events.clear();
        platform.confirmations = {true};
        upload(state);
        EXPECT_EQ(platform.questions().size(), 1u);
        EXPECT_TRUE(platform.warnings().empty());
        EXPECT_EQ(handle.memory(), written(HANDLE, image));
        ASSERT_EQ(backups().size(), 1u);
        EXPECT_EQ(read_file(backups()[0].string()), prefix(HANDLE, CONFIG_AREA_SIZE));
        fs::remove_all(backup_folder());
    }
}

TEST_F(UploadTest, TenChangedUsersAndAddedUsersNeedNoQuestion) {
    auto& handle = handle_holding(HANDLE);
    AppState state = read_state();
    const auto used = used_entries(state.image);
    for (std::size_t k = 0; k < 10; ++k) send(state, UserEdited{used[k], UserField::Card, "A1B2C3"});
    for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
        if (std::find(used.begin(), used.end(), i) == used.end()) send(state, UserEdited{i, UserField::Card, "0102"});
    }
    upload(state);
    EXPECT_TRUE(platform.questions().empty());
    EXPECT_EQ(handle.memory(), written(HANDLE, state.image));
}

TEST_F(UploadTest, ABackupThatCannotBeSavedStopsTheWrite) {
    auto& handle = handle_holding(HANDLE);
    AppState state = read_state();
    send(state, UserEdited{0, UserField::Card, "0A0B"});
    write_file(backup_root.file("file"), std::string("not a folder"));
    context.backup_folder = backup_root.file("file") + "/backups";

    upload(state);
    EXPECT_TRUE(of_op(handle.commands(), OP_WRITE).empty());
    EXPECT_EQ(handle.memory(), HANDLE);
    ASSERT_EQ(platform.warnings().size(), 1u);
    EXPECT_EQ(platform.warnings()[0].rfind(NOTICE_BACKUP_FAILED, 0), 0u) << platform.warnings()[0];
    EXPECT_NE(platform.warnings()[0].find(backup_root.file("file")), std::string::npos) << "the reason names the place";
}

TEST_F(UploadTest, AWriteThatEndsPartWaySaysHowFarItCameAndNamesTheBackup) {
    // Five users in five different blocks change; the handle goes after the
    // area read with the handle's two texts, the presence check and two of
    // the five writes (writes sent after that are heard by no one).
    auto& handle = handle_holding(HANDLE);
    AppState state = read_state();
    sim::SimFaults faults;  // counted from here, after the start-up scan's ping
    faults.vanish_after = 64 + 2 + 1 + 2;
    handle.set_faults(faults);
    std::vector<std::size_t> entries;
    for (std::size_t i : used_entries(state.image)) {
        if (entries.empty() || (user_entry_offset(i) - 16) / 48 != (user_entry_offset(entries.back()) - 16) / 48)
            entries.push_back(i);
        if (entries.size() == 5) break;
    }
    for (std::size_t i : entries) send(state, UserEdited{i, UserField::Pin, "1357"});
    upload(state);

    ASSERT_EQ(platform.warnings().size(), 1u);
    const auto files = backups();
    ASSERT_EQ(files.size(), 1u);
    const std::string notice = platform.warnings()[0];
    EXPECT_EQ(notice.rfind("Связь с ручкой потеряна\n\n", 0), 0u) << notice;
    // The handle answered two writes; the third left and went unanswered.
    EXPECT_NE(notice.find("Ручка ответила на 2 из 5 записей и хранит часть новой конфигурации (запись 3 осталась без "
                          "ответа: могла дойти до ручки, могла и нет)"),
              std::string::npos)
        << notice;
    EXPECT_NE(notice.find("Связь с ручкой на " + handle.port_path() + " потеряна"), std::string::npos) << notice;
    EXPECT_NE(notice.find(files[0].string()), std::string::npos) << notice;
    EXPECT_NE(state.status.find("2 из 5"), std::string::npos);

    // The handle holds the old configuration with the first writes applied.
    const auto writes = of_op(handle.commands(), OP_WRITE);
    ASSERT_EQ(writes.size(), 2u);
    MemoryImage expected = HANDLE;
    for (const auto& w : writes) std::copy(w.begin() + 4, w.end(), expected.begin() + (w[1] << 8 | w[2]));
    EXPECT_EQ(handle.memory(), expected);
}

// A handle 150 ms away (a network serial server): the upload writes its plan
// once and says it is written; a handle that dies there part-way is said to
// hold the writes it answered, which is what it holds.
TEST_F(UploadTest, OnASlowLineTheUploadWritesOnceAndADyingHandleIsCountedRight) {
    sim::SimOptions options;
    options.memory = HANDLE;
    options.latency_ms = 150;
    auto& handle = connect(options);
    AppState state = read_state();
    // Six users, each in a user block of its own, and a setting: seven writes.
    std::vector<std::size_t> entries;
    for (std::size_t i : used_entries(state.image)) {
        if (entries.empty() || (user_entry_offset(i) - 16) / 48 != (user_entry_offset(entries.back()) - 16) / 48)
            entries.push_back(i);
        if (entries.size() == 6) break;
    }
    ASSERT_EQ(entries.size(), 6u);
    for (std::size_t i : entries) send(state, UserEdited{i, UserField::Pin, "2468"});
    send(state, SettingsUpdate{3, "PIN и UID"});
    const MemoryImage image = state.image;
    const auto planned =
        core::plan_write(std::span<const std::uint8_t, CONFIG_AREA_SIZE>(HANDLE.data(), CONFIG_AREA_SIZE),
                   std::span<const std::uint8_t, CONFIG_AREA_SIZE>(image.data(), CONFIG_AREA_SIZE))
            .writes;
    ASSERT_EQ(planned.size(), 7u);
    std::vector<Bytes> wire;
    for (const auto& w : planned) wire.push_back(write_command(OP_WRITE, w.address, w.data));

    handle.clear_commands();
    upload(state);
    EXPECT_TRUE(platform.warnings().empty()) << platform.warnings().front();
    EXPECT_NE(state.status.find(STATUS_WRITTEN), std::string::npos) << state.status;
    EXPECT_EQ(of_op(handle.commands(), OP_WRITE), wire) << "each planned write once";
    EXPECT_EQ(handle.memory(), written(HANDLE, image));

    // Back to what it held; then it dies after the area read, the handle's
    // two texts, the presence check and three writes.
    handle.set_memory(HANDLE);
    sim::SimFaults faults;
    faults.dead_after = 64 + 2 + 1 + 3;
    handle.set_faults(faults);
    handle.clear_commands();
    upload(state);
    ASSERT_EQ(platform.warnings().size(), 1u);
    const std::string notice = platform.warnings()[0];
    EXPECT_NE(notice.find("Ручка ответила на 3 из 7 записей и хранит часть новой конфигурации (запись 4 осталась без "
                          "ответа"),
              std::string::npos)
        << notice;
    EXPECT_NE(state.status.find("3 из 7"), std::string::npos) << state.status;
    MemoryImage expected = HANDLE;
    for (std::size_t k = 0; k < 3; ++k)
        std::copy(planned[k].data.begin(), planned[k].data.end(), expected.begin() + planned[k].address);
    EXPECT_EQ(handle.memory(), expected);
    EXPECT_EQ(of_op(handle.commands(), OP_WRITE), std::vector<Bytes>(wire.begin(), wire.begin() + 4))
        << "nothing after the write that went unanswered";
}

TEST_F(UploadTest, UidThatEndsInFfIsMarkedAndTheRestStoredAsTyped) {
    AppState state = read_state();
    send(state, UserEdited{3, UserField::Card, "12FF34"});
    send(state, UserEdited{4, UserField::Card, "FF00"});
    EXPECT_TRUE(state.uid_not_held.empty());
    auto e3 = decode_user_entry(std::span(state.image).subspan(user_entry_offset(3), ENTRY_SIZE));
    auto e4 = decode_user_entry(std::span(state.image).subspan(user_entry_offset(4), ENTRY_SIZE));
    ASSERT_TRUE(e3 && e4);
    EXPECT_EQ(e3->first, "12ff34");
    EXPECT_EQ(e4->first, "ff00");

    // A field that stops at FF (typed "12FF", or "12F" filled to "12FF")
    // cannot be told from the filling.
    send(state, UserEdited{3, UserField::Card, "12FF"});
    send(state, UserEdited{4, UserField::Card, "12F"});
    EXPECT_EQ(state.uid_not_held, (std::map<std::size_t, std::string>{{3, "12FF"}, {4, "12F"}}));
    send(state, UserEdited{3, UserField::Card, "12FF3"});
    EXPECT_EQ(state.uid_not_held.count(3), 0u);
}

}  // namespace
}  // namespace kp2::test
