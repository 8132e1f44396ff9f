// kp2-config: the configuration window for the TUMO KP-2 lock handle.

#include <QApplication>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "device/handle_link.hpp"
#include "ui/demo.hpp"
#include "ui/main_window.hpp"
#include "ui/startup.hpp"
#include "ui/theme.hpp"

namespace {

const char* const USAGE =
    "usage: kp2-config [--port PATH]...\n"
    "Opens the configuration window for the TUMO KP-2 lock handle. At start-up the\n"
    "program looks for the handle on every serial port the system lists.\n"
    "\n"
    "  --port PATH   also offer PATH as a port (repeatable): a port the system does\n"
    "                not list, such as the pseudo-terminal of a network serial\n"
    "                server or a symlink. The start-up scan and \"Обновить\" include it.\n"
    "  --help        show this help\n";

struct Options {
    std::vector<std::string> ports;
    bool help = false;
};

// Walks the arguments once and collects the ports in the order given; the first bad argument fills
// error and ends the walk. It runs before QApplication exists, so Qt's own options such as
// -platform are rejected as unknown. --help does not end the walk: a bad argument after it still
// makes the call fail.
bool parse(int argc, char** argv, Options& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--port") {
            // The next argument is taken whatever it looks like, so "--port --help" offers a port
            // named --help. A --port that comes last, or before an empty string, is an error.
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                error = "--port needs a path";
                return false;
            }
            options.ports.emplace_back(argv[++i]);
        } else if (arg.rfind("--port=", 0) == 0 && arg.size() > 7) {
            // Seven is the length of "--port=": "--port=/dev/x" yields "/dev/x", while a bare
            // "--port=" falls through to the unknown argument error.
            options.ports.push_back(arg.substr(7));
        } else {
            error = "unknown argument: " + arg;
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!parse(argc, argv, options, error)) {
        std::cerr << "kp2-config: " << error << "\n" << USAGE;
        return 2;
    }
    if (options.help) {
        std::cout << USAGE;
        return 0;
    }
    // Asked before QApplication is built, because Qt ends the process itself when it cannot open a
    // display.
    if (auto missing = kp2::ui::missing_display()) {
        std::cerr << "kp2-config: " << *missing << "\n";
        return 1;
    }

    QApplication app(argc, argv);
    // Where the user's settings (the last site opened) are kept.
    QCoreApplication::setOrganizationName(QStringLiteral("kp2-config"));
    QCoreApplication::setApplicationName(QStringLiteral("kp2-config"));
    kp2::ui::apply_theme(app);
    if (!kp2::ui::load_qt_translations(app)) {
        std::cerr << "kp2-config: Qt's Russian translations are not installed (qt6-translations-l10n); "
                     "dialog buttons show in English\n";
    }
    auto logo = kp2::ui::load_logo_or_report("kp2-config");
    if (!logo) return 1;

    // Offered in the window when no handle is found; declared first, so it
    // outlives the link and the window.
    kp2::ui::DemoOffer demo;
    kp2::HandleLink link(std::cout,
                         demo.with_demo_ports(kp2::ui::with_extra_ports(kp2::system_ports, std::move(options.ports))));
    kp2::ui::MainWindow window(link, *logo);
    // Both callbacks hold demo by reference, which the order of the declarations above keeps valid
    // for as long as the window lives.
    window.set_demo_starter([&demo] { return demo.start(); });
    window.set_demo_site_maker([&demo] { return demo.make_site(); });
    window.show();
    return app.exec();
}
