#include "ui/users_page.hpp"

#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "data/cards.hpp"
#include "data/memory_image.hpp"
#include "ui/theme.hpp"

namespace kp2::ui {

namespace {

constexpr const char* NO_DATA = "Нет данных";
constexpr const char* SHOW_PINS = "Показать PIN";
constexpr const char* UID_NOT_HELD_TIP =
    "Ручка не может хранить этот UID как введён: последний байт FF читается как заполнение, "
    "и запись покажет другую карту. Сохранено: ";

// The field shows the filtered text as typed (it is not redrawn from the
// image while it has the focus), the cursor where the kept characters put it.
void show_filtered(QLineEdit* input, const QString& typed, const QString& filtered, bool (*keep)(QChar), int cap) {
    if (filtered == typed) return;
    const int cursor = kept_before(typed, input->cursorPosition(), keep, cap);
    input->setText(filtered);
    input->setCursorPosition(std::min(cursor, static_cast<int>(filtered.size())));
}

}  // namespace

UsersPage::UsersPage(Dispatch dispatch, QWidget* parent) : QWidget(parent), dispatch_(std::move(dispatch)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(this);
    outer->addWidget(stack_);

    const NoDataPanel no_data = make_no_data_panel(QString::fromUtf8(NO_DATA), QStringLiteral("cardsNoData"),
                                                   QStringLiteral("importCardsNoData"), dispatch_, app::ImportCards{}, stack_);
    import_first_ = no_data.import;
    stack_->addWidget(no_data.panel);

    auto* content = new QWidget(stack_);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(10, 10, 10, 0);
    column->setSpacing(10);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(20);
    export_ = make_button(QStringLiteral("Экспорт"), QStringLiteral("exportCards"), content);
    import_ = make_button(QStringLiteral("Импорт"), QStringLiteral("importCards"), content);
    connect(export_, &QPushButton::clicked, this, [this] { dispatch_(app::ExportCards{}); });
    connect(import_, &QPushButton::clicked, this, [this] { dispatch_(app::ImportCards{}); });
    show_pins_ = new QCheckBox(QString::fromUtf8(SHOW_PINS), content);
    style_check_box(show_pins_);
    show_pins_->setObjectName(QStringLiteral("showPins"));
    connect(show_pins_, &QCheckBox::toggled, this, [this](bool shown) {
        for (QLineEdit* pin : pin_inputs_) set_masked(pin, !shown);
    });
    buttons->addStretch(1);
    buttons->addWidget(export_);
    buttons->addWidget(import_);
    buttons->addWidget(show_pins_);
    buttons->addStretch(1);
    column->addLayout(buttons);

    scroll_ = new QScrollArea(content);
    scroll_->setObjectName(QStringLiteral("cardsScroll"));
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setFrameShape(QFrame::NoFrame);
    auto* table = new QWidget(scroll_);
    auto* grid = new QGridLayout(table);
    grid->setHorizontalSpacing(20);
    grid->setVerticalSpacing(10);
    grid->setContentsMargins(0, 0, 0, 0);
    // Three-digit numbers need a little more than 20 pixels.
    const int number_width = table->fontMetrics().horizontalAdvance(QStringLiteral("255")) + 4;
    auto heading = [&](const char* text, int col, int width) {
        auto* label = make_text(QString::fromUtf8(text), table);
        label->setFixedWidth(width);
        grid->addWidget(label, 0, col);
    };
    // A UID of ten bytes (20 digits) is seen whole.
    const int uid_width =
        std::max(200, table->fontMetrics().horizontalAdvance(QString(UID_MAX_DIGITS, QLatin1Char('d'))) + 24);
    heading("№", 0, number_width);
    heading("UID", 1, uid_width);
    heading("PIN", 2, 120);
    uid_inputs_.reserve(USER_ENTRY_COUNT);
    pin_inputs_.reserve(USER_ENTRY_COUNT);
    for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
        const int row = static_cast<int>(i) + 1;
        auto* number = make_text(QString::number(row), table);
        number->setFixedWidth(number_width);
        auto* uid = make_input(QStringLiteral("uid_%1").arg(i), uid_width, table);
        auto* pin = make_input(QStringLiteral("pin_%1").arg(i), 120, table);
        pin->setEchoMode(QLineEdit::Password);
        connect(uid, &QLineEdit::textEdited, this, [this, i](const QString& text) { on_uid_edited(i, text); });
        connect(pin, &QLineEdit::textEdited, this, [this, i](const QString& text) { on_pin_edited(i, text); });
        uid->installEventFilter(this);
        pin->installEventFilter(this);
        grid->addWidget(number, row, 0);
        grid->addWidget(uid, row, 1);
        grid->addWidget(pin, row, 2);
        uid_inputs_.push_back(uid);
        pin_inputs_.push_back(pin);
    }
    scroll_->setWidget(table);
    scroll_->setFixedWidth(table->sizeHint().width() + scroll_->verticalScrollBar()->sizeHint().width() + 4);
    column->addWidget(scroll_, 1, Qt::AlignHCenter);
    stack_->addWidget(content);
}

bool UsersPage::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusOut) emit field_left();
    return QWidget::eventFilter(watched, event);
}

void UsersPage::on_uid_edited(std::size_t index, const QString& text) {
    const QString filtered = filter_uid_text(text);
    show_filtered(uid_inputs_[index], text, filtered, is_hex_digit, UID_MAX_DIGITS);
    dispatch_(app::CardEdited{index, true, filtered.toStdString()});
}

void UsersPage::on_pin_edited(std::size_t index, const QString& text) {
    const QString filtered = filter_pin_text(text);
    show_filtered(pin_inputs_[index], text, filtered, is_decimal_digit, PIN_MAX_DIGITS);
    dispatch_(app::CardEdited{index, false, filtered.toStdString()});
}

void UsersPage::refresh(const app::AppState& state) {
    // While the link is taken, edits would be dropped: the fields are read-only.
    const bool busy = link_busy(state);
    set_enabled(export_, !busy);
    set_enabled(import_, !busy);
    set_enabled(import_first_, !busy);
    if (busy != shown_busy_) {
        shown_busy_ = busy;
        for (QLineEdit* field : uid_inputs_) set_read_only(field, busy);
        for (QLineEdit* field : pin_inputs_) set_read_only(field, busy);
    }

    const MemoryImage& image = state.image;
    const bool has_table = image.size() >= JOURNAL_OFFSET;
    QWidget* page = stack_->widget(has_table ? 1 : 0);
    if (stack_->currentWidget() != page) stack_->setCurrentWidget(page);
    if (!has_table) return;

    for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
        const std::span<const std::uint8_t> entry(image.data() + user_entry_offset(i), ENTRY_SIZE);
        auto decoded = decode_card_entry(entry);
        const QString uid = decoded ? qs(decoded->first) : QStringLiteral("-");
        const QString pin = decoded ? qs(decoded->second) : QStringLiteral("-");
        QLineEdit* uid_input = uid_inputs_[i];
        if (!uid_input->hasFocus()) set_input_text(uid_input, uid);
        if (!pin_inputs_[i]->hasFocus()) set_input_text(pin_inputs_[i], pin);

        // A UID the handle cannot hold as typed is marked, with the reason.
        const auto not_held = state.uid_not_held.find(i);
        const bool mark = not_held != state.uid_not_held.end() && !uid_input->hasFocus();
        const QString tip = mark ? QString::fromUtf8(UID_NOT_HELD_TIP) + (uid.isEmpty() ? QStringLiteral("пусто") : uid)
                                 : QString();
        if (uid_input->toolTip() != tip) {
            uid_input->setToolTip(tip);
            uid_input->setStyleSheet(
                mark ? QStringLiteral("QLineEdit { border: 2px solid %1; }").arg(COLOR_DANGER.name()) : QString());
            uid_input->setProperty("kp2NotHeld", mark);
        }
    }
}

}  // namespace kp2::ui
