/*
 * Draws the users table and controls how its cells are edited. A typed key reaches
 * UsersTable::edit(), which opens an editor only for a character that fits the column; the
 * delegate then creates a line edit whose validator cleans the text as it is typed. The text
 * leaves through the edited() signal with each change by the user, not when the editor closes.
 * Model updates leave the text of an open editor alone after its first fill.
 */
#include "ui/users_view.hpp"

#include <QAbstractButton>
#include <QEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyleOptionHeader>

#include <algorithm>

#include "ui/controls.hpp"
#include "ui/theme.hpp"
#include "ui/users_model.hpp"

namespace kp2::ui {

namespace {

// Marks an editor whose text has been set once: from then on it keeps what
// is typed.
constexpr const char* FILLED = "kp2Filled";

}  // namespace

// The filter decides what text remains, while `keep` and `cap` serve only to place the cursor, so
// they must describe the same rule as the filter.
FilterValidator::FilterValidator(Filter filter, Keep keep, int cap, QObject* parent)
    : QValidator(parent), filter_(filter), keep_(keep), cap_(cap) {}

// Corrects the text in place and accepts it, so a paste with foreign characters is cleaned instead
// of refused. The cursor never passes the end: if 4 of 6 characters remain, it stands at 4 at
// most.
QValidator::State FilterValidator::validate(QString& input, int& pos) const {
    const QString kept = filter_(input);
    if (kept != input) {
        pos = std::min(kept_before(input, pos, keep_, cap_), static_cast<int>(kept.size()));
        input = kept;
    }
    return Acceptable;
}

QWidget* UsersDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const {
    const bool uid = index.column() == UsersModel::UID_COLUMN;
    // The row in the view is not the entry while a search hides rows, so the entry is asked for by
    // role. The connection below holds this number and not the index, which may go stale as rows
    // are filtered.
    const auto entry = static_cast<std::size_t>(index.data(UsersModel::ENTRY_ROLE).toInt());
    auto* editor = new QLineEdit(parent);
    editor->setObjectName(uid ? QStringLiteral("uidEditor") : QStringLiteral("pinEditor"));
    // Framed, so that the cell being edited stands out of the table.
    editor->setStyleSheet(QStringLiteral("QLineEdit { border: 2px solid %1; padding: 0 1px; background: %2; }")
                              .arg(COLOR_PRIMARY.name(), COLOR_BACKGROUND.name()));
    // The editor is the validator's parent and frees it when it closes.
    editor->setValidator(uid ? new FilterValidator(filter_uid_text, is_hex_digit, UID_MAX_DIGITS, editor)
                             : new FilterValidator(filter_pin_text, is_decimal_digit, PIN_MAX_DIGITS, editor));
    if (index.data(UsersModel::MASKED_ROLE).toBool()) editor->setEchoMode(QLineEdit::Password);
    // textEdited reports changes by the user and not setText(), so filling the editor in
    // setEditorData() does not count as an edit.
    connect(editor, &QLineEdit::textEdited, this, [this, entry, uid](const QString& text) { emit edited(entry, uid, text); });
    return editor;
}

// Qt calls this again whenever the cell's data changes, which the user's own typing can cause.
// Without the mark, the stored form of the entry would replace the text and move the cursor in the
// middle of typing.
void UsersDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* line = qobject_cast<QLineEdit*>(editor);
    if (line == nullptr || line->property(FILLED).toBool()) return;
    line->setProperty(FILLED, true);
    line->setText(index.data(Qt::EditRole).toString());
}

// Empty on purpose: the text has already gone out through edited(), and closing the editor must
// not write it a second time.
void UsersDelegate::setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const {}

void UsersDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyledItemDelegate::paint(painter, option, index);
    if (!index.data(UsersModel::NOT_HELD_ROLE).toBool()) return;
    painter->save();
    painter->setPen(QPen(COLOR_DANGER, 2));
    painter->setBrush(Qt::NoBrush);
    // Drawn after the cell, so that the frame lies on top. The pen is 2 pixels wide and reaches 1
    // pixel to each side of the line, so moving the line in by 1 keeps the frame within the cell.
    painter->drawRect(QRectF(option.rect).adjusted(1, 1, -1, -1));
    painter->restore();
}

// Keys without text, such as the arrows, give an empty string and start no edit.
bool UsersDelegate::starts_edit(bool uid, const QString& text) {
    return !text.isEmpty() && (uid ? is_hex_digit(text.front()) : is_decimal_digit(text.front()));
}

UsersTable::UsersTable(QWidget* parent) : QTableView(parent) {
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    // AnyKeyPressed lets typing open an editor directly; edit() narrows it to the characters that
    // fit the column.
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                    QAbstractItemView::AnyKeyPressed | QAbstractItemView::SelectedClicked);
    setTabKeyNavigation(true);
    setAlternatingRowColors(true);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWordWrap(false);
    setCornerButtonEnabled(false);

    QHeaderView* rows = verticalHeader();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setDefaultSectionSize(fontMetrics().lineSpacing() + 12);
    rows->setSectionsClickable(false);
    rows->setDefaultAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Three-digit numbers, with the header's margins.
    rows->setFixedWidth(fontMetrics().horizontalAdvance(QStringLiteral("255")) + 20);
    QHeaderView* columns = horizontalHeader();
    columns->setSectionResizeMode(QHeaderView::Fixed);
    columns->setSectionsClickable(false);
    columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    // The view has no accessor for its corner button, so it is looked up among the children; if
    // none is found, the corner just stays without a label.
    corner_ = findChild<QAbstractButton*>();
    if (corner_ != nullptr) corner_->installEventFilter(this);
}

bool UsersTable::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
    // Other triggers, such as a double click, and calls without an event skip this test.
    if (trigger == AnyKeyPressed && event != nullptr && event->type() == QEvent::KeyPress) {
        const bool uid = index.column() == UsersModel::UID_COLUMN;
        if (!UsersDelegate::starts_edit(uid, static_cast<QKeyEvent*>(event)->text())) return false;
    }
    return QTableView::edit(index, trigger, event);
}

// Qt passes a typed key here when edit() refuses it; doing nothing keeps such a key from moving
// the current cell.
void UsersTable::keyboardSearch(const QString&) {}

bool UsersTable::eventFilter(QObject* watched, QEvent* event) {
    if (watched == corner_ && event->type() == QEvent::Paint) {
        QPainter painter(corner_);
        QStyleOptionHeader option;
        // initFrom() copies the button's disabled look, so the state and the palette group have to
        // be set after it.
        option.initFrom(corner_);
        // The button itself is disabled (it would select the whole table);
        // its label reads like the other headings.
        option.state = QStyle::State_Enabled | QStyle::State_Raised;
        option.palette.setCurrentColorGroup(QPalette::Active);
        option.rect = corner_->rect();
        option.position = QStyleOptionHeader::OnlyOneSection;
        option.text = QStringLiteral("№");
        option.textAlignment = Qt::AlignRight | Qt::AlignVCenter;
        style()->drawControl(QStyle::CE_Header, &option, &painter, corner_);
        // Reports the event as handled, so that the button does not paint itself over the label.
        return true;
    }
    return QTableView::eventFilter(watched, event);
}

}  // namespace kp2::ui
