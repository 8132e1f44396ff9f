// Visits of simulated handles on pseudo-terminals: what is written and
// collected, what survives a visit cut off, and what the events say.

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <stop_token>

#include "device/commands.hpp"
#include "site/reports.hpp"
#include "app/site_window.hpp"
#include "site/visit.hpp"
#include "site_fixture.hpp"

namespace kp2::test {
namespace {

using site::VisitOutcome;

// The configuration area of a handle's memory.
Bytes config_of(const MemoryImage& memory) {
    return Bytes(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(CONFIG_AREA_SIZE));
}

std::size_t count_commands(const sim::HandleSim& sim, std::uint8_t op, std::size_t from = 0) {
    std::size_t n = 0;
    for (const auto& c : sim.commands())
        if (!c.empty() && c[0] == op && (c.size() < 3 || ((c[1] << 8) | c[2]) >= static_cast<int>(from))) ++n;
    return n;
}

// A fixed local time for the visits: 2025-08-25 12:00:00.
std::chrono::system_clock::time_point noon() {
    std::tm tm{};
    tm.tm_year = 125;
    tm.tm_mon = 7;
    tm.tm_mday = 25;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class VisitTest : public SiteTest {
protected:
    void SetUp() override {
        SiteTest::SetUp();
        ASSERT_TRUE(site().add_door("Склад 3", std::nullopt));
        ASSERT_TRUE(site().add_door("Офис", std::nullopt));
        ASSERT_TRUE(site().add_person({0, "Иванов", "04a1b2", "1111", "", false, {"Склад 3"}}));
        ASSERT_TRUE(site().add_person({0, "Петрова", "", "2222", "", true, {}}));
    }

    site::VisitOptions options() {
        site::VisitOptions o;
        o.backup_folder = folder.file("backups");
        o.now = noon;
        return o;
    }

    static site::VisitQuestions yes(site::DriftChoice drift = site::DriftChoice::Cancel) {
        site::VisitQuestions q;
        q.drift = [drift](const auto&) { return drift; };
        q.confirm = [](const auto&, const auto&) { return true; };
        return q;
    }

    Expected<site::VisitReport, site::VisitFailure> visit(Door& door, site::VisitOptions o,
                                                          site::VisitQuestions q = yes()) {
        return site::visit(*door.link, site(), o, q);
    }

    std::vector<site::AuditRow> audit(site::AuditFilter filter = {}) {
        auto rows = site::audit(site(), filter, false);
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<site::AuditRow>{};
    }
};

TEST_F(VisitTest, AVisitWritesTheRosterAndTheSecondWritesNothingAndCollectsNothingNew) {
    Door& door = start_door("Склад 3", handle_memory({}, 10));
    auto first = visit(door, options());
    ASSERT_TRUE(first) << first.error().detail;
    EXPECT_EQ(first->outcome, VisitOutcome::Written) << first->failure;
    EXPECT_EQ(first->plan.users_added, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(first->new_events, 10u);
    EXPECT_TRUE(first->backup.has_value());
    EXPECT_TRUE(door.sim->clock().has_value());
    const MemoryImage memory = door.sim->memory();
    EXPECT_EQ(entry_of(memory, 1), (std::pair<std::string, std::string>{"04a1b2", "1111"}));
    EXPECT_EQ(entry_of(memory, 2), (std::pair<std::string, std::string>{"", "2222"}));
    // What the visit says the handle holds is what it holds.
    EXPECT_TRUE(first->config.read);
    EXPECT_EQ(first->config.held, config_of(memory));

    door.sim->clear_commands();
    auto second = visit(door, options());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->outcome, VisitOutcome::Nothing);
    EXPECT_EQ(second->config.held, config_of(memory));
    EXPECT_EQ(second->new_events, 0u);
    EXPECT_FALSE(second->whole_journal);
    EXPECT_EQ(count_commands(*door.sim, OP_WRITE), 0u);
    // The journal's first block (it tells the handle), the configuration
    // area, then the journal's last block and the erased one after it.
    EXPECT_EQ(count_commands(*door.sim, OP_READ, JOURNAL_OFFSET), 3u);
    EXPECT_EQ(count("SELECT count(*) FROM events"), 10);

    auto status = site::door_status(site());
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)[1].name, "Склад 3");
    EXPECT_EQ((*status)[1].state, site::DoorStatus::State::UpToDate);
    EXPECT_EQ((*status)[0].state, site::DoorStatus::State::NeverVisited);
    EXPECT_EQ((*status)[0].to_add, std::vector<std::string>{"Петрова"});

    // A revoked person waits for the next visit, which erases their entry.
    ASSERT_TRUE(site().revoke("Иванов", std::string("Склад 3")));
    status = site::door_status(site());
    EXPECT_EQ((*status)[1].to_remove, std::vector<std::string>{"Иванов"});
    auto third = visit(door, options());
    ASSERT_TRUE(third);
    EXPECT_EQ(third->plan.users_erased, std::vector<std::size_t>{1});
    EXPECT_EQ(entry_of(door.sim->memory(), 1), (std::pair<std::string, std::string>{"", ""}));
    EXPECT_EQ(count("SELECT count(*) FROM entries"), 1);
}

TEST_F(VisitTest, NewRecordsComeFromTheLastBlockOnAClearedOrWrappedJournalIsReadWholeAndCountedOnce) {
    MemoryImage memory = handle_memory({{1, "04a1b2", "1111"}, {2, "", "2222"}}, 10);
    Door& door = start_door("Склад 3", memory);
    ASSERT_EQ(visit(door, options())->new_events, 10u);

    append_records(memory, {journal_record(2025, 8, 26, 9, 0, 0, 6), journal_record(2025, 8, 26, 9, 1, 0, 8)});
    door.sim->set_memory(memory);
    auto more = visit(door, options());
    ASSERT_TRUE(more);
    EXPECT_EQ(more->new_events, 2u);
    EXPECT_FALSE(more->whole_journal);

    // Cleared, then three events: the old last block no longer holds what it held.
    std::fill(memory.begin() + JOURNAL_OFFSET, memory.end(), ERASED_BYTE);
    append_records(memory, {journal_record(2025, 8, 27, 9, 0, 0, 0), journal_record(2025, 8, 27, 9, 0, 5, 9),
                            journal_record(2025, 8, 27, 9, 1, 0, 6)});
    door.sim->set_memory(memory);
    auto cleared = visit(door, options());
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->whole_journal);
    EXPECT_EQ(cleared->new_events, 3u);

    // Filled up, then wrapped: its first two records written anew. The
    // reading goes on at the journal's start and stops at the third, which
    // the site holds.
    std::vector<Bytes> records;
    for (int r = 3; r < 1792; ++r) records.push_back(journal_record(2025, 9, 1 + r / 1440, r / 60 % 24, r % 60, 0, 6));
    append_records(memory, records);
    door.sim->set_memory(memory);
    auto full = visit(door, options());
    ASSERT_TRUE(full);
    EXPECT_FALSE(full->whole_journal);
    EXPECT_EQ(full->new_events, 1789u);
    std::copy_n(journal_record(2025, 9, 5, 8, 0, 0, 0).begin(), ENTRY_SIZE, memory.begin() + JOURNAL_OFFSET);
    std::copy_n(journal_record(2025, 9, 5, 8, 0, 9, 9).begin(), ENTRY_SIZE, memory.begin() + JOURNAL_OFFSET + 16);
    door.sim->set_memory(memory);
    auto wrapped = visit(door, options());
    ASSERT_TRUE(wrapped);
    EXPECT_FALSE(wrapped->whole_journal);
    EXPECT_EQ(wrapped->new_events, 2u);
    EXPECT_EQ(count("SELECT count(*) FROM events"), 10 + 2 + 3 + 1789 + 2);
    EXPECT_EQ(count("SELECT events FROM doors WHERE name = 'Склад 3'"), 10 + 2 + 3 + 1789 + 2);
}

// A busy door: its journal fills and the handle writes on over its oldest
// records, from the journal's start. A visit reads what it needs to know
// what is new: where the newest record it read was, and on from there up to
// the first record the site holds; the whole journal only when the handle
// wrote past where it was read, or nothing tells where it goes on.
TEST_F(VisitTest, AFullJournalIsReadOnlyAsFarAsItWasWrittenOver) {
    constexpr std::size_t RECORDS = (MEMORY_SIZE - JOURNAL_OFFSET) / ENTRY_SIZE;
    MemoryImage memory = handle_memory({{1, "04a1b2", "1111"}, {2, "", "2222"}}, 0);
    std::size_t written = 0;  // records the handle wrote, one a minute
    // The handle records `n` events, going on at the journal's start once it is full.
    const auto happen = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i, ++written) {
            const int m = static_cast<int>(written);
            const Bytes record = journal_record(2025, 1 + m / 40000, 1 + m / 1440 % 28, m / 60 % 24, m % 60, 0,
                                                m % 2 ? 1 : 6, m % 2 ? 1 : 0xFF);
            std::copy(record.begin(), record.end(),
                      memory.begin() + static_cast<std::ptrdiff_t>(JOURNAL_OFFSET + written % RECORDS * ENTRY_SIZE));
        }
    };
    struct Step {
        const char* what;
        std::size_t events;      // the handle records so many
        std::size_t collected;   // new events the visit collects
        bool whole;              // it reads the journal from its start
        std::size_t most_reads;  // journal blocks asked for, at most (the first, which tells the handle, included)
    };
    const Step steps[] = {
        {"a journal near full, met for the first time", RECORDS - 12, RECORDS - 12, true, RECORDS / 4 + 1},
        {"filled up to its end", 12, 12, false, 5},
        {"full, nothing new", 0, 0, false, 2},
        {"a few records over its start", 3, 3, false, 2},
        {"wrapped, nothing new", 0, 0, false, 1},
        {"a hundred more over its start", 100, 100, false, 27},
        {"on from inside the block of the newest record read", 5, 5, false, 4},
        {"round past where it was read: all new", RECORDS + 7, RECORDS, true, RECORDS / 4 + 2},
        {"nothing tells where it goes on", 0, 0, true, RECORDS / 4 + 1},
        {"two new records tell", 2, 2, true, RECORDS / 4 + 1},
        {"then nothing new costs little again", 0, 0, false, 2},
        {"and forty more", 40, 40, false, 12},
    };
    // Replies at once rather than at the line's pace: the whole readings
    // of the case are many.
    sim::SimOptions fast;
    fast.byte_time_us = 0;
    Door& door = start_door("Склад 3", memory, fast);
    std::size_t stored = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        happen(step.events);
        door.sim->set_memory(memory);
        door.sim->clear_commands();
        auto visited = visit(door, options());
        ASSERT_TRUE(visited) << visited.error().detail;
        EXPECT_EQ(visited->new_events, step.collected);
        EXPECT_EQ(visited->whole_journal, step.whole);
        EXPECT_LE(count_commands(*door.sim, OP_READ, JOURNAL_OFFSET), step.most_reads);
        stored += step.collected;
        // Every record the handle holds is stored, once.
        EXPECT_EQ(count("SELECT count(*) FROM events"), static_cast<std::int64_t>(stored));
        for (std::size_t at = JOURNAL_OFFSET; at < MEMORY_SIZE; at += 997 * ENTRY_SIZE) {
            auto stmt = site().db().prepare("SELECT count(*) FROM events WHERE address = ? AND record = ?");
            ASSERT_TRUE(stmt);
            stmt->bind(1, static_cast<std::int64_t>(at))
                .bind_blob(2, std::span<const std::uint8_t>(memory.data() + at, ENTRY_SIZE));
            ASSERT_TRUE(stmt->step());
            const bool erased = std::all_of(memory.begin() + static_cast<std::ptrdiff_t>(at),
                                            memory.begin() + static_cast<std::ptrdiff_t>(at + ENTRY_SIZE),
                                            [](std::uint8_t b) { return b == ERASED_BYTE; });
            EXPECT_EQ(stmt->integer(0), erased ? 0 : 1) << at;
        }
    }
}

TEST_F(VisitTest, ALineLostMidReadOrMidWriteLeavesTheSiteWholeAndTheNextVisitFinishesTheJob) {
    // Six people: entries 1 to 6, two writes of 48 bytes.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(site().add_person({0, "P" + std::to_string(i), "0" + std::to_string(i) + "0a", "", "", true, {}}));
    const MemoryImage memory = handle_memory({}, 40);
    // Lost while the journal is read: recorded as failed, nothing collected.
    sim::SimOptions lost;
    lost.faults.vanish_after = 1 + 1 + 64 + 3;  // the text, the first journal block, the configuration area, three journal blocks
    Door& cut = start_door("Склад 3", memory, lost);
    auto failed = visit(cut, options());
    ASSERT_TRUE(failed) << failed.error().detail;
    EXPECT_EQ(failed->outcome, VisitOutcome::Failed);
    ASSERT_TRUE(failed->link_failure.has_value());
    // Nothing was written: the handle holds what was read.
    EXPECT_EQ(failed->config.held, config_of(memory));
    EXPECT_EQ(count("SELECT count(*) FROM events"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM visits WHERE outcome = 'failed'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM entries"), 0);

    // Lost part-way through the write: a handle with some of the writes.
    sim::SimOptions lost_writing;
    lost_writing.faults.vanish_after = 1 + 1 + 64 + 11 + 1 + 1;  // ... 11 journal blocks, presence check, one write
    Door& cut_writing = start_door("Склад 3", memory, lost_writing);
    auto partial = visit(cut_writing, options());
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->outcome, VisitOutcome::Failed) << partial->summary();
    EXPECT_EQ(partial->planned, 2u);
    EXPECT_GE(partial->sent, 1u);  // what left the host; the line went after the first
    EXPECT_FALSE(partial->failure.empty());
    // Cut before the read-back: what the handle took is not certain.
    EXPECT_TRUE(partial->config.read);
    EXPECT_FALSE(partial->config.held.has_value());
    EXPECT_EQ(count("SELECT count(*) FROM events"), 40);
    EXPECT_EQ(count("SELECT count(*) FROM visits WHERE outcome = 'failed'"), 2);

    // The same handle again, with what it held when the line went.
    Door& again = start_door("Склад 3", cut_writing.sim->memory());
    auto finished = visit(again, options());
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->outcome, VisitOutcome::Written) << finished->summary();
    EXPECT_LE(finished->plan.writes.size(), 1u);
    EXPECT_EQ(finished->new_events, 0u);
    EXPECT_EQ(count("SELECT count(*) FROM events"), 40);
    EXPECT_EQ(entry_of(again.sim->memory(), 1), (std::pair<std::string, std::string>{"04a1b2", "1111"}));
    EXPECT_EQ(entry_of(again.sim->memory(), 2), (std::pair<std::string, std::string>{"", "2222"}));
    EXPECT_EQ(entry_of(again.sim->memory(), 6), (std::pair<std::string, std::string>{"030a", ""}));
}

TEST_F(VisitTest, AStopDuringTheWriteIsRecordedAsInterrupted) {
    Door& door = start_door("Склад 3", handle_memory({}, 3));
    std::stop_source stop;
    auto o = options();
    o.stop = stop.get_token();
    auto q = yes();
    q.progress = [&](site::VisitStage stage, std::size_t done, std::size_t) {
        if (stage == site::VisitStage::Writing && done == 2) stop.request_stop();
    };
    auto stopped = visit(door, o, q);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->outcome, VisitOutcome::Interrupted);
    EXPECT_TRUE(stopped->config.read);
    EXPECT_FALSE(stopped->config.held.has_value());
    EXPECT_EQ(count("SELECT count(*) FROM visits WHERE outcome = 'interrupted'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM events"), 3);
    auto status = site::door_status(site());
    EXPECT_EQ((*status)[1].state, site::DoorStatus::State::LastVisitFailed);
}

TEST_F(VisitTest, AHandleIsKnownByItsTextOrEnrolledWithTheDoorsTextAndAnotherDoorsIsNotTakenUnasked) {
    Door& stranger = start_door("KP-2", handle_memory({}, 0));
    auto unknown = visit(stranger, options());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().cause, site::VisitError::UnknownHandle);
    EXPECT_FALSE(unknown.error().config.read);
    EXPECT_EQ(unknown.error().doors.size(), 2u);
    EXPECT_EQ(count_commands(*stranger.sim, OP_WRITE), 0u);

    // Enrolled: the door's text goes onto the handle, and a second factory
    // handle is enrolled the same way.
    auto o = options();
    o.door = "Офис";
    auto enrolled = visit(stranger, o);
    ASSERT_TRUE(enrolled) << enrolled.error().detail;
    EXPECT_TRUE(enrolled->enrolled);
    EXPECT_EQ(enrolled->outcome, VisitOutcome::Written) << enrolled->summary();
    EXPECT_EQ(stranger.sim->custom_text(), text_bytes("Офис"));
    EXPECT_EQ(site().door("Офис")->text, "Офис");
    auto again = visit(stranger, options());  // known by its text now
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->enrolled);
    Door& second = start_door("KP-2", handle_memory({}, 0));
    o.door = "Склад 3";
    ASSERT_TRUE(visit(second, o));
    EXPECT_EQ(second.sim->custom_text(), text_bytes("Склад 3"));

    // The handle of Офис named as Склад 3: asked, and left where it is.
    std::vector<site::MovedHandle> asked;
    auto q = yes();
    q.moved = [&](const site::MovedHandle& m) {
        asked.push_back(m);
        return false;
    };
    stranger.sim->clear_commands();
    auto refused = visit(stranger, o, q);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->outcome, VisitOutcome::Cancelled);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].from_door, "Офис");
    EXPECT_EQ(asked[0].to_door, "Склад 3");
    EXPECT_NE(refused->failure.find("door \"Офис\""), std::string::npos) << refused->failure;
    EXPECT_EQ(count_commands(*stranger.sim, OP_WRITE) + count_commands(*stranger.sim, OP_SET_TEXT), 0u);
    EXPECT_EQ(stranger.sim->custom_text(), text_bytes("Офис"));
    // A cancelled visit of a handle the door did not take says nothing of the door.
    auto status = site::door_status(site());
    EXPECT_EQ((*status)[1].state, site::DoorStatus::State::UpToDate);
}

TEST_F(VisitTest, EventsNameThePersonAtTheirEntryAndFollowTheSitesNumbering) {
    ASSERT_TRUE(site().add_person({0, "Сидоров", "0a0b0c", "", "", false, {"Офис"}}));
    MemoryImage memory = handle_memory({{2, "04a1b2", "1111"}, {3, "", "2222"}}, 0);
    Bytes unknown_card = journal_record(2025, 8, 25, 10, 0, 0, 2, 0x0a);
    unknown_card[9] = 0x0b;
    unknown_card[10] = 0x0c;
    append_records(memory, {journal_record(2025, 8, 25, 9, 0, 0, 1, 2), journal_record(2025, 8, 25, 9, 5, 0, 1, 3),
                            unknown_card, journal_record(2025, 8, 25, 11, 0, 0, 1, 0)});
    Door& door = start_door("Склад 3", memory);
    auto visited = visit(door, options());
    ASSERT_TRUE(visited);
    EXPECT_EQ(visited->warnings.size(), 1u);  // "Пользователь 0" under numbering from 1

    auto rows = audit();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].person, "Сидоров");
    EXPECT_EQ(rows[1].note, site::AuditNote::NoAccess);
    EXPECT_EQ(rows[2].person, "Петрова");
    EXPECT_EQ(rows[3].person, "Иванов");
    EXPECT_EQ(rows[3].entry, 2u);

    ASSERT_TRUE(site().set_user_numbers_from(0));
    rows = audit();
    EXPECT_EQ(rows[0].person, "");  // entry 1 is empty on the handle
    EXPECT_EQ(rows[2].person, "");  // "Пользователь 3" is entry 4 now
    EXPECT_EQ(rows[3].person, "Петрова");

    site::AuditFilter filter;
    filter.person = "Петрова";
    auto period = site::parse_period("2025-08");
    filter.since = period->from;
    filter.until = period->until;
    EXPECT_EQ(audit(filter).size(), 1u);
    filter.until = site::parse_period("2025-07")->until;
    EXPECT_EQ(audit(filter).size(), 0u);
}

TEST_F(VisitTest, TheJournalTabNamesWhatTheAuditNamesAndWhoHoldsTheEntryForRecordsNotCollected) {
    // A stranger's card at entry 3, erased at the visit that collects its event.
    MemoryImage memory = handle_memory({{1, "04a1b2", "1111"}, {2, "", "2222"}, {3, "0badc0de", "9999"}}, 0);
    append_records(memory, {journal_record(2025, 8, 25, 9, 0, 0, 1, 3)});
    Door& door = start_door("Склад 3", memory);
    ASSERT_EQ(visit(door, options(), yes(site::DriftChoice::Erase))->new_events, 1u);
    // Entry 3 goes to a person added since, who then opens the door.
    ASSERT_TRUE(site().add_person({0, "Новиков", "0e0f10", "", "", false, {"Склад 3"}}));
    ASSERT_TRUE(visit(door, options()));
    ASSERT_EQ(entry_of(door.sim->memory(), 3), (std::pair<std::string, std::string>{"0e0f10", ""}));
    memory = door.sim->memory();
    append_records(memory, {journal_record(2025, 8, 26, 9, 0, 0, 1, 3)});

    auto names = site::journal_names(site(), memory, "Склад 3");
    ASSERT_TRUE(names) << names.error().detail;
    EXPECT_EQ(*names, (std::vector<std::string>{"", "Новиков"}));
    EXPECT_EQ(audit()[0].person, "");
    EXPECT_EQ(audit()[0].note, site::AuditNote::CardNotInSite);
}

TEST_F(VisitTest, TheClockOffsetComesFromTheEntryIntoProgrammingModeAndTheClockIsSet) {
    MemoryImage memory = handle_memory({{1, "04a1b2", "1111"}, {2, "", "2222"}}, 2);
    append_records(memory, {journal_record(2025, 8, 25, 11, 56, 0, 9)});
    Door& door = start_door("Склад 3", memory);
    auto o = options();
    o.keep_clock = true;
    auto kept = visit(door, o);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->clock_offset.has_value());
    EXPECT_EQ(*kept->clock_offset, -240);
    EXPECT_FALSE(door.sim->clock().has_value());
    EXPECT_NE(kept->summary().find("clock was 4 min slow, left as it was"), std::string::npos) << kept->summary();

    append_records(memory, {journal_record(2025, 8, 25, 11, 59, 30, 9)});
    door.sim->set_memory(memory);
    auto set = visit(door, options());
    ASSERT_TRUE(set);
    EXPECT_EQ(*set->clock_offset, -30);  // within two minutes: not told
    EXPECT_NE(set->summary().find("clock set"), std::string::npos) << set->summary();
    EXPECT_TRUE(door.sim->clock().has_value());

    // The same record, collected before: no reading of the clock.
    auto later = options();
    later.now = [] { return noon() + std::chrono::hours(3); };
    auto again = visit(door, later);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->clock_offset.has_value());
    EXPECT_EQ(again->summary().find("slow"), std::string::npos) << again->summary();

    // A record dated years back: a clock that had been reset, no offset told.
    append_records(memory, {journal_record(2000, 1, 1, 0, 5, 0, 9)});
    door.sim->set_memory(memory);
    auto reset = visit(door, options());
    ASSERT_TRUE(reset);
    EXPECT_FALSE(reset->clock_offset.has_value());
    EXPECT_TRUE(reset->clock_reset);
    EXPECT_NE(reset->summary().find("clock set (it had been reset)"), std::string::npos) << reset->summary();
    EXPECT_NE(site::visit_summary(*reset).find("часы выставлены (они были сброшены)"), std::string::npos)
        << site::visit_summary(*reset);
    EXPECT_EQ(site::visit_summary(*reset).find("отставали"), std::string::npos);
}

TEST_F(VisitTest, DriftStopsTheVisitUnlessAdoptedOrErased) {
    Door& door = start_door("Склад 3", handle_memory({{1, "04a1b2", "1111"}, {2, "", "2222"}, {9, "aa01", "99"}}, 5));
    auto stopped = visit(door, options());
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->outcome, VisitOutcome::Cancelled);
    ASSERT_EQ(stopped->drift.size(), 1u);
    EXPECT_EQ(stopped->drift[0].entry, 9u);
    // Nothing stored but the visit's record: the events wait on the handle.
    EXPECT_EQ(stopped->new_events, 0u);
    EXPECT_EQ(count("SELECT count(*) FROM events"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM visits WHERE outcome = 'cancelled' AND drift_count = 1"), 1);
    EXPECT_EQ(count_commands(*door.sim, OP_WRITE), 0u);

    auto adopted = visit(door, options(), yes(site::DriftChoice::Adopt));
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->new_events, 5u);
    EXPECT_EQ(adopted->outcome, VisitOutcome::Nothing);
    EXPECT_EQ(adopted->adopted, std::vector<std::string>{"door Склад 3, entry 9"});
    auto person = site().person("door Склад 3, entry 9");
    ASSERT_TRUE(person);
    EXPECT_EQ(person->doors, std::vector<std::string>{"Склад 3"});
    EXPECT_EQ(visit(door, options())->outcome, VisitOutcome::Nothing);
}

TEST_F(VisitTest, AVisitThatFindsTheSiteInUseWritesNothing) {
    Door& door = start_door("Склад 3", handle_memory({}, 5));
    site::Database other = other_connection();
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
    auto refused = visit(door, options());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().cause, site::VisitError::Site);
    EXPECT_EQ(refused.error().site_failure->cause, site::SiteError::InUse);
    // Found out before the handle was asked anything.
    EXPECT_TRUE(door.sim->commands().empty());
    ASSERT_TRUE(other.exec("ROLLBACK"));
    auto later = visit(door, options());
    ASSERT_TRUE(later);
    EXPECT_EQ(later->new_events, 5u);
}

TEST_F(VisitTest, ASlowJitteryLineGetsTheSameVisit) {
    sim::SimOptions slow;
    slow.latency_ms = 150;
    slow.jitter_ms = 60;
    Door& door = start_door("Склад 3", handle_memory({{7, "ffee", "1"}}, 6), slow);
    auto visited = visit(door, options(), yes(site::DriftChoice::Erase));
    ASSERT_TRUE(visited) << visited.error().detail;
    EXPECT_EQ(visited->outcome, VisitOutcome::Written) << visited->summary();
    EXPECT_EQ(visited->new_events, 6u);
    const MemoryImage memory = door.sim->memory();
    EXPECT_EQ(entry_of(memory, 1), (std::pair<std::string, std::string>{"04a1b2", "1111"}));
    EXPECT_EQ(entry_of(memory, 7), (std::pair<std::string, std::string>{"", ""}));
}

}  // namespace
}  // namespace kp2::test

namespace kp2::test {
namespace {

// Puts bytes that do not decode (PIN bytes that are no digits) at an entry.
Bytes garble(MemoryImage& memory, std::size_t entry) {
    const Bytes garbled{0x04, 0xa1, 0, 0, 0, 0, 0, 0, 0, 0, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a};
    std::copy(garbled.begin(), garbled.end(), memory.begin() + static_cast<std::ptrdiff_t>(user_entry_offset(entry - 1)));
    return garbled;
}

TEST_F(VisitTest, ErasingDriftIsTheDriftAnswersAndErasingPeopleOfTheSiteIsTheWritesQuestion) {
    MemoryImage memory = handle_memory({{1, "04a1b2", "1111"}, {2, "", "2222"}}, 0);
    Door& door = start_door("Склад 3", memory);
    ASSERT_TRUE(visit(door, options()));
    std::vector<std::vector<std::string>> asked;
    auto q = yes(site::DriftChoice::Erase);
    q.confirm = [&asked](const auto&, const std::vector<std::string>& reasons) {
        asked.push_back(reasons);
        return false;
    };

    // A user added at the keypad: erased on the drift answer alone, and named.
    apply_user_edit(memory, 8, UserField::Card, "aa01");
    door.sim->set_memory(memory);
    auto erased = visit(door, options(), q);
    ASSERT_TRUE(erased);
    EXPECT_EQ(erased->outcome, VisitOutcome::Written) << erased->summary();
    EXPECT_TRUE(asked.empty());
    ASSERT_EQ(erased->drift_erased.size(), 1u);
    EXPECT_EQ(erased->drift_erased[0].entry, 9u);
    EXPECT_NE(erased->summary().find("1 erased (not the site's: entry 9, card aa01)"), std::string::npos)
        << erased->summary();
    EXPECT_EQ(entry_of(door.sim->memory(), 9), (std::pair<std::string, std::string>{"", ""}));

    // With a revoked person of the site as well, the write asks about them alone.
    memory = door.sim->memory();
    apply_user_edit(memory, 8, UserField::Card, "aa01");
    door.sim->set_memory(memory);
    ASSERT_TRUE(site().revoke("Иванов", std::string("Склад 3")));
    door.sim->clear_commands();
    auto refused = visit(door, options(), q);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->outcome, VisitOutcome::Cancelled);
    ASSERT_EQ(asked.size(), 1u);
    ASSERT_EQ(asked[0].size(), 1u);
    EXPECT_NE(asked[0][0].find("entries 1"), std::string::npos) << asked[0][0];
    EXPECT_EQ(asked[0][0].find("9"), std::string::npos) << asked[0][0];
    EXPECT_EQ(count_commands(*door.sim, OP_WRITE), 0u);
}

TEST_F(VisitTest, AdoptingTakesTheHandlesPinNamesNewPeopleInTheVisitsLanguageAndLeavesWhatDoesNotDecode) {
    MemoryImage memory = handle_memory({{1, "04a1b2", "1111"}, {2, "", "2222"}}, 2);
    Door& door = start_door("Склад 3", memory);
    ASSERT_TRUE(visit(door, options()));
    // Иванов's PIN changed at the keypad, a user added at entry 9, entry 5 garbled.
    apply_user_edit(memory, 0, UserField::Pin, "5555");
    apply_user_edit(memory, 8, UserField::Card, "aa01");
    const Bytes garbled = garble(memory, 5);
    door.sim->set_memory(memory);

    auto stopped = visit(door, options());
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->outcome, VisitOutcome::Cancelled);
    EXPECT_EQ(stopped->drift.size(), 3u);
    EXPECT_NE(stopped->failure.find("2 users"), std::string::npos) << stopped->failure;

    auto o = options();
    o.language = core::Language::Russian;
    auto q = yes(site::DriftChoice::Adopt);
    std::vector<std::size_t> changed;
    q.changed = [&changed](const std::vector<site::DriftEntry>& entries) {
        for (const auto& d : entries) changed.push_back(d.entry);
        return site::ChangedChoice::Handle;
    };
    door.sim->clear_commands();
    auto adopted = visit(door, o, q);
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->outcome, VisitOutcome::Nothing) << adopted->summary();
    EXPECT_EQ(changed, std::vector<std::size_t>{1});
    EXPECT_EQ(adopted->taken, std::vector<std::string>{"Иванов"});
    EXPECT_EQ(adopted->adopted, std::vector<std::string>{"Склад 3, запись 9"});
    EXPECT_EQ(adopted->kept, std::vector<std::size_t>{5});
    EXPECT_EQ(count_commands(*door.sim, OP_WRITE), 0u);
    EXPECT_EQ(site().person("Иванов")->pin, "5555");
    EXPECT_EQ(site().person("Склад 3, запись 9")->note.rfind("принят из ручки ", 0), 0u);

    // The entry that does not decode is told with its bytes and stops no
    // plain visit: a new person is written beside it.
    ASSERT_TRUE(site().add_person({0, "Сидоров", "0a0b0c", "", "", true, {}}));
    auto plain = visit(door, options());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->outcome, VisitOutcome::Written) << plain->summary();
    EXPECT_EQ(plain->plan.users_added, std::vector<std::size_t>{3});
    ASSERT_EQ(plain->drift.size(), 1u);
    EXPECT_EQ(plain->drift[0].bytes, garbled);
    EXPECT_NE(plain->summary().find("entry 5 (does not decode: 04a10000000000000000" "5a5a5a5a5a5a) left as it is"),
              std::string::npos)
        << plain->summary();
    const MemoryImage now = door.sim->memory();
    EXPECT_TRUE(std::equal(garbled.begin(), garbled.end(), now.begin() + static_cast<std::ptrdiff_t>(user_entry_offset(4))));
}

TEST_F(VisitTest, ASiteFileHeldAtTheEndOfAVisitIsWaitedForOrRecordedByTheNextVisit) {
    // Another program takes the site file while the handle is written.
    site::Database other = other_connection();
    std::atomic<bool> take = true;
    sim::SimOptions taking;
    taking.on_command = [&](const Bytes& command) {
        if (take && !command.empty() && command[0] == OP_WRITE) {
            take = false;
            EXPECT_TRUE(other.exec("BEGIN EXCLUSIVE"));
        }
    };
    Door& door = start_door("Склад 3", handle_memory({}, 4), taking);

    // Waited for, and recorded once it is let go.
    auto q = yes();
    std::size_t waits = 0;
    q.progress = [&](site::VisitStage stage, std::size_t, std::size_t total) {
        if (stage != site::VisitStage::WaitingForSite) return;
        EXPECT_EQ(total, 120000u);
        if (waits++ == 0) {
            EXPECT_TRUE(other.exec("ROLLBACK"));
        }
    };
    auto waited = visit(door, options(), q);
    ASSERT_TRUE(waited) << waited.error().detail;
    EXPECT_EQ(waited->outcome, VisitOutcome::Written);
    EXPECT_FALSE(waited->unrecorded.has_value());
    EXPECT_GE(waits, 1u);
    EXPECT_EQ(count("SELECT count(*) FROM visits WHERE outcome = 'written'"), 1);

    // Held beyond the wait: told with the report, recorded by the next visit.
    ASSERT_TRUE(site().add_person({0, "Сидоров", "0a0b0c", "", "", true, {}}));
    take = true;
    auto o = options();
    o.site_wait = std::chrono::milliseconds(0);
    auto held = visit(door, o);
    ASSERT_TRUE(held) << held.error().detail;
    EXPECT_EQ(held->outcome, VisitOutcome::Written);
    ASSERT_TRUE(held->unrecorded.has_value());
    EXPECT_EQ(held->unrecorded->cause, site::SiteError::InUse);
    EXPECT_NE(held->summary().find("the next sync of this door records it"), std::string::npos) << held->summary();
    ASSERT_TRUE(other.exec("ROLLBACK"));
    EXPECT_EQ(count("SELECT count(*) FROM visits WHERE outcome = 'writing'"), 1);

    door.sim->clear_commands();
    auto next = visit(door, options());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->outcome, VisitOutcome::Nothing) << next->summary();
    EXPECT_EQ(next->new_events, 0u);
    EXPECT_EQ(count_commands(*door.sim, OP_WRITE), 0u);
    EXPECT_EQ(count("SELECT count(*) FROM visits WHERE outcome = 'written'"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM events"), 4);
    EXPECT_EQ(count("SELECT count(*) FROM entries WHERE written_uid IS NULL OR person_id IS NULL"), 0);
    auto status = site::door_status(site());
    EXPECT_EQ((*status)[1].state, site::DoorStatus::State::UpToDate);
}

}  // namespace
}  // namespace kp2::test
