// The window as a Windows program, on Qt's offscreen platform under wine
// (run by scripts/windows-test.sh): the start-up scan finds a simulated
// handle on its named pipe, a read goes through the wait box, and an upload
// keeps its backup under a profile folder with a Russian name, named after
// the handle's Russian custom text. Buttons are pressed through their own
// click(), so nothing depends on keyboard focus or a window manager.

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QMessageBox>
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
#include "app/backups.hpp"
#include "app/operations.hpp"
#include "data/settings.hpp"
#include "device/handle_link.hpp"
#include "sim/handle_sim.hpp"
#include "ui/demo.hpp"
#include "ui/logo.hpp"
#include "ui/main_window.hpp"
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

    // A handle with users, a journal and a Russian custom text.
    static sim::SimOptions door_options() {
        sim::SimOptions options = ui::demo_options(8, 60);
        const auto text = app::custom_text_bytes(std::string(DOOR_TEXT));
        options.custom_text = Bytes(text.begin(), text.end());
        return options;
    }

    // Opens the window on the ports of the test and waits for its start-up scan.
    void open_window() {
        static const QImage logo = ui::load_logo().value_or(QImage());
        window = std::make_unique<ui::MainWindow>(link, logo);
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
    const std::string folder = app::default_backup_folder();
    EXPECT_NE(folder.find("Иван"), std::string::npos) << folder;
    const auto earlier = app::list_backups(folder);
    const std::size_t kept = earlier ? earlier->size() : 0;
    press("memUpload");
    ASSERT_TRUE(wait_until([this] { return !state().transfer.has_value(); }, 120000)) << "the upload did not end";
    EXPECT_EQ(handle.memory()[list], code);

    // The backup is in the folder with the Russian name, named after the
    // handle's Russian text, and the status line names it whole.
    auto listed = app::list_backups(folder);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), kept + 1);
    const app::BackupEntry& backup = listed->front();
    EXPECT_EQ(backup.label, DOOR_TEXT);
    EXPECT_EQ(app::utf8_of(app::path_from_utf8(backup.path).parent_path()), folder);
    // The status line names the backup whole (Qt takes the text as UTF-8).
    EXPECT_TRUE(find<QLabel>("statusLine")->text().contains(QString::fromStdString(backup.path)))
        << "status line: " << find<QLabel>("statusLine")->text().toStdString() << "; backup: " << backup.path;
    EXPECT_TRUE(fs::is_regular_file(app::path_from_utf8(backup.path)));
    auto saved = app::read_file_limited(backup.path, 4096);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, Bytes(before.begin(), before.begin() + 4096));
}

}  // namespace
}  // namespace kp2::test
