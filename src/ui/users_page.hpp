#pragma once
// The users tab: "Экспорт", "Импорт", "Показать PIN" and the 255 entries,
// each with its UID and PIN input; or "Нет данных" with "Импортировать"
// while the image holds no whole user table.

#include <QWidget>

#include <vector>

#include "app/app.hpp"
#include "ui/controls.hpp"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;

namespace kp2::ui {

class UsersPage : public QWidget {
    Q_OBJECT
public:
    UsersPage(Dispatch dispatch, QWidget* parent = nullptr);

    // A user field keeps what is typed while it has the focus; once the
    // focus has left, it shows what is stored.
    void refresh(const app::AppState& state);

signals:
    // A user field lost the focus: the window refreshes the page.
    void field_left();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void on_uid_edited(std::size_t index, const QString& text);
    void on_pin_edited(std::size_t index, const QString& text);

    Dispatch dispatch_;
    QStackedWidget* stack_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QCheckBox* show_pins_ = nullptr;
    QPushButton* export_ = nullptr;
    QPushButton* import_ = nullptr;
    QPushButton* import_first_ = nullptr;
    std::vector<QLineEdit*> uid_inputs_;
    std::vector<QLineEdit*> pin_inputs_;
    bool shown_busy_ = false;
};

}  // namespace kp2::ui
