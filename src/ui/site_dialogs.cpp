/*
 * Builds the four forms of the site tab and reads their widgets back into site values. Each
 * constructor fills the widgets once; the getters then compute a fresh value from them, so a
 * caller reads the result after the dialog has closed. The setting lists share one layout: row 0
 * means no value set here, and code n stands at row n + 1, which the code that fills them and the
 * code that reads them both rely on. The person form can refuse to close on OK, and the drift
 * question keeps its answer in a field that starts as cancel.
 */
#include "ui/site_dialogs.hpp"

#include <QCheckBox>
#include <QGuiApplication>
#include <QScreen>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <algorithm>

#include "app/site_window.hpp"
#include "ui/controls.hpp"
#include "ui/theme.hpp"

namespace kp2::ui {

namespace {

// Ties the pair to the dialog's own accept and reject, which close it without looking at the
// fields. PersonDialog takes the accept connection off again, so a change to how it is made here
// has to be matched by the disconnect there.
QDialogButtonBox* ok_cancel(QDialog* dialog) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("dialogOk"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("dialogCancel"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

QLineEdit* field(const QString& name, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    return edit;
}

}  // namespace

// The door is copied into door_, as settings_changed still compares with it after the form was
// edited.
DoorDialog::DoorDialog(const SettingOptions& options, const site::SettingValues& defaults,
                       const std::optional<site::Door>& door, QWidget* parent)
    : QDialog(parent), door_(door) {
    setObjectName(QStringLiteral("doorDialog"));
    setWindowTitle(door ? QStringLiteral("Дверь «%1»").arg(qs(door->name)) : QStringLiteral("Новая дверь"));
    auto* form = new QFormLayout;
    name_ = field(QStringLiteral("doorName"), this);
    text_ = field(QStringLiteral("doorText"), this);
    text_->setPlaceholderText(QStringLiteral("как имя двери"));
    text_->setToolTip(QStringLiteral("Текст ручки (до 64 байт), по которому программа узнаёт эту дверь"));
    if (door) {
        name_->setText(qs(door->name));
        text_->setText(qs(door->text));
    }
    form->addRow(QStringLiteral("Имя"), name_);
    form->addRow(QStringLiteral("Текст ручки"), text_);
    const QString same = QString::fromUtf8(site::SAME_AS_SITE);
    for (std::size_t i = 0; i < 4; ++i) {
        auto* list = new QComboBox(this);
        list->setObjectName(QStringLiteral("doorSetting%1").arg(i));
        // The site's value beside it, when the site sets one.
        const auto& site_code = defaults.codes[i];
        // Row 0 also tells what following the site gives: a site code of 2 adds the third option's
        // name in brackets. The size is checked before the lookup, so a code past the list, like
        // no code, leaves the bare words.
        list->addItem(site_code && *site_code < options.lists[i].size()
                          ? same + QStringLiteral(" (") + qs(options.lists[i][*site_code]) + QStringLiteral(")")
                          : same);
        for (const auto& option : options.lists[i]) list->addItem(qs(option));
        // Options begin at row 1, so own code 2 selects row 3. Without an own code the list stays
        // at row 0, which became current when it was added to the empty list.
        if (door && door->own.codes[i]) list->setCurrentIndex(1 + *door->own.codes[i]);
        codes_[i] = list;
        form->addRow(qs(options.captions[i]), list);
    }
    admin_pin_ = field(QStringLiteral("doorAdminPin"), this);
    admin_pin_->setPlaceholderText(same);
    // The empty field has to be allowed too, since clearing it hands the PIN back to the site's
    // value.
    admin_pin_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), this));
    if (door && door->own.admin_pin) admin_pin_->setText(qs(*door->own.admin_pin));
    form->addRow(QStringLiteral("PIN администратора (6 цифр)"), admin_pin_);
    auto* column = new QVBoxLayout(this);
    column->addLayout(form);
    column->addWidget(ok_cancel(this));
}

std::string DoorDialog::name() const { return name_->text().trimmed().toStdString(); }
// Not trimmed, unlike the name: a blank at either end is part of the text and is handed on as
// typed.
std::string DoorDialog::text() const { return text_->text().toStdString(); }

// Fills in every setting, changed or not. The optionals are nested: the outer one is always set
// here, and an empty inner one means that the door follows the site.
site::DoorChange DoorDialog::settings_change() const {
    site::DoorChange change;
    for (std::size_t i = 0; i < 4; ++i) {
        const int at = codes_[i]->currentIndex();
        // Index -1, a list with nothing selected, counts as row 0. Otherwise the leading row is
        // taken off again, so row 3 becomes code 2.
        change.codes[i] = at <= 0 ? std::optional<std::uint8_t>() : std::optional<std::uint8_t>(at - 1);
    }
    const std::string pin = admin_pin_->text().toStdString();
    change.admin_pin = pin.empty() ? std::optional<std::string>() : std::optional<std::string>(pin);
    return change;
}

// Holds settings_change against what the door had when the dialog opened. A new door is held
// against blank values, so it counts as changed once a list leaves row 0 or a PIN is typed. The
// dereferences rely on settings_change setting every outer optional. The name and the text are not
// looked at.
bool DoorDialog::settings_changed() const {
    const site::DoorChange change = settings_change();
    const site::SettingValues own = door_ ? door_->own : site::SettingValues{};
    for (std::size_t i = 0; i < 4; ++i)
        if (*change.codes[i] != own.codes[i]) return true;
    return *change.admin_pin != own.admin_pin;
}

// The rows are laid out as in the door form, but row 0 here means that the site sets no value and
// the handle keeps its own.
SiteSettingsDialog::SiteSettingsDialog(const SettingOptions& options, const site::SettingValues& defaults,
                                       int user_numbers_from, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("siteSettingsDialog"));
    setWindowTitle(QString::fromUtf8(site::SITE_SETTINGS_TITLE));
    auto* form = new QFormLayout;
    const QString as_held = QString::fromUtf8(site::AS_ON_HANDLE);
    for (std::size_t i = 0; i < 4; ++i) {
        auto* list = new QComboBox(this);
        list->setObjectName(QStringLiteral("siteSetting%1").arg(i));
        list->addItem(as_held);
        for (const auto& option : options.lists[i]) list->addItem(qs(option));
        // A code outside its list selects nothing and leaves row 0 standing; defaults() then gives
        // that setting without a value.
        if (defaults.codes[i] && *defaults.codes[i] < options.lists[i].size())
            list->setCurrentIndex(1 + *defaults.codes[i]);
        codes_[i] = list;
        form->addRow(qs(options.captions[i]), list);
    }
    admin_pin_ = field(QStringLiteral("siteAdminPin"), this);
    admin_pin_->setPlaceholderText(as_held);
    admin_pin_->setEchoMode(QLineEdit::Password);
    admin_pin_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), this));
    if (defaults.admin_pin) admin_pin_->setText(qs(*defaults.admin_pin));
    auto* show_pin = new QCheckBox(QStringLiteral("Показать"), this);
    show_pin->setObjectName(QStringLiteral("siteShowAdminPin"));
    style_check_box(show_pin);
    connect(show_pin, &QCheckBox::toggled, this,
            [this](bool shown) { admin_pin_->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password); });
    auto* pin_row = new QHBoxLayout;
    pin_row->addWidget(admin_pin_, 1);
    pin_row->addWidget(show_pin);
    form->addRow(QStringLiteral("PIN администратора (6 цифр)"), pin_row);
    numbers_from_ = new QComboBox(this);
    numbers_from_->setObjectName(QStringLiteral("siteUserNumbersFrom"));
    numbers_from_->addItem(QStringLiteral("1 (как строки вкладки «Пользователи»)"), 1);
    numbers_from_->addItem(QStringLiteral("0"), 0);
    // Just 0 selects the second row; other numbers show as 1. This depends on the order of the two
    // rows above, while user_numbers_from() reads the number from the item data and does not.
    numbers_from_->setCurrentIndex(user_numbers_from == 0 ? 1 : 0);
    numbers_from_->setToolTip(QStringLiteral("С какого числа ручка считает N в событии «Пользователь N». "
                                             "Изменение заново приписывает людям все собранные события."));
    form->addRow(QString::fromUtf8(site::USER_NUMBERS_FROM), numbers_from_);
    auto* column = new QVBoxLayout(this);
    auto* explained = make_text(QStringLiteral("Двери с настройкой «%1» берут эти значения; «%2» — ручка "
                                               "оставляет своё. Изменённое значение ждёт синхронизации дверей.")
                                    .arg(QString::fromUtf8(site::SAME_AS_SITE), as_held),
                                this);
    explained->setWordWrap(true);
    column->addWidget(explained);
    column->addLayout(form);
    column->addWidget(ok_cancel(this));
}

// Gives the whole set of defaults, not a change to them: a setting at row 0 and an empty PIN stay
// unset, and row n gives code n - 1.
site::SettingValues SiteSettingsDialog::defaults() const {
    site::SettingValues values;
    for (std::size_t i = 0; i < 4; ++i) {
        const int at = codes_[i]->currentIndex();
        if (at > 0) values.codes[i] = static_cast<std::uint8_t>(at - 1);
    }
    const std::string pin = admin_pin_->text().toStdString();
    if (!pin.empty()) values.admin_pin = pin;
    return values;
}

int SiteSettingsDialog::user_numbers_from() const { return numbers_from_->currentData().toInt(); }

// `submit` is kept for the life of the form and called again on each OK, so whatever it captures
// has to outlive the dialog.
PersonDialog::PersonDialog(const std::vector<std::string>& doors, const std::optional<site::Person>& person,
                           QWidget* parent, Submit submit)
    : QDialog(parent), submit_(std::move(submit)) {
    setObjectName(QStringLiteral("personDialog"));
    setWindowTitle(person ? qs(person->name) : QStringLiteral("Новый человек"));
    auto* form = new QFormLayout;
    name_ = field(QStringLiteral("personName"), this);
    uid_ = field(QStringLiteral("personUid"), this);
    uid_->setPlaceholderText(QStringLiteral("нет карты"));
    pin_ = field(QStringLiteral("personPin"), this);
    pin_->setPlaceholderText(QStringLiteral("нет PIN"));
    pin_->setEchoMode(QLineEdit::Password);
    pin_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), this));
    auto* show_pin = new QCheckBox(QStringLiteral("Показать PIN"), this);
    show_pin->setObjectName(QStringLiteral("personShowPin"));
    style_check_box(show_pin);
    connect(show_pin, &QCheckBox::toggled, this,
            [this](bool shown) { pin_->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password); });
    note_ = field(QStringLiteral("personNote"), this);
    all_doors_ = new QCheckBox(QStringLiteral("Открывает все двери (и добавленные потом)"), this);
    all_doors_->setObjectName(QStringLiteral("personAllDoors"));
    style_check_box(all_doors_);
    doors_ = new QListWidget(this);
    doors_->setObjectName(QStringLiteral("personDoors"));
    doors_->setAccessibleName(QStringLiteral("Двери, которые открывает"));
    for (const auto& d : doors) {
        auto* item = new QListWidgetItem(qs(d), doors_);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        const bool has = person && std::find(person->doors.begin(), person->doors.end(), d) != person->doors.end();
        item->setCheckState(has ? Qt::Checked : Qt::Unchecked);
    }
    // The list is disabled and not cleared, so unticking the box brings the earlier choice back.
    // person() still returns the ticked doors beside all_doors.
    connect(all_doors_, &QCheckBox::toggled, doors_, [this](bool all) { doors_->setEnabled(!all); });
    if (person) {
        name_->setText(qs(person->name));
        uid_->setText(qs(person->uid));
        pin_->setText(qs(person->pin));
        note_->setText(qs(person->note));
        // Sets off the handler connected above, so a person with all doors opens with the list
        // already disabled.
        all_doors_->setChecked(person->all_doors);
    }
    form->addRow(QStringLiteral("Имя"), name_);
    form->addRow(QStringLiteral("Карта (UID, hex)"), uid_);
    auto* pin_row = new QHBoxLayout;
    pin_row->addWidget(pin_, 1);
    pin_row->addWidget(show_pin);
    form->addRow(QStringLiteral("PIN (до 6 цифр)"), pin_row);
    form->addRow(QStringLiteral("Заметка"), note_);
    problem_ = make_text(QString(), this);
    problem_->setObjectName(QStringLiteral("personProblem"));
    problem_->setWordWrap(true);
    problem_->setStyleSheet(QStringLiteral("color: #c0392b;"));
    problem_->hide();
    auto* buttons = ok_cancel(this);
    // "OK" saves first; the form closes once the person was saved.
    QObject::disconnect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    // Were accept still connected as well, the form would close even when the site refuses.
    connect(buttons, &QDialogButtonBox::accepted, this, &PersonDialog::take_ok);
    auto* column = new QVBoxLayout(this);
    column->addLayout(form);
    column->addWidget(all_doors_);
    column->addWidget(make_text(QStringLiteral("Двери:"), this));
    column->addWidget(doors_, 1);
    column->addWidget(problem_);
    column->addWidget(buttons);
}

// The person is rebuilt from the fields at each press, so a second OK after a refusal sends the
// corrected values. The test for an empty `submit_` has to come first, as calling an empty
// std::function throws.
void PersonDialog::take_ok() {
    if (!submit_) {
        accept();
        return;
    }
    auto refused = submit_(person());
    if (!refused) {
        accept();
        return;
    }
    show_refusal(*refused);
}

// The text appears for every refusal; one that names no field leaves the focus where it was. A
// refusal about card or PIN together goes to the card field.
void PersonDialog::show_refusal(const site::SiteFailure& failure) {
    problem_->setText(qs(site::refusal_text(failure)));
    problem_->show();
    QWidget* at = nullptr;
    switch (failure.field) {
        case site::SiteField::Name: at = name_; break;
        case site::SiteField::Card:
        case site::SiteField::CardOrPin: at = uid_; break;
        case site::SiteField::Pin: at = pin_; break;
        case site::SiteField::Doors: at = doors_; break;
        case site::SiteField::None: break;
    }
    if (at == nullptr) return;
    at->setFocus(Qt::OtherFocusReason);
    // Selecting the old text lets typing replace it. The door list is no line edit, so the cast
    // gives null and it just gets the focus.
    if (auto* edit = qobject_cast<QLineEdit*>(at)) edit->selectAll();
}

QString PersonDialog::problem() const { return problem_->text(); }

// Gathers the fields without checking them; judging them is left to `submit_`. The name and the
// card lose blanks at their ends, the note keeps them. The doors come out in the order of the
// list, not in the order the person had them.
site::Person PersonDialog::person() const {
    site::Person p;
    p.name = name_->text().trimmed().toStdString();
    p.uid = uid_->text().trimmed().toStdString();
    p.pin = pin_->text().toStdString();
    p.note = note_->text().toStdString();
    p.all_doors = all_doors_->isChecked();
    for (int i = 0; i < doors_->count(); ++i)
        if (doors_->item(i)->checkState() == Qt::Checked) p.doors.push_back(doors_->item(i)->text().toStdString());
    return p;
}

DriftDialog::DriftDialog(const std::string& door, const std::vector<std::string>& lines, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("driftQuestion"));
    setWindowTitle(QStringLiteral("Пользователи не из объекта"));
    auto* heading = make_text(QString::fromUtf8(site::QUESTION_DRIFT), this);
    heading->setWordWrap(true);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    // Empty without a door name, so the sentence falls away. In the next line arg applies to its
    // own literal alone, so a "%1" inside a door name is not replaced by the count.
    const QString where = door.empty() ? QString() : QStringLiteral("Дверь «%1». ").arg(qs(door));
    auto* count = make_text(where + QStringLiteral("Таких пользователей: %1.").arg(lines.size()), this);
    count->setObjectName(QStringLiteral("driftCount"));
    auto* list = new QListWidget(this);
    list->setObjectName(QStringLiteral("driftList"));
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setAccessibleName(QStringLiteral("Пользователи, которых объект не записывал"));
    text_ = QString::fromUtf8(site::QUESTION_DRIFT) + QLatin1Char('\n') + where + QLatin1Char('\n');
    for (const auto& line : lines) {
        list->addItem(qs(line));
        text_ += qs(line) + QLatin1Char('\n');
    }
    auto* explained = make_text(QStringLiteral("«Принять в объект» — они станут людьми объекта с доступом к этой "
                                               "двери; «Стереть» — они будут стёрты из ручки; «Отмена» — ничего "
                                               "не записывать."),
                                this);
    explained->setWordWrap(true);
    auto* adopt = new QPushButton(QString::fromUtf8(site::DRIFT_ADOPT), this);
    auto* erase = new QPushButton(QString::fromUtf8(site::DRIFT_ERASE), this);
    auto* cancel = new QPushButton(QString::fromUtf8(site::DRIFT_CANCEL), this);
    adopt->setObjectName(QStringLiteral("driftAdopt"));
    erase->setObjectName(QStringLiteral("driftErase"));
    cancel->setObjectName(QStringLiteral("driftCancel"));
    // Enter cancels as Escape does: no answer changes the handle by itself.
    for (QPushButton* b : {adopt, erase}) b->setAutoDefault(false);
    // Push buttons in a dialog are auto default, so a focused one would take Enter. With that
    // turned off for the other two, Enter reaches this button even while one of them has the
    // focus.
    cancel->setDefault(true);
    // The choice is stored before the dialog closes, so choice() is right once the caller goes on.
    // Escape and the close box do not pass through here and leave the initial Cancel. The handlers
    // copy this lambda, as the local is gone when the constructor returns.
    const auto answer = [this](site::DriftChoice choice) {
        choice_ = choice;
        if (choice == site::DriftChoice::Cancel) reject();
        else accept();
    };
    connect(adopt, &QPushButton::clicked, this, [answer] { answer(site::DriftChoice::Adopt); });
    connect(erase, &QPushButton::clicked, this, [answer] { answer(site::DriftChoice::Erase); });
    connect(cancel, &QPushButton::clicked, this, [answer] { answer(site::DriftChoice::Cancel); });

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(adopt);
    buttons->addWidget(erase);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    auto* column = new QVBoxLayout(this);
    column->addWidget(heading);
    column->addWidget(count);
    column->addWidget(list, 1);
    column->addWidget(explained);
    column->addLayout(buttons);
    // The list scrolls; the dialog stays within the screen, and so do its
    // buttons.
    const QScreen* screen = parent != nullptr && parent->screen() != nullptr ? parent->screen()
                                                                              : QGuiApplication::primaryScreen();
    // Three quarters of the free desktop height: 1040 pixels give 780.
    const int room = screen != nullptr ? screen->availableGeometry().height() * 3 / 4 : 480;
    const int rows = static_cast<int>(std::min<std::size_t>(lines.size(), 12));
    // Replaces the list's own height hint by that of 3 to 12 rows: one line still gets three rows,
    // while 40 lines get twelve and scroll. At 20 pixels a row, twelve take 240, plus the frame
    // and 8 more. sizeHint() comes from the layout, so this has to follow the adding of the
    // widgets.
    const int wanted = sizeHint().height() - list->sizeHint().height() +
                       list->sizeHintForRow(0) * std::max(rows, 3) + 2 * list->frameWidth() + 8;
    resize(std::max(560, sizeHint().width()), std::min(wanted, room));
    // The limit does not go below the least height the layout needs, so on a low screen the
    // contents win over the three quarters.
    setMaximumHeight(std::max(room, minimumSizeHint().height()));
}

QString DriftDialog::text() const { return text_; }

}  // namespace kp2::ui
