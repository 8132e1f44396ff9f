#pragma once
// The desktop side of the application core: Qt file dialogs, warning boxes,
// the wait box, the system clock and the delivery of messages to the window.

#include <QObject>
#include <QPointer>

#include <chrono>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/site_window.hpp"
#include "ui/widgets.hpp"

namespace kp2::ui {

class MainWindow;

class QtPlatform : public QObject, public app::Platform, public site::SitePlatform {
    Q_OBJECT
public:
    QtPlatform() = default;

    // The window that owns dialogs and receives posted messages.
    void attach(MainWindow* window);

    // The file dialogs may be replaced (tests answer them without a person).
    std::optional<std::string> save_dialog(const std::string& title, const std::string& default_name,
                                           app::FileType type) override;
    std::optional<std::string> open_dialog(const std::string& title, app::FileType type) override;
    void show_warning(const std::string& text) override;
    bool confirm_write(const std::string& summary) override;
    UnsavedAnswer ask_unsaved(const std::string& consequence) override;
    bool ask_discard(const std::string& consequence) override;
    std::optional<std::string> choose_backup(const std::vector<app::BackupOffer>& backups) override;
    bool confirm_unlike_file(const std::string& text, bool again) override;

    void show_wait_box(const std::string& title, const std::string& text) override;
    // Safe from any thread: the figures are handed to the window's thread.
    void wait_box_progress(std::size_t done, std::size_t total) override;
    void close_wait_box() override;

    std::chrono::system_clock::time_point now() override;
    // Safe from any thread: the message is dispatched on the window's thread.
    void post(app::AppMessage message) override;

    // The site tab's dialogs and questions.
    std::optional<std::string> open_site_file(const std::string& title, site::SiteFileKind kind) override;
    std::optional<std::string> save_site_file(const std::string& title, const std::string& default_name,
                                              site::SiteFileKind kind) override;
    site::DriftChoice ask_drift(const std::string& door, const std::vector<std::string>& lines) override;
    site::ChangedChoice ask_changed(const std::string& door, const std::vector<std::string>& lines) override;
    bool ask_move(const site::MovedHandle& moved) override;
    std::optional<std::string> choose_door(const std::string& handle_text,
                                           const std::vector<std::string>& doors) override;
    // The last site opened, kept in the user's settings (QSettings).
    void remember_site(const std::optional<std::string>& path) override;
    virtual std::optional<std::string> remembered_site();
    // Safe from any thread: the message is dispatched on the window's thread.
    void post(site::SiteMessage message) override;

    // Where the file dialogs start: the folder of the last file chosen in
    // one (kept in the user's settings), else the user's documents folder,
    // else the home folder; never the program's own or working folder.
    static QString dialog_folder();

    // The wait box on the screen, if any.
    WaitBox* wait_box() const { return wait_box_; }

protected:
    QWidget* dialog_parent() const;
    // A file chosen in a dialog (nothing when it was cancelled) as the system
    // writes paths; its folder is where the next dialog starts.
    static std::optional<std::string> chosen_file(const QString& path);

private:
    QPointer<MainWindow> window_;
    QPointer<WaitBox> wait_box_;
};

}  // namespace kp2::ui
