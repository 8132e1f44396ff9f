// A first start without a handle: the window offers the demo, starts its
// three handles in the program with one click, says everywhere that it is a
// demo, and offers the demo site whose doors are those handles.

#include <QComboBox>
#include <QPushButton>
#include <QTableView>

#include <set>

#include "core/backups.hpp"
#include "site/site_fixture.hpp"
#include "ui/demo.hpp"
#include "ui/site_models.hpp"
#include "ui/site_page.hpp"
#include "window_fixture.hpp"

namespace kp2::test {
namespace {

// The window as kp2-config builds it: the system's ports (here the test's),
// then the demo handles' once they run.
class DemoOfferTest : public ::testing::Test {
protected:
    void open_window(std::vector<std::string> system_ports) {
        link = std::make_unique<HandleLink>(log, demo.with_demo_ports([system_ports] { return PortList(system_ports); }));
        static const QImage logo = ui::load_logo().value_or(QImage());
        auto scripted = std::make_unique<ScriptedPlatform>();
        platform = scripted.get();
        window = std::make_unique<ui::MainWindow>(*link, logo, std::move(scripted));
        window->set_demo_starter([this] { return demo.start(); });
        window->set_demo_site_maker([this] { return demo.make_site(); });
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_TRUE(wait_for_link()) << "the start-up scan did not end";
        // Nothing here should ask or warn: every box is noted and closed.
        box_watch = std::make_unique<QTimer>();
        box_watch->setInterval(10);
        QObject::connect(box_watch.get(), &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* dialog = qobject_cast<QDialog*>(w);
                if (dialog == nullptr || !dialog->isVisible() || qobject_cast<ui::WaitBox*>(w) != nullptr) continue;
                auto* box = qobject_cast<QMessageBox*>(w);
                boxes.push_back(box ? (box->text() + " " + box->informativeText()).toStdString()
                                    : dialog->objectName().toStdString());
                dialog->reject();
            }
        });
        box_watch->start();
    }
    void TearDown() override {
        box_watch.reset();
        window.reset();
    }

    const app::AppState& state() const { return window->state(); }
    const site::SiteState& site_state() const { return window->site_state(); }
    bool wait_for_link() {
        return QTest::qWaitFor([this] { return !app::link_taken(state()); }, 120000);
    }
    template <class W>
    W* find(const char* name) {
        W* widget = window->findChild<W*>(QString::fromUtf8(name));
        if (widget == nullptr) ADD_FAILURE() << "no widget " << name;
        return widget;
    }
    QString mark() { return find<ui::ConnectionMark>("connectionMark")->text(); }

    void start_demo() {
        QTest::mouseClick(find<QPushButton>("tryDemo"), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([this] { return state().handle_found && !app::link_taken(state()); }, 60000))
            << "the demo handle was not found; status: " << state().status;
        ASSERT_EQ(state().demo_ports.size(), ui::DEMO_DOORS.size());
    }

    void choose_port(const std::string& port) {
        window->dispatch(app::SerialChoice{port});
        ASSERT_TRUE(wait_for_link());
        ASSERT_TRUE(state().handle_found) << port << ": " << state().status;
    }

    void sync() {
        auto* button = find<QPushButton>("siteSync");
        ASSERT_TRUE(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([this] { return !site_state().visiting && !app::link_taken(state()); }, 120000))
            << "the visit did not end";
    }

    site::DoorStatus::State door_state(const std::string& name) {
        for (const auto& d : site_state().doors)
            if (d.name == name) return d.state;
        ADD_FAILURE() << "no door " << name;
        return site::DoorStatus::State::NeverVisited;
    }

    std::ostringstream log;
    // Declared in the order kp2-config keeps them: the demo outlives the
    // link, the link the window.
    ui::DemoOffer demo;
    std::unique_ptr<HandleLink> link;
    ScriptedPlatform* platform = nullptr;
    std::vector<std::string> boxes;
    std::unique_ptr<QTimer> box_watch;
    std::unique_ptr<ui::MainWindow> window;
};

TEST_F(DemoOfferTest, NoHandleOffersTheDemoWhoseThreeHandlesOneClickStartsAndMarksAsADemo) {
    open_window({"/nonexistent/kp2-port-a"});
    auto* offer = find<QPushButton>("tryDemo");
    ASSERT_NE(offer, nullptr);
    EXPECT_TRUE(offer->isVisible());
    EXPECT_TRUE(offer->isEnabled());
    EXPECT_EQ(offer->text(), QStringLiteral("Попробовать без ручки"));
    EXPECT_EQ(mark(), QStringLiteral("Нет ручки"));
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8(app::WINDOW_TITLE));
    EXPECT_FALSE(find<QPushButton>("memDump")->isEnabled());
    // Whole in the window at its smallest size.
    EXPECT_LE(window->minimumSizeHint().width(), 800);
    window->resize(800, 600);
    QApplication::processEvents();
    EXPECT_TRUE(window->rect().contains(QRect(offer->mapTo(window.get(), QPoint(0, 0)), offer->size())));

    start_demo();
    const std::vector<std::string> demo_ports = state().demo_ports;
    const std::string first = demo_ports.front();
    EXPECT_FALSE(offer->isVisible());
    EXPECT_EQ(mark(), QStringLiteral("Демо-ручка"));
    EXPECT_TRUE(window->windowTitle().startsWith(QString::fromUtf8(app::WINDOW_TITLE)));
    EXPECT_TRUE(window->windowTitle().contains(QStringLiteral("ДЕМО"))) << window->windowTitle().toStdString();
    // Each demo port is listed with its door's name beside it.
    auto* ports = find<ui::PortChoice>("portList");
    EXPECT_EQ(ports->currentText(), QString::fromStdString(first) + QStringLiteral(" (Офис)"));
    for (std::size_t i = 0; i < demo_ports.size(); ++i) {
        const int at = ports->findText(QString::fromStdString(demo_ports[i]), Qt::MatchStartsWith);
        ASSERT_GE(at, 0) << demo_ports[i];
        EXPECT_TRUE(ports->itemText(at).endsWith(QStringLiteral("(") + QString::fromUtf8(ui::DEMO_DOORS[i].name) +
                                                 QStringLiteral(")")))
            << ports->itemText(at).toStdString();
    }
    EXPECT_EQ(ports->toolTip(), ports->currentText());
    // Cut to fit, the port gives way and the door's name stays whole.
    EXPECT_TRUE(ports->shown_text().endsWith(QStringLiteral(" (Офис)"))) << ports->shown_text().toStdString();
    // The status line names the demo door, not the simulator's line.
    EXPECT_EQ(state().status, app::DEMO_FOUND + first + " (" + ui::DEMO_DOORS[0].name + ")");
    EXPECT_EQ(state().stored_text, std::string(ui::DEMO_CUSTOM_TEXT));

    // "Обновить" finds them again after the system's ports; the first that
    // answers is kept, still a demo.
    QTest::mouseClick(find<QPushButton>("refreshPorts"), Qt::LeftButton);
    ASSERT_TRUE(wait_for_link());
    EXPECT_TRUE(state().handle_found);
    std::vector<std::string> listed = {"/nonexistent/kp2-port-a"};
    listed.insert(listed.end(), demo_ports.begin(), demo_ports.end());
    EXPECT_EQ(state().ports, listed);
    EXPECT_EQ(mark(), QStringLiteral("Демо-ручка"));
    auto* port_list = find<QComboBox>("portList");
    ASSERT_EQ(port_list->count(), 1 + static_cast<int>(ui::DEMO_DOORS.size()));
    EXPECT_EQ(port_list->itemText(0), QStringLiteral("/nonexistent/kp2-port-a"));
    for (std::size_t door = 0; door < ui::DEMO_DOORS.size(); ++door) {
        EXPECT_EQ(port_list->itemText(static_cast<int>(door) + 1),
                  QString::fromStdString(demo_ports[door] + " (" + ui::DEMO_DOORS[door].name + ")"));
    }

    // Each port is a door of its own: its text, its users, its journal.
    std::set<std::string> images;
    for (std::size_t door = 0; door < ui::DEMO_DOORS.size(); ++door) {
        choose_port(demo_ports[door]);
        EXPECT_EQ(state().stored_text, std::string(ui::DEMO_DOORS[door].text));
        EXPECT_EQ(state().status, app::DEMO_FOUND + demo_ports[door] + " (" + ui::DEMO_DOORS[door].name + ")");
        EXPECT_TRUE(window->windowTitle().contains(QStringLiteral("ДЕМО")));
        QTest::mouseClick(find<QPushButton>("memDump"), Qt::LeftButton);
        ASSERT_TRUE(wait_for_link());
        const std::size_t journal_end = JOURNAL_OFFSET + ui::DEMO_DOORS[door].journal_records * ENTRY_SIZE;
        ASSERT_GE(state().image.size(), journal_end) << state().status;
        images.insert(std::string(state().image.begin(), state().image.begin() + static_cast<std::ptrdiff_t>(journal_end)));
    }
    EXPECT_EQ(images.size(), ui::DEMO_DOORS.size());
    EXPECT_TRUE(boxes.empty()) << boxes.front();
}

TEST_F(DemoOfferTest, TheDemoSiteKnowsTheDemoDoorsAndSyncsThemAtOnce) {
    open_window({});
    window->dispatch(app::SiteTab{});
    auto* offer = find<QPushButton>("siteDemo");
    ASSERT_NE(offer, nullptr);
    // Offered only while the demo runs.
    EXPECT_FALSE(offer->isVisible());
    start_demo();
    EXPECT_TRUE(offer->isVisible());
    EXPECT_EQ(offer->text(), QStringLiteral("Демо-объект"));

    QTest::mouseClick(offer, Qt::LeftButton);
    ASSERT_TRUE(site_state().site);
    EXPECT_EQ(site_state().name, "Демо-объект");
    EXPECT_EQ(site_state().status, site::DEMO_SITE_OPENED);
    EXPECT_FALSE(offer->isVisible());
    // A temporary file: not the site to reopen at the next start.
    EXPECT_FALSE(platform->last_site);
    ASSERT_EQ(site_state().door_settings.size(), ui::DEMO_DOORS.size());
    for (std::size_t d = 0; d < ui::DEMO_DOORS.size(); ++d) {
        EXPECT_EQ(site_state().door_settings[d].name, ui::DEMO_DOORS[d].name);
        EXPECT_EQ(site_state().door_settings[d].text, ui::DEMO_DOORS[d].text);
    }
    EXPECT_GE(site_state().people.size(), 10u);

    // The office: what its handle holds is the site's, and the one person
    // it does not hold yet is added.
    const std::string office = ui::DEMO_DOORS[0].name;
    sync();
    EXPECT_EQ(door_state(office), site::DoorStatus::State::UpToDate) << site_state().status;
    EXPECT_NE(site_state().status.find("добавлено 1"), std::string::npos) << site_state().status;
    EXPECT_NE(site_state().status.find("новых событий 300"), std::string::npos) << site_state().status;

    // The server room: nothing to write.
    const std::string server_room = ui::DEMO_DOORS[1].name;
    choose_port(state().demo_ports[1]);
    sync();
    EXPECT_EQ(door_state(server_room), site::DoorStatus::State::UpToDate) << site_state().status;
    EXPECT_NE(site_state().status.find("записывать нечего"), std::string::npos) << site_state().status;
    EXPECT_EQ(door_state(ui::DEMO_DOORS[2].name), site::DoorStatus::State::NeverVisited);
    EXPECT_TRUE(boxes.empty()) << boxes.front();

    // The audit names the people who opened the doors.
    auto* page = window->findChild<ui::SitePage*>();
    QTableView& audit = page->audit_table();
    while (audit.model()->canFetchMore(QModelIndex())) audit.model()->fetchMore(QModelIndex());
    std::set<QString> named;
    for (int row = 0; row < audit.model()->rowCount(); ++row)
        named.insert(audit.model()->index(row, ui::AuditModel::PERSON).data().toString());
    EXPECT_TRUE(named.count(QStringLiteral("Козлов Дмитрий")));
    EXPECT_TRUE(named.count(QStringLiteral("Петрова Анна")));
}

TEST_F(DemoOfferTest, ADemoHandleNeverJoinsARealSiteNorARealHandleTheDemoSite) {
    // A real handle, and a real site whose door is named as a demo door.
    SimPool sims;
    sim::SimOptions real_options;
    real_options.memory = handle_memory({{1, "04a1b2", "1111"}}, 3);
    real_options.custom_text = text_bytes("Офис");
    auto& real = sims.start(real_options);
    TempFolder folder;
    const std::string path = folder.file("Офис на Ленина.kp2site");
    {
        auto made = site::Site::create(path);
        ASSERT_TRUE(made);
        ASSERT_TRUE(made->add_door(ui::DEMO_DOORS[0].name, std::string("Офис")));
        ASSERT_TRUE(made->add_person({0, "Иванов", "04a1b2", "1111", "", true, {}}));
    }
    open_window({real.port_path()});
    window->dispatch(app::SiteTab{});
    platform->answers.push_back(path);
    window->dispatch_site(site::OpenSite{});
    ASSERT_TRUE(site_state().site);
    const Bytes site_before = read_file(path);

    // The demo handle on the real site: refused, saying why and what to do;
    // the site file and the handle as they were.
    window->start_demo();
    ASSERT_TRUE(QTest::qWaitFor([this] { return state().handle_found && !app::link_taken(state()); }, 60000));
    ASSERT_TRUE(app::on_demo_handle(state()));
    QTest::mouseClick(find<QPushButton>("siteSync"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !boxes.empty(); }, 10000));
    EXPECT_EQ(boxes[0].rfind(site::NOTICE_DEMO_HANDLE_REAL_SITE, 0), 0u) << boxes[0];
    EXPECT_NE(boxes[0].find("«Офис на Ленина»"), std::string::npos) << boxes[0];
    EXPECT_EQ(site_state().status, site::STATUS_DEMO_HANDLE_REAL_SITE);
    EXPECT_FALSE(site_state().visiting);
    EXPECT_FALSE(app::link_taken(state()));
    EXPECT_EQ(read_file(path), site_before);

    // "Демо-объект" takes the real site's place; the demo handle syncs there,
    // and its backup goes to the demo handles' folder, not among the real ones.
    auto* offer = find<QPushButton>("siteDemo");
    ASSERT_TRUE(offer->isVisible());
    QTest::mouseClick(offer, Qt::LeftButton);
    ASSERT_TRUE(site_state().demo);
    const std::string backups = core::default_backup_folder();
    const auto real_backups = core::list_backups(backups)->size();
    const auto demo_backups = core::list_backups(core::demo_backup_folder(backups))->size();
    sync();
    EXPECT_EQ(door_state(ui::DEMO_DOORS[0].name), site::DoorStatus::State::UpToDate) << site_state().status;
    EXPECT_EQ(core::list_backups(backups)->size(), real_backups);
    EXPECT_EQ(core::list_backups(core::demo_backup_folder(backups))->size(), demo_backups + 1);
    EXPECT_EQ(read_file(path), site_before);

    // The real handle on the demo site: refused, nothing sent to it.
    choose_port(real.port_path());
    EXPECT_FALSE(offer->isVisible());
    real.clear_commands();
    boxes.clear();
    QTest::mouseClick(find<QPushButton>("siteSync"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !boxes.empty(); }, 10000));
    EXPECT_EQ(boxes[0].rfind(site::NOTICE_REAL_HANDLE_DEMO_SITE, 0), 0u) << boxes[0];
    EXPECT_EQ(site_state().status, site::STATUS_REAL_HANDLE_DEMO_SITE);
    EXPECT_TRUE(real.commands().empty());
    EXPECT_EQ(real.memory(), real_options.memory);
    window.reset();
}

TEST_F(DemoOfferTest, AHandleFoundAtStartUpIsNoDemoAndNothingIsOffered) {
    SimPool sims;
    auto& handle = sims.start(sim::SimOptions{});
    open_window({handle.port_path()});
    EXPECT_TRUE(state().handle_found);
    EXPECT_FALSE(find<QPushButton>("tryDemo")->isVisible());
    EXPECT_EQ(mark(), QStringLiteral("Ручка найдена"));
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8(app::WINDOW_TITLE));
    window->dispatch(app::SiteTab{});
    EXPECT_FALSE(find<QPushButton>("siteDemo")->isVisible());
    window.reset();
}

}  // namespace
}  // namespace kp2::test
