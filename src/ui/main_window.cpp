#include "ui/main_window.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <unordered_map>

#include "data/cards.hpp"
#include "data/journal.hpp"
#include "data/memory_image.hpp"
#include "data/settings.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"

namespace kp2::ui {

namespace {

constexpr int UID_MAX_DIGITS = 20;
constexpr int PIN_MAX_DIGITS = 6;
constexpr const char* PORT_PLACEHOLDER = "Выбор COM";
constexpr const char* NO_DATA = "Нет данных";
// The settings tab's own wording of the same notice.
constexpr const char* NO_SETTINGS_DATA = "Нет даных";
constexpr const char* SHOW_PINS = "Показать PIN";
// Property of an input: where its cursor goes when the filtered text comes back.
constexpr const char* CURSOR_AFTER_EDIT = "kp2CursorAfterEdit";
constexpr const char* UID_NOT_HELD_TIP =
    "Ручка не может хранить этот UID как введён: последний байт FF читается как заполнение, "
    "и запись покажет другую карту. Сохранено: ";
constexpr const char* CLOSING_AFTER_WRITE = "Запись в ручку идёт: окно закроется, когда она закончится";

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Line feeds are shown as spaces in the top bar.
QString one_line(const std::optional<std::string>& text) {
    QString shown = text ? qs(*text) : QString();
    shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return shown;
}

bool is_hex_digit(QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

bool is_decimal_digit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// How many characters before `cursor` survive the filter `keep`, capped.
int kept_before(const QString& typed, int cursor, bool (*keep)(QChar), int cap) {
    int kept = 0;
    for (int i = 0; i < cursor && i < typed.size(); ++i) kept += keep(typed[i]) ? 1 : 0;
    return std::min(kept, cap);
}

void set_label_text(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

// Sets an input's text only when it differs, keeping the cursor where the
// user left it (or where the last edit put it).
void set_input_text(QLineEdit* input, const QString& text) {
    const QVariant wanted = input->property(CURSOR_AFTER_EDIT);
    input->setProperty(CURSOR_AFTER_EDIT, QVariant());
    if (input->text() == text) {
        if (wanted.isValid() && input->cursorPosition() != wanted.toInt() && !input->hasSelectedText()) {
            input->setCursorPosition(std::min(wanted.toInt(), static_cast<int>(text.size())));
        }
        return;
    }
    const int cursor = wanted.isValid() ? wanted.toInt() : input->cursorPosition();
    input->setText(text);
    input->setCursorPosition(std::min(cursor, static_cast<int>(text.size())));
}

void set_enabled(QWidget* widget, bool enabled) {
    if (widget->isEnabled() != enabled) widget->setEnabled(enabled);
}

QPushButton* make_button(const QString& text, const QString& name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setAutoDefault(false);
    return button;
}

QLabel* make_text(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLineEdit* make_input(const QString& name, int width, QWidget* parent) {
    auto* input = new QLineEdit(parent);
    input->setObjectName(name);
    input->setFixedWidth(width);
    input->setTextMargins(5, 0, 5, 0);
    return input;
}

void set_masked(QLineEdit* input, bool masked) {
    const auto mode = masked ? QLineEdit::Password : QLineEdit::Normal;
    if (input->echoMode() != mode) input->setEchoMode(mode);
}

}  // namespace

QString filter_uid_text(const QString& typed) {
    QString out;
    for (QChar c : typed) {
        if (out.size() >= UID_MAX_DIGITS) break;
        if (is_hex_digit(c)) out += c.toUpper();
    }
    return out;
}

QString filter_pin_text(const QString& typed) {
    QString out;
    for (QChar c : typed) {
        if (out.size() >= PIN_MAX_DIGITS) break;
        if (is_decimal_digit(c)) out += c;
    }
    return out;
}

MainWindow::MainWindow(HandleLink& link, const QImage& logo, std::unique_ptr<QtPlatform> platform, QWidget* parent)
    : QMainWindow(parent),
      platform_(platform ? std::move(platform) : std::make_unique<QtPlatform>()),
      context_(link, *platform_) {
    platform_->attach(this);
    state_ = app::new_state(context_);

    setWindowTitle(QString::fromUtf8(app::WINDOW_TITLE));
    resize(1024, 768);
    build(logo);
    refresh();

    keep_alive_timer_.setInterval(app::KEEP_ALIVE_PERIOD_S * 1000);
    connect(&keep_alive_timer_, &QTimer::timeout, this, [this] { dispatch(app::PingKeepAlive{}); });
    keep_alive_timer_.start();
}

MainWindow::~MainWindow() { keep_alive_timer_.stop(); }

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (journal_table_ != nullptr && watched == journal_table_->viewport() && event->type() == QEvent::Resize) {
        journal_fit_timer_.start();
    }
    // A user field keeps what is typed while it has the focus; once the focus
    // has left, it shows what is stored.
    if (event->type() == QEvent::FocusOut && watched->property("kp2UserField").toBool()) {
        QTimer::singleShot(0, this, [this] {
            if (state_.tab == app::Tab::Cards) refresh_users();
        });
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (state_.transfer && state_.transfer->kind == app::TransferKind::UploadWrite) {
        close_after_transfer_ = true;
        status_line_->setText(QString::fromUtf8(CLOSING_AFTER_WRITE));
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::dispatch(app::AppMessage message) {
    if (observer_) observer_(message);
    pending_.push_back(std::move(message));
    if (dispatching_) return;
    dispatching_ = true;
    while (!pending_.empty()) {
        app::AppMessage next = std::move(pending_.front());
        pending_.pop_front();
        app::update(state_, next, context_);
        refresh();
    }
    dispatching_ = false;
    if (close_after_transfer_ && !state_.transfer) {
        close_after_transfer_ = false;
        QTimer::singleShot(0, this, &QWidget::close);
    }
}

// ---------------------------------------------------------------- building

void MainWindow::build(const QImage& logo) {
    auto* root = new QWidget(this);
    root->setObjectName(QStringLiteral("root"));
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(0);

    column->addWidget(build_top_bar());

    keep_alive_ = new ToggleSwitch(QStringLiteral("Удержание соединения"), root);
    keep_alive_->setObjectName(QStringLiteral("keepAlive"));
    connect(keep_alive_, &QAbstractButton::clicked, this, [this] { dispatch(app::ToggleKeepAlive{}); });
    column->addWidget(keep_alive_);
    column->addSpacing(20);

    auto* transfer_row = new QHBoxLayout;
    transfer_row->setSpacing(20);
    mem_dump_ = make_button(QStringLiteral("Выгрузка v"), QStringLiteral("memDump"), root);
    mem_upload_ = make_button(QStringLiteral("Загрузка ^"), QStringLiteral("memUpload"), root);
    connect(mem_dump_, &QPushButton::clicked, this, [this] { dispatch(app::MemDump{}); });
    connect(mem_upload_, &QPushButton::clicked, this, [this] { dispatch(app::MemUpload{}); });
    transfer_row->addWidget(mem_dump_);
    transfer_row->addWidget(mem_upload_);
    transfer_row->addStretch(1);
    column->addLayout(transfer_row);
    column->addSpacing(20);

    auto* tab_bar = new QHBoxLayout;
    tab_bar->setSpacing(20);
    tab_bar->addStretch(1);
    auto* journal_tab = make_button(QStringLiteral("Журнал"), QStringLiteral("journalTab"), root);
    auto* cards_tab = make_button(QStringLiteral("Пользователи"), QStringLiteral("cardsTab"), root);
    auto* settings_tab = make_button(QStringLiteral("Параметры"), QStringLiteral("settingsTab"), root);
    connect(journal_tab, &QPushButton::clicked, this, [this] { dispatch(app::JournalTab{}); });
    connect(cards_tab, &QPushButton::clicked, this, [this] { dispatch(app::CardsTab{}); });
    connect(settings_tab, &QPushButton::clicked, this, [this] { dispatch(app::SettingsTab{}); });
    tab_bar->addWidget(journal_tab);
    tab_bar->addWidget(cards_tab);
    tab_bar->addWidget(settings_tab);
    tab_bar->addStretch(1);
    column->addLayout(tab_bar);
    column->addSpacing(20);

    tabs_ = new QStackedWidget(root);
    tabs_->setObjectName(QStringLiteral("tabContent"));
    journal_page_ = build_journal_page();
    users_page_ = build_users_page();
    settings_page_ = build_settings_page(logo);
    tabs_->addWidget(journal_page_);
    tabs_->addWidget(users_page_);
    tabs_->addWidget(settings_page_);
    column->addWidget(tabs_, 1);

    setCentralWidget(root);

    status_line_ = make_text(QString(), this);
    status_line_->setObjectName(QStringLiteral("statusLine"));
    status_line_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusBar()->addWidget(status_line_, 1);
}

QWidget* MainWindow::build_top_bar() {
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(20);

    auto* port_group = new QWidget(bar);
    auto* ports = new QHBoxLayout(port_group);
    ports->setContentsMargins(10, 10, 10, 10);
    ports->setSpacing(20);
    mark_ = make_text(QStringLiteral("o"), port_group);
    mark_->setObjectName(QStringLiteral("connectionMark"));
    port_list_ = new QComboBox(port_group);
    port_list_->setObjectName(QStringLiteral("portList"));
    port_list_->setFixedWidth(200);
    port_list_->setPlaceholderText(QString::fromUtf8(PORT_PLACEHOLDER));
    port_list_->setCurrentIndex(-1);
    connect(port_list_, &QComboBox::activated, this, [this](int index) {
        if (index < 0 || static_cast<std::size_t>(index) >= shown_ports_.size()) return;
        dispatch(app::SerialChoice{shown_ports_[static_cast<std::size_t>(index)]});
    });
    auto* refresh_ports = make_button(QStringLiteral("Обновить"), QStringLiteral("refreshPorts"), port_group);
    connect(refresh_ports, &QPushButton::clicked, this, [this] { dispatch(app::RefreshPorts{}); });
    ports->addWidget(mark_);
    ports->addWidget(port_list_);
    ports->addWidget(refresh_ports);
    ports->addStretch(1);
    row->addWidget(port_group, 1);

    auto* text_group = new QWidget(bar);
    auto* texts = new QVBoxLayout(text_group);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(20);
    info_text_ = make_text(QString(), text_group);
    info_text_->setObjectName(QStringLiteral("infoText"));
    info_text_->setFixedWidth(200);
    info_text_->setContentsMargins(10, 10, 10, 10);
    info_text_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    custom_text_box_ = make_text(QString(), text_group);
    custom_text_box_->setObjectName(QStringLiteral("customTextBox"));
    custom_text_box_->setFixedWidth(400);
    custom_text_box_->setContentsMargins(10, 10, 10, 10);
    custom_text_box_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    custom_text_box_->setAutoFillBackground(true);
    QPalette filled = custom_text_box_->palette();
    filled.setColor(QPalette::Window, COLOR_SHADE);
    custom_text_box_->setPalette(filled);
    custom_text_box_->setMinimumHeight(custom_text_box_->fontMetrics().height() + 20);
    info_text_->setMinimumHeight(info_text_->fontMetrics().height() + 20);
    texts->addWidget(info_text_, 0, Qt::AlignLeft);
    texts->addWidget(custom_text_box_, 0, Qt::AlignLeft);
    row->addWidget(text_group, 1);
    return bar;
}

QWidget* MainWindow::build_journal_page() {
    auto* page = new QWidget(this);
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    journal_stack_ = new QStackedWidget(page);
    outer->addWidget(journal_stack_);

    auto* no_data = make_text(QString::fromUtf8(NO_DATA), journal_stack_);
    no_data->setObjectName(QStringLiteral("journalNoData"));
    no_data->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    journal_stack_->addWidget(no_data);

    auto* content = new QWidget(journal_stack_);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(10);
    auto* export_csv = make_button(QStringLiteral("Экспорт CSV"), QStringLiteral("exportJournal"), content);
    connect(export_csv, &QPushButton::clicked, this, [this] { dispatch(app::ExportJournal{}); });
    column->addWidget(export_csv, 0, Qt::AlignLeft);

    journal_model_ = new JournalModel(this);
    journal_table_ = new QTableView(content);
    journal_table_->setObjectName(QStringLiteral("journalTable"));
    journal_table_->setModel(journal_model_);
    journal_table_->setWordWrap(true);
    journal_table_->setShowGrid(false);
    journal_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    journal_table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    journal_table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // One table: a text that wraps makes its whole row taller, so the two
    // columns never drift apart. Row heights are worked out by
    // fit_journal_rows (only wrapping rows differ from the default), which
    // is far cheaper than letting the header measure every cell.
    QHeaderView* rows = journal_table_->verticalHeader();
    rows->setVisible(false);
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setMinimumSectionSize(1);
    rows->setDefaultSectionSize(journal_table_->fontMetrics().lineSpacing() + 6);
    QHeaderView* columns = journal_table_->horizontalHeader();
    columns->setSectionResizeMode(0, QHeaderView::Fixed);
    columns->setSectionResizeMode(1, QHeaderView::Stretch);
    columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The event column stretches with the table: once the header has laid
    // out its columns anew, the row heights follow.
    journal_fit_timer_.setSingleShot(true);
    journal_fit_timer_.setInterval(0);
    connect(&journal_fit_timer_, &QTimer::timeout, this, [this] { fit_journal_rows(); });
    connect(columns, &QHeaderView::sectionResized, &journal_fit_timer_, qOverload<>(&QTimer::start));
    connect(columns, &QHeaderView::geometriesChanged, &journal_fit_timer_, qOverload<>(&QTimer::start));
    journal_table_->viewport()->installEventFilter(this);
    column->addWidget(journal_table_, 1);
    journal_stack_->addWidget(content);
    return page;
}

QWidget* MainWindow::build_users_page() {
    auto* page = new QWidget(this);
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    users_stack_ = new QStackedWidget(page);
    outer->addWidget(users_stack_);

    auto* no_data = new QWidget(users_stack_);
    auto* no_data_column = new QVBoxLayout(no_data);
    no_data_column->setSpacing(0);
    auto* no_data_text = make_text(QString::fromUtf8(NO_DATA), no_data);
    no_data_text->setObjectName(QStringLiteral("cardsNoData"));
    auto* import_first = make_button(QStringLiteral("Импортировать"), QStringLiteral("importCardsNoData"), no_data);
    connect(import_first, &QPushButton::clicked, this, [this] { dispatch(app::ImportCards{}); });
    no_data_column->addWidget(no_data_text, 0, Qt::AlignLeft);
    no_data_column->addWidget(import_first, 0, Qt::AlignLeft);
    no_data_column->addStretch(1);
    users_stack_->addWidget(no_data);

    auto* content = new QWidget(users_stack_);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(20);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(20);
    auto* export_cards = make_button(QStringLiteral("Экспорт"), QStringLiteral("exportCards"), content);
    auto* import_cards = make_button(QStringLiteral("Импорт"), QStringLiteral("importCards"), content);
    connect(export_cards, &QPushButton::clicked, this, [this] { dispatch(app::ExportCards{}); });
    connect(import_cards, &QPushButton::clicked, this, [this] { dispatch(app::ImportCards{}); });
    show_pins_ = new QCheckBox(QString::fromUtf8(SHOW_PINS), content);
    show_pins_->setObjectName(QStringLiteral("showPins"));
    connect(show_pins_, &QCheckBox::toggled, this, [this](bool shown) {
        for (QLineEdit* pin : pin_inputs_) set_masked(pin, !shown);
    });
    buttons->addStretch(1);
    buttons->addWidget(export_cards);
    buttons->addWidget(import_cards);
    buttons->addWidget(show_pins_);
    buttons->addStretch(1);
    column->addLayout(buttons);

    users_scroll_ = new QScrollArea(content);
    users_scroll_->setObjectName(QStringLiteral("cardsScroll"));
    users_scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    users_scroll_->setFrameShape(QFrame::NoFrame);
    auto* table = new QWidget(users_scroll_);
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
        for (QLineEdit* field : {uid, pin}) {
            field->setProperty("kp2UserField", true);
            field->installEventFilter(this);
        }
        grid->addWidget(number, row, 0);
        grid->addWidget(uid, row, 1);
        grid->addWidget(pin, row, 2);
        uid_inputs_.push_back(uid);
        pin_inputs_.push_back(pin);
    }
    users_scroll_->setWidget(table);
    users_scroll_->setFixedWidth(table->sizeHint().width() + users_scroll_->verticalScrollBar()->sizeHint().width() + 4);
    column->addWidget(users_scroll_, 1, Qt::AlignHCenter);
    users_stack_->addWidget(content);
    return page;
}

QWidget* MainWindow::build_settings_page(const QImage& picture) {
    auto* page = new QWidget(this);
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    settings_stack_ = new QStackedWidget(page);
    outer->addWidget(settings_stack_);

    auto* no_data = new QWidget(settings_stack_);
    auto* no_data_column = new QVBoxLayout(no_data);
    no_data_column->setSpacing(0);
    auto* no_data_text = make_text(QString::fromUtf8(NO_SETTINGS_DATA), no_data);
    no_data_text->setObjectName(QStringLiteral("settingsNoData"));
    auto* import_first =
        make_button(QStringLiteral("Импортировать"), QStringLiteral("importSettingsNoData"), no_data);
    connect(import_first, &QPushButton::clicked, this, [this] { dispatch(app::ImportSettings{}); });
    no_data_column->addWidget(no_data_text, 0, Qt::AlignLeft);
    no_data_column->addWidget(import_first, 0, Qt::AlignLeft);
    no_data_column->addStretch(1);
    settings_stack_->addWidget(no_data);

    auto* scroll = new QScrollArea(settings_stack_);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(20);
    auto* import_settings = make_button(QStringLiteral("Импорт"), QStringLiteral("importSettings"), content);
    auto* export_settings = make_button(QStringLiteral("Экспорт"), QStringLiteral("exportSettings"), content);
    connect(import_settings, &QPushButton::clicked, this, [this] { dispatch(app::ImportSettings{}); });
    connect(export_settings, &QPushButton::clicked, this, [this] { dispatch(app::ExportSettings{}); });
    buttons->addStretch(1);
    buttons->addWidget(import_settings);
    buttons->addWidget(export_settings);
    buttons->addStretch(1);
    column->addLayout(buttons);
    column->addSpacing(20);

    auto* main_row = new QHBoxLayout;
    main_row->setSpacing(0);
    main_row->addStretch(1);
    auto* logo = new QLabel(content);
    logo->setObjectName(QStringLiteral("logo"));
    logo->setFixedSize(200, 200);
    logo->setAlignment(Qt::AlignCenter);
    logo->setPixmap(QPixmap::fromImage(picture.scaled(200, 200, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    main_row->addWidget(logo, 0, Qt::AlignTop);

    auto* block = new QVBoxLayout;
    block->setSpacing(0);
    auto* upper = new QHBoxLayout;
    upper->setSpacing(20);

    auto* options = new QVBoxLayout;
    options->setSpacing(10);
    for (std::size_t j = 0; j < option_lists_.size(); ++j) {
        auto* group = new QVBoxLayout;
        group->setSpacing(0);
        group->addWidget(make_text(qs(state_.options.captions[j]), content));
        auto* list = new QComboBox(content);
        list->setObjectName(QStringLiteral("option_%1").arg(j));
        list->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        for (const auto& text : state_.options.lists[j]) list->addItem(qs(text));
        list->setCurrentIndex(-1);
        connect(list, &QComboBox::activated, this, [this, j](int index) {
            const auto& texts = state_.options.lists[j];
            if (index < 0 || static_cast<std::size_t>(index) >= texts.size()) return;
            dispatch(app::SettingsUpdate{j, texts[static_cast<std::size_t>(index)]});
        });
        group->addWidget(list, 0, Qt::AlignLeft);
        options->addLayout(group);
        option_lists_[j] = list;
    }
    options->addStretch(1);
    upper->addLayout(options);
    upper->addSpacing(20);

    auto* pin_column = new QVBoxLayout;
    pin_column->setSpacing(10);
    pin_column->addWidget(make_text(QStringLiteral("PIN Администратора"), content));
    auto* pin_row = new QHBoxLayout;
    pin_row->setSpacing(10);
    admin_pin_ = make_input(QStringLiteral("adminPin"), 120, content);
    admin_pin_->setEchoMode(QLineEdit::Password);
    connect(admin_pin_, &QLineEdit::textEdited, this, [this](const QString& text) { on_admin_pin_edited(text); });
    show_admin_pin_ = new QCheckBox(QStringLiteral("Показать"), content);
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
    auto* sync = make_button(QStringLiteral("Sync"), QStringLiteral("timeSync"), content);
    connect(sync, &QPushButton::clicked, this, [this] { dispatch(app::TimeSync{}); });
    clock_row->addWidget(clock_text_);
    clock_row->addWidget(sync);
    clock_row->addStretch(1);
    pin_column->addLayout(clock_row);
    pin_column->addSpacing(20);
    pin_column->addStretch(1);
    upper->addLayout(pin_column);
    block->addLayout(upper);
    block->addSpacing(30);

    auto* custom_row = new QHBoxLayout;
    custom_row->setSpacing(0);
    custom_text_input_ = make_input(QStringLiteral("customTextInput"), 500, content);
    connect(custom_text_input_, &QLineEdit::textEdited, this,
            [this](const QString& text) { dispatch(app::CustomDataChange{text.toStdString()}); });
    auto* save = make_button(QStringLiteral("Сохранить"), QStringLiteral("saveCustomText"), content);
    connect(save, &QPushButton::clicked, this, [this] { dispatch(app::SaveCustomData{}); });
    custom_row->addWidget(custom_text_input_);
    custom_row->addWidget(save);
    custom_row->addStretch(1);
    block->addLayout(custom_row);

    main_row->addLayout(block);
    main_row->addStretch(1);
    column->addLayout(main_row);
    column->addStretch(1);
    scroll->setWidget(content);
    settings_stack_->addWidget(scroll);
    return page;
}

// ---------------------------------------------------------------- editing

namespace {

// The field shows the filtered text as typed (it is not redrawn from the
// image while it has the focus), the cursor where the kept characters put it.
void show_filtered(QLineEdit* input, const QString& typed, const QString& filtered, bool (*keep)(QChar), int cap) {
    if (filtered == typed) return;
    const int cursor = kept_before(typed, input->cursorPosition(), keep, cap);
    input->setText(filtered);
    input->setCursorPosition(std::min(cursor, static_cast<int>(filtered.size())));
}

}  // namespace

void MainWindow::on_uid_edited(std::size_t index, const QString& text) {
    const QString filtered = filter_uid_text(text);
    show_filtered(uid_inputs_[index], text, filtered, is_hex_digit, UID_MAX_DIGITS);
    dispatch(app::CardEdited{index, true, filtered.toStdString()});
}

void MainWindow::on_pin_edited(std::size_t index, const QString& text) {
    const QString filtered = filter_pin_text(text);
    show_filtered(pin_inputs_[index], text, filtered, is_decimal_digit, PIN_MAX_DIGITS);
    dispatch(app::CardEdited{index, false, filtered.toStdString()});
}

void MainWindow::on_admin_pin_edited(const QString& text) {
    admin_pin_->setProperty(CURSOR_AFTER_EDIT,
                            kept_before(text, admin_pin_->cursorPosition(), is_decimal_digit, PIN_MAX_DIGITS));
    dispatch(app::AdminPasswdEdited{normalize_admin_pin(text.toStdString())});
}

// ---------------------------------------------------------------- refresh

void MainWindow::refresh() {
    refresh_top_bar();
    // Only the tab on the screen is brought up to date; the others follow
    // when they are shown (switching tabs is a message too).
    switch (state_.tab) {
    case app::Tab::Journal: refresh_journal(); break;
    case app::Tab::Cards: refresh_users(); break;
    case app::Tab::Settings: refresh_settings(); break;
    }
    QWidget* current = state_.tab == app::Tab::Journal ? journal_page_
                       : state_.tab == app::Tab::Cards ? users_page_
                                                       : settings_page_;
    if (tabs_->currentWidget() != current) tabs_->setCurrentWidget(current);
}

void MainWindow::refresh_top_bar() {
    const QColor mark = state_.handle_found ? COLOR_MARK_FOUND : COLOR_MARK_LOST;
    if (mark_->palette().color(QPalette::WindowText) != mark) {
        QPalette p = mark_->palette();
        p.setColor(QPalette::WindowText, mark);
        mark_->setPalette(p);
    }

    if (shown_ports_ != state_.ports) {
        QSignalBlocker block(port_list_);
        port_list_->clear();
        for (const auto& port : state_.ports) port_list_->addItem(qs(port));
        shown_ports_ = state_.ports;
    }
    int selected = -1;
    if (state_.selected_port) {
        auto found = std::find(shown_ports_.begin(), shown_ports_.end(), *state_.selected_port);
        if (found != shown_ports_.end()) selected = static_cast<int>(found - shown_ports_.begin());
    }
    // A chosen port that is no longer listed still shows its name.
    const QString placeholder = state_.selected_port && selected < 0 ? qs(*state_.selected_port)
                                                                     : QString::fromUtf8(PORT_PLACEHOLDER);
    if (port_list_->placeholderText() != placeholder) port_list_->setPlaceholderText(placeholder);
    if (port_list_->currentIndex() != selected) {
        QSignalBlocker block(port_list_);
        port_list_->setCurrentIndex(selected);
    }

    set_label_text(info_text_, one_line(state_.info_text));
    set_label_text(custom_text_box_, one_line(state_.custom_text));
    if (keep_alive_->isChecked() != state_.keep_alive) {
        QSignalBlocker block(keep_alive_);
        keep_alive_->setChecked(state_.keep_alive);
    }
    set_enabled(mem_dump_, state_.handle_found);
    set_enabled(mem_upload_, state_.handle_found);
    if (!close_after_transfer_) set_label_text(status_line_, qs(state_.status));
}

void MainWindow::refresh_journal() {
    const MemoryImage& image = state_.image;
    const bool has_journal = image.size() > JOURNAL_OFFSET;
    QWidget* page = journal_stack_->widget(has_journal ? 1 : 0);
    if (journal_stack_->currentWidget() != page) journal_stack_->setCurrentWidget(page);

    // The table is refilled only when the journal's bytes changed.
    const auto begin = image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), JOURNAL_OFFSET));
    if (journal_shown_once_ && std::equal(begin, image.end(), shown_journal_.begin(), shown_journal_.end())) return;
    journal_shown_once_ = true;
    shown_journal_.assign(begin, image.end());
    journal_model_->set_rows(has_journal ? journal_rows(image) : std::vector<JournalRow>{});

    // Natural widths of every cell, measured once per journal: each
    // character's advance is looked up in a small cache (kerning is left
    // out; fit_journal_rows measures near misses exactly).
    const QFontMetrics metrics = journal_table_->fontMetrics();
    std::unordered_map<char16_t, int> advances;
    auto width_of = [&](const QString& text) {
        int width = 0;
        for (QChar c : text) {
            auto [it, added] = advances.try_emplace(c.unicode(), 0);
            if (added) it->second = metrics.horizontalAdvance(c);
            width += it->second;
        }
        return width;
    };
    journal_widths_.clear();
    journal_widths_.reserve(static_cast<std::size_t>(journal_model_->rowCount()));
    int date_width = metrics.horizontalAdvance(journal_model_->headerData(0, Qt::Horizontal).toString());
    for (int r = 0; r < journal_model_->rowCount(); ++r) {
        journal_widths_.push_back({width_of(journal_model_->text(r, 0)), width_of(journal_model_->text(r, 1))});
        date_width = std::max(date_width, journal_widths_.back()[0]);
    }
    // The date column fits the widest time stamp.
    journal_table_->horizontalHeader()->resizeSection(0, date_width + 4 * cell_margin(journal_table_) + 4);
    fit_journal_rows();
}

int MainWindow::cell_margin(const QWidget* view) {
    return view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
}

void MainWindow::fit_journal_rows() {
    QHeaderView* rows = journal_table_->verticalHeader();
    const QFontMetrics metrics = journal_table_->fontMetrics();
    const int line = rows->defaultSectionSize();
    const int padding = line - metrics.lineSpacing();
    const int margin = 2 * cell_margin(journal_table_) + 2;
    const int widths[2] = {journal_table_->columnWidth(0) - margin, journal_table_->columnWidth(1) - margin};
    constexpr int SLACK = 8;  // what kerning might add to the cached estimate
    const int count = std::min(journal_model_->rowCount(), static_cast<int>(journal_widths_.size()));
    for (int r = 0; r < count; ++r) {
        int height = line;
        for (int c = 0; c < 2; ++c) {
            const int natural = journal_widths_[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
            if (widths[c] <= 0 || natural + SLACK <= widths[c]) continue;
            const QString& text = journal_model_->text(r, c);
            if (metrics.horizontalAdvance(text) <= widths[c]) continue;
            const QRect wrapped = metrics.boundingRect(QRect(0, 0, widths[c], 1 << 20),
                                                       Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text);
            height = std::max(height, wrapped.height() + padding);
        }
        if (rows->sectionSize(r) != height) rows->resizeSection(r, height);
    }
}

void MainWindow::refresh_users() {
    const MemoryImage& image = state_.image;
    const bool has_table = image.size() >= JOURNAL_OFFSET;
    QWidget* page = users_stack_->widget(has_table ? 1 : 0);
    if (users_stack_->currentWidget() != page) users_stack_->setCurrentWidget(page);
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
        const auto not_held = state_.uid_not_held.find(i);
        const bool mark = not_held != state_.uid_not_held.end() && !uid_input->hasFocus();
        const QString tip = mark ? QString::fromUtf8(UID_NOT_HELD_TIP) + (uid.isEmpty() ? QStringLiteral("пусто") : uid)
                                 : QString();
        if (uid_input->toolTip() != tip) {
            uid_input->setToolTip(tip);
            uid_input->setStyleSheet(mark ? QStringLiteral("QLineEdit { border: 2px solid %1; }").arg(COLOR_DANGER.name())
                                          : QString());
            uid_input->setProperty("kp2NotHeld", mark);
        }
    }
}

void MainWindow::refresh_settings() {
    const MemoryImage& image = state_.image;
    const bool has_settings = image.size() >= 4;
    QWidget* page = settings_stack_->widget(has_settings ? 1 : 0);
    if (settings_stack_->currentWidget() != page) settings_stack_->setCurrentWidget(page);

    if (has_settings) {
        for (std::size_t j = 0; j < option_lists_.size(); ++j) {
            QComboBox* list = option_lists_[j];
            // A code outside the list (0xFF of erased memory) selects nothing.
            const int code = image[j];
            const int wanted = code < list->count() ? code : -1;
            if (list->currentIndex() != wanted) {
                QSignalBlocker block(list);
                list->setCurrentIndex(wanted);
            }
        }
    }
    set_input_text(admin_pin_, qs(state_.admin_pin_input));
    set_label_text(clock_text_, qs(state_.clock_text));
    set_input_text(custom_text_input_, state_.custom_text ? qs(*state_.custom_text) : QString());
}

}  // namespace kp2::ui
