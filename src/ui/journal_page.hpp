#pragma once
// The journal tab: "Экспорт CSV" and the journal's events as a table, or
// "Нет данных" while the image has no journal.

#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "ui/controls.hpp"

class QPushButton;
class QStackedWidget;
class QTableView;

namespace kp2::ui {

class JournalModel;

class JournalPage : public QWidget {
    Q_OBJECT
public:
    JournalPage(Dispatch dispatch, QWidget* parent = nullptr);

    // Brings the page up to date; the table is refilled only when the
    // journal's bytes changed.
    // `names`: the person each row names, row by row (empty where none),
    // shown beside "Пользователь N" when a site knows the handle.
    void refresh(const app::AppState& state, const std::vector<std::string>& names = {});

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fit_rows();
    static int cell_margin(const QWidget* view);

    Dispatch dispatch_;
    QStackedWidget* stack_ = nullptr;
    QPushButton* export_ = nullptr;
    QPushButton* export_xlsx_ = nullptr;
    QTableView* table_ = nullptr;
    JournalModel* model_ = nullptr;
    std::vector<std::uint8_t> shown_journal_;
    std::vector<std::string> shown_names_;
    std::vector<std::array<int, 2>> widths_;  // natural width of each cell
    QTimer fit_timer_;
    bool shown_once_ = false;
};

}  // namespace kp2::ui
