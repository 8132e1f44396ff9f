/*
 * Builds the users tab and joins its parts: the state comes in through refresh(), which updates
 * the model, and the user's actions leave as messages through dispatch_. The table shows the
 * filter, and the filter reads the model. An edit goes from the delegate to dispatch_ without
 * touching the model, so the table shows it once refresh() brings an image that holds it.
 * show_pins() keeps the model, the filter, the search hints and an open editor in step, and
 * show_found() rewrites the label with the count.
 */
#include "ui/users_page.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "data/memory_image.hpp"
#include "ui/theme.hpp"
#include "ui/users_model.hpp"
#include "ui/users_view.hpp"

namespace kp2::ui {

namespace {

constexpr const char* NO_DATA = "Нет данных";
constexpr const char* SHOW_PINS = "Показать PIN";
constexpr const char* SEARCH_WITH_PINS = "Поиск: №, UID или PIN";
constexpr const char* SEARCH_WITHOUT_PINS = "Поиск: № или UID";
constexpr const char* SEARCH_TIP_MASKED = "Номер записи или часть UID карты. PIN ищется, когда включено «Показать PIN».";
constexpr const char* SEARCH_TIP_SHOWN = "Номер записи, часть UID карты или часть PIN.";

}  // namespace

UsersPage::UsersPage(Dispatch dispatch, QWidget* parent) : QWidget(parent), dispatch_(std::move(dispatch)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(this);
    outer->addWidget(stack_);

    const NoDataPanel no_data = make_no_data_panel(QString::fromUtf8(NO_DATA), QStringLiteral("cardsNoData"),
                                                   QStringLiteral("importCardsNoData"), dispatch_, app::ImportUsers{}, stack_);
    import_first_ = no_data.import;
    // The order of the two addWidget() calls on the stack matters: refresh() picks this panel as
    // page 0 and the table as page 1.
    stack_->addWidget(no_data.panel);

    auto* content = new QWidget(stack_);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(10, 10, 10, 0);
    column->setSpacing(10);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(20);
    export_ = make_button(QStringLiteral("Экспорт"), QStringLiteral("exportCards"), content);
    import_ = make_button(QStringLiteral("Импорт"), QStringLiteral("importCards"), content);
    connect(export_, &QPushButton::clicked, this, [this] { dispatch_(app::ExportUsers{}); });
    connect(import_, &QPushButton::clicked, this, [this] { dispatch_(app::ImportUsers{}); });
    show_pins_ = new QCheckBox(QString::fromUtf8(SHOW_PINS), content);
    style_check_box(show_pins_);
    show_pins_->setObjectName(QStringLiteral("showPins"));
    connect(show_pins_, &QCheckBox::toggled, this, [this](bool shown) { show_pins(shown); });
    buttons->addStretch(1);
    buttons->addWidget(export_);
    buttons->addWidget(import_);
    buttons->addWidget(show_pins_);
    buttons->addStretch(1);
    column->addLayout(buttons);

    model_ = new UsersModel(this);
    filter_ = new UsersFilter(model_, this);
    // The page is the delegate's parent because setItemDelegate() does not take ownership.
    delegate_ = new UsersDelegate(this);
    table_ = new UsersTable(content);
    table_->setObjectName(QStringLiteral("cardsTable"));
    table_->setAccessibleName(QStringLiteral("Пользователи"));
    table_->setItemDelegate(delegate_);
    table_->setModel(filter_);
    connect(delegate_, &UsersDelegate::edited, this, [this](std::size_t entry, bool uid, const QString& text) {
        // The entry is kept before the message goes out: if the new text no longer matches the
        // query, the refreshed row would otherwise be filtered away together with its open editor.
        filter_->keep(static_cast<int>(entry));
        dispatch_(app::UserEdited{entry, uid ? UserField::Card : UserField::Pin, text.toStdString()});
    });
    // A UID of ten bytes (20 digits) is seen whole.
    const QFontMetrics metrics = table_->fontMetrics();
    // Measured with a wide digit, plus 24 pixels of room, and at least 200 pixels.
    const int uid_width = std::max(200, metrics.horizontalAdvance(QString(UID_MAX_DIGITS, QLatin1Char('D'))) + 24);
    table_->setColumnWidth(UsersModel::UID_COLUMN, uid_width);
    table_->setColumnWidth(UsersModel::PIN_COLUMN, 120);
    // The sum of all that stands side by side: row numbers, both columns, the scroll bar and the
    // frame on two sides. The table has no horizontal scroll bar, so a part left out here would
    // cut off the PIN column. A change of the PIN column's 120 must be made here too.
    const int table_width = table_->verticalHeader()->width() + uid_width + 120 +
                            table_->verticalScrollBar()->sizeHint().width() + 2 * table_->frameWidth();
    table_->setFixedWidth(table_width);

    // The search, as wide as the table: the field, and how many entries it
    // finds (without a search, how many hold a user).
    auto* search_row = new QHBoxLayout;
    search_row->setSpacing(10);
    search_ = new QLineEdit(content);
    search_->setObjectName(QStringLiteral("cardsSearch"));
    search_->setClearButtonEnabled(true);
    search_->setTextMargins(5, 0, 5, 0);
    search_->setAccessibleName(QStringLiteral("Поиск"));
    // textChanged also reports text set by code. The label is rewritten here as well, because a
    // new query may leave the same rows, and then the filter sends no signal although the wording
    // must change from used to found.
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        filter_->set_query(text);
        show_found();
    });
    // Enter goes to the first entry found.
    connect(search_, &QLineEdit::returnPressed, this, [this] {
        // With nothing found there is no cell to go to, and the focus stays in the search field.
        if (filter_->rowCount() == 0) return;
        table_->setFocus();
        table_->setCurrentIndex(filter_->index(0, UsersModel::UID_COLUMN));
    });
    found_ = make_text(QString(), content);
    found_->setObjectName(QStringLiteral("cardsFound"));
    // Room for the longest count, so that the search field beside it does not change its width as
    // the number grows.
    found_->setMinimumWidth(metrics.horizontalAdvance(QStringLiteral("Занято: 255 из 255")) + 4);
    search_row->addWidget(search_, 1);
    search_row->addWidget(found_);
    auto* search_box = new QWidget(content);
    search_box->setLayout(search_row);
    search_row->setContentsMargins(0, 0, 0, 0);
    search_box->setFixedWidth(table_width);
    column->addWidget(search_box, 0, Qt::AlignHCenter);
    column->addWidget(table_, 1, Qt::AlignHCenter);
    stack_->addWidget(content);

    // Ctrl+F anywhere in the window while the tab is shown.
    auto* find = new QShortcut(QKeySequence::Find, this);
    find->setContext(Qt::WindowShortcut);
    connect(find, &QShortcut::activated, this, [this] {
        search_->setFocus(Qt::ShortcutFocusReason);
        // With the old query selected, typing replaces it.
        search_->selectAll();
    });
    // Rows come and go in the filter without a new query too, when an edited entry starts or stops
    // matching or when the PIN search is switched.
    connect(filter_, &QAbstractItemModel::rowsInserted, this, &UsersPage::show_found);
    connect(filter_, &QAbstractItemModel::rowsRemoved, this, &UsersPage::show_found);
    connect(filter_, &QAbstractItemModel::modelReset, this, &UsersPage::show_found);
    connect(filter_, &QAbstractItemModel::layoutChanged, this, &UsersPage::show_found);
    // Called last because it uses the model, the filter, the search field, the table and the
    // label. It sets the first hints and count to match the unchecked box.
    show_pins(false);
}

// Switches the display and the search together, so that PINs are searched just while they can be
// read. An open editor got its echo mode when it was created, so a PIN editor has to be switched
// by hand; a UID editor is left alone.
void UsersPage::show_pins(bool shown) {
    model_->set_pins_shown(shown);
    filter_->set_pins_searched(shown);
    search_->setPlaceholderText(QString::fromUtf8(shown ? SEARCH_WITH_PINS : SEARCH_WITHOUT_PINS));
    search_->setToolTip(QString::fromUtf8(shown ? SEARCH_TIP_SHOWN : SEARCH_TIP_MASKED));
    QLineEdit* editor = open_editor();
    if (editor != nullptr && table_->currentIndex().column() == UsersModel::PIN_COLUMN) set_masked(editor, !shown);
    show_found();
}

void UsersPage::show_found() {
    // The first number counts entries in the whole table, the second the rows left by the filter,
    // including those kept because they were edited.
    const QString text = filter_->query().isEmpty()
                             ? QStringLiteral("Занято: %1 из %2").arg(model_->used()).arg(USER_ENTRY_COUNT)
                             : QStringLiteral("Найдено: %1").arg(filter_->rowCount());
    set_label_text(found_, text);
}

QLineEdit* UsersPage::open_editor() const {
    // Qt returns a cell's open editor as its index widget. This looks at the current cell alone,
    // and gives null when no line edit is open there.
    return qobject_cast<QLineEdit*>(table_->indexWidget(table_->currentIndex()));
}

void UsersPage::refresh(const app::AppState& state) {
    // While the link is taken, edits would be dropped: the cells are read-only.
    const bool busy = link_busy(state);
    set_enabled(export_, !busy);
    set_enabled(import_, !busy);
    set_enabled(import_first_, !busy);
    // shown_busy_ starts as false and the model starts as editable, so the two agree before the
    // first call. Later, work is done only when the state of the link flips: the model's flag
    // stops new edits, and an open editor becomes read-only but stays open.
    if (busy != shown_busy_) {
        shown_busy_ = busy;
        model_->set_editable(!busy);
        if (QLineEdit* editor = open_editor()) set_read_only(editor, busy);
    }

    // The same test as in UsersModel::show_state(), so the table page appears exactly when the
    // model's rows are filled; the two must be changed together.
    const bool has_table = state.image.size() >= JOURNAL_OFFSET;
    QWidget* page = stack_->widget(has_table ? 1 : 0);
    if (stack_->currentWidget() != page) stack_->setCurrentWidget(page);
    // A changed entry can alter the used count without adding or removing a row, in which case no
    // signal of the filter would update the label.
    if (model_->show_state(state) > 0) show_found();
}

}  // namespace kp2::ui
