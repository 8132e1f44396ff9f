// The audit a page at a time: however a page is read (a narrow filter's
// index, or the events walked by time), the pages together are the events
// that pass the filter, newest first, each once, those without a time last.

#include "site/reports.hpp"
#include "site_fixture.hpp"

namespace kp2::test {
namespace {

// Wider than a filter gathers: the busy door and the busy person are walked.
constexpr int EVENTS = static_cast<int>(site::AUDIT_GATHER_LIMIT) * 2 + 2000;

struct Event {
    std::int64_t number;  // its entry column: tells the events apart in the audit's rows
    std::optional<std::string> time;
    std::string door, person, card;
    int code;
};

class AuditTest : public SiteTest {
protected:
    // Every tenth event at "Архив", the others at "Проходная". Even events are
    // a user's: Петрова's every 500th (card 0d0e0f), Иванов's the others
    // (card 0a0b0c); odd ones an unknown card (0badc0de, a few beef01),
    // released, "forced" now and then, or a code no kind names. Times spread
    // over the year out of the order the events were added, three events at
    // each (so times tie); every 701st event holds no time.
    void SetUp() override {
        SiteTest::SetUp();
        ASSERT_TRUE(site().add_door("Проходная", std::nullopt));
        ASSERT_TRUE(site().add_door("Архив", std::nullopt));
        ASSERT_TRUE(site().add_person({0, "Иванов", "0a0b0c", "1111", "", true, {}}));
        ASSERT_TRUE(site().add_person({0, "Петрова", "0d0e0f", "2222", "", true, {}}));
        const std::int64_t door_busy = count("SELECT id FROM doors WHERE name = 'Проходная'");
        const std::int64_t door_quiet = count("SELECT id FROM doors WHERE name = 'Архив'");
        const std::int64_t ivanov = count("SELECT id FROM people WHERE name = 'Иванов'");
        const std::int64_t petrova = count("SELECT id FROM people WHERE name = 'Петрова'");
        auto& db = site().db();
        ASSERT_TRUE(db.exec("BEGIN"));
        ASSERT_TRUE(db.exec("INSERT INTO visits (id, door_id, started, outcome) VALUES (1, 1, '2025-01-01', 'written')"));
        auto insert = db.prepare(
            "INSERT INTO events (door_id, visit_id, address, record, time, code, entry, person_id, card) "
            "VALUES (?, 1, ?, ?, ?, ?, ?, ?, ?)");
        ASSERT_TRUE(insert);
        for (int i = 0; i < EVENTS; ++i) {
            Event e;
            e.number = i + 1;
            const int second = i / 3;
            char time[24];
            std::snprintf(time, sizeof time, "2025-%02d-%02d %02d:%02d:%02d", 1 + second % 12, 1 + second / 12 % 28,
                          second / 336 % 24, second % 60, second / 7 % 60);
            if (i % 701 != 0) e.time = time;
            const bool quiet = i % 10 == 0;
            e.door = quiet ? "Архив" : "Проходная";
            std::optional<std::int64_t> person;
            if (i % 2 == 0) {
                e.code = 1;
                const bool few = i % 500 == 0;
                e.person = few ? "Петрова" : "Иванов";
                e.card = few ? "0d0e0f" : "0a0b0c";
                person = few ? petrova : ivanov;
            } else if (i % 8 == 1) {
                e.code = 2;
                e.card = i % 400 == 1 ? "beef01" : "0badc0de";
            } else if (i % 8 == 3) {
                e.code = i % 61 == 0 ? 7 : 6;
            } else {
                e.code = 20;
            }
            insert->bind(1, quiet ? door_quiet : door_busy).bind(2, std::int64_t{i});
            insert->bind_blob(3, journal_record(2025, 1, 1, 0, 0, 0, static_cast<std::uint8_t>(e.code), 0));
            insert->bind(4, e.time).bind(5, std::int64_t{e.code}).bind(6, e.number).bind(7, person);
            if (e.card.empty()) insert->bind_null(8);
            else insert->bind(8, e.card);
            ASSERT_TRUE(insert->run());
            events.push_back(std::move(e));
        }
        ASSERT_TRUE(db.exec("COMMIT"));
    }

    // What the audit must show, from the events themselves.
    std::vector<std::int64_t> expected(const site::AuditFilter& f) const {
        std::vector<const Event*> kept;
        for (const auto& e : events) {
            const auto has = [](const std::string& text, const std::string& part) {
                return text.find(part) != std::string::npos;
            };
            if (f.person && e.person != *f.person) continue;
            if (f.person_contains && !has(e.person, *f.person_contains) && !has(e.card, *f.person_contains)) continue;
            if (f.door && e.door != *f.door) continue;
            if (f.since && (!e.time || *e.time < *f.since)) continue;
            if (f.until && (!e.time || *e.time >= *f.until)) continue;
            if (f.kind) {
                std::set<int> named;
                for (const auto& k : site::event_kinds()) named.insert(k.codes.begin(), k.codes.end());
                const auto& codes = f.kind->codes;
                const bool in = codes.empty() ? !named.count(e.code)
                                              : std::find(codes.begin(), codes.end(), e.code) != codes.end();
                if (!in) continue;
            }
            kept.push_back(&e);
        }
        std::sort(kept.begin(), kept.end(), [](const Event* a, const Event* b) {
            if (a->time.has_value() != b->time.has_value()) return a->time.has_value();
            if (a->time != b->time) return *a->time > *b->time;
            return a->number > b->number;
        });
        std::vector<std::int64_t> numbers;
        for (const Event* e : kept) numbers.push_back(e->number);
        return numbers;
    }

    // The audit read page after page as the window's table reads it.
    std::vector<std::int64_t> paged(const site::AuditFilter& filter, std::size_t size) {
        std::vector<std::int64_t> numbers;
        std::optional<site::AuditPosition> after;
        for (int pages = 0; pages <= EVENTS; ++pages) {
            auto page = site::audit_page(site(), filter, false, after, size);
            EXPECT_TRUE(page) << page.error().detail;
            if (!page) break;
            EXPECT_LE(page->rows.size(), size);
            for (const auto& row : page->rows) numbers.push_back(row.entry ? static_cast<std::int64_t>(*row.entry) : 0);
            if (!page->next) break;
            after = page->next;
        }
        return numbers;
    }

    std::vector<Event> events;
};

TEST_F(AuditTest, PagesOfEveryFilterAreItsEventsNewestFirstEachOnce) {
    const auto period = *site::parse_period("2025-03");
    const auto with = [](auto change) {
        site::AuditFilter f;
        change(f);
        return f;
    };
    const std::vector<std::pair<std::string, site::AuditFilter>> cases = {
        {"nothing", {}},
        {"the quiet door", with([](auto& f) { f.door = "Архив"; })},
        {"the busy door", with([](auto& f) { f.door = "Проходная"; })},
        {"a person of few events", with([](auto& f) { f.person_contains = "Петр"; })},
        {"a text in both names", with([](auto& f) { f.person_contains = "ов"; })},
        {"a card of few events", with([](auto& f) { f.person_contains = "beef"; })},
        {"an unknown card", with([](auto& f) { f.person_contains = "bad"; })},
        {"a text that names nobody", with([](auto& f) { f.person_contains = "Сидоров"; })},
        {"a rare kind", with([](auto& f) { f.kind = *site::event_kind("forced"); })},
        {"the kind no other names", with([](auto& f) { f.kind = *site::event_kind("other"); })},
        {"a month", with([&](auto& f) {
             f.since = period.from;
             f.until = period.until;
         })},
        {"a month and a person", with([&](auto& f) {
             f.since = period.from;
             f.until = period.until;
             f.person_contains = "Петр";
         })},
        {"the quiet door, users, a text", with([](auto& f) {
             f.door = "Архив";
             f.kind = *site::event_kind("user");
             f.person_contains = "ов";
         })},
        {"a person by name since a day", with([](auto& f) {
             f.person = "Иванов";
             f.since = "2025-06-01 00:00:00";
         })},
    };
    for (const auto& [name, filter] : cases) {
        SCOPED_TRACE(name);
        const auto want = expected(filter);
        EXPECT_EQ(paged(filter, 499), want);
        // A small first page, as a short table asks for: the newest seven,
        // and whether there are more.
        auto first = site::audit_page(site(), filter, false, std::nullopt, 7);
        ASSERT_TRUE(first);
        std::vector<std::int64_t> newest;
        for (const auto& row : first->rows) newest.push_back(static_cast<std::int64_t>(*row.entry));
        EXPECT_EQ(newest, std::vector<std::int64_t>(want.begin(), want.begin() + std::min<std::size_t>(7, want.size())));
        EXPECT_EQ(first->next.has_value(), want.size() > 7);
    }
    // The whole audit at once (kp2ctl's) is the same list.
    site::AuditFilter door;
    door.door = "Архив";
    auto whole = site::audit(site(), door, false);
    ASSERT_TRUE(whole);
    std::vector<std::int64_t> numbers;
    for (const auto& row : *whole) numbers.push_back(static_cast<std::int64_t>(*row.entry));
    EXPECT_EQ(numbers, expected(door));
}

}  // namespace
}  // namespace kp2::test
