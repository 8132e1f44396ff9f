// The window with a simulated handle: the transfer buttons follow the
// connection, a read fills the journal and users tabs, edits and an upload
// reach the handle's memory, a failed read closes the wait box before its
// notice, files come and go through the dialogs.

#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QRegularExpression>
#include <QTableView>
#include <QTemporaryDir>

#include <algorithm>

#include "data/users.hpp"
#include "data/journal.hpp"
#include "ui/demo.hpp"
#include "window_fixture.hpp"

namespace kp2::test {
namespace {

QColor mark_colour(ui::ConnectionMark* mark) { return mark->colour(); }

TEST_F(WindowTest, TransferButtonsFollowWhetherTheHandleAnswered) {
    sim::SimOptions mute;
    mute.faults.silent = true;
    auto& silent = start_sim(mute);
    sim::SimOptions two_lines;
    two_lines.info_text = "KP-2 SIM\nfw 1.0";
    auto& answering = start_sim(two_lines);
    ports = std::vector<std::string>{silent.port_path(), answering.port_path()};
    open_window();

    // The start-up scan found the handle on the second port.
    auto* mark = find<ui::ConnectionMark>("connectionMark");
    EXPECT_EQ(find<QComboBox>("portList")->currentText(), QString::fromStdString(answering.port_path()));
    EXPECT_EQ(mark_colour(mark), QColor(0, 255, 0));
    EXPECT_TRUE(find<QPushButton>("memDump")->isEnabled());
    EXPECT_TRUE(find<QPushButton>("memUpload")->isEnabled());
    // A line feed of the information text shows as a space.
    EXPECT_EQ(find<QLabel>("infoText")->text(), QStringLiteral("KP-2 SIM fw 1.0"));

    choose("portList", 0);
    ASSERT_TRUE(wait_for_link());
    EXPECT_FALSE(state().handle_found);
    EXPECT_EQ(mark_colour(mark), QColor(255, 0, 0));
    EXPECT_FALSE(find<QPushButton>("memDump")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("memUpload")->isEnabled());
    messages.clear();
    click("memDump");
    EXPECT_TRUE(messages.empty());

    choose("portList", 1);
    ASSERT_TRUE(wait_for_link());
    EXPECT_TRUE(state().handle_found);
    EXPECT_EQ(mark_colour(mark), QColor(0, 255, 0));
    EXPECT_TRUE(find<QPushButton>("memDump")->isEnabled());
    EXPECT_TRUE(find<QPushButton>("memUpload")->isEnabled());
}

// One read and one upload through the simulator, in the demo's wiring.
TEST_F(WindowTest, ReadShowsTheHandleAndEditsReachItWithAnUpload) {
    auto& handle = start_sim(ui::demo_options(8, 60));
    ports = std::vector<std::string>{handle.port_path()};
    open_window();
    ASSERT_TRUE(state().handle_found);
    EXPECT_EQ(find<QLabel>("customTextBox")->text(), QString::fromUtf8(ui::DEMO_CUSTOM_TEXT));
    answer_notices();

    click("memDump");
    ui::WaitBox* box = visible_wait_box();
    ASSERT_NE(box, nullptr);
    // The title names the operation; the box carries the program's icon.
    EXPECT_EQ(box->windowTitle(), QString::fromUtf8(app::WAIT_TITLE_READ));
    EXPECT_NE(box->findChild<QLabel*>(), nullptr);
    EXPECT_EQ(box->findChild<QLabel*>()->text(), QString::fromUtf8(app::WAIT_TEXT_READ));
    EXPECT_FALSE(box->windowIcon().isNull());
    EXPECT_EQ(box->windowIcon().cacheKey(), window->windowIcon().cacheKey());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the wait box does not hold the window";
    EXPECT_TRUE(box->stoppable()) << "a read may be stopped";

    // The tabs and the custom text react meanwhile; what needs the handle
    // or the image waits.
    messages.clear();
    click_through_window("settingsTab");
    EXPECT_EQ(state().tab, app::Tab::Settings);
    auto* custom = find<QLineEdit>("customTextInput");
    custom->setFocus();
    QTest::keyClick(custom, Qt::Key_End);
    QTest::keyClicks(custom, QStringLiteral("!"));
    EXPECT_EQ(state().custom_text, std::string(ui::DEMO_CUSTOM_TEXT) + "!");
    EXPECT_FALSE(find<QComboBox>("option_0")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("saveCustomText")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("memDump")->isEnabled());
    click_through_window("cardsTab");
    EXPECT_EQ(state().tab, app::Tab::Users);
    EXPECT_FALSE(cell("uid", 0).flags() & Qt::ItemIsEditable);
    EXPECT_EQ(edit_cell("uid", 0), nullptr) << "no cell opens for editing";
    click_through_window("journalTab");

    int progress = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (auto* shown = visible_wait_box()) progress = std::max(progress, shown->progress_value());
            return !state().transfer.has_value();
        },
        120000));
    EXPECT_GT(progress, 0);
    EXPECT_EQ(visible_wait_box(), nullptr);
    EXPECT_TRUE(notices.empty());
    // The outcome with its time, in the status line.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Прочитано %1 байт за [0-9]+,[0-9] с$")
                                       .arg(JOURNAL_OFFSET + 60 * ENTRY_SIZE))
                    .match(find<QLabel>("statusLine")->text())
                    .hasMatch())
        << find<QLabel>("statusLine")->text().toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]{2}:[0-9]{2}:[0-9]{2}$"))
                    .match(find<QLabel>("statusTime")->text())
                    .hasMatch());

    // Journal tab: one table row per journal record of the handle.
    const MemoryImage memory = handle.memory();
    const auto rows = journal_rows(memory);
    ASSERT_EQ(rows.size(), 60u);
    auto* table = find<QTableView>("journalTable");
    ASSERT_TRUE(table->isVisible());
    ASSERT_EQ(table->model()->rowCount(), 60);
    for (int r : {0, 31, 59}) {
        EXPECT_EQ(table->model()->index(r, 0).data().toString().toStdString(), rows[r].timestamp);
        EXPECT_EQ(table->model()->index(r, 1).data().toString().toStdString(), rows[r].description);
    }
    EXPECT_EQ(table->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Дата"));
    EXPECT_EQ(table->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Событие"));

    // In a narrow event column long events wrap: their whole row grows with
    // them, so both columns stay aligned; short rows keep one line.
    const int date_width = table->columnWidth(0);
    table->horizontalHeader()->resizeSection(0, table->viewport()->width() - 200);
    const int one_line = table->verticalHeader()->defaultSectionSize();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (table->columnWidth(1) > 200) return false;
            for (int r = 0; r < 60; ++r) {
                if (table->rowHeight(r) > one_line) return true;
            }
            return false;
        },
        5000));
    const QFontMetrics metrics = table->fontMetrics();
    int tallest = 0;
    for (int r = 0; r < 60; ++r) {
        const QString text = table->model()->index(r, 1).data().toString();
        const QRect needed = metrics.boundingRect(QRect(0, 0, table->columnWidth(1) - 8, 1 << 20),
                                                  Qt::TextWordWrap, text);
        EXPECT_GE(table->rowHeight(r), needed.height()) << r;
        if (metrics.horizontalAdvance(text) < table->columnWidth(1) / 2) {
            EXPECT_EQ(table->rowHeight(r), one_line) << r;
        }
        tallest = std::max(tallest, table->rowHeight(r));
    }
    EXPECT_GT(tallest, one_line);
    table->horizontalHeader()->resizeSection(0, date_width);

    // Users tab: every entry as the handle holds it.
    click_through_window("cardsTab");
    ASSERT_EQ(state().tab, app::Tab::Users);
    std::size_t users = 0;
    for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
        auto decoded = decode_user_entry(std::span(memory).subspan(user_entry_offset(i), ENTRY_SIZE));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(stored("uid", i).toStdString(), decoded->first) << i;
        EXPECT_EQ(stored("pin", i).toStdString(), decoded->second) << i;
        users += decoded->first.empty() && decoded->second.empty() ? 0 : 1;
    }
    EXPECT_EQ(users, 8u);
    click("settingsTab");
    EXPECT_EQ(find<QLineEdit>("adminPin")->text(), QStringLiteral("123456"));
    EXPECT_EQ(find<QComboBox>("option_0")->currentText(), QStringLiteral("Автономный контроллер"));

    // Edits, then the upload.
    retype(find<QLineEdit>("adminPin"), QStringLiteral("654321"));
    choose("option_3", 2);
    click("cardsTab");
    retype(edit_cell("uid", 3), QStringLiteral("a1b2c3d4"));
    retype(edit_cell("pin", 3), QStringLiteral("4321"));
    click("memUpload");
    ASSERT_NE(visible_wait_box(), nullptr);
    // Once the writes have begun, the wait box offers no stop.
    bool write_seen = false;
    bool write_stoppable = false;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (state().transfer && state().transfer->kind == app::TransferKind::UploadWrite) {
                if (auto* shown = visible_wait_box()) {
                    write_seen = true;
                    write_stoppable = write_stoppable || shown->stoppable();
                }
            }
            return !state().transfer.has_value();
        },
        120000));
    EXPECT_TRUE(write_seen);
    EXPECT_FALSE(write_stoppable);
    EXPECT_EQ(visible_wait_box(), nullptr);
    // The new administrator PIN is asked about first, with what changes.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].question);
    EXPECT_EQ(notices[0].text, QString::fromUtf8(app::QUESTION_WRITE));
    EXPECT_TRUE(notices[0].details.contains(QStringLiteral("PIN администратора меняется"))) << notices[0].details.toStdString();
    EXPECT_TRUE(notices[0].details.contains(QStringLiteral("Режим доступа: PIN или UID -> UID")));
    EXPECT_TRUE(notices[0].details.contains(QStringLiteral("меняются пользователи: 4")) ||
                notices[0].details.contains(QStringLiteral("добавляются пользователи: 4")));
    EXPECT_TRUE(find<QLabel>("statusLine")->text().startsWith(QString::fromUtf8(app::STATUS_WRITTEN)));

    const MemoryImage written = handle.memory();
    EXPECT_TRUE(std::equal(written.begin(), written.begin() + JOURNAL_OFFSET, state().image.begin()));
    const std::size_t entry = user_entry_offset(3);
    EXPECT_EQ(Bytes(written.begin() + entry, written.begin() + entry + 16),
              (Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1, 0xFF, 0xFF}));
    EXPECT_EQ(Bytes(written.begin() + 10, written.begin() + 16), (Bytes{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(written[3], 2);
    // The journal on the handle is untouched.
    EXPECT_TRUE(std::equal(written.begin() + JOURNAL_OFFSET, written.end(), memory.begin() + JOURNAL_OFFSET));

    // The journal goes out as CSV through the save dialog.
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("journal.csv"));
    platform->answers.push_back(csv.toStdString());
    click("journalTab");
    click("exportJournal");
    ASSERT_FALSE(platform->dialogs.empty());
    EXPECT_EQ(platform->dialogs.back().title, app::DIALOG_EXPORT_JOURNAL);
    EXPECT_EQ(platform->dialogs.back().default_name.rfind("journal_", 0), 0u);
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    ASSERT_GE(lines.size(), 61);
    EXPECT_EQ(lines[0], QByteArray("Timestamp, Data"));
    EXPECT_EQ(lines[1].toStdString(), rows[0].timestamp + "," + rows[0].description);

    // "Экспорт в Excel…": the same rows as a workbook (a zip file).
    const QString workbook = dir.filePath(QStringLiteral("журнал.xlsx"));
    platform->answers.push_back(workbook.toStdString());
    click("exportJournalXlsx");
    EXPECT_NE(platform->dialogs.back().default_name.find(".xlsx"), std::string::npos);
    QFile book(workbook);
    ASSERT_TRUE(book.open(QIODevice::ReadOnly));
    EXPECT_EQ(book.read(2), QByteArray("PK"));
    EXPECT_TRUE(find<QLabel>("statusLine")->text().contains(QStringLiteral("Журнал сохранён")))
        << find<QLabel>("statusLine")->text().toStdString();
}

TEST_F(WindowTest, FailedReadClosesTheWaitBoxBeforeTheNotice) {
    sim::SimOptions options = ui::demo_options();
    options.programming_mode = false;  // reads go unanswered
    auto& handle = start_sim(options);
    ports = std::vector<std::string>{handle.port_path()};
    open_window();
    ASSERT_TRUE(state().handle_found);
    click("keepAlive");
    answer_notices();

    click("memDump");
    EXPECT_NE(visible_wait_box(), nullptr);
    EXPECT_FALSE(state().keep_alive);  // no pings while the memory is read
    ASSERT_TRUE(wait_for_transfer());
    ASSERT_TRUE(QTest::qWaitFor([this] { return !notices.empty(); }, 10000));
    ASSERT_EQ(notices.size(), 1u);
    const SeenNotice& notice = notices.front();
    // Outside programming mode: the notice says to enter it.
    EXPECT_EQ(notice.text, QString::fromUtf8(app::NOTICE_PROGRAMMING_MODE));
    EXPECT_FALSE(notice.wait_box_visible);
    EXPECT_TRUE(notice.title.isEmpty());
    EXPECT_EQ(notice.buttons, 1);
    EXPECT_TRUE(notice.only_ok);
    EXPECT_EQ(notice.icon, QMessageBox::Warning);
    EXPECT_TRUE(notice.program_icon);

    EXPECT_EQ(visible_wait_box(), nullptr);
    EXPECT_TRUE(state().keep_alive);
    EXPECT_TRUE(find<QAbstractButton>("keepAlive")->isChecked());
    EXPECT_EQ(state().image, blank_image());
    EXPECT_TRUE(find<QLabel>("journalNoData")->isVisible());
}

// "Загрузка ^" before any read sends nothing: parts never read, imported or
// edited keep what the handle holds. A users file imported on a fresh start
// changes the users alone; the settings tab says it shows defaults until the
// handle's values are known.
TEST_F(WindowTest, UploadBeforeAnyReadSendsOnlyWhatWasImported) {
    auto& handle = start_sim(ui::demo_options(8, 10));
    const MemoryImage before = handle.memory();
    ports = std::vector<std::string>{handle.port_path()};
    open_window();
    ASSERT_TRUE(state().handle_found);
    answer_notices();
    click("settingsTab");
    EXPECT_TRUE(find<QLabel>("settingsDefaults")->isVisible());
    handle.clear_commands();

    click("memUpload");
    ASSERT_TRUE(wait_for_transfer());
    EXPECT_TRUE(notices.empty());
    for (const auto& command : handle.commands()) EXPECT_NE(command[0], 0x02) << "nothing written";
    EXPECT_TRUE(find<QLabel>("statusLine")->text().startsWith(QStringLiteral("Нет изменений")));
    // The plan read brought the handle's settings: no defaults shown now.
    EXPECT_FALSE(find<QLabel>("settingsDefaults")->isVisible());
    EXPECT_EQ(find<QLineEdit>("adminPin")->text(), QStringLiteral("123456"));

    // A fresh window, a users file with one more user, an upload.
    window.reset();
    ports = std::vector<std::string>{handle.port_path()};
    open_window();
    answer_notices();
    QTemporaryDir dir;
    QByteArray users(reinterpret_cast<const char*>(before.data()) + USER_TABLE_OFFSET,
                     static_cast<int>(USER_TABLE_SIZE));
    const std::size_t free_entry = 200;
    users[static_cast<int>(free_entry * ENTRY_SIZE)] = char(0x42);
    users[static_cast<int>(free_entry * ENTRY_SIZE + 10)] = 9;
    const QString path = dir.filePath(QStringLiteral("users.tumo"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(users);
    file.close();
    platform->answers.push_back(path.toStdString());
    click("cardsTab");
    click("importCards");
    click("memUpload");
    ASSERT_TRUE(wait_for_transfer());
    EXPECT_TRUE(warnings().empty());
    MemoryImage expected = before;
    expected[user_entry_offset(free_entry)] = 0x42;
    expected[user_entry_offset(free_entry) + 10] = 9;
    EXPECT_EQ(handle.memory(), expected) << "the settings and administrator PIN stay the handle's";
}

TEST_F(WindowTest, ImportedUsersFileShowsAndABadOneGivesItsNotice) {
    open_window();
    answer_notices();
    click("cardsTab");
    QTemporaryDir dir;
    auto write = [&](const char* name, const QByteArray& bytes) {
        const QString path = dir.filePath(QString::fromUtf8(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path.toStdString();
    };
    QByteArray users(static_cast<int>(USER_TABLE_SIZE), char(0xFF));
    users[0] = char(0x12);
    users[1] = char(0x34);
    users[10] = 7;
    platform->answers.push_back(write("users.tumo", users));
    click("importCards");
    EXPECT_EQ(shown("uid", 0), QStringLiteral("1234"));
    EXPECT_EQ(stored("pin", 0), QStringLiteral("7"));

    // A message that arrives while the notice is up (the keep-alive tick,
    // say) waits until the import has been handled to its end.
    bool waited = false;
    on_notice = [&] {
        window->platform().post(app::SettingsTab{});
        QTest::qWait(50);
        waited = state().tab == app::Tab::Users;
    };
    platform->answers.push_back(write("short.tumo", QByteArray(10, 0)));
    click("importCards");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices.front().text, QString::fromUtf8(app::NOTICE_USERS_CORRUPT));
    EXPECT_TRUE(waited);
    ASSERT_TRUE(QTest::qWaitFor([this] { return state().tab == app::Tab::Settings; }, 5000));
    on_notice = nullptr;
    click("cardsTab");
    EXPECT_EQ(shown("uid", 0), QStringLiteral("1234"));

    // A file that does not look like the handle's: the first bad place under
    // the notice, and the users stay.
    platform->answers.push_back(write("zeros.tumo", QByteArray(static_cast<int>(USER_TABLE_SIZE), 0)));
    click("importCards");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices.back().text, QString::fromUtf8(app::NOTICE_USERS_CORRUPT));
    EXPECT_TRUE(notices.back().details.startsWith(QStringLiteral("Запись 1 (байт 0x0000): UID карты 00")))
        << notices.back().details.toStdString();
    EXPECT_EQ(shown("uid", 0), QStringLiteral("1234"));

    // An entry that does not decode, beside one that does, shows "-" in both
    // fields.
    users[10] = 12;
    users[16] = char(0x56);
    users[26] = 1;
    platform->answers.push_back(write("bad-pin.tumo", users));
    click("importCards");
    EXPECT_EQ(notices.size(), 2u);
    EXPECT_EQ(shown("uid", 0), QStringLiteral("-"));
    EXPECT_EQ(shown("pin", 0), QStringLiteral("-")) << "not masked: it is no PIN";
    EXPECT_EQ(shown("uid", 1), QStringLiteral("56"));
}

}  // namespace
}  // namespace kp2::test
