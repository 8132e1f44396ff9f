// The window as an installer meets it: Qt's own texts in Russian, failures
// that name their cause, the mark following what pings find, the outcome in
// the status line, texts that keep their start, blank values, a Russian
// custom text, a window that shows before the scan ends, a read that can be
// stopped, a window usable at 800 x 600 with controls that look disabled.

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTableView>

#include "ui/demo.hpp"
#include "ui/settings_page.hpp"
#include "window_fixture.hpp"

namespace kp2::test {
namespace {

using app::AppMessage;

// Options for a handle whose port exists but gives no answer. Some tests start a simulator with
// them; others take only the faults member and hand it to a running handle, which then falls
// silent on the same port.
sim::SimOptions silent_handle() {
    sim::SimOptions options;
    options.faults.silent = true;
    return options;
}


// Needs no main window and no handle. The expected words come from Qt's own translation rather
// than from strings of this program, so the test fails when that translation is not installed in
// the application.
TEST(Translations, QtsOwnDialogsSpeakRussian) {
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Save | QMessageBox::Cancel);
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), QStringLiteral("Отмена"));
    EXPECT_EQ(box.button(QMessageBox::Save)->text(), QStringLiteral("Сохранить"));

    QFileDialog dialog;
    // A native dialog has no Qt child widgets, so the lookups by object name and by type below
    // work only on the one Qt draws itself.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    auto* name = dialog.findChild<QLabel*>(QStringLiteral("fileNameLabel"));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), QStringLiteral("&Имя файла:"));
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    ASSERT_NE(buttons->button(QDialogButtonBox::Cancel), nullptr);
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Отмена"));
}

// Adds to the window fixture the two places an installer looks at first, the mark and the status
// line. Both are read from the widgets rather than from the state, so a state change that never
// reaches the screen fails the test.
class InstallerTest : public WindowTest {
protected:
    ui::ConnectionMark* mark() { return find<ui::ConnectionMark>("connectionMark"); }
    QString status() { return find<QLabel>("statusLine")->text(); }

    // Reads the handle with "Выгрузка v" and waits for the end.
    void read_handle() {
        // A failed ASSERT here ends only this helper, not the test that called it. The checks
        // after the call still run, so the first failure reported is the one to look at.
        click("memDump");
        ASSERT_TRUE(wait_for_transfer());
    }
};

// Silent ports make the scan last, since each has to be waited out. That gives time to look at the
// window while state().scan is still set, then at the result, and then at a second scan that
// succeeds.
TEST_F(InstallerTest, TheWindowShowsBeforeTheScanOfFiveSilentPortsEnds) {
    std::vector<std::string> silent;
    for (int i = 0; i < 5; ++i) silent.push_back(start_sim(silent_handle()).port_path());
    ports = silent;
    // The other tests use open_window and find the scan's result in place right after it. This one
    // needs the moment before, so it builds the window and shows it itself.
    build_window();
    // No event has been handled since the window was built: the scan's
    // result cannot have arrived, and the window is ready to be shown.
    EXPECT_TRUE(state().scan.has_value());
    // Both buttons are disabled because the scan holds the link: a read has no handle yet, and a
    // second scan must not start over the first.
    EXPECT_EQ(status(), QString::fromUtf8(app::STATUS_SEARCHING));
    EXPECT_EQ(mark()->text(), QStringLiteral("Поиск…"));
    EXPECT_FALSE(find<QPushButton>("memDump")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("refreshPorts")->isEnabled());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // The window takes the tabs meanwhile (or after, on a slow machine).
    click("cardsTab");
    EXPECT_EQ(state().tab, app::Tab::Users);

    // state().scan holds a value exactly as long as the scan runs, so its emptying is the end to
    // wait for. The wait handles events, which is how the result gets in.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !state().scan.has_value(); }, 60000));
    EXPECT_EQ(status(), QStringLiteral("Ручка не отвечает ни на одном из 5 портов: проверьте подключение и питание"));
    EXPECT_EQ(mark()->text(), QStringLiteral("Нет ручки"));
    EXPECT_EQ(mark()->colour(), QColor(255, 0, 0));
    // Ports that did not answer stay in the list, so the user can still pick one by hand.
    EXPECT_EQ(find<QComboBox>("portList")->count(), 5);
    EXPECT_TRUE(find<QPushButton>("refreshPorts")->isEnabled());

    // The handle answers on the fourth port: "Обновить" finds it.
    auto& handle = start_sim(ui::demo_options());
    // Index 3 is the fourth port. Three silent ports still stand before it in the list, so a scan
    // that gave up at the first silence would not find the handle.
    ports->at(3) = handle.port_path();
    click("refreshPorts");
    ASSERT_TRUE(QTest::qWaitFor([this] { return !state().scan.has_value(); }, 60000));
    EXPECT_EQ(state().selected_port, handle.port_path());
    EXPECT_EQ(mark()->text(), QStringLiteral("Ручка найдена"));
    EXPECT_EQ(status(), QStringLiteral("Ручка найдена на ") + QString::fromStdString(handle.port_path()));
    // No memory read has been made here: the custom text arrives with the finding of the handle.
    EXPECT_EQ(find<QLabel>("customTextBox")->text(), QString::fromUtf8(ui::DEMO_CUSTOM_TEXT));
    EXPECT_TRUE(find<QPushButton>("memDump")->isEnabled());
}

// One handle goes silent and comes back on the same port. The mark, the status line and the read
// button must follow through pings alone, without a new scan or a new choice of port.
TEST_F(InstallerTest, TheMarkFollowsWhatTheKeepAlivePingFinds) {
    auto& handle = start_sim(ui::demo_options());
    ports = std::vector<std::string>{handle.port_path()};
    open_window();
    ASSERT_EQ(mark()->text(), QStringLiteral("Ручка найдена"));
    click("keepAlive");

    // The simulator keeps running and its port stays open; only the answers stop. The loss can
    // therefore be noticed only by asking the handle, as the ping below does.
    handle.set_faults(silent_handle().faults);
    window->dispatch(app::PingKeepAlive{});
    ASSERT_TRUE(wait_for_link());
    EXPECT_EQ(mark()->text(), QStringLiteral("Нет ручки"));
    EXPECT_EQ(mark()->colour(), QColor(255, 0, 0));
    EXPECT_EQ(status(), QStringLiteral("Ручка не отвечает на %1: проверьте подключение и питание")
                            .arg(QString::fromStdString(handle.port_path())));
    EXPECT_FALSE(find<QPushButton>("memDump")->isEnabled());

    // An empty set of faults makes the handle answer again, and a single good ping is enough to
    // undo the red mark and enable reading.
    handle.set_faults({});
    window->dispatch(app::PingKeepAlive{});
    ASSERT_TRUE(wait_for_link());
    EXPECT_EQ(mark()->text(), QStringLiteral("Ручка найдена"));
    EXPECT_EQ(mark()->colour(), QColor(0, 255, 0));
    EXPECT_TRUE(find<QPushButton>("memDump")->isEnabled());
}

// Two failures that look alike to a user, a read that does not work, must be told apart: one
// handle answers but is in the wrong mode, the other does not answer. Heading, cause, status line
// and mark are checked together for each.
TEST_F(InstallerTest, NoticesTellTheirCauseAndTheMarkFollows) {
    auto& handle = start_sim(ui::demo_options(8, 10));
    ports = std::vector<std::string>{handle.port_path()};
    open_window();
    answer_notices();
    const QString port = QString::fromStdString(handle.port_path());
    // The fault is a function because it has to be applied inside the loop, after the handle has
    // been found again. Applied earlier, it would spoil the green mark each case starts from.
    const struct {
        const char* what;
        std::function<void()> fault;
        QString heading;
        QString cause;
        bool answers;
    } cases[] = {
        {"outside programming mode", [&] { handle.set_programming_mode(false); },
         QString::fromUtf8(app::NOTICE_PROGRAMMING_MODE),
         QStringLiteral("Ручка на %1 отвечает, но не в режиме программирования: переведите её в режим "
                        "программирования и повторите")
             .arg(port),
         true},
        {"not answering",
         [&] {
             // The first case left programming mode off, and clearing the faults does not turn it
             // back on. It is restored here so that silence is the only thing wrong in this case.
             handle.set_programming_mode(true);
             handle.set_faults(silent_handle().faults);
         },
         QStringLiteral("Нет связи с ручкой"),
         QStringLiteral("Ручка не отвечает на %1: проверьте подключение и питание").arg(port), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The mark is green before each read: the handle answered last.
        handle.set_faults({});
        // Choosing the port again asks the handle anew. In the second round it is still outside
        // programming mode and must be found all the same, since finding it takes only an answer.
        window->dispatch(app::SerialChoice{handle.port_path()});
        ASSERT_TRUE(wait_for_link());
        ASSERT_TRUE(state().handle_found);
        c.fault();
        // Cleared just before the read, so that notices[0] below belongs to this case and not to
        // the one before.
        notices.clear();
        read_handle();
        // The notice may open only after the transfer has ended, so it gets a wait of its own.
        ASSERT_TRUE(QTest::qWaitFor([this] { return !notices.empty(); }, 10000));
        // Headed by the cause; the sentence about programming mode only
        // where that is the cause.
        EXPECT_EQ(notices[0].text, c.heading);
        EXPECT_EQ(notices[0].details, c.cause);
        EXPECT_EQ(status(), c.cause);
        EXPECT_EQ(mark()->text(), c.answers ? QStringLiteral("Ручка найдена") : QStringLiteral("Нет ручки"));
    }
}

// The window has to report three things after a refused write: where it failed, what the handle
// holds now, and where the backup is. The first read comes before the fault and the edit, so the
// upload starts from the handle's real contents.
TEST_F(InstallerTest, AWriteNotConfirmedNamesItsAddressAndTheBackup) {
    auto& handle = start_sim(ui::demo_options(8, 10));
    ports = std::vector<std::string>{handle.port_path()};
    open_window();
    answer_notices();
    read_handle();
    ASSERT_TRUE(notices.empty());
    // The handle keeps refusing the write of entry 1's block.
    sim::SimFaults faults;
    // The refused address is the start of the user table, where the entry edited below lies. The
    // edit names it by index 0, while the message counts from one and calls it запись 1.
    faults.dropped_writes.push_back({static_cast<std::uint16_t>(USER_TABLE_OFFSET), 1, true});
    handle.set_faults(faults);
    window->dispatch(app::UserEdited{0, UserField::Pin, "4321"});
    click("memUpload");
    ASSERT_TRUE(wait_for_transfer());
    const auto seen = warnings();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, QStringLiteral("Ручка не подтвердила запись"));
    EXPECT_TRUE(seen[0].details.startsWith(QStringLiteral("Запись не подтверждена по адресу 0x001A")))
        << seen[0].details.toStdString();
    // Read back, the handle holds what it held: said so, with the backup.
    EXPECT_TRUE(seen[0].details.contains(
        QStringLiteral("По чтению из ручки она хранит прежнюю конфигурацию: ни одно изменение не записалось (запись 1)")))
        << seen[0].details.toStdString();
    EXPECT_TRUE(seen[0].details.contains(QStringLiteral("Резервная копия: "))) << seen[0].details.toStdString();
    // The notice may run over several lines, but the status line has room for one.
    EXPECT_FALSE(status().contains(QLatin1Char('\n')));
    // A handle that refuses a write has still answered, so the mark must not turn red.
    EXPECT_EQ(mark()->text(), QStringLiteral("Ручка найдена"));
}

// The same button is pressed twice. The first upload has one changed PIN to write; the second
// follows without an edit and must find nothing to do, which holds only if the first left the
// window's idea of the handle's contents up to date.
TEST_F(InstallerTest, StatusLineTellsTheOutcomeOfAWriteAndOfNoChange) {
    auto& handle = start_sim(ui::demo_options(8, 10));
    ports = std::vector<std::string>{handle.port_path()};
    open_window();
    answer_notices();
    read_handle();
    window->dispatch(app::UserEdited{20, UserField::Pin, "2468"});
    click("memUpload");
    ASSERT_TRUE(wait_for_transfer());
    EXPECT_TRUE(status().startsWith(QStringLiteral("Записано и проверено"))) << status().toStdString();
    click("memUpload");
    ASSERT_TRUE(wait_for_transfer());
    EXPECT_TRUE(status().startsWith(QStringLiteral("Нет изменений"))) << status().toStdString();
    EXPECT_TRUE(warnings().empty());
}

// Memory filled with the erased byte stands for a handle that was never set up. Those bytes are no
// option and no PIN, so the page must show them as unset instead of as odd values.
TEST_F(InstallerTest, ABlankHandleShowsPlaceholdersAndAnEmptyAdministratorPin) {
    sim::SimOptions blank;
    blank.memory = MemoryImage(MEMORY_SIZE, ERASED_BYTE);
    auto& handle = start_sim(blank);
    ports = std::vector<std::string>{handle.port_path()};
    open_window();
    read_handle();
    // The image ends where the journal would begin: with no events recorded, the read adds nothing
    // after the settings and users.
    ASSERT_EQ(state().image, MemoryImage(JOURNAL_OFFSET, ERASED_BYTE));
    click("settingsTab");
    for (int j = 0; j < 4; ++j) {
        SCOPED_TRACE(j);
        auto* list = find<QComboBox>(("option_" + std::to_string(j)).c_str());
        // In Qt, index -1 means that nothing is selected, and only then does a combo box show its
        // placeholder.
        EXPECT_EQ(list->currentIndex(), -1);
        EXPECT_EQ(list->placeholderText(), QString::fromUtf8(ui::OPTION_NOT_SET));
    }
    EXPECT_EQ(find<QLineEdit>("adminPin")->text(), QString());
    // Picking an option stores it; the placeholder goes.
    choose("option_3", 1);
    // The last of the four options lies in byte 3 of the image, and the position picked in the
    // list is the value stored.
    EXPECT_EQ(state().image[3], 1);
    EXPECT_EQ(find<QComboBox>("option_3")->currentText(), QStringLiteral("PIN"));
}

TEST_F(InstallerTest, ARussianCustomTextRoundTripsAndTheInputKeepsSixtyFourBytes) {
    auto& handle = start_sim(ui::demo_options());
    ports = std::vector<std::string>{handle.port_path()};
    open_window();
    click("settingsTab");
    auto* input = find<QLineEdit>("customTextInput");
    auto* left = find<QLabel>("customTextBytesLeft");
    const QString text = QStringLiteral("Дверь 12, склад");
    retype(input, text);
    // The limit counts UTF-8 bytes, not letters. This text has ten Russian letters of two bytes
    // and five one-byte characters, 25 bytes in all, so 39 of 64 are left.
    EXPECT_EQ(left->text(), QStringLiteral("Осталось байт: %1 из 64").arg(64 - text.toUtf8().size()));
    // Typed, not stored: the top bar still shows what the handle holds.
    EXPECT_EQ(find<QLabel>("customTextBox")->text(), QString::fromUtf8(ui::DEMO_CUSTOM_TEXT));
    click("saveCustomText");
    ASSERT_TRUE(wait_for_link());
    const QByteArray utf8 = text.toUtf8();
    Bytes stored(utf8.begin(), utf8.end());
    // The handle stores a fixed 64 bytes. The 25 of the text are followed by 39 erased ones, which
    // also wipe the tail of a longer text stored before.
    stored.resize(64, ERASED_BYTE);
    EXPECT_EQ(handle.custom_text(), stored);
    EXPECT_EQ(status(), QString::fromUtf8(app::STATUS_TEXT_STORED));
    EXPECT_EQ(find<QLabel>("customTextBox")->text(), text) << "read back from the handle";

    // Read back from the handle: every letter is there.
    window->dispatch(app::SerialChoice{handle.port_path()});
    ASSERT_TRUE(wait_for_link());
    EXPECT_EQ(state().custom_text, text.toStdString());
    EXPECT_EQ(find<QLabel>("customTextBox")->text(), text);
    EXPECT_EQ(input->text(), text);

    // Pasted past 64 bytes: whole letters up to 64 bytes are kept.
    paste_over(input, QString(40, QChar(0x416)));  // Ж, two bytes each
    // Forty letters make 80 bytes; 32 of them fill the 64 exactly. A limit that counted characters
    // would have let all forty in.
    EXPECT_EQ(input->text(), QString(32, QChar(0x416)));
    EXPECT_EQ(state().custom_text->size(), 64u);
    EXPECT_EQ(left->text(), QStringLiteral("Осталось байт: 0 из 64"));
    // Typing on at the end changes nothing.
    QTest::keyClick(input, Qt::Key_End);
    type_text(input, QStringLiteral("a"));
    EXPECT_EQ(input->text(), QString(32, QChar(0x416)));
}

TEST_F(InstallerTest, LongTextsKeepTheirStartAndShowWholeInTheirTooltips) {
    sim::SimOptions options = ui::demo_options();
    // The line break is deliberate: the top bar has a single line, so the expected text below has
    // a space in its place.
    options.info_text = "KP-2 firmware v2.17 build 2025-08-25\n06-01 serial 00123456";
    const std::string custom = "Door 17, plant room, north wing, second floor, by the stairs";
    options.custom_text = Bytes(custom.begin(), custom.end());
    // The text is 60 bytes long, so four erased bytes follow it. They must not show up in the
    // label or its tooltip.
    options.custom_text.resize(64, ERASED_BYTE);
    auto& handle = start_sim(options);
    ports = std::vector<std::string>{handle.port_path()};
    open_window();
    window->resize(800, 600);
    // Lets the layout settle at the new size, since what is cut depends on the final width of each
    // label.
    QApplication::processEvents();
    const struct {
        const char* name;
        QString whole;
    } cases[] = {
        {"infoText", QStringLiteral("KP-2 firmware v2.17 build 2025-08-25 06-01 serial 00123456")},
        {"customTextBox", QString::fromStdString(custom)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* label = find<ui::ElidedLabel>(c.name);
        EXPECT_EQ(label->text(), c.whole);
        EXPECT_EQ(label->toolTip(), c.whole);
        const QString shown = label->shown_text();
        ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
        // With the ellipsis taken off, what is left must be the beginning of the whole text, so a
        // cut at the start or in the middle fails.
        EXPECT_TRUE(c.whole.startsWith(shown.chopped(1))) << shown.toStdString();
        EXPECT_GE(shown.size(), 10) << "enough of the start is seen";
    }
}

// A stopped read must leave things as if it had not begun: no half-filled image, no warning, and a
// handle that can be read again at once.
TEST_F(InstallerTest, StopEndsAReadAndKeepsTheImage) {
    // The journal is filled to the end of the memory, which together with the latency gives the
    // read its greatest length.
    sim::SimOptions options = ui::demo_options(8, (MEMORY_SIZE - JOURNAL_OFFSET) / ENTRY_SIZE);
    options.latency_ms = 5;  // a read long enough to be stopped
    auto& handle = start_sim(options);
    ports = std::vector<std::string>{handle.port_path()};
    open_window();
    answer_notices();
    click("memDump");
    ASSERT_TRUE(QTest::qWaitFor(
        [] {
            // Progress above zero proves that the transfer is under way, so the stop lands in the
            // middle of a read and not before its first block.
            auto* box = visible_wait_box();
            return box != nullptr && box->progress_value() > 0;
        },
        60000));
    auto* stop = visible_wait_box()->findChild<QPushButton*>(QStringLiteral("stopTransfer"));
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->text(), QStringLiteral("Остановить"));
    QTest::mouseClick(stop, Qt::LeftButton);
    ASSERT_TRUE(wait_for_transfer());
    EXPECT_EQ(state().image, blank_image());
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(status(), QString::fromUtf8(app::STATUS_READ_STOPPED));
    EXPECT_EQ(visible_wait_box(), nullptr);
    EXPECT_TRUE(state().handle_found);
    EXPECT_TRUE(find<QPushButton>("memDump")->isEnabled());
    // The bound is what a whole read in steps of 64 bytes would take, so a read that went on
    // unseen after the stop would exceed it.
    EXPECT_LT(handle.commands().size(), MEMORY_SIZE / 64) << "the read ended early";
}

TEST_F(InstallerTest, EveryTabIsUsableAt800x600WithoutScrollBars) {
    auto& handle = start_sim(ui::demo_options(8, 60));
    ports = std::vector<std::string>{handle.port_path()};
    open_window();
    read_handle();
    const QSize small(800, 600);
    // Checked before the resize because Qt does not shrink a window below its layout's minimum. A
    // page that grew too wide is reported here by its number.
    EXPECT_LE(window->minimumSizeHint().width(), small.width());
    EXPECT_LE(window->minimumSizeHint().height(), small.height());
    window->resize(small);
    QApplication::processEvents();
    ASSERT_EQ(window->size(), small);
    const QRect inside = window->rect();
    // Whole in the window and, inside a scroll area, whole in its viewport.
    auto fully_shown = [&](const char* name) {
        auto* w = find<QWidget>(name);
        if (w == nullptr) return false;
        // Position is translated into window coordinates, since widgets on different pages have
        // different parents. Only geometry is compared, so each tab is opened and laid out before
        // its widgets are checked.
        const QRect at(w->mapTo(window.get(), QPoint(0, 0)), w->size());
        if (!inside.contains(at)) return false;
        // A widget can lie inside the window and still be clipped by a scroll area around it, so
        // every ancestor is looked at, not just the nearest one.
        for (QWidget* p = w->parentWidget(); p != nullptr; p = p->parentWidget()) {
            if (auto* area = qobject_cast<QScrollArea*>(p)) {
                const QRect view(area->viewport()->mapTo(window.get(), QPoint(0, 0)), area->viewport()->size());
                if (!view.contains(at)) return false;
            }
        }
        return true;
    };
    for (const char* name : {"connectionMark", "portList", "refreshPorts", "memDump", "memUpload", "keepAlive",
                             "journalTab", "cardsTab", "settingsTab", "customTextBox", "infoText"}) {
        EXPECT_TRUE(fully_shown(name)) << name;
    }

    click("journalTab");
    QApplication::processEvents();
    EXPECT_TRUE(fully_shown("exportJournal"));
    EXPECT_FALSE(find<QTableView>("journalTable")->horizontalScrollBar()->isVisible());

    click("cardsTab");
    QApplication::processEvents();
    auto* users = find<QTableView>("cardsTable");
    EXPECT_FALSE(users->horizontalScrollBar()->isVisible());
    // A missing scroll bar alone could mean it was switched off while a column is cut. The
    // header's length is the sum of the column widths, so this comparison shows that they really
    // fit.
    EXPECT_LE(users->horizontalHeader()->length(), users->viewport()->width()) << "both columns whole";
    for (const char* name : {"exportCards", "importCards", "showPins", "cardsSearch", "cardsTable"}) {
        EXPECT_TRUE(fully_shown(name)) << name;
    }

    click("settingsTab");
    QApplication::processEvents();
    auto* settings = find<QScrollArea>("settingsScroll");
    EXPECT_FALSE(settings->horizontalScrollBar()->isVisible());
    // The settings page must fit in height too, unlike the user table, where only the sideways bar
    // is ruled out.
    EXPECT_FALSE(settings->verticalScrollBar()->isVisible());
    for (const char* name : {"importSettings", "exportSettings", "option_0", "option_3", "adminPin", "showAdminPin",
                             "timeSync", "customTextInput", "saveCustomText", "customTextBytesLeft"}) {
        EXPECT_TRUE(fully_shown(name)) << name;
    }
}

// The spread of lightness over a widget's pixels: how much its label stands
// out from its face.
int lightness_spread(QWidget* widget) {
    // The widget is drawn into an image as it looks now, so style and enabled state both count.
    // Pixels ranging from 40 to 200 give 160; a single flat colour gives 0.
    const QImage image = widget->grab().toImage();
    // The limits start at the wrong ends so that the first pixel replaces both.
    int lightest = 0;
    int darkest = 255;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const int l = QColor(image.pixel(x, y)).lightness();
            lightest = std::max(lightest, l);
            darkest = std::min(darkest, l);
        }
    }
    return lightest - darkest;
}

TEST_F(InstallerTest, DisabledButtonsAndCheckBoxesReadAtAGlance) {
    // No simulated handle is started here, so one window offers both looks at once: a read button
    // that is disabled and a refresh button that is not.
    open_window();
    auto* dump = find<QPushButton>("memDump");
    auto* refresh = find<QPushButton>("refreshPorts");
    ASSERT_FALSE(dump->isEnabled());
    ASSERT_TRUE(refresh->isEnabled());
    // The comparison is relative, so a change of colours does not break it: if the disabled button
    // spreads over 60 levels, the enabled one must exceed 120.
    EXPECT_GT(lightness_spread(refresh), 2 * lightness_spread(dump));
    click("cardsTab");
    auto* box = find<QCheckBox>("showPins");
    // The box's outline stands out of the dark background.
    EXPECT_GT(lightness_spread(box), 100);
    EXPECT_GE(box->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box), 18);
}

}  // namespace
}  // namespace kp2::test
