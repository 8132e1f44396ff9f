/*
 * Builds the settings tab and keeps it in step with the application state. The user's input is not
 * stored here: each control dispatches a message, and refresh() later writes the resulting state
 * back into the widgets. The handlers listen to signals that Qt emits only for user actions, so
 * the values refresh() writes are not taken for edits. A stack switches between a no-data panel
 * and the real page, depending on the size of the memory image. The clock label runs apart from
 * this, on a timer that ticks only while the page is shown.
 */
#include "ui/settings_page.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <chrono>

#include "core/operations.hpp"
#include "data/settings.hpp"
#include "ui/theme.hpp"

namespace kp2::ui {

namespace {

// The settings tab's own wording of the no-data notice.
constexpr const char* NO_SETTINGS_DATA = "Нет даных";
// Side of the square logo area in pixels, used both for the label and for scaling the picture.
constexpr int LOGO_SIZE = 200;

QString bytes_left_text(int left) {
    return QStringLiteral("Осталось байт: %1 из %2").arg(left).arg(CUSTOM_TEXT_BYTES);
}

}  // namespace

// Creates every widget that refresh() touches, so refresh() needs no null checks. The connections
// use this page as context, so Qt cuts them when the page is destroyed.
SettingsPage::SettingsPage(Dispatch dispatch, const SettingOptions& options, const QImage& picture, QWidget* parent)
    : QWidget(parent), dispatch_(std::move(dispatch)), options_(options) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(this);
    outer->addWidget(stack_);

    // Takes the dispatch_ member, not the parameter, which was already moved from in the
    // initializer list.
    const NoDataPanel no_data = make_no_data_panel(QString::fromUtf8(NO_SETTINGS_DATA), QStringLiteral("settingsNoData"),
                                                   QStringLiteral("importSettingsNoData"), dispatch_, app::ImportSettings{}, stack_);
    // Kept so that refresh() can disable this second import button together with the others while
    // the link is busy.
    import_first_ = no_data.import;
    // Becomes index 0 of the stack, and the scroll area added at the end becomes index 1.
    // refresh() picks the page by these numbers, so the order of the two calls matters.
    stack_->addWidget(no_data.panel);

    // Everything fits from 800 x 600 up; a smaller window scrolls.
    auto* scroll = new QScrollArea(stack_);
    scroll->setObjectName(QStringLiteral("settingsScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the content widen with the window; otherwise it would keep its own size and the
    // stretches in the rows would have no space to share.
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(20);
    import_ = make_button(QStringLiteral("Импорт"), QStringLiteral("importSettings"), content);
    export_ = make_button(QStringLiteral("Экспорт"), QStringLiteral("exportSettings"), content);
    connect(import_, &QPushButton::clicked, this, [this] { dispatch_(app::ImportSettings{}); });
    connect(export_, &QPushButton::clicked, this, [this] { dispatch_(app::ExportSettings{}); });
    buttons->addStretch(1);
    buttons->addWidget(import_);
    buttons->addWidget(export_);
    buttons->addStretch(1);
    column->addLayout(buttons);
    column->addSpacing(8);
    // Said while some values shown are the program's defaults, not the handle's.
    defaults_ = make_text(QString::fromUtf8(app::SETTINGS_SHOW_DEFAULTS), content);
    defaults_->setObjectName(QStringLiteral("settingsDefaults"));
    defaults_->setWordWrap(true);
    defaults_->setAlignment(Qt::AlignCenter);
    // Hidden until refresh() decides whether the notice applies and which text it carries.
    defaults_->hide();
    column->addWidget(defaults_);
    column->addSpacing(8);

    auto* main_row = new QHBoxLayout;
    main_row->setSpacing(20);
    main_row->addStretch(1);
    auto* logo = new QLabel(content);
    logo->setObjectName(QStringLiteral("logo"));
    logo->setFixedSize(LOGO_SIZE, LOGO_SIZE);
    logo->setAlignment(Qt::AlignCenter);
    // The proportions are kept, so a picture of 400 x 200 becomes 200 x 100 and is centred in the
    // square label.
    logo->setPixmap(
        QPixmap::fromImage(picture.scaled(LOGO_SIZE, LOGO_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    main_row->addWidget(logo, 0, Qt::AlignTop);

    auto* option_column = new QVBoxLayout;
    option_column->setSpacing(6);
    // The index j ties together the caption, the texts, the list widget and byte j of the memory
    // image that refresh() reads. The captions and lists in options_ must therefore cover every
    // index of option_lists_.
    for (std::size_t j = 0; j < option_lists_.size(); ++j) {
        auto* group = new QVBoxLayout;
        group->setSpacing(0);
        group->addWidget(make_text(qs(options_.captions[j]), content));
        auto* list = new QComboBox(content);
        list->setObjectName(QStringLiteral("option_%1").arg(j));
        list->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        list->setPlaceholderText(QString::fromUtf8(OPTION_NOT_SET));
        for (const auto& text : options_.lists[j]) list->addItem(qs(text));
        // Nothing is selected at first, so the placeholder is shown until refresh() finds a code
        // within the list.
        list->setCurrentIndex(-1);
        // activated is emitted when the user picks an entry, not when setCurrentIndex() is called,
        // so refresh() cannot trigger this message.
        connect(list, &QComboBox::activated, this, [this, j](int index) {
            const auto& texts = options_.lists[j];
            // The sign is checked before the cast, because -1 would turn into a huge unsigned
            // number.
            if (index < 0 || static_cast<std::size_t>(index) >= texts.size()) return;
            // The message names the option by its index and the choice by its text, not by its
            // code.
            dispatch_(app::SettingsUpdate{j, texts[static_cast<std::size_t>(index)]});
        });
        group->addWidget(list, 0, Qt::AlignLeft);
        option_column->addLayout(group);
        option_lists_[j] = list;
    }
    option_column->addStretch(1);
    main_row->addLayout(option_column);

    auto* pin_column = new QVBoxLayout;
    pin_column->setSpacing(10);
    pin_column->addWidget(make_text(QStringLiteral("PIN Администратора"), content));
    auto* pin_row = new QHBoxLayout;
    pin_row->setSpacing(10);
    admin_pin_ = make_input(QStringLiteral("adminPin"), 120, content);
    // Masked from the start, matching the unchecked box beside it; toggling the box inverts the
    // mask.
    admin_pin_->setEchoMode(QLineEdit::Password);
    connect(admin_pin_, &QLineEdit::textEdited, this, [this](const QString& text) { on_admin_pin_edited(text); });
    show_admin_pin_ = new QCheckBox(QStringLiteral("Показать"), content);
    style_check_box(show_admin_pin_);
    show_admin_pin_->setObjectName(QStringLiteral("showAdminPin"));
    connect(show_admin_pin_, &QCheckBox::toggled, this, [this](bool shown) { set_masked(admin_pin_, !shown); });
    pin_row->addWidget(admin_pin_);
    pin_row->addWidget(show_admin_pin_);
    pin_row->addStretch(1);
    pin_column->addLayout(pin_row);
    auto* clock_row = new QHBoxLayout;
    clock_row->setSpacing(20);
    clock_text_ = make_text(QString(), content);
    clock_text_->setObjectName(QStringLiteral("clockText"));
    sync_ = make_button(QStringLiteral("Sync"), QStringLiteral("timeSync"), content);
    connect(sync_, &QPushButton::clicked, this, [this] { dispatch_(app::TimeSync{}); });
    clock_row->addWidget(clock_text_);
    clock_row->addWidget(sync_);
    clock_row->addStretch(1);
    pin_column->addLayout(clock_row);
    pin_column->addStretch(1);
    main_row->addLayout(pin_column);
    main_row->addStretch(1);
    column->addLayout(main_row);
    column->addSpacing(16);

    // The custom text spans the page, under the picture and the settings.
    auto* custom_row = new QHBoxLayout;
    custom_row->setSpacing(10);
    custom_text_ = new QLineEdit(content);
    custom_text_->setObjectName(QStringLiteral("customTextInput"));
    custom_text_->setTextMargins(5, 0, 5, 0);
    custom_text_->setMinimumWidth(220);
    custom_text_->setMaximumWidth(500);
    custom_text_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(custom_text_, &QLineEdit::textEdited, this, [this](const QString& text) { on_custom_text_edited(text); });
    save_ = make_button(QStringLiteral("Сохранить"), QStringLiteral("saveCustomText"), content);
    connect(save_, &QPushButton::clicked, this, [this] { dispatch_(app::SaveCustomData{}); });
    // Starts with the whole allowance, which agrees with the still empty input.
    bytes_left_ = make_text(bytes_left_text(CUSTOM_TEXT_BYTES), content);
    bytes_left_->setObjectName(QStringLiteral("customTextBytesLeft"));
    custom_row->addStretch(1);
    // A stretch of 4 against 1 on each side favours the input when spare width is shared out, up
    // to its maximum of 500 pixels.
    custom_row->addWidget(custom_text_, 4);
    custom_row->addWidget(save_);
    custom_row->addWidget(bytes_left_);
    custom_row->addStretch(1);
    column->addLayout(custom_row);
    column->addStretch(1);
    scroll->setWidget(content);
    stack_->addWidget(scroll);

    // The clock beside "Sync" is the computer's, running: "Sync" sends it.
    clock_timer_.setInterval(1000);
    connect(&clock_timer_, &QTimer::timeout, this, [this] { show_clock(); });
}

// Reads the computer's clock anew each time, so a late or skipped tick never makes the shown time
// drift.
void SettingsPage::show_clock() {
    set_label_text(clock_text_,
                   qs(core::format_local_time(std::chrono::system_clock::now(), core::CLOCK_TEXT_FORMAT)));
}

void SettingsPage::showEvent(QShowEvent* event) {
    // Drawn at once, because the first tick comes only a second later and the label would show an
    // old time until then.
    show_clock();
    clock_timer_.start();
    QWidget::showEvent(event);
}

void SettingsPage::hideEvent(QHideEvent* event) {
    // A hidden page needs no ticks; showEvent() brings the label up to date when the page returns.
    clock_timer_.stop();
    QWidget::hideEvent(event);
}

void SettingsPage::on_admin_pin_edited(const QString& text) {
    // The position is worked out before the dispatch, while the input still holds the raw text and
    // cursor. Afterwards the normalized PIN comes back through refresh(), which writes it into
    // this same input.
    admin_pin_->setProperty(CURSOR_AFTER_EDIT,
                            kept_before(text, admin_pin_->cursorPosition(), is_decimal_digit, PIN_MAX_DIGITS));
    dispatch_(app::AdminPasswdEdited{normalize_admin_pin(text.toStdString())});
}

void SettingsPage::on_custom_text_edited(const QString& text) {
    // The handle keeps 64 bytes: what does not fit is not taken.
    const QString kept = fit_utf8(text, CUSTOM_TEXT_BYTES);
    if (kept != text) {
        // The cursor is read before setText(), which moves it to the end, and is limited to the
        // shortened text: position 70 with 64 characters kept becomes 64.
        const int cursor = std::min(custom_text_->cursorPosition(), static_cast<int>(kept.size()));
        // setText() does not emit textEdited, so this handler is not entered again.
        custom_text_->setText(kept);
        custom_text_->setCursorPosition(cursor);
    }
    // Sends the shortened text, so the state never receives the part that was cut off in the
    // input.
    dispatch_(app::CustomDataChange{kept.toStdString()});
}

void SettingsPage::show_bytes_left(const QString& text) {
    // "Дом 5" takes 8 bytes, three letters of two bytes and two single ones, which leaves 56 of
    // 64. The floor of 0 keeps the count from going negative when a text from the state exceeds
    // the limit.
    set_label_text(bytes_left_, bytes_left_text(std::max(0, CUSTOM_TEXT_BYTES - utf8_size(text))));
}

// Writes the whole state into the widgets and may be called at any time, as it depends on no
// earlier call. Several steps compare first and change a widget only when its value differs.
void SettingsPage::refresh(const app::AppState& state) {
    // While the link is taken only the custom text may change.
    const bool busy = link_busy(state);
    for (QWidget* control : std::initializer_list<QWidget*>{sync_, save_, import_, export_, import_first_})
        set_enabled(control, !busy);
    for (QComboBox* list : option_lists_) set_enabled(list, !busy);
    // Made read-only, not disabled, so the PIN field stays selectable while the link is busy.
    set_read_only(admin_pin_, busy);

    const MemoryImage& image = state.image;
    // An image shorter than four bytes counts as no data and brings up the panel with index 0. The
    // check also covers image[j] below, as long as there are no more than four option lists.
    const bool has_settings = image.size() >= 4;
    QWidget* page = stack_->widget(has_settings ? 1 : 0);
    if (stack_->currentWidget() != page) stack_->setCurrentWidget(page);

    if (has_settings) {
        for (std::size_t j = 0; j < option_lists_.size(); ++j) {
            QComboBox* list = option_lists_[j];
            // A code outside the list (0xFF of erased memory) shows the placeholder.
            const int code = image[j];
            // In a list of three entries, code 2 selects the third one, while code 3 already gives
            // -1.
            const int wanted = code < list->count() ? code : -1;
            if (list->currentIndex() != wanted) {
                // Keeps the list silent while the state is copied into it, so no listener mistakes
                // the change for a choice by the user.
                QSignalBlocker block(list);
                list->setCurrentIndex(wanted);
            }
        }
    }
    // The inputs are filled even while the no-data panel is showing, so they are current when the
    // page appears.
    set_input_text(admin_pin_, qs(state.admin_pin_input));
    show_clock();
    // After a site's visit that left the handle uncertain, the values are
    // not known at all.
    const bool defaults = app::shows_default_settings(state);
    // The text is chosen on every call, even when the label stays hidden, so it is already right
    // when the label is shown.
    set_label_text(defaults_, QString::fromUtf8(state.copy_outdated ? app::STATUS_COPY_OUTDATED
                                                                    : app::SETTINGS_SHOW_DEFAULTS));
    // isVisibleTo() ignores whether this page itself is on the screen. isVisible() would be false
    // on a hidden tab even for a label that is switched on.
    if (defaults_->isVisibleTo(this) != defaults) defaults_->setVisible(defaults);
    const QString custom = state.custom_text ? qs(*state.custom_text) : QString();
    set_input_text(custom_text_, custom);
    // Counted from the state's text, so an absent custom text shows the full allowance.
    show_bytes_left(custom);
}

}  // namespace kp2::ui
