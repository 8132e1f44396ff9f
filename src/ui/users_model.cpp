/*
 * Turns the raw bytes of the user table into cell texts and decides which rows a search leaves.
 * UsersModel::show_state() compares its copy of the entries with the new image, decodes those that
 * differ and announces them; data() then answers from the stored texts. UsersFilter sits between
 * that model and a view: set_query() parses the text once into an entry number and a digit string,
 * and filterAcceptsRow() tests rows against both. It reads the texts straight from the model by
 * source row, so the model must outlive it.
 */
#include "ui/users_model.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include "data/users.hpp"
#include "data/memory_image.hpp"
#include "ui/controls.hpp"

namespace kp2::ui {

namespace {

constexpr const char* UNDECODED = "-";
constexpr char16_t MASK = u'\u25CF';
constexpr const char* UID_NOT_HELD_TIP =
    "Ручка не может хранить этот UID как введён: последний байт FF читается как заполнение, "
    "и запись покажет другую карту. Сохранено: ";

}  // namespace

// The rows are created here at full number and later only refilled, so the model itself never
// inserts or removes rows.
UsersModel::UsersModel(QObject* parent) : QAbstractTableModel(parent), rows_(USER_ENTRY_COUNT) {}

int UsersModel::show_state(const app::AppState& state) {
    const MemoryImage& image = state.image;
    // An image that ends before this offset gives no entries at all, not a part of the table.
    const bool has_table = image.size() >= JOURNAL_OFFSET;
    int changed = 0;
    int run_start = -1;  // first row of the run of changed rows being collected
    // `end` is the row after the run: when rows 3 to 5 changed and row 6 did not, the call with 6
    // announces 3 to 5 in one signal. Without an open run it does nothing.
    auto close_run = [&](int end) {
        if (run_start < 0) return;
        emit dataChanged(index(run_start, 0), index(end - 1, columnCount() - 1));
        run_start = -1;
    };
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        Row& row = rows_[i];
        const auto mark = state.uid_not_held.find(i);
        const bool not_held = has_table && mark != state.uid_not_held.end();
        // Null without a table; the checks of has_table below keep it from being read.
        const std::uint8_t* bytes = has_table ? image.data() + user_entry_offset(i) : nullptr;
        // The mark is compared too, because it can change while the bytes stay the same.
        const bool same = row.present == has_table && row.not_held == not_held &&
                          (!has_table || std::memcmp(row.bytes.data(), bytes, ENTRY_SIZE) == 0);
        if (same) {
            close_run(static_cast<int>(i));
            continue;
        }
        row.present = has_table;
        row.not_held = not_held;
        if (has_table) {
            std::memcpy(row.bytes.data(), bytes, ENTRY_SIZE);
            const auto decoded = decode_user_entry(std::span<const std::uint8_t>(bytes, ENTRY_SIZE));
            row.decoded = decoded.has_value();
            row.uid = decoded ? qs(decoded->first) : QString::fromUtf8(UNDECODED);
            row.pin = decoded ? qs(decoded->second) : QString::fromUtf8(UNDECODED);
        } else {
            // Counting as decoded, with empty texts, keeps a missing table out of the used count.
            row.decoded = true;
            row.uid.clear();
            row.pin.clear();
        }
        ++changed;
        if (run_start < 0) run_start = static_cast<int>(i);
    }
    close_run(static_cast<int>(rows_.size()));
    if (changed > 0) {
        // Recounted after the signals, so a listener that calls used() during them still gets the
        // old count; the returned number tells the caller when to read it again.
        used_ = static_cast<int>(std::count_if(rows_.begin(), rows_.end(), [](const Row& row) {
            return !row.decoded || !row.uid.isEmpty() || !row.pin.isEmpty();
        }));
    }
    return changed;
}

void UsersModel::set_pins_shown(bool shown) {
    if (pins_shown_ == shown) return;
    pins_shown_ = shown;
    emit dataChanged(index(0, PIN_COLUMN), index(rowCount() - 1, PIN_COLUMN), {Qt::DisplayRole});
}

int UsersModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int UsersModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant UsersModel::data(const QModelIndex& index, int role) const {
    // Indexes that are invalid or past the last row get an empty value, as the row is used below
    // without a further check.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    const bool uid = index.column() == UID_COLUMN;
    switch (role) {
    case Qt::DisplayRole:
        // The "-" of an entry that does not decode is shown even while PINs are masked. Otherwise
        // there is one dot for each character, so 1234 becomes four dots.
        if (uid || !row.decoded || pins_shown_) return uid ? row.uid : row.pin;
        return QString(row.pin.size(), QChar(MASK));
    case Qt::EditRole:
        // The edit role gives the plain PIN even while it is masked; hiding it in the editor is
        // left to the delegate.
        return uid ? row.uid : row.pin;
    case Qt::ToolTipRole:
    case Qt::AccessibleDescriptionRole:
        if (!uid || !row.not_held) return {};
        return QString::fromUtf8(UID_NOT_HELD_TIP) + (row.uid.isEmpty() ? QStringLiteral("пусто") : row.uid);
    case NOT_HELD_ROLE:
        return uid && row.not_held;
    case ENTRY_ROLE:
        return index.row();
    case MASKED_ROLE:
        return !uid && !pins_shown_;
    default:
        return {};
    }
}

QVariant UsersModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Vertical) {
        if (role == Qt::DisplayRole) return section + 1;
        if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
        return {};
    }
    if (role == Qt::DisplayRole) return section == UID_COLUMN ? QStringLiteral("UID") : QStringLiteral("PIN");
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    return {};
}

Qt::ItemFlags UsersModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // set_editable() sends no signal: the flag is read when an edit is about to start, and an
    // editor already open is not affected.
    if (editable_) flags |= Qt::ItemIsEditable;
    return flags;
}

// ---------------------------------------------------------------- search

UsersFilter::UsersFilter(UsersModel* users, QObject* parent) : QSortFilterProxyModel(parent), users_(users) {
    setSourceModel(users);
}

void UsersFilter::set_query(const QString& query) {
    const QString trimmed = query.trimmed();
    if (trimmed == query_) return;
    query_ = trimmed;
    bool number = false;
    const int value = query_.toInt(&number, 10);
    // The digit check turns away a signed number such as +5, which toInt() accepts. A query of 007
    // means entry 7, while 256 is out of range and gives 0, leaving it to be searched as digits.
    number_ = number && value >= 1 && value <= static_cast<int>(USER_ENTRY_COUNT) &&
                      std::all_of(query_.begin(), query_.end(), is_decimal_digit)
                  ? value
                  : 0;
    // The query 04:A1-b2 becomes 04a1b2. One character that is neither a digit nor a separator
    // empties the whole string, so that 04x does not match as 04.
    digits_.clear();
    for (QChar c : query_) {
        if (c == QLatin1Char(':') || c == QLatin1Char('-') || c.isSpace()) continue;
        if (!is_hex_digit(c)) {
            digits_.clear();
            break;
        }
        digits_ += c.toLower();
    }
    refilter();
}

void UsersFilter::set_pins_searched(bool searched) {
    if (pins_searched_ == searched) return;
    pins_searched_ = searched;
    refilter();
}

// Nothing is refiltered here: the entry is being edited and therefore already listed, and it only
// has to be in the set before its new bytes reach the filter.
void UsersFilter::keep(int entry) { kept_.insert(entry); }

void UsersFilter::refilter() {
    // Cleared first, so that the rows kept for the old query are judged again by the new one.
    kept_.clear();
    invalidateRowsFilter();
}

bool UsersFilter::filterAcceptsRow(int source_row, const QModelIndex&) const {
    if (query_.isEmpty() || kept_.count(source_row) != 0) return true;
    // Rows count from 0 and entries from 1, so a number_ of 0 matches no row. A number also goes
    // on to the digit search: 12 finds entry 12 and the UIDs that contain 12.
    if (number_ == source_row + 1) return true;
    if (digits_.isEmpty()) return false;
    // The comparison is case-sensitive, so it relies on the decoded UIDs being in lower case like
    // digits_.
    if (users_->uid(source_row).contains(digits_)) return true;
    const bool decimal = std::all_of(digits_.begin(), digits_.end(), is_decimal_digit);
    return pins_searched_ && decimal && users_->pin(source_row).contains(digits_);
}

}  // namespace kp2::ui
