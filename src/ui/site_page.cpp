/*
 * Builds the site tab and turns its clicks, typing and dialogs into site messages handed to one
 * dispatch function. refresh() closes the circle: it copies the state it is given into the labels,
 * the three table models and the controls. The page keeps a pointer to that state, and the actions
 * that need doors, people or defaults read them through it and do nothing before the first
 * refresh. Doors and people are addressed by the name on the current row, not by row number. The
 * check box and the door list are written with their signals blocked, or a refresh would itself
 * send messages.
 */
#include "ui/site_page.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

#include "site/events.hpp"
#include "ui/controls.hpp"
#include "ui/site_dialogs.hpp"
#include "ui/site_models.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"

namespace kp2::ui {

namespace {

// The most a column of the doors' table that is not the last takes before
// its text is cut (at least its heading), so that "Итог" stays in view.
constexpr int DOORS_COLUMN_MOST = 160;

// `most`: the widest a column but the last grows (0: as wide as it shows).
QTableView* make_table(QAbstractItemModel* model, const QString& name, const QString& accessible, QWidget* parent,
                       int most = 0) {
    // The model has to be set before the header is used below and before callers connect to the
    // selection model, which the view creates for the model it is given.
    auto* table = new QTableView(parent);
    table->setObjectName(name);
    table->setAccessibleName(accessible);
    table->setModel(model);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);
    table->setWordWrap(false);
    // Every column but the last (which takes the rest) as wide as what it
    // shows on the screen and its heading, whenever that changes, empty or
    // not; past `most` a text is cut with "…" (its cell's tip shows it whole).
    const auto fit = [table, most] {
        // The last column is skipped because it stretches over whatever width remains.
        for (int column = 0; column + 1 < table->model()->columnCount(); ++column) {
            table->resizeColumnToContents(column);
            if (most <= 0) continue;
            const int heading = table->horizontalHeader()->sectionSizeHint(column);
            // The heading outranks the limit. With a limit of 160, contents 300 wide under a
            // heading of 90 give 160, contents of 120 stay at 120, and a heading of 200 gives 200.
            table->setColumnWidth(column, std::max(heading, std::min(table->columnWidth(column), most)));
        }
    };
    table->setTextElideMode(Qt::ElideRight);
    // setModel() connected the view to the model earlier, so the view has already taken in the
    // change when the widths are measured. Passing the table as context ends both connections with
    // it, which matters because the function holds a bare pointer to the table.
    QObject::connect(model, &QAbstractItemModel::modelReset, table, fit);
    QObject::connect(model, &QAbstractItemModel::dataChanged, table, fit);
    // No signal has come yet, so the first widths are set by hand; for a model still empty these
    // are the widths of its headings.
    fit();
    return table;
}

// Returns true only when the removing button was clicked. The cancelling button is both the
// default and the escape button, so Esc, closing the box, or Enter with the focus left where it
// was removes nothing.
bool ask_remove(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Удаление из объекта"), text, QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("removeQuestion"));
    QPushButton* remove = box.addButton(QStringLiteral("Удалить"), QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QStringLiteral("Отмена"), QMessageBox::RejectRole);
    remove->setObjectName(QStringLiteral("confirmRemove"));
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    // With buttons of its own the box returns no standard button code from exec(), so the answer
    // is read by comparing the clicked button.
    return box.clickedButton() == remove;
}

}  // namespace

// Builds every widget once; refresh() later only changes their contents and visibility. The
// buttons that need no dialog of this page dispatch their message directly from the click, and the
// demo button instead raises a signal for the page's owner.
SitePage::SitePage(SiteDispatch dispatch, SettingOptions options, QWidget* parent)
    : QWidget(parent), dispatch_(std::move(dispatch)), options_(std::move(options)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 0);
    column->setSpacing(10);

    auto* top = new QHBoxLayout;
    top->setSpacing(16);
    name_ = make_text(QString(), this);
    name_->setObjectName(QStringLiteral("siteName"));
    QFont bold = name_->font();
    bold.setBold(true);
    name_->setFont(bold);
    path_ = new ElidedLabel(this);
    path_->setObjectName(QStringLiteral("sitePath"));
    auto* create = make_button(QString::fromUtf8(site::SITE_CREATE), QStringLiteral("siteCreate"), this);
    auto* open = make_button(QString::fromUtf8(site::SITE_OPEN), QStringLiteral("siteOpen"), this);
    sync_ = make_button(QString::fromUtf8(site::SITE_SYNC), QStringLiteral("siteSync"), this);
    connect(create, &QPushButton::clicked, this, [this] { dispatch_(site::CreateSite{}); });
    connect(open, &QPushButton::clicked, this, [this] { dispatch_(site::OpenSite{}); });
    connect(sync_, &QPushButton::clicked, this, [this] { dispatch_(site::SyncHandle{}); });
    demo_site_ = make_button(QString::fromUtf8(site::SITE_DEMO), QStringLiteral("siteDemo"), this);
    demo_site_->setToolTip(QString::fromUtf8(site::SITE_DEMO_TIP));
    // Hidden until a refresh finds the conditions for offering it fulfilled.
    demo_site_->hide();
    connect(demo_site_, &QPushButton::clicked, this, &SitePage::demo_site_requested);
    top->addWidget(name_);
    // The path alone has a stretch factor, so it takes the spare width and is the part that
    // shortens when the row gets narrow.
    top->addWidget(path_, 1);
    top->addWidget(create);
    top->addWidget(open);
    top->addWidget(demo_site_);
    top->addWidget(sync_);
    column->addLayout(top);

    stack_ = new QStackedWidget(this);
    no_site_ = make_text(QString::fromUtf8(site::SITE_EXPLANATION), stack_);
    no_site_->setObjectName(QStringLiteral("siteExplanation"));
    static_cast<QLabel*>(no_site_)->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    static_cast<QLabel*>(no_site_)->setWordWrap(true);
    // The first widget added to a stack becomes its current one, so the explanation shows until a
    // refresh brings an open site.
    stack_->addWidget(no_site_);
    sections_ = new QTabWidget(stack_);
    sections_->setObjectName(QStringLiteral("siteSections"));
    sections_->addTab(build_doors(sections_), QStringLiteral("Двери"));
    sections_->addTab(build_people(sections_), QStringLiteral("Люди"));
    sections_->addTab(build_audit(sections_), QStringLiteral("События"));
    stack_->addWidget(sections_);
    column->addWidget(stack_, 1);

    status_ = make_text(QString(), this);
    status_->setObjectName(QStringLiteral("siteStatus"));
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(status_);
}

// Builds the doors section: buttons above, the table, and the site's settings button below.
// Buttons that act on a chosen door are also collected in door_actions_, which follow_selection()
// enables and disables together; adding a door needs no row and stays out of that list.
QWidget* SitePage::build_doors(QWidget* parent) {
    auto* page = new QWidget(parent);
    auto* column = new QVBoxLayout(page);
    auto* buttons = new QHBoxLayout;
    const auto add = [&](const char* text, const char* name, void (SitePage::*action)(), bool needs_row) {
        auto* button = make_button(QString::fromUtf8(text), QString::fromUtf8(name), page);
        connect(button, &QPushButton::clicked, this, action);
        buttons->addWidget(button);
        if (needs_row) door_actions_.push_back(button);
    };
    add("Добавить дверь…", "doorAdd", &SitePage::add_door, false);
    add("Переименовать…", "doorRename", &SitePage::rename_door, true);
    add("Настройки двери…", "doorEdit", &SitePage::edit_door, true);
    add("Удалить дверь", "doorRemove", &SitePage::remove_door, true);
    buttons->addStretch(1);
    column->addLayout(buttons);
    // The model belongs to the page, and the table only refers to it.
    doors_ = new DoorsModel(this);
    // The limit grows with the font: at an average character width of 8 pixels, 16 characters make
    // 128 and the fixed 160 holds, while at 12 pixels they make 192 and that is used.
    doors_table_ = make_table(doors_, QStringLiteral("doorsTable"), QStringLiteral("Двери"), page,
                              std::max(DOORS_COLUMN_MOST, fontMetrics().averageCharWidth() * 16));
    connect(doors_table_, &QTableView::doubleClicked, this, [this] { edit_door(); });
    // Moving to another row enables or disables the buttons without a refresh. The connection is
    // to the selection model made for this model, so giving the table another model would leave it
    // behind.
    connect(doors_table_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { follow_selection(); });
    column->addWidget(doors_table_, 1);
    // The site's own values (what the doors "как у объекта" take), under the
    // table, where the window keeps its 800 pixels.
    auto* site_row = new QHBoxLayout;
    site_row->addStretch(1);
    site_settings_ = make_button(QString::fromUtf8(site::SITE_SETTINGS), QStringLiteral("siteSettings"), page);
    connect(site_settings_, &QPushButton::clicked, this, [this] { edit_site_settings(); });
    site_row->addWidget(site_settings_);
    column->addLayout(site_row);
    return page;
}

// Builds the people section in the pattern of the doors one. Searching and masking are not done
// here: both controls only send a message, and the table follows when the model is given the new
// state.
QWidget* SitePage::build_people(QWidget* parent) {
    auto* page = new QWidget(parent);
    auto* column = new QVBoxLayout(page);
    auto* buttons = new QHBoxLayout;
    search_ = new QLineEdit(page);
    search_->setObjectName(QStringLiteral("peopleSearch"));
    search_->setPlaceholderText(QStringLiteral("Поиск: имя, карта или дверь"));
    search_->setClearButtonEnabled(true);
    // Each change of the text sends a search, the clear button's included, and the text goes as
    // typed, without trimming.
    connect(search_, &QLineEdit::textChanged, this,
            [this](const QString& text) { dispatch_(site::PeopleSearch{text.toStdString()}); });
    buttons->addWidget(search_, 1);
    show_pins_ = new QCheckBox(QStringLiteral("Показать PIN"), page);
    show_pins_->setObjectName(QStringLiteral("siteShowPins"));
    style_check_box(show_pins_);
    connect(show_pins_, &QCheckBox::toggled, this, [this](bool shown) { dispatch_(site::ShowSitePins{shown}); });
    buttons->addWidget(show_pins_);
    // The action is a template parameter here because import and export pass functions that
    // dispatch at once, which a pointer to a method of the page could not express.
    const auto add = [&](const char* text, const char* name, auto action, bool needs_row) {
        auto* button = make_button(QString::fromUtf8(text), QString::fromUtf8(name), page);
        connect(button, &QPushButton::clicked, this, action);
        buttons->addWidget(button);
        if (needs_row) person_actions_.push_back(button);
    };
    add("Добавить…", "personAdd", [this] { add_person(); }, false);
    add("Изменить…", "personEdit", [this] { edit_person(); }, true);
    add("Удалить", "personRemove", [this] { remove_person(); }, true);
    add("Импорт…", "peopleImport", [this] { dispatch_(site::ImportPeople{}); }, false);
    add("Экспорт…", "peopleExport", [this] { dispatch_(site::ExportPeople{}); }, false);
    column->addLayout(buttons);
    people_ = new PeopleModel(this);
    people_table_ = make_table(people_, QStringLiteral("peopleTable"), QStringLiteral("Люди"), page);
    connect(people_table_, &QTableView::doubleClicked, this, [this] { edit_person(); });
    connect(people_table_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this] { follow_selection(); });
    column->addWidget(people_table_, 1);
    return page;
}

// Builds the audit section. The five filter controls share one handler, send_filter(), which reads
// them all, so a change in any of them sends the complete filter.
QWidget* SitePage::build_audit(QWidget* parent) {
    auto* page = new QWidget(parent);
    auto* column = new QVBoxLayout(page);
    auto* filters = new QHBoxLayout;
    audit_person_ = new QLineEdit(page);
    audit_person_->setObjectName(QStringLiteral("auditPerson"));
    audit_person_->setPlaceholderText(QStringLiteral("Человек или карта"));
    audit_person_->setClearButtonEnabled(true);
    audit_door_ = new QComboBox(page);
    audit_door_->setObjectName(QStringLiteral("auditDoor"));
    // Entry 0 stands for no choice of door. send_filter() recognises it by its index, and
    // refresh() keeps it when it replaces the entries after it.
    audit_door_->addItem(QStringLiteral("Все двери"));
    audit_kind_ = new QComboBox(page);
    audit_kind_->setObjectName(QStringLiteral("auditKind"));
    audit_kind_->addItem(QStringLiteral("Все события"), QString());
    static const std::pair<const char*, const char*> kinds[] = {
        {"user", "Проход пользователя"},       {"unknown-card", "Незнакомая карта"},
        {"unknown-pin", "Незнакомый PIN"},     {"released", "Открыто"},
        {"forced", "Взлом"},                   {"locked", "Заблокировано"},
        {"programming", "Программирование"},   {"wrong-admin-pin", "Неверный PIN администратора"},
        {"power", "Питание"},                  {"other", "Другие"},
    };
    // The visible text is for the user, the key stored beside it is what the filter sends. A key
    // that event_kind() does not know gets no entry, so the list cannot offer it.
    for (const auto& [key, text] : kinds)
        if (site::event_kind(key)) audit_kind_->addItem(QString::fromUtf8(text), QString::fromUtf8(key));
    audit_since_ = new QLineEdit(page);
    audit_since_->setObjectName(QStringLiteral("auditSince"));
    audit_since_->setPlaceholderText(QStringLiteral("с ГГГГ-ММ-ДД"));
    audit_until_ = new QLineEdit(page);
    audit_until_->setObjectName(QStringLiteral("auditUntil"));
    audit_until_->setPlaceholderText(QStringLiteral("по ГГГГ-ММ-ДД"));
    for (QLineEdit* edit : {audit_person_, audit_since_, audit_until_})
        connect(edit, &QLineEdit::textChanged, this, [this] { send_filter(); });
    // The dates' hints are shown whole; the lists give way (their entries
    // show whole when they open).
    for (QComboBox* list : {audit_door_, audit_kind_}) {
        list->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        list->setMinimumContentsLength(8);
    }
    // The width is that of the hint plus two spaces, the frame on both sides and 12 pixels more,
    // measured in the field's own font so that it follows the font's size.
    for (QLineEdit* edit : {audit_since_, audit_until_})
        edit->setMinimumWidth(edit->fontMetrics().horizontalAdvance(edit->placeholderText() + QStringLiteral("  ")) +
                              2 * edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) + 12);
    // Connected only after the first entries are in, because adding an entry to an empty list
    // changes its current index and would send a filter while the page is still being built.
    for (QComboBox* list : {audit_door_, audit_kind_})
        connect(list, &QComboBox::currentIndexChanged, this, [this] { send_filter(); });
    auto* export_csv = make_button(QStringLiteral("Экспорт в CSV…"), QStringLiteral("auditExportCsv"), page);
    connect(export_csv, &QPushButton::clicked, this, [this] { dispatch_(site::ExportAudit{false}); });
    auto* export_xlsx = make_button(QStringLiteral("Экспорт в Excel…"), QStringLiteral("auditExportXlsx"), page);
    connect(export_xlsx, &QPushButton::clicked, this, [this] { dispatch_(site::ExportAudit{true}); });
    filters->addWidget(audit_person_, 2);
    filters->addWidget(audit_door_, 1);
    filters->addWidget(audit_kind_, 1);
    filters->addWidget(audit_since_, 1);
    filters->addWidget(audit_until_, 1);
    column->addLayout(filters);
    audit_problem_ = make_text(QString(), page);
    audit_problem_->setObjectName(QStringLiteral("auditProblem"));
    column->addWidget(audit_problem_);
    audit_ = new AuditModel(this);
    audit_table_ = make_table(audit_, QStringLiteral("auditTable"), QStringLiteral("События объекта"), page);
    column->addWidget(audit_table_, 1);
    // The exports under the table (the filters fill the row above it).
    auto* exports = new QHBoxLayout;
    exports->addStretch(1);
    exports->addWidget(export_csv);
    exports->addWidget(export_xlsx);
    column->addLayout(exports);
    return page;
}

// Sends all five criteria as text, an empty string where nothing is chosen. The dates are not
// checked here; whatever the state reports about the filter is shown by refresh() in
// audit_problem_.
void SitePage::send_filter() {
    site::AuditFilterTyped typed;
    typed.person = audit_person_->text().trimmed().toStdString();
    // The index decides, not the text, so the heading entry never goes out as a door's name.
    typed.door = audit_door_->currentIndex() > 0 ? audit_door_->currentText().toStdString() : std::string();
    typed.kind = audit_kind_->currentData().toString().toStdString();
    typed.since = audit_since_->text().trimmed().toStdString();
    typed.until = audit_until_->text().trimmed().toStdString();
    dispatch_(std::move(typed));
}

// The name on the table's current row, or nothing when there is none, as in an empty table or
// after the model was reset. Callers must handle the empty case before using the name.
std::optional<std::string> SitePage::selected_door() const {
    const QModelIndex current = doors_table_->currentIndex();
    if (!current.isValid()) return std::nullopt;
    return doors_->door(current.row()).toStdString();
}

std::optional<std::string> SitePage::selected_person() const {
    const QModelIndex current = people_table_->currentIndex();
    if (!current.isValid()) return std::nullopt;
    return people_->person(current.row()).toStdString();
}

// Adding takes up to two messages: the first creates the door with its name and text, the second,
// sent only if settings were changed in the form, finds it by that name. Their order therefore
// matters.
void SitePage::add_door() {
    if (!state_) return;
    DoorDialog dialog(options_, state_->defaults, std::nullopt, this);
    if (dialog.exec() != QDialog::Accepted) return;
    const std::string name = dialog.name();
    dispatch_(site::AddDoor{name, dialog.text()});
    if (dialog.settings_changed()) dispatch_(site::EditDoor{name, dialog.settings_change()});
}

// Opens the form on a copy of the door's settings and sends only what differs from that copy. The
// copy is needed because the dialog runs its own event loop, during which a refresh may change the
// lists.
void SitePage::edit_door() {
    const auto name = selected_door();
    if (!name || !state_) return;
    std::optional<site::Door> door;
    for (const auto& d : state_->door_settings)
        if (d.name == *name) door = d;
    if (!door) return;
    DoorDialog dialog(options_, state_->defaults, door, this);
    if (dialog.exec() != QDialog::Accepted) return;
    site::DoorChange change = dialog.settings_change();
    if (dialog.name() != door->name) change.name = dialog.name();
    // An emptied text falls back to the name. A door renamed from A to B with its text cleared
    // gets B as its text, sent only if the door's text was something else.
    const std::string text = dialog.text().empty() ? dialog.name() : dialog.text();
    if (text != door->text) change.text = text;
    // The message is addressed to the old name; a new one travels inside the change.
    dispatch_(site::EditDoor{*name, std::move(change)});
}

void SitePage::rename_door() {
    const auto name = selected_door();
    if (!name) return;
    bool ok = false;
    const QString renamed = QInputDialog::getText(this, QStringLiteral("Переименовать дверь"), QStringLiteral("Новое имя"),
                                                  QLineEdit::Normal, qs(*name), &ok);
    // Cancelling, a blank name and the unchanged name all end here without a message. The
    // comparison uses the trimmed text, so spaces added around the old name count as no change.
    if (!ok || renamed.trimmed().isEmpty() || renamed.trimmed().toStdString() == *name) return;
    site::DoorChange change;
    change.name = renamed.trimmed().toStdString();
    dispatch_(site::EditDoor{*name, std::move(change)});
}

void SitePage::remove_door() {
    const auto name = selected_door();
    if (!name) return;
    if (!ask_remove(this, QStringLiteral("Удалить дверь «%1» из объекта? Её события останутся в журнале объекта.")
                              .arg(qs(*name))))
        return;
    dispatch_(site::RemoveDoor{*name});
}

// The form saves through the function it is given, so the result of exec() is not needed here. It
// receives the names of all doors to choose from.
void SitePage::add_person() {
    if (!state_) return;
    std::vector<std::string> doors;
    for (const auto& d : state_->doors) doors.push_back(d.name);
    PersonDialog dialog(doors, std::nullopt, this,
                        [this](const site::Person& p) { return saved(site::AddPerson{p}); });
    dialog.exec();
}

// Dispatches a person's message and reads its outcome from the state, since dispatch itself
// returns nothing. The counter person_edits tells whether it was handled during the call: if it
// goes from 4 to 5, person_refused holds the answer; if it stays at 4, the result is empty, just
// as for an accepted edit. This relies on state_ pointing at the live state and on a refused edit
// being counted too.
std::optional<site::SiteFailure> SitePage::saved(site::SiteMessage message) {
    const std::uint64_t before = state_ ? state_->person_edits : 0;
    dispatch_(std::move(message));
    // Handled at once (not waiting behind another message): its outcome.
    if (!state_ || state_->person_edits == before) return std::nullopt;
    return state_->person_refused;
}

// Works like edit_door(), but the comparison happens inside the save function, which the form may
// call again after a refusal.
void SitePage::edit_person() {
    const auto name = selected_person();
    if (!name || !state_) return;
    std::optional<site::Person> person;
    for (const auto& p : state_->people)
        if (p.name == *name) person = p;
    if (!person) return;
    std::vector<std::string> doors;
    for (const auto& d : state_->doors) doors.push_back(d.name);
    // The name and the original person are captured by value, so each attempt is compared with the
    // person as the form was opened, whatever has happened to the lists since.
    PersonDialog dialog(doors, person, this, [this, name = *name, was = *person](const site::Person& edited) {
        site::PersonChange change;
        if (edited.name != was.name) change.name = edited.name;
        if (edited.uid != was.uid) change.uid = edited.uid;
        if (edited.pin != was.pin) change.pin = edited.pin;
        if (edited.note != was.note) change.note = edited.note;
        // The details and the doors in one change: all of it or nothing.
        return saved(site::EditPerson{name, change, site::DoorAccess{edited.all_doors, edited.doors}});
    });
    dialog.exec();
}

// The site's defaults and the start of its user numbers go out together, whether or not they were
// changed.
void SitePage::edit_site_settings() {
    if (!state_ || !state_->site) return;
    SiteSettingsDialog dialog(options_, state_->defaults, state_->user_numbers_from, this);
    if (dialog.exec() != QDialog::Accepted) return;
    dispatch_(site::EditSiteSettings{dialog.defaults(), dialog.user_numbers_from()});
}

void SitePage::remove_person() {
    const auto name = selected_person();
    if (!name) return;
    if (!ask_remove(this, QStringLiteral("Удалить «%1» из объекта? Его записи сотрутся в ручках при их следующей "
                                         "синхронизации; события сохранят имя.")
                              .arg(qs(*name))))
        return;
    dispatch_(site::RemovePerson{*name});
}

// Runs on each change of the current row and on each refresh with an open site. A row's actions
// need an open site, no visit in progress and a valid current row; the site's settings need only
// the first two.
void SitePage::follow_selection() {
    // A row chosen enables what acts on it, at once (no message comes of it).
    const bool idle = state_ && state_->site && !state_->visiting;
    for (QPushButton* b : door_actions_) set_enabled(b, idle && doors_table_->currentIndex().isValid());
    for (QPushButton* b : person_actions_) set_enabled(b, idle && people_table_->currentIndex().isValid());
    set_enabled(site_settings_, idle);
}

// Shows the given state and remembers its address, so the state must outlive every later action of
// the page.
void SitePage::refresh(const site::SiteState& state, const app::AppState& app_state) {
    state_ = &state;
    const bool open = state.site != nullptr;
    set_label_text(name_, open ? qs(state.name) : QStringLiteral("Объект не открыт"));
    path_->set_full_text(qs(state.path));
    set_enabled(sync_, site::can_sync(state, app_state));
    // Also while a demo handle is chosen on a real site, which it cannot join.
    const bool offer_demo = demo_site_offered_ && !app_state.demo_ports.empty() && !state.visiting &&
                            (!open || (!state.demo && app::on_demo_handle(app_state)));
    // isVisibleTo() tells whether the button would show if the page did. isVisible() would be
    // false whenever the page itself is hidden, and the comparison would then be wrong.
    if (demo_site_->isVisibleTo(this) != offer_demo) demo_site_->setVisible(offer_demo);
    QWidget* shown = open ? static_cast<QWidget*>(sections_) : no_site_;
    if (stack_->currentWidget() != shown) stack_->setCurrentWidget(shown);
    const QString status = state.status.empty() ? QString() : qs(state.status_time + "  " + state.status);
    set_label_text(status_, status);
    // Without a site the sections are hidden behind the explanation, so their contents are left as
    // they were.
    if (!open) return;

    doors_->show_state(state);
    people_->show_state(state);
    audit_->show_state(state);
    // Must come after the models: a reset clears the table's current row without a signal, so the
    // buttons would otherwise stay enabled for a row that is gone.
    follow_selection();
    if (show_pins_->isChecked() != state.show_pins) {
        // Otherwise setting the box would send the masking message back in the middle of a
        // refresh.
        QSignalBlocker block(show_pins_);
        show_pins_->setChecked(state.show_pins);
    }
    // The doors of the audit's filter follow the site's doors.
    std::vector<std::string> names;
    for (const auto& d : state.doors) names.push_back(d.name);
    // The list is rebuilt only when the names or their order changed, so ordinary refreshes leave
    // it alone, even while it is open.
    if (names != shown_doors_) {
        QSignalBlocker block(audit_door_);
        const QString chosen = audit_door_->currentIndex() > 0 ? audit_door_->currentText() : QString();
        while (audit_door_->count() > 1) audit_door_->removeItem(1);
        for (const auto& n : names) audit_door_->addItem(qs(n));
        // A chosen door is found again by its name, wherever it now stands. If it is gone,
        // findText() gives -1 and the line below turns that into 0, the entry for all doors.
        const int at = chosen.isEmpty() ? 0 : audit_door_->findText(chosen);
        audit_door_->setCurrentIndex(std::max(0, at));
        shown_doors_ = names;
    }
    set_label_text(audit_problem_, qs(state.audit_problem));
}

}  // namespace kp2::ui
