#pragma once
// Widgets of the window that Qt does not offer as such: the keep-alive
// toggle, the wait box and the journal's table model.

#include <QAbstractButton>
#include <QAbstractTableModel>
#include <QDialog>
#include <QString>

#include <vector>

#include "data/journal.hpp"

class QLabel;
class QProgressBar;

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

// Shown while the handle's memory is read or written: a title, a text and a
// progress bar. It has no button and cannot be closed by the user; the
// program closes it when the transfer ends.
class WaitBox : public QDialog {
    Q_OBJECT
public:
    WaitBox(const QString& title, const QString& text, QWidget* parent);

    void set_progress(std::size_t done, std::size_t total);
    // Hides the box for good.
    void finish();
    int progress_value() const;
    int progress_maximum() const;

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QLabel* label_;
    QProgressBar* bar_;
    bool finished_ = false;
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
