/*
 * Implements the window's custom widgets, most of which paint themselves from state that their
 * base class or one field holds. A setter stores the new state and asks for a repaint; size hints
 * and paint handlers then work from the same constants and font metrics, so what is measured is
 * what gets drawn. The two labels that shorten text keep the whole string and cut it while
 * painting. The wait box refuses to close until finish() is called, and the backup dialog leaves
 * its result in chosen_ before it accepts. The journal model copies its rows into Qt strings and
 * announces each replacement as a reset.
 */
#include "ui/widgets.hpp"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

#include "app/texts.hpp"
#include "ui/theme.hpp"

namespace kp2::ui {

namespace {
// sizeHint() reserves room with these three values and paintEvent() lays out with them, so text
// and switch stay apart as long as both use the same ones.
constexpr int SWITCH_HEIGHT = 20;
constexpr int SWITCH_WIDTH = 40;
constexpr int LABEL_GAP = 10;
}  // namespace

ToggleSwitch::ToggleSwitch(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    // Without this a click would not change isChecked(), the state the painting reads.
    setCheckable(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
}

// Text, gap and switch side by side, plus the 2 pixel margin that paintEvent() takes off each
// edge: a text 100 pixels wide asks for 100 + 10 + 40 + 4 = 154.
QSize ToggleSwitch::sizeHint() const {
    const QFontMetrics fm = fontMetrics();
    return {fm.horizontalAdvance(text()) + LABEL_GAP + SWITCH_WIDTH + 4, std::max(fm.height(), SWITCH_HEIGHT) + 4};
}

// Equal to the hint, so a layout does not squeeze the text into the switch.
QSize ToggleSwitch::minimumSizeHint() const { return sizeHint(); }

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRect area = rect().adjusted(2, 2, -2, -2);
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    p.drawText(area.adjusted(0, 0, -(SWITCH_WIDTH + LABEL_GAP), 0), Qt::AlignLeft | Qt::AlignVCenter, text());

    const QRectF track(area.right() - SWITCH_WIDTH, area.center().y() - SWITCH_HEIGHT / 2.0, SWITCH_WIDTH,
                       SWITCH_HEIGHT);
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? COLOR_PRIMARY : COLOR_MUTED);
    p.drawRoundedRect(track, SWITCH_HEIGHT / 2.0, SWITCH_HEIGHT / 2.0);
    // The knob is 16 pixels across and sits 2 pixels inside the 20 pixel track. Off, it starts at
    // the track's left + 2; on, at left + 40 - 16 - 2 = left + 22.
    const double knob = SWITCH_HEIGHT - 4;
    const double x = isChecked() ? track.right() - knob - 2 : track.left() + 2;
    p.setBrush(palette().color(QPalette::Window));
    p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (hasFocus()) {
        p.setPen(QPen(COLOR_PRIMARY, 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        // The outline lies 2 pixels outside the track, and its radius grows by the same 2 (10 to
        // 12) so that both curves stay parallel.
        p.drawRoundedRect(track.adjusted(-2, -2, 2, 2), SWITCH_HEIGHT / 2.0 + 2, SWITCH_HEIGHT / 2.0 + 2);
    }
}

namespace {
constexpr const char* MARK_FOUND = "Ручка найдена";
constexpr const char* MARK_LOST = "Нет ручки";
constexpr const char* MARK_DEMO = "Демо-ручка";
constexpr const char* MARK_SEARCHING = "Поиск…";
constexpr int MARK_GAP = 8;

// Shared by the size hint and the painting, which must agree on where the word begins.
int mark_diameter(const QFontMetrics& fm) { return fm.height() - 2; }
}  // namespace

ConnectionMark::ConnectionMark(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// A repeated state costs no repaint. The field is set before the tool tip because text() reads it.
void ConnectionMark::show_state(Shown shown) {
    if (shown_ == shown) return;
    shown_ = shown;
    setToolTip(text());
    updateGeometry();
    update();
}

// Found and Demo share a colour, so the word beside the circle is what tells them apart. Searching
// leaves the switch and gets the muted colour.
QColor ConnectionMark::colour() const {
    switch (shown_) {
    case Shown::Found:
    case Shown::Demo: return COLOR_MARK_FOUND;
    case Shown::Lost: return COLOR_MARK_LOST;
    case Shown::Searching: break;
    }
    return COLOR_MUTED;
}

QString ConnectionMark::text() const {
    switch (shown_) {
    case Shown::Found: return QString::fromUtf8(MARK_FOUND);
    case Shown::Demo: return QString::fromUtf8(MARK_DEMO);
    case Shown::Lost: return QString::fromUtf8(MARK_LOST);
    case Shown::Searching: break;
    }
    return QString::fromUtf8(MARK_SEARCHING);
}

QSize ConnectionMark::sizeHint() const {
    const QFontMetrics fm = fontMetrics();
    // As wide as the widest of its words, so the bar does not move.
    int words = 0;
    // A new word must be added here as well: the size policy is fixed, so a wider word missing
    // from this list would be cut off.
    for (const char* word : {MARK_FOUND, MARK_LOST, MARK_SEARCHING, MARK_DEMO})
        words = std::max(words, fm.horizontalAdvance(QString::fromUtf8(word)));
    return {mark_diameter(fm) + MARK_GAP + words + 2, fm.height() + 4};
}

QSize ConnectionMark::minimumSizeHint() const { return sizeHint(); }

void ConnectionMark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QFontMetrics fm = fontMetrics();
    const int d = mark_diameter(fm);
    // Starts at 1 rather than 0 so that the outline, centred on the circle's edge, is not clipped
    // at the left.
    const QRectF circle(1, (height() - d) / 2.0, d, d);
    p.setPen(QPen(palette().color(QPalette::WindowText), 1));
    p.setBrush(colour());
    p.drawEllipse(circle);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(QRect(d + MARK_GAP, 0, width() - d - MARK_GAP, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    // Keeps QLabel from taking a text that looks like markup for rich text; paintEvent() draws the
    // characters as they are.
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// The label stores the whole text, so widening it later brings back what was cut without another
// call.
void ElidedLabel::set_full_text(const QString& text) {
    if (this->text() == text) return;
    setText(text);
    setToolTip(text);
}

QString ElidedLabel::shown_text() const {
    // The width is held at 0 or more because margins can exceed a very narrow label.
    return fontMetrics().elidedText(text(), Qt::ElideRight, std::max(0, contentsRect().width()));
}

QSize ElidedLabel::sizeHint() const {
    const QMargins m = contentsMargins();
    return {fontMetrics().horizontalAdvance(text()) + m.left() + m.right() + 2,
            fontMetrics().height() + m.top() + m.bottom()};
}

// Room for about four characters. With the full hint as minimum, a long text would keep the window
// from getting narrower.
QSize ElidedLabel::minimumSizeHint() const {
    const QMargins m = contentsMargins();
    return {fontMetrics().averageCharWidth() * 4 + m.left() + m.right(), fontMetrics().height() + m.top() + m.bottom()};
}

// Replaces QLabel's painting, which would draw the uncut text. The frame is drawn here for the
// same reason: the base handler is not called.
void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    drawFrame(&p);
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    p.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine, shown_text());
}

QString PortChoice::shown_text() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // The style decides how much the frame and arrow take, so the room for text is asked of it
    // rather than computed from the widget's width.
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // A name shown beside the port stays whole: the port gives way.
    const QString name = currentIndex() >= 0 ? currentData(PORT_NAME_ROLE).toString() : QString();
    const QString tail = name.isEmpty() ? QString() : QStringLiteral(" (") + name + QStringLiteral(")");
    // Without a name, or when the entry's text does not end in it, there is no part to protect and
    // the whole text is cut in its middle.
    if (tail.isEmpty() || !option.currentText.endsWith(tail))
        return fontMetrics().elidedText(option.currentText, Qt::ElideMiddle, field.width());
    const QString port = option.currentText.left(option.currentText.size() - tail.size());
    // With a field of 200 pixels and a tail of 60, the port gets 140. The lower bound is the width
    // of "…", so a tail that fills the field still leaves a sign that a port was cut.
    const int room = std::max(fontMetrics().horizontalAdvance(QChar(0x2026)), field.width() - fontMetrics().horizontalAdvance(tail));
    return fontMetrics().elidedText(port, Qt::ElideMiddle, room) + tail;
}

void PortChoice::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    // Changed just before the label is drawn, in the local option alone: the entry keeps its full
    // text.
    option.currentText = shown_text();
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

namespace {
// The widest the wait box grows: a long text wraps instead.
constexpr int WAIT_BOX_MOST = 560;
}  // namespace

WaitBox::WaitBox(const QString& title, const QString& text, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      label_(new QLabel(text, this)),
      bar_(new QProgressBar(this)),
      stop_(new QPushButton(QStringLiteral("Остановить"), this)) {
    setObjectName(QStringLiteral("waitBox"));
    setWindowTitle(title);
    // The window stays usable meanwhile: its own controls refuse what must wait.
    setWindowModality(Qt::NonModal);
    // An empty range makes the bar show a busy animation until set_progress() brings a total.
    bar_->setRange(0, 0);
    bar_->setMinimumWidth(360);
    // A long text wraps: the box stays about as wide as its bar.
    label_->setWordWrap(true);
    label_->setMinimumWidth(360);
    // Between 400 and 560: a parent 300 wide gives 400, one 1000 wide gives 560, no parent gives
    // 560. The lower bound is the bar's 360 plus the two side margins of 20.
    setMaximumWidth(std::max(400, std::min(parent != nullptr ? parent->width() : WAIT_BOX_MOST, WAIT_BOX_MOST)));
    stop_->setObjectName(QStringLiteral("stopTransfer"));
    // In a dialog a push button is an auto-default one, which Enter could press; a stray Enter
    // must not stop a transfer.
    stop_->setAutoDefault(false);
    stop_->hide();
    // Passes the click on and nothing more: the box stays up until finish().
    connect(stop_, &QPushButton::clicked, this, &WaitBox::stop_requested);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(15);
    layout->addWidget(label_);
    layout->addWidget(bar_);
    layout->addWidget(stop_, 0, Qt::AlignRight);
}

void WaitBox::set_stoppable(bool stoppable) {
    // isVisibleTo(this) tells whether the button would show along with the box, so the answer also
    // holds before the box is on screen, when isVisible() is false.
    if (stop_->isVisibleTo(this) != stoppable) stop_->setVisible(stoppable);
}

bool WaitBox::stoppable() const { return stop_->isVisibleTo(this); }

// The bar counts in int, so total is capped first and done is then held to it: 70 of 64 shows as
// 64. A total of 0 brings the busy animation back.
void WaitBox::set_progress(std::size_t done, std::size_t total) {
    constexpr std::size_t cap = static_cast<std::size_t>(std::numeric_limits<int>::max());
    total = std::min(total, cap);
    done = std::min(done, total);
    if (bar_->maximum() != static_cast<int>(total)) bar_->setRange(0, static_cast<int>(total));
    bar_->setValue(static_cast<int>(done));
}

// The flag goes first, so that any later reject() or close is let through. The box is hidden, not
// deleted.
void WaitBox::finish() {
    finished_ = true;
    hide();
}

int WaitBox::progress_value() const { return bar_->value(); }
int WaitBox::progress_maximum() const { return bar_->maximum(); }

// Escape arrives here too, and is ignored while the transfer runs.
void WaitBox::reject() {
    if (finished_) QDialog::reject();
}

void WaitBox::closeEvent(QCloseEvent* event) {
    if (finished_) {
        QDialog::closeEvent(event);
    } else {
        // A close event left accepted would hide the box.
        event->ignore();
    }
}

BackupDialog::BackupDialog(const std::vector<app::BackupOffer>& backups, PickFile pick_file, QWidget* parent)
    : QDialog(parent),
      list_(new QListWidget(this)),
      restore_(new QPushButton(QString::fromUtf8(app::RESTORE_CHOSEN), this)),
      pick_file_(std::move(pick_file)) {
    setObjectName(QStringLiteral("backupChooser"));
    setWindowTitle(QString::fromUtf8(app::RESTORE_DIALOG_TITLE));
    auto* text = new QLabel(QString::fromUtf8(backups.empty() ? app::RESTORE_NO_BACKUPS : app::RESTORE_DIALOG_TEXT),
                            this);
    text->setWordWrap(true);
    list_->setObjectName(QStringLiteral("backupList"));
    for (const auto& offer : backups) {
        const core::BackupEntry& backup = offer.backup;
        const QString no_text = QStringLiteral("(%1)").arg(QString::fromUtf8(app::RESTORE_NO_TEXT));
        const QString text = QString::fromStdString(backup.label);
        // Time, three spaces, then the label or its placeholder; another handle's label gets a
        // prefix and quotes. A number above 1 is appended, so a second backup labelled "A" ends in
        // "A (2)" while the first has no suffix.
        QString shown = QString::fromStdString(backup.time) + QStringLiteral("   ");
        if (!offer.other_handle) shown += text.isEmpty() ? no_text : text;
        else
            shown += QString::fromUtf8(app::RESTORE_OTHER_HANDLE) + QStringLiteral(": ") +
                     (text.isEmpty() ? no_text : QStringLiteral("«%1»").arg(text));
        if (backup.number > 1) shown += QStringLiteral(" (%1)").arg(backup.number);
        auto* item = new QListWidgetItem(shown, list_);
        // The row carries its own path, so a choice does not depend on the row's position or on
        // the vector passed in, which is not kept.
        item->setData(Qt::UserRole, QString::fromStdString(backup.path));
        item->setData(Qt::UserRole + 1, offer.other_handle);
        item->setToolTip(QString::fromStdString(backup.path));
        if (offer.other_handle) item->setForeground(QColor(0xB0, 0x40, 0x20));
    }
    restore_->setObjectName(QStringLiteral("restoreChosen"));
    restore_->setEnabled(false);
    auto* other = new QPushButton(QString::fromUtf8(app::RESTORE_OTHER_FILE), this);
    other->setObjectName(QStringLiteral("restoreOtherFile"));
    auto* cancel = new QPushButton(QString::fromUtf8(app::RESTORE_CANCEL), this);
    cancel->setObjectName(QStringLiteral("cancelRestore"));
    // Keeps Enter from pressing a button by default; on a list row, Enter activates the row
    // instead.
    for (QPushButton* button : {restore_, other, cancel}) button->setAutoDefault(false);

    connect(list_, &QListWidget::itemSelectionChanged, this,
            [this] { restore_->setEnabled(!list_->selectedItems().isEmpty()); });
    // Shared by the button and by activating a row. The path is stored before accept(), so whoever
    // reacts to the acceptance already finds it in chosen().
    auto take_selected = [this] {
        const auto selected = list_->selectedItems();
        if (selected.isEmpty()) return;
        chosen_ = selected.front()->data(Qt::UserRole).toString().toStdString();
        accept();
    };
    connect(restore_, &QPushButton::clicked, this, take_selected);
    connect(list_, &QListWidget::itemActivated, this, take_selected);
    connect(other, &QPushButton::clicked, this, [this] {
        // Calling an empty std::function would throw, so a missing picker counts as a cancelled
        // one. Either way the dialog stays open for another choice.
        auto path = pick_file_ ? pick_file_() : std::nullopt;
        if (!path) return;
        chosen_ = std::move(path);
        accept();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(restore_);
    buttons->addWidget(other);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text);
    layout->addWidget(list_, 1);
    layout->addLayout(buttons);
    resize(560, 360);
    // The newest backup of this handle, never another handle's, at first.
    if (!backups.empty() && !backups.front().other_handle) list_->setCurrentRow(0);
}

// The reset pair encloses the whole change, as views must drop their indexes before rows vanish.
// Strings are converted once here rather than at each data() call.
void JournalModel::set_rows(const std::vector<JournalRow>& rows) {
    beginResetModel();
    rows_.clear();
    rows_.reserve(rows.size());
    for (const auto& row : rows) {
        rows_.push_back({QString::fromStdString(row.timestamp), QString::fromStdString(row.description)});
    }
    endResetModel();
}

// The row is not checked: it must be below rowCount(). Any column other than 0 gives the
// description, and the reference lasts until the next set_rows().
const QString& JournalModel::text(int row, int column) const {
    const Row& r = rows_[static_cast<std::size_t>(row)];
    return column == 0 ? r.timestamp : r.description;
}

// Cells have no children: a valid parent yields 0, which keeps this a flat table.
int JournalModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int JournalModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant JournalModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    // The tool tip repeats the cell, so a text too long for its column can still be read.
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        const Row& row = rows_[static_cast<std::size_t>(index.row())];
        return index.column() == 0 ? row.timestamp : row.description;
    }
    // Top alignment keeps the date level with the first line of a description that wraps.
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignTop));
    return {};
}

// Sections follow the column order of data(). Vertical headings and other roles get an empty
// value.
QVariant JournalModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    if (section == 0) return QStringLiteral("Дата");
    if (section == 1) return QStringLiteral("Событие");
    return {};
}

}  // namespace kp2::ui
