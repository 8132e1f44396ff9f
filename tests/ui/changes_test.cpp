// The window and the handle's copy: closing or reading with changes not
// written asks first, a backup is restored through its dialog, the settings
// tab says when it shows defaults, the clock beside "Sync" runs, and an
// unplugged adapter turns the mark red without anything sent.

#include <QLabel>
#include <QListWidget>

#include "data/users.hpp"
#include "ui/demo.hpp"
#include "window_fixture.hpp"

namespace kp2::test {
namespace {

using Answer = app::Platform::UnsavedAnswer;

class ChangesTest : public WindowTest {
protected:
    sim::HandleSim& demo_handle() {
        auto& handle = start_sim(ui::demo_options(8, 10));
        ports = std::vector<std::string>{handle.port_path()};
        return handle;
    }

    void read_handle() {
        click("memDump");
        ASSERT_TRUE(wait_for_transfer());
    }

    QString status() { return find<QLabel>("statusLine")->text(); }

    static std::string pin_of(const MemoryImage& image, std::size_t entry) {
        auto decoded = decode_user_entry(std::span(image).subspan(user_entry_offset(entry), ENTRY_SIZE));
        return decoded ? decoded->second : "-";
    }
};

TEST_F(ChangesTest, ClosingOrReadingWithChangesNotWrittenAsksFirst) {
    auto& handle = demo_handle();
    open_window();
    answer_notices();
    read_handle();
    const std::string held = pin_of(handle.memory(), 2);

    // Nothing changed: the window closes at once.
    window->close();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !window->isVisible(); }, 30000));
    EXPECT_TRUE(unsaved_questions.empty());

    open_window();
    answer_notices();
    read_handle();
    window->dispatch(app::UserEdited{2, UserField::Pin, "9753"});

    // "Отмена": nothing happens, before a read or a close.
    unsaved_answer = Answer::Cancel;
    click("memDump");
    EXPECT_FALSE(state().transfer);
    window->close();
    QTest::qWait(100);
    EXPECT_TRUE(window->isVisible());
    ASSERT_EQ(unsaved_questions.size(), 2u);
    EXPECT_EQ(unsaved_questions[0], QString::fromUtf8(app::UNSAVED_BEFORE_READ));
    EXPECT_EQ(unsaved_questions[1], QString::fromUtf8(app::UNSAVED_BEFORE_CLOSE));
    EXPECT_EQ(pin_of(state().image, 2), "9753");

    // "Сохранить в ручку": the changes are written, then the window closes.
    unsaved_answer = Answer::Save;
    window->close();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !window->isVisible(); }, 120000));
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
    const qsizetype at = written.indexOf(QStringLiteral("резервная копия: "));
    ASSERT_GE(at, 0) << written.toStdString();
    const QString backup = written.mid(at + QStringLiteral("резервная копия: ").size());

    QStringList shown;
    on_backup_dialog = [&](ui::BackupDialog* dialog) {
        auto* list = dialog->findChild<QListWidget*>(QStringLiteral("backupList"));
        ASSERT_NE(list, nullptr);
        for (int i = 0; i < list->count(); ++i) {
            shown << list->item(i)->text();
            if (list->item(i)->data(Qt::UserRole).toString() == backup) list->setCurrentRow(i);
        }
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("restoreChosen")), Qt::LeftButton);
    };
    EXPECT_TRUE(find<QPushButton>("restoreBackup")->isEnabled());
    click("restoreBackup");
    ASSERT_TRUE(wait_for_transfer());
    ASSERT_FALSE(shown.isEmpty());
    // Newest first, with the handle's text.
    EXPECT_TRUE(shown[0].contains(QString::fromUtf8(ui::DEMO_CUSTOM_TEXT).replace(QLatin1Char(':'), QLatin1Char('_'))))
        << shown[0].toStdString();
    EXPECT_EQ(handle.memory(), before);
    EXPECT_EQ(pin_of(state().image, 1), pin_of(before, 1));
    EXPECT_TRUE(status().startsWith(QStringLiteral("Восстановлено из ") + backup)) << status().toStdString();
    EXPECT_TRUE(warnings().empty());

    // "Другой файл…" takes any file through the file dialog.
    QTemporaryDir dir;
    const QString users = dir.filePath(QStringLiteral("users.tumo"));
    QFile file(users);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray table(reinterpret_cast<const char*>(before.data()) + USER_TABLE_OFFSET,
                     static_cast<int>(USER_TABLE_SIZE));
    table[static_cast<int>(ENTRY_SIZE + 10)] = 7;  // entry 1's PIN starts with 7
    file.write(table);
    file.close();
    platform->answers.push_back(users.toStdString());
    on_backup_dialog = [&](ui::BackupDialog* dialog) {
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("restoreOtherFile")), Qt::LeftButton);
    };
    click("restoreBackup");
    ASSERT_TRUE(wait_for_transfer());
    EXPECT_EQ(platform->dialogs.back().title, app::DIALOG_RESTORE_FILE);
    EXPECT_EQ(pin_of(handle.memory(), 1).front(), '7');
}

TEST_F(ChangesTest, SettingsTabSaysWhenItShowsDefaultsAndItsClockRuns) {
    auto& handle = demo_handle();
    open_window();
    answer_notices();
    click("settingsTab");
    auto* defaults = find<QLabel>("settingsDefaults");
    EXPECT_TRUE(defaults->isVisible());
    EXPECT_EQ(defaults->text(), QString::fromUtf8(app::SETTINGS_SHOW_DEFAULTS));

    // The clock beside "Sync" is the computer's and runs.
    auto* clock = find<QLabel>("clockText");
    const QString first = clock->text();
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->text() != first; }, 5000));

    click("timeSync");
    ASSERT_TRUE(wait_for_link());
    EXPECT_TRUE(status().startsWith(QString::fromUtf8(app::STATUS_CLOCK_SET))) << status().toStdString();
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
    window->port_check_timer().setInterval(50);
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
