#pragma once
// The main window. It holds the application state; every user action becomes
// one message handed to dispatch(), which runs the application core's update
// and then brings the widgets up to date in place (refresh): values are set
// only where they differ, nothing is rebuilt, so focus, text cursor,
// selection and scroll positions survive every message.

#include <QImage>
#include <QMainWindow>
#include <QTimer>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "device/handle_link.hpp"
#include "ui/qt_platform.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTableView;

namespace kp2::ui {

class JournalModel;
class ToggleSwitch;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    using MessageObserver = std::function<void(const app::AppMessage&)>;

    // Runs the start-up of the application core (the port scan included)
    // before returning, so the first paint already shows its result.
    // `platform` defaults to the plain Qt platform.
    MainWindow(HandleLink& link, const QImage& logo, std::unique_ptr<QtPlatform> platform = nullptr,
               QWidget* parent = nullptr);
    ~MainWindow() override;

    // Handles one message: update, then refresh. A message that arrives while
    // another is being handled (from a dialog's event loop) waits its turn.
    void dispatch(app::AppMessage message);

    const app::AppState& state() const { return state_; }
    QtPlatform& platform() { return *platform_; }
    QTimer& keep_alive_timer() { return keep_alive_timer_; }

    // Called with every message before it is handled.
    void set_message_observer(MessageObserver observer) { observer_ = std::move(observer); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // A write that has begun is let finish: the window closes after it.
    void closeEvent(QCloseEvent* event) override;

private:
    void build(const QImage& logo);
    QWidget* build_top_bar();
    QWidget* build_journal_page();
    QWidget* build_users_page();
    QWidget* build_settings_page(const QImage& logo);

    void refresh();
    void refresh_top_bar();
    void refresh_journal();
    void refresh_users();
    void refresh_settings();
    void fit_journal_rows();
    static int cell_margin(const QWidget* view);

    void on_uid_edited(std::size_t index, const QString& text);
    void on_pin_edited(std::size_t index, const QString& text);
    void on_admin_pin_edited(const QString& text);

    std::unique_ptr<QtPlatform> platform_;
    app::AppContext context_;
    app::AppState state_;
    MessageObserver observer_;
    std::deque<app::AppMessage> pending_;
    bool dispatching_ = false;
    bool close_after_transfer_ = false;
    QTimer keep_alive_timer_;

    // Top bar.
    QLabel* mark_ = nullptr;
    QComboBox* port_list_ = nullptr;
    std::vector<std::string> shown_ports_;
    QLabel* info_text_ = nullptr;
    QLabel* custom_text_box_ = nullptr;
    ToggleSwitch* keep_alive_ = nullptr;
    QPushButton* mem_dump_ = nullptr;
    QPushButton* mem_upload_ = nullptr;
    QStackedWidget* tabs_ = nullptr;
    QLabel* status_line_ = nullptr;
    QWidget* journal_page_ = nullptr;
    QWidget* users_page_ = nullptr;
    QWidget* settings_page_ = nullptr;

    // Journal tab.
    QStackedWidget* journal_stack_ = nullptr;
    QTableView* journal_table_ = nullptr;
    JournalModel* journal_model_ = nullptr;
    std::vector<std::uint8_t> shown_journal_;
    std::vector<std::array<int, 2>> journal_widths_;  // natural width of each cell
    QTimer journal_fit_timer_;
    bool journal_shown_once_ = false;

    // Users tab.
    QStackedWidget* users_stack_ = nullptr;
    QScrollArea* users_scroll_ = nullptr;
    QCheckBox* show_pins_ = nullptr;
    std::vector<QLineEdit*> uid_inputs_;
    std::vector<QLineEdit*> pin_inputs_;

    // Settings tab.
    QStackedWidget* settings_stack_ = nullptr;
    std::array<QComboBox*, 4> option_lists_{};
    QLineEdit* admin_pin_ = nullptr;
    QCheckBox* show_admin_pin_ = nullptr;
    QLabel* clock_text_ = nullptr;
    QLineEdit* custom_text_input_ = nullptr;
};

// The UID input's filter: hexadecimal digits only, upper case, at most 20.
QString filter_uid_text(const QString& typed);
// The PIN input's filter: decimal digits only, at most 6.
QString filter_pin_text(const QString& typed);

}  // namespace kp2::ui
