// The window without a handle: every control sends its message, the inputs
// filter what is typed, the view follows the state in place.

#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTemporaryDir>

#include "data/memory_image.hpp"
#include "window_fixture.hpp"

namespace kp2::test {
namespace {

using app::AppMessage;

class ControlsTest : public WindowTest {
protected:
    void SetUp() override {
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
    EXPECT_EQ(ports_list->currentIndex(), -1);
    EXPECT_EQ(ports_list->placeholderText(), QStringLiteral("Выбор COM"));
    EXPECT_FALSE(find<QPushButton>("memDump")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("memUpload")->isEnabled());
    EXPECT_TRUE(find<QLabel>("journalNoData")->isVisible());
    EXPECT_EQ(find<QLabel>("journalNoData")->text(), QStringLiteral("Нет данных"));
    EXPECT_EQ(window->keep_alive_timer().interval(), app::KEEP_ALIVE_PERIOD_S * 1000);
    EXPECT_TRUE(window->keep_alive_timer().isActive());
    // Its ticks arrive as PingKeepAlive whether keep-alive is on or not.
    window->keep_alive_timer().setInterval(10);
    EXPECT_TRUE(QTest::qWaitFor([this] { return count_messages<app::PingKeepAlive>() > 0; }, 5000));
    messages.clear();
    window->keep_alive_timer().setInterval(app::KEEP_ALIVE_PERIOD_S * 1000);

    // The transfer buttons ignore clicks while no handle answered.
    click("memDump");
    click("memUpload");
    EXPECT_TRUE(messages.empty());
}

TEST_F(ControlsTest, EveryButtonSendsItsMessage) {
    struct Case {
        const char* button;
        std::size_t message;  // index into AppMessage
        app::Tab tab_before;
    };
    const Case cases[] = {
        {"refreshPorts", variant_index<app::RefreshPorts>(), app::Tab::Journal},
        {"cardsTab", variant_index<app::CardsTab>(), app::Tab::Journal},
        {"exportCards", variant_index<app::ExportCards>(), app::Tab::Cards},
        {"importCards", variant_index<app::ImportCards>(), app::Tab::Cards},
        {"settingsTab", variant_index<app::SettingsTab>(), app::Tab::Cards},
        {"importSettings", variant_index<app::ImportSettings>(), app::Tab::Settings},
        {"exportSettings", variant_index<app::ExportSettings>(), app::Tab::Settings},
        {"timeSync", variant_index<app::TimeSync>(), app::Tab::Settings},
        {"saveCustomText", variant_index<app::SaveCustomData>(), app::Tab::Settings},
        {"journalTab", variant_index<app::JournalTab>(), app::Tab::Settings},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        ASSERT_EQ(state().tab, c.tab_before);
        messages.clear();
        click(c.button);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages.back().index(), c.message);
        // "Обновить" scans the ports meanwhile; "Sync" and "Сохранить" ask
        // the link on the transfer thread.
        ASSERT_TRUE(wait_for_link(60000));
        messages.clear();
    }
    // The file dialogs were asked with their titles; all were cancelled.
    ASSERT_EQ(platform->dialogs.size(), 4u);
    EXPECT_EQ(platform->dialogs[0].title, app::DIALOG_EXPORT_CARDS);
    EXPECT_TRUE(platform->dialogs[0].save);
    EXPECT_EQ(platform->dialogs[1].title, app::DIALOG_IMPORT_CARDS);
    EXPECT_FALSE(platform->dialogs[1].save);
    EXPECT_EQ(platform->dialogs[2].title, app::DIALOG_IMPORT_SETTINGS);
    EXPECT_EQ(platform->dialogs[3].title, app::DIALOG_EXPORT_SETTINGS);
}

TEST_F(ControlsTest, TabButtonsShowTheirTab) {
    click("cardsTab");
    EXPECT_EQ(state().tab, app::Tab::Cards);
    EXPECT_TRUE(input("uid", 0)->isVisible());
    click("settingsTab");
    EXPECT_EQ(state().tab, app::Tab::Settings);
    EXPECT_TRUE(find<QLineEdit>("adminPin")->isVisible());
    EXPECT_FALSE(input("uid", 0)->isVisible());
    click("journalTab");
    EXPECT_EQ(state().tab, app::Tab::Journal);
    EXPECT_TRUE(find<QLabel>("journalNoData")->isVisible());
}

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
    ASSERT_TRUE(wait_for_link());
    ASSERT_GE(messages.size(), 1u);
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
    ASSERT_TRUE(QTest::qWaitFor([this] { return !state().scan.has_value(); }, 60000));
    auto* list = find<QComboBox>("portList");
    EXPECT_TRUE(list->isEnabled());
    EXPECT_EQ(list->count(), 1);
    EXPECT_EQ(list->currentIndex(), -1);
    EXPECT_EQ(list->placeholderText(), QStringLiteral("/nonexistent/kp2-port-b"));
}

TEST_F(ControlsTest, SettingsListsSendListNumberAndText) {
    click("settingsTab");
    // The start-up image (settings bytes 0) selects the first entry of each list.
    const char* const first[] = {"Считыватель", "Wiegand6", "Wiegand26", "PIN или UID"};
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(find<QComboBox>(("option_" + std::to_string(j)).c_str())->currentText(), QString::fromUtf8(first[j]));
    }
    choose("option_2", 2);
    const auto* update = last_message<app::SettingsUpdate>();
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->list, 2u);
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
    file.close();
    platform->answers.push_back(path.toStdString());
    click("importSettings");
    ASSERT_EQ(state().image[1], 0xFF);
    auto* list = find<QComboBox>("option_1");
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
    EXPECT_EQ(count_messages<app::CustomDataChange>(), 7u);
    const auto* change = last_message<app::CustomDataChange>();
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->text, "Дверь 2");
    // Typed, not stored: the top bar shows the handle's text (none here).
    EXPECT_EQ(find<QLabel>("customTextBox")->text(), QString());
    // "Сохранить" with no handle: the status line says it was not stored.
    click("saveCustomText");
    ASSERT_TRUE(wait_for_link());
    EXPECT_TRUE(find<QLabel>("statusLine")->text().startsWith(QStringLiteral("Текст ручки не сохранён: ")))
        << find<QLabel>("statusLine")->text().toStdString();
    EXPECT_EQ(find<QLabel>("customTextBox")->text(), QString());
}

TEST_F(ControlsTest, UsersInputsFilterWhatIsTypedOrPasted) {
    click("cardsTab");
    struct Case {
        const char* kind;
        std::size_t index;
        QString text;
        bool paste;         // one edit; otherwise typed key by key
        bool uid;
        std::string sent;   // the text of the last CardEdited
        QString typing;     // the field while it has the focus: what was typed, filtered
        QString stored;     // the field once the focus has left: what the entry holds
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
        QLineEdit* edit = input(c.kind, c.index);
        if (c.paste) {
            paste_over(edit, c.text);
            EXPECT_EQ(messages.size(), 1u);
        } else {
            retype(edit, c.text);
        }
        const auto* edited = last_message<app::CardEdited>();
        ASSERT_NE(edited, nullptr);
        EXPECT_EQ(edited->index, c.index);
        EXPECT_EQ(edited->uid, c.uid);
        EXPECT_EQ(edited->text, c.sent);
        EXPECT_EQ(edit->text(), c.typing);
        EXPECT_TRUE(edit->toolTip().isEmpty());

        find<QPushButton>("exportCards")->setFocus();
        EXPECT_TRUE(QTest::qWaitFor([&] { return edit->text() == c.stored; }, 5000))
            << edit->text().toStdString();
        EXPECT_EQ(edit->property("kp2NotHeld").toBool(), c.marked);
        EXPECT_EQ(edit->toolTip().contains(QStringLiteral("FF")), c.marked) << edit->toolTip().toStdString();
    }
    // Typing on makes it a UID the handle holds: the mark goes.
    retype(input("uid", 10), QStringLiteral("12ff3"));
    find<QPushButton>("exportCards")->setFocus();
    EXPECT_TRUE(QTest::qWaitFor([&] { return input("uid", 10)->text() == QStringLiteral("12ff3f"); }, 5000));
    EXPECT_FALSE(input("uid", 10)->property("kp2NotHeld").toBool());
    EXPECT_TRUE(input("uid", 10)->toolTip().isEmpty());

    // Clearing a PIN sends the empty text and the field stays empty.
    retype(input("pin", 5), QString());
    ASSERT_NE(last_message<app::CardEdited>(), nullptr);
    EXPECT_EQ(last_message<app::CardEdited>()->text, "");
    EXPECT_EQ(input("pin", 5)->text(), QString());
    EXPECT_EQ(state().image[user_entry_offset(5) + 10], ERASED_BYTE);
}

TEST_F(ControlsTest, AdminPinInputKeepsSixDigits) {
    click("settingsTab");
    auto* pin = find<QLineEdit>("adminPin");
    auto sent = [this] {
        const auto* m = last_message<app::AdminPasswdEdited>();
        return m ? m->text : std::string("(none)");
    };
    retype(pin, QStringLiteral("5"));
    EXPECT_EQ(sent(), "500000");
    retype(pin, QString());
    EXPECT_EQ(sent(), "000000");
    EXPECT_EQ(pin->text(), QStringLiteral("000000"));
    EXPECT_EQ(pin->cursorPosition(), 0);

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
    const Bytes digits(state().image.begin() + 10, state().image.begin() + 16);
    EXPECT_EQ(digits, (Bytes{6, 5, 4, 3, 2, 1}));
}

TEST_F(ControlsTest, AdminPinFieldShowsThePinOfAnImportedSettingsFile) {
    click("settingsTab");
    auto* pin = find<QLineEdit>("adminPin");
    retype(pin, QStringLiteral("111111"));
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("settings.tumo"));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QByteArray::fromHex("01010000000000000000020406080100"));
    out.close();
    platform->answers.push_back(file.toStdString());
    click("importSettings");
    EXPECT_EQ(pin->text(), QStringLiteral("246810")) << "what the field shows is what the next write sends";
    EXPECT_EQ(state().admin_pin_input, "246810");
}

TEST_F(ControlsTest, PinsAreMaskedUntilShown) {
    click("cardsTab");
    EXPECT_EQ(input("pin", 0)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(input("pin", 254)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(input("uid", 0)->echoMode(), QLineEdit::Normal);
    click("showPins");
    EXPECT_EQ(input("pin", 0)->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(input("pin", 254)->echoMode(), QLineEdit::Normal);

    click("settingsTab");
    auto* admin = find<QLineEdit>("adminPin");
    EXPECT_EQ(admin->echoMode(), QLineEdit::Password);
    click("showAdminPin");
    EXPECT_EQ(admin->echoMode(), QLineEdit::Normal);
    EXPECT_TRUE(messages.size() == 2u);  // only the two tab switches
}

TEST_F(ControlsTest, TypingInRow200KeepsFocusCursorAndScroll) {
    click("cardsTab");
    auto* area = find<QScrollArea>("cardsScroll");
    QLineEdit* pin = input("pin", 199);
    area->ensureWidgetVisible(pin);
    QTest::mouseClick(pin, Qt::LeftButton);
    ASSERT_EQ(QApplication::focusWidget(), pin);
    const int scroll = area->verticalScrollBar()->value();
    ASSERT_GT(scroll, 0);

    QTest::keyClicks(pin, QStringLiteral("12"));
    QTest::keyClick(pin, Qt::Key_Left);
    QTest::keyClicks(pin, QStringLiteral("3"));
    EXPECT_EQ(count_messages<app::CardEdited>(), 3u);
    EXPECT_EQ(pin->text(), QStringLiteral("132"));
    EXPECT_EQ(pin->cursorPosition(), 2);
    QTest::keyClicks(pin, QStringLiteral("x"));  // filtered away: the cursor stays
    EXPECT_EQ(pin->text(), QStringLiteral("132"));
    EXPECT_EQ(pin->cursorPosition(), 2);

    EXPECT_EQ(QApplication::focusWidget(), pin);
    EXPECT_EQ(area->verticalScrollBar()->value(), scroll);
    const std::size_t at = user_entry_offset(199) + 10;
    EXPECT_EQ(Bytes(state().image.begin() + at, state().image.begin() + at + 4), (Bytes{1, 3, 2, 0xFF}));
}

}  // namespace
}  // namespace kp2::test
