// A site file of schema 2 brought up to the present one: the doors' handles
// found, the events one handle had stored under two doors kept once, and the
// handle visited afterwards as if it had always been known so.

#include <gtest/gtest.h>

#include <fstream>

#include "data/hex.hpp"
#include "site/reports.hpp"
#include "site/visit.hpp"
#include "site_fixture.hpp"

namespace kp2::test {
namespace {

std::string blob(std::span<const std::uint8_t> bytes) { return "X'" + hex_lower(bytes) + "'"; }

std::string file_content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(SiteTest, ASchema2FileKeepsOnceTheEventsOneHandleStoredUnderTwoDoors) {
    // Склад's handle, read at door 1 (E1-E3), then again at door 2 after the
    // door was removed and added back (E1-E4: three stored twice); Офис's
    // handle read once.
    MemoryImage memory = handle_memory({{1, "04a1b2", "1111"}}, 0);
    std::vector<Bytes> e;
    for (int i = 0; i < 5; ++i) e.push_back(journal_record(2025, 8, 1 + i, 9, 0, 0, 1, 1));
    const std::vector<Bytes> f = {journal_record(2025, 8, 2, 9, 0, 5, 6), journal_record(2025, 8, 2, 9, 1, 5, 8)};
    const Bytes held(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(CONFIG_AREA_SIZE));
    const auto block = [](const std::vector<Bytes>& records) {
        Bytes b;
        for (const auto& r : records) b.insert(b.end(), r.begin(), r.end());
        b.resize(64, ERASED_BYTE);
        return b;
    };
    std::string sql =
        "INSERT INTO people (id, name, uid, pin) VALUES (1, 'Иванов', '04a1b2', '1111');"
        "INSERT INTO doors (id, name, text, removed, journal_end, journal_block, events) VALUES "
        "(1, 'Склад', 'Склад', '2025-08-02 10:00:00', 4160, " + blob(block({e[0], e[1], e[2]})) + ", 3), "
        "(2, 'Склад', 'Склад', NULL, 4160, " + blob(block({e[0], e[1], e[2], e[3]})) + ", 4), "
        "(3, 'Офис', 'Офис', NULL, 4160, " + blob(block(f)) + ", 2);"
        "INSERT INTO access VALUES (1, 2);"
        "INSERT INTO entries VALUES (2, 1, 1, '04a1b2', '1111');"
        "INSERT INTO visits (id, door_id, started, ended, held, outcome, events) VALUES "
        "(1, 1, '2025-08-01 12:00:00', '2025-08-01 12:01:00', " + blob(held) + ", 'nothing', 3), "
        "(2, 3, '2025-08-02 12:00:00', '2025-08-02 12:01:00', " + blob(held) + ", 'nothing', 2), "
        "(3, 2, '2025-08-04 12:00:00', '2025-08-04 12:01:00', " + blob(held) + ", 'nothing', 4);";
    const auto event = [&](int door, int visit, std::size_t at, const Bytes& record) {
        sql += "INSERT INTO events (door_id, visit_id, address, record, time, code, entry, person_id) VALUES (" +
               std::to_string(door) + ", " + std::to_string(visit) + ", " + std::to_string(JOURNAL_OFFSET + at * 16) +
               ", " + blob(record) + ", '" + *site::record_time(record) + "', " + std::to_string(record[7]) + ", " +
               (record[7] == 1 ? "1, 1" : "NULL, NULL") + ");";
    };
    for (std::size_t i = 0; i < 3; ++i) event(1, 1, i, e[i]);
    for (std::size_t i = 0; i < 2; ++i) event(3, 2, i, f[i]);
    for (std::size_t i = 0; i < 4; ++i) event(2, 3, i, e[i]);
    const std::string path = folder.file("week.kp2site");
    make_old_site(path, 2, sql);

    auto opened = site::Site::open(path);
    ASSERT_TRUE(opened) << opened.error().detail;
    site::Site& migrated = *opened;
    EXPECT_EQ(migrated.merged_events(), 3u);
    const auto one = [&](const std::string& query) {
        auto stmt = migrated.db().prepare(query);
        EXPECT_TRUE(stmt && *stmt->step()) << query;
        return stmt->integer(0);
    };
    // The first collected stays, under the door where it was collected.
    EXPECT_EQ(one("SELECT count(*) FROM events"), 6);
    EXPECT_EQ(one("SELECT count(*) FROM events WHERE door_id = 1"), 3);
    EXPECT_EQ(one("SELECT count(*) FROM events WHERE door_id = 2 AND visit_id = 3"), 1);
    EXPECT_EQ(one("SELECT events FROM doors WHERE id = 2"), 1);
    EXPECT_EQ(one("SELECT events FROM visits WHERE id = 3"), 1);
    // One handle for doors 1 and 2, held by the door on the roster.
    EXPECT_EQ(one("SELECT count(*) FROM handles"), 2);
    EXPECT_EQ(one("SELECT count(DISTINCT handle_id) FROM events WHERE door_id IN (1, 2)"), 1);
    EXPECT_EQ(one("SELECT count(*) FROM doors WHERE id = 2 AND handle_id = (SELECT handle_id FROM events WHERE door_id = 1)"),
              1);
    EXPECT_EQ(one("SELECT count(*) FROM doors WHERE id = 1 AND handle_id IS NULL"), 1);
    // Told once: opened again, nothing more to merge.
    {
        auto again = site::Site::open(path);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->merged_events(), 0u);
    }

    // The handle then: known by its text and journal, read from where it
    // stopped, its new record named by who the site had at the entry.
    for (std::size_t i = 0; i < 5; ++i)
        std::copy(e[i].begin(), e[i].end(), memory.begin() + static_cast<std::ptrdiff_t>(JOURNAL_OFFSET + i * 16));
    Door& shop = start_door("Склад", memory);
    site::VisitOptions o;
    o.backup_folder = folder.file("backups");
    site::VisitQuestions q;
    auto visited = site::visit(*shop.link, migrated, o, q);
    ASSERT_TRUE(visited) << visited.error().detail;
    EXPECT_EQ(visited->outcome, site::VisitOutcome::Nothing) << visited->summary();
    EXPECT_FALSE(visited->moved);
    EXPECT_EQ(visited->new_events, 1u);
    EXPECT_FALSE(visited->whole_journal);
    site::AuditFilter filter;
    filter.person = "Иванов";
    auto named = site::audit(migrated, filter, false);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->size(), 5u);
}

TEST_F(SiteTest, ASchema2FileThatCannotBeBroughtUpToDateIsLeftAsItWas) {
    const std::string path = folder.file("broken.kp2site");
    make_old_site(path, 2, "CREATE TABLE handles (x INTEGER)");
    const std::string before = file_content(path);
    auto refused = site::Site::open(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().cause, site::SiteError::Storage);
    EXPECT_EQ(file_content(path), before);
}

}  // namespace
}  // namespace kp2::test
