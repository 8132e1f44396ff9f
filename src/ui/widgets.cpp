#include "ui/widgets.hpp"

#include <QCloseEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

#include "ui/theme.hpp"

namespace kp2::ui {

namespace {
constexpr int SWITCH_HEIGHT = 20;
constexpr int SWITCH_WIDTH = 40;
constexpr int LABEL_GAP = 10;
}  // namespace

ToggleSwitch::ToggleSwitch(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCheckable(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
}

QSize ToggleSwitch::sizeHint() const {
    const QFontMetrics fm = fontMetrics();
    return {fm.horizontalAdvance(text()) + LABEL_GAP + SWITCH_WIDTH + 4, std::max(fm.height(), SWITCH_HEIGHT) + 4};
}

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
    const double knob = SWITCH_HEIGHT - 4;
    const double x = isChecked() ? track.right() - knob - 2 : track.left() + 2;
    p.setBrush(palette().color(QPalette::Window));
    p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (hasFocus()) {
        p.setPen(QPen(COLOR_PRIMARY, 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(track.adjusted(-2, -2, 2, 2), SWITCH_HEIGHT / 2.0 + 2, SWITCH_HEIGHT / 2.0 + 2);
    }
}

WaitBox::WaitBox(const QString& title, const QString& text, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      label_(new QLabel(text, this)),
      bar_(new QProgressBar(this)) {
    setObjectName(QStringLiteral("waitBox"));
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    bar_->setRange(0, 0);
    bar_->setMinimumWidth(360);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(15);
    layout->addWidget(label_);
    layout->addWidget(bar_);
}

void WaitBox::set_progress(std::size_t done, std::size_t total) {
    constexpr std::size_t cap = static_cast<std::size_t>(std::numeric_limits<int>::max());
    total = std::min(total, cap);
    done = std::min(done, total);
    if (bar_->maximum() != static_cast<int>(total)) bar_->setRange(0, static_cast<int>(total));
    bar_->setValue(static_cast<int>(done));
}

void WaitBox::finish() {
    finished_ = true;
    hide();
}

int WaitBox::progress_value() const { return bar_->value(); }
int WaitBox::progress_maximum() const { return bar_->maximum(); }

void WaitBox::reject() {
    if (finished_) QDialog::reject();
}

void WaitBox::closeEvent(QCloseEvent* event) {
    if (finished_) {
        QDialog::closeEvent(event);
    } else {
        event->ignore();
    }
}

void JournalModel::set_rows(const std::vector<JournalRow>& rows) {
    beginResetModel();
    rows_.clear();
    rows_.reserve(rows.size());
    for (const auto& row : rows) {
        rows_.push_back({QString::fromStdString(row.timestamp), QString::fromStdString(row.description)});
    }
    endResetModel();
}

const QString& JournalModel::text(int row, int column) const {
    const Row& r = rows_[static_cast<std::size_t>(row)];
    return column == 0 ? r.timestamp : r.description;
}

int JournalModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int JournalModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant JournalModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        const Row& row = rows_[static_cast<std::size_t>(index.row())];
        return index.column() == 0 ? row.timestamp : row.description;
    }
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignTop));
    return {};
}

QVariant JournalModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    if (section == 0) return QStringLiteral("Дата");
    if (section == 1) return QStringLiteral("Событие");
    return {};
}

}  // namespace kp2::ui
