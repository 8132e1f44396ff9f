#pragma once
// Widgets of the window that Qt does not offer as such: the keep-alive
// toggle, the connection mark, a label that elides at its end, the wait box
// and the journal's table model.

#include <QAbstractButton>
#include <QAbstractTableModel>
#include <QColor>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QString>

#include <functional>
#include <optional>

#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/backups.hpp"
#include "data/journal.hpp"

class QListWidget;
class QProgressBar;
class QPushButton;

namespace kp2::ui {

// A label at the left and a switch at the right end; the whole width toggles.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Whether the handle answers, at a glance: a filled circle in the mark's
// colour and a word beside it.
class ConnectionMark : public QWidget {
    Q_OBJECT
public:
    enum class Shown { Found, Lost, Searching, Demo };
    explicit ConnectionMark(QWidget* parent = nullptr);

    void show_state(Shown shown);
    QColor colour() const;
    QString text() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Shown shown_ = Shown::Lost;
};

// One line of text that never loses its start: what does not fit is cut at
// the end with "…", and the whole text is the tooltip. text() is the whole
// text; shown_text() what is drawn at the present width.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    void set_full_text(const QString& text);
    QString shown_text() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The port list: a long port name is shortened in its middle with "…" to
// fit (the list that opens shows it whole, and so does the tool tip).
class PortChoice : public QComboBox {
    Q_OBJECT
public:
    // The entry's data under this role: a name shown beside the port
    // (" (name)" ends its text), kept whole when the port is cut.
    static constexpr int PORT_NAME_ROLE = Qt::UserRole + 1;
    using QComboBox::QComboBox;
    // The current entry as the closed list shows it.
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Shown while the handle's memory is read or written: a title, a text, a
// progress bar, and for a read the button "Остановить". It does not hold the
// window: the tabs and the custom text still react. The user cannot close it;
// the program closes it when the transfer ends.
class WaitBox : public QDialog {
    Q_OBJECT
public:
    WaitBox(const QString& title, const QString& text, QWidget* parent);

    void set_progress(std::size_t done, std::size_t total);
    // Whether "Остановить" is offered (reads) or not (writes).
    void set_stoppable(bool stoppable);
    bool stoppable() const;
    // Hides the box for good.
    void finish();
    int progress_value() const;
    int progress_maximum() const;

signals:
    void stop_requested();

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QLabel* label_;
    QProgressBar* bar_;
    QPushButton* stop_;
    bool finished_ = false;
};

// "Восстановить из резервной копии…": the backups of the handle on the cable
// first, then those of other handles, marked ("другая ручка: «Склад 3»"),
// each with the handle's text and the time it was kept; "Восстановить" for
// the one selected (a backup of this handle is selected at first, another
// handle's never), "Другой файл…" for any file, and "Отмена". `pick_file`
// asks for the other file (nothing: cancelled).
class BackupDialog : public QDialog {
    Q_OBJECT
public:
    using PickFile = std::function<std::optional<std::string>()>;
    BackupDialog(const std::vector<app::BackupOffer>& backups, PickFile pick_file, QWidget* parent);

    // The path chosen, once the dialog was accepted.
    const std::optional<std::string>& chosen() const { return chosen_; }

private:
    QListWidget* list_;
    QPushButton* restore_;
    PickFile pick_file_;
    std::optional<std::string> chosen_;
};

// The journal rows as a two-column table ("Дата", "Событие").
class JournalModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;

    void set_rows(const std::vector<JournalRow>& rows);
    const QString& text(int row, int column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    struct Row {
        QString timestamp;
        QString description;
    };
    std::vector<Row> rows_;
};

}  // namespace kp2::ui
