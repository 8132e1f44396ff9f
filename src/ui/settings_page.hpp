#pragma once
// The settings tab: "Импорт" and "Экспорт" of the settings file, the picture,
// the four settings as pick lists, the administrator PIN, the clock with
// "Sync" beside the computer's clock (running), and the custom text (at most 64 bytes, the bytes left shown) with
// "Сохранить".

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <array>

#include "app/app.hpp"
#include "ui/controls.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace kp2::ui {

// The custom text the handle keeps, in bytes of UTF-8.
inline constexpr int CUSTOM_TEXT_BYTES = 64;
// What a pick list shows for a code outside its list (erased memory).
inline constexpr const char* OPTION_NOT_SET = "— не задано —";

class SettingsPage : public QWidget {
    Q_OBJECT
public:
    SettingsPage(Dispatch dispatch, const SettingOptions& options, const QImage& logo,
                 QWidget* parent = nullptr);

    void refresh(const app::AppState& state);

private:
    void on_admin_pin_edited(const QString& text);
    void on_custom_text_edited(const QString& text);
    void show_bytes_left(const QString& text);
    void show_clock();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:

    Dispatch dispatch_;
    SettingOptions options_;
    QStackedWidget* stack_ = nullptr;
    std::array<QComboBox*, 4> option_lists_{};
    QLineEdit* admin_pin_ = nullptr;
    QCheckBox* show_admin_pin_ = nullptr;
    QLabel* clock_text_ = nullptr;
    QLineEdit* custom_text_ = nullptr;
    QLabel* bytes_left_ = nullptr;
    QLabel* defaults_ = nullptr;
    QTimer clock_timer_;
    QPushButton* sync_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* import_ = nullptr;
    QPushButton* export_ = nullptr;
    QPushButton* import_first_ = nullptr;
};

}  // namespace kp2::ui
