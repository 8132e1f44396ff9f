// The site tab against simulated handles: a site made in the window, its
// doors and people, one-click visits of three handles in turn, the audit
// with names, and the questions of a visit answered "Отмена".

#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QScreen>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>

#include <QTimer>

#include <atomic>
#include <cstdio>
#include <set>

#include "data/hex.hpp"
#include "data/users.hpp"
#include "device/commands.hpp"
#include "site/site_fixture.hpp"
#include "site/sqlite.hpp"
#include "ui/site_dialogs.hpp"
#include "ui/site_models.hpp"
#include "ui/site_page.hpp"
#include "window_fixture.hpp"

namespace kp2::test {
namespace {

std::size_t writes_to(const sim::HandleSim& sim) {
    std::size_t n = 0;
    for (const auto& c : sim.commands())
        if (!c.empty() && (c[0] == OP_WRITE || c[0] == OP_SET_TEXT)) ++n;
    return n;
}

class SiteTabTest : public WindowTest {
protected:
    ui::SitePage* page() { return window->findChild<ui::SitePage*>(); }

    sim::HandleSim& start_door(const std::string& text, MemoryImage memory) {
        sim::SimOptions options;
        options.memory = std::move(memory);
        options.custom_text = text_bytes(text);
        sim::HandleSim& sim = start_sim(std::move(options));
        ports->push_back(sim.port_path());
        return sim;
    }

    // Opens the window on the site tab with a new site.
    void open_with_site() {
        open_window();
        answer_notices();
        click("siteTab");
        ASSERT_EQ(state().tab, app::Tab::Site);
        platform->answers.push_back(folder.file("Офис на Ленина.kp2site"));
        click("siteCreate");
        ASSERT_TRUE(window->site_state().site);
        EXPECT_EQ(window->site_state().name, "Офис на Ленина");
        EXPECT_EQ(platform->last_site, folder.file("Офис на Ленина.kp2site"));
    }

    void choose_port(const std::string& port) {
        window->dispatch(app::SerialChoice{port});
        ASSERT_TRUE(wait_for_link());
        ASSERT_TRUE(state().handle_found) << port;
    }

    // "Синхронизировать ручку", and the wait for the visit's end.
    void sync() {
        auto* button = find<QPushButton>("siteSync");
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor(
            [this] { return !window->site_state().visiting && !app::link_taken(state()); }, 120000))
            << "the visit did not end";
    }

    site::DoorStatus::State door_state(const std::string& name) {
        for (const auto& d : window->site_state().doors)
            if (d.name == name) return d.state;
        ADD_FAILURE() << "no door " << name;
        return site::DoorStatus::State::NeverVisited;
    }

    QString cell(QTableView& table, int row, int column) {
        return table.model()->index(row, column).data().toString();
    }

    TempFolder folder;
};

TEST_F(SiteTabTest, WithoutASiteTheTabExplainsAndOffersToCreateOrOpen) {
    open_window();
    click("siteTab");
    EXPECT_TRUE(find<QLabel>("siteExplanation")->isVisible());
    EXPECT_TRUE(find<QLabel>("siteExplanation")->text().contains(QStringLiteral("Объект")));
    EXPECT_TRUE(find<QPushButton>("siteCreate")->isVisible());
    EXPECT_TRUE(find<QPushButton>("siteOpen")->isVisible());
    EXPECT_FALSE(find<QPushButton>("siteSync")->isEnabled());
    // A cancelled dialog leaves the tab as it was.
    click("siteOpen");
    EXPECT_FALSE(window->site_state().site);
    // The other tabs work without a site.
    click("journalTab");
    EXPECT_EQ(state().tab, app::Tab::Journal);
}

TEST_F(SiteTabTest, ThreeDoorsFivePeopleThreeHandlesSyncedInTurnAndTheAuditNamesThePeople) {
    // Each handle already holds one person of the site at entry 1, and its
    // journal says "Пользователь 1" opened it.
    sim::HandleSim& store = start_door("Склад", handle_memory({{1, "04a1b2", "1111"}}, 6));
    sim::HandleSim& office = start_door("Офис", handle_memory({{1, "04c3d4", "2222"}}, 3, 1));
    sim::HandleSim& shop = start_door("Цех", handle_memory({{1, "04e5f6", "3333"}}, 3, 2));
    open_with_site();

    // One door through its dialog, two by message.
    QTimer::singleShot(0, [this] {
        auto* dialog = QApplication::activeModalWidget();
        ASSERT_NE(dialog, nullptr);
        ASSERT_EQ(dialog->objectName(), QStringLiteral("doorDialog"));
        type_text(dialog->findChild<QLineEdit*>(QStringLiteral("doorName")), QStringLiteral("Склад"));
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("dialogOk")), Qt::LeftButton);
    });
    click("doorAdd");
    window->dispatch_site(site::AddDoor{"Офис", ""});
    window->dispatch_site(site::AddDoor{"Цех", ""});
    ASSERT_EQ(page()->doors_model().rowCount(), 3);
    EXPECT_EQ(door_state("Склад"), site::DoorStatus::State::NeverVisited);
    EXPECT_EQ(cell(page()->doors_table(), 0, ui::DoorsModel::STATE).toStdString(),
              site::state_word(site::DoorStatus::State::NeverVisited));

    window->dispatch_site(site::AddPerson{{0, "Иванов", "04a1b2", "1111", "", false, {"Склад"}}});
    window->dispatch_site(site::AddPerson{{0, "Петрова", "04c3d4", "2222", "", false, {"Офис"}}});
    window->dispatch_site(site::AddPerson{{0, "Сидоров", "04e5f6", "3333", "", false, {"Цех"}}});
    window->dispatch_site(site::AddPerson{{0, "Кузнецова", "04aaaa", "4444", "", true, {}}});
    window->dispatch_site(site::AddPerson{{0, "Охрана", "", "5555", "", false, {"Склад", "Офис"}}});
    ASSERT_EQ(page()->people_model().rowCount(), 5);
    // PINs masked until shown; the search narrows as it is typed.
    EXPECT_EQ(cell(page()->people_table(), 0, ui::PeopleModel::PIN), QString(4, QChar(0x25CF)));
    auto* search = find<QLineEdit>("peopleSearch");
    type_text(search, QStringLiteral("Сид"));
    EXPECT_EQ(page()->people_model().rowCount(), 1);
    retype(search, QString());
    EXPECT_EQ(page()->people_model().rowCount(), 5);

    const std::vector<std::pair<std::string, sim::HandleSim*>> doors = {
        {"Склад", &store}, {"Офис", &office}, {"Цех", &shop}};
    for (const auto& [name, sim] : doors) {
        choose_port(sim->port_path());
        sync();
        EXPECT_EQ(door_state(name), site::DoorStatus::State::UpToDate) << name;
        EXPECT_TRUE(window->site_state().status.find(name + ":") != std::string::npos) << window->site_state().status;
        EXPECT_TRUE(window->site_state().status.find("записано и проверено") != std::string::npos)
            << window->site_state().status;
    }
    EXPECT_TRUE(drift_questions.empty());
    EXPECT_TRUE(warnings().empty());
    // The handles hold their people: the store Иванов, Кузнецова and Охрана.
    EXPECT_EQ(entry_of(store.memory(), 1), std::make_pair(std::string("04a1b2"), std::string("1111")));
    std::set<std::string> pins;
    for (std::size_t e = 1; e <= 3; ++e) pins.insert(entry_of(store.memory(), e).second);
    EXPECT_EQ(pins, (std::set<std::string>{"1111", "4444", "5555"}));

    // The doors' rows say so, and the last door's row carries the summary.
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(cell(page()->doors_table(), row, ui::DoorsModel::STATE).toStdString(),
                  site::state_word(site::DoorStatus::State::UpToDate));
    bool summary_shown = false;
    for (int row = 0; row < 3; ++row)
        summary_shown |= cell(page()->doors_table(), row, ui::DoorsModel::SUMMARY).startsWith(QStringLiteral("Цех:"));
    EXPECT_TRUE(summary_shown);

    // The audit: newest first, with names; the person filter as typed.
    QTableView& audit = page()->audit_table();
    ASSERT_GE(audit.model()->rowCount(), 4);
    std::set<QString> named;
    for (int row = 0; row < audit.model()->rowCount(); ++row) named.insert(cell(audit, row, ui::AuditModel::PERSON));
    EXPECT_TRUE(named.count(QStringLiteral("Иванов")));
    EXPECT_TRUE(named.count(QStringLiteral("Петрова")));
    EXPECT_TRUE(named.count(QStringLiteral("Сидоров")));
    EXPECT_GE(cell(audit, 0, ui::AuditModel::TIME), cell(audit, audit.model()->rowCount() - 1, ui::AuditModel::TIME));
    type_text(find<QLineEdit>("auditPerson"), QStringLiteral("Петр"));
    ASSERT_GE(audit.model()->rowCount(), 1);
    for (int row = 0; row < audit.model()->rowCount(); ++row)
        EXPECT_EQ(cell(audit, row, ui::AuditModel::PERSON), QStringLiteral("Петрова"));

    // A second visit of an up-to-date handle writes nothing.
    const std::size_t writes = writes_to(shop);
    sync();
    EXPECT_EQ(writes_to(shop), writes);
    EXPECT_TRUE(window->site_state().status.find("записывать нечего") != std::string::npos)
        << window->site_state().status;

    // A change of the roster shows as changes waiting at its doors.
    window->dispatch_site(site::SetAccess{"Петрова", std::string("Цех"), true});
    EXPECT_EQ(door_state("Цех"), site::DoorStatus::State::ChangesWaiting);
    EXPECT_EQ(door_state("Склад"), site::DoorStatus::State::UpToDate);
}

TEST_F(SiteTabTest, ACancelledQuestionWritesNothing) {
    // Entry 7 holds a card the site never put there.
    sim::HandleSim& handle = start_door("Склад", handle_memory({{7, "0badc0de", "9999"}}, 2));
    open_with_site();
    window->dispatch_site(site::AddDoor{"Склад", ""});
    window->dispatch_site(site::AddPerson{{0, "Иванов", "04a1b2", "1111", "", false, {"Склад"}}});
    choose_port(handle.port_path());
    handle.clear_commands();

    // The drift: "Отмена".
    drift_answer = site::DriftChoice::Cancel;
    sync();
    ASSERT_EQ(drift_questions.size(), 1u);
    EXPECT_TRUE(drift_questions[0].contains(QStringLiteral("запись 7")));
    EXPECT_TRUE(drift_questions[0].contains(QStringLiteral("0badc0de")));
    EXPECT_EQ(writes_to(handle), 0u);
    EXPECT_TRUE(window->site_state().status.find("ничего не записано") != std::string::npos)
        << window->site_state().status;
    EXPECT_EQ(entry_of(handle.memory(), 7), std::make_pair(std::string("0badc0de"), std::string("9999")));

    // Adopted, the card becomes a person of the site with access to the
    // door, named in Russian.
    drift_answer = site::DriftChoice::Adopt;
    sync();
    EXPECT_EQ(door_state("Склад"), site::DoorStatus::State::UpToDate);
    EXPECT_EQ(page()->people_model().rowCount(), 2);
    EXPECT_EQ(entry_of(handle.memory(), 7), std::make_pair(std::string("0badc0de"), std::string("9999")));
    ASSERT_TRUE(window->site_state().site->person("Склад, запись 7"));

    // Revoked, the question before the write that erases the card: "Отмена".
    window->dispatch_site(site::SetAccess{"Склад, запись 7", std::string("Склад"), false});
    confirm_writes = false;
    notices.clear();
    handle.clear_commands();
    sync();
    bool asked = false;
    for (const auto& n : notices) asked |= n.question;
    EXPECT_TRUE(asked);
    EXPECT_EQ(writes_to(handle), 0u);
    EXPECT_EQ(entry_of(handle.memory(), 7), std::make_pair(std::string("0badc0de"), std::string("9999")));
    EXPECT_NE(door_state("Склад"), site::DoorStatus::State::UpToDate);

    // "Стереть" is the consent to erase a user the site did not put there:
    // no second question, and the summary names the entry.
    window->dispatch_site(site::SetAccess{"Склад, запись 7", std::string("Склад"), true});
    MemoryImage memory = handle.memory();
    apply_user_edit(memory, 8, UserField::Card, "0badf00d");
    handle.set_memory(memory);
    drift_answer = site::DriftChoice::Erase;
    notices.clear();
    sync();
    ASSERT_EQ(drift_questions.size(), 3u);
    asked = false;
    for (const auto& n : notices) asked |= n.question;
    EXPECT_FALSE(asked);
    EXPECT_EQ(entry_of(handle.memory(), 9), std::make_pair(std::string(), std::string()));
    EXPECT_NE(window->site_state().last_summary.find("запись 9 (карта 0badf00d)"), std::string::npos)
        << window->site_state().last_summary;
}

TEST_F(SiteTabTest, TheVisitsQuestionsNameTheDoorAndItsWordsFollowWhatHappened) {
    // Entry 1: Иванов as the site has him; entry 7: a card the site never put
    // there; entry 9: bytes that do not decode.
    MemoryImage memory = handle_memory({{1, "04a1b2", "1111"}, {7, "0badc0de", "9999"}}, 2);
    const Bytes garbled{0x04, 0xa1, 0, 0, 0, 0, 0, 0, 0, 0, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a};
    std::copy(garbled.begin(), garbled.end(), memory.begin() + static_cast<std::ptrdiff_t>(user_entry_offset(8)));
    sim::HandleSim& handle = start_door("Склад", memory);
    open_with_site();
    window->dispatch_site(site::AddDoor{"Склад", ""});
    window->dispatch_site(site::AddPerson{{0, "Иванов", "04a1b2", "1111", "", false, {"Склад"}}});
    choose_port(handle.port_path());
    handle.clear_commands();
    auto& doors = *find<QTableView>("doorsTable");
    const int drift_column = 4;

    // "Отмена" at the drift: the question named the door and the bytes of
    // the entry that does not decode; the status says why nothing was
    // written; the users stay counted as foreign.
    drift_answer = site::DriftChoice::Cancel;
    sync();
    ASSERT_EQ(drift_questions.size(), 1u);
    EXPECT_TRUE(drift_questions[0].contains(QStringLiteral("Дверь «Склад»"))) << drift_questions[0].toStdString();
    EXPECT_TRUE(drift_questions[0].contains(QString::fromStdString("запись 9: не читается: " + hex_lower(garbled))))
        << drift_questions[0].toStdString();
    EXPECT_EQ(writes_to(handle), 0u);
    std::string status = window->site_state().status;
    EXPECT_NE(status.find("отменено (пользователи в ручке, которых объект туда не записывал, не приняты и не стёрты (1)), "
                          "в ручку ничего не записано"),
              std::string::npos)
        << status;
    EXPECT_NE(cell(doors, 0, drift_column), QStringLiteral("нет"));

    // Adopted: the entry that does not decode is left as it is and the
    // summary says so; nothing foreign is counted any more.
    drift_answer = site::DriftChoice::Adopt;
    sync();
    std::string summary = window->site_state().last_summary;
    EXPECT_NE(summary.find("запись 9 (не читается: " + hex_lower(garbled) + ") оставлена как есть"), std::string::npos)
        << summary;
    EXPECT_EQ(cell(doors, 0, drift_column), QStringLiteral("нет"));

    // Иванов's PIN changed at the keypad: adopting asks whose stands;
    // "Отмена" writes nothing and says so.
    MemoryImage changed = handle.memory();
    apply_user_edit(changed, 0, UserField::Pin, "4321");
    handle.set_memory(changed);
    handle.clear_commands();
    changed_answer = site::ChangedChoice::Cancel;
    sync();
    ASSERT_EQ(changed_questions.size(), 1u);
    EXPECT_TRUE(changed_questions[0].contains(QStringLiteral("Дверь «Склад»"))) << changed_questions[0].toStdString();
    EXPECT_TRUE(changed_questions[0].contains(QStringLiteral("запись 1: «Иванов»"))) << changed_questions[0].toStdString();
    EXPECT_FALSE(changed_questions[0].contains(QStringLiteral("4321"))) << "PINs are not shown";
    EXPECT_EQ(writes_to(handle), 0u);
    status = window->site_state().status;
    EXPECT_NE(status.find("не выбрано, чей PIN оставить"), std::string::npos) << status;
    EXPECT_EQ(entry_of(handle.memory(), 1), std::make_pair(std::string("04a1b2"), std::string("4321")));

    // The site's PIN stands: written back.
    changed_answer = site::ChangedChoice::Site;
    sync();
    EXPECT_EQ(changed_questions.size(), 2u);
    EXPECT_EQ(entry_of(handle.memory(), 1), std::make_pair(std::string("04a1b2"), std::string("1111")));
    EXPECT_EQ(window->site_state().site->person("Иванов")->pin, "1111");
    EXPECT_EQ(door_state("Склад"), site::DoorStatus::State::UpToDate);
}

TEST_F(SiteTabTest, ASyncThatLosesTheHandleIsHeadedWithItsCauseAndTheMarkFollows) {
    sim::HandleSim& handle = start_door("Склад", handle_memory({}, 2));
    open_with_site();
    window->dispatch_site(site::AddDoor{"Склад", ""});
    choose_port(handle.port_path());
    sim::SimOptions silent;
    silent.faults.silent = true;
    handle.set_faults(silent.faults);
    notices.clear();
    sync();
    const auto seen = warnings();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, QStringLiteral("Нет связи с ручкой"));
    EXPECT_TRUE(seen[0].details.contains(QStringLiteral("не отвечает"))) << seen[0].details.toStdString();
    const std::string& status = window->site_state().status;
    EXPECT_EQ(status.rfind("Ручка не отвечает на " + handle.port_path(), 0), 0u) << status;
    EXPECT_EQ(find<ui::ConnectionMark>("connectionMark")->text(), QStringLiteral("Нет ручки"));
    EXPECT_FALSE(state().handle_found);
}

TEST_F(SiteTabTest, AVisitWaitingForTheSiteFileSaysSoAndEndsOnceItIsLetGo) {
    // Another program takes the site file while the handle is written
    // (shared with the simulator, which may outlive this test's body).
    const auto other = std::make_shared<std::optional<site::Database>>();
    const auto take = std::make_shared<std::atomic<bool>>(false);
    sim::SimOptions options;
    options.memory = handle_memory({}, 2);
    options.custom_text = text_bytes("Склад");
    options.on_command = [other, take](const Bytes& command) {
        if (!command.empty() && command[0] == OP_WRITE && take->exchange(false)) {
            EXPECT_TRUE((*other)->exec("BEGIN EXCLUSIVE"));
        }
    };
    sim::HandleSim& handle = start_sim(std::move(options));
    ports->push_back(handle.port_path());
    open_with_site();
    window->dispatch_site(site::AddDoor{"Склад", ""});
    window->dispatch_site(site::AddPerson{{0, "Иванов", "04a1b2", "1111", "", false, {"Склад"}}});
    choose_port(handle.port_path());
    auto opened = site::Database::open(window->site_state().path, site::Database::Mode::OpenExisting, 0);
    ASSERT_TRUE(opened);
    other->emplace(std::move(*opened));
    *take = true;
    // Let go once the window says it waits.
    std::string waiting;
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const std::string& status = window->site_state().status;
        if (waiting.empty() && status.find(site::STATUS_WAITING_FOR_SITE) != std::string::npos) {
            waiting = status;
            EXPECT_TRUE((*other)->exec("COMMIT"));
        }
    });
    watch.start();
    sync();
    watch.stop();
    EXPECT_FALSE(waiting.empty()) << "the window did not say it waits for the site file";
    EXPECT_EQ(door_state("Склад"), site::DoorStatus::State::UpToDate);
    EXPECT_FALSE(window->site_state().last_summary.empty());
    EXPECT_EQ(window->site_state().last_summary.find("не принял"), std::string::npos) << window->site_state().last_summary;
}

TEST_F(SiteTabTest, AtTheDefaultSizeEveryHeadingHintAndColumnIsSeenWhole) {
    const std::string long_port = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    ports->push_back(long_port);
    open_with_site();
    ASSERT_EQ(window->size(), QSize(1024, 768));
    QApplication::processEvents();

    // The headings of the empty doors table are whole.
    auto& doors = *find<QTableView>("doorsTable");
    ASSERT_EQ(doors.model()->rowCount(), 0);
    QHeaderView& header = *doors.horizontalHeader();
    for (int column = 0; column + 1 < doors.model()->columnCount(); ++column) {
        const QString heading = doors.model()->headerData(column, Qt::Horizontal).toString();
        EXPECT_GE(header.sectionSize(column), header.fontMetrics().horizontalAdvance(heading)) << heading.toStdString();
    }
    // A door with a long name and waiting changes: "Итог" stays in view.
    const std::string name(120, 'X');
    window->dispatch_site(site::AddDoor{name, "Склад"});
    window->dispatch_site(site::AddPerson{{0, "Иванов", "04a1b2", "1111", "", true, {}}});
    QApplication::processEvents();
    ASSERT_EQ(doors.model()->rowCount(), 1);
    const int summary = doors.model()->columnCount() - 1;
    EXPECT_EQ(doors.model()->headerData(summary, Qt::Horizontal).toString(), QStringLiteral("Итог"));
    std::string widths;
    for (int column = 0; column < doors.model()->columnCount(); ++column)
        widths += std::to_string(header.sectionSize(column)) + " ";
    EXPECT_LE(header.sectionViewportPosition(summary) + 80, doors.viewport()->width()) << widths;
    EXPECT_EQ(doors.model()->index(0, 0).data(Qt::ToolTipRole).toString().toStdString(), name);

    // The dates' hints of the audit are whole.
    find<QTabWidget>("siteSections")->setCurrentIndex(2);
    QApplication::processEvents();
    for (const char* edit_name : {"auditSince", "auditUntil"}) {
        auto* edit = find<QLineEdit>(edit_name);
        EXPECT_GE(edit->width(), edit->fontMetrics().horizontalAdvance(edit->placeholderText()) + 8) << edit_name;
    }

    // A long port name is cut in its middle with "…", and read whole in its tip.
    window->dispatch(app::SerialChoice{long_port});
    ASSERT_TRUE(wait_for_link());
    auto* port_list = find<ui::PortChoice>("portList");
    EXPECT_EQ(port_list->currentText().toStdString(), long_port);
    EXPECT_TRUE(port_list->shown_text().contains(QChar(0x2026))) << port_list->shown_text().toStdString();
    EXPECT_TRUE(port_list->shown_text().startsWith(QStringLiteral("/dev/")));
    EXPECT_EQ(port_list->toolTip().toStdString(), long_port);

    // A wait box with a long text wraps it within the window.
    ui::WaitBox box(QStringLiteral("Запись"), QString(400, QLatin1Char('x')).replace(QStringLiteral("xxxxxxx"),
                                                                                   QStringLiteral("слово ")),
                    window.get());
    box.show();
    QApplication::processEvents();
    EXPECT_LE(box.frameGeometry().width(), std::min(window->width(), 600));
    box.finish();
}

TEST_F(SiteTabTest, AnUnknownHandleIsEnrolledAsTheDoorChosen) {
    sim::HandleSim& handle = start_door("KP-2 новая", handle_memory({}, 1));
    open_with_site();
    window->dispatch_site(site::AddDoor{"Склад", ""});
    window->dispatch_site(site::AddDoor{"Офис", ""});
    choose_port(handle.port_path());

    // Asked which door; cancelled, nothing is written.
    handle.clear_commands();
    sync();
    ASSERT_EQ(door_questions.size(), 1u);
    EXPECT_EQ(door_questions[0], (QStringList{QStringLiteral("Офис"), QStringLiteral("Склад")}));
    // Its long question wraps within the window.
    EXPECT_LE(door_question_widths[0], window->width());
    EXPECT_EQ(writes_to(handle), 0u);

    door_answer = QStringLiteral("Офис");
    sync();
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return !window->site_state().visiting && !app::link_taken(state()); }, 120000));
    EXPECT_EQ(door_state("Офис"), site::DoorStatus::State::UpToDate);
    EXPECT_EQ(door_state("Склад"), site::DoorStatus::State::NeverVisited);
}

TEST_F(SiteTabTest, AnotherDoorsHandleServesADoorOnlyWhenTheQuestionSaysSo) {
    sim::HandleSim& store = start_door("Склад", handle_memory({{1, "04a1b2", "1111"}}, 5));
    open_with_site();
    window->dispatch_site(site::AddDoor{"Склад", ""});
    window->dispatch_site(site::AddDoor{"Цех", ""});
    window->dispatch_site(site::AddPerson{{0, "Иванов", "04a1b2", "1111", "", true, {}}});
    choose_port(store.port_path());
    sync();
    ASSERT_EQ(door_state("Склад"), site::DoorStatus::State::UpToDate);

    // Склад's handle, its text now Цех's: its journal tells whose it is.
    sim::HandleSim& moved = start_door("Цех", store.memory());
    choose_port(moved.port_path());
    moved.clear_commands();
    sync();
    ASSERT_EQ(move_questions.size(), 1u);
    EXPECT_TRUE(move_questions[0].contains(QStringLiteral("Это ручка двери «Склад»"))) << move_questions[0].toStdString();
    EXPECT_TRUE(move_questions[0].contains(QStringLiteral("на дверь «Цех»"))) << move_questions[0].toStdString();
    EXPECT_EQ(writes_to(moved), 0u);
    EXPECT_NE(window->site_state().status.find("отменено"), std::string::npos) << window->site_state().status;
    EXPECT_EQ(door_state("Цех"), site::DoorStatus::State::NeverVisited);

    move_answer = true;
    sync();
    EXPECT_EQ(move_questions.size(), 2u);
    EXPECT_EQ(door_state("Цех"), site::DoorStatus::State::UpToDate);
    const std::string& status = window->site_state().status;
    EXPECT_NE(status.find("ручка перенесена с двери «Склад»"), std::string::npos) << status;
    EXPECT_NE(status.find("новых событий 0"), std::string::npos) << status;
}

TEST_F(SiteTabTest, ASiteFileBroughtUpToDateSaysOnceHowManyDoubledEventsItKeptOnce) {
    const std::string path = folder.file("Старый.kp2site");
    const std::string record = "X'" + hex_lower(sim::journal_record(2025, 8, 1, 9, 0, 0, 6)) + "'";
    make_old_site(path, 2,
                  "INSERT INTO doors (id, name, text) VALUES (1, 'Склад', 'Склад'), (2, 'Цех', 'Цех');"
                  "INSERT INTO visits (id, door_id, started, outcome) VALUES (1, 1, '2025-08-01 12:00:00', 'nothing'), "
                  "(2, 2, '2025-08-02 12:00:00', 'nothing');"
                  "INSERT INTO events (door_id, visit_id, address, record, code) VALUES (1, 1, 4096, " + record +
                      ", 6), (2, 2, 4096, " + record + ", 6);");
    open_window();
    answer_notices();
    click("siteTab");
    platform->answers.push_back(path);
    click("siteOpen");
    ASSERT_TRUE(window->site_state().site);
    EXPECT_NE(window->site_state().status.find("1 событие, записанное дважды (одна ручка под двумя дверями), "
                                               "оставлено по одному разу"),
              std::string::npos)
        << window->site_state().status;
    platform->answers.push_back(path);
    click("siteOpen");
    EXPECT_EQ(window->site_state().status.find("дважды"), std::string::npos) << window->site_state().status;
}

TEST_F(SiteTabTest, TheJournalNamesThePersonWhenASiteKnowsTheHandle) {
    sim::HandleSim& handle = start_door("Склад", handle_memory({{1, "04a1b2", "1111"}}, 4));
    open_window();
    answer_notices();
    ASSERT_TRUE(state().handle_found);
    (void)handle;
    click("memDump");
    ASSERT_TRUE(wait_for_transfer());
    auto* journal = find<QTableView>("journalTable");
    ASSERT_NE(journal, nullptr);
    const auto user_rows = [&] {
        QStringList rows;
        for (int row = 0; row < journal->model()->rowCount(); ++row) {
            const QString text = journal->model()->index(row, 1).data().toString();
            if (text.startsWith(QStringLiteral("Пользователь"))) rows << text;
        }
        return rows;
    };
    ASSERT_EQ(user_rows().size(), 2);
    for (const auto& row : user_rows()) EXPECT_FALSE(row.contains(QStringLiteral("Иванов"))) << row.toStdString();

    click("siteTab");
    platform->answers.push_back(folder.file("Объект.kp2site"));
    click("siteCreate");
    window->dispatch_site(site::AddPerson{{0, "Иванов", "04a1b2", "1111", "", false, {}}});
    click("journalTab");
    // A site that does not know the handle names nobody.
    for (const auto& row : user_rows()) EXPECT_FALSE(row.contains(QStringLiteral("Иванов"))) << row.toStdString();
    window->dispatch_site(site::AddDoor{"Склад", ""});
    click("journalTab");
    ASSERT_EQ(user_rows().size(), 2);
    for (const auto& row : user_rows()) EXPECT_TRUE(row.endsWith(QStringLiteral(" — Иванов"))) << row.toStdString();
}

TEST_F(SiteTabTest, PeopleImportIsAllOrNothingAndTheExportsWriteWhatIsShown) {
    open_with_site();
    window->dispatch_site(site::AddDoor{"Склад", ""});
    // Line 3 names a door the site does not have: nothing is imported.
    const std::string bad = folder.file("bad.csv");
    write_file(bad, std::string("name,uid,pin,doors\r\nИванов,04a1b2,1111,Склад\r\nПетрова,04c3d4,2222,Гараж\r\n"));
    platform->answers.push_back(bad);
    click("peopleImport");
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_TRUE(warnings()[0].text.contains(QStringLiteral("ничего не изменено")));
    EXPECT_TRUE(warnings()[0].details.contains(QStringLiteral("строка 3: в объекте нет двери «Гараж»")))
        << warnings()[0].details.toStdString();
    EXPECT_EQ(page()->people_model().rowCount(), 0);

    // A Russian spreadsheet's save in Windows-1251: its line errors in
    // Russian, and the encoding taken said.
    const std::string cp1251 = folder.file("excel.csv");
    write_file(cp1251, std::string("\xD4\xC8\xCE;\xCA\xE0\xF0\xF2\xE0;PIN;\xC4\xE2\xE5\xF0\xE8\r\n"  // ФИО;Карта;PIN;Двери
                                   "\xC8\xE2\xE0\xED\xEE\xE2;04a1b2;12345678;\xD1\xEA\xEB\xE0\xE4\r\n"));
    platform->answers.push_back(cp1251);
    click("peopleImport");
    ASSERT_EQ(warnings().size(), 2u);
    EXPECT_TRUE(warnings()[1].text.contains(QStringLiteral("Windows-1251"))) << warnings()[1].text.toStdString();
    EXPECT_TRUE(warnings()[1].details.contains(QStringLiteral("строка 2: PIN: цифр 8 (не больше 6)")))
        << warnings()[1].details.toStdString();
    EXPECT_EQ(page()->people_model().rowCount(), 0);

    const std::string good = folder.file("good.csv");
    write_file(good, std::string("\xEF\xBB\xBFname;uid;pin;doors\r\nИванов;04a1b2;1111;Склад\r\nПетрова;04c3d4;2222;*\r\n"));
    platform->answers.push_back(good);
    click("peopleImport");
    EXPECT_EQ(page()->people_model().rowCount(), 2);
    EXPECT_TRUE(window->site_state().status.find("добавлено 2") != std::string::npos) << window->site_state().status;

    // The people export reads back as the same roster.
    const std::string people = folder.file("people.csv");
    platform->answers.push_back(people);
    click("peopleExport");
    const std::string exported = read_text(people);
    EXPECT_EQ(exported.substr(0, exported.find('\n')), "\xEF\xBB\xBF" "ФИО;Карта;PIN;Двери\r");
    EXPECT_NE(exported.find("Петрова;=\"04c3d4\";=\"2222\";*\r\n"), std::string::npos) << exported;
    platform->answers.push_back(people);
    click("peopleImport");
    EXPECT_TRUE(window->site_state().status.find("без изменений 2") != std::string::npos) << window->site_state().status;

    // The audit's export: its Russian headings (no events yet).
    const std::string audit = folder.file("audit.csv");
    platform->answers.push_back(audit);
    window->dispatch_site(site::ExportAudit{});
    EXPECT_EQ(read_text(audit), "\xEF\xBB\xBF" "Время;Дверь;Событие;Человек;Карта;Запись;Примечание\r\n");

    // "Экспорт в Excel…": a workbook (a zip file) named like one.
    const std::string workbook = folder.file("события.xlsx");
    platform->answers.push_back(workbook);
    click("auditExportXlsx");
    ASSERT_FALSE(platform->dialogs.empty());
    EXPECT_NE(platform->dialogs.back().default_name.find(".xlsx"), std::string::npos);
    EXPECT_EQ(read_text(workbook).substr(0, 2), "PK");
}

TEST_F(SiteTabTest, AVisitStoppedDuringTheWriteOnASlowLineSaysHowFarItCameAndTheNextVisitFinishesIt) {
    // Sixty people to add: twenty writes of three entries each, answered 150 ms late.
    sim::SimOptions slow;
    slow.latency_ms = 150;
    slow.memory = handle_memory({}, 2);
    slow.custom_text = text_bytes("Склад");
    sim::HandleSim& handle = start_sim(std::move(slow));
    ports->push_back(handle.port_path());
    open_with_site();
    window->dispatch_site(site::AddDoor{"Склад", ""});
    for (int i = 0; i < 60; ++i) {
        char uid[16];
        std::snprintf(uid, sizeof uid, "04%04x", i + 1);
        window->dispatch_site(site::AddPerson{{0, "Человек " + std::to_string(i + 1), uid, "", "", true, {}}});
    }
    ASSERT_EQ(page()->people_model().rowCount(), 60);
    choose_port(handle.port_path());
    handle.clear_commands();

    // Stopped from the wait box once the handle has taken two writes.
    click("siteSync");
    ASSERT_TRUE(window->site_state().visiting);
    ASSERT_TRUE(QTest::qWaitFor([&] { return writes_to(handle) >= 2; }, 120000)) << "the writes did not begin";
    ui::WaitBox* box = visible_wait_box();
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(box->stoppable());
    QTest::mouseClick(box->findChild<QPushButton*>(QStringLiteral("stopTransfer")), Qt::LeftButton);
    EXPECT_FALSE(box->stoppable());  // asked once
    ASSERT_TRUE(QTest::qWaitFor([this] { return !window->site_state().visiting && !app::link_taken(state()); },
                                120000));

    // It ended at the next write: the handle holds what it answered, the
    // rest is still to come, and every line says so.
    const std::size_t taken = writes_to(handle);
    EXPECT_LT(taken, 20u);
    EXPECT_EQ(entry_of(handle.memory(), 1).first, "040001");
    EXPECT_EQ(entry_of(handle.memory(), 60), std::make_pair(std::string(), std::string()));
    const std::string& summary = window->site_state().status;
    EXPECT_NE(summary.find("Склад: остановлено во время записи"), std::string::npos) << summary;
    EXPECT_NE(summary.find("Ручка ответила на " + std::to_string(taken) + " из 20 записей"), std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("записано и проверено"), std::string::npos) << summary;
    // What the user can do: sync again ("Загрузка ^" waits for a read).
    EXPECT_NE(summary.find("инхронизируйте ручку ещё раз"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("апишите ещё раз"), std::string::npos) << summary;
    // The window's own status line tells the same, and that its copy of the
    // handle may no longer match it.
    const std::string outdated = summary + ". " + app::STATUS_COPY_OUTDATED;
    EXPECT_EQ(state().status, outdated);
    EXPECT_EQ(find<ui::ElidedLabel>("statusLine")->text().toStdString(), outdated);
    EXPECT_EQ(cell(page()->doors_table(), 0, ui::DoorsModel::STATE), QStringLiteral("последняя синхронизация прервана"));
    EXPECT_TRUE(cell(page()->doors_table(), 0, ui::DoorsModel::LAST_VISIT).endsWith(QStringLiteral("прервано")));
    EXPECT_TRUE(warnings().empty());  // asked for, not a failure

    // What the handle took is not certain: "Загрузка ^" sends nothing until
    // the handle is read again.
    handle.clear_commands();
    click("memUpload");
    ASSERT_TRUE(wait_for_link());
    EXPECT_TRUE(handle.commands().empty());
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0].text, QStringLiteral("Сначала прочитайте ручку («Выгрузка v»)"));
    click("settingsTab");
    EXPECT_EQ(find<QLabel>("settingsDefaults")->text(), QString::fromUtf8(app::STATUS_COPY_OUTDATED));
    click("siteTab");

    // The next visit plans from what the handle holds and finishes the job.
    sync();
    EXPECT_EQ(door_state("Склад"), site::DoorStatus::State::UpToDate);
    EXPECT_NE(window->site_state().status.find("записано и проверено"), std::string::npos)
        << window->site_state().status;
    EXPECT_NE(window->site_state().status.find("новых событий 0"), std::string::npos) << window->site_state().status;
    std::set<std::string> cards;
    for (std::size_t e = 1; e <= 60; ++e) cards.insert(entry_of(handle.memory(), e).first);
    EXPECT_EQ(cards.size(), 60u);
    EXPECT_EQ(cards.count(""), 0u);
    EXPECT_TRUE(drift_questions.empty());
    // A whole visit leaves the copy certain again: it holds the 60 people,
    // and an upload finds nothing to write.
    EXPECT_FALSE(state().copy_outdated);
    EXPECT_EQ(entry_of(state().image, 60), entry_of(handle.memory(), 60));
    handle.clear_commands();
    click("memUpload");
    ASSERT_TRUE(wait_for_transfer());
    EXPECT_EQ(writes_to(handle), 0u);
    EXPECT_EQ(state().status, app::STATUS_NO_CHANGES);
}

TEST_F(SiteTabTest, AfterASyncTheWindowsCopyIsTheHandlesAndAnUploadDoesNotBringARevokedCardBack) {
    // Иванов at entry 1 (the journal's "Пользователь 1"), Петрова at 2.
    sim::HandleSim& handle =
        start_door("Склад", handle_memory({{1, "04a1b2", "1111"}, {2, "04c3d4", "2222"}}, 4));
    open_with_site();
    window->dispatch_site(site::AddDoor{"Склад", ""});
    window->dispatch_site(site::AddPerson{{0, "Иванов", "04a1b2", "1111", "", false, {"Склад"}}});
    window->dispatch_site(site::AddPerson{{0, "Петрова", "04c3d4", "2222", "", false, {"Склад"}}});
    choose_port(handle.port_path());
    sync();
    ASSERT_EQ(door_state("Склад"), site::DoorStatus::State::UpToDate);

    // The handle read on the users tab; the journal names Иванов.
    click("cardsTab");
    click("memDump");
    ASSERT_TRUE(wait_for_transfer());
    EXPECT_EQ(stored("uid", 0), QStringLiteral("04a1b2"));
    auto* journal = find<QTableView>("journalTable");
    const auto named = [&] {
        QStringList rows;
        for (int row = 0; row < journal->model()->rowCount(); ++row) {
            const QString text = journal->model()->index(row, 1).data().toString();
            if (text.endsWith(QStringLiteral(" — Иванов"))) rows << text;
        }
        return rows;
    };
    click("journalTab");
    const QStringList named_before = named();
    ASSERT_EQ(named_before.size(), 2);

    // Иванов loses the door; the sync erases his entry.
    window->dispatch_site(site::SetAccess{"Иванов", std::string("Склад"), false});
    click("siteTab");
    sync();
    ASSERT_EQ(entry_of(handle.memory(), 1), std::make_pair(std::string(), std::string()));
    EXPECT_TRUE(warnings().empty());

    // The window's copy holds what the handle holds: the users tab shows
    // entry 1 empty, nothing counts as unsaved, the journal is as it was.
    click("cardsTab");
    EXPECT_EQ(stored("uid", 0), QString());
    EXPECT_EQ(stored("uid", 1), QStringLiteral("04c3d4"));
    EXPECT_EQ(entry_of(state().image, 1), entry_of(handle.memory(), 1));
    EXPECT_FALSE(app::has_unsaved_changes(state()));
    EXPECT_FALSE(state().copy_outdated);
    click("journalTab");
    EXPECT_EQ(named(), named_before);

    // "Загрузка ^" finds nothing to write: the revoked card stays off the handle.
    handle.clear_commands();
    click("memUpload");
    ASSERT_TRUE(wait_for_transfer());
    EXPECT_EQ(writes_to(handle), 0u);
    EXPECT_EQ(state().status, app::STATUS_NO_CHANGES);
    EXPECT_EQ(entry_of(handle.memory(), 1), std::make_pair(std::string(), std::string()));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(SiteTabTest, ASyncOverChangesNotWrittenAsksAndCancelWritesNothing) {
    sim::HandleSim& handle = start_door("Склад", handle_memory({{1, "04a1b2", "1111"}}, 1));
    open_with_site();
    window->dispatch_site(site::AddDoor{"Склад", ""});
    window->dispatch_site(site::AddPerson{{0, "Иванов", "04a1b2", "1111", "", false, {"Склад"}}});
    choose_port(handle.port_path());
    click("memDump");
    ASSERT_TRUE(wait_for_transfer());
    // An edit in the window, and a person waiting for the door in the site.
    window->dispatch(app::UserEdited{1, UserField::Pin, "9753"});
    ASSERT_TRUE(app::has_unsaved_changes(state()));
    window->dispatch_site(site::AddPerson{{0, "Петрова", "04c3d4", "2222", "", false, {"Склад"}}});
    QStringList buttons;
    on_notice = [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            for (QAbstractButton* b : box->buttons()) buttons << b->text();
    };
    handle.clear_commands();

    // "Отмена": no visit, nothing written, the edit kept.
    unsaved_answer = app::Platform::UnsavedAnswer::Cancel;
    sync();
    ASSERT_EQ(unsaved_questions.size(), 1u);
    EXPECT_EQ(unsaved_questions[0], QString::fromUtf8(site::UNSAVED_BEFORE_SYNC));
    buttons.sort();
    QStringList offered{QString::fromUtf8(app::UNSAVED_DISCARD_EDITS), QString::fromUtf8(app::UNSAVED_CANCEL)};
    offered.sort();
    EXPECT_EQ(buttons, offered);  // no "Сохранить в ручку": the door is the site's
    EXPECT_TRUE(handle.commands().empty());
    EXPECT_EQ(entry_of(state().image, 2).second, "9753");
    EXPECT_EQ(window->site_state().status, site::SYNC_KEPT_EDITS);
    EXPECT_EQ(door_state("Склад"), site::DoorStatus::State::NeverVisited);

    // "Отбросить правки": the visit writes the site's roster, and the copy
    // takes what the handle then holds.
    unsaved_answer = app::Platform::UnsavedAnswer::Discard;
    sync();
    EXPECT_EQ(unsaved_questions.size(), 2u);
    EXPECT_EQ(door_state("Склад"), site::DoorStatus::State::UpToDate);
    EXPECT_EQ(entry_of(handle.memory(), 2), std::make_pair(std::string("04c3d4"), std::string("2222")));
    EXPECT_EQ(entry_of(state().image, 2), entry_of(handle.memory(), 2));
    EXPECT_FALSE(app::has_unsaved_changes(state()));

    // Nothing unsaved: the next sync asks nothing.
    sync();
    EXPECT_EQ(unsaved_questions.size(), 2u);
}

TEST_F(SiteTabTest, SiteDefaultsAndUserNumbersAreSetInTheWindowAndTheDoorsTakingThemWait) {
    sim::HandleSim& store = start_door("Склад", handle_memory({}, 1));
    sim::HandleSim& office = start_door("Офис", handle_memory({}, 1, 1));
    open_with_site();
    window->dispatch_site(site::AddDoor{"Склад", ""});
    window->dispatch_site(site::AddDoor{"Офис", ""});
    // The office keeps an access mode and an administrator PIN of its own.
    site::DoorChange own;
    own.codes[HandleSettings::ACCESS_MODE] = std::optional<std::uint8_t>(0);
    own.admin_pin = std::optional<std::string>("111111");
    window->dispatch_site(site::EditDoor{"Офис", own});
    for (auto* sim : {&store, &office}) {
        choose_port(sim->port_path());
        sync();
    }
    ASSERT_EQ(door_state("Склад"), site::DoorStatus::State::UpToDate);
    ASSERT_EQ(door_state("Офис"), site::DoorStatus::State::UpToDate);

    // "Параметры объекта…": access by PIN and card, another administrator
    // PIN, user numbers from 0.
    QTimer::singleShot(0, [this] {
        auto* dialog = QApplication::activeModalWidget();
        ASSERT_NE(dialog, nullptr);
        ASSERT_EQ(dialog->objectName(), QStringLiteral("siteSettingsDialog"));
        auto* access = dialog->findChild<QComboBox*>(QStringLiteral("siteSetting3"));
        EXPECT_EQ(access->currentText().toStdString(), site::AS_ON_HANDLE);
        access->setCurrentIndex(access->findText(QStringLiteral("PIN и UID")));
        type_text(dialog->findChild<QLineEdit*>(QStringLiteral("siteAdminPin")), QStringLiteral("654321"));
        auto* numbers = dialog->findChild<QComboBox*>(QStringLiteral("siteUserNumbersFrom"));
        numbers->setCurrentIndex(numbers->findData(0));
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("dialogOk")), Qt::LeftButton);
    });
    click("siteSettings");
    EXPECT_EQ(window->site_state().defaults.codes[HandleSettings::ACCESS_MODE], std::optional<std::uint8_t>(3));
    EXPECT_EQ(window->site_state().defaults.admin_pin, std::optional<std::string>("654321"));
    EXPECT_EQ(window->site_state().user_numbers_from, 0);
    auto stored_from = window->site_state().site->user_numbers_from();
    ASSERT_TRUE(stored_from);
    EXPECT_EQ(*stored_from, 0);
    // The door that takes the defaults waits for them; the one with its own does not.
    EXPECT_EQ(door_state("Склад"), site::DoorStatus::State::ChangesWaiting);
    EXPECT_EQ(door_state("Офис"), site::DoorStatus::State::UpToDate);
    EXPECT_TRUE(cell(page()->doors_table(), 1, ui::DoorsModel::STATE).contains(QStringLiteral("настройки")))
        << cell(page()->doors_table(), 1, ui::DoorsModel::STATE).toStdString();

    // A door's dialog names the site's value beside "как у объекта".
    page()->doors_table().setCurrentIndex(page()->doors_model().index(1, 0));
    QTimer::singleShot(0, [] {
        auto* dialog = QApplication::activeModalWidget();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->findChild<QComboBox*>(QStringLiteral("doorSetting3"))->currentText(),
                  QStringLiteral("как у объекта (PIN и UID)"));
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("dialogCancel")), Qt::LeftButton);
    });
    click("doorEdit");

    // The visit writes them (the new administrator PIN asked first).
    choose_port(store.port_path());
    sync();
    EXPECT_EQ(door_state("Склад"), site::DoorStatus::State::UpToDate);
    EXPECT_EQ(store.memory()[HandleSettings::ACCESS_MODE], 3);
    EXPECT_EQ(admin_pin_text(store.memory()), "654321");
    EXPECT_EQ(admin_pin_text(office.memory()), "111111");
}

TEST_F(SiteTabTest, ARefusedEditOfAPersonKeepsTheFormOpenNamingTheFieldAndChangesNothing) {
    open_with_site();
    window->dispatch_site(site::AddDoor{"Склад", ""});
    window->dispatch_site(site::AddDoor{"Офис", ""});
    window->dispatch_site(site::AddPerson{{0, "Иванов", "04a1b2", "1111", "", false, {"Склад"}}});
    window->dispatch_site(site::AddPerson{{0, "Петров", "0a0b", "", "", false, {}}});
    click("siteTab");
    find<QTabWidget>("siteSections")->setCurrentIndex(1);

    // Иванов's form: the values typed, then "OK"; `then` runs with the form
    // once "OK" was pressed, while it may still be open.
    struct Seen {
        bool open = false;
        QString problem;
        QString focused;
        QString uid;
    };
    const auto edit = [this](const QString& name, const QString& uid, const QString& pin, const QString& door_on,
                             const QString& door_off, bool cancel_after) {
        Seen seen;
        page()->people_table().setCurrentIndex(page()->people_model().index(0, 0));
        QTimer::singleShot(0, [&, this] {
            auto* dialog = qobject_cast<ui::PersonDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            if (!name.isEmpty()) dialog->findChild<QLineEdit*>(QStringLiteral("personName"))->setText(name);
            if (!uid.isEmpty()) dialog->findChild<QLineEdit*>(QStringLiteral("personUid"))->setText(uid);
            if (!pin.isEmpty()) dialog->findChild<QLineEdit*>(QStringLiteral("personPin"))->setText(pin);
            auto* doors = dialog->findChild<QListWidget*>(QStringLiteral("personDoors"));
            for (int i = 0; i < doors->count(); ++i) {
                if (doors->item(i)->text() == door_on) doors->item(i)->setCheckState(Qt::Checked);
                if (doors->item(i)->text() == door_off) doors->item(i)->setCheckState(Qt::Unchecked);
            }
            QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("dialogOk")), Qt::LeftButton);
            seen.open = dialog->isVisible();
            seen.problem = dialog->problem();
            seen.focused = dialog->focusWidget() ? dialog->focusWidget()->objectName() : QString();
            seen.uid = dialog->findChild<QLineEdit*>(QStringLiteral("personUid"))->text();
            if (seen.open && cancel_after)
                QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("dialogCancel")), Qt::LeftButton);
        });
        click("personEdit");
        return seen;
    };
    const auto unchanged = [this] {
        auto ivanov = window->site_state().site->person("Иванов");
        ASSERT_TRUE(ivanov);
        EXPECT_EQ(ivanov->uid, "04a1b2");
        EXPECT_EQ(ivanov->pin, "1111");
        EXPECT_EQ(ivanov->doors, std::vector<std::string>{"Склад"});
        EXPECT_EQ(door_state("Офис"), site::DoorStatus::State::NeverVisited);
    };

    // Петров's card, and the office instead of the store: refused, the form
    // stays open on the card with what was typed, and "Отмена" changes nothing.
    const Seen taken = edit({}, QStringLiteral("0a0b"), {}, QStringLiteral("Офис"), QStringLiteral("Склад"), true);
    EXPECT_TRUE(taken.open);
    EXPECT_EQ(taken.problem, QStringLiteral("Карта: эту карту уже носит «Петров»"));
    EXPECT_EQ(taken.focused, QStringLiteral("personUid"));
    EXPECT_EQ(taken.uid, QStringLiteral("0a0b"));
    EXPECT_TRUE(warnings().empty()) << "the form names it; no box over it";
    unchanged();

    // Each field the site refuses is named.
    const struct {
        const char* what;
        QString name, uid, pin;
        QString caption;
        QString focused;
    } refused[] = {
        {"a name taken", QStringLiteral("Петров"), {}, {}, QStringLiteral("Имя: "), QStringLiteral("personName")},
        {"a card of odd digits", {}, QStringLiteral("abc"), {}, QStringLiteral("Карта: "), QStringLiteral("personUid")},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        const Seen seen = edit(r.name, r.uid, r.pin, {}, {}, true);
        EXPECT_TRUE(seen.open);
        EXPECT_TRUE(seen.problem.startsWith(r.caption)) << seen.problem.toStdString();
        EXPECT_EQ(seen.focused, r.focused);
        unchanged();
    }

    // A good edit closes the form: the new name and the doors together.
    const Seen good = edit(QStringLiteral("Иванов И."), {}, {}, QStringLiteral("Офис"), QStringLiteral("Склад"), true);
    EXPECT_FALSE(good.open);
    EXPECT_TRUE(good.problem.isEmpty());
    auto renamed = window->site_state().site->person("Иванов И.");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->doors, std::vector<std::string>{"Офис"});
    EXPECT_NE(window->site_state().status.find("Иванов И."), std::string::npos) << window->site_state().status;
    EXPECT_TRUE(warnings().empty());
}

// What the site holds but its visits: doors with their texts, people with
// their cards, PINs and doors, the entries put on the handles, the events.
std::string site_contents(const std::string& path) {
    auto site = site::Site::open(path);
    if (!site) return "not opened: " + site.error().detail;
    auto doors = site->doors();
    auto people = site->people();
    if (!doors || !people) return "not read";
    std::string out;
    for (const auto& d : *doors) out += "door " + d.name + "|" + d.text + "\n";
    for (const auto& p : *people) {
        out += "person " + p.name + "|" + p.uid + "|" + p.pin + "|" + (p.all_doors ? "*" : "");
        for (const auto& d : p.doors) out += "|" + d;
        out += "\n";
    }
    for (const char* table : {"entries", "events"}) {
        auto stmt = site->db().prepare(std::string("SELECT count(*) FROM ") + table);
        if (!stmt) return out + "cannot count " + table;
        auto row = stmt->step();
        if (!row || !*row) return out + "cannot count " + table;
        out += std::string(table) + " " + std::to_string(stmt->integer(0)) + "\n";
    }
    return out;
}

TEST_F(SiteTabTest, TheDriftQuestionOf155UsersScrollsWithItsAnswersInViewAndItsCancelChangesNothing) {
    // A door configured by hand: 155 users the site never put there.
    std::vector<HandleUser> users;
    for (std::size_t i = 1; i <= 155; ++i) {
        char uid[16];
        std::snprintf(uid, sizeof uid, "04%04zx", i);
        users.push_back({i, uid, ""});
    }
    sim::HandleSim& handle = start_door("Склад", handle_memory(users, 0));
    open_with_site();
    window->dispatch_site(site::AddDoor{"Склад", ""});
    window->dispatch_site(site::AddPerson{{0, "Иванов", "0a0b0c", "1111", "", false, {"Склад"}}});
    choose_port(handle.port_path());
    click("memDump");
    ASSERT_TRUE(wait_for_transfer());
    const MemoryImage copy_before = state().image;
    const std::string site_before = site_contents(window->site_state().path);
    handle.clear_commands();

    bool seen = false;
    on_drift_dialog = [&](ui::DriftDialog* dialog) {
        seen = true;
        const QRect screen = dialog->screen()->availableGeometry();
        EXPECT_LE(dialog->frameGeometry().height(), screen.height());
        auto* list = dialog->findChild<QListWidget*>(QStringLiteral("driftList"));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->count(), 155);
        EXPECT_TRUE(list->verticalScrollBar()->isVisible()) << "the list does not scroll";
        for (const char* name : {"driftAdopt", "driftErase", "driftCancel"}) {
            auto* button = dialog->findChild<QPushButton*>(QString::fromUtf8(name));
            ASSERT_NE(button, nullptr) << name;
            EXPECT_TRUE(button->isVisible()) << name;
            EXPECT_TRUE(dialog->rect().contains(QRect(button->mapTo(dialog, QPoint(0, 0)), button->size()))) << name;
        }
        EXPECT_TRUE(dialog->findChild<QPushButton*>(QStringLiteral("driftCancel"))->isDefault())
            << "Enter would not cancel";
    };
    drift_answer = site::DriftChoice::Cancel;
    sync();
    ASSERT_TRUE(seen);
    ASSERT_EQ(drift_questions.size(), 1u);
    EXPECT_TRUE(drift_questions[0].contains(QStringLiteral("запись 155: карта 04009b")));

    // Cancelled, not failed; nothing written, the site and the copy as they were.
    EXPECT_EQ(writes_to(handle), 0u);
    EXPECT_NE(window->site_state().status.find("отменено"), std::string::npos) << window->site_state().status;
    EXPECT_NE(window->site_state().status.find("события остались в ручке"), std::string::npos)
        << window->site_state().status;
    // The door was never synced: it says so, and nothing failed.
    for (const auto& d : window->site_state().doors)
        if (d.name == "Склад") {
            EXPECT_EQ(site::door_state_word(d), "ещё не синхронизирована");
        }
    EXPECT_TRUE(warnings().empty());
    EXPECT_EQ(site_contents(window->site_state().path), site_before);
    EXPECT_EQ(state().image, copy_before);
    EXPECT_FALSE(app::has_unsaved_changes(state()));
}

TEST_F(SiteTabTest, TheAuditsExportSaysItsNotesInRussianAsTheTableDoes) {
    // "Пользователь 1" at an entry that holds a card the site does not know.
    sim::HandleSim& handle = start_door("Склад", handle_memory({{1, "0badc0de", "9999"}}, 1));
    open_with_site();
    window->dispatch_site(site::AddDoor{"Склад", ""});
    choose_port(handle.port_path());
    // Collected at the visit that erases the card (a cancelled one collects nothing).
    drift_answer = site::DriftChoice::Erase;
    sync();
    QTableView& audit = page()->audit_table();
    ASSERT_EQ(audit.model()->rowCount(), 1);
    const QString note = cell(audit, 0, ui::AuditModel::NOTE);
    EXPECT_EQ(note, QStringLiteral("карта не в объекте"));

    const std::string csv = folder.file("аудит.csv");
    platform->answers.push_back(csv);
    click("auditExportCsv");
    const std::string text = read_text(csv);
    EXPECT_EQ(text.substr(0, text.find('\n')), "\xEF\xBB\xBF" "Время;Дверь;Событие;Человек;Карта;Запись;Примечание\r");
    EXPECT_NE(text.find(note.toStdString()), std::string::npos) << text;
    EXPECT_EQ(text.find("not in the site"), std::string::npos) << text;
}

TEST_F(SiteTabTest, AnotherSiteOpenedShowsItsOwnDoorsAndPeople) {
    // Two sites read the same number of times, alike but for their names.
    const std::vector<std::array<std::string, 3>> sites = {{"Склад.kp2site", "Ворота", "Иванов"},
                                                           {"Офис.kp2site", "Приёмная", "Петрова"}};
    for (const auto& [file, door, person] : sites) {
        auto created = site::Site::create(folder.file(file));
        ASSERT_TRUE(created);
        ASSERT_TRUE(created->add_door(door, std::nullopt));
        ASSERT_TRUE(created->add_person({0, person, "", "1234", "", true, {}}));
    }
    open_window();
    answer_notices();
    click("siteTab");
    for (const auto& [file, door, person] : sites) {
        platform->answers.push_back(folder.file(file));
        click("siteOpen");
        ASSERT_EQ(page()->doors_model().rowCount(), 1);
        EXPECT_EQ(page()->doors_model().door(0), QString::fromStdString(door));
        ASSERT_EQ(page()->people_model().rowCount(), 1);
        EXPECT_EQ(page()->people_model().person(0), QString::fromStdString(person));
    }
}

TEST_F(SiteTabTest, TheLastSiteIsReopenedAtStart) {
    const std::string path = folder.file("Склад.kp2site");
    {
        auto created = site::Site::create(path);
        ASSERT_TRUE(created);
        ASSERT_TRUE(created->add_door("Ворота", std::nullopt));
    }
    build_window();
    platform->last_site = path;
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([this] { return window->site_state().site != nullptr; }, 10000));
    EXPECT_EQ(window->site_state().name, "Склад");
    click("siteTab");
    EXPECT_EQ(find<ui::ElidedLabel>("sitePath")->text(), QString::fromStdString(path));
    EXPECT_EQ(page()->doors_model().rowCount(), 1);

    // A site file that went away is forgotten without a word.
    build_window();
    platform->last_site = folder.file("нет.kp2site");
    window->show();
    QTest::qWait(50);
    EXPECT_FALSE(window->site_state().site);
    EXPECT_FALSE(platform->last_site);
}

}  // namespace
}  // namespace kp2::test
