#pragma once
// The site tab's dialogs: a door (name, the custom text that recognises its
// handle, its settings and administrator PIN, each its own or "как у
// объекта"), a person (name, card, PIN, and the doors they may open as a
// checkable list), and the site's own values ("Параметры объекта…": the
// defaults the doors take, and where the handle's user numbers start).

#include <QDialog>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "data/settings.hpp"
#include "site/door_plan.hpp"
#include "site/site.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;

namespace kp2::ui {

class DoorDialog : public QDialog {
    Q_OBJECT
public:
    // `door`: the door edited (nothing: a new door). `defaults`: the site's,
    // shown beside "как у объекта".
    DoorDialog(const SettingOptions& options, const site::SettingValues& defaults,
               const std::optional<site::Door>& door, QWidget* parent = nullptr);

    std::string name() const;
    std::string text() const;
    // The settings as the dialog leaves them, as a change of the door.
    site::DoorChange settings_change() const;
    // Whether the settings differ from the door's own (a new door: from the
    // site's defaults).
    bool settings_changed() const;

private:
    std::optional<site::Door> door_;
    QLineEdit* name_ = nullptr;
    QLineEdit* text_ = nullptr;
    std::array<QComboBox*, 4> codes_{};
    QLineEdit* admin_pin_ = nullptr;
};

class SiteSettingsDialog : public QDialog {
    Q_OBJECT
public:
    SiteSettingsDialog(const SettingOptions& options, const site::SettingValues& defaults, int user_numbers_from,
                       QWidget* parent = nullptr);

    site::SettingValues defaults() const;
    int user_numbers_from() const;

private:
    std::array<QComboBox*, 4> codes_{};
    QLineEdit* admin_pin_ = nullptr;
    QComboBox* numbers_from_ = nullptr;
};

// A person's form. "OK" hands the person to `submit`, which saves them and
// gives why the site refused (nothing: saved); the form closes only once
// they were saved, and on a refusal stays open with what was typed, naming
// the field under the form and putting the cursor there. Without `submit`
// "OK" closes it.
class PersonDialog : public QDialog {
    Q_OBJECT
public:
    using Submit = std::function<std::optional<site::SiteFailure>(const site::Person&)>;
    PersonDialog(const std::vector<std::string>& doors, const std::optional<site::Person>& person,
                 QWidget* parent = nullptr, Submit submit = {});

    site::Person person() const;
    // Why the last "OK" was refused, as the form says it (empty: none).
    QString problem() const;

private:
    void take_ok();
    void show_refusal(const site::SiteFailure& failure);

    Submit submit_;
    QLabel* problem_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* uid_ = nullptr;
    QLineEdit* pin_ = nullptr;
    QLineEdit* note_ = nullptr;
    QCheckBox* all_doors_ = nullptr;
    QListWidget* doors_ = nullptr;
};

// The question when the handle holds users the site did not put there:
// the door, how many, every user in a list that scrolls (a handle may hold
// 255), what each answer does, and "Принять в объект", "Стереть" and
// "Отмена" always in view below the list. Enter, Escape and the close box
// cancel.
class DriftDialog : public QDialog {
    Q_OBJECT
public:
    DriftDialog(const std::string& door, const std::vector<std::string>& lines, QWidget* parent = nullptr);

    site::DriftChoice choice() const { return choice_; }
    // What the dialog says: the question, the door and every line.
    QString text() const;

private:
    site::DriftChoice choice_ = site::DriftChoice::Cancel;
    QString text_;
};

}  // namespace kp2::ui
