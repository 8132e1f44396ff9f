// The site's record against what the handles really recorded. Simulated
// handles on pseudo-terminals record events between visits while the site
// and the handles change: a handle moved to another door, a door removed and
// added back, a card replaced, a PIN changed and the numbering toggled, a
// user added at the keypad, a journal that fills and wraps. Whatever
// happened, every record is stored once, under the handle that recorded it,
// named by who held the entry when it was recorded.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "core/operations.hpp"
#include "device/commands.hpp"
#include "site/events.hpp"
#include "site/reports.hpp"
#include "site/visit.hpp"
#include "site_fixture.hpp"

namespace kp2::test {
namespace {

using site::DriftChoice;
using site::VisitOutcome;

class RecordTest;

struct RecordCase {
    const char* name;
    std::function<void(RecordTest&)> steps;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RecordTest : public SiteTest, public ::testing::WithParamInterface<RecordCase> {
public:
    using SiteTest::count;
    using SiteTest::site;

    // A handle of the test: its simulator, and what it recorded.
    struct Handle {
        Door* door = nullptr;
        int second = 0;  // the second of its records' times, its own
        std::size_t next = JOURNAL_OFFSET;  // where its next record goes
        struct Recorded {
            std::size_t address;
            Bytes record;
            std::string person;  // for a user's event: who held the entry
        };
        std::vector<Recorded> recorded;
        // Who holds each entry now, as far as the test knows.
        std::map<std::size_t, std::string> holder;
    };

    void SetUp() override {
        SiteTest::SetUp();
        ASSERT_TRUE(site().add_door("Склад", std::nullopt));
        ASSERT_TRUE(site().add_door("Офис", std::nullopt));
        person({0, "Иванов", "04a1b2", "1111", "", false, {"Склад", "Офис"}});
        person({0, "Петрова", "", "2222", "", true, {}});
        person({0, "Сидоров", "0a0b0c", "", "", false, {"Офис"}});
    }

    void person(const site::Person& p) {
        ASSERT_TRUE(site().add_person(p));
        roster[p.name] = {p.uid, p.pin};
    }
    void change(const std::string& name, const site::PersonChange& change) {
        ASSERT_TRUE(site().edit_person(name, change));
        if (change.uid) roster[name].first = *change.uid;
        if (change.pin) roster[name].second = *change.pin;
    }

    Handle& handle(const std::string& text) {
        handles.push_back(std::make_unique<Handle>());
        Handle& h = *handles.back();
        h.second = static_cast<int>(handles.size()) * 7;
        h.door = &start_door(text, handle_memory({}, 0));
        return h;
    }

    // The handle records these events: "Пользователь N" for each entry
    // given (0: the handle released, no user), a minute apart.
    void happen(Handle& h, const std::vector<std::size_t>& entries) {
        MemoryImage memory = h.door->sim->memory();
        for (std::size_t entry : entries) {
            const int n = minute_++;
            const Bytes record = journal_record(2025, 9, 1 + n / 1440, n / 60 % 24, n % 60, h.second,
                                                entry ? 1 : 6, entry ? static_cast<std::uint8_t>(entry) : 0xFF);
            std::copy(record.begin(), record.end(), memory.begin() + static_cast<std::ptrdiff_t>(h.next));
            h.recorded.push_back({h.next, record, entry ? h.holder[entry] : std::string()});
            h.next += ENTRY_SIZE;
            if (h.next == MEMORY_SIZE) h.next = JOURNAL_OFFSET;  // full: the oldest records go
        }
        h.door->sim->set_memory(memory);
    }

    // A user added at the handle's keypad; the site did not put them there.
    void keypad(Handle& h, std::size_t entry, const std::string& uid, const std::string& pin,
                const std::string& named_by_card) {
        MemoryImage memory = h.door->sim->memory();
        apply_user_edit(memory, entry - 1, UserField::Card, uid);
        apply_user_edit(memory, entry - 1, UserField::Pin, pin);
        h.door->sim->set_memory(memory);
        h.holder[entry] = named_by_card;
    }

    // Stores another custom text on the handle, as 'kp2ctl text set' does.
    void set_text(Handle& h, const std::string& text) {
        auto answered = kp2::set_text(*h.door->link, core::custom_text_bytes(text));
        ASSERT_TRUE(answered && *answered);
    }

    struct How {
        DriftChoice drift = DriftChoice::Cancel;
        bool move = false;
    };
    site::VisitReport sync(Handle& h) { return sync(h, How{DriftChoice::Cancel, false}); }
    site::VisitReport sync(Handle& h, How how) {
        site::VisitOptions o;
        o.backup_folder = folder.file("backups");
        site::VisitQuestions q;
        q.moved = [&](const site::MovedHandle&) { return how.move; };
        q.drift = [&](const auto&) { return how.drift; };
        q.confirm = [](const auto&, const auto&) { return true; };
        auto visited = site::visit(*h.door->link, site(), o, q);
        EXPECT_TRUE(visited) << visited.error().detail;
        if (!visited) return {};
        // After a good visit the handle holds the site's people: each entry
        // is the person whose card and PIN it holds.
        if (visited->outcome == VisitOutcome::Written || visited->outcome == VisitOutcome::Nothing) {
            const MemoryImage memory = h.door->sim->memory();
            h.holder.clear();
            for (std::size_t n = 1; n <= USER_ENTRY_COUNT; ++n) {
                const auto at = entry_of(memory, n);
                for (const auto& [name, card] : roster)
                    if (!(at.first.empty() && at.second.empty()) && card == at) h.holder[n] = name;
            }
        }
        return *visited;
    }

    // Every record of every handle stored once, under one handle of the
    // site per handle, named by who held the entry; nothing else stored.
    void check_record() {
        struct Stored {
            std::int64_t handle;
            std::string person;
        };
        std::map<std::pair<std::int64_t, Bytes>, std::vector<Stored>> stored;
        auto rows = site().db().prepare(
            "SELECT e.handle_id, e.address, e.record, coalesce(p.name, '') FROM events e "
            "LEFT JOIN people p ON p.id = e.person_id");
        ASSERT_TRUE(rows);
        std::size_t total = 0;
        for (;;) {
            auto row = rows->step();
            ASSERT_TRUE(row);
            if (!*row) break;
            stored[{rows->integer(1), rows->blob(2)}].push_back({rows->integer(0), rows->text(3)});
            ++total;
        }
        std::size_t recorded = 0;
        std::map<std::int64_t, std::size_t> owner;  // the site's handle -> the test's
        for (std::size_t i = 0; i < handles.size(); ++i) {
            const Handle& h = *handles[i];
            recorded += h.recorded.size();
            for (const auto& r : h.recorded) {
                auto it = stored.find({static_cast<std::int64_t>(r.address), r.record});
                ASSERT_TRUE(it != stored.end()) << "handle " << i << ": the record at " << r.address << " was lost";
                ASSERT_EQ(it->second.size(), 1u) << "handle " << i << ": the record at " << r.address << " is stored "
                                                 << it->second.size() << " times";
                const auto [mine, taken] = owner.emplace(it->second[0].handle, i);
                EXPECT_EQ(mine->second, i) << "records of two handles under one";
                EXPECT_EQ(it->second[0].person, r.person) << "handle " << i << ", record at " << r.address;
            }
        }
        EXPECT_EQ(owner.size(), handles.size()) << "one handle's records under two";
        EXPECT_EQ(total, recorded) << "events stored that no handle recorded";
    }

    std::map<std::string, std::pair<std::string, std::string>> roster;
    std::vector<std::unique_ptr<Handle>> handles;

private:
    int minute_ = 0;
};

TEST_P(RecordTest, EveryRecordOnceUnderItsHandleNamedByWhoHeldTheEntry) {
    GetParam().steps(*this);
    if (HasFatalFailure()) return;
    check_record();
}

const RecordCase CASES[] = {
    {"MovedToAnotherDoor",
     [](RecordTest& t) {
         auto& shop = t.handle("Склад");
         auto& office = t.handle("Офис");
         for (auto* h : {&shop, &office}) {
             t.sync(*h);
             t.happen(*h, {1, 2, 0});
             t.sync(*h);
         }
         const auto before = t.count("SELECT count(*) FROM events");
         // Склад's handle gets the text of a new door: asked, and refused first.
         ASSERT_TRUE(t.site().add_door("Цех", std::nullopt));
         t.set_text(shop, "Цех");
         t.happen(shop, {1, 2});
         EXPECT_EQ(t.sync(shop).outcome, VisitOutcome::Cancelled);
         EXPECT_EQ(t.count("SELECT count(*) FROM events"), before);
         auto moved = t.sync(shop, {DriftChoice::Cancel, true});
         EXPECT_EQ(moved.outcome, VisitOutcome::Written) << moved.summary();  // Иванов may not open Цех
         ASSERT_TRUE(moved.moved);
         EXPECT_EQ(moved.moved->from_door, "Склад");
         EXPECT_EQ(moved.new_events, 2u);
         // What was collected at Склад stays Склад's; Склад has no handle now.
         EXPECT_EQ(t.count("SELECT count(*) FROM events e JOIN doors d ON d.id = e.door_id WHERE d.name = 'Склад'"),
                   3);
         t.happen(shop, {2, 0});
         t.sync(shop);
         t.happen(office, {1});
         t.sync(office);
     }},
    {"DoorRemovedAndAddedBack",
     [](RecordTest& t) {
         auto& shop = t.handle("Склад");
         t.sync(shop);
         t.happen(shop, {1, 2, 0, 1});
         t.sync(shop);
         ASSERT_TRUE(t.site().remove_door("Склад"));
         ASSERT_TRUE(t.site().add_door("Склад", std::nullopt));
         ASSERT_TRUE(t.site().grant("Иванов", std::string("Склад")));
         t.happen(shop, {2, 1});
         // Known by its journal: its position and entries, no drift, no write.
         const auto back = t.sync(shop);
         EXPECT_EQ(back.outcome, VisitOutcome::Nothing) << back.summary();
         EXPECT_TRUE(back.drift.empty());
         EXPECT_EQ(back.new_events, 2u);
         EXPECT_FALSE(back.whole_journal);
     }},
    {"CardReplaced",
     [](RecordTest& t) {
         auto& shop = t.handle("Склад");
         t.sync(shop);
         t.happen(shop, {1, 2});
         t.sync(shop);
         t.happen(shop, {1});
         // The lost card replaced; the handle holds the old one until the visit.
         t.change("Иванов", {std::nullopt, std::string("04ffee"), std::nullopt, std::nullopt});
         t.happen(shop, {1});
         t.sync(shop);
         t.happen(shop, {1});
         t.sync(shop);
         // The lost card given to somebody else names none of Иванов's events.
         t.person({0, "Новиков", "04a1b2", "", "", false, {"Офис"}});
     }},
    {"PinChangedAndNumberingToggled",
     [](RecordTest& t) {
         auto& shop = t.handle("Склад");
         t.sync(shop);
         t.happen(shop, {1, 2});
         t.change("Петрова", {std::nullopt, std::nullopt, std::string("3333"), std::nullopt});
         t.happen(shop, {2});
         t.sync(shop);
         t.happen(shop, {2, 1});
         t.sync(shop);
         ASSERT_TRUE(t.site().set_user_numbers_from(0));
         ASSERT_TRUE(t.site().set_user_numbers_from(1));
     }},
    {"KeypadUsers",
     [](RecordTest& t) {
         auto& shop = t.handle("Склад");
         t.sync(shop);
         // A stranger's card, and Сидоров's card where the site did not put him.
         t.keypad(shop, 9, "0badc0de", "9999", "");
         t.keypad(shop, 10, "0a0b0c", "", "Сидоров");
         t.happen(shop, {1, 9, 10});
         EXPECT_EQ(t.sync(shop).outcome, VisitOutcome::Cancelled);
         t.happen(shop, {9});
         const auto erased = t.sync(shop, {DriftChoice::Erase});
         EXPECT_EQ(erased.outcome, VisitOutcome::Written) << erased.summary();
         EXPECT_EQ(erased.new_events, 4u);
         t.happen(shop, {1, 2});
         t.sync(shop);
     }},
    {"FullJournalThatWraps",
     [](RecordTest& t) {
         auto& shop = t.handle("Склад");
         auto& office = t.handle("Офис");
         t.sync(shop);
         t.sync(office);
         std::vector<std::size_t> day;
         for (std::size_t i = 0; i < (MEMORY_SIZE - JOURNAL_OFFSET) / ENTRY_SIZE - 2; ++i) day.push_back(i % 3);
         t.happen(shop, day);
         t.happen(office, {1, 3});
         t.sync(shop);
         t.sync(office);
         // Full, then written over from its start.
         t.happen(shop, {1, 2, 0, 2});
         t.sync(shop);
         t.happen(shop, {1});
         t.sync(shop);
     }},
};

INSTANTIATE_TEST_SUITE_P(Handles, RecordTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kp2::test
