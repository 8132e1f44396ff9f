#pragma once
// The users tab's data: the 255 entries of the image's user table as a table
// model (UID and PIN columns, the entry number as the row heading), and the
// search over it.
//
// The model copies what it shows out of the state at every refresh and
// announces only the rows whose bytes or mark changed, so an open editor and
// the view's scroll position and current cell survive every message.

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QString>

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "app/app.hpp"

namespace kp2::ui {

class UsersModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { UID_COLUMN = 0, PIN_COLUMN = 1 };
    // Whether a UID cell holds a UID the handle cannot hold as typed (bool).
    static constexpr int NOT_HELD_ROLE = Qt::UserRole + 1;
    // The entry a cell belongs to (int, 0 to 254), through any proxy.
    static constexpr int ENTRY_ROLE = Qt::UserRole + 2;
    // Whether a PIN cell is shown masked (bool).
    static constexpr int MASKED_ROLE = Qt::UserRole + 3;

    explicit UsersModel(QObject* parent = nullptr);

    // Brings the rows up to date with the state's image and marks. Returns
    // how many rows changed.
    int show_state(const app::AppState& state);
    // PINs are shown masked ("●") unless shown.
    void set_pins_shown(bool shown);
    bool pins_shown() const { return pins_shown_; }
    // While the link is taken, no cell can be edited.
    void set_editable(bool editable) { editable_ = editable; }

    // What entry `row` holds, as decoded from the image ("-" for both when it
    // does not decode).
    const QString& uid(int row) const { return rows_[static_cast<std::size_t>(row)].uid; }
    const QString& pin(int row) const { return rows_[static_cast<std::size_t>(row)].pin; }

    // Entries that hold a card, a PIN, or bytes that do not decode.
    int used() const { return used_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    struct Row {
        std::array<std::uint8_t, 16> bytes{};
        bool present = false;  // the image holds the entry
        bool decoded = true;
        bool not_held = false;
        QString uid;
        QString pin;
    };
    std::vector<Row> rows_;
    bool pins_shown_ = false;
    bool editable_ = true;
    int used_ = 0;
};

// The rows a search leaves: an entry number (the whole query, in decimal),
// a part of the card UID (hexadecimal digits, any case; ':', '-' and spaces
// between them are ignored), or a part of the PIN, the last only while the
// PINs are shown, so that a masked PIN cannot be found out by searching.
// An entry edited since the query was set stays listed until the query
// changes, so that typing never makes the edited row vanish.
class UsersFilter : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit UsersFilter(UsersModel* users, QObject* parent = nullptr);

    void set_query(const QString& query);
    const QString& query() const { return query_; }
    // Searching PINs follows "Показать PIN".
    void set_pins_searched(bool searched);
    // Keeps `entry` listed until the query changes.
    void keep(int entry);

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

private:
    void refilter();

    UsersModel* users_;
    QString query_;
    int number_ = 0;  // the query as an entry number (1 to 255), or 0
    QString digits_;  // the query as hexadecimal digits (lower case), or empty
    bool pins_searched_ = false;
    std::set<int> kept_;
};

}  // namespace kp2::ui
