/*
 * Asks the user questions through modal Qt dialogs and hands the outcomes to the application core
 * as plain values. attach() supplies the window that serves as dialog parent and as receiver of
 * posted messages; without it dialogs have no parent and messages are dropped. The question
 * methods block in exec() and return only once the user has answered, while post() and
 * wait_box_progress() queue their work and return at once. File dialogs share one remembered
 * folder in QSettings: chosen_file() writes it after a choice and dialog_folder() reads it for the
 * next dialog. At most one wait box is tracked, from show_wait_box() to close_wait_box().
 */
#include "ui/qt_platform.hpp"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QSettings>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>

#include "core/operations.hpp"
#include "ui/main_window.hpp"
#include "ui/site_dialogs.hpp"

namespace kp2::ui {

// Keeps a QPointer, which does not own the window and turns null when the window is destroyed.
// Attach before other threads start to post, since post() reads this pointer on the caller's
// thread.
void QtPlatform::attach(MainWindow* window) { window_ = window; }

// Null before attach() and after the window is gone; Qt then opens the dialog as a top-level
// window with no parent.
QWidget* QtPlatform::dialog_parent() const { return window_.data(); }

namespace {

// "Данные пользователей (*.tumo);;Все файлы (*)"
QString filter_text(app::FileType type) {
    // Qt splits the string at ";;" into the entries of the filter list and takes the wildcards
    // from the parentheses, so a label and its pattern must keep exactly this shape. The order of
    // file_filters() is the order the user sees.
    QStringList parts;
    for (const app::FileFilter& filter : app::file_filters(type)) {
        parts << QString::fromStdString(filter.label) + QStringLiteral(" (") + QString::fromStdString(filter.pattern) +
                     QStringLiteral(")");
    }
    return parts.join(QStringLiteral(";;"));
}

QString site_filter(site::SiteFileKind kind) {
    // Begins with the ";;" separator so that it can be appended directly to the specific filter in
    // each case below.
    const QString all = QStringLiteral(";;") + QString::fromUtf8(app::FILTER_ALL_FILES) + QStringLiteral(" (*)");
    switch (kind) {
        case site::SiteFileKind::Site: return QString::fromUtf8(site::SITE_FILTER) + QStringLiteral(" (*.kp2site)") + all;
        // Excel saves "Текст Юникод" as .txt.
        case site::SiteFileKind::PeopleCsv: return QStringLiteral("Список людей (*.csv *.txt)") + all;
        case site::SiteFileKind::AuditCsv: return QStringLiteral("События объекта (*.csv)") + all;
        case site::SiteFileKind::AuditXlsx: return QStringLiteral("Книга Excel (*.xlsx)") + all;
    }
    // Reached only for a value outside the cases above. Dropping the two separator characters
    // leaves the "all files" entry alone as a valid filter.
    return all.mid(2);
}

// Keys in the user's settings. Renaming one makes values already stored under the old key
// unreachable.
constexpr const char* SETTINGS_LAST_SITE = "site/last";
constexpr const char* SETTINGS_LAST_FOLDER = "dialogs/folder";

// A path from Qt (which writes '/' everywhere) as the system writes it.
std::string path_of(const QString& path) { return core::shown_path(path.toStdString()); }

}  // namespace

QString QtPlatform::dialog_folder() {
    const QString last = QSettings().value(QString::fromUtf8(SETTINGS_LAST_FOLDER)).toString();
    // The stored folder is checked on every call, because it may have been deleted or its drive
    // removed since the last dialog.
    if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir()) return documents;
    return QDir::homePath();
}

// Every file dialog here passes its result through this method. For "/home/u/list.csv" it stores
// "/home/u" as the next starting folder and returns the full path in the system's notation.
std::optional<std::string> QtPlatform::chosen_file(const QString& path) {
    // Qt reports a cancelled dialog as an empty path. Returning before the setting is written
    // keeps the earlier folder after a cancel.
    if (path.isEmpty()) return std::nullopt;
    QSettings().setValue(QString::fromUtf8(SETTINGS_LAST_FOLDER), QFileInfo(path).absolutePath());
    return path_of(path);
}

namespace {

// Where a save dialog starts: the default name in the dialog's folder.
QString start_file(const QString& folder, const std::string& default_name) {
    // filePath() adds the separator only where it is needed, so the folder may be given with or
    // without a trailing slash.
    return QDir(folder).filePath(QString::fromStdString(default_name));
}

}  // namespace

// The starting folder is read before the dialog opens and the new one is stored after it closes,
// all within this one expression.
std::optional<std::string> QtPlatform::open_site_file(const std::string& title, site::SiteFileKind kind) {
    return chosen_file(QFileDialog::getOpenFileName(dialog_parent(), QString::fromStdString(title), dialog_folder(),
                                                    site_filter(kind)));
}

// Qt's save dialog itself asks before an existing file is accepted, so a returned path may name a
// file the user has agreed to replace.
std::optional<std::string> QtPlatform::save_site_file(const std::string& title, const std::string& default_name,
                                                      site::SiteFileKind kind) {
    return chosen_file(QFileDialog::getSaveFileName(dialog_parent(), QString::fromStdString(title),
                                                    start_file(dialog_folder(), default_name), site_filter(kind)));
}

// The result of exec() is ignored and the answer is read from choice(), so DriftDialog must hold a
// meaningful choice even when it is closed without pressing a button. exec() runs a nested event
// loop, so queued messages can still reach the window while the question is open.
site::DriftChoice QtPlatform::ask_drift(const std::string& door, const std::vector<std::string>& lines) {
    DriftDialog dialog(door, lines, dialog_parent());
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.exec();
    return dialog.choice();
}

// Offers three outcomes and reports them by comparing the clicked button, since two of the buttons
// have the same role.
site::ChangedChoice QtPlatform::ask_changed(const std::string& door, const std::vector<std::string>& lines) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Другой PIN в ручке"),
                    QString::fromUtf8(site::QUESTION_CHANGED), QMessageBox::NoButton, dialog_parent());
    box.setObjectName(QStringLiteral("changedQuestion"));
    // With an empty door name the first line is left out. For door "12" and lines "a" and "b" the
    // details are the door line, "a" and "b", each ending in a newline; the extra newline added
    // below then puts a blank line before the explanation.
    QString details = door.empty() ? QString() : QStringLiteral("Дверь «%1».\n").arg(QString::fromStdString(door));
    for (const auto& line : lines) details += QString::fromStdString(line) + QLatin1Char('\n');
    box.setInformativeText(details + QLatin1Char('\n') + QString::fromUtf8(site::CHANGED_EXPLANATION));
    QPushButton* handle = box.addButton(QString::fromUtf8(site::CHANGED_HANDLE), QMessageBox::AcceptRole);
    QPushButton* site_pins = box.addButton(QString::fromUtf8(site::CHANGED_SITE), QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QString::fromUtf8(site::CHANGED_CANCEL), QMessageBox::RejectRole);
    handle->setObjectName(QStringLiteral("changedHandle"));
    site_pins->setObjectName(QStringLiteral("changedSite"));
    cancel->setObjectName(QStringLiteral("changedCancel"));
    // Cancel is both the default and the escape button, so Enter in the freshly opened box, Escape
    // and the close box all end in Cancel.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    // The buttons belong to the box, so these pointers are valid only while it is in scope.
    if (box.clickedButton() == handle) return site::ChangedChoice::Handle;
    if (box.clickedButton() == site_pins) return site::ChangedChoice::Site;
    return site::ChangedChoice::Cancel;
}

// The question and the label of the accepting button are both built from the same moved value, so
// the button can name the action it performs. True is returned only for a click on that button;
// Enter on the default, Escape and closing give false.
bool QtPlatform::ask_move(const site::MovedHandle& moved) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Ручка другой двери"),
                    QString::fromStdString(site::move_question(moved)), QMessageBox::NoButton, dialog_parent());
    box.setObjectName(QStringLiteral("moveQuestion"));
    QPushButton* move = box.addButton(QString::fromStdString(site::move_button(moved)), QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QString::fromUtf8(site::MOVE_CANCEL), QMessageBox::RejectRole);
    move->setObjectName(QStringLiteral("moveHandle"));
    cancel->setObjectName(QStringLiteral("moveCancel"));
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    return box.clickedButton() == move;
}

// Returns the text of the chosen entry, not its position, so two doors with the same text could
// not be told apart by the caller.
std::optional<std::string> QtPlatform::choose_door(const std::string& handle_text,
                                                   const std::vector<std::string>& doors) {
    QInputDialog dialog(dialog_parent());
    dialog.setObjectName(QStringLiteral("doorChoice"));
    dialog.setWindowTitle(QString::fromUtf8(site::QUESTION_WHICH_DOOR));
    dialog.setLabelText(QStringLiteral("Объект не знает эту ручку (её текст: «%1»). Какая это дверь? "
                                       "В ручку будет записан текст выбранной двери.")
                            .arg(QString::fromStdString(handle_text)));
    QStringList items;
    for (const auto& d : doors) items << QString::fromStdString(d);
    dialog.setComboBoxItems(items);
    // A fixed list keeps the user from typing a name that is not among the doors.
    dialog.setComboBoxEditable(false);
    // The question wraps: the dialog is no wider than the window.
    for (QLabel* label : dialog.findChildren<QLabel*>()) label->setWordWrap(true);
    // The product is taken before the division, so integer arithmetic keeps the fraction: a window
    // 1200 wide allows 900. A window 400 wide would give 300, and the floor of 360 applies
    // instead. Without a window the width is not limited.
    if (QWidget* window = dialog_parent()) dialog.setMaximumWidth(std::max(360, window->width() * 3 / 4));
    dialog.setWindowModality(Qt::ApplicationModal);
    // Cancel gives no value at all, which the caller can tell apart from a chosen door with any
    // text.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.textValue().toStdString();
}

// An absent path removes the key instead of storing an empty text; remembered_site() reads a
// missing key and an empty value alike as no site.
void QtPlatform::remember_site(const std::optional<std::string>& path) {
    QSettings settings;
    if (path) settings.setValue(QString::fromUtf8(SETTINGS_LAST_SITE), QString::fromStdString(*path));
    else settings.remove(QString::fromUtf8(SETTINGS_LAST_SITE));
}

// The path is only read back, not checked: the file may have been moved or deleted since it was
// remembered.
std::optional<std::string> QtPlatform::remembered_site() {
    const QString path = QSettings().value(QString::fromUtf8(SETTINGS_LAST_SITE)).toString();
    if (path.isEmpty()) return std::nullopt;
    return path_of(path);
}

void QtPlatform::post(site::SiteMessage message) {
    // The local copy goes into the queued call, so the call does not depend on this object still
    // existing when it runs.
    QPointer<MainWindow> window = window_;
    if (!window) return;
    // A queued call returns at once even on the window's own thread, so dispatch_site() never runs
    // inside post(). The lambda is mutable because it moves the message out when it is delivered.
    QMetaObject::invokeMethod(
        window.data(),
        [window, message = std::move(message)]() mutable {
            // Tested again here because the window may be destroyed between posting and delivery.
            if (window) window->dispatch_site(std::move(message));
        },
        Qt::QueuedConnection);
}

std::optional<std::string> QtPlatform::save_dialog(const std::string& title, const std::string& default_name,
                                                   app::FileType type) {
    return chosen_file(QFileDialog::getSaveFileName(dialog_parent(), QString::fromStdString(title),
                                                    start_file(dialog_folder(), default_name), filter_text(type)));
}

// Virtual, and choose_backup() calls it too, so an override also answers the file choice made from
// the backup list.
std::optional<std::string> QtPlatform::open_dialog(const std::string& title, app::FileType type) {
    return chosen_file(QFileDialog::getOpenFileName(dialog_parent(), QString::fromStdString(title), dialog_folder(),
                                                    filter_text(type)));
}

// Splits the text at its first blank line. "A\n\nB\n\nC" shows "A" as the main text and "B\n\nC"
// under it; text without a blank line is shown whole.
void QtPlatform::show_warning(const std::string& text) {
    // The first paragraph is the notice; what follows (the cause) stands
    // under it.
    const QString whole = QString::fromStdString(text);
    const qsizetype gap = whole.indexOf(QStringLiteral("\n\n"));
    QMessageBox box(QMessageBox::Warning, QString(), gap < 0 ? whole : whole.left(gap), QMessageBox::Ok,
                    dialog_parent());
    // The 2 skips both newlines of the gap, so the lower text does not start with empty lines.
    if (gap >= 0) box.setInformativeText(whole.mid(gap + 2));
    box.setObjectName(QStringLiteral("notice"));
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

// Returns true only for a click on the write button, so every way of dismissing the box counts as
// a refusal.
bool QtPlatform::confirm_write(const std::string& summary) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Запись в ручку"), QString::fromUtf8(app::QUESTION_WRITE),
                    QMessageBox::NoButton, dialog_parent());
    box.setObjectName(QStringLiteral("writeQuestion"));
    box.setInformativeText(QString::fromStdString(summary));
    QPushButton* write = box.addButton(QString::fromUtf8(app::QUESTION_WRITE_YES), QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QString::fromUtf8(app::QUESTION_WRITE_NO), QMessageBox::RejectRole);
    write->setObjectName(QStringLiteral("confirmWrite"));
    cancel->setObjectName(QStringLiteral("cancelWrite"));
    // Enter and Escape both keep the handle as it is.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    return box.clickedButton() == write;
}

// Tells three answers apart, unlike ask_discard(), which has no way to save. Anything other than a
// click on save or discard comes back as Cancel.
app::Platform::UnsavedAnswer QtPlatform::ask_unsaved(const std::string& consequence) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Изменения не записаны"),
                    QString::fromUtf8(app::QUESTION_UNSAVED), QMessageBox::NoButton, dialog_parent());
    box.setObjectName(QStringLiteral("unsavedQuestion"));
    box.setInformativeText(QString::fromStdString(consequence));
    QPushButton* save = box.addButton(QString::fromUtf8(app::UNSAVED_SAVE), QMessageBox::AcceptRole);
    QPushButton* discard = box.addButton(QString::fromUtf8(app::UNSAVED_DISCARD), QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(QString::fromUtf8(app::UNSAVED_CANCEL), QMessageBox::RejectRole);
    save->setObjectName(QStringLiteral("saveToHandle"));
    discard->setObjectName(QStringLiteral("discardChanges"));
    cancel->setObjectName(QStringLiteral("cancelUnsaved"));
    // Enter saves; Escape and the close box change nothing.
    box.setDefaultButton(save);
    box.setEscapeButton(cancel);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    if (box.clickedButton() == save) return UnsavedAnswer::Save;
    if (box.clickedButton() == discard) return UnsavedAnswer::Discard;
    return UnsavedAnswer::Cancel;
}

// Uses the same question and object names as ask_unsaved() but offers no saving, so the default
// button moves from save to cancel.
bool QtPlatform::ask_discard(const std::string& consequence) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Изменения не записаны"),
                    QString::fromUtf8(app::QUESTION_UNSAVED), QMessageBox::NoButton, dialog_parent());
    box.setObjectName(QStringLiteral("unsavedQuestion"));
    box.setInformativeText(QString::fromStdString(consequence));
    QPushButton* discard = box.addButton(QString::fromUtf8(app::UNSAVED_DISCARD_EDITS), QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(QString::fromUtf8(app::UNSAVED_CANCEL), QMessageBox::RejectRole);
    discard->setObjectName(QStringLiteral("discardChanges"));
    cancel->setObjectName(QStringLiteral("cancelUnsaved"));
    // Enter, Escape and the close box keep the changes.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    return box.clickedButton() == discard;
}

// Splits the text at the first blank line as show_warning() does. The again flag changes the icon,
// the object name and the label of the accepting button; asking a second time is up to the caller.
bool QtPlatform::confirm_unlike_file(const std::string& text, bool again) {
    const QString whole = QString::fromStdString(text);
    const qsizetype gap = whole.indexOf(QStringLiteral("\n\n"));
    QMessageBox box(again ? QMessageBox::Warning : QMessageBox::Question, QStringLiteral("Восстановление"),
                    gap < 0 ? whole : whole.left(gap), QMessageBox::NoButton, dialog_parent());
    if (gap >= 0) box.setInformativeText(whole.mid(gap + 2));
    box.setObjectName(again ? QStringLiteral("unlikeFileAgain") : QStringLiteral("unlikeFileQuestion"));
    QPushButton* yes = box.addButton(QString::fromUtf8(again ? app::UNLIKE_FILE_AGAIN_YES : app::UNLIKE_FILE_YES),
                                     QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QString::fromUtf8(app::UNLIKE_FILE_CANCEL), QMessageBox::RejectRole);
    yes->setObjectName(QStringLiteral("confirmUnlike"));
    cancel->setObjectName(QStringLiteral("cancelUnlike"));
    // Enter, Escape and the close box write nothing.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    return box.clickedButton() == yes;
}

std::optional<std::string> QtPlatform::choose_backup(const std::vector<app::BackupOffer>& backups) {
    // The callback lets the dialog open a file chooser of its own while it is still on the screen.
    // Capturing this is sound because the dialog lives only inside this call.
    BackupDialog dialog(backups, [this] { return open_dialog(app::DIALOG_RESTORE_FILE, app::FileType::Restore); }, dialog_parent());
    dialog.setWindowModality(Qt::ApplicationModal);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.chosen();
}

// Returns as soon as the box is shown, since show(), unlike exec(), does not wait. The caller must
// end it with close_wait_box().
void QtPlatform::show_wait_box(const std::string& title, const std::string& text) {
    // An earlier box is finished first, otherwise overwriting wait_box_ would leave it on the
    // screen with nothing to close it.
    close_wait_box();
    auto* box = new WaitBox(QString::fromStdString(title), QString::fromStdString(text), dialog_parent());
    // Closing the box must not delete it: close_wait_box() still calls finish() on it and
    // schedules the deletion itself.
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    wait_box_ = box;
    box->show();
}

void QtPlatform::wait_box_progress(std::size_t done, std::size_t total) {
    // With this object as context the lambda runs on the thread this object lives on, so wait_box_
    // is not touched from a worker thread.
    QMetaObject::invokeMethod(
        this,
        [this, done, total] {
            // A figure queued before the box was closed may arrive afterwards; with no box it is
            // dropped.
            if (wait_box_) wait_box_->set_progress(done, total);
        },
        Qt::QueuedConnection);
}

// Does nothing when no box is open, so it may be called more than once.
void QtPlatform::close_wait_box() {
    if (!wait_box_) return;
    WaitBox* box = wait_box_;
    // Cleared before finish(), so a nested call made from there finds no box and returns at once.
    wait_box_ = nullptr;
    box->finish();
    // Deletion waits for the event loop, so a handler of the box that is still on the call stack
    // does not return into a destroyed object.
    box->deleteLater();
}

// Wall-clock time, which can jump when the system clock is set, so it does not suit measuring
// durations.
std::chrono::system_clock::time_point QtPlatform::now() { return std::chrono::system_clock::now(); }

// Works as the site overload does, but delivers through dispatch(). Both queue to the same window,
// so messages posted from one thread arrive in the order they were posted, whichever overload took
// them.
void QtPlatform::post(app::AppMessage message) {
    QPointer<MainWindow> window = window_;
    if (!window) return;
    QMetaObject::invokeMethod(
        window.data(),
        [window, message = std::move(message)]() mutable {
            if (window) window->dispatch(std::move(message));
        },
        Qt::QueuedConnection);
}

}  // namespace kp2::ui
