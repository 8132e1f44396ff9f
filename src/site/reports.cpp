#include "site/reports.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "data/csv_text.hpp"
#include "data/journal.hpp"

namespace kp2::site {

namespace {

#define KP2_PREPARE(name, sql)                 \
    auto name = site.db().prepare(sql);        \
    if (!name) return unexpected(storage_failure(name.error()))

template <class Each>
SiteStatus each_row(Statement& stmt, Each each) {
    for (;;) {
        auto row = stmt.step();
        if (!row) return unexpected(storage_failure(row.error()));
        if (!*row) return {};
        each(stmt);
    }
}

}  // namespace

SiteResult<std::vector<DoorStatus>> door_status(Site& site) {
    auto defaults = site.defaults();
    if (!defaults) return unexpected(defaults.error());

    // Keyed by id in hash maps and sorted vectors: a site of hundreds of
    // doors and thousands of people is read in a few milliseconds.
    struct PersonInfo {
        std::string name, uid, pin;
        bool all = false, current = true;
    };
    std::unordered_map<std::int64_t, PersonInfo> people;
    KP2_PREPARE(p, "SELECT id, name, uid, pin, all_doors, removed IS NULL FROM people");
    if (auto done = each_row(*p, [&](Statement& s) {
            people[s.integer(0)] = {s.text(1), s.text(2), s.text(3), s.integer(4) != 0, s.integer(5) != 0};
        });
        !done)
        return unexpected(done.error());
    static const PersonInfo nobody{};
    const auto person_info = [&](std::int64_t id) -> const PersonInfo& {
        auto it = people.find(id);
        return it == people.end() ? nobody : it->second;
    };
    std::vector<std::int64_t> everywhere;
    for (const auto& [id, info] : people)
        if (info.current && info.all) everywhere.push_back(id);

    std::unordered_map<std::int64_t, std::vector<std::int64_t>> access;
    KP2_PREPARE(a, "SELECT door_id, person_id FROM access");
    if (auto done = each_row(*a, [&](Statement& s) { access[s.integer(0)].push_back(s.integer(1)); }); !done)
        return unexpected(done.error());

    struct Row {
        std::int64_t person;
        std::optional<std::string> uid, pin;
    };
    std::unordered_map<std::int64_t, std::vector<Row>> rows;
    // The entries of each door's handle.
    KP2_PREPARE(e, "SELECT d.id, e.person_id, e.written_uid, e.written_pin FROM entries e "
                   "JOIN doors d ON d.handle_id = e.handle_id WHERE d.removed IS NULL");
    if (auto done = each_row(*e, [&](Statement& s) {
            rows[s.integer(0)].push_back({s.integer(1), s.optional_text(2), s.optional_text(3)});
        });
        !done)
        return unexpected(done.error());

    std::unordered_map<std::int64_t, VisitRecord> last;
    KP2_PREPARE(v,
                "SELECT door_id, started, outcome, detail, backup, events, drift_count, drift, clock_offset FROM visits "
                "WHERE id IN (SELECT max(id) FROM visits WHERE handle_id IS NOT NULL GROUP BY door_id)");
    if (auto done = each_row(*v, [&](Statement& s) {
            last[s.integer(0)] = {s.text(1),
                                  s.text(2),
                                  s.text(3),
                                  s.optional_text(4),
                                  static_cast<std::size_t>(s.integer(5)),
                                  static_cast<std::size_t>(s.integer(6)),
                                  s.text(7),
                                  s.optional_integer(8)};
        });
        !done)
        return unexpected(done.error());

    std::vector<DoorStatus> list;
    std::vector<std::int64_t> members, placed;
    KP2_PREPARE(d,
                "SELECT id, name, text, operating_mode, keypad_format, reader_format, access_mode, admin_pin, "
                "settings_written, events FROM doors WHERE removed IS NULL ORDER BY name");
    if (auto done = each_row(*d, [&](Statement& s) {
            const std::int64_t id = s.integer(0);
            DoorStatus status;
            status.name = s.text(1);
            status.text = s.text(2);
            status.events = static_cast<std::size_t>(s.integer(9));
            SettingValues own;
            for (int i = 0; i < 4; ++i)
                if (auto code = s.optional_integer(3 + i)) own.codes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*code);
            own.admin_pin = s.optional_text(7);
            if (s.is_null(8)) {
                status.settings_waiting = own != SettingValues{} || *defaults != SettingValues{};
            } else {
                const Bytes written = s.blob(8);
                if (written.size() == SETTINGS_SIZE) {
                    const Bytes wanted = wanted_settings(own, *defaults, written);
                    status.settings_waiting = wanted != written;
                }
            }

            // Who may open the door: everybody with every door, and those
            // given this one, while they are on the roster.
            members = everywhere;
            if (auto it = access.find(id); it != access.end())
                for (std::int64_t person : it->second)
                    if (person_info(person).current) members.push_back(person);
            std::sort(members.begin(), members.end());
            members.erase(std::unique(members.begin(), members.end()), members.end());
            const auto member = [&](std::int64_t person) {
                return std::binary_search(members.begin(), members.end(), person);
            };
            placed.clear();
            if (auto it = rows.find(id); it != rows.end()) {
                for (const Row& r : it->second) {
                    const PersonInfo& info = person_info(r.person);
                    if (!member(r.person)) {
                        status.to_remove.push_back(info.name);
                        continue;
                    }
                    placed.push_back(r.person);
                    if (!r.uid || !r.pin) status.to_add.push_back(info.name);
                    else if (*r.uid != info.uid || *r.pin != info.pin) status.to_change.push_back(info.name);
                }
            }
            std::sort(placed.begin(), placed.end());
            for (std::int64_t person : members)
                if (!std::binary_search(placed.begin(), placed.end(), person))
                    status.to_add.push_back(person_info(person).name);
            std::sort(status.to_add.begin(), status.to_add.end());
            std::sort(status.to_change.begin(), status.to_change.end());
            std::sort(status.to_remove.begin(), status.to_remove.end());

            const bool waiting = !status.to_add.empty() || !status.to_change.empty() || !status.to_remove.empty() ||
                                 status.settings_waiting;
            if (auto it = last.find(id); it != last.end()) {
                status.last_visit = it->second;
                const bool good = it->second.outcome == "written" || it->second.outcome == "nothing";
                status.state = !good ? DoorStatus::State::LastVisitFailed
                                     : waiting ? DoorStatus::State::ChangesWaiting : DoorStatus::State::UpToDate;
            } else {
                status.state = DoorStatus::State::NeverVisited;
            }
            list.push_back(std::move(status));
        });
        !done)
        return unexpected(done.error());
    return list;
}

std::optional<Period> parse_period(const std::string& text) {
    int y = 0, m = 0, d = 0;
    char tail = 0;
    const auto valid_day = [](int year, int month, int day) {
        static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        return day >= 1 && day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
    };
    char from[32], until[32];
    if (text.size() == 10 && std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) == 3) {
        if (m < 1 || m > 12 || !valid_day(y, m, d)) return std::nullopt;
        std::snprintf(from, sizeof from, "%04d-%02d-%02d 00:00:00", y, m, d);
        // The next day.
        int ny = y, nm = m, nd = d + 1;
        if (!valid_day(ny, nm, nd)) {
            nd = 1;
            if (++nm > 12) nm = 1, ++ny;
        }
        std::snprintf(until, sizeof until, "%04d-%02d-%02d 00:00:00", ny, nm, nd);
        return Period{from, until};
    }
    if (text.size() == 7 && std::sscanf(text.c_str(), "%4d-%2d%c", &y, &m, &tail) == 2) {
        if (m < 1 || m > 12) return std::nullopt;
        std::snprintf(from, sizeof from, "%04d-%02d-01 00:00:00", y, m);
        std::snprintf(until, sizeof until, "%04d-%02d-01 00:00:00", m == 12 ? y + 1 : y, m == 12 ? 1 : m + 1);
        return Period{from, until};
    }
    return std::nullopt;
}

SiteResult<std::vector<AuditRow>> audit(Site& site, const AuditFilter& filter, bool show_pins) {
    // Names the site never had are mistakes, not empty answers.
    if (filter.person) {
        KP2_PREPARE(known, "SELECT 1 FROM people WHERE name = ?");
        known->bind(1, *filter.person);
        auto row = known->step();
        if (!row) return unexpected(storage_failure(row.error()));
        if (!*row) return unexpected(SiteFailure{SiteError::NotFound, "no person \"" + *filter.person + "\" in the site"});
    }
    if (filter.door) {
        KP2_PREPARE(known, "SELECT 1 FROM doors WHERE name = ?");
        known->bind(1, *filter.door);
        auto row = known->step();
        if (!row) return unexpected(storage_failure(row.error()));
        if (!*row) return unexpected(SiteFailure{SiteError::NotFound, "no door \"" + *filter.door + "\" in the site"});
    }
    auto page = audit_page(site, filter, show_pins, std::nullopt, 0);
    if (!page) return unexpected(page.error());
    return std::move(page->rows);
}

namespace {

// A piece of SQL and the values of its parameters, in their order. Values
// are bound, never pasted into the text.
struct Sql {
    using Value = std::variant<std::int64_t, std::string>;
    std::string text;
    std::vector<Value> values;

    Sql& add(std::string_view piece) {
        text += piece;
        return *this;
    }
    Sql& add(std::string_view piece, Value value) {
        text += piece;
        values.push_back(std::move(value));
        return *this;
    }
    Sql& add(const Sql& other) {
        text += other.text;
        values.insert(values.end(), other.values.begin(), other.values.end());
        return *this;
    }
};

SiteResult<Statement> prepare_sql(Site& site, const Sql& sql) {
    auto stmt = site.db().prepare(sql.text);
    if (!stmt) return unexpected(storage_failure(stmt.error()));
    int at = 1;
    for (const auto& value : sql.values) std::visit([&](const auto& v) { stmt->bind(at++, v); }, value);
    return std::move(*stmt);
}

// The codes of a kind of event. "other", which has none of its own, is
// every code no kind names: a code is a record's byte.
std::vector<std::int64_t> kind_codes(const EventKind& kind) {
    if (!kind.codes.empty()) return {kind.codes.begin(), kind.codes.end()};
    std::set<std::int64_t> named;
    for (const auto& k : event_kinds()) named.insert(k.codes.begin(), k.codes.end());
    std::vector<std::int64_t> codes;
    for (std::int64_t c = 0; c <= 0xFF; ++c)
        if (!named.count(c)) codes.push_back(c);
    return codes;
}

// The cards of the site's events that contain the text: the distinct cards
// of the card index, one step of the index each.
constexpr const char* CARDS_CONTAINING =
    "WITH RECURSIVE c(card) AS (SELECT min(card) FROM events WHERE card IS NOT NULL "
    "UNION ALL SELECT (SELECT min(card) FROM events WHERE card > c.card) FROM c WHERE c.card IS NOT NULL) "
    "SELECT card FROM c WHERE instr(card, ?) > 0";

// Rows that one index finds: its name and what it is searched by.
struct IndexPart {
    const char* index;
    Sql condition;
};
// The audit's filter as conditions on the events (e), and for each filter
// that an index serves, the parts whose rows hold every event that passes it.
struct AuditQuery {
    std::vector<Sql> conditions;
    std::vector<std::vector<IndexPart>> sources;
};

AuditQuery audit_query(const AuditFilter& filter) {
    // The cheap tests first: a walk tests them on every event it passes.
    AuditQuery q;
    const auto both = [&](const char* index, Sql condition) {
        q.sources.push_back({{index, condition}});
        q.conditions.push_back(std::move(condition));
    };
    if (filter.kind) {
        Sql in = Sql().add("e.code IN (");
        const auto codes = kind_codes(*filter.kind);
        for (std::size_t i = 0; i < codes.size(); ++i) in.add(i ? ", ?" : "?", codes[i]);
        both("events_code", in.add(")"));
    }
    if (filter.door)
        both("events_door_time", Sql().add("e.door_id IN (SELECT id FROM doors WHERE name = ?)", *filter.door));
    if (filter.person)
        both("events_person", Sql().add("e.person_id IN (SELECT id FROM people WHERE name = ?)", *filter.person));
    if (filter.person_contains) {
        const std::string& text = *filter.person_contains;
        Sql people = Sql().add("e.person_id IN (SELECT id FROM people WHERE instr(name, ?) > 0)", text);
        q.sources.push_back({{"events_person", people},
                             {"events_card", Sql().add("e.card IN (").add(CARDS_CONTAINING, text).add(")")}});
        q.conditions.push_back(Sql().add("(").add(people).add(" OR instr(e.card, ?) > 0)", text));
    }
    return q;
}

constexpr const char* AUDIT_COLUMNS =
    "SELECT e.time, e.record, d.name, p.name, e.card, e.entry, e.code, e.elsewhere, e.person_id IS NOT NULL, e.id ";

// The rows of one part of the order (the events with a time, newest first,
// or those without, last added first) after `after` in it, at most `limit`
// (0: all). The narrowest filter whose index holds fewer than
// AUDIT_GATHER_LIMIT rows in that part gives the rows, sorted then; without
// one, events_audit is walked in the audit's order until the page is full.
SiteStatus audit_part(Site& site, const AuditQuery& q, const Sql& time, const char* order, std::size_t limit,
                      const std::function<void(Statement&)>& each_row_read) {
    const auto from_index = [&](const IndexPart& part, const char* what) {
        return Sql()
            .add("SELECT ")
            .add(what)
            .add(" FROM events e INDEXED BY ")
            .add(part.index)
            .add(" WHERE ")
            .add(part.condition)
            .add(" AND ")
            .add(time);
    };
    const std::vector<IndexPart>* narrowest = nullptr;
    std::int64_t fewest = AUDIT_GATHER_LIMIT;
    for (const auto& source : q.sources) {
        std::int64_t rows = 0;
        for (const auto& part : source) {
            const Sql count =
                Sql().add("SELECT count(*) FROM (").add(from_index(part, "1")).add(" LIMIT ?)", AUDIT_GATHER_LIMIT);
            auto stmt = prepare_sql(site, count);
            if (!stmt) return unexpected(stmt.error());
            auto row = stmt->step();
            if (!row) return unexpected(storage_failure(row.error()));
            rows += *row ? stmt->integer(0) : 0;
        }
        if (rows < fewest) {
            fewest = rows;
            narrowest = &source;
        }
    }
    Sql sql = Sql().add(AUDIT_COLUMNS).add(
        "FROM events e NOT INDEXED CROSS JOIN doors d ON d.id = e.door_id LEFT JOIN people p ON p.id = e.person_id "
        "WHERE e.id IN (");
    if (narrowest) {
        for (std::size_t i = 0; i < narrowest->size(); ++i)
            sql.add(i ? " UNION ALL " : "").add(from_index((*narrowest)[i], "e.id"));
        sql.add(")");
        for (const auto& c : q.conditions) sql.add(" AND ").add(c);
        sql.add(" AND ").add(time);
    } else {
        // The walk tests the filters on the index alone; only the page's
        // rows are read from the table.
        sql.add("SELECT e.id FROM events e INDEXED BY events_audit WHERE ").add(time);
        for (const auto& c : q.conditions) sql.add(" AND ").add(c);
        sql.add(" ORDER BY ").add(order);
        if (limit) sql.add(" LIMIT ?", static_cast<std::int64_t>(limit));
        sql.add(")");
    }
    sql.add(" ORDER BY ").add(order);
    if (limit) sql.add(" LIMIT ?", static_cast<std::int64_t>(limit));
    auto stmt = prepare_sql(site, sql);
    if (!stmt) return unexpected(stmt.error());
    return each_row(*stmt, each_row_read);
}

}  // namespace

SiteResult<AuditPage> audit_page(Site& site, const AuditFilter& filter, bool show_pins,
                                 const std::optional<AuditPosition>& after, std::size_t limit) {
    const AuditQuery q = audit_query(filter);
    AuditPage page;
    AuditPosition last;
    const auto read = [&](Statement& s) {
        const Bytes record = s.blob(1);
        const JournalEntry entry = decode_journal_entry(record);
        AuditRow row;
        row.time = s.is_null(0) ? entry.timestamp : s.text(0);
        row.door = s.text(2);
        const std::int64_t code = s.integer(6);
        if (auto described = journal_row(entry)) row.event = described->description;
        if (code == EVENT_UNKNOWN_PIN && !show_pins) row.event = entry.event + " ******";
        while (!row.event.empty() && row.event.back() == ' ') row.event.pop_back();
        row.person = s.is_null(3) ? "" : s.text(3);
        row.card = s.is_null(4) ? "" : s.text(4);
        if (!s.is_null(5)) row.entry = static_cast<std::size_t>(s.integer(5));
        if (s.integer(7) != 0) row.note = AuditNote::NoAccess;
        else if (code == EVENT_USER && s.integer(8) == 0)
            row.note = row.card.empty() ? AuditNote::NotInSite : AuditNote::CardNotInSite;
        else if (code == EVENT_UNKNOWN_CARD && s.integer(8) == 0) row.note = AuditNote::CardNotInSite;
        page.rows.push_back(std::move(row));
        last = {s.optional_text(0), s.integer(9)};
    };
    // The events with a time, newest first; then those whose record holds
    // no time (never within a period), last added first.
    if (!after || after->time) {
        Sql time = Sql().add("e.time IS NOT NULL");
        if (filter.since) time.add(" AND e.time >= ?", *filter.since);
        if (filter.until) time.add(" AND e.time < ?", *filter.until);
        if (after) time.add(" AND (e.time, e.id) < (?, ", *after->time).add("?)", after->id);
        if (auto done = audit_part(site, q, time, "e.time DESC, e.id DESC", limit, read); !done)
            return unexpected(done.error());
    }
    if ((!limit || page.rows.size() < limit) && !filter.since && !filter.until) {
        Sql time = Sql().add("e.time IS NULL");
        if (after && !after->time) time.add(" AND e.id < ?", after->id);
        if (auto done = audit_part(site, q, time, "e.id DESC", limit ? limit - page.rows.size() : 0, read); !done)
            return unexpected(done.error());
    }
    if (limit && page.rows.size() == limit) page.next = last;
    return page;
}

const char* audit_note_text(AuditNote note, core::Language language) {
    const bool ru = language == core::Language::Russian;
    switch (note) {
        case AuditNote::None: return "";
        case AuditNote::NoAccess: return ru ? "нет доступа к этой двери" : "no access to this door";
        case AuditNote::NotInSite: return ru ? "не в объекте" : "not in the site";
        case AuditNote::CardNotInSite: return ru ? "карта не в объекте" : "card not in the site";
    }
    return "";
}

std::string audit_csv(const std::vector<AuditRow>& rows, core::Language language) {
    std::vector<std::vector<std::string>> lines;
    lines.reserve(rows.size() + 1);
    if (language == core::Language::Russian)
        lines.push_back({"Время", "Дверь", "Событие", "Человек", "Карта", "Запись", "Примечание"});
    else
        lines.push_back({"time", "door", "event", "person", "card", "entry", "note"});
    for (const auto& r : rows) {
        lines.push_back({csv_field(r.time), csv_field(r.door), csv_field(r.event), csv_field(r.person),
                         kept_text_field(r.card), r.entry ? std::to_string(*r.entry) : std::string(),
                         csv_field(audit_note_text(r.note, language))});
    }
    return spreadsheet_csv(lines);
}

}  // namespace kp2::site
