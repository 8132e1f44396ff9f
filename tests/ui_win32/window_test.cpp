// The window as a Windows program, on Qt's offscreen platform under wine
// (run by scripts/windows-test.sh): the start-up scan finds a simulated
// handle on its named pipe, a read goes through the wait box, an upload
// keeps its backup under a profile folder with a Russian name, named after
// the handle's Russian custom text, and a site made in a folder with a
// Russian name syncs the handle from its tab. Buttons are pressed through
// their own click(), so nothing depends on keyboard focus or a window
// manager.

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSettings>
#include <QStandardPaths>
#include <QTableView>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/backups.hpp"
#include "core/operations.hpp"
#include "data/settings.hpp"
#include "data/users.hpp"
#include "device/handle_link.hpp"
#include "sim/handle_sim.hpp"
#include "ui/demo.hpp"
#include "ui/logo.hpp"
#include "ui/main_window.hpp"
#include "ui/qt_platform.hpp"
#include "ui/site_models.hpp"
#include "ui/site_page.hpp"
#include "ui/widgets.hpp"

namespace kp2::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* DOOR_TEXT = "Дверь 3";

class WindowOnWindows : public ::testing::Test {
protected:
    void TearDown() override {
        question_watch_.reset();
        window.reset();
        sims_.clear();
    }

    sim::HandleSim& start_sim(sim::SimOptions options) {
        auto started = sim::HandleSim::start(std::move(options));
        if (!started) {
            ADD_FAILURE() << "simulator did not start: " << started.error();
            std::abort();
        }
        sims_.push_back(std::move(started.value()));
        return *sims_.back();
    }

    // Runs `act` with the dialog named `name` once it is on the screen
    // (looked for every 10 ms while the dialog's own event loop runs).
    static void when_dialog(const char* name, std::function<void(QWidget*)> act) {
        auto* poll = new QTimer;
        poll->setInterval(10);
        QObject::connect(poll, &QTimer::timeout, [poll, name = QString::fromUtf8(name), act] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->objectName() != name || !w->isVisible()) continue;
                poll->stop();
                poll->deleteLater();
                act(w);
                return;
            }
        });
        poll->start();
    }

    // A handle with users, a journal and a Russian custom text.
    static sim::SimOptions door_options() {
        sim::SimOptions options = ui::demo_options(8, 60);
        const auto text = core::custom_text_bytes(std::string(DOOR_TEXT));
        options.custom_text = Bytes(text.begin(), text.end());
        return options;
    }

    // Opens the window on the ports of the test and waits for its start-up
    // scan. `platform`: the plain Qt platform when none.
    void open_window(std::unique_ptr<ui::QtPlatform> platform = nullptr) {
        static const QImage logo = ui::load_logo().value_or(QImage());
        window = std::make_unique<ui::MainWindow>(link, logo, std::move(platform));
        window->show();
        ASSERT_TRUE(wait_until([this] { return !state().scan.has_value(); }, 60000)) << "the start-up scan did not end";
    }

    const app::AppState& state() const { return window->state(); }

    template <class W = QWidget>
    W* find(const char* name) {
        W* widget = window->findChild<W*>(QString::fromUtf8(name));
        if (widget == nullptr) ADD_FAILURE() << "no widget " << name;
        return widget;
    }

    void press(const char* name) {
        if (auto* button = find<QAbstractButton>(name)) button->click();
    }

    // Runs the event loop until `done` holds or `bound_ms` has passed.
    static bool wait_until(const std::function<bool()>& done, int bound_ms) {
        QElapsedTimer clock;
        clock.start();
        while (!done()) {
            if (clock.elapsed() > bound_ms) return false;
            QEventLoop loop;
            QTimer::singleShot(10, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return true;
    }

    static ui::WaitBox* visible_wait_box() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<ui::WaitBox*>(w); box != nullptr && box->isVisible()) return box;
        }
        return nullptr;
    }

    // From now on every message box is recorded and answered: the question
    // before a write with "Записать", any other with its first button.
    void answer_message_boxes() {
        question_watch_ = std::make_unique<QTimer>();
        question_watch_->setInterval(10);
        QObject::connect(question_watch_.get(), &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (box == nullptr || !box->isVisible() || box->property("kp2Seen").toBool()) continue;
                box->setProperty("kp2Seen", true);
                boxes.push_back(box->text().toStdString());
                auto* confirm = box->findChild<QAbstractButton*>(QStringLiteral("confirmWrite"));
                if (confirm != nullptr) {
                    confirm->click();
                } else if (!box->buttons().isEmpty()) {
                    box->buttons().front()->click();
                }
            }
        });
        question_watch_->start();
    }

    std::ostringstream log;
    PortList ports = std::vector<std::string>{};
    HandleLink link{log, [this] { return ports; }};
    std::vector<std::string> boxes;

private:
    std::vector<std::unique_ptr<sim::HandleSim>> sims_;
    std::unique_ptr<QTimer> question_watch_;

protected:
    std::unique_ptr<ui::MainWindow> window;
};

TEST_F(WindowOnWindows, FindsTheHandleAndReadsItBehindTheWaitBox) {
    sim::SimOptions mute;
    mute.faults.silent = true;
    auto& silent = start_sim(mute);
    auto& handle = start_sim(door_options());
    ports = std::vector<std::string>{silent.port_path(), handle.port_path()};
    open_window();
    ASSERT_TRUE(state().handle_found);
    EXPECT_EQ(state().selected_port, handle.port_path());
    EXPECT_EQ(find<QLabel>("customTextBox")->text(), QString::fromUtf8(DOOR_TEXT));
    answer_message_boxes();

    press("memDump");
    ASSERT_NE(visible_wait_box(), nullptr) << "no wait box";
    ASSERT_TRUE(wait_until([this] { return !state().transfer.has_value(); }, 120000)) << "the read did not end";
    EXPECT_EQ(visible_wait_box(), nullptr);
    EXPECT_TRUE(boxes.empty()) << boxes.front();
    // The program's copy is the handle's memory up to the end of its journal.
    const std::size_t read = JOURNAL_OFFSET + 60 * ENTRY_SIZE;
    ASSERT_GE(state().image.size(), read);
    const MemoryImage held = handle.memory();
    EXPECT_TRUE(std::equal(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(read), state().image.begin()));
}

TEST_F(WindowOnWindows, UploadKeepsItsBackupUnderRussianNames) {
    auto& handle = start_sim(door_options());
    ports = std::vector<std::string>{handle.port_path()};
    const MemoryImage before = handle.memory();
    open_window();
    ASSERT_TRUE(state().handle_found);
    answer_message_boxes();
    press("memDump");
    ASSERT_TRUE(wait_until([this] { return !state().transfer.has_value(); }, 120000)) << "the read did not end";

    // Access mode "PIN и UID", then "Загрузка ^".
    const SettingOptions options = setting_options();
    const std::size_t list = HandleSettings::ACCESS_MODE;
    const std::uint8_t code = before[list] == 3 ? 2 : 3;
    window->dispatch(app::SettingsUpdate{list, options.lists[list].at(code)});
    const std::string folder = core::default_backup_folder();
    EXPECT_NE(folder.find("Иван"), std::string::npos) << folder;
    const auto earlier = core::list_backups(folder);
    const std::size_t kept = earlier ? earlier->size() : 0;
    press("memUpload");
    ASSERT_TRUE(wait_until([this] { return !state().transfer.has_value(); }, 120000)) << "the upload did not end";
    EXPECT_EQ(handle.memory()[list], code);

    // The backup is in the folder with the Russian name, named after the
    // handle's Russian text, and the status line names it whole.
    auto listed = core::list_backups(folder);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), kept + 1);
    const core::BackupEntry& backup = listed->front();
    EXPECT_EQ(backup.label, DOOR_TEXT);
    EXPECT_EQ(core::utf8_of(core::path_from_utf8(backup.path).parent_path()), folder);
    // The status line names the backup whole (Qt takes the text as UTF-8).
    EXPECT_TRUE(find<QLabel>("statusLine")->text().contains(QString::fromStdString(backup.path)))
        << "status line: " << find<QLabel>("statusLine")->text().toStdString() << "; backup: " << backup.path;
    EXPECT_TRUE(fs::is_regular_file(core::path_from_utf8(backup.path)));
    auto saved = core::read_file_limited(backup.path, 4096);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, Bytes(before.begin(), before.begin() + 4096));
}

// The site's file dialog answered with one path; the site to reopen kept
// here, not in the user's settings.
class SitePlatform : public ui::QtPlatform {
public:
    explicit SitePlatform(std::string file) : file_(std::move(file)) {}
    std::optional<std::string> save_site_file(const std::string&, const std::string&, site::SiteFileKind) override {
        return file_;
    }
    void remember_site(const std::optional<std::string>&) override {}
    std::optional<std::string> remembered_site() override { return std::nullopt; }

private:
    std::string file_;
};

TEST_F(WindowOnWindows, ASiteInARussianFolderSyncsTheHandleFromItsTab) {
    // The handle holds one person of the site; the site lets a second in.
    auto& handle = start_sim([] {
        sim::SimOptions options = ui::demo_options(1, 40);
        const auto text = core::custom_text_bytes(std::string(DOOR_TEXT));
        options.custom_text = Bytes(text.begin(), text.end());
        return options;
    }());
    ports = std::vector<std::string>{handle.port_path()};
    const fs::path folder = fs::temp_directory_path() / core::path_from_utf8("Объект на Ленина");
    std::error_code error;
    fs::remove_all(folder, error);
    ASSERT_TRUE(fs::create_directories(folder, error)) << error.message();
    const std::string file = core::utf8_of(folder / core::path_from_utf8("Офис.kp2site"));
    open_window(std::make_unique<SitePlatform>(file));
    ASSERT_TRUE(state().handle_found);
    answer_message_boxes();

    press("siteTab");
    press("siteCreate");
    ASSERT_TRUE(window->site_state().site) << "no site made at " << file;
    EXPECT_EQ(window->site_state().name, "Офис");
    EXPECT_TRUE(fs::is_regular_file(core::path_from_utf8(file)));

    // The door through its dialog, named after the handle's text.
    when_dialog("doorDialog", [](QWidget* dialog) {
        dialog->findChild<QLineEdit*>(QStringLiteral("doorName"))->setText(QString::fromUtf8(DOOR_TEXT));
        dialog->findChild<QAbstractButton*>(QStringLiteral("dialogOk"))->click();
    });
    press("doorAdd");
    ASSERT_EQ(window->site_state().doors.size(), 1u);
    const auto held = decode_user_entry(std::span<const std::uint8_t>(handle.memory().data() + USER_TABLE_OFFSET, ENTRY_SIZE));
    ASSERT_TRUE(held);
    window->dispatch_site(site::AddPerson{{0, "Иванов Иван", held->first, held->second, "", false, {DOOR_TEXT}}});
    window->dispatch_site(site::AddPerson{{0, "Петрова Анна", "04d5e6f7a8", "2580", "", false, {DOOR_TEXT}}});
    EXPECT_EQ(window->site_state().doors[0].state, site::DoorStatus::State::NeverVisited);

    press("siteSync");
    ASSERT_TRUE(wait_until([this] { return !window->site_state().visiting && !app::link_taken(state()); }, 120000))
        << "the visit did not end";
    EXPECT_TRUE(boxes.empty()) << boxes.front();
    const std::string& status = window->site_state().status;
    EXPECT_EQ(window->site_state().doors[0].state, site::DoorStatus::State::UpToDate) << status;
    EXPECT_NE(status.find(std::string(DOOR_TEXT) + ": добавлено 1"), std::string::npos) << status;
    // backed up first, in the profile folder with the Russian name
    EXPECT_NE(status.find("резервная копия "), std::string::npos) << status;
    EXPECT_NE(status.find("\\Иван\\"), std::string::npos) << status;
    const auto added = decode_user_entry(
        std::span<const std::uint8_t>(handle.memory().data() + USER_TABLE_OFFSET + ENTRY_SIZE, ENTRY_SIZE));
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, std::make_pair(std::string("04d5e6f7a8"), std::string("2580")));

    // The audit names the person who opened the door.
    auto* page = window->findChild<ui::SitePage*>();
    QTableView& audit = page->audit_table();
    ASSERT_GT(audit.model()->rowCount(), 0);
    bool named = false;
    for (int row = 0; row < audit.model()->rowCount(); ++row)
        named |= audit.model()->index(row, ui::AuditModel::PERSON).data().toString() == QStringLiteral("Иванов Иван");
    EXPECT_TRUE(named);

    window.reset();
    fs::remove_all(folder, error);
}

// The file dialogs start in the user's documents folder in the profile with
// the Russian name (not in the folder the program runs in), and the file
// chosen comes back as Windows writes it; the next dialog starts where it
// was chosen.
TEST(FileDialogsOnWindows, StartInTheDocumentsAndGiveWindowsPaths) {
    QSettings().clear();
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    ASSERT_TRUE(QDir().mkpath(documents));
    EXPECT_TRUE(documents.contains(QStringLiteral("Иван"))) << documents.toStdString();
    EXPECT_EQ(ui::QtPlatform::dialog_folder(), documents);

    const QString exports = QDir(documents).filePath(QStringLiteral("Выгрузки"));
    ASSERT_TRUE(QDir().mkpath(exports));
    QString shown_folder;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!box) return;
        poll.stop();
        shown_folder = box->directory().absolutePath();
        box->selectFile(QDir(exports).filePath(QStringLiteral("журнал.csv")));
        static_cast<QDialog*>(box)->accept();
    });
    poll.start();
    ui::QtPlatform platform;
    const auto chosen = platform.save_dialog("Экспорт журнала", "journal.csv", app::FileType::Journal);
    EXPECT_EQ(shown_folder, documents);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, QDir::toNativeSeparators(QDir(exports).filePath(QStringLiteral("журнал.csv"))).toStdString());
    EXPECT_EQ(chosen->find('/'), std::string::npos) << *chosen;
    EXPECT_EQ(ui::QtPlatform::dialog_folder(), exports);
    QSettings().clear();
    QDir(exports).removeRecursively();
}

}  // namespace
}  // namespace kp2::test
