#pragma once
// The main window: the frame (top bar, transfer row, tab bar, status line)
// around the three tab pages. It holds the application state; every user
// action becomes one message handed to dispatch(), which runs the
// application core's update and then brings the widgets up to date in place
// (refresh): values are set only where they differ, nothing is rebuilt, so
// focus, text cursor, selection and scroll positions survive every message.

#include <QImage>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/site_window.hpp"
#include "device/handle_link.hpp"
#include "ui/controls.hpp"
#include "ui/qt_platform.hpp"

class QComboBox;
class QLabel;
class QPushButton;
class QStackedWidget;

namespace kp2::ui {

class ConnectionMark;
class ElidedLabel;
class JournalPage;
class SettingsPage;
class SitePage;
class ToggleSwitch;
class UsersPage;
class WaitBox;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    using MessageObserver = std::function<void(const app::AppMessage&)>;
    // Starts the demo handles (simulated handles in this program) and gives
    // their ports, or why they did not start.
    using DemoStarter = std::function<Expected<app::DemoStarted, std::string>()>;
    // Makes a demo site for the demo handles and gives its file, or why it
    // could not be made.
    using DemoSiteMaker = std::function<Expected<std::string, std::string>()>;

    // Shows at once: the scan for the handle runs on the transfer thread and
    // its result arrives as a message. `platform` defaults to the plain Qt
    // platform.
    MainWindow(HandleLink& link, const QImage& logo, std::unique_ptr<QtPlatform> platform = nullptr,
               QWidget* parent = nullptr);
    ~MainWindow() override;

    // Handles one message: update, then refresh. A message that arrives while
    // another is being handled (from a dialog's event loop) waits its turn.
    void dispatch(app::AppMessage message);

    // Handles one message of the site tab: site_update, then refresh.
    void dispatch_site(site::SiteMessage message);

    const app::AppState& state() const { return state_; }
    const site::SiteState& site_state() const { return site_state_; }
    QtPlatform& platform() { return *platform_; }
    QTimer& keep_alive_timer() { return keep_alive_timer_; }
    QTimer& port_check_timer() { return port_check_timer_; }

    // Called with every message before it is handled.
    void set_message_observer(MessageObserver observer) { observer_ = std::move(observer); }
    using SiteObserver = std::function<void(const site::SiteMessage&)>;
    void set_site_observer(SiteObserver observer) { site_observer_ = std::move(observer); }

    // With a starter, the window offers the demo handles ("Попробовать без
    // ручки") when the start-up scan finds no handle.
    void set_demo_starter(DemoStarter starter);
    // What "Попробовать без ручки" does: starts the demo handles and chooses
    // the first.
    void start_demo();
    // With a maker, the site tab offers the demo site ("Демо-объект") while
    // the demo handles run and no site is open, or a real site is open with a
    // demo handle chosen (it takes the real site's place).
    void set_demo_site_maker(DemoSiteMaker maker);
    // What "Демо-объект" does: makes the demo site and opens it.
    void open_demo_site();

protected:
    // Closing is a message: the core lets a write finish, stops a read, and
    // asks about changes not written; the window closes when it says so.
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* build_top_bar(QWidget* parent);

    void refresh();
    void refresh_top_bar();
    void refresh_wait_box();
    // The people the journal names, when a site knows the handle.
    const std::vector<std::string>& journal_names();

    std::unique_ptr<QtPlatform> platform_;
    app::AppContext context_;
    app::AppState state_;
    site::SiteState site_state_;
    std::unique_ptr<site::SiteContext> site_context_;
    std::deque<site::SiteMessage> site_pending_;
    bool site_dispatching_ = false;
    SiteObserver site_observer_;
    struct JournalNames {
        const site::Site* site = nullptr;
        std::uint64_t generation = 0;
        std::string text;
        Bytes journal;
        std::vector<std::string> names;
    } journal_names_;
    MessageObserver observer_;
    std::deque<app::AppMessage> pending_;
    bool dispatching_ = false;
    bool closing_ = false;
    QTimer keep_alive_timer_;
    QTimer port_check_timer_;

    // Top bar and transfer row.
    ConnectionMark* mark_ = nullptr;
    PortChoice* port_list_ = nullptr;
    // The demo doors' names, in the order of the demo ports, shown beside them.
    QString port_name(const std::string& port) const;  // the demo door's, or empty
    std::vector<std::string> shown_ports_;
    QPushButton* refresh_ports_ = nullptr;
    QPushButton* try_demo_ = nullptr;
    DemoStarter demo_starter_;
    DemoSiteMaker demo_site_maker_;
    ElidedLabel* info_text_ = nullptr;
    ElidedLabel* custom_text_box_ = nullptr;
    ToggleSwitch* keep_alive_ = nullptr;
    QPushButton* mem_dump_ = nullptr;
    QPushButton* mem_upload_ = nullptr;
    QPushButton* restore_ = nullptr;

    // Tabs.
    QStackedWidget* tabs_ = nullptr;
    JournalPage* journal_page_ = nullptr;
    UsersPage* users_page_ = nullptr;
    SettingsPage* settings_page_ = nullptr;
    SitePage* site_page_ = nullptr;

    // Status line: the time of the last outcome and the outcome.
    QLabel* status_time_ = nullptr;
    ElidedLabel* status_line_ = nullptr;

    // The wait box whose "Остановить" is wired to StopTransfer (a site's
    // visit: StopVisit).
    QPointer<WaitBox> wired_wait_box_;
};

}  // namespace kp2::ui
