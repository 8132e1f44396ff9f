// A first start without a handle: the window offers the demo handle, starts
// it in the program with one click, and says everywhere that it is a demo.

#include <QComboBox>
#include <QPushButton>

#include "ui/demo.hpp"
#include "window_fixture.hpp"

namespace kp2::test {
namespace {

// The window as kp2-config builds it: the system's ports (here the test's),
// then the demo handle's once it runs.
class DemoOfferTest : public ::testing::Test {
protected:
    void open_window(std::vector<std::string> system_ports) {
        link = std::make_unique<HandleLink>(log, demo.with_demo_port([system_ports] { return PortList(system_ports); }));
        static const QImage logo = ui::load_logo().value_or(QImage());
        window = std::make_unique<ui::MainWindow>(*link, logo, std::make_unique<ScriptedPlatform>());
        window->set_demo_starter([this] { return demo.start(); });
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_TRUE(wait_for_link()) << "the start-up scan did not end";
    }
    void TearDown() override { window.reset(); }

    const app::AppState& state() const { return window->state(); }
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

    std::ostringstream log;
    // Declared in the order kp2-config keeps them: the demo outlives the
    // link, the link the window.
    ui::DemoOffer demo;
    std::unique_ptr<HandleLink> link;
    std::unique_ptr<ui::MainWindow> window;
};

TEST_F(DemoOfferTest, NoHandleOffersTheDemoWhichOneClickStartsFindsAndMarksAsADemo) {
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

    QTest::mouseClick(offer, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([this] { return state().handle_found && !app::link_taken(state()); }, 60000))
        << "the demo handle was not found; status: " << state().status;
    ASSERT_TRUE(state().demo_port.has_value());
    const QString port = QString::fromStdString(*state().demo_port);
    EXPECT_FALSE(offer->isVisible());
    EXPECT_EQ(mark(), QStringLiteral("Демо-ручка"));
    EXPECT_TRUE(window->windowTitle().startsWith(QString::fromUtf8(app::WINDOW_TITLE)));
    EXPECT_TRUE(window->windowTitle().contains(QStringLiteral("ДЕМО"))) << window->windowTitle().toStdString();
    EXPECT_EQ(find<QComboBox>("portList")->currentText(), port);
    EXPECT_EQ(state().status, app::DEMO_FOUND + *state().demo_port);
    EXPECT_EQ(state().stored_text, std::string(ui::DEMO_CUSTOM_TEXT));

    // "Обновить" finds it again after the system's ports, still a demo.
    QTest::mouseClick(find<QPushButton>("refreshPorts"), Qt::LeftButton);
    ASSERT_TRUE(wait_for_link());
    EXPECT_TRUE(state().handle_found);
    EXPECT_EQ(state().ports, (std::vector<std::string>{"/nonexistent/kp2-port-a", port.toStdString()}));
    EXPECT_EQ(mark(), QStringLiteral("Демо-ручка"));

    // It reads as a handle does: users and journal.
    QTest::mouseClick(find<QPushButton>("memDump"), Qt::LeftButton);
    ASSERT_TRUE(wait_for_link());
    EXPECT_GT(state().image.size(), JOURNAL_OFFSET + 100 * ENTRY_SIZE) << state().status;
    EXPECT_TRUE(window->windowTitle().contains(QStringLiteral("ДЕМО")));
}

TEST_F(DemoOfferTest, AHandleFoundAtStartUpIsNoDemoAndNothingIsOffered) {
    SimPool sims;
    auto& handle = sims.start(sim::SimOptions{});
    open_window({handle.port_path()});
    EXPECT_TRUE(state().handle_found);
    EXPECT_FALSE(find<QPushButton>("tryDemo")->isVisible());
    EXPECT_EQ(mark(), QStringLiteral("Ручка найдена"));
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8(app::WINDOW_TITLE));
    window.reset();
}

}  // namespace
}  // namespace kp2::test
