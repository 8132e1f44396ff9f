/*
 * Shows a handle's journal as a two-column table with export buttons, or a plain text while the
 * memory image holds no journal. refresh compares the journal's bytes and the row names with those
 * last shown and, when they differ, refills the model and caches the natural width of each cell.
 * fit_rows then uses that cache to make rows taller only where a text wraps. Changes of column
 * width reach it through a timer, so rows are refitted without refilling the table.
 */
#include "ui/journal_page.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <unordered_map>

#include "data/journal.hpp"
#include "data/memory_image.hpp"
#include "ui/widgets.hpp"

namespace kp2::ui {

namespace {
constexpr const char* NO_DATA = "Нет данных";
}  // namespace

JournalPage::JournalPage(Dispatch dispatch, QWidget* parent) : QWidget(parent), dispatch_(std::move(dispatch)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(this);
    outer->addWidget(stack_);

    auto* no_data = make_text(QString::fromUtf8(NO_DATA), stack_);
    no_data->setObjectName(QStringLiteral("journalNoData"));
    no_data->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // This page has index 0 and the content added at the end has index 1; refresh chooses between
    // them by these numbers.
    stack_->addWidget(no_data);

    auto* content = new QWidget(stack_);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(10);
    export_ = make_button(QStringLiteral("Экспорт CSV"), QStringLiteral("exportJournal"), content);
    connect(export_, &QPushButton::clicked, this, [this] { dispatch_(app::ExportJournal{}); });
    export_xlsx_ = make_button(QStringLiteral("Экспорт в Excel…"), QStringLiteral("exportJournalXlsx"), content);
    connect(export_xlsx_, &QPushButton::clicked, this, [this] { dispatch_(app::ExportJournal{true}); });
    auto* exports = new QHBoxLayout;
    exports->setSpacing(10);
    exports->addWidget(export_);
    exports->addWidget(export_xlsx_);
    exports->addStretch(1);
    column->addLayout(exports);

    model_ = new JournalModel(this);
    table_ = new QTableView(content);
    table_->setObjectName(QStringLiteral("journalTable"));
    table_->setModel(model_);
    table_->setWordWrap(true);
    table_->setShowGrid(false);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // One table: a text that wraps makes its whole row taller, so the two
    // columns never drift apart. Row heights are worked out by fit_rows
    // (only wrapping rows differ from the default), which is far cheaper
    // than letting the header measure every cell.
    QHeaderView* rows = table_->verticalHeader();
    rows->setVisible(false);
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setMinimumSectionSize(1);
    // The 6 extra pixels are the padding that fit_rows recovers from this size and adds to wrapped
    // texts as well.
    rows->setDefaultSectionSize(table_->fontMetrics().lineSpacing() + 6);
    QHeaderView* columns = table_->horizontalHeader();
    columns->setSectionResizeMode(0, QHeaderView::Fixed);
    columns->setSectionResizeMode(1, QHeaderView::Stretch);
    columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The event column stretches with the table: once the header has laid
    // out its columns anew, the row heights follow.
    fit_timer_.setSingleShot(true);
    // With a zero interval the timer fires once control is back in the event loop, so a burst of
    // resize signals leads to a single fit_rows.
    fit_timer_.setInterval(0);
    connect(&fit_timer_, &QTimer::timeout, this, [this] { fit_rows(); });
    connect(columns, &QHeaderView::sectionResized, &fit_timer_, qOverload<>(&QTimer::start));
    connect(columns, &QHeaderView::geometriesChanged, &fit_timer_, qOverload<>(&QTimer::start));
    table_->viewport()->installEventFilter(this);
    column->addWidget(table_, 1);
    stack_->addWidget(content);
}

// Only takes note of the resize and passes the event on, so the table still handles it.
bool JournalPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == table_->viewport() && event->type() == QEvent::Resize) fit_timer_.start();
    return QWidget::eventFilter(watched, event);
}

void JournalPage::refresh(const app::AppState& state, const std::vector<std::string>& names) {
    set_enabled(export_, !link_busy(state));
    set_enabled(export_xlsx_, !link_busy(state));
    const MemoryImage& image = state.image;
    const bool has_journal = image.size() > JOURNAL_OFFSET;
    QWidget* page = stack_->widget(has_journal ? 1 : 0);
    if (stack_->currentWidget() != page) stack_->setCurrentWidget(page);

    // Clamped to the image's size, so an image that ends before the journal gives an empty range
    // instead of an iterator past the end.
    const auto begin = image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), JOURNAL_OFFSET));
    // Only the journal's part of the image is compared, so changes elsewhere in the memory leave
    // the table alone. shown_once_ lets the first call through even when both journal and names
    // are empty and equal the initial members.
    if (shown_once_ && names == shown_names_ &&
        std::equal(begin, image.end(), shown_journal_.begin(), shown_journal_.end()))
        return;
    shown_once_ = true;
    shown_journal_.assign(begin, image.end());
    shown_names_ = names;
    std::vector<JournalRow> rows = has_journal ? journal_rows(image) : std::vector<JournalRow>{};
    // names runs parallel to the rows. A shorter list or an empty name leaves the description as
    // it is.
    for (std::size_t i = 0; i < rows.size() && i < names.size(); ++i)
        if (!names[i].empty()) rows[i].description += " — " + names[i];
    model_->set_rows(rows);

    // Natural widths of every cell, measured once per journal: each
    // character's advance is looked up in a small cache (kerning is left
    // out; fit_rows measures near misses exactly).
    const QFontMetrics metrics = table_->fontMetrics();
    std::unordered_map<char16_t, int> advances;
    auto width_of = [&](const QString& text) {
        int width = 0;
        for (QChar c : text) {
            // Only the first occurrence of a character is measured; later ones reuse the stored
            // advance, which keeps long journals cheap.
            auto [it, added] = advances.try_emplace(c.unicode(), 0);
            if (added) it->second = metrics.horizontalAdvance(c);
            width += it->second;
        }
        return width;
    };
    widths_.clear();
    widths_.reserve(static_cast<std::size_t>(model_->rowCount()));
    // Starts from the heading's width, so the column fits its title even when there are no rows.
    int date_width = metrics.horizontalAdvance(model_->headerData(0, Qt::Horizontal).toString());
    for (int r = 0; r < model_->rowCount(); ++r) {
        widths_.push_back({width_of(model_->text(r, 0)), width_of(model_->text(r, 1))});
        date_width = std::max(date_width, widths_.back()[0]);
    }
    // The date column fits the widest time stamp.
    table_->horizontalHeader()->resizeSection(0, date_width + 4 * cell_margin(table_) + 4);
    // Called directly so the heights are right at once; widths_ must be filled by now, as it holds
    // the widths of the new rows.
    fit_rows();
}

// The horizontal margin Qt's styles leave beside an item's text, taken from the style in use.
int JournalPage::cell_margin(const QWidget* view) {
    return view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
}

// Needs widths_ from the last refresh. Rows whose texts fit go back to the default height, so
// widening the table also undoes earlier wrapping.
void JournalPage::fit_rows() {
    QHeaderView* rows = table_->verticalHeader();
    const QFontMetrics metrics = table_->fontMetrics();
    const int line = rows->defaultSectionSize();
    const int padding = line - metrics.lineSpacing();
    const int margin = 2 * cell_margin(table_) + 2;
    const int widths[2] = {table_->columnWidth(0) - margin, table_->columnWidth(1) - margin};
    constexpr int SLACK = 8;  // what kerning might add to the cached estimate
    // Taking the smaller count keeps the loop inside widths_ if the model has more rows than were
    // measured.
    const int count = std::min(model_->rowCount(), static_cast<int>(widths_.size()));
    for (int r = 0; r < count; ++r) {
        int height = line;
        for (int c = 0; c < 2; ++c) {
            const int natural = widths_[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
            // A column without usable width is skipped. With 200 pixels available, an estimate of
            // 190 passes, since 198 fits, while 195 gives 203 and goes on to the exact
            // measurement.
            if (widths[c] <= 0 || natural + SLACK <= widths[c]) continue;
            const QString& text = model_->text(r, c);
            if (metrics.horizontalAdvance(text) <= widths[c]) continue;
            // The rectangle's height of 1 << 20 is ample room, so only the width limits the layout
            // and the result tells how tall the wrapped text is. With a padding of 6, a text 32
            // pixels high needs a row of 38.
            const QRect wrapped = metrics.boundingRect(QRect(0, 0, widths[c], 1 << 20),
                                                       Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text);
            height = std::max(height, wrapped.height() + padding);
        }
        // Resizing only rows whose height changes spares the header needless layout work.
        if (rows->sectionSize(r) != height) rows->resizeSection(r, height);
    }
}

}  // namespace kp2::ui
