#pragma once
// The site tab ("Объект"): the open site's name and file, "Создать…",
// "Открыть…" and "Синхронизировать ручку"; the doors, the people and the
// audit trail as three sections, each a table over its model. Without a site
// it says in two lines what a site is for. Every action becomes one
// SiteMessage; the forms of a door and a person are dialogs whose result is
// the message.

#include <QWidget>

#include <functional>

#include "app/app.hpp"
#include "app/site_window.hpp"
#include "data/settings.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class QTableView;

namespace kp2::ui {

class AuditModel;
class DoorsModel;
class ElidedLabel;
class PeopleModel;

using SiteDispatch = std::function<void(site::SiteMessage)>;

class SitePage : public QWidget {
    Q_OBJECT
public:
    SitePage(SiteDispatch dispatch, SettingOptions options, QWidget* parent = nullptr);

    void refresh(const site::SiteState& state, const app::AppState& app_state);
    // Whether "Демо-объект" is offered (while the demo handles run and no
    // site is open, or a demo handle is chosen on a real site); pressed, it
    // asks for the demo site.
    void set_demo_site_offered(bool offered) { demo_site_offered_ = offered; }

signals:
    void demo_site_requested();

public:

    QTableView& doors_table() { return *doors_table_; }
    QTableView& people_table() { return *people_table_; }
    QTableView& audit_table() { return *audit_table_; }
    DoorsModel& doors_model() { return *doors_; }
    PeopleModel& people_model() { return *people_; }
    AuditModel& audit_model() { return *audit_; }

private:
    QWidget* build_doors(QWidget* parent);
    QWidget* build_people(QWidget* parent);
    QWidget* build_audit(QWidget* parent);
    void send_filter();
    std::optional<std::string> selected_door() const;
    std::optional<std::string> selected_person() const;
    void add_door();
    void edit_door();
    void rename_door();
    void remove_door();
    void add_person();
    void edit_person();
    void remove_person();
    // A person added or edited from their form: why the site refused
    // (nothing: saved).
    std::optional<site::SiteFailure> saved(site::SiteMessage message);
    void edit_site_settings();
    void follow_selection();

    SiteDispatch dispatch_;
    SettingOptions options_;
    const site::SiteState* state_ = nullptr;

    QLabel* name_ = nullptr;
    ElidedLabel* path_ = nullptr;
    QPushButton* sync_ = nullptr;
    QPushButton* demo_site_ = nullptr;
    bool demo_site_offered_ = false;
    QStackedWidget* stack_ = nullptr;
    QWidget* no_site_ = nullptr;
    QTabWidget* sections_ = nullptr;

    DoorsModel* doors_ = nullptr;
    QTableView* doors_table_ = nullptr;
    std::vector<QPushButton*> door_actions_;
    QPushButton* site_settings_ = nullptr;

    PeopleModel* people_ = nullptr;
    QTableView* people_table_ = nullptr;
    QLineEdit* search_ = nullptr;
    QCheckBox* show_pins_ = nullptr;
    std::vector<QPushButton*> person_actions_;

    AuditModel* audit_ = nullptr;
    QTableView* audit_table_ = nullptr;
    QLineEdit* audit_person_ = nullptr;
    QComboBox* audit_door_ = nullptr;
    QComboBox* audit_kind_ = nullptr;
    QLineEdit* audit_since_ = nullptr;
    QLineEdit* audit_until_ = nullptr;
    QLabel* audit_problem_ = nullptr;
    std::vector<std::string> shown_doors_;

    QLabel* status_ = nullptr;
};

}  // namespace kp2::ui
