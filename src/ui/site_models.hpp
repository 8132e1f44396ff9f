#pragma once
// The site tab's tables: the doors with their states, the people, and the
// audit trail. The doors and people models copy what they show out of the
// site's state and reset only when it changed; the audit model reads the
// site file a page at a time as the view scrolls (newest first), so a site
// of hundreds of thousands of events stays fluid.

#include <QAbstractTableModel>
#include <QColor>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/site_window.hpp"

namespace kp2::ui {

// The colour of a door's state (beside its word, never alone), readable on
// the window's dark background.
QColor state_colour(site::DoorStatus::State state);

class DoorsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { NAME, STATE, LAST_VISIT, EVENTS, DRIFT, SUMMARY, COLUMNS };
    static constexpr int STATE_ROLE = Qt::UserRole + 1;  // the state (int)

    explicit DoorsModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}
    // The doors anew when the site's lists or the last visit's summary changed.
    void show_state(const site::SiteState& state);
    // The door's name on `row`.
    QString door(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    struct Row {
        std::array<QString, COLUMNS> cells;
        site::DoorStatus::State state{};
        QString tip;
        bool operator==(const Row&) const = default;
    };
    std::vector<Row> rows_;
    // What the rows were made from (a site closed since is no longer there).
    std::weak_ptr<site::Site> site_;
    std::optional<std::uint64_t> generation_;
    std::optional<std::string> last_door_;
    std::string last_summary_;
};

class PeopleModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { NAME, CARD, PIN, DOORS, COLUMNS };

    explicit PeopleModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}
    // The people the search leaves, PINs masked unless shown; anew when the
    // site's lists, the search or the PINs' masking changed.
    void show_state(const site::SiteState& state);
    QString person(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    std::vector<std::array<QString, COLUMNS>> rows_;
    // What the rows were made from (a site closed since is no longer there).
    std::weak_ptr<site::Site> site_;
    std::optional<std::uint64_t> generation_;
    std::string search_;
    bool pins_shown_ = false;
};

class AuditModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { TIME, DOOR, PERSON, EVENT, NOTE, COLUMNS };
    // Rows read from the site file at a time.
    static constexpr std::size_t PAGE = 200;

    explicit AuditModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}
    // Reads the first page anew when the site, its filter or its events changed.
    void show_state(const site::SiteState& state);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

private:
    void read_page(std::vector<site::AuditRow>& into);

    std::shared_ptr<site::Site> site_;
    site::AuditFilter filter_;
    bool show_pins_ = false;
    std::optional<std::uint64_t> generation_;
    std::vector<site::AuditRow> rows_;
    std::optional<site::AuditPosition> next_;
    bool more_ = false;
};

}  // namespace kp2::ui
