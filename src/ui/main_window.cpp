/*
 * Turns clicks, timer ticks and close requests into messages, feeds them one at a time to
 * app::update or site::site_update, and copies the resulting state into the widgets after each
 * one. The two kinds of message have separate queues, but they share one refresh, which reads both
 * states. The constructor must build every widget before its first refresh, since refresh uses
 * them unchecked. Widgets do not hold the truth: a control the user has moved is set back to the
 * state's value if the update did not accept the change.
 */
#include "ui/main_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QIcon>
#include <QPixmap>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QVBoxLayout>

#include <algorithm>

#include "core/operations.hpp"
#include "site/audit_xlsx.hpp"
#include "ui/journal_page.hpp"
#include "ui/settings_page.hpp"
#include "ui/site_page.hpp"
#include "ui/theme.hpp"
#include "ui/users_page.hpp"
#include "ui/widgets.hpp"

namespace kp2::ui {

namespace {

constexpr const char* PORT_PLACEHOLDER = "Выбор COM";
// How often the open port is looked at (nothing is sent): an unplugged
// adapter shows within this time.
constexpr int PORT_CHECK_PERIOD_MS = 2000;

}  // namespace

// platform_ is declared before context_, so it already exists when context_ is built from
// *platform_. A null platform is replaced by a plain QtPlatform, so the rest of the class uses the
// pointer without checking it.
MainWindow::MainWindow(HandleLink& link, const QImage& logo, std::unique_ptr<QtPlatform> platform, QWidget* parent)
    : QMainWindow(parent),
      platform_(platform ? std::move(platform) : std::make_unique<QtPlatform>()),
      context_(link, *platform_) {
    platform_->attach(this);
    // Gives the core a way to write the workbook without knowing the site library: the UTF-8 path
    // becomes a filesystem path, and of a failure only the detail text is passed on.
    context_.save_journal_workbook = [](const std::vector<JournalRow>& rows, const std::string& path) -> Status {
        if (auto saved = site::write_journal_xlsx(rows, core::path_from_utf8(path)); !saved)
            return unexpected(saved.error().detail);
        return {};
    };
    state_ = app::new_state(context_);
    // Built after state_ has its starting value, from the same context and state the window uses.
    // Application messages that the site code sends go through dispatch(), so they queue and
    // refresh like a user's click.
    site_context_ = std::make_unique<site::SiteContext>(site::SiteContext{
        context_, state_, [this](app::AppMessage message) { dispatch(std::move(message)); }, *platform_});

    setWindowTitle(QString::fromUtf8(app::WINDOW_TITLE));
    // The program's picture is the icon of the window and of every dialog,
    // notice and wait box it opens.
    const QIcon icon(QPixmap::fromImage(logo));
    setWindowIcon(icon);
    QApplication::setWindowIcon(icon);
    resize(1024, 768);

    const Dispatch send = [this](app::AppMessage message) { dispatch(std::move(message)); };
    auto* root = new QWidget(this);
    root->setObjectName(QStringLiteral("root"));
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(12, 12, 12, 8);
    column->setSpacing(10);
    column->addWidget(build_top_bar(root));

    // The transfer buttons and the restore at the left.
    auto* transfer_row = new QHBoxLayout;
    transfer_row->setSpacing(20);
    mem_dump_ = make_button(QStringLiteral("Выгрузка v"), QStringLiteral("memDump"), root);
    mem_upload_ = make_button(QStringLiteral("Загрузка ^"), QStringLiteral("memUpload"), root);
    connect(mem_dump_, &QPushButton::clicked, this, [this] { dispatch(app::MemDump{}); });
    connect(mem_upload_, &QPushButton::clicked, this, [this] { dispatch(app::MemUpload{}); });
    restore_ = make_button(QString::fromUtf8(app::RESTORE_BUTTON), QStringLiteral("restoreBackup"), root);
    connect(restore_, &QPushButton::clicked, this, [this] { dispatch(app::RestoreBackup{}); });
    transfer_row->addWidget(mem_dump_);
    transfer_row->addWidget(mem_upload_);
    transfer_row->addWidget(restore_);
    transfer_row->addStretch(1);
    column->addLayout(transfer_row);

    // The tabs in the middle, the keep-alive toggle at the right.
    keep_alive_ = new ToggleSwitch(QStringLiteral("Удержание соединения"), root);
    keep_alive_->setObjectName(QStringLiteral("keepAlive"));
    keep_alive_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // clicked comes from the user's press and not from setChecked(), so refresh can correct the
    // toggle without sending another ToggleKeepAlive.
    connect(keep_alive_, &QAbstractButton::clicked, this, [this] { dispatch(app::ToggleKeepAlive{}); });
    auto* tab_bar = new QHBoxLayout;
    tab_bar->setSpacing(20);
    tab_bar->addStretch(1);
    auto* journal_tab = make_button(QStringLiteral("Журнал"), QStringLiteral("journalTab"), root);
    auto* cards_tab = make_button(QStringLiteral("Пользователи"), QStringLiteral("cardsTab"), root);
    auto* settings_tab = make_button(QStringLiteral("Параметры"), QStringLiteral("settingsTab"), root);
    connect(journal_tab, &QPushButton::clicked, this, [this] { dispatch(app::JournalTab{}); });
    connect(cards_tab, &QPushButton::clicked, this, [this] { dispatch(app::UsersTab{}); });
    connect(settings_tab, &QPushButton::clicked, this, [this] { dispatch(app::SettingsTab{}); });
    tab_bar->addWidget(journal_tab);
    tab_bar->addWidget(cards_tab);
    tab_bar->addWidget(settings_tab);
    auto* site_tab = make_button(QString::fromUtf8(site::SITE_TAB), QStringLiteral("siteTab"), root);
    connect(site_tab, &QPushButton::clicked, this, [this] { dispatch(app::SiteTab{}); });
    tab_bar->addWidget(site_tab);
    tab_bar->addStretch(1);
    tab_bar->addWidget(keep_alive_);
    column->addLayout(tab_bar);

    tabs_ = new QStackedWidget(root);
    tabs_->setObjectName(QStringLiteral("tabContent"));
    journal_page_ = new JournalPage(send, tabs_);
    users_page_ = new UsersPage(send, tabs_);
    settings_page_ = new SettingsPage(send, state_.options, logo, tabs_);
    tabs_->addWidget(journal_page_);
    tabs_->addWidget(users_page_);
    tabs_->addWidget(settings_page_);
    site_page_ = new SitePage([this](site::SiteMessage message) { dispatch_site(std::move(message)); },
                              state_.options, tabs_);
    tabs_->addWidget(site_page_);
    connect(site_page_, &SitePage::demo_site_requested, this, [this] { open_demo_site(); });
    column->addWidget(tabs_, 1);
    setCentralWidget(root);

    status_time_ = make_text(QString(), this);
    status_time_->setObjectName(QStringLiteral("statusTime"));
    status_line_ = new ElidedLabel(this);
    status_line_->setObjectName(QStringLiteral("statusLine"));
    statusBar()->addWidget(status_time_);
    statusBar()->addWidget(status_line_, 1);

    // Fills the widgets from the starting state. It has to come after the last widget is made, and
    // before the timers below can send anything.
    refresh();

    // The period is in seconds and QTimer wants milliseconds. The timer is started whatever the
    // toggle says; each tick is just a message, and the update decides what to do with it.
    keep_alive_timer_.setInterval(app::KEEP_ALIVE_PERIOD_S * 1000);
    connect(&keep_alive_timer_, &QTimer::timeout, this, [this] { dispatch(app::PingKeepAlive{}); });
    keep_alive_timer_.start();

    port_check_timer_.setInterval(PORT_CHECK_PERIOD_MS);
    connect(&port_check_timer_, &QTimer::timeout, this, [this] {
        // Only while the handle is seen answering: that is what it can change.
        if (state_.handle_found) dispatch(app::PortCheck{});
    });
    port_check_timer_.start();

    // The site of the last session, once the window is up.
    QTimer::singleShot(0, this, [this] {
        if (auto last = platform_->remembered_site()) dispatch_site(site::ReopenSite{*last});
    });
}

// Stops the ticks first, so that no timer sends a message into a window that is being taken apart.
MainWindow::~MainWindow() {
    keep_alive_timer_.stop();
    port_check_timer_.stop();
}

// Refreshes at once because the constructor's refresh ran without a starter, and the demo button
// needs both the starter and the state's offer. An empty starter hides the button again.
void MainWindow::set_demo_starter(DemoStarter starter) {
    demo_starter_ = std::move(starter);
    refresh();
}

// Leaves the state alone: success travels as a DemoStarted message through the queue, and failure
// only shows a warning with the reason. Without a starter the call does nothing.
void MainWindow::start_demo() {
    if (!demo_starter_) return;
    auto started = demo_starter_();
    if (!started) {
        platform_->show_warning(std::string(app::NOTICE_DEMO_FAILED) + "\n\n" + started.error());
        return;
    }
    dispatch(std::move(*started));
}

// The door of a demo handle's port, or nothing.
QString MainWindow::port_name(const std::string& port) const {
    // demo_ports and demo_doors are parallel lists, so a port's position picks its door. With two
    // ports and one door name, the second port has position 1, which is not below the size 1, and
    // gets an empty name instead of a read past the end.
    const auto demo = std::find(state_.demo_ports.begin(), state_.demo_ports.end(), port);
    const auto at = static_cast<std::size_t>(demo - state_.demo_ports.begin());
    if (demo == state_.demo_ports.end() || at >= state_.demo_doors.size()) return {};
    return qs(state_.demo_doors[at]);
}

// The page learns only whether a maker exists; the maker itself stays here and runs in
// open_demo_site(). An empty one withdraws the offer.
void MainWindow::set_demo_site_maker(DemoSiteMaker maker) {
    demo_site_maker_ = std::move(maker);
    site_page_->set_demo_site_offered(static_cast<bool>(demo_site_maker_));
    refresh();
}

// Does nothing without a maker, when the demo site is already open, or during a visit, whose site
// must not be exchanged under it. The maker only produces the file; opening it is a site message
// like any other.
void MainWindow::open_demo_site() {
    // In place of a real site too: a demo handle syncs with the demo site only.
    if (!demo_site_maker_ || site_state_.demo || site_state_.visiting) return;
    auto path = demo_site_maker_();
    if (!path) {
        platform_->show_warning(std::string(site::NOTICE_DEMO_SITE_FAILED) + "\n\n" + path.error());
        return;
    }
    dispatch_site(site::OpenDemoSite{*path});
}

// Closing takes two passes. The first event is ignored and becomes CloseRequested; once an update
// has set quit, dispatch() schedules a second close, and that event finds quit set and goes
// through to Qt.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (state_.quit) {
        QMainWindow::closeEvent(event);
        return;
    }
    event->ignore();
    dispatch(app::CloseRequested{});
}

// The outermost call drains the queue; a call made while an update or refresh is running only
// appends and returns, so its caller must not expect the state to have changed yet. The observer
// hears of a message on arrival, which can be well before its turn. Nothing here is locked:
// results from other threads must be brought to the window's thread first.
void MainWindow::dispatch(app::AppMessage message) {
    if (observer_) observer_(message);
    pending_.push_back(std::move(message));
    if (dispatching_) return;
    dispatching_ = true;
    while (!pending_.empty()) {
        // Taken off the queue before the update runs, since a nested dispatch() may append to the
        // queue meanwhile.
        app::AppMessage next = std::move(pending_.front());
        pending_.pop_front();
        app::update(state_, next, context_);
        refresh();
    }
    dispatching_ = false;
    // Checked once the queue is empty, so messages behind the one that set quit are still handled.
    // The close is posted rather than called, because this may be running inside closeEvent();
    // closing_ keeps it from being posted twice.
    if (state_.quit && !closing_) {
        closing_ = true;
        QTimer::singleShot(0, this, &QWidget::close);
    }
}

// Works as dispatch() does, but with its own queue and flag. An application message sent from
// within site_update is therefore handled at once, unless another application message is already
// under way, instead of waiting for the site message to end.
void MainWindow::dispatch_site(site::SiteMessage message) {
    if (site_observer_) site_observer_(message);
    site_pending_.push_back(std::move(message));
    if (site_dispatching_) return;
    site_dispatching_ = true;
    while (!site_pending_.empty()) {
        site::SiteMessage next = std::move(site_pending_.front());
        site_pending_.pop_front();
        site::site_update(site_state_, next, *site_context_);
        refresh();
    }
    site_dispatching_ = false;
}

// Sets the members that refresh_top_bar() uses, so it must run before the first refresh. The
// widgets belong to the returned bar, and the bar to parent.
QWidget* MainWindow::build_top_bar(QWidget* parent) {
    auto* bar = new QWidget(parent);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);

    auto* ports = new QHBoxLayout;
    ports->setSpacing(12);
    mark_ = new ConnectionMark(bar);
    mark_->setObjectName(QStringLiteral("connectionMark"));
    port_list_ = new PortChoice(bar);
    port_list_->setObjectName(QStringLiteral("portList"));
    port_list_->setFixedWidth(200);
    port_list_->setPlaceholderText(QString::fromUtf8(PORT_PLACEHOLDER));
    port_list_->setCurrentIndex(-1);
    // activated is sent for the user's choice only, not for setCurrentIndex(), so refresh cannot
    // choose a port by itself. The index is looked up in shown_ports_, the list the box was filled
    // from, because state_.ports may already differ while an update is running.
    connect(port_list_, &QComboBox::activated, this, [this](int index) {
        if (index < 0 || static_cast<std::size_t>(index) >= shown_ports_.size()) return;
        dispatch(app::SerialChoice{shown_ports_[static_cast<std::size_t>(index)]});
    });
    refresh_ports_ = make_button(QStringLiteral("Обновить"), QStringLiteral("refreshPorts"), bar);
    connect(refresh_ports_, &QPushButton::clicked, this, [this] { dispatch(app::RefreshPorts{}); });
    // Without a handle: the demo handle, offered beside the ports.
    try_demo_ = make_button(QString::fromUtf8(app::DEMO_OFFER_BUTTON), QStringLiteral("tryDemo"), bar);
    try_demo_->setToolTip(QString::fromUtf8(app::DEMO_OFFER_TIP));
    try_demo_->hide();
    connect(try_demo_, &QPushButton::clicked, this, [this] { start_demo(); });
    ports->addWidget(mark_);
    ports->addWidget(port_list_);
    ports->addWidget(refresh_ports_);
    ports->addWidget(try_demo_);
    ports->addStretch(1);
    row->addLayout(ports, 1);

    // The handle's two texts: cut at their end when they do not fit, whole
    // in their tooltips.
    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    info_text_ = new ElidedLabel(bar);
    info_text_->setObjectName(QStringLiteral("infoText"));
    custom_text_box_ = new ElidedLabel(bar);
    custom_text_box_->setObjectName(QStringLiteral("customTextBox"));
    // A label does not paint its own background by default; without this the palette colour set
    // below would not show.
    custom_text_box_->setAutoFillBackground(true);
    QPalette filled = custom_text_box_->palette();
    filled.setColor(QPalette::Window, COLOR_SHADE);
    custom_text_box_->setPalette(filled);
    for (ElidedLabel* text : {info_text_, custom_text_box_}) {
        text->setContentsMargins(8, 4, 8, 4);
        text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        text->setMaximumWidth(400);
        texts->addWidget(text);
    }
    row->addLayout(texts, 1);
    return bar;
}

// ---------------------------------------------------------------- refresh

void MainWindow::refresh() {
    // Runs after every message of either kind, so each part below compares before it sets or
    // leaves that to its helper.
    refresh_top_bar();
    refresh_wait_box();
    // Only the tab on the screen is brought up to date; the others follow
    // when they are shown (switching tabs is a message too).
    QWidget* current = nullptr;
    // The page is filled before it is raised, so a tab switch does not show old contents first. A
    // new tab needs its own case here, or current stays null.
    switch (state_.tab) {
    case app::Tab::Journal:
        journal_page_->refresh(state_, journal_names());
        current = journal_page_;
        break;
    case app::Tab::Users:
        users_page_->refresh(state_);
        current = users_page_;
        break;
    case app::Tab::Settings:
        settings_page_->refresh(state_);
        current = settings_page_;
        break;
    case app::Tab::Site:
        site_page_->refresh(site_state_, state_);
        current = site_page_;
        break;
    }
    if (tabs_->currentWidget() != current) tabs_->setCurrentWidget(current);
}

// Called on every refresh of the journal tab, so the lookup is cached. The names are reused while
// the site object, its audit generation, the stored text and the journal bytes are all unchanged;
// the generation catches changes made inside the same site object. The returned reference is to
// the cache, and the next call may change its contents.
const std::vector<std::string>& MainWindow::journal_names() {
    JournalNames& cache = journal_names_;
    const site::Site* open = site_state_.site.get();
    const std::string text = state_.stored_text.value_or("");
    // The offset is cut to the image's size, so an empty or short image gives an empty journal
    // instead of an iterator past the end.
    const auto begin = state_.image.begin() + static_cast<std::ptrdiff_t>(std::min(state_.image.size(), JOURNAL_OFFSET));
    if (cache.site == open && cache.generation == site_state_.audit_generation && cache.text == text &&
        std::equal(begin, state_.image.end(), cache.journal.begin(), cache.journal.end()))
        return cache.names;
    cache.site = open;
    cache.generation = site_state_.audit_generation;
    cache.text = text;
    cache.journal.assign(begin, state_.image.end());
    // Cleared before the lookup, so a failed one, a missing site or a missing text leaves an empty
    // list. That result is cached too, and is not tried again until the key changes.
    cache.names.clear();
    if (open && state_.stored_text) {
        // The records name the users of the area they were read with, kept
        // when a site's visit has replaced the copy's since.
        const bool kept = state_.journal_area && state_.journal_area->size() == CONFIG_AREA_SIZE &&
                          state_.image.size() >= CONFIG_AREA_SIZE;
        MemoryImage read_with;
        // Puts the kept area over the start of a copy, leaving the journal behind it as it is. The
        // size checks in kept ensure that the area fits; when it is not kept, the image is used
        // directly and no copy is made.
        if (kept) {
            read_with = state_.image;
            std::copy(state_.journal_area->begin(), state_.journal_area->end(), read_with.begin());
        }
        if (auto names = site::journal_names(*site_state_.site, kept ? read_with : state_.image, text))
            cache.names = std::move(*names);
    }
    return cache.names;
}

void MainWindow::refresh_top_bar() {
    const bool busy = link_busy(state_);
    const bool demo = app::on_demo_handle(state_);
    // The first match wins: a running scan shows Searching even if a handle was found before, and
    // Demo needs a handle that is found as well as a demo one.
    mark_->show_state(state_.scan                       ? ConnectionMark::Shown::Searching
                      : state_.handle_found && demo     ? ConnectionMark::Shown::Demo
                      : state_.handle_found             ? ConnectionMark::Shown::Found
                                                        : ConnectionMark::Shown::Lost);
    const QString title =
        QString::fromUtf8(app::WINDOW_TITLE) + (demo ? QString::fromUtf8(app::DEMO_TITLE_TAIL) : QString());
    if (windowTitle() != title) setWindowTitle(title);
    const bool offer = state_.offer_demo && demo_starter_;
    // isVisibleTo() tells whether the button itself is hidden, which isVisible() cannot do while
    // the window is not shown yet.
    if (try_demo_->isVisibleTo(this) != offer) try_demo_->setVisible(offer);
    set_enabled(try_demo_, !busy);

    // Refilled only when the ports differ, so an open list is not disturbed by unrelated messages.
    // Clearing loses the selection, which is set again below, and shown_ports_ must change
    // together with the items, because a chosen index is looked up in it.
    if (shown_ports_ != state_.ports) {
        QSignalBlocker block(port_list_);
        port_list_->clear();
        for (const auto& port : state_.ports) {
            port_list_->addItem(qs(app::port_label(state_, port)));
            port_list_->setItemData(port_list_->count() - 1, port_name(port), PortChoice::PORT_NAME_ROLE);
        }
        shown_ports_ = state_.ports;
    }
    // -1 means no row. With ports A and B listed, a chosen B gives 1; a chosen C gives -1, and its
    // label then appears as the placeholder.
    int selected = -1;
    if (state_.selected_port) {
        auto found = std::find(shown_ports_.begin(), shown_ports_.end(), *state_.selected_port);
        if (found != shown_ports_.end()) selected = static_cast<int>(found - shown_ports_.begin());
    }
    // A chosen port that is no longer listed still shows its name.
    const QString placeholder = state_.selected_port && selected < 0 ? qs(app::port_label(state_, *state_.selected_port))
                                                                     : QString::fromUtf8(PORT_PLACEHOLDER);
    if (port_list_->placeholderText() != placeholder) port_list_->setPlaceholderText(placeholder);
    if (port_list_->currentIndex() != selected) {
        QSignalBlocker block(port_list_);
        port_list_->setCurrentIndex(selected);
    }
    // Read after the index is set, so the tooltip belongs to the port now selected and not to the
    // one before.
    const QString tip = selected >= 0 ? port_list_->currentText() : QString();
    if (port_list_->toolTip() != tip) port_list_->setToolTip(tip);
    set_enabled(port_list_, !busy);
    set_enabled(refresh_ports_, !busy);

    info_text_->set_full_text(one_line(state_.info_text));
    // What the handle holds, not what is typed and not stored yet.
    custom_text_box_->set_full_text(one_line(state_.stored_text));
    // Blocked so that this correction does not reach listeners as a change of the toggle.
    if (keep_alive_->isChecked() != state_.keep_alive) {
        QSignalBlocker block(keep_alive_);
        keep_alive_->setChecked(state_.keep_alive);
    }
    set_enabled(keep_alive_, !busy);
    // The transfers and the restore need a handle that answers as well as an idle link, while
    // choosing or refreshing ports needs only the idle link.
    set_enabled(mem_dump_, state_.handle_found && !busy);
    set_enabled(mem_upload_, state_.handle_found && !busy);
    set_enabled(restore_, state_.handle_found && !busy);
    set_label_text(status_time_, qs(state_.status_time));
    status_line_->set_full_text(one_line(state_.status));
}

// Does nothing while no box is up. A transfer can be stopped unless its kind is UploadWrite, and
// with neither a transfer nor a visit the stop is off. During a visit only stop_requested counts,
// so the button goes dead after the first press.
void MainWindow::refresh_wait_box() {
    WaitBox* box = platform_->wait_box();
    if (box == nullptr) return;
    // Each box is wired once, however many refreshes it lives through. wired_wait_box_ is a
    // QPointer and turns null when its box is deleted, so a new box at the same address is still
    // recognised as new.
    if (box != wired_wait_box_) {
        wired_wait_box_ = box;
        connect(box, &WaitBox::stop_requested, this, [this] {
            // Decided at the press, not at the wiring, so the stop goes to whatever is running at
            // that moment.
            if (site_state_.visiting) dispatch_site(site::StopVisit{});
            else dispatch(app::StopTransfer{});
        });
    }
    // A read may stop; a write that has begun must finish. A site's visit
    // may stop throughout: it ends between two exchanges, and tells what the
    // handle took.
    box->set_stoppable(site_state_.visiting
                           ? !site_state_.stop_requested
                           : state_.transfer && state_.transfer->kind != app::TransferKind::UploadWrite);
}

}  // namespace kp2::ui
