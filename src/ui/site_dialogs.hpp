#pragma once
// The site tab's dialogs: a door (name, the custom text that recognises its
// handle, its settings and administrator PIN, each its own or "как у
// объекта"), a person (name, card, PIN, and the doors they may open as a
// checkable list), and the site's own values ("Параметры объекта…": the
// defaults the doors take, and where the handle's user numbers start).

#include <QDialog>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "data/settings.hpp"
#include "site/site.hpp"

class QCheckBox;
class QComboBox;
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

class PersonDialog : public QDialog {
    Q_OBJECT
public:
    PersonDialog(const std::vector<std::string>& doors, const std::optional<site::Person>& person,
                 QWidget* parent = nullptr);

    site::Person person() const;

private:
    QLineEdit* name_ = nullptr;
    QLineEdit* uid_ = nullptr;
    QLineEdit* pin_ = nullptr;
    QLineEdit* note_ = nullptr;
    QCheckBox* all_doors_ = nullptr;
    QListWidget* doors_ = nullptr;
};

}  // namespace kp2::ui
