// The window and the handle's copy: closing or reading with changes not
// written asks first, a backup is restored through its dialog, the settings
// tab says when it shows defaults, the clock beside "Sync" runs, and an
// unplugged adapter turns the mark red without anything sent.

#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QTemporaryDir>

#include "core/backups.hpp"
#include "data/users.hpp"
#include "ui/demo.hpp"
#include "window_fixture.hpp"

namespace kp2::test {
namespace {

using Answer = app::Platform::UnsavedAnswer;

// Fixture for the tests below. Two copies of the memory matter in each: handle.memory() is what
// the simulated handle holds, state().image is what the window holds. A dispatched UserEdited
// changes the window's copy, and the handle follows when a write runs. Most tests go through
// demo_handle, open_window, answer_notices and read_handle in that order before they edit or
// restore.
class ChangesTest : public WindowTest {
protected:
    // Replaces the whole port list with the simulator's own port, so the window finds this handle
    // and no real adapter. Each test calls it before open_window.
    sim::HandleSim& demo_handle() {
        auto& handle = start_sim(ui::demo_options(8, 10));
        ports = std::vector<std::string>{handle.port_path()};
        return handle;
    }

    // A failed ASSERT here ends only this helper: the calling test runs on with the failure
    // recorded.
    void read_handle() {
        click("memDump");
        ASSERT_TRUE(wait_for_transfer());
    }

    QString status() { return find<QLabel>("statusLine")->text(); }

    // Entries count from zero, so pin_of(image, 2) reads the third one. An entry that does not
    // decode gives "-" instead of failing, which means two undecodable entries compare equal.
    static std::string pin_of(const MemoryImage& image, std::size_t entry) {
        auto decoded = decode_user_entry(std::span(image).subspan(user_entry_offset(entry), ENTRY_SIZE));
        return decoded ? decoded->second : "-";
    }
};

// Runs the unsaved answers one after another on a single handle, and each part builds on the one
// before: the PIN 9753 written by the Save part is what the Discard part expects to find
// untouched.
TEST_F(ChangesTest, ClosingOrReadingWithChangesNotWrittenAsksFirst) {
    auto& handle = demo_handle();
    open_window();
    answer_notices();
    read_handle();
    // The PIN before any edit. The last part uses it as its edit, because by then the handle holds
    // 9753 and putting the old PIN back is a real change.
    const std::string held = pin_of(handle.memory(), 2);

    // Nothing changed: the window closes at once.
    window->close();
    // The time is an upper limit, not a delay: the wait ends as soon as the window is hidden. The
    // Save part below allows more, since a write to the handle comes before its close.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !window->isVisible(); }, 30000));
    EXPECT_TRUE(unsaved_questions.empty());

    // The simulator keeps running while the window is closed, so the reopened window has to read
    // the same handle again.
    open_window();
    answer_notices();
    read_handle();
    // Goes straight to the window's logic without using the table's widgets. Nothing reaches the
    // handle yet.
    window->dispatch(app::UserEdited{2, UserField::Pin, "9753"});

    // "Отмена": nothing happens, before a read or a close.
    unsaved_answer = Answer::Cancel;
    click("memDump");
    EXPECT_FALSE(state().transfer);
    window->close();
    // That a window does not close cannot be waited for as a condition, so the event loop gets a
    // moment in which a wrong close would show.
    QTest::qWait(100);
    EXPECT_TRUE(window->isVisible());
    // The first close added no question, so two means exactly one for the read and one for the
    // close. The size is asserted first because the next lines index the list.
    ASSERT_EQ(unsaved_questions.size(), 2u);
    EXPECT_EQ(unsaved_questions[0], QString::fromUtf8(app::UNSAVED_BEFORE_READ));
    EXPECT_EQ(unsaved_questions[1], QString::fromUtf8(app::UNSAVED_BEFORE_CLOSE));
    // The edit outlives both cancelled actions. A read that had gone ahead would have replaced it
    // with the handle's PIN.
    EXPECT_EQ(pin_of(state().image, 2), "9753");

    // "Сохранить в ручку": the changes are written, then the window closes.
    unsaved_answer = Answer::Save;
    window->close();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !window->isVisible(); }, 120000));
    // Checked in the simulator's memory, not in the window's copy, which held 9753 before the
    // write too.
    EXPECT_EQ(pin_of(handle.memory(), 2), "9753");
    EXPECT_TRUE(warnings().empty());

    // "Не сохранять": the window closes, the handle keeps what it had.
    open_window();
    answer_notices();
    read_handle();
    window->dispatch(app::UserEdited{2, UserField::Pin, held});
    unsaved_answer = Answer::Discard;
    window->close();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !window->isVisible(); }, 30000));
    EXPECT_EQ(pin_of(handle.memory(), 2), "9753");
}

// Edits one PIN, writes it, and restores the backup kept by that write, so the handle's memory
// goes from before to 2222 and back to before. A second restore then takes a file from outside the
// list.
TEST_F(ChangesTest, ABackupIsChosenInItsDialogAndRestored) {
    auto& handle = demo_handle();
    const MemoryImage before = handle.memory();
    open_window();
    answer_notices();
    read_handle();
    window->dispatch(app::UserEdited{1, UserField::Pin, "2222"});
    click("memUpload");
    ASSERT_TRUE(wait_for_transfer());
    ASSERT_EQ(pin_of(handle.memory(), 1), "2222");
    // The status line names the backup kept before the write.
    const QString written = status();
    // Everything after this marker is taken as the backup's path, so the status line must end with
    // the path. A missing marker gives -1, which the assertion catches before the text is cut.
    const qsizetype at = written.indexOf(QStringLiteral("резервная копия: "));
    ASSERT_GE(at, 0) << written.toStdString();
    const QString backup = written.mid(at + QStringLiteral("резервная копия: ").size());

    QStringList shown;
    // Set before the click that opens the dialog. It plays the user: it notes each row's text,
    // selects one row and presses the restore button. An ASSERT inside returns from the handler
    // alone.
    on_backup_dialog = [&](ui::BackupDialog* dialog) {
        auto* list = dialog->findChild<QListWidget*>(QStringLiteral("backupList"));
        ASSERT_NE(list, nullptr);
        for (int i = 0; i < list->count(); ++i) {
            shown << list->item(i)->text();
            // The row is found by the path stored in its user data, since the visible text is
            // worded for people.
            if (list->item(i)->data(Qt::UserRole).toString() == backup) list->setCurrentRow(i);
        }
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("restoreChosen")), Qt::LeftButton);
    };
    EXPECT_TRUE(find<QPushButton>("restoreBackup")->isEnabled());
    click("restoreBackup");
    ASSERT_TRUE(wait_for_transfer());
    // Stays empty if the handler never ran or the list had no rows, and the next check reads the
    // first row.
    ASSERT_FALSE(shown.isEmpty());
    // Newest first, with the handle's text.
    EXPECT_TRUE(shown[0].contains(QString::fromUtf8(ui::DEMO_CUSTOM_TEXT).replace(QLatin1Char(':'), QLatin1Char('_'))))
        << shown[0].toStdString();
    // Compares the whole memory, so it also shows that the restore changed nothing besides the
    // edited PIN.
    EXPECT_EQ(handle.memory(), before);
    EXPECT_EQ(pin_of(state().image, 1), pin_of(before, 1));
    EXPECT_TRUE(status().startsWith(QStringLiteral("Восстановлено из ") + backup)) << status().toStdString();
    EXPECT_TRUE(warnings().empty());

    // "Другой файл…" takes any file through the file dialog.
    QTemporaryDir dir;
    // This file holds the user table alone, USER_TABLE_SIZE bytes cut from the image at
    // USER_TABLE_OFFSET, unlike the backups, which cover the configuration area.
    const QString users = dir.filePath(QStringLiteral("users.tumo"));
    QFile file(users);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray table(reinterpret_cast<const char*>(before.data()) + USER_TABLE_OFFSET,
                     static_cast<int>(USER_TABLE_SIZE));
    // ENTRY_SIZE skips entry 0, and 10 is the offset of the first PIN digit within an entry. The
    // digit is stored as the number 7, not as the character, and pin_of turns it into '7'.
    table[static_cast<int>(ENTRY_SIZE + 10)] = 7;  // entry 1's PIN starts with 7
    file.write(table);
    // Closing flushes the buffered bytes, so the window finds the full table when it opens the
    // file.
    file.close();
    // Queued before the click: the file dialog takes its answer from here.
    platform->answers.push_back(users.toStdString());
    on_backup_dialog = [&](ui::BackupDialog* dialog) {
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("restoreOtherFile")), Qt::LeftButton);
    };
    click("restoreBackup");
    ASSERT_TRUE(wait_for_transfer());
    EXPECT_EQ(platform->dialogs.back().title, app::DIALOG_RESTORE_FILE);
    EXPECT_EQ(pin_of(handle.memory(), 1).front(), '7');
}

TEST_F(ChangesTest, TheRestoreListsThisHandlesBackupsFirstAndACancelledOneLeavesTheCopyAsItWas) {
    auto& handle = demo_handle();
    const MemoryImage before = handle.memory();
    open_window();
    answer_notices();
    read_handle();
    // Two backups of this handle, and a newer one of another door whose
    // handle held three users: restoring it would erase five here.
    const std::string folder = core::default_backup_folder();
    const Bytes area(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(CONFIG_AREA_SIZE));
    // Fixed times, so the order does not depend on how fast the test runs: minute(1) is 60 seconds
    // after the base, minute(2) 120 and minute(3) 180.
    const auto minute = [](int m) { return std::chrono::system_clock::time_point(std::chrono::seconds(1756123509 + 60 * m)); };
    const auto older = core::save_backup(folder, area, std::string(ui::DEMO_CUSTOM_TEXT), minute(1));
    const auto newer = core::save_backup(folder, area, std::string(ui::DEMO_CUSTOM_TEXT), minute(2));
    // Only the memory of a three-user demo handle is borrowed; no second simulator starts.
    MemoryImage store = ui::demo_options(3, 0).memory;
    const auto other = core::save_backup(
        folder, Bytes(store.begin(), store.begin() + static_cast<std::ptrdiff_t>(CONFIG_AREA_SIZE)),
        std::string("Склад 3"), minute(3));
    ASSERT_TRUE(older && newer && other);

    QStringList shown;
    // currentRow() gives -1 when no row is selected, so -2 can only mean that the handler never
    // ran.
    int first_selected = -2;
    on_backup_dialog = [&](ui::BackupDialog* dialog) {
        auto* list = dialog->findChild<QListWidget*>(QStringLiteral("backupList"));
        ASSERT_NE(list, nullptr);
        // Read before the loop below moves the selection, to catch the row the dialog itself
        // offers.
        first_selected = list->currentRow();
        for (int i = 0; i < list->count(); ++i) {
            shown << list->item(i)->text();
            if (list->item(i)->data(Qt::UserRole).toString().toStdString() == *other) list->setCurrentRow(i);
        }
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("restoreChosen")), Qt::LeftButton);
    };
    // Makes the fixture answer the question before the write with a refusal.
    confirm_writes = false;
    const MemoryImage copy = state().image;
    click("restoreBackup");
    ASSERT_TRUE(wait_for_link());
    const QString text = QString::fromUtf8(ui::DEMO_CUSTOM_TEXT).replace(QLatin1Char(':'), QLatin1Char('_'));
    // Exactly the three saved above: reading the handle keeps no backup, and nothing has been
    // written.
    ASSERT_EQ(shown.size(), 3);
    EXPECT_TRUE(shown[0].endsWith(text)) << shown[0].toStdString();
    EXPECT_TRUE(shown[1].endsWith(text)) << shown[1].toStdString();
    // Both rows end with the same text, so the difference lies in the part before it. The other
    // door's backup, at minute 3, is the newest of all and still comes last.
    EXPECT_LT(shown[1], shown[0]) << "newest first";
    EXPECT_TRUE(shown[2].endsWith(QStringLiteral("другая ручка: «Склад 3»"))) << shown[2].toStdString();
    EXPECT_EQ(first_selected, 0) << "this handle's newest backup is offered first";

    // Asked before the erasure, "Отмена": the copy as it was, nothing sent,
    // and the window closes without asking to write anything.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].question);
    EXPECT_EQ(state().image, copy);
    EXPECT_FALSE(app::has_unsaved_changes(state()));
    EXPECT_EQ(handle.memory(), before);
    EXPECT_EQ(state().status, app::STATUS_RESTORE_CANCELLED);
    window->close();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !window->isVisible(); }, 30000));
    EXPECT_TRUE(unsaved_questions.empty());
}

TEST_F(ChangesTest, AFileUnlikeTheHandlesIsWrittenAfterTwoQuestionsAndTheBackupBeforeItAlwaysRestores) {
    auto& handle = demo_handle();
    const MemoryImage before = handle.memory();
    open_window();
    answer_notices();
    read_handle();
    // A colleague's file: the handle's own with a card UID 00 at entry 3.
    MemoryImage zero_card = before;
    // Erases the whole UID and then sets its first byte, which leaves a card of the single byte
    // 00. The entry's PIN stays as it was.
    std::fill_n(zero_card.begin() + static_cast<std::ptrdiff_t>(user_entry_offset(2)), UserEntry::UID_SIZE,
                ERASED_BYTE);
    zero_card[user_entry_offset(2)] = 0x00;
    QTemporaryDir dir;
    const std::string file = dir.filePath(QStringLiteral("от коллеги.kp2")).toStdString();
    {
        // The block's end destroys the QFile and so closes it, before any restore reads the file.
        QFile out(QString::fromStdString(file));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(reinterpret_cast<const char*>(zero_card.data()), static_cast<qint64>(CONFIG_AREA_SIZE));
    }
    on_backup_dialog = [&](ui::BackupDialog* dialog) {
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("restoreOtherFile")), Qt::LeftButton);
    };
    // Runs one restore from the file. The answers are used in the order the questions come, true
    // for writing anyway and false for cancelling, and the question list is emptied first so that
    // each call counts only its own.
    const auto restore_file = [&](std::deque<bool> answers) {
        unlike_questions.clear();
        unlike_answers = std::move(answers);
        platform->answers.push_back(file);
        click("restoreBackup");
        ASSERT_TRUE(wait_for_link());
    };

    // "Записать всё равно", then "Отмена" at the second question: nothing.
    const MemoryImage copy = state().image;
    restore_file({true, false});
    ASSERT_EQ(unlike_questions.size(), 2u);
    EXPECT_TRUE(unlike_questions[0].startsWith(QString::fromUtf8(app::NOTICE_RESTORE_CORRUPT)));
    EXPECT_TRUE(unlike_questions[0].contains(QStringLiteral("00"))) << unlike_questions[0].toStdString();
    EXPECT_TRUE(unlike_questions[1].startsWith(QString::fromUtf8(app::UNLIKE_FILE_AGAIN)));
    EXPECT_EQ(handle.memory(), before);
    EXPECT_EQ(state().image, copy);

    // Both answered: written, as the handle then holds it.
    restore_file({true, true});
    ASSERT_EQ(unlike_questions.size(), 2u);
    EXPECT_EQ(pin_of(handle.memory(), 2), pin_of(zero_card, 2));
    // This byte shows that the write took place; the PIN is the same in the file and in the old
    // memory.
    EXPECT_EQ(handle.memory()[user_entry_offset(2)], 0x00);

    // The next write's backup holds the card 00: restored from the list
    // without a question, for it is what the handle held.
    window->dispatch(app::UserEdited{2, UserField::Card, "0a0b"});
    click("memUpload");
    ASSERT_TRUE(wait_for_link());
    ASSERT_EQ(handle.memory()[user_entry_offset(2)], 0x0A);
    on_backup_dialog = [&](ui::BackupDialog* dialog) {
        // No row is selected here, so the dialog's own first choice is restored: the backup kept
        // by the write just above.
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("restoreChosen")), Qt::LeftButton);
    };
    unlike_questions.clear();
    click("restoreBackup");
    ASSERT_TRUE(wait_for_link());
    EXPECT_TRUE(unlike_questions.empty());
    EXPECT_EQ(handle.memory()[user_entry_offset(2)], 0x00) << state().status;
    EXPECT_TRUE(warnings().empty());
}

TEST_F(ChangesTest, SettingsTabSaysWhenItShowsDefaultsAndItsClockRuns) {
    auto& handle = demo_handle();
    open_window();
    answer_notices();
    click("settingsTab");
    auto* defaults = find<QLabel>("settingsDefaults");
    // The window is connected but has not read the memory yet, so the settings on show are not the
    // handle's.
    EXPECT_TRUE(defaults->isVisible());
    EXPECT_EQ(defaults->text(), QString::fromUtf8(app::SETTINGS_SHOW_DEFAULTS));

    // The clock beside "Sync" is the computer's and runs.
    auto* clock = find<QLabel>("clockText");
    const QString first = clock->text();
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->text() != first; }, 5000));

    click("timeSync");
    ASSERT_TRUE(wait_for_link());
    EXPECT_TRUE(status().startsWith(QString::fromUtf8(app::STATUS_CLOCK_SET))) << status().toStdString();
    // Checks that a time arrived, not which one. The sync works before any read of the memory.
    ASSERT_TRUE(handle.clock().has_value());

    read_handle();
    EXPECT_FALSE(defaults->isVisible()) << "the values are the handle's now";

    // The handle gone, "Sync" says the clock was not set.
    handle.stop();
    click("timeSync");
    ASSERT_TRUE(wait_for_link());
    EXPECT_TRUE(status().startsWith(QStringLiteral("Часы ручки не установлены: "))) << status().toStdString();
}

TEST_F(ChangesTest, AnUnpluggedAdapterTurnsTheMarkRedWithoutAnythingSent) {
    auto& handle = demo_handle();
    open_window();
    ASSERT_TRUE(state().handle_found);
    // The timer belongs to the open window, so it is shortened after open_window. At 50 ms the
    // loss is noticed well within the wait below.
    window->port_check_timer().setInterval(50);
    // Drops what opening the window sent, so the check for no commands at the end covers only the
    // time after this line.
    handle.clear_commands();
    const QString port = QString::fromStdString(handle.port_path());
    handle.stop();
    auto* mark = find<ui::ConnectionMark>("connectionMark");
    ASSERT_TRUE(QTest::qWaitFor([&] { return mark->text() == QStringLiteral("Нет ручки"); }, 10000));
    EXPECT_EQ(status(), QStringLiteral("Связь с ручкой на %1 потеряна: проверьте кабель и нажмите «Обновить»").arg(port));
    EXPECT_TRUE(handle.commands().empty());
    EXPECT_FALSE(find<QPushButton>("memDump")->isEnabled());
}

}  // namespace
}  // namespace kp2::test
