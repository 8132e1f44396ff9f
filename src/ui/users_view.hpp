#pragma once
// The users table's widgets: the validator that filters a UID or PIN as it
// is typed, the delegate whose editor is a line edit with that validator,
// and the table view (entry numbers as row headings under "№", Tab from cell
// to cell, typing a digit starts editing).

#include <QStyledItemDelegate>
#include <QTableView>
#include <QValidator>

#include <cstddef>

namespace kp2::ui {

// Keeps what `filter` keeps of the text (at most `cap` characters) and puts
// the cursor after the characters kept before it. Never rejects: what
// cannot be kept is dropped.
class FilterValidator : public QValidator {
    Q_OBJECT
public:
    using Filter = QString (*)(const QString&);
    using Keep = bool (*)(QChar);
    FilterValidator(Filter filter, Keep keep, int cap, QObject* parent = nullptr);

    State validate(QString& input, int& pos) const override;

private:
    Filter filter_;
    Keep keep_;
    int cap_;
};

// A UID cell edits in a line edit that keeps hexadecimal digits (upper
// case, at most 20), a PIN cell in one that keeps decimal digits (at most 6),
// masked while the model masks PINs. Every change of the editor's text is
// announced at once (edited); the editor keeps what is typed while it is
// open, and the cell shows the entry as stored once it closes. A UID the
// handle cannot hold as typed is framed red.
class UsersDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    // The edits have been announced as they were typed: nothing to commit.
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Whether an editor of the UID column accepts `text` (its first
    // character) as the start of an edit; otherwise of the PIN column.
    static bool starts_edit(bool uid, const QString& text);

signals:
    // The text of the editor of `entry` changed (filtered).
    void edited(std::size_t entry, bool uid, const QString& text) const;
};

class UsersTable : public QTableView {
    Q_OBJECT
public:
    explicit UsersTable(QWidget* parent = nullptr);
    using QTableView::edit;

protected:
    // Typing starts editing only with a character the column keeps, so a
    // stray key never clears a cell.
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    // Typing over the table does not jump between rows.
    void keyboardSearch(const QString& search) override;
    // Paints "№" in the corner above the entry numbers.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* corner_ = nullptr;
};

}  // namespace kp2::ui
