// The window without a handle: every control sends its message, the inputs
// filter what is typed, the view follows the state in place.

#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTemporaryDir>

#include "data/memory_image.hpp"
#include "ui/theme.hpp"
#include "window_fixture.hpp"

namespace kp2::test {
namespace {

using app::AppMessage;

// Each test gets a fresh window whose port list names two paths where no handle can answer. A test
// acts through the fixture's click, choose and typing helpers, then compares three things: the
// recorded messages, state() and what the widgets show.
class ControlsTest : public WindowTest {
protected:
    void SetUp() override {
        // The names must be in place before open_window(): the first test expects both of them in
        // the list without having clicked refresh.
        ports = std::vector<std::string>{"/nonexistent/kp2-port-a", "/nonexistent/kp2-port-b"};
        open_window();
    }

    QWidget* current_tab() { return find<QStackedWidget>("tabContent")->currentWidget(); }
};

TEST_F(ControlsTest, StartsOnTheJournalTabWithNoHandle) {
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8(app::WINDOW_TITLE));
    EXPECT_EQ(window->size(), QSize(1024, 768));
    EXPECT_EQ(find<ui::ConnectionMark>("connectionMark")->colour(), QColor(255, 0, 0));
    EXPECT_EQ(find<ui::ConnectionMark>("connectionMark")->text(), QStringLiteral("Нет ручки"));
    auto* ports_list = find<QComboBox>("portList");
    EXPECT_EQ(ports_list->count(), 2);
    // With index -1 a combo box shows its placeholder, so the list offers two ports but none
    // counts as chosen.
    EXPECT_EQ(ports_list->currentIndex(), -1);
    EXPECT_EQ(ports_list->placeholderText(), QStringLiteral("Выбор COM"));
    EXPECT_FALSE(find<QPushButton>("memDump")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("memUpload")->isEnabled());
    EXPECT_TRUE(find<QLabel>("journalNoData")->isVisible());
    EXPECT_EQ(find<QLabel>("journalNoData")->text(), QStringLiteral("Нет данных"));
    // The timer counts in milliseconds and the constant in seconds, hence the factor 1000.
    EXPECT_EQ(window->keep_alive_timer().interval(), app::KEEP_ALIVE_PERIOD_S * 1000);
    EXPECT_TRUE(window->keep_alive_timer().isActive());
    // Its ticks arrive as PingKeepAlive whether keep-alive is on or not.
    window->keep_alive_timer().setInterval(10);
    EXPECT_TRUE(QTest::qWaitFor([this] { return count_messages<app::PingKeepAlive>() > 0; }, 5000));
    // The ticks gathered at the short interval are dropped and the long interval is put back. Left
    // at 10 ms, the timer could slip a PingKeepAlive into messages and break the check for an
    // empty list at the end.
    messages.clear();
    window->keep_alive_timer().setInterval(app::KEEP_ALIVE_PERIOD_S * 1000);

    // The transfer buttons ignore clicks while no handle answered.
    click("memDump");
    click("memUpload");
    EXPECT_TRUE(messages.empty());
}

// The table is one walk through the window, so the order of its rows matters: each row starts on
// the tab the row before it left open. "cardsTab" is clicked on Journal and leads to Users, where
// both card buttons are tried, then "settingsTab" leads on to Settings, and "journalTab" comes
// last.
TEST_F(ControlsTest, EveryButtonSendsItsMessage) {
    struct Case {
        const char* button;
        std::size_t message;  // index into AppMessage
        app::Tab tab_before;
    };
    const Case cases[] = {
        {"refreshPorts", variant_index<app::RefreshPorts>(), app::Tab::Journal},
        {"cardsTab", variant_index<app::UsersTab>(), app::Tab::Journal},
        {"exportCards", variant_index<app::ExportUsers>(), app::Tab::Users},
        {"importCards", variant_index<app::ImportUsers>(), app::Tab::Users},
        {"settingsTab", variant_index<app::SettingsTab>(), app::Tab::Users},
        {"importSettings", variant_index<app::ImportSettings>(), app::Tab::Settings},
        {"exportSettings", variant_index<app::ExportSettings>(), app::Tab::Settings},
        {"timeSync", variant_index<app::TimeSync>(), app::Tab::Settings},
        {"saveCustomText", variant_index<app::SaveCustomData>(), app::Tab::Settings},
        {"journalTab", variant_index<app::JournalTab>(), app::Tab::Settings},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        // Stops the walk at the first wrong tab, since every later row would then click a button
        // under the wrong conditions.
        ASSERT_EQ(state().tab, c.tab_before);
        messages.clear();
        click(c.button);
        ASSERT_EQ(messages.size(), 1u);
        // The messages are different types held in one variant, so the table stores each type's
        // position and compares it with index(). That checks the kind of message, not its
        // contents.
        EXPECT_EQ(messages.back().index(), c.message);
        // "Обновить" scans the ports meanwhile; "Sync" and "Сохранить" ask
        // the link on the transfer thread.
        ASSERT_TRUE(wait_for_link(60000));
        // Drops whatever arrived while the link was busy, so that it is not taken for the answer
        // to the next button.
        messages.clear();
    }
    // The file dialogs were asked with their titles; all were cancelled.
    ASSERT_EQ(platform->dialogs.size(), 4u);
    // The dialogs stand in the order of the table rows above. Import comes before export for the
    // settings, the reverse of the cards, so swapping rows there means swapping these indices too.
    EXPECT_EQ(platform->dialogs[0].title, app::DIALOG_EXPORT_CARDS);
    EXPECT_TRUE(platform->dialogs[0].save);
    EXPECT_EQ(platform->dialogs[1].title, app::DIALOG_IMPORT_CARDS);
    EXPECT_FALSE(platform->dialogs[1].save);
    EXPECT_EQ(platform->dialogs[2].title, app::DIALOG_IMPORT_SETTINGS);
    EXPECT_EQ(platform->dialogs[3].title, app::DIALOG_EXPORT_SETTINGS);
}

// isVisible() is true only if all parents are shown as well, so a widget on a tab page that is not
// current reports false. This is how the test tells which page is really on screen, apart from
// what state().tab says.
TEST_F(ControlsTest, TabButtonsShowTheirTab) {
    click("cardsTab");
    EXPECT_EQ(state().tab, app::Tab::Users);
    EXPECT_TRUE(find<QWidget>("cardsTable")->isVisible());
    click("settingsTab");
    EXPECT_EQ(state().tab, app::Tab::Settings);
    EXPECT_TRUE(find<QLineEdit>("adminPin")->isVisible());
    EXPECT_FALSE(find<QWidget>("cardsTable")->isVisible());
    click("journalTab");
    EXPECT_EQ(state().tab, app::Tab::Journal);
    EXPECT_TRUE(find<QLabel>("journalNoData")->isVisible());
}

// The messages are not cleared between the clicks, so the counts run on from 1 to 2. Counting by
// type keeps a timer tick from disturbing the result. State and button are both checked, because
// they could drift apart.
TEST_F(ControlsTest, KeepAliveToggleFlipsOnEachClick) {
    auto* toggle = find<QAbstractButton>("keepAlive");
    click("keepAlive");
    EXPECT_EQ(count_messages<app::ToggleKeepAlive>(), 1u);
    EXPECT_TRUE(state().keep_alive);
    EXPECT_TRUE(toggle->isChecked());
    click("keepAlive");
    EXPECT_EQ(count_messages<app::ToggleKeepAlive>(), 2u);
    EXPECT_FALSE(state().keep_alive);
    EXPECT_FALSE(toggle->isChecked());
}

TEST_F(ControlsTest, PortListSendsTheChosenName) {
    choose("portList", 1);
    // Waits until the attempt to reach the port is over, so that the checks below see its outcome
    // and not a state in between.
    ASSERT_TRUE(wait_for_link());
    ASSERT_GE(messages.size(), 1u);
    // The choice is looked for at the front because the attempt on the port may add further
    // messages behind it.
    const auto* chosen = std::get_if<app::SerialChoice>(&messages.front());
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->port, "/nonexistent/kp2-port-b");
    EXPECT_EQ(find<QComboBox>("portList")->currentText(), QStringLiteral("/nonexistent/kp2-port-b"));
    // Nothing answers there.
    EXPECT_FALSE(find<QPushButton>("memDump")->isEnabled());

    // A refresh that no longer lists the chosen port keeps showing its name.
    ports = std::vector<std::string>{"/nonexistent/kp2-port-c"};
    click("refreshPorts");
    EXPECT_FALSE(find<QComboBox>("portList")->isEnabled()) << "no other port is chosen while the scan runs";
    // state().scan holds a value as long as the scan runs. The list can be judged only after it is
    // reset: by then it is enabled again and holds the new names.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !state().scan.has_value(); }, 60000));
    auto* list = find<QComboBox>("portList");
    EXPECT_TRUE(list->isEnabled());
    EXPECT_EQ(list->count(), 1);
    EXPECT_EQ(list->currentIndex(), -1);
    // The list now holds only port-c, so port-b cannot be shown as an entry. It appears as the
    // placeholder, with index -1, and the user still sees which port was chosen.
    EXPECT_EQ(list->placeholderText(), QStringLiteral("/nonexistent/kp2-port-b"));
}

TEST_F(ControlsTest, SettingsListsSendListNumberAndText) {
    click("settingsTab");
    // The start-up image (settings bytes 0) selects the first entry of each list.
    const char* const first[] = {"Считыватель", "Wiegand6", "Wiegand26", "PIN или UID"};
    for (int j = 0; j < 4; ++j) {
        // The lists are named option_0 to option_3. The temporary string lives until the end of
        // the whole expression, so the pointer from c_str() stays valid during the find.
        EXPECT_EQ(find<QComboBox>(("option_" + std::to_string(j)).c_str())->currentText(), QString::fromUtf8(first[j]));
    }
    choose("option_2", 2);
    const auto* update = last_message<app::SettingsUpdate>();
    ASSERT_NE(update, nullptr);
    // index says which list was changed and text which entry was picked. The image keeps the
    // entry's position in the byte with the list's number. Both numbers happen to be 2 here; the
    // next test tells them apart, where entry 3 of option_1 puts 3 into byte 1.
    EXPECT_EQ(update->index, 2u);
    EXPECT_EQ(update->text, "OFF");
    EXPECT_EQ(state().image[2], 2);
    EXPECT_EQ(find<QComboBox>("option_2")->currentIndex(), 2);
}

TEST_F(ControlsTest, SettingsListWithACodeOutsideItsListSelectsNothingUntilPicked) {
    click("settingsTab");
    // A settings file from erased memory: every byte 0xFF.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("erased.tumo"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(16, char(0xFF)));
    // The file must be closed before the import reads it, as written bytes may still sit in the
    // buffer.
    file.close();
    // The answer has to be queued before the click, because the click is what opens the dialog
    // that uses it.
    platform->answers.push_back(path.toStdString());
    click("importSettings");
    ASSERT_EQ(state().image[1], 0xFF);
    auto* list = find<QComboBox>("option_1");
    // The list has no entry for code 255. Selecting some entry anyway would show the user a
    // setting that the image does not contain.
    EXPECT_EQ(list->currentIndex(), -1);
    // Other edits leave the byte alone.
    choose("option_0", 1);
    EXPECT_EQ(state().image[1], 0xFF);
    EXPECT_EQ(list->currentIndex(), -1);
    choose("option_1", 3);
    EXPECT_EQ(state().image[1], 3);
    EXPECT_EQ(list->currentText(), QStringLiteral("OFF"));
}

TEST_F(ControlsTest, CustomTextInputSendsEveryEditAndTheTopBarShowsWhatTheHandleHolds) {
    click("settingsTab");
    auto* edit = find<QLineEdit>("customTextInput");
    edit->setFocus();
    type_text(edit, QStringLiteral("Дверь 2"));
    // The text has five letters, a space and a digit, so seven key strokes give seven messages,
    // and the last one carries the whole text and not just the last character.
    EXPECT_EQ(count_messages<app::CustomDataChange>(), 7u);
    const auto* change = last_message<app::CustomDataChange>();
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->text, "Дверь 2");
    // Typed, not stored: the top bar shows the handle's text (none here).
    EXPECT_EQ(find<QLabel>("customTextBox")->text(), QString());
    // "Сохранить" with no handle: the status line says it was not stored.
    click("saveCustomText");
    ASSERT_TRUE(wait_for_link());
    // Only the start of the line is compared, because the reason after the colon depends on how
    // the link failed. The streamed text shows the full line if the check fails.
    EXPECT_TRUE(find<QLabel>("statusLine")->text().startsWith(QStringLiteral("Текст ручки не сохранён: ")))
        << find<QLabel>("statusLine")->text().toStdString();
    EXPECT_EQ(find<QLabel>("customTextBox")->text(), QString());
}

// Follows one text through three forms: what the message carries, what the open editor shows and
// what the cell holds after closing. Typing 1a:bc sends 1ABC, shows 1ABC and is stored as 1abc.
// The rows use different entries, so no row meets a text left by another.
TEST_F(ControlsTest, UsersCellsFilterWhatIsTypedOrPasted) {
    click("cardsTab");
    struct Case {
        const char* kind;
        std::size_t index;
        QString text;
        bool paste;         // one edit; otherwise typed key by key
        bool uid;
        std::string sent;   // the text of the last UserEdited
        QString typing;     // the editor while it is open: what was typed, filtered
        QString stored;     // the cell once the editor has closed: what the entry holds
        bool marked = false;  // a UID the handle cannot hold as typed
    };
    const Case cases[] = {
        {"pin", 5, QStringLiteral("a5b"), false, false, "5", QStringLiteral("5"), QStringLiteral("5")},
        {"pin", 6, QStringLiteral("12345678"), false, false, "123456", QStringLiteral("123456"),
         QStringLiteral("123456")},
        {"pin", 7, QStringLiteral("1-2 3x"), true, false, "123", QStringLiteral("123"), QStringLiteral("123")},
        {"uid", 0, QStringLiteral("1a:bc"), true, true, "1ABC", QStringLiteral("1ABC"), QStringLiteral("1abc")},
        {"uid", 1, QStringLiteral("0123456789abcdef0123456789"), true, true, "0123456789ABCDEF0123",
         QStringLiteral("0123456789ABCDEF0123"), QStringLiteral("0123456789abcdef0123")},
        // An odd number of digits is completed with f.
        {"uid", 2, QStringLiteral("7"), false, true, "7", QStringLiteral("7"), QStringLiteral("7f")},
        {"uid", 3, QStringLiteral("1a:bc"), false, true, "1ABC", QStringLiteral("1ABC"), QStringLiteral("1abc")},
        {"uid", 4, QStringLiteral("zz"), false, true, "", QString(), QString()},
        // A card reader that types like a keyboard: an FF byte inside the
        // UID is kept while typing and stored as typed.
        {"uid", 8, QStringLiteral("12ff34"), false, true, "12FF34", QStringLiteral("12FF34"),
         QStringLiteral("12ff34")},
        {"uid", 9, QStringLiteral("ff00"), false, true, "FF00", QStringLiteral("FF00"), QStringLiteral("ff00")},
        // A last byte FF reads as filling: marked, not silently another card.
        {"uid", 10, QStringLiteral("12ff"), false, true, "12FF", QStringLiteral("12FF"), QStringLiteral("12"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        messages.clear();
        // QPointer turns null when the editor is deleted. The wait after leave_cell() relies on
        // this to see the editor close; a plain pointer would be left dangling.
        QPointer<QLineEdit> edit = edit_cell(c.kind, c.index);
        ASSERT_NE(edit, nullptr);
        if (c.paste) {
            paste_over(edit, c.text);
            // A paste is a single edit and must give exactly one message. Typed text gives
            // messages as it grows, so there only the last one is compared.
            EXPECT_EQ(messages.size(), 1u);
        } else {
            retype(edit, c.text);
        }
        const auto* edited = last_message<app::UserEdited>();
        // Even "zz", of which the filter keeps nothing, must send an edit, with an empty text.
        ASSERT_NE(edited, nullptr);
        EXPECT_EQ(edited->index, c.index);
        EXPECT_EQ(edited->field, c.uid ? UserField::Card : UserField::Pin);
        EXPECT_EQ(edited->text, c.sent);
        // Has to be read before leave_cell(), as the editor is gone afterwards.
        EXPECT_EQ(edit->text(), c.typing);

        leave_cell();
        EXPECT_TRUE(QTest::qWaitFor([&] { return edit.isNull(); }, 5000)) << "the editor closes with the focus";
        EXPECT_EQ(stored(c.kind, c.index), c.stored);
        const QModelIndex at = cell(c.kind, c.index);
        EXPECT_EQ(at.data(ui::UsersModel::NOT_HELD_ROLE).toBool(), c.marked);
        const QString tip = at.data(Qt::ToolTipRole).toString();
        // The tooltip names FF exactly when the cell is marked, so the user learns which byte is
        // the problem.
        EXPECT_EQ(tip.contains(QStringLiteral("FF")), c.marked) << tip.toStdString();
    }
    // The mark is a red frame around the cell.
    auto red_pixels = [this](std::size_t entry) {
        ui::UsersTable* table = users_table();
        // A row outside the visible part has nothing to grab, so the cell is scrolled into view
        // first. Only pixels of exactly the danger colour are counted.
        table->scrollTo(cell("uid", entry));
        const QImage image = table->viewport()->grab(table->visualRect(cell("uid", entry))).toImage();
        int red = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) red += QColor(image.pixel(x, y)) == ui::COLOR_DANGER ? 1 : 0;
        return red;
    };
    // The number of frame pixels depends on the size of the cell, so the test asks only for
    // clearly more than a few stray ones. Entry 9 holds ff00, where FF is not the last byte, and
    // must have none.
    EXPECT_GT(red_pixels(10), 100);
    EXPECT_EQ(red_pixels(9), 0);

    // Typing on makes it a UID the handle holds: the mark goes.
    retype(edit_cell("uid", 10), QStringLiteral("12ff3"));
    leave_cell();
    // Five digits are completed to 12ff3f. The last byte is now 3f, so the FF before it no longer
    // reads as filling.
    EXPECT_EQ(stored("uid", 10), QStringLiteral("12ff3f"));
    EXPECT_FALSE(cell("uid", 10).data(ui::UsersModel::NOT_HELD_ROLE).toBool());
    EXPECT_TRUE(cell("uid", 10).data(Qt::ToolTipRole).toString().isEmpty());
    EXPECT_EQ(red_pixels(10), 0);

    // Clearing a PIN sends the empty text and the cell stays empty.
    retype(edit_cell("pin", 5), QString());
    ASSERT_NE(last_message<app::UserEdited>(), nullptr);
    EXPECT_EQ(last_message<app::UserEdited>()->text, "");
    leave_cell();
    EXPECT_EQ(stored("pin", 5), QString());
    // The PIN starts at byte 10 of the entry. With an empty PIN that first byte is the erased
    // value and not a digit 0.
    EXPECT_EQ(state().image[user_entry_offset(5) + 10], ERASED_BYTE);
}

TEST_F(ControlsTest, AdminPinInputKeepsSixDigits) {
    click("settingsTab");
    auto* pin = find<QLineEdit>("adminPin");
    auto sent = [this] {
        // The text "(none)" makes a missing message show up as a failed comparison instead of a
        // null access.
        const auto* m = last_message<app::AdminPasswdEdited>();
        return m ? m->text : std::string("(none)");
    };
    // A short PIN is filled with zeros on the right: 5 becomes 500000, and an empty field becomes
    // 000000 with the cursor at the start, ready for typing.
    retype(pin, QStringLiteral("5"));
    EXPECT_EQ(sent(), "500000");
    retype(pin, QString());
    EXPECT_EQ(sent(), "000000");
    EXPECT_EQ(pin->text(), QStringLiteral("000000"));
    EXPECT_EQ(pin->cursorPosition(), 0);

    // Digits typed at the start take the place of the filling zeros: after 1 and 2 the field reads
    // 120000. The cursor must stand at 2, behind the last typed digit; if it jumped to the end,
    // the next digit would be dropped.
    QTest::keyClicks(pin, QStringLiteral("12"));
    EXPECT_EQ(sent(), "120000");
    EXPECT_EQ(pin->text(), QStringLiteral("120000"));
    EXPECT_EQ(pin->cursorPosition(), 2);

    QTest::keyClicks(pin, QStringLiteral("x"));  // letters change nothing
    EXPECT_EQ(sent(), "120000");
    EXPECT_EQ(pin->cursorPosition(), 2);

    QTest::keyClick(pin, Qt::Key_End);
    QTest::keyClicks(pin, QStringLiteral("9"));  // a seventh digit is dropped
    EXPECT_EQ(pin->text(), QStringLiteral("120000"));
    QTest::keyClick(pin, Qt::Key_Backspace);  // five digits are filled up again
    EXPECT_EQ(sent(), "120000");

    retype(pin, QStringLiteral("654321"));
    EXPECT_EQ(sent(), "654321");
    // The image holds the PIN in bytes 10 to 15, one digit per byte as its value and not as a
    // character.
    const Bytes digits(state().image.begin() + 10, state().image.begin() + 16);
    EXPECT_EQ(digits, (Bytes{6, 5, 4, 3, 2, 1}));
}

TEST_F(ControlsTest, AdminPinFieldShowsThePinOfAnImportedSettingsFile) {
    click("settingsTab");
    auto* pin = find<QLineEdit>("adminPin");
    // Puts another PIN into the field first, so that the import has something to replace.
    retype(pin, QStringLiteral("111111"));
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("settings.tumo"));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // Sixteen bytes, of which the last six are the PIN digits: 02 04 06 08 01 00 reads as 246810.
    out.write(QByteArray::fromHex("01010000000000000000020406080100"));
    out.close();
    platform->answers.push_back(file.toStdString());
    click("importSettings");
    EXPECT_EQ(pin->text(), QStringLiteral("246810")) << "what the field shows is what the next write sends";
    EXPECT_EQ(state().admin_pin_input, "246810");
}

TEST_F(ControlsTest, PinsAreMaskedUntilShown) {
    click("cardsTab");
    retype(edit_cell("pin", 0), QStringLiteral("2468"));
    retype(edit_cell("uid", 0), QStringLiteral("abcd"));
    leave_cell();
    // Drops the messages of the two edits above, so that the count at the end shows that switching
    // the masks sends nothing.
    messages.clear();
    const QString masked(4, QChar(0x25CF));
    // The mask has one dot per digit and changes only what is shown: the stored text stays 2468.
    // Card numbers are not masked.
    EXPECT_EQ(shown("pin", 0), masked);
    EXPECT_EQ(stored("pin", 0), QStringLiteral("2468"));
    EXPECT_EQ(shown("uid", 0), QStringLiteral("abcd"));
    // Entry 254 is the last of the 255 and is not used above. An editor opened on it takes its
    // echo mode from the current state of the switch.
    EXPECT_EQ(edit_cell("pin", 254)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(edit_cell("uid", 254)->echoMode(), QLineEdit::Normal);
    click("showPins");
    EXPECT_EQ(shown("pin", 0), QStringLiteral("2468"));
    EXPECT_EQ(edit_cell("pin", 254)->echoMode(), QLineEdit::Normal);
    click("showPins");
    EXPECT_EQ(shown("pin", 0), masked);

    click("settingsTab");
    auto* admin = find<QLineEdit>("adminPin");
    EXPECT_EQ(admin->echoMode(), QLineEdit::Password);
    click("showAdminPin");
    EXPECT_EQ(admin->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(messages.size(), 1u);  // only the switch to the settings tab
}

// Guards against rebuilding or refilling the table on every message. That would close the editor,
// move the cursor to the end or scroll back to the top while the user is typing.
TEST_F(ControlsTest, TypingInRow200KeepsFocusCursorAndScroll) {
    click("cardsTab");
    ui::UsersTable* table = users_table();
    const QModelIndex at = cell("pin", 199);
    // The row must be in view before its rectangle can be turned into a click position. It also
    // gives a scroll value above 0, without which a jump to the top would go unnoticed.
    table->scrollTo(at);
    // A double click as the window system delivers it.
    QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                       table->viewport()->mapTo(window.get(), table->visualRect(at).center()));
    QPointer<QLineEdit> pin = editor_of("pin", 199);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(QApplication::focusWidget(), pin);
    const int scroll = table->verticalScrollBar()->value();
    ASSERT_GT(scroll, 0);

    QTest::keyClick(pin, Qt::Key_End);
    QTest::keyClicks(pin, QStringLiteral("12"));
    QTest::keyClick(pin, Qt::Key_Left);
    QTest::keyClicks(pin, QStringLiteral("3"));
    EXPECT_EQ(count_messages<app::UserEdited>(), 3u);
    // After 12 and one step left the cursor stands between the digits, so 3 gives 132 with the
    // cursor at 2. Setting the text anew would put it at 3. The cursor key sends nothing, which
    // leaves three messages for three digits.
    EXPECT_EQ(pin->text(), QStringLiteral("132"));
    EXPECT_EQ(pin->cursorPosition(), 2);
    QTest::keyClicks(pin, QStringLiteral("x"));  // filtered away: the cursor stays
    EXPECT_EQ(pin->text(), QStringLiteral("132"));
    EXPECT_EQ(pin->cursorPosition(), 2);

    ASSERT_FALSE(pin.isNull()) << "the editor outlives every message";
    EXPECT_EQ(QApplication::focusWidget(), pin);
    EXPECT_EQ(table->verticalScrollBar()->value(), scroll);
    const std::size_t offset = user_entry_offset(199) + 10;
    // Three digits are followed by 0xFF, which marks the end of a PIN shorter than its field.
    EXPECT_EQ(Bytes(state().image.begin() + offset, state().image.begin() + offset + 4), (Bytes{1, 3, 2, 0xFF}));
}

TEST_F(ControlsTest, TabMovesFromCellToCellAndTypingStartsAnEdit) {
    click("cardsTab");
    QLineEdit* uid = edit_cell("uid", 41);
    ASSERT_NE(uid, nullptr);
    QTest::keyClicks(uid, QStringLiteral("a1"));
    // Tab: the next cell, already editing; at the end of a row the next row.
    QTest::keyClick(uid, Qt::Key_Tab);
    QLineEdit* pin = editor_of("pin", 41);
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), pin);
    QTest::keyClicks(pin, QStringLiteral("77"));
    QTest::keyClick(pin, Qt::Key_Tab);
    QLineEdit* next = editor_of("uid", 42);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), next);
    QTest::keyClick(next, Qt::Key_Backtab);
    ASSERT_NE(editor_of("pin", 41), nullptr);
    EXPECT_EQ(editor_of("pin", 41)->text(), QStringLiteral("77"));
    EXPECT_EQ(stored("uid", 41), QStringLiteral("a1"));

    // On a cell that is not being edited, a digit the column keeps starts
    // an edit over the old text; any other key leaves the cell alone.
    QTest::keyClick(editor_of("pin", 41), Qt::Key_Escape);
    ASSERT_EQ(editor_of("pin", 41), nullptr);
    ui::UsersTable* table = users_table();
    // Makes the cell current without opening an editor, the situation in which a key may start an
    // edit.
    table->setCurrentIndex(cell("uid", 41));
    messages.clear();
    QTest::keyClicks(table, QStringLiteral("zq-"));
    EXPECT_EQ(editor_of("uid", 41), nullptr);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(stored("uid", 41), QStringLiteral("a1"));
    QTest::keyClicks(table, QStringLiteral("b"));
    ASSERT_NE(editor_of("uid", 41), nullptr);
    QTest::keyClicks(editor_of("uid", 41), QStringLiteral("c"));
    // The first key opened the editor and replaced a1, and the second went into that editor. Had
    // the old text been kept, it would read A1BC.
    EXPECT_EQ(editor_of("uid", 41)->text(), QStringLiteral("BC"));
    ASSERT_NE(last_message<app::UserEdited>(), nullptr);
    EXPECT_EQ(last_message<app::UserEdited>()->text, "BC");
    leave_cell();
    EXPECT_EQ(stored("uid", 41), QStringLiteral("bc"));
}

TEST_F(ControlsTest, SearchFindsEntriesByNumberCardAndShownPin) {
    click("cardsTab");
    // Entry 0: card 04a1b2c3, PIN 1234; entry 11 (row 12): card dead, PIN 9012;
    // entry 99: card 1200; entry 200: PIN 5678.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("users.tumo"));
    // Starts from a fully erased table, so every entry that put() does not touch counts as free.
    QByteArray users(static_cast<int>(USER_TABLE_SIZE), char(0xFF));
    auto put = [&](int entry, const QByteArray& uid, const QByteArray& pin) {
        // An entry takes 16 bytes, with the card from byte 0 and the PIN from byte 10; entry 11
        // starts at 176 and its PIN at 186. As many bytes are replaced as are written, so the
        // table keeps its size, and an empty argument leaves the field erased.
        users.replace(entry * 16, uid.size(), uid);
        users.replace(entry * 16 + 10, pin.size(), pin);
    };
    put(0, QByteArray::fromHex("04a1b2c3"), QByteArray::fromHex("01020304"));
    put(11, QByteArray::fromHex("dead"), QByteArray::fromHex("09000102"));
    put(99, QByteArray::fromHex("1200"), {});
    put(200, {}, QByteArray::fromHex("05060708"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(users);
    file.close();
    platform->answers.push_back(path.toStdString());
    click("importCards");
    ASSERT_EQ(stored("uid", 0), QStringLiteral("04a1b2c3"));
    messages.clear();
    // An entry counts as occupied with a card or a PIN alone: entry 99 has no PIN and entry 200 no
    // card.
    EXPECT_EQ(find<QLabel>("cardsFound")->text(), QStringLiteral("Занято: 4 из 255"));

    auto* search = find<QLineEdit>("cardsSearch");
    auto* found = find<QLabel>("cardsFound");
    // Ctrl+F goes to the search from anywhere in the window.
    find<QPushButton>("cardsTab")->setFocus();
    QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(search->hasFocus());
    auto listed = [this] {
        std::vector<int> entries;
        QAbstractItemModel* rows = users_table()->model();
        for (int r = 0; r < rows->rowCount(); ++r) {
            // Under a search the row number is only the position among the entries found. The role
            // gives the entry's number in the whole table.
            entries.push_back(rows->index(r, 0).data(ui::UsersModel::ENTRY_ROLE).toInt());
        }
        return entries;
    };
    struct Case {
        const char* query;
        bool pins_shown;
        std::vector<int> entries;
    };
    // The expected numbers count from 0, while the search uses the row numbers the user sees,
    // which count from 1. So "  200 ", with its spaces ignored, finds entry 199 by row and entry
    // 99 by its card 1200, but not entry 200. There is no row 256.
    const Case cases[] = {
        {"12", false, {11, 99}},  // row 12, and a card with 12 in it; PINs masked
        {"a1:b2", false, {0}},
        {"04 A1 B2 C3", false, {0}},  // as a card reader types it
        {"DEAD", false, {11}},
        {"5678", false, {}},  // a masked PIN is not found
        {"256", false, {}},
        {"zz", false, {}},
        {"12", true, {0, 11, 99}},  // now also PIN 1234
        {"5678", true, {200}},
        {"  200 ", true, {99, 199}},  // row 200, and card 1200
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // A click flips the switch, so it is made only when the row needs the other state.
        if (find<QCheckBox>("showPins")->isChecked() != c.pins_shown) click("showPins");
        search->setFocus();
        search->selectAll();
        type_text(search, QString::fromUtf8(c.query));
        EXPECT_EQ(listed(), c.entries);
        EXPECT_EQ(found->text(), QStringLiteral("Найдено: %1").arg(c.entries.size()));
    }
    EXPECT_TRUE(search->placeholderText().contains(QStringLiteral("PIN")));
    click("showPins");
    EXPECT_FALSE(search->placeholderText().contains(QStringLiteral("PIN")));
    EXPECT_TRUE(messages.empty()) << "searching changes nothing";

    // Enter goes to the first entry found; an entry edited under a search
    // stays listed while it no longer matches, until the search changes.
    retype(search, QStringLiteral("dead"));
    QTest::keyClick(search, Qt::Key_Return);
    ui::UsersTable* table = users_table();
    ASSERT_EQ(QApplication::focusWidget(), table);
    ASSERT_EQ(table->currentIndex(), cell("uid", 11));
    QTest::keyClicks(table, QStringLiteral("b"));
    QPointer<QLineEdit> editor = editor_of("uid", 11);
    ASSERT_NE(editor, nullptr);
    QTest::keyClicks(editor, QStringLiteral("eef"));
    // The entry already holds beef while the editor is still open. It no longer matches "dead",
    // but taking its row out now would close the editor under the user's hands.
    EXPECT_EQ(stored("uid", 11), QStringLiteral("beef"));
    EXPECT_FALSE(editor.isNull());
    EXPECT_EQ(QApplication::focusWidget(), editor);
    leave_cell();
    EXPECT_EQ(listed(), std::vector<int>{11});
    retype(search, QStringLiteral("dea"));
    EXPECT_EQ(listed(), std::vector<int>{});
    // Clearing the search lists every entry again.
    retype(search, QString());
    EXPECT_EQ(listed().size(), USER_ENTRY_COUNT);
    // The count is still 4, because entry 11 got another card and no entry was added or freed.
    EXPECT_EQ(found->text(), QStringLiteral("Занято: 4 из 255"));
}

}  // namespace
}  // namespace kp2::test
