#pragma once
// A main window on a link whose port list belongs to the test, with file
// dialogs answered by the test, every message recorded, and simulated handles
// on pseudo-terminals behind it.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractProxyModel>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/app.hpp"
#include "device/handle_link.hpp"
#include "sim/handle_sim.hpp"
#include "sim/sim_pool.hpp"
#include "ui/logo.hpp"
#include "ui/main_window.hpp"
#include "ui/qt_platform.hpp"
#include "ui/site_dialogs.hpp"
#include "ui/users_model.hpp"
#include "ui/users_page.hpp"
#include "ui/users_view.hpp"
#include "ui/widgets.hpp"

namespace kp2::test {

// Position of message type M in AppMessage.
template <class M, std::size_t I = 0>
constexpr std::size_t variant_index() {
    if constexpr (std::is_same_v<std::variant_alternative_t<I, app::AppMessage>, M>) {
        return I;
    } else {
        return variant_index<M, I + 1>();
    }
}

// The Qt platform with the file dialogs answered from a queue (an empty
// queue cancels). Warnings and the wait box stay real widgets.
class ScriptedPlatform : public ui::QtPlatform {
public:
    struct Dialog {
        bool save = false;
        std::string title;
        std::string default_name;
        app::FileType type = app::FileType::Users;
    };

    std::optional<std::string> save_dialog(const std::string& title, const std::string& default_name,
                                           app::FileType type) override {
        dialogs.push_back({true, title, default_name, type});
        return next_answer();
    }
    std::optional<std::string> open_dialog(const std::string& title, app::FileType type) override {
        dialogs.push_back({false, title, {}, type});
        return next_answer();
    }

    // The site tab's file dialogs take their answers from the same queue.
    std::optional<std::string> open_site_file(const std::string& title, site::SiteFileKind) override {
        dialogs.push_back({false, title, {}, app::FileType::Users});
        return next_answer();
    }
    std::optional<std::string> save_site_file(const std::string& title, const std::string& default_name,
                                              site::SiteFileKind) override {
        dialogs.push_back({true, title, default_name, app::FileType::Users});
        return next_answer();
    }
    // The last site is kept here, not in the user's settings.
    void remember_site(const std::optional<std::string>& path) override { last_site = path; }
    std::optional<std::string> remembered_site() override { return last_site; }

    std::deque<std::optional<std::string>> answers;
    std::vector<Dialog> dialogs;
    std::optional<std::string> last_site;

private:
    std::optional<std::string> next_answer() {
        if (answers.empty()) return std::nullopt;
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

// What a warning box looked like when it came up.
struct SeenNotice {
    QString text;
    QString title;
    int buttons = 0;
    bool only_ok = false;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool wait_box_visible = false;
    bool question = false;  // the question before a write, not a warning
    QString details;        // its summary
    bool program_icon = false;  // it carries the program's icon
};

class WindowTest : public ::testing::Test {
protected:
    void TearDown() override {
        notice_watch_.reset();
        window.reset();
    }

    sim::HandleSim& start_sim(sim::SimOptions options = {}) {
        return sims_.start(std::move(options));
    }

    // Builds the window without showing it; its start-up scans `ports`.
    void build_window() {
        auto scripted = std::make_unique<ScriptedPlatform>();
        platform = scripted.get();
        static const QImage logo = ui::load_logo().value_or(QImage());
        window = std::make_unique<ui::MainWindow>(link, logo, std::move(scripted));
        // The periodic look at the port is no action of the test's.
        window->set_message_observer([this](const app::AppMessage& m) {
            if (!std::holds_alternative<app::PortCheck>(m)) messages.push_back(m);
        });
    }

    // Opens the window; its start-up scans `ports`.
    void open_window() {
        build_window();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_TRUE(QTest::qWaitFor([this] { return !state().scan.has_value(); }, 60000))
            << "the start-up scan did not end";
        messages.clear();
    }

    const app::AppState& state() const { return window->state(); }

    template <class W = QWidget>
    W* find(const char* name) {
        W* widget = window->findChild<W*>(QString::fromUtf8(name));
        if (widget == nullptr) ADD_FAILURE() << "no widget " << name;
        return widget;
    }

    void click(const char* name) {
        auto* button = find<QAbstractButton>(name);
        if (button != nullptr) QTest::mouseClick(button, Qt::LeftButton);
    }

    // The users table: `kind` is "uid" or "pin".
    ui::UsersPage* users_page() { return window->findChild<ui::UsersPage*>(); }
    ui::UsersTable* users_table() { return &users_page()->table(); }
    static int users_column(const char* kind) {
        return std::string(kind) == "uid" ? ui::UsersModel::UID_COLUMN : ui::UsersModel::PIN_COLUMN;
    }
    // The cell of `entry` as the table lists it (invalid while the search
    // leaves the entry out).
    QModelIndex cell(const char* kind, std::size_t entry) {
        const ui::UsersModel& users = users_page()->model();
        auto* listed = qobject_cast<QAbstractProxyModel*>(users_table()->model());
        return listed->mapFromSource(users.index(static_cast<int>(entry), users_column(kind)));
    }
    // What the entry holds (unmasked), and what its cell shows.
    QString stored(const char* kind, std::size_t entry) {
        const ui::UsersModel& users = users_page()->model();
        return users.index(static_cast<int>(entry), users_column(kind)).data(Qt::EditRole).toString();
    }
    QString shown(const char* kind, std::size_t entry) {
        const ui::UsersModel& users = users_page()->model();
        return users.index(static_cast<int>(entry), users_column(kind)).data(Qt::DisplayRole).toString();
    }
    // The editor open on the cell of `entry`, if any.
    QLineEdit* editor_of(const char* kind, std::size_t entry) {
        return qobject_cast<QLineEdit*>(users_table()->indexWidget(cell(kind, entry)));
    }
    // Opens the cell's editor as a user does: to the cell, F2. Null when it
    // does not open.
    QLineEdit* edit_cell(const char* kind, std::size_t entry) {
        ui::UsersTable* table = users_table();
        const QModelIndex index = cell(kind, entry);
        if (!index.isValid()) return nullptr;
        table->scrollTo(index);
        table->setFocus();
        table->setCurrentIndex(index);
        QTest::keyClick(table, Qt::Key_F2);
        QLineEdit* editor = editor_of(kind, entry);
        if (editor != nullptr && window->focusWidget() != editor) ADD_FAILURE() << "the editor has no focus";
        return editor;
    }
    // Closes the open editor by moving the focus away, as a click elsewhere does.
    void leave_cell() {
        find<QPushButton>("exportCards")->setFocus();
        QApplication::processEvents();
    }

    // Picks entry `index` of a pick list with the keyboard: open the list,
    // go to the entry, press Enter.
    void choose(const char* name, int index) {
        auto* list = find<QComboBox>(name);
        ASSERT_NE(list, nullptr);
        list->setFocus();
        QTest::keyClick(list, Qt::Key_F4);
        QAbstractItemView* view = list->view();
        ASSERT_TRUE(QTest::qWaitFor([view] { return view->isVisible(); }, 5000));
        QTest::keyClick(view, Qt::Key_Home);
        for (int i = 0; i < index; ++i) QTest::keyClick(view, Qt::Key_Down);
        QTest::keyClick(view, Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([view] { return !view->isVisible(); }, 5000));
    }

    // Clicks a button the way the window system delivers it: through the
    // window, where a modal dialog blocks it.
    void click_through_window(const char* name) {
        auto* button = find<QAbstractButton>(name);
        if (button == nullptr) return;
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                          button->mapTo(window.get(), button->rect().center()));
    }

    // Types any text, letters outside ASCII included.
    static void type_text(QWidget* widget, const QString& text) {
        for (QChar c : text) {
            if (c.unicode() < 0x80) {
                QTest::keyClick(widget, static_cast<char>(c.unicode()));
            } else {
                QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
            }
        }
    }

    // Selects all of an input and types `text` over it (nothing: clears it).
    void retype(QLineEdit* edit, const QString& text) {
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        if (text.isEmpty()) {
            QTest::keyClick(edit, Qt::Key_Delete);
        } else {
            type_text(edit, text);
        }
    }

    // Selects all of an input and pastes `text` over it: one edit.
    void paste_over(QLineEdit* edit, const QString& text) {
        QApplication::clipboard()->setText(text);
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    }

    template <class M>
    const M* last_message() const {
        if (messages.empty()) return nullptr;
        return std::get_if<M>(&messages.back());
    }

    template <class M>
    std::size_t count_messages() const {
        std::size_t n = 0;
        for (const auto& m : messages) n += std::holds_alternative<M>(m) ? 1 : 0;
        return n;
    }

    // Waits for the running memory transfer to end.
    bool wait_for_transfer(int timeout_ms = 120000) {
        return QTest::qWaitFor([this] { return !state().transfer.has_value(); }, timeout_ms);
    }

    // Waits until nothing runs on the link (a transfer, a scan, a short
    // exchange such as a port choice or "Sync").
    bool wait_for_link(int timeout_ms = 120000) {
        return QTest::qWaitFor([this] { return !app::link_taken(state()); }, timeout_ms);
    }

    static ui::WaitBox* visible_wait_box() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<ui::WaitBox*>(w); box != nullptr && box->isVisible()) return box;
        }
        return nullptr;
    }

    // From now on, every warning box that comes up is recorded and
    // dismissed with its OK button; a question before a write is recorded
    // and answered as confirm_writes says.
    void answer_notices() {
        notice_watch_ = std::make_unique<QTimer>();
        notice_watch_->setInterval(10);
        QObject::connect(notice_watch_.get(), &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* chooser = qobject_cast<ui::BackupDialog*>(w);
                    chooser != nullptr && chooser->isVisible() && !chooser->property("kp2Seen").toBool()) {
                    chooser->setProperty("kp2Seen", true);
                    if (on_backup_dialog) on_backup_dialog(chooser);
                    else chooser->reject();
                    continue;
                }
                if (auto* choice = qobject_cast<QInputDialog*>(w); choice != nullptr && choice->isVisible() &&
                                                                    !choice->property("kp2Seen").toBool()) {
                    choice->setProperty("kp2Seen", true);
                    door_questions.push_back(choice->comboBoxItems());
                    door_question_widths.push_back(choice->frameGeometry().width());
                    if (door_answer.isEmpty()) {
                        choice->reject();
                    } else {
                        choice->setTextValue(door_answer);
                        choice->accept();
                    }
                    continue;
                }
                if (auto* drift = qobject_cast<ui::DriftDialog*>(w);
                    drift != nullptr && drift->isVisible() && !drift->property("kp2Seen").toBool()) {
                    drift->setProperty("kp2Seen", true);
                    drift_questions.push_back(drift->text());
                    if (on_drift_dialog) on_drift_dialog(drift);
                    const char* name = drift_answer == site::DriftChoice::Adopt   ? "driftAdopt"
                                       : drift_answer == site::DriftChoice::Erase ? "driftErase"
                                                                                  : "driftCancel";
                    QTest::mouseClick(drift->findChild<QAbstractButton*>(QString::fromUtf8(name)), Qt::LeftButton);
                    continue;
                }
                auto* box = qobject_cast<QMessageBox*>(w);
                if (box == nullptr || !box->isVisible() || box->property("kp2Seen").toBool()) continue;
                box->setProperty("kp2Seen", true);
                if (box->objectName() == QStringLiteral("moveQuestion")) {
                    move_questions.push_back(box->text());
                    QTest::mouseClick(box->findChild<QAbstractButton*>(move_answer ? QStringLiteral("moveHandle")
                                                                                   : QStringLiteral("moveCancel")),
                                      Qt::LeftButton);
                    continue;
                }
                if (box->objectName() == QStringLiteral("changedQuestion")) {
                    changed_questions.push_back(box->text() + QStringLiteral("\n\n") + box->informativeText());
                    const char* name = changed_answer == site::ChangedChoice::Handle ? "changedHandle"
                                       : changed_answer == site::ChangedChoice::Site ? "changedSite"
                                                                                     : "changedCancel";
                    QTest::mouseClick(box->findChild<QAbstractButton*>(QString::fromUtf8(name)), Qt::LeftButton);
                    continue;
                }
                if (box->objectName() == QStringLiteral("unlikeFileQuestion") ||
                    box->objectName() == QStringLiteral("unlikeFileAgain")) {
                    unlike_questions.push_back(box->text() + QStringLiteral("\n\n") + box->informativeText());
                    const bool yes = !unlike_answers.empty() && unlike_answers.front();
                    if (!unlike_answers.empty()) unlike_answers.pop_front();
                    QTest::mouseClick(
                        box->findChild<QAbstractButton*>(yes ? QStringLiteral("confirmUnlike") : QStringLiteral("cancelUnlike")),
                        Qt::LeftButton);
                    continue;
                }
                SeenNotice seen;
                seen.text = box->text();
                seen.question = box->objectName() == QStringLiteral("writeQuestion");
                seen.details = box->informativeText();
                seen.title = box->windowTitle();
                seen.buttons = static_cast<int>(box->buttons().size());
                seen.only_ok = box->standardButtons() == QMessageBox::Ok;
                seen.icon = box->icon();
                seen.wait_box_visible = visible_wait_box() != nullptr;
                seen.program_icon = !box->windowIcon().isNull() &&
                                    box->windowIcon().cacheKey() == QApplication::windowIcon().cacheKey();
                notices.push_back(seen);
                if (on_notice) on_notice();
                if (box->objectName() == QStringLiteral("unsavedQuestion")) {
                    unsaved_questions.push_back(box->informativeText());
                    notices.pop_back();
                    const char* name = unsaved_answer == app::Platform::UnsavedAnswer::Save      ? "saveToHandle"
                                       : unsaved_answer == app::Platform::UnsavedAnswer::Discard ? "discardChanges"
                                                                                                  : "cancelUnsaved";
                    auto* answer = box->findChild<QAbstractButton*>(QString::fromUtf8(name));
                    if (answer == nullptr) {
                        ADD_FAILURE() << "the question has no button " << name;
                        box->reject();
                        continue;
                    }
                    QTest::mouseClick(answer, Qt::LeftButton);
                    continue;
                }
                if (seen.question) {
                    auto* answer = box->findChild<QAbstractButton*>(confirm_writes ? QStringLiteral("confirmWrite")
                                                                                   : QStringLiteral("cancelWrite"));
                    if (answer == nullptr) {
                        ADD_FAILURE() << "the question has no " << (confirm_writes ? "confirm" : "cancel") << " button";
                        box->reject();
                        continue;
                    }
                    QTest::mouseClick(answer, Qt::LeftButton);
                    continue;
                }
                QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
            }
        });
        notice_watch_->start();
    }

    std::ostringstream log;
    PortList ports = std::vector<std::string>{};
    HandleLink link{log, [this] { return ports; }};
    std::vector<app::AppMessage> messages;
    std::vector<SeenNotice> notices;
    // Runs while a warning box is up, before it is dismissed.
    std::function<void()> on_notice;
    // How the question before a write is answered: "Записать" or "Отмена".
    bool confirm_writes = true;
    // How the question about changes not written is answered, and the texts
    // it was asked with.
    app::Platform::UnsavedAnswer unsaved_answer = app::Platform::UnsavedAnswer::Cancel;
    std::vector<QString> unsaved_questions;
    // How the site's visit questions are answered, and what they showed.
    site::DriftChoice drift_answer = site::DriftChoice::Cancel;
    std::vector<QString> drift_questions;
    // Adopting, people of the site with another PIN on the handle.
    site::ChangedChoice changed_answer = site::ChangedChoice::Cancel;
    std::vector<QString> changed_questions;
    bool move_answer = false;  // another door's handle: "Перенести на …" or "Отмена"
    std::vector<QString> move_questions;
    // Runs with the drift question before it is answered.
    std::function<void(ui::DriftDialog*)> on_drift_dialog;
    // The two questions before a file unlike the handle's data is restored:
    // what they said, and their answers in order ("Отмена" when none is left).
    std::vector<QString> unlike_questions;
    std::deque<bool> unlike_answers;
    QString door_answer;  // empty: the door choice is cancelled
    std::vector<QStringList> door_questions;
    std::vector<int> door_question_widths;
    // Runs with the restore dialog when it comes up (none: it is cancelled).
    std::function<void(ui::BackupDialog*)> on_backup_dialog;
    // The warnings seen (questions left out).
    std::vector<SeenNotice> warnings() const {
        std::vector<SeenNotice> out;
        for (const auto& n : notices)
            if (!n.question) out.push_back(n);
        return out;
    }
    ScriptedPlatform* platform = nullptr;

private:
    SimPool sims_;
    std::unique_ptr<QTimer> notice_watch_;

protected:
    // Declared last: closed before the simulators and the link go away.
    std::unique_ptr<ui::MainWindow> window;
};

}  // namespace kp2::test
