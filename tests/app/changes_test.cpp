// The program's copy against the handle: parts never read take the handle's
// own bytes, changes not written are asked about before a read, a restore or
// closing, a backup is restored with the usual plan, the handle's texts are
// read again whenever it may have changed, an unplugged port shows without
// anything sent, and messages that need the link wait for a short exchange.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/causes.hpp"
#include "core/operations.hpp"
#include "app_fixture.hpp"
#include "data/users.hpp"
#include "device/commands.hpp"
#include "device/transfer.hpp"

namespace kp2::test {
namespace {

using namespace kp2::app;
namespace fs = std::filesystem;
using Answer = Platform::UnsavedAnswer;

constexpr std::size_t RECORDS = 6;
const MemoryImage HANDLE = sim::demo_memory(40, RECORDS);

MemoryImage config_of(const MemoryImage& memory) {
    return MemoryImage(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(CONFIG_AREA_SIZE));
}

Bytes text_bytes(const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    bytes.resize(CUSTOM_TEXT_SIZE, ERASED_BYTE);
    return bytes;
}

// Entry `i` of an image or memory: its UID and PIN texts.
std::optional<std::pair<std::string, std::string>> entry_of(const MemoryImage& image, std::size_t i) {
    auto decoded = decode_user_entry(std::span(image).subspan(user_entry_offset(i), ENTRY_SIZE));
    if (!decoded) return std::nullopt;
    return std::make_pair(decoded->first, decoded->second);
}

std::vector<Bytes> writes_of(const std::vector<Bytes>& commands) {
    std::vector<Bytes> out;
    for (const auto& c : commands)
        if (!c.empty() && c[0] == OP_WRITE) out.push_back(c);
    return out;
}

class ChangesTest : public AppTest {
protected:
    sim::HandleSim& handle_holding(const MemoryImage& memory, const std::string& text = "Door 7") {
        sim::SimOptions options;
        options.memory = memory;
        options.custom_text = text_bytes(text);
        return connect(options);
    }

    // The start-up scan found the handle on the link's port.
    AppState found_state() {
        AppState state = startup_state();
        EXPECT_TRUE(state.handle_found);
        return state;
    }

    void read(AppState& state) {
        send_and_wait(state, MemDump{});
        ASSERT_FALSE(has_unsaved_changes(state));
    }

    std::vector<fs::path> backups() const {
        std::vector<fs::path> files;
        std::error_code ignored;
        for (const auto& e : fs::directory_iterator(backup_folder(), ignored)) files.push_back(e.path());
        return files;
    }
};

// An upload sends only what was read, imported or edited: importing only a
// users file on a fresh start leaves the handle's settings and
// administrator PIN as they are, and one setting edited without a read
// changes that setting alone.
TEST_F(ChangesTest, PartsNeverReadImportedOrEditedKeepWhatTheHandleHolds) {
    // A users file: the handle's own table with one PIN changed.
    MemoryImage table = config_of(HANDLE);
    apply_user_edit(table, 2, UserField::Pin, "8642");
    const std::string users_file = backup_root.file("users.tumo");
    write_file(users_file, Bytes(table.begin() + USER_TABLE_OFFSET, table.end()));
    const struct {
        const char* what;
        std::function<void(AppState&)> change;
        MemoryImage expected;
    } cases[] = {
        {"a users file imported",
         [&](AppState& state) {
             platform.answers = {users_file};
             send(state, ImportUsers{});
         },
         table},
        {"one setting edited", [&](AppState& state) { send(state, SettingsUpdate{3, "UID"}); },
         [] {
             MemoryImage m = config_of(HANDLE);
             m[3] = 2;
             return m;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto& handle = handle_holding(HANDLE);
        AppState state = found_state();
        EXPECT_TRUE(shows_default_settings(state));
        c.change(state);
        EXPECT_TRUE(has_unsaved_changes(state));

        send_and_wait(state, MemUpload{});
        EXPECT_TRUE(platform.questions().empty()) << "nothing is lost, nothing asked";
        EXPECT_TRUE(platform.warnings().empty());
        EXPECT_EQ(config_of(handle.memory()), c.expected);
        // The settings the program shows are now the handle's.
        EXPECT_EQ(config_of(state.image), c.expected);
        EXPECT_EQ(state.admin_pin_input, admin_pin_text(HANDLE));
        EXPECT_FALSE(shows_default_settings(state));
        EXPECT_FALSE(has_unsaved_changes(state));
        fs::remove_all(backup_folder());
    }

    // With nothing read, imported or edited, nothing is sent at all.
    auto& handle = handle_holding(HANDLE);
    AppState state = found_state();
    handle.clear_commands();
    send_and_wait(state, MemUpload{});
    EXPECT_TRUE(writes_of(handle.commands()).empty());
    EXPECT_EQ(state.status, STATUS_NO_CHANGES);
}

TEST_F(ChangesTest, ChangesNotWrittenAreAskedAboutBeforeAReadAndWhenClosing) {
    auto& handle = handle_holding(HANDLE);
    AppState state = found_state();
    read(state);
    const std::size_t entry = 5;

    // Nothing changed: a read and closing ask nothing.
    platform.events.clear();
    send_and_wait(state, MemDump{});
    EXPECT_EQ(platform.events.size(), 2u) << "the read's wait box only";
    send(state, CloseRequested{});
    EXPECT_TRUE(state.quit);
    state.quit = false;

    const struct {
        const char* what;
        AppMessage message;
        Answer answer;
        bool written;        // the edit reached the handle
        bool kept;           // the program still holds the edit
        bool quit;
        const char* consequence;
    } cases[] = {
        {"read, cancelled", MemDump{}, Answer::Cancel, false, true, false, UNSAVED_BEFORE_READ},
        {"read, not saved", MemDump{}, Answer::Discard, false, false, false, UNSAVED_BEFORE_READ},
        {"read, saved first", MemDump{}, Answer::Save, true, true, false, UNSAVED_BEFORE_READ},
        {"close, cancelled", CloseRequested{}, Answer::Cancel, false, true, false, UNSAVED_BEFORE_CLOSE},
        {"close, not saved", CloseRequested{}, Answer::Discard, false, true, true, UNSAVED_BEFORE_CLOSE},
        {"close, saved first", CloseRequested{}, Answer::Save, true, true, true, UNSAVED_BEFORE_CLOSE},
    };
    int pin = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string typed = std::to_string(++pin);
        send(state, UserEdited{entry, UserField::Pin, typed});
        ASSERT_TRUE(has_unsaved_changes(state));
        const MemoryImage before = handle.memory();
        platform.events.clear();
        platform.unsaved_answers = {c.answer};
        state.quit = false;

        send_and_wait(state, c.message);
        ASSERT_FALSE(platform.events.empty());
        EXPECT_EQ(platform.events[0], std::string("unsaved: ") + c.consequence);
        const auto on_handle = entry_of(handle.memory(), entry);
        const auto in_program = entry_of(state.image, entry);
        ASSERT_TRUE(on_handle && in_program);
        EXPECT_EQ(on_handle->second == typed, c.written);
        if (!c.written) {
            EXPECT_EQ(handle.memory(), before);
        }
        EXPECT_EQ(in_program->second == typed, c.kept);
        EXPECT_EQ(state.quit, c.quit);
        EXPECT_TRUE(platform.warnings().empty());
        if (c.written && std::holds_alternative<MemDump>(c.message)) {
            // Saved, then read: the read came after the write.
            EXPECT_FALSE(has_unsaved_changes(state));
            EXPECT_NE(state.status.find("Прочитано"), std::string::npos) << state.status;
        }
        if (!c.kept) {
            EXPECT_FALSE(has_unsaved_changes(state));
        }
        // Put the handle's PIN back in the program for the next case.
        if (c.kept && !c.written) send_and_wait(state, UserEdited{entry, UserField::Pin, on_handle->second});
    }

    // "Сохранить в ручку" with the handle gone: the notice tells why, the
    // window stays open with the changes.
    send(state, UserEdited{entry, UserField::Pin, "7777"});
    state.quit = false;
    platform.events.clear();
    platform.unsaved_answers = {Answer::Save};
    handle.stop();
    send_and_wait(state, CloseRequested{});
    EXPECT_FALSE(state.quit);
    EXPECT_EQ(platform.warnings().size(), 1u);
    EXPECT_TRUE(state.status.ends_with(STATUS_NOT_CLOSED)) << state.status;
    EXPECT_TRUE(has_unsaved_changes(state));
}

TEST_F(ChangesTest, ClosingLetsAWriteFinishAndStopsARead) {
    sim::SimOptions slow;
    slow.memory = sim::demo_memory(40, (MEMORY_SIZE - JOURNAL_OFFSET) / ENTRY_SIZE);
    auto& handle = connect(slow);
    AppState state = found_state();

    // During a read: the read stops after its exchange, then the window closes.
    platform.close_gate();
    send(state, MemDump{});
    ASSERT_TRUE(platform.wait_for_progress(1));
    send(state, CloseRequested{});
    EXPECT_TRUE(state.close_requested);
    EXPECT_FALSE(state.quit);
    platform.open_gate();
    ASSERT_TRUE(platform.pump(state, context));
    EXPECT_TRUE(state.quit);
    EXPECT_LT(handle.commands().size(), MEMORY_SIZE / 64) << "the read was stopped";
    EXPECT_EQ(state.status, STATUS_READ_STOPPED);

    // During a write: it goes on to its end, then the window closes without
    // a question (nothing is left unsaved).
    state.quit = false;
    state.image = config_of(handle.memory());
    state.known.set();
    state.handle_area = config_of(handle.memory());
    send(state, UserEdited{3, UserField::Pin, "2468"});
    send(state, MemUpload{});
    ASSERT_TRUE(platform.pump_one(state, context));  // the plan read: the writes start
    ASSERT_TRUE(state.transfer);
    ASSERT_EQ(state.transfer->kind, TransferKind::UploadWrite);
    send(state, CloseRequested{});
    EXPECT_EQ(state.status, STATUS_CLOSING_AFTER_WRITE);
    EXPECT_FALSE(state.quit);
    ASSERT_TRUE(platform.pump(state, context));
    EXPECT_TRUE(state.quit);
    EXPECT_EQ(state.status.rfind(STATUS_WRITTEN, 0), 0u) << state.status;
    EXPECT_TRUE(platform.questions().empty());
    const auto entry = entry_of(handle.memory(), 3);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->second, "2468");
}

TEST_F(ChangesTest, ABackupIsRestoredWithTheUsualPlan) {
    auto& handle = handle_holding(HANDLE, "Дверь 3");
    AppState state = found_state();
    read(state);
    // A write changes two users and keeps a backup of what the handle held.
    send(state, UserEdited{1, UserField::Pin, "1111"});
    send(state, UserEdited{2, UserField::Card, "ABCDEF"});
    send_and_wait(state, MemUpload{});
    ASSERT_EQ(backups().size(), 1u);
    const MemoryImage changed = handle.memory();
    ASSERT_NE(changed, HANDLE);

    // The backups are offered newest first, with the handle's text and time.
    handle.clear_commands();
    platform.events.clear();
    platform.answers = {backups()[0].string()};
    // It erases the user added to entry 1: asked about as any write.
    platform.confirmations = {true};
    send(state, RestoreBackup{});
    ASSERT_EQ(platform.backup_lists.size(), 1u);
    ASSERT_EQ(platform.backup_lists[0].size(), 1u);
    EXPECT_EQ(platform.backup_lists[0][0].backup.label, "Дверь 3");
    EXPECT_EQ(platform.backup_lists[0][0].backup.path, backups()[0].string());
    ASSERT_TRUE(platform.pump(state, context));
    EXPECT_EQ(handle.memory(), HANDLE) << "the handle holds the backup again";
    EXPECT_EQ(config_of(state.image), config_of(HANDLE)) << "and so does the program";
    EXPECT_EQ(state.admin_pin_input, admin_pin_text(HANDLE));
    EXPECT_EQ(platform.events.front(), std::string("wait box: ") + WAIT_TITLE_RESTORE + " | " + WAIT_TEXT_UPLOAD);
    ASSERT_EQ(platform.questions().size(), 1u);
    EXPECT_NE(platform.questions()[0].find("удаляются пользователи"), std::string::npos) << platform.questions()[0];
    EXPECT_EQ(state.status.rfind("Восстановлено из " + platform.backup_lists[0][0].backup.path, 0), 0u) << state.status;
    EXPECT_EQ(writes_of(handle.commands()).size(), 1u) << "only the block that differs";
    ASSERT_EQ(backups().size(), 2u) << "the restore kept a backup of its own";

    // A users file restores the users alone; cancelling restores nothing; a
    // file that is no file of the handle is refused before anything is sent,
    // and one whose bytes do not look like the handle's is asked about
    // (here: "Отмена").
    const std::string users_file = backup_root.file("users.tumo");
    write_file(users_file, Bytes(changed.begin() + USER_TABLE_OFFSET, changed.begin() + CONFIG_AREA_SIZE));
    const std::string zeros = backup_root.file("zeros.bin");
    write_file(zeros, Bytes(100, 0));
    const std::string bad_settings = backup_root.file("bad.tumo");
    write_file(bad_settings, Bytes(SETTINGS_SIZE, 0x7E));
    const struct {
        const char* what;
        std::optional<std::string> chosen;
        MemoryImage after;
        std::string notice;  // the first line, when refused
        bool asked = false;  // whether it is written all the same was asked
    } cases[] = {
        {"cancelled", std::nullopt, HANDLE, "", false},
        {"a file of 100 bytes", zeros, HANDLE, NOTICE_RESTORE_CORRUPT, false},
        {"settings that are no codes", bad_settings, HANDLE, "", true},
        {"a file that does not exist", backup_root.file("missing.kp2"), HANDLE, NOTICE_RESTORE_UNREADABLE, false},
        {"a users file", users_file, changed, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        handle.clear_commands();
        platform.events.clear();
        platform.answers = {c.chosen};
        platform.confirmations = {true};
        send_and_wait(state, RestoreBackup{});
        EXPECT_EQ(handle.memory(), c.after);
        const bool asked = !platform.events.empty() && platform.events[0].rfind("unlike: ", 0) == 0;
        EXPECT_EQ(asked, c.asked);
        if (c.asked) {
            EXPECT_TRUE(handle.commands().empty());
        }
        if (c.notice.empty()) {
            EXPECT_TRUE(platform.warnings().empty());
        } else {
            ASSERT_EQ(platform.warnings().size(), 1u);
            EXPECT_EQ(platform.warnings()[0].rfind(c.notice + "\n\n", 0), 0u) << platform.warnings()[0];
            EXPECT_TRUE(handle.commands().empty());
        }
    }

    // Changes not written are asked about first.
    send(state, UserEdited{4, UserField::Pin, "4444"});
    platform.events.clear();
    platform.unsaved_answers = {Answer::Cancel};
    send_and_wait(state, RestoreBackup{});
    EXPECT_EQ(platform.events, std::vector<std::string>{std::string("unsaved: ") + UNSAVED_BEFORE_RESTORE});
}

TEST_F(ChangesTest, TheHandlesTextsAreReadAgainWhenItMayHaveChanged) {
    platform.fixed_now = std::chrono::system_clock::time_point(std::chrono::seconds(1756123509));
    auto& handle = handle_holding(HANDLE, "Door 1");
    AppState state = found_state();
    ASSERT_EQ(state.stored_text, "Door 1");
    // Another handle on the same port, in the test's words: its text changes
    // behind the program's back.
    auto swap_text = [&](const std::string& text) {
        CustomTextBytes bytes;
        std::copy_n(text_bytes(text).begin(), CUSTOM_TEXT_SIZE, bytes.begin());
        ASSERT_TRUE(set_text(link, bytes));
    };

    swap_text("Door 2");
    send_and_wait(state, MemDump{});
    EXPECT_EQ(state.stored_text, "Door 2");
    EXPECT_EQ(state.custom_text, "Door 2");

    swap_text("Door 3");
    send_and_wait(state, RefreshPorts{});
    EXPECT_EQ(state.stored_text, "Door 3");

    // Typed in the field and not stored: the field keeps it while the
    // handle's text stays the same; the backup is named after the handle's.
    send(state, CustomDataChange{"Склад"});
    send_and_wait(state, RefreshPorts{});
    EXPECT_EQ(state.custom_text, "Склад");
    EXPECT_EQ(state.stored_text, "Door 3");
    swap_text("Door 4");
    send(state, UserEdited{0, UserField::Pin, "1234"});
    send_and_wait(state, MemUpload{});
    EXPECT_EQ(state.stored_text, "Door 4") << "read with the plan";
    ASSERT_EQ(backups().size(), 1u);
    EXPECT_EQ(backups()[0].filename().string(),
              "backup_Door 4_" + core::format_local_time(*platform.fixed_now, core::FILE_TIME_FORMAT) + ".kp2");
    (void)handle;
}

TEST_F(ChangesTest, AnUnpluggedPortShowsWithoutAnythingSent) {
    auto& handle = handle_holding(HANDLE);
    AppState state = found_state();
    handle.clear_commands();
    send(state, PortCheck{});
    EXPECT_TRUE(state.handle_found) << "a port that is there changes nothing";
    const std::string port = handle.port_path();
    handle.stop();
    send(state, PortCheck{});
    EXPECT_FALSE(state.handle_found);
    EXPECT_EQ(state.status, cause_text(LinkFailure{FailureCause::LineLost, port, std::nullopt, {}, {}}));
    EXPECT_TRUE(handle.commands().empty()) << "nothing was sent to find out";
    EXPECT_TRUE(platform.events.empty());
}

TEST_F(ChangesTest, MessagesThatNeedTheLinkWaitForAShortExchangeAndEditsGoOn) {
    sim::SimOptions slow;
    slow.memory = HANDLE;
    slow.latency_ms = 150;
    auto& handle = connect(slow);
    AppState state = found_state();
    state.keep_alive = true;
    handle.clear_commands();

    send(state, PingKeepAlive{});
    ASSERT_EQ(state.job, LinkJob::Ping);
    send(state, TimeSync{});
    send(state, UserEdited{0, UserField::Pin, "55"});
    EXPECT_EQ(state.job, LinkJob::Ping) << "the clock waits for the ping";
    EXPECT_EQ(state.deferred.size(), 1u);
    const auto edited = entry_of(state.image, 0);
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->second, "55") << "an edit does not wait";

    ASSERT_TRUE(platform.pump(state, context));
    EXPECT_TRUE(state.deferred.empty());
    EXPECT_EQ(operations(handle.commands()), (std::vector<std::uint8_t>{OP_PING, OP_SET_CLOCK}));
    EXPECT_EQ(state.status, STATUS_CLOCK_SET + state.clock_text);
}

}  // namespace
}  // namespace kp2::test
