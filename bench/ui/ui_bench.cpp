// Measures the window against its targets:
//
//   - the users tab shown after the full read (255 users decoded): under 50 ms;
//   - one keystroke in a PIN cell (update and refresh) with a full journal
//     (1792 records) and a full user table: median under 5 ms;
//   - one keystroke in the users search (255 entries filtered): median
//     under 5 ms;
//   - the longest stall of the window's event loop during a full 32 KB read:
//     under 50 ms;
//   - start to the first painted window with no ports, and with five ports
//     where nothing answers: under 0.5 s each (the scan runs meanwhile);
//   - the scan's own time over five silent ports: under 0.4 s;
//   - resident memory after a full read: under 80 MB.
//
//   ui_bench [--keystrokes N] [--starts N] [--verbose]
//
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM names another. The
// full read goes through the handle simulator at the line's real pace (about
// half a minute). Prints one line per figure; a missed target prints FAILED
// and the program exits with 1. --verbose also lists every stall over 20 ms
// of the read and when each message was handled.

#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <utility>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "device/handle_link.hpp"
#include "device/port_scan.hpp"
#include "ui/demo.hpp"
#include "ui/logo.hpp"
#include "ui/main_window.hpp"
#include "ui/startup.hpp"
#include "ui/theme.hpp"
#include "ui/users_model.hpp"
#include "ui/users_page.hpp"
#include "ui/users_view.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

long resident_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// CPU time this thread has used.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one.empty() ? "?" : one;
}

int failures = 0;

void report(const char* figure, double value, const char* unit, double target, const char* note = "") {
    const bool ok = value >= 0 && value < target;
    if (!ok) ++failures;
    std::printf("%-58s %10.2f %-3s  target < %-8g %s %s\n", figure, value, unit, target, ok ? "ok" : "FAILED", note);
    std::fflush(stdout);
}

// Child mode: opens the window on the ports named after the option (none:
// no ports), prints the monotonic clock (nanoseconds) once the window has
// been painted for the first time, exits.
class FirstPaint : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            // After the paint has run to its end.
            QTimer::singleShot(0, [] {
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    Clock::now().time_since_epoch())
                                    .count();
                std::printf("%lld\n", static_cast<long long>(ns));
                std::fflush(stdout);
                QApplication::exit(0);
            });
        }
        return false;
    }

private:
    bool seen_ = false;
};

int first_paint_child(int argc, char** argv, std::vector<std::string> ports) {
    QApplication app(argc, argv);
    kp2::ui::apply_theme(app);
    kp2::ui::load_qt_translations(app);
    auto logo = kp2::ui::load_logo();
    if (!logo) return 1;
    std::ostringstream log;
    kp2::HandleLink link(log, [ports] { return kp2::PortList{ports}; });
    kp2::ui::MainWindow window(link, *logo);
    FirstPaint watch;
    window.installEventFilter(&watch);
    window.show();
    return app.exec();
}

// Start to first paint, as seen from outside the process.
double start_to_first_paint(const char* self, const std::vector<std::string>& ports) {
    QProcess child;
    QStringList args{QStringLiteral("--first-paint-child")};
    for (const auto& port : ports) args << QString::fromStdString(port);
    const auto start = Clock::now();
    child.start(QString::fromLocal8Bit(self), args);
    if (!child.waitForFinished(30000) || child.exitCode() != 0) return -1;
    const long long painted = QString::fromUtf8(child.readAllStandardOutput()).trimmed().toLongLong();
    const long long started = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    return static_cast<double>(painted - started) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int keystrokes = 200;
    int starts = 5;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--first-paint-child") {
            return first_paint_child(argc, argv, std::vector<std::string>(argv + i + 1, argv + argc));
        }
        if (arg == "--keystrokes" && i + 1 < argc) {
            keystrokes = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--starts" && i + 1 < argc) {
            starts = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: ui_bench [--keystrokes N] [--starts N] [--verbose]\n");
            return 2;
        }
    }

    QApplication app(argc, argv);
    kp2::ui::apply_theme(app);
    kp2::ui::load_qt_translations(app);
    auto logo = kp2::ui::load_logo();
    if (!logo) {
        std::fprintf(stderr, "ui_bench: the embedded picture does not decode\n");
        return 1;
    }

    // Start to first paint, no ports and five silent ones: the median of
    // several starts.
    std::vector<std::unique_ptr<kp2::sim::HandleSim>> silent;
    std::vector<std::string> silent_ports;
    for (int i = 0; i < 5; ++i) {
        kp2::sim::SimOptions options;
        options.faults.silent = true;
        auto started = kp2::sim::HandleSim::start(options);
        if (!started) {
            std::fprintf(stderr, "ui_bench: simulator: %s\n", started.error().c_str());
            return 1;
        }
        silent_ports.push_back((*started)->port_path());
        silent.push_back(std::move(started.value()));
    }
    char note[96];
    for (const auto& [figure, ports] :
         {std::pair<const char*, std::vector<std::string>>{"start to first painted window, no ports", {}},
          {"start to first painted window, five silent ports", silent_ports}}) {
        std::vector<double> paints;
        for (int i = 0; i < starts; ++i) paints.push_back(start_to_first_paint(argv[0], ports));
        const double worst = *std::max_element(paints.begin(), paints.end());
        std::snprintf(note, sizeof note, "(median of %d starts, slowest %.0f ms)", starts, worst);
        report(figure, median(paints), "ms", 500, note);
    }

    // The scan itself over the five silent ports.
    {
        std::ostringstream scan_log;
        kp2::HandleLink scan_link(scan_log, [&] { return kp2::PortList{silent_ports}; });
        std::vector<double> scans;
        for (int i = 0; i < starts; ++i) {
            const auto start = Clock::now();
            const auto result = kp2::scan_ports(scan_link);
            scans.push_back(ms_since(start));
            if (result.found || result.probes.size() != silent_ports.size()) {
                std::fprintf(stderr, "ui_bench: the scan of five silent ports found something\n");
                return 1;
            }
        }
        const double worst = *std::max_element(scans.begin(), scans.end());
        std::snprintf(note, sizeof note, "(median of %d scans, slowest %.0f ms)", starts, worst);
        report("scan of five silent ports", median(scans), "ms", 400, note);
    }
    silent.clear();

    // A handle whose memory is full: 255 users and 1792 journal records.
    auto handle = kp2::ui::start_demo_handle(kp2::ui::demo_options(kp2::USER_ENTRY_COUNT, 1792));
    if (!handle) {
        std::fprintf(stderr, "ui_bench: simulator: %s\n", handle.error().c_str());
        return 1;
    }
    std::ostringstream log;  // the block dumps are not what is measured
    kp2::HandleLink link(log, kp2::ui::only_port((*handle)->port_path()));
    kp2::ui::MainWindow window(link, *logo);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window) ||
        !QTest::qWaitFor([&] { return !window.state().scan.has_value(); }, 30000) || !window.state().handle_found) {
        std::fprintf(stderr, "ui_bench: the window did not find the simulated handle\n");
        return 1;
    }

    // The event loop's longest stall during the full read: a 1 ms timer
    // notes the longest gap between two of its ticks.
    double longest_gap = 0;
    double busiest_gap = 0;  // thread CPU time used within one gap
    double last_cpu = thread_cpu_ms();
    auto last_tick = Clock::now();
    auto read_start_time = last_tick;
    if (verbose) {
        window.set_message_observer([&](const kp2::app::AppMessage& m) {
            std::printf("  message %zu at %.1f ms\n", m.index(), ms_since(read_start_time));
        });
    }
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        const double gap = std::chrono::duration<double, std::milli>(now - last_tick).count();
        const double cpu = thread_cpu_ms();
        longest_gap = std::max(longest_gap, gap);
        busiest_gap = std::max(busiest_gap, cpu - last_cpu);
        if (verbose && gap > 20) {
            std::printf("  stall of %.1f ms (%.1f ms of it busy) ending at %.1f ms\n", gap, cpu - last_cpu,
                        std::chrono::duration<double, std::milli>(now - read_start_time).count());
        }
        last_tick = now;
        last_cpu = cpu;
    });
    const auto read_start = Clock::now();
    last_tick = read_start;
    last_cpu = thread_cpu_ms();
    read_start_time = read_start;
    ticker.start();
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("memDump")), Qt::LeftButton);
    const bool finished = QTest::qWaitFor([&] { return !window.state().transfer.has_value(); }, 300000);
    QTest::qWait(200);  // the refresh after the read and its paint
    ticker.stop();
    const double read_ms = ms_since(read_start);
    if (!finished || window.state().image.size() != kp2::MEMORY_SIZE) {
        std::fprintf(stderr, "ui_bench: the full read failed (%zu bytes)\n", window.state().image.size());
        return 1;
    }
    std::snprintf(note, sizeof note, "(read took %.1f s)", read_ms / 1000);
    report("longest event-loop stall during a full 32 KB read", longest_gap, "ms", 50, note);
    // On a loaded machine the stall above includes time the thread waited
    // for a CPU; this is the part the window itself spent working.
    std::printf("%-58s %10.2f %-3s  (load average %s)\n", "  of which the window's own work, at most", busiest_gap,
                "ms", load_average().c_str());

    const long rss = resident_kb();
    report("resident memory after a full read", static_cast<double>(rss) / 1024.0, "MB", 80);

    // The users tab after the full read: its first refresh decodes and
    // shows all 255 entries.
    {
        const auto start = Clock::now();
        QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("cardsTab")), Qt::LeftButton);
        const double shown = ms_since(start);
        QApplication::processEvents();  // the paint
        std::snprintf(note, sizeof note, "(with paint %.2f ms)", ms_since(start));
        report("users tab shown after a full read (255 users)", shown, "ms", 50, note);
    }

    // Keystrokes in a PIN cell's editor, full journal and full user table.
    auto* users = window.findChild<kp2::ui::UsersPage*>();
    kp2::ui::UsersTable& table = users->table();
    const QModelIndex at = table.model()->index(120, kp2::ui::UsersModel::PIN_COLUMN);
    table.scrollTo(at);
    table.setFocus();
    table.setCurrentIndex(at);
    table.edit(at);
    auto* pin = qobject_cast<QLineEdit*>(table.indexWidget(at));
    if (pin == nullptr) {
        std::fprintf(stderr, "ui_bench: the PIN cell of entry 121 did not open for editing\n");
        return 1;
    }
    QTest::keyClick(pin, Qt::Key_End);
    QApplication::processEvents();
    // Every keystroke must reach the core, or the figure measures nothing.
    int edits = 0;
    window.set_message_observer([&](const kp2::app::AppMessage& m) {
        edits += std::holds_alternative<kp2::app::UserEdited>(m) ? 1 : 0;
    });
    std::vector<double> strokes;
    std::vector<double> painted;
    for (int i = 0; i < keystrokes; ++i) {
        const bool add = i % 2 == 0;
        const auto start = Clock::now();
        if (add) {
            QTest::keyClick(pin, static_cast<char>('0' + i % 10));
        } else {
            QTest::keyClick(pin, Qt::Key_Backspace);
        }
        strokes.push_back(ms_since(start));
        QApplication::processEvents();  // the repaint
        painted.push_back(ms_since(start));
    }
    window.set_message_observer(nullptr);
    if (table.indexWidget(at) != pin || edits != keystrokes) {
        std::fprintf(stderr, "ui_bench: %d of %d keystrokes reached the core%s\n", edits, keystrokes,
                     table.indexWidget(at) != pin ? "; the PIN editor closed while typing" : "");
        return 1;
    }
    std::snprintf(note, sizeof note, "(%d keystrokes; with repaint %.2f ms)", keystrokes, median(painted));
    report("PIN keystroke, full journal and users: median", median(strokes), "ms", 5, note);

    // Keystrokes in the users search: every one filters the 255 entries.
    auto* search = window.findChild<QLineEdit*>(QStringLiteral("cardsSearch"));
    search->setFocus();
    QApplication::processEvents();
    strokes.clear();
    painted.clear();
    for (int i = 0; i < keystrokes; ++i) {
        const auto start = Clock::now();
        if (i % 2 == 0) {
            QTest::keyClick(search, static_cast<char>('0' + i % 10));
        } else {
            QTest::keyClick(search, Qt::Key_Backspace);
        }
        strokes.push_back(ms_since(start));
        QApplication::processEvents();
        painted.push_back(ms_since(start));
    }
    std::snprintf(note, sizeof note, "(%d keystrokes; with repaint %.2f ms)", keystrokes, median(painted));
    report("users search keystroke, 255 users: median", median(strokes), "ms", 5, note);

    return failures == 0 ? 0 : 1;
}
