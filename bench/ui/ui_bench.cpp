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
//   - resident memory after a full read: under 80 MB;
//
// and the site tab ("Объект") on a site of 300 doors, 1000 people and
// 500,000 events (built once in a temporary folder, in under a minute) with
// a door more for the simulated handle:
//
//   - the doors table of 301 doors: the site's query, the model and the
//     paint, from the refresh of the site to the table painted: median
//     under 50 ms;
//   - the audit table filtered, from the change of a filter to its first
//     rows painted: median under 100 ms for a person with many events, a person
//     with a handful, a text matching nobody, a text matching a hundred
//     people, a door, a kind of event (one that never happened too) and a
//     month, each alone and with a person; and the next page as the table
//     is scrolled to its end;
//   - the longest stall of the window's event loop during "Синхронизировать
//     ручку" of a handle with a full users table (the door's 255 people, in
//     place already) and a full journal (1792 new events): under 50 ms.
//
//   ui_bench [--keystrokes N] [--starts N] [--runs N] [--site-only] [--verbose]
//
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM names another. The
// full read and the visit go through the handle simulator at the line's real
// pace (about half a minute for the read, ten seconds for the visit). The user's settings and data folders are
// left alone: the window's are in the temporary folder. Prints one line per
// figure; a missed target prints FAILED and the program exits with 1.
// --runs N times each site figure N times (default 5) and prints the median
// and the slowest; --site-only measures the site tab alone; --verbose also
// lists every stall over 20 ms of the read and the visit and when each
// message of the read was handled.

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <utility>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "app/site_window.hpp"
#include "device/handle_link.hpp"
#include "device/port_scan.hpp"
#include "site/reports.hpp"
#include "ui/demo.hpp"
#include "ui/logo.hpp"
#include "ui/main_window.hpp"
#include "ui/site_models.hpp"
#include "ui/site_page.hpp"
#include "ui/startup.hpp"
#include "ui/theme.hpp"
#include "ui/users_model.hpp"
#include "ui/users_page.hpp"
#include "ui/users_view.hpp"

#include "large_site.hpp"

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

// Shows the window and waits for its start-up scan; whether it found the
// simulated handle (said on standard error when not).
bool shown_with_handle(kp2::ui::MainWindow& window) {
    window.show();
    if (QTest::qWaitForWindowExposed(&window) &&
        QTest::qWaitFor([&] { return !window.state().scan.has_value(); }, 30000) && window.state().handle_found)
        return true;
    std::fprintf(stderr, "ui_bench: the window did not find the simulated handle\n");
    return false;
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

// The event loop's longest stall: a 1 ms timer notes the longest gap
// between two of its ticks, and the most processor time the window's thread
// used within one gap.
class StallWatch {
public:
    explicit StallWatch(bool verbose) : verbose_(verbose) {
        ticker_.setTimerType(Qt::PreciseTimer);
        ticker_.setInterval(1);
        QObject::connect(&ticker_, &QTimer::timeout, [this] { tick(); });
    }
    void start() {
        longest_ = busiest_ = 0;
        start_ = last_tick_ = Clock::now();
        last_cpu_ = thread_cpu_ms();
        ticker_.start();
    }
    void stop() { ticker_.stop(); }
    Clock::time_point started() const { return start_; }
    double longest() const { return longest_; }
    // On a loaded machine the longest stall includes time the thread waited
    // for a CPU; this is the part the window itself spent working.
    void print_busiest() const {
        std::printf("%-58s %10.2f %-3s  (load average %s)\n", "  of which the window's own work, at most", busiest_,
                    "ms", load_average().c_str());
    }

private:
    void tick() {
        const auto now = Clock::now();
        const double gap = std::chrono::duration<double, std::milli>(now - last_tick_).count();
        const double cpu = thread_cpu_ms();
        longest_ = std::max(longest_, gap);
        busiest_ = std::max(busiest_, cpu - last_cpu_);
        if (verbose_ && gap > 20) {
            std::printf("  stall of %.1f ms (%.1f ms of it busy) ending at %.1f ms\n", gap, cpu - last_cpu_,
                        std::chrono::duration<double, std::milli>(now - start_).count());
        }
        last_tick_ = now;
        last_cpu_ = cpu;
    }

    bool verbose_;
    QTimer ticker_;
    Clock::time_point start_, last_tick_;
    double last_cpu_ = 0;
    double longest_ = 0;
    double busiest_ = 0;
};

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

// The figures of the handle: starts, the scan, the full read, the users tab
// and keystrokes. 0, or 1 when a figure could not be measured.
int handle_figures(const char* self, const QImage& logo, int keystrokes, int starts, bool verbose) {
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
        for (int i = 0; i < starts; ++i) paints.push_back(start_to_first_paint(self, ports));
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
    kp2::ui::MainWindow window(link, logo);
    if (!shown_with_handle(window)) return 1;

    // The event loop's longest stall during the full read.
    StallWatch watch(verbose);
    if (verbose) {
        window.set_message_observer([&](const kp2::app::AppMessage& m) {
            std::printf("  message %zu at %.1f ms\n", m.index(), ms_since(watch.started()));
        });
    }
    const auto read_start = Clock::now();
    watch.start();
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("memDump")), Qt::LeftButton);
    const bool finished = QTest::qWaitFor([&] { return !window.state().transfer.has_value(); }, 300000);
    QTest::qWait(200);  // the refresh after the read and its paint
    watch.stop();
    const double read_ms = ms_since(read_start);
    if (!finished || window.state().image.size() != kp2::MEMORY_SIZE) {
        std::fprintf(stderr, "ui_bench: the full read failed (%zu bytes)\n", window.state().image.size());
        return 1;
    }
    std::snprintf(note, sizeof note, "(read took %.1f s)", read_ms / 1000);
    report("longest event-loop stall during a full 32 KB read", watch.longest(), "ms", 50, note);
    watch.print_busiest();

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

    return 0;
}

// ------------------------------------------------------------ the site tab

// The large site of the benchmarks, with a person of a handful of events
// among the 500,000 and a door "Склад" that the first 255 people open: the
// door of the simulated handle the visit syncs.
constexpr const char* RARE_PERSON = "Редкая Р.";
constexpr int RARE_EVENTS = 5;
constexpr const char* STORE = "Склад";
constexpr int STORE_PEOPLE = 255;

std::string person_card(int person) {
    char uid[16];
    std::snprintf(uid, sizeof uid, "%06x0a", person);
    return uid;
}

void build_bench_site(const std::string& path, const std::filesystem::path& dir) {
    using kp2::bench::die;
    kp2::bench::build_large_site(path, dir / "people.csv");
    auto site = kp2::bench::need(kp2::site::Site::open(path), "site");
    auto& db = site.db();
    kp2::bench::sql(db, "BEGIN");
    const std::int64_t rare = kp2::bench::PEOPLE + 1, store = kp2::bench::DOORS + 1;
    auto person = db.prepare("INSERT INTO people (id, name, uid, pin) VALUES (?, ?, 'beef01', '424242')");
    auto event = db.prepare(
        "INSERT INTO events (door_id, visit_id, address, record, time, code, entry, person_id, card) "
        "VALUES (?, ?, 32752, ?, ?, 1, 1, ?, 'beef01')");
    auto counted = db.prepare("UPDATE doors SET events = events + 1 WHERE id = ?");
    auto door = db.prepare("INSERT INTO doors (id, name, text) VALUES (?, ?, ?)");
    auto access = db.prepare("INSERT INTO access (person_id, door_id) SELECT id, ? FROM people WHERE id <= ?");
    if (!person || !event || !counted || !door || !access) die("prepare");
    if (!person->bind(1, rare).bind(2, RARE_PERSON).run()) die("person");
    for (int i = 0; i < RARE_EVENTS; ++i) {
        const std::int64_t at = 7 + 60 * i;
        const int month = 2 + 2 * i;
        char time[24];
        std::snprintf(time, sizeof time, "2025-%02d-15 12:30:%02d", month, i);
        event->bind(1, at).bind(2, at).bind_blob(3, kp2::bench::record(month, 15, 12, 30, i, 1, 1));
        if (!event->bind(4, time).bind(5, rare).run() || !counted->bind(1, at).run()) die("event");
    }
    if (!door->bind(1, store).bind(2, STORE).bind(3, STORE).run()) die("door");
    if (!access->bind(1, store).bind(2, std::int64_t{STORE_PEOPLE}).run()) die("access");
    kp2::bench::sql(db, "COMMIT");
}

// The handle of "Склад": its 255 people at entries 1 to 255 as the site has
// them (found there at the first visit, nothing to write), and a full journal.
kp2::sim::SimOptions store_handle() {
    kp2::sim::SimOptions options;
    options.memory = kp2::sim::demo_memory(0, (kp2::MEMORY_SIZE - kp2::JOURNAL_OFFSET) / kp2::ENTRY_SIZE);
    for (int p = 1; p <= STORE_PEOPLE; ++p) {
        const auto at = static_cast<std::size_t>(p - 1);
        kp2::apply_user_edit(options.memory, at, kp2::UserField::Card, person_card(p));
        kp2::apply_user_edit(options.memory, at, kp2::UserField::Pin, std::to_string(100000 + p));
    }
    const std::string text = STORE;
    std::copy(text.begin(), text.end(), options.custom_text.begin());
    return options;
}

// Times `act` `runs` times, `before` (not timed) ahead of each.
template <class Before, class Act>
std::vector<double> timed_runs(int runs, Before before, Act act) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        before();
        const auto start = Clock::now();
        act();
        times.push_back(ms_since(start));
    }
    return times;
}

double slowest(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

// The audit's filters as the user sets them.
struct AuditFilters {
    QLineEdit* person;
    QComboBox* door;
    QComboBox* kind;
    QLineEdit* since;
    QLineEdit* until;

    void clear() const {
        person->clear();
        door->setCurrentIndex(0);
        kind->setCurrentIndex(0);
        since->clear();
        until->clear();
    }
};

// One case of the audit's figure: the filters, and what the table must show
// (rows: that many; -1: some; the person: every row names them).
struct AuditCase {
    const char* figure;
    QString person;
    QString door;
    QString kind;  // the kind's key
    QString since;
    QString until;
    int rows = -1;
    bool named = false;
};

// The figures of the site tab. 0, or 1 when a figure could not be measured.
int site_figures(const QImage& logo, int runs, bool verbose) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "ui-bench-site-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::fprintf(stderr, "ui_bench: no temporary folder\n");
        return 1;
    }
    const fs::path dir = pattern;
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } cleanup{dir};
    const std::string path = (dir / "large.kp2site").string();
    std::fprintf(stderr, "ui_bench: making a site of 300 doors, 1000 people and 500,000 events...\n");
    build_bench_site(path, dir);

    auto handle = kp2::sim::HandleSim::start(store_handle());
    if (!handle) {
        std::fprintf(stderr, "ui_bench: simulator: %s\n", handle.error().c_str());
        return 1;
    }
    std::ostringstream log;
    kp2::HandleLink link(log, kp2::ui::only_port((*handle)->port_path()));
    kp2::ui::MainWindow window(link, logo);
    if (!shown_with_handle(window)) return 1;
    window.dispatch_site(kp2::site::ReopenSite{path});
    auto* page = window.findChild<kp2::ui::SitePage*>();
    auto* sections = window.findChild<QTabWidget*>(QStringLiteral("siteSections"));
    if (!window.site_state().site || page == nullptr || sections == nullptr) {
        std::fprintf(stderr, "ui_bench: the window did not open the site\n");
        return 1;
    }
    kp2::site::Site& site = *window.site_state().site;
    const int doors = kp2::bench::DOORS + 1;
    char note[128];

    // The doors: the tab shown for the first time, then the site refreshed
    // (its query, the doors, the people and the audit's first page) with
    // the doors model emptied before, so that it fills anew, each to the
    // table painted.
    {
        auto start = Clock::now();
        QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("siteTab")), Qt::LeftButton);
        page->doors_table().grab();
        const double first = ms_since(start);
        const auto refreshed = timed_runs(
            runs, [&] { page->doors_model().show_state(kp2::site::SiteState{}); },
            [&] {
                window.dispatch_site(kp2::site::RefreshSite{});
                page->doors_table().grab();
            });
        const auto queried = timed_runs(runs, [] {}, [&] { (void)kp2::site::door_status(site); });
        if (page->doors_model().rowCount() != doors) {
            std::fprintf(stderr, "ui_bench: the doors table shows %d doors, not %d\n",
                         page->doors_model().rowCount(), doors);
            return 1;
        }
        std::snprintf(note, sizeof note, "(median of %d, slowest %.0f ms; the query %.1f ms; first shown %.0f ms)",
                      runs, slowest(refreshed), median(queried), first);
        report("doors table of 301 doors, refresh to painted: median", median(refreshed), "ms", 50, note);
    }

    // The audit: each case's last change of a filter to the table painted.
    sections->setCurrentIndex(2);
    QApplication::processEvents();
    const AuditFilters filters{window.findChild<QLineEdit*>(QStringLiteral("auditPerson")),
                               window.findChild<QComboBox*>(QStringLiteral("auditDoor")),
                               window.findChild<QComboBox*>(QStringLiteral("auditKind")),
                               window.findChild<QLineEdit*>(QStringLiteral("auditSince")),
                               window.findChild<QLineEdit*>(QStringLiteral("auditUntil"))};
    QTableView& audit = page->audit_table();
    const QString many = QStringLiteral("Сотрудник 500");
    const QString door = QStringLiteral("Дверь 150");
    // A door where that person's last event happened.
    QString their_door;
    if (auto stmt = site.db().prepare("SELECT d.name FROM events e JOIN doors d ON d.id = e.door_id JOIN people p "
                                      "ON p.id = e.person_id WHERE p.name = ? ORDER BY e.time DESC LIMIT 1")) {
        stmt->bind(1, many.toStdString());
        if (auto row = stmt->step(); row && *row) their_door = QString::fromStdString(stmt->text(0));
    }
    const std::vector<AuditCase> cases = {
        {"audit, a person of 170 events", many, {}, {}, {}, {}, -1, true},
        {"audit, a person of 5 events", QString::fromUtf8(RARE_PERSON), {}, {}, {}, {}, RARE_EVENTS, true},
        {"audit, a text that names nobody", QStringLiteral("Никто Никтович"), {}, {}, {}, {}, 0},
        {"audit, a text that names 111 people", QStringLiteral("Сотрудник 5"), {}, {}, {}, {}, 200},
        {"audit, a door", {}, door, {}, {}, {}, 200},
        {"audit, a door and a person", many, their_door, {}, {}, {}, -1, true},
        {"audit, a door and the person of 5 events", QString::fromUtf8(RARE_PERSON), door, {}, {}, {}, 0},
        {"audit, a kind of event", {}, {}, QStringLiteral("released"), {}, {}, 200},
        {"audit, a kind that never happened", {}, {}, QStringLiteral("forced"), {}, {}, 0},
        {"audit, a kind and a person", many, {}, QStringLiteral("user"), {}, {}, -1, true},
        // Both wide, and no event is both: every event is walked.
        {"audit, a text that names everybody, a kind of nobody's", QStringLiteral("Сотрудник"), {},
         QStringLiteral("released"), {}, {}, 0},
        {"audit, a month", {}, {}, {}, QStringLiteral("2025-03-01"), QStringLiteral("2025-03-31"), 200},
        {"audit, a month and a person", many, {}, {}, QStringLiteral("2025-03-01"), QStringLiteral("2025-03-31"), -1,
         true},
        {"audit, every filter", many, their_door, QStringLiteral("user"), QStringLiteral("2025-01-01"),
         QStringLiteral("2025-12-31"), -1},
    };
    for (const AuditCase& c : cases) {
        // Every filter set but the last, which the figure times: the person
        // (its last letter typed), or else the end date, the kind, the door.
        enum class Last { Person, Until, Kind, Door } last = !c.person.isEmpty() ? Last::Person
                                                             : !c.until.isEmpty() ? Last::Until
                                                             : !c.kind.isEmpty()  ? Last::Kind
                                                                                  : Last::Door;
        const auto set_door = [&] { filters.door->setCurrentIndex(filters.door->findText(c.door)); };
        const auto set_kind = [&] { filters.kind->setCurrentIndex(filters.kind->findData(c.kind)); };
        const auto before = [&] {
            filters.clear();
            if (!c.door.isEmpty() && last != Last::Door) set_door();
            if (!c.kind.isEmpty() && last != Last::Kind) set_kind();
            if (!c.since.isEmpty()) filters.since->setText(c.since);
            if (!c.until.isEmpty() && last != Last::Until) filters.until->setText(c.until);
            if (last == Last::Person) filters.person->setText(c.person.chopped(1));
            QApplication::processEvents();
        };
        const auto act = [&] {
            switch (last) {
                case Last::Person: filters.person->setText(c.person); break;
                case Last::Until: filters.until->setText(c.until); break;
                case Last::Kind: set_kind(); break;
                case Last::Door: set_door(); break;
            }
            audit.grab();
        };
        const auto times = timed_runs(runs, before, act);
        const int shown = audit.model()->rowCount();
        bool named = true;
        for (int row = 0; c.named && row < shown; ++row)
            named = named && audit.model()->index(row, kp2::ui::AuditModel::PERSON).data().toString() == c.person;
        if ((c.rows >= 0 && shown != c.rows) || (c.rows < 0 && shown == 0) || !named) {
            std::fprintf(stderr, "ui_bench: %s: the table shows %d rows%s\n", c.figure, shown,
                         named ? "" : ", not all of the person");
            return 1;
        }
        std::snprintf(note, sizeof note, "(%d rows; median of %d, slowest %.0f ms)", shown, runs, slowest(times));
        report(c.figure, median(times), "ms", 100, note);
    }
    // The next page, as the table is scrolled to its end.
    {
        const auto times = timed_runs(
            runs,
            [&] {
                filters.clear();
                filters.person->setText(QStringLiteral("Сотрудник 5"));
                QApplication::processEvents();
            },
            [&] {
                audit.scrollToBottom();
                audit.grab();
            });
        const int shown = audit.model()->rowCount();
        if (shown < 2 * static_cast<int>(kp2::ui::AuditModel::PAGE)) {
            std::fprintf(stderr, "ui_bench: scrolled to its end, the audit shows %d rows\n", shown);
            return 1;
        }
        std::snprintf(note, sizeof note, "(to %d rows; median of %d, slowest %.0f ms)", shown, runs, slowest(times));
        report("audit, the next page of 111 people's events", median(times), "ms", 100, note);
    }
    filters.clear();
    sections->setCurrentIndex(0);
    QApplication::processEvents();

    // The event loop's longest stall during the visit of "Склад". A question
    // or a notice would wait for a click: it is noted, answered "Отмена"
    // and the figure fails.
    StallWatch watch(verbose);
    QString asked;
    QTimer guard;
    guard.setInterval(100);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            asked = box->text();
            box->reject();
        }
    });
    guard.start();
    const auto visit_start = Clock::now();
    watch.start();
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("siteSync")), Qt::LeftButton);
    const bool ended = QTest::qWaitFor(
        [&] { return !window.site_state().visiting && !kp2::app::link_taken(window.state()); }, 600000);
    QTest::qWait(200);  // the refresh after the visit and its paint
    watch.stop();
    guard.stop();
    const double visit_ms = ms_since(visit_start);
    const std::string& summary = window.site_state().last_summary;
    if (!ended || !asked.isEmpty() || summary.find(" 1792") == std::string::npos) {
        std::fprintf(stderr, "ui_bench: the visit did not collect 1792 events: %s%s%s\n",
                     window.site_state().status.c_str(), asked.isEmpty() ? "" : "; it asked: ",
                     asked.toStdString().c_str());
        return 1;
    }
    std::snprintf(note, sizeof note, "(visit took %.1f s)", visit_ms / 1000);
    report("longest event-loop stall during a visit, 1792 new events", watch.longest(), "ms", 50, note);
    watch.print_busiest();
    std::printf("  %s\n", summary.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int keystrokes = 200;
    int starts = 5;
    int runs = 5;
    bool verbose = false;
    bool site_only = false;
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
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--site-only") {
            site_only = true;
        } else {
            std::fprintf(stderr,
                         "usage: ui_bench [--keystrokes N] [--starts N] [--runs N] [--site-only] [--verbose]\n");
            return 2;
        }
    }
    // The window's settings (the site it reopens) and data (backups) in a
    // folder of the run's own, for this process and the windows it starts.
    std::string pattern = (std::filesystem::temp_directory_path() / "ui-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::fprintf(stderr, "ui_bench: no temporary folder\n");
        return 1;
    }
    const std::filesystem::path home = pattern;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"})
        ::setenv(name, (home / name).c_str(), 1);

    QApplication app(argc, argv);
    kp2::ui::apply_theme(app);
    kp2::ui::load_qt_translations(app);
    auto logo = kp2::ui::load_logo();
    if (!logo) {
        std::fprintf(stderr, "ui_bench: the embedded picture does not decode\n");
        return 1;
    }

    int failed = 0;
    if (!site_only) failed = handle_figures(argv[0], *logo, keystrokes, starts, verbose);
    if (failed == 0) failed = site_figures(*logo, runs, verbose);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    if (failed) return failed;
    return failures == 0 ? 0 : 1;
}
