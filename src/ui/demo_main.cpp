// kp2-config-demo: the configuration window wired to three simulated handles
// with demo content and the demo site that knows them, so every feature can be
// tried without the hardware.

#include <QApplication>
#include <QDir>
#include <QTabWidget>
#include <QTimer>

#include <iostream>
#include <string>

#include "ui/demo.hpp"
#include "ui/main_window.hpp"
#include "ui/startup.hpp"
#include "ui/theme.hpp"

namespace {

const char* const USAGE =
    "usage: kp2-config-demo [--screenshot-dir DIR]\n"
    "Opens the configuration window with three simulated KP-2 handles (an office\n"
    "door, a server room and a warehouse, each with its users, a journal and a\n"
    "custom text) on pseudo-terminals of their own, and offers a demo site that\n"
    "knows them on the tab \"Объект\". Everything works as with real handles;\n"
    "changes live until the program ends.\n"
    "\n"
    "  --screenshot-dir DIR  read the first handle, save each tab as a PNG in DIR,\n"
    "                        then open the demo site, synchronise two doors, save\n"
    "                        its doors, people and events, and exit\n"
    "  --help                show this help\n";

using kp2::ui::MainWindow;

// The screenshots, step by step, each step once the window is idle (no scan,
// transfer, short exchange or visit running): read the first demo handle and
// save the journal, users and settings tabs; open the demo site, synchronise
// the office and the server room, give somebody the server room so that its
// door waits for changes (the warehouse stays never visited), and save the
// site's doors, people and events. Then the program ends.
class Screenshots : public QObject {
public:
    Screenshots(MainWindow& window, QString dir) : QObject(&window), window_(window), dir_(std::move(dir)) {
        auto* poll = new QTimer(this);
        poll->setInterval(100);
        connect(poll, &QTimer::timeout, this, [this, poll] {
            if (!idle()) return;
            if (!step()) poll->stop();
        });
        poll->start();
    }

private:
    bool idle() const {
        const auto& state = window_.state();
        return !state.scan && !kp2::app::link_taken(state) && !window_.site_state().visiting;
    }

    bool fail(const std::string& why) {
        std::cerr << "kp2-config-demo: " << why << "\n";
        QApplication::exit(1);
        return false;
    }

    bool save(const char* file) {
        QApplication::processEvents();
        const QString path = QDir(dir_).filePath(QString::fromUtf8(file));
        if (!window_.grab().save(path, "PNG", 0)) {  // smallest file
            return fail("cannot write " + path.toStdString());
        }
        std::cout << "saved " << path.toStdString() << "\n";
        return true;
    }

    void show_section(int index) {
        if (auto* sections = window_.findChild<QTabWidget*>(QStringLiteral("siteSections")))
            sections->setCurrentIndex(index);
    }

    // One step; false once there is nothing more to do.
    bool step() {
        const auto& state = window_.state();
        const auto& demo = state.demo_ports;
        switch (next_++) {
            case 0:  // the start-up scan is over: the demo handles, the first chosen
                window_.start_demo();
                return true;
            case 1:
                if (demo.empty() || !state.handle_found) return fail("the demo handles did not start");
                window_.dispatch(kp2::app::MemDump{});
                return true;
            case 2: {
                if (state.image.size() <= kp2::JOURNAL_OFFSET) return fail("reading the demo handle failed");
                QDir().mkpath(dir_);
                const std::pair<kp2::app::AppMessage, const char*> shots[] = {
                    {kp2::app::JournalTab{}, "journal.png"},
                    {kp2::app::UsersTab{}, "users.png"},
                    {kp2::app::SettingsTab{}, "settings.png"}};
                for (const auto& [tab, file] : shots) {
                    window_.dispatch(tab);
                    if (!save(file)) return false;
                }
                window_.dispatch(kp2::app::SiteTab{});
                window_.open_demo_site();
                if (!window_.site_state().site) return fail("the demo site was not made");
                window_.dispatch_site(kp2::site::SyncHandle{});
                return true;
            }
            case 3:
                window_.dispatch(kp2::app::SerialChoice{demo.at(1)});
                return true;
            case 4:
                if (!state.handle_found) return fail("the second demo handle does not answer");
                window_.dispatch_site(kp2::site::SyncHandle{});
                return true;
            case 5: {
                for (const auto& door : window_.site_state().doors) {
                    if (door.name != kp2::ui::DEMO_DOORS[2].name &&
                        door.state != kp2::site::DoorStatus::State::UpToDate)
                        return fail("the demo door " + door.name + " was not synchronised");
                }
                window_.dispatch_site(kp2::site::SetAccess{"Новикова Елена", std::string(kp2::ui::DEMO_DOORS[1].name), true});
                const std::pair<int, const char*> shots[] = {
                    {0, "site-doors.png"}, {1, "site-people.png"}, {2, "site-audit.png"}};
                for (const auto& [section, file] : shots) {
                    show_section(section);
                    if (!save(file)) return false;
                }
                QApplication::exit(0);
                return false;
            }
        }
        return false;
    }

    MainWindow& window_;
    QString dir_;
    int next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QString screenshot_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            return 0;
        }
        if (arg == "--screenshot-dir" && i + 1 < argc) {
            screenshot_dir = QString::fromLocal8Bit(argv[++i]);
        } else {
            std::cerr << "kp2-config-demo: unknown argument: " << arg << "\n" << USAGE;
            return 2;
        }
    }
    if (auto missing = kp2::ui::missing_display()) {
        std::cerr << "kp2-config-demo: " << *missing << "\n";
        return 1;
    }

    QApplication app(argc, argv);
    // Where the user's settings (the last site opened) are kept.
    QCoreApplication::setOrganizationName(QStringLiteral("kp2-config"));
    QCoreApplication::setApplicationName(QStringLiteral("kp2-config-demo"));
    kp2::ui::apply_theme(app);
    if (!kp2::ui::load_qt_translations(app)) {
        std::cerr << "kp2-config-demo: Qt's Russian translations are not installed (qt6-translations-l10n); "
                     "dialog buttons show in English\n";
    }
    auto logo = kp2::ui::load_logo_or_report("kp2-config-demo");
    if (!logo) return 1;

    // The demo handles and sites outlive the link and the window.
    kp2::ui::DemoOffer demo;
    kp2::HandleLink link(std::cout, demo.with_demo_ports([] { return kp2::PortList(std::vector<std::string>{}); }));
    kp2::ui::MainWindow window(link, *logo);
    window.set_demo_starter([&demo] { return demo.start(); });
    window.set_demo_site_maker([&demo] { return demo.make_site(); });
    window.show();
    if (!screenshot_dir.isEmpty()) {
        new Screenshots(window, screenshot_dir);
    } else {
        // Once the start-up scan (of no ports) is over, the demo handles.
        auto* poll = new QTimer(&window);
        poll->setInterval(20);
        QObject::connect(poll, &QTimer::timeout, &window, [&window, poll] {
            if (window.state().scan) return;
            poll->stop();
            window.start_demo();
        });
        poll->start();
    }
    return app.exec();
}
