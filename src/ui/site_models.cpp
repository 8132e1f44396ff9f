/*
 * Turns the site's state into rows for three Qt tables: doors, people and the audit log. For doors
 * and people, show_state formats the rows into strings and data() hands them out; the log is read
 * page by page, as the view asks through canFetchMore and fetchMore. Each show_state first
 * compares the new state with what it took last and returns when nothing moved, so repeated calls
 * cost little. The generation counters in the state are what tells it that the lists or the log
 * have changed.
 */
#include "ui/site_models.hpp"

#include "ui/controls.hpp"

namespace kp2::ui {

namespace {

// "writing" is the outcome of a visit whose record still says so, and it is shown as broken off
// during the write. An unlisted outcome gives an empty word and not null, so the caller can
// convert it directly.
const char* outcome_word(const std::string& outcome) {
    if (outcome == "written") return "записано";
    if (outcome == "nothing") return "без изменений";
    if (outcome == "cancelled") return "отменено";
    if (outcome == "failed") return "не удалось";
    if (outcome == "interrupted") return "прервано";
    if (outcome == "writing") return "прервано при записи";
    return "";
}

// A hidden PIN keeps its length, 4 digits giving 4 dots, and a missing one stays blank so that it
// does not look like a hidden one.
QString masked(const std::string& pin, bool shown) {
    if (pin.empty() || shown) return qs(pin);
    return QString(static_cast<qsizetype>(pin.size()), QChar(0x25CF));
}

}  // namespace

// NeverVisited leaves the switch for the grey at the end, as would a value outside the enum.
QColor state_colour(site::DoorStatus::State state) {
    switch (state) {
        case site::DoorStatus::State::UpToDate: return QColor(0xA6, 0xC7, 0x00);
        case site::DoorStatus::State::ChangesWaiting: return QColor(0xE0, 0xB0, 0x00);
        case site::DoorStatus::State::LastVisitFailed: return QColor(0xFF, 0x7A, 0x7A);
        case site::DoorStatus::State::NeverVisited: break;
    }
    return QColor(0x93, 0xA1, 0xA1);
}

// ------------------------------------------------------------------ doors

void DoorsModel::show_state(const site::SiteState& state) {
    // Of the doors themselves just the generation is compared, so a change to them, the event
    // count included, has to raise lists_generation to reach the table. site_ is a weak pointer:
    // lock() gives null once the old site is gone, so a new one at the same address is not taken
    // for it.
    if (site_.lock() == state.site && generation_ == state.lists_generation && state.last_door == last_door_ &&
        state.last_summary == last_summary_)
        return;
    site_ = state.site;
    generation_ = state.lists_generation;
    last_door_ = state.last_door;
    last_summary_ = state.last_summary;
    std::vector<Row> rows;
    rows.reserve(state.doors.size());
    for (const auto& d : state.doors) {
        Row row;
        row.state = d.state;
        row.cells[NAME] = qs(d.name);
        QString word = qs(site::door_state_word(d));
        // Names the parts that wait and leaves out the empty ones: two users to add, one to erase
        // and the settings give "(добавить 2, стереть 1, настройки)" after the state's word.
        if (d.state == site::DoorStatus::State::ChangesWaiting) {
            QStringList what;
            if (!d.to_add.empty()) what << QStringLiteral("добавить %1").arg(d.to_add.size());
            if (!d.to_change.empty()) what << QStringLiteral("изменить %1").arg(d.to_change.size());
            if (!d.to_remove.empty()) what << QStringLiteral("стереть %1").arg(d.to_remove.size());
            if (d.settings_waiting) what << QStringLiteral("настройки");
            if (!what.isEmpty()) word += QStringLiteral(" (") + what.join(QStringLiteral(", ")) + QStringLiteral(")");
        }
        row.cells[STATE] = word;
        if (d.last_visit) {
            row.cells[LAST_VISIT] = qs(d.last_visit->started) + QStringLiteral(", ") +
                                    QString::fromUtf8(outcome_word(d.last_visit->outcome));
            // Users the site did not put there that the last visit found: a
            // visit that went ahead took them into the site or erased them
            // (but for entries that do not decode, left as they were, which
            // its summary names); one that did not leaves them there.
            const bool settled = d.last_visit->outcome == "written" || d.last_visit->outcome == "nothing";
            const std::size_t found = d.last_visit->drift_count;
            // With 3 found, a visit that ended as "written" shows "нет" and leaves the 3 to the
            // tip, while a failed one shows 3 in the cell.
            row.cells[DRIFT] = found == 0 || settled ? QStringLiteral("нет") : QString::number(found);
            if (found > 0) {
                row.tip = settled ? QStringLiteral("Последняя синхронизация нашла в ручке пользователей не из "
                                                   "объекта (%1) и приняла их в объект или стёрла; записи, которые "
                                                   "не читаются, оставлены как были")
                                        .arg(found)
                                  : QStringLiteral("В ручке пользователи, которых объект туда не записывал: %1; "
                                                   "синхронизация спросит, принять их в объект или стереть")
                                        .arg(found);
            }
        } else {
            row.cells[LAST_VISIT] = QStringLiteral("—");
            row.cells[DRIFT] = QStringLiteral("—");
        }
        row.cells[EVENTS] = QString::number(d.events);
        // The summary belongs to one visit, so just the row named by last_door carries it and the
        // others stay blank.
        if (state.last_door && *state.last_door == d.name) row.cells[SUMMARY] = qs(state.last_summary);
        rows.push_back(std::move(row));
    }
    if (rows == rows_) return;
    // With the row count unchanged, the contents are swapped in place and the view keeps its
    // selection, which a reset would drop. The count cannot be 0 here, since two empty lists are
    // equal and returned above, so both corner indexes are valid.
    if (rows.size() == rows_.size()) {
        rows_ = std::move(rows);
        emit dataChanged(index(0, 0), index(rowCount() - 1, COLUMNS - 1));
        return;
    }
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

// Takes -1 too, the row of an invalid index, and gives an empty name for it.
QString DoorsModel::door(int row) const {
    if (row < 0 || row >= rowCount()) return {};
    return rows_[static_cast<std::size_t>(row)].cells[NAME];
}

int DoorsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}
int DoorsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMNS; }

QVariant DoorsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole: return row.cells[static_cast<std::size_t>(index.column())];
        case Qt::ForegroundRole:
            if (index.column() == STATE) return state_colour(row.state);
            return {};
        case Qt::ToolTipRole:
            if (index.column() == DRIFT && !row.tip.isEmpty()) return row.tip;
            // A cell cut to fit its column is read whole in its tip.
            if (!row.cells[static_cast<std::size_t>(index.column())].isEmpty())
                return row.cells[static_cast<std::size_t>(index.column())];
            return {};
        case STATE_ROLE: return static_cast<int>(row.state);
    }
    return {};
}

QVariant DoorsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* const names[] = {"Дверь", "Состояние", "Последняя синхронизация", "Событий", "Чужие записи",
                                        "Итог"};
    return QString::fromUtf8(names[section]);
}

// ----------------------------------------------------------------- people

void PeopleModel::show_state(const site::SiteState& state) {
    // The search text and the PIN switch are compared as well, because both alter the rows without
    // needing a new generation.
    if (site_.lock() == state.site && generation_ == state.lists_generation && state.people_search == search_ &&
        state.show_pins == pins_shown_)
        return;
    site_ = state.site;
    generation_ = state.lists_generation;
    search_ = state.people_search;
    pins_shown_ = state.show_pins;
    std::vector<std::array<QString, COLUMNS>> rows;
    for (const auto& p : state.people) {
        // Rows count the matches and not the entries of state.people, so person() is the way from
        // a row back to a name.
        if (!site::person_matches(p, state.people_search)) continue;
        std::array<QString, COLUMNS> row;
        row[NAME] = qs(p.name);
        row[CARD] = qs(p.uid);
        row[PIN] = masked(p.pin, state.show_pins);
        if (p.all_doors) {
            row[DOORS] = QStringLiteral("все двери");
        } else {
            QStringList doors;
            for (const auto& d : p.doors) doors << qs(d);
            row[DOORS] = doors.join(QStringLiteral(", "));
        }
        rows.push_back(std::move(row));
    }
    if (rows == rows_) return;
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

QString PeopleModel::person(int row) const {
    if (row < 0 || row >= rowCount()) return {};
    return rows_[static_cast<std::size_t>(row)][NAME];
}

int PeopleModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}
int PeopleModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMNS; }

QVariant PeopleModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || role != Qt::DisplayRole) return {};
    return rows_[static_cast<std::size_t>(index.row())][static_cast<std::size_t>(index.column())];
}

QVariant PeopleModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* const names[] = {"Имя", "Карта (UID)", "PIN", "Двери"};
    return QString::fromUtf8(names[section]);
}

// ------------------------------------------------------------------ audit

void AuditModel::show_state(const site::SiteState& state) {
    // The filter and the PIN switch are taken over below but not compared, so changing either has
    // to come with a new audit_generation.
    if (state.site == site_ && generation_ == state.audit_generation) return;
    // read_page uses the site, the filter, the PIN switch and next_, so they are set before it
    // runs; clearing next_ makes it start from the first page. It may fill rows_ directly because
    // the reset is still open.
    beginResetModel();
    site_ = state.site;
    filter_ = state.audit;
    show_pins_ = state.show_pins;
    generation_ = state.audit_generation;
    rows_.clear();
    next_.reset();
    more_ = site_ != nullptr;
    if (more_) read_page(rows_);
    endResetModel();
}

// Needs a site, which more_ being true stands for. Moves next_ to where the following page starts;
// no next means the end of the log. When reading fails, the rows held stay and the view stops
// asking until show_state starts anew.
void AuditModel::read_page(std::vector<site::AuditRow>& into) {
    auto page = site::audit_page(*site_, filter_, show_pins_, next_, PAGE);
    if (!page) {
        more_ = false;
        return;
    }
    next_ = page->next;
    more_ = next_.has_value();
    for (auto& row : page->rows) into.push_back(std::move(row));
}

bool AuditModel::canFetchMore(const QModelIndex& parent) const { return !parent.isValid() && more_; }

// Reads into a separate list, since beginInsertRows has to know the number of rows before they
// enter rows_. With 200 rows held and 50 read it announces 200 to 249. An empty page returns
// earlier, as its last row would come before its first.
void AuditModel::fetchMore(const QModelIndex& parent) {
    if (parent.isValid() || !more_) return;
    std::vector<site::AuditRow> page;
    read_page(page);
    if (page.empty()) return;
    const int first = rowCount();
    beginInsertRows({}, first, first + static_cast<int>(page.size()) - 1);
    for (auto& row : page) rows_.push_back(std::move(row));
    endInsertRows();
}

int AuditModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}
int AuditModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMNS; }

QVariant AuditModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || role != Qt::DisplayRole) return {};
    const site::AuditRow& r = rows_[static_cast<std::size_t>(index.row())];
    switch (index.column()) {
        case TIME: return qs(r.time);
        case DOOR: return qs(r.door);
        // The entry is tested for being there and not for its value, so entry 0 still shows as
        // "запись 0". With no name, card or entry the cell is blank.
        case PERSON:
            // Somebody the site does not know: their card, or their entry.
            if (!r.person.empty()) return qs(r.person);
            if (!r.card.empty()) return QStringLiteral("карта ") + qs(r.card);
            if (r.entry) return QStringLiteral("запись %1").arg(*r.entry);
            return {};
        case EVENT: return qs(r.event);
        case NOTE: return QString::fromUtf8(site::audit_note_text(r.note, core::Language::Russian));
    }
    return {};
}

QVariant AuditModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* const names[] = {"Время", "Дверь", "Человек", "Событие", "Примечание"};
    return QString::fromUtf8(names[section]);
}

}  // namespace kp2::ui
