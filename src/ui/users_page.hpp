#pragma once
// The users tab: "Экспорт", "Импорт", "Показать PIN", the search field and
// the table of the 255 entries (UID and PIN); or "Нет данных" with
// "Импортировать" while the image holds no whole user table.

#include <QWidget>

#include "app/app.hpp"
#include "ui/controls.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace kp2::ui {

class UsersDelegate;
class UsersFilter;
class UsersModel;
class UsersTable;

class UsersPage : public QWidget {
    Q_OBJECT
public:
    UsersPage(Dispatch dispatch, QWidget* parent = nullptr);

    // Brings the table up to date with the state: only the rows that
    // changed are redrawn, and an open editor keeps what is typed.
    void refresh(const app::AppState& state);

    UsersModel& model() { return *model_; }
    UsersTable& table() { return *table_; }

private:
    void show_pins(bool shown);
    void show_found();
    // The editor open in the table, if any.
    QLineEdit* open_editor() const;

    Dispatch dispatch_;
    QStackedWidget* stack_ = nullptr;
    QCheckBox* show_pins_ = nullptr;
    QPushButton* export_ = nullptr;
    QPushButton* import_ = nullptr;
    QPushButton* import_first_ = nullptr;
    QLineEdit* search_ = nullptr;
    QLabel* found_ = nullptr;
    UsersModel* model_ = nullptr;
    UsersFilter* filter_ = nullptr;
    UsersDelegate* delegate_ = nullptr;
    UsersTable* table_ = nullptr;
    bool shown_busy_ = false;
};

}  // namespace kp2::ui
