#include "site/events.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include "data/users.hpp"
#include "data/hex.hpp"
#include "site/door_plan.hpp"

namespace kp2::site {

const std::vector<EventKind>& event_kinds() {
    static const std::vector<EventKind> kinds = {
        {"power", {0}},         {"user", {1}},       {"unknown-card", {2}}, {"unknown-pin", {3}},
        {"released", {6}},      {"forced", {7}},     {"locked", {8}},       {"programming", {9}},
        {"wrong-admin-pin", {10}}, {"other", {}},
    };
    return kinds;
}

std::optional<EventKind> event_kind(std::string_view name) {
    for (const auto& kind : event_kinds())
        if (name == kind.name) return kind;
    if (!name.empty() && name.size() <= 3 &&
        std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const int code = std::stoi(std::string(name));
        if (code <= 255) return EventKind{"code", {static_cast<std::uint8_t>(code)}};
    }
    return std::nullopt;
}

namespace {

std::optional<int> bcd(std::uint8_t byte, int low, int high) {
    const int tens = byte >> 4, units = byte & 0x0F;
    if (tens > 9 || units > 9) return std::nullopt;
    const int value = tens * 10 + units;
    if (value < low || value > high) return std::nullopt;
    return value;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::int64_t> seconds_of(const std::string& text) {
    int y, mo, d, h, mi, s;
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
    return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
}

}  // namespace

std::optional<std::string> record_time(std::span<const std::uint8_t> record) {
    if (record.size() < 7) return std::nullopt;
    const auto second = bcd(record[0] & 0x7F, 0, 59);
    const auto minute = bcd(record[1], 0, 59);
    const auto hour = bcd(record[2], 0, 23);
    const auto day = bcd(record[3], 1, 31);
    const auto month = bcd(record[5], 1, 12);
    const auto year = bcd(record[6], 0, 99);
    if (!second || !minute || !hour || !day || !month || !year) return std::nullopt;
    char text[24];
    std::snprintf(text, sizeof text, "20%02d-%02d-%02d %02d:%02d:%02d", *year, *month, *day, *hour, *minute, *second);
    return std::string(text);
}

std::optional<std::int64_t> seconds_between(const std::string& a, const std::string& b) {
    const auto sa = seconds_of(a), sb = seconds_of(b);
    if (!sa || !sb) return std::nullopt;
    return *sa - *sb;
}

SqlResult<Attributor> Attributor::load(Database& db, std::optional<std::int64_t> handle) {
    auto stmt = db.prepare("SELECT id, uid, pin FROM people ORDER BY removed IS NOT NULL, removed DESC, id");
    if (!stmt) return unexpected(stmt.error());
    Attributor a;
    for (;;) {
        auto row = stmt->step();
        if (!row) return unexpected(row.error());
        if (!*row) break;
        a.people_.push_back({stmt->integer(0), stmt->text(1), stmt->text(2)});
    }
    auto rows = db.prepare(std::string("SELECT handle_id, entry, person_id, uid, pin, after_visit, until_visit "
                                       "FROM entry_history ") +
                           (handle ? "WHERE handle_id = ? " : "") + "ORDER BY handle_id, entry, after_visit");
    if (!rows) return unexpected(rows.error());
    if (handle) rows->bind(1, *handle);
    for (;;) {
        auto row = rows->step();
        if (!row) return unexpected(row.error());
        if (!*row) break;
        a.history_.push_back({rows->integer(0), static_cast<std::size_t>(rows->integer(1)), rows->integer(2),
                              rows->text(3), rows->text(4), rows->integer(5), rows->optional_integer(6)});
    }
    return a;
}

void Attributor::add(std::int64_t id, const std::string& uid, const std::string& pin) {
    people_.insert(people_.begin(), Known{id, uid, pin});
}

std::optional<std::int64_t> Attributor::holder(const std::string& uid, const std::string& pin) const {
    for (const auto& p : people_) {
        const bool same = uid.empty() ? p.uid.empty() && p.pin == pin : p.uid == uid;
        if (same) return p.id;
    }
    return std::nullopt;
}

Attribution Attributor::attribute(std::span<const std::uint8_t> record, const Bytes& held, int first,
                                  std::int64_t handle, std::int64_t visit) const {
    Attribution a;
    if (record.size() < ENTRY_SIZE) return a;
    const std::uint8_t code = record[7];
    if (code == EVENT_USER) {
        const int n = record[8] + (first == 0 ? 1 : 0);
        if (n < 1 || n > static_cast<int>(USER_ENTRY_COUNT) || held.size() < JOURNAL_OFFSET) return a;
        a.entry = static_cast<std::size_t>(n);
        const Slot slot = read_slot(held, *a.entry);
        if (!slot.used || !slot.decodes) return a;
        if (!slot.uid.empty()) a.card = slot.uid;
        // Who the site had put there for this visit's records, if the
        // handle held what it wrote; the latest such row.
        const auto key = [](const HistoryRow& r) { return std::pair(r.handle, r.entry); };
        auto from = std::lower_bound(history_.begin(), history_.end(), std::pair(handle, *a.entry),
                                     [&](const HistoryRow& r, const auto& k) { return key(r) < k; });
        for (auto it = from; it != history_.end() && key(*it) == std::pair(handle, *a.entry); ++it) {
            const bool in_force = it->after_visit < visit && (!it->until_visit || *it->until_visit >= visit);
            if (in_force && it->uid == slot.uid && it->pin == slot.pin) a.person = it->person;
        }
        if (!a.person) a.person = holder(slot.uid, slot.pin);
    } else if (code == EVENT_UNKNOWN_CARD) {
        const std::string card = hex_lower(trim_erased(record.subspan(8, 8)));
        if (card.empty()) return a;
        a.card = card;
        for (const auto& p : people_) {
            if (p.uid == card) {
                a.person = p.id;
                a.elsewhere = true;
                break;
            }
        }
    }
    return a;
}

SqlStatus record_history(Database& db, std::int64_t handle, std::int64_t visit,
                         const std::vector<std::pair<std::size_t, EntryNow>>& entries) {
    std::map<std::size_t, const EntryNow*> now;
    for (const auto& [entry, e] : entries) now[entry] = &e;
    auto open = db.prepare("SELECT id, entry, person_id, uid, pin FROM entry_history "
                           "WHERE handle_id = ? AND until_visit IS NULL");
    auto close = db.prepare("UPDATE entry_history SET until_visit = ? WHERE id = ?");
    auto add = db.prepare("INSERT INTO entry_history (handle_id, entry, person_id, uid, pin, after_visit) "
                          "VALUES (?, ?, ?, ?, ?, ?)");
    for (auto* stmt : {&open, &close, &add})
        if (!*stmt) return unexpected(stmt->error());
    open->bind(1, handle);
    std::vector<std::int64_t> closing;
    for (;;) {
        auto row = open->step();
        if (!row) return unexpected(row.error());
        if (!*row) break;
        auto it = now.find(static_cast<std::size_t>(open->integer(1)));
        if (it != now.end() && it->second->person == open->integer(2) && it->second->uid == open->text(3) &&
            it->second->pin == open->text(4)) {
            now.erase(it);  // still there
            continue;
        }
        closing.push_back(open->integer(0));
    }
    for (std::int64_t id : closing) {
        if (auto done = close->bind(1, visit).bind(2, id).run(); !done) return done;
    }
    for (const auto& [entry, e] : now) {
        if (auto done = add->bind(1, handle)
                            .bind(2, static_cast<std::int64_t>(entry))
                            .bind(3, e->person)
                            .bind(4, e->uid)
                            .bind(5, e->pin)
                            .bind(6, e->found ? visit - 1 : visit)
                            .run();
            !done)
            return done;
    }
    return {};
}

}  // namespace kp2::site

namespace kp2::site {

SiteStatus Site::set_user_numbers_from(int first) {
    if (first != 0 && first != 1)
        return unexpected(SiteFailure{SiteError::Invalid, "user numbers start at 0 or 1"});
    auto tx = Transaction::begin(db_);
    if (!tx) return unexpected(storage_failure(tx.error()));
    const auto failed = [](const SqlError& e) { return unexpected(storage_failure(e)); };
    auto set = db_.prepare("UPDATE site SET user_numbers_from = ?");
    if (!set) return failed(set.error());
    if (auto done = set->bind(1, static_cast<std::int64_t>(first)).run(); !done) return failed(done.error());

    // Every user event attributed anew by what its visit read and the
    // entries' history: the same numbering gives the same names again.
    auto attributor = Attributor::load(db_);
    if (!attributor) return failed(attributor.error());
    std::map<std::int64_t, Bytes> held;
    auto visits = db_.prepare("SELECT id, held FROM visits WHERE held IS NOT NULL");
    if (!visits) return failed(visits.error());
    for (;;) {
        auto row = visits->step();
        if (!row) return failed(row.error());
        if (!*row) break;
        held[visits->integer(0)] = visits->blob(1);
    }
    auto events = db_.prepare("SELECT id, visit_id, record, handle_id FROM events WHERE code = ?");
    auto update = db_.prepare("UPDATE events SET entry = ?, person_id = ?, card = ? WHERE id = ?");
    if (!events) return failed(events.error());
    if (!update) return failed(update.error());
    events->bind(1, static_cast<std::int64_t>(EVENT_USER));
    for (;;) {
        auto row = events->step();
        if (!row) return failed(row.error());
        if (!*row) break;
        const Bytes record = events->blob(2);
        const std::int64_t visit = events->integer(1);
        auto area = held.find(visit);
        const Attribution a = attributor->attribute(record, area == held.end() ? Bytes() : area->second, first,
                                                    events->integer(3), visit);
        if (a.entry) update->bind(1, static_cast<std::int64_t>(*a.entry));
        else update->bind_null(1);
        update->bind(2, a.person).bind(3, a.card).bind(4, events->integer(0));
        if (auto done = update->run(); !done) return failed(done.error());
    }
    if (auto done = tx->commit(); !done) return failed(done.error());
    return {};
}

}  // namespace kp2::site
