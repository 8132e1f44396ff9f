// kp2-config-demo: the configuration window wired to a simulated handle with
// demo content, so every feature can be tried without the hardware.

#include <QApplication>
#include <QDir>
#include <QTimer>

#include <iostream>
#include <string>

#include "ui/demo.hpp"
#include "ui/main_window.hpp"
#include "ui/startup.hpp"
#include "ui/theme.hpp"

namespace {

const char* const USAGE =
    "usage: kp2-config-demo\n"
    "Opens the configuration window with a simulated KP-2 handle (users, a journal\n"
    "and a custom text) on a pseudo-terminal of its own. Everything works as with a\n"
    "real handle; changes live until the program ends.\n"
    "\n"
    "  --help        show this help\n";

// Once the scan has found the demo handle, reads it, then saves the window
// showing each tab as a PNG in `dir`
// (journal.png, users.png, settings.png) and ends the program.
void take_screenshots(kp2::ui::MainWindow& window, const QString& dir) {
    auto* poll = new QTimer(&window);
    poll->setInterval(100);
    QObject::connect(poll, &QTimer::timeout, &window, [&window, poll, dir, asked = false]() mutable {
        if (window.state().scan || window.state().transfer) return;
        // The start-up scan has found the handle: read it.
        if (!asked) {
            asked = true;
            window.dispatch(kp2::app::MemDump{});
            return;
        }
        poll->stop();
        if (window.state().image.size() <= kp2::JOURNAL_OFFSET) {
            std::cerr << "kp2-config-demo: reading the demo handle failed\n";
            QApplication::exit(1);
            return;
        }
        QDir().mkpath(dir);
        struct Shot {
            kp2::app::AppMessage tab;
            const char* file;
        };
        const Shot shots[] = {{kp2::app::JournalTab{}, "journal.png"},
                              {kp2::app::UsersTab{}, "users.png"},
                              {kp2::app::SettingsTab{}, "settings.png"}};
        for (const auto& shot : shots) {
            window.dispatch(shot.tab);
            QApplication::processEvents();
            const QString path = QDir(dir).filePath(QString::fromUtf8(shot.file));
            if (!window.grab().save(path, "PNG", 0)) {  // smallest file
                std::cerr << "kp2-config-demo: cannot write " << path.toStdString() << "\n";
                QApplication::exit(1);
                return;
            }
            std::cout << "saved " << path.toStdString() << "\n";
        }
        QApplication::exit(0);
    });
    poll->start();
}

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

    auto handle = kp2::ui::start_demo_handle();
    if (!handle) {
        std::cerr << "kp2-config-demo: the simulated handle did not start: " << handle.error() << "\n";
        return 1;
    }
    kp2::HandleLink link(std::cout, kp2::ui::only_port((*handle)->port_path()));
    kp2::ui::MainWindow window(link, *logo);
    window.show();
    if (!screenshot_dir.isEmpty()) take_screenshots(window, screenshot_dir);
    return app.exec();
}
