#pragma once
// A site file in a fresh folder, simulated handles on pseudo-terminals as
// its doors, and a link per handle.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/temp_folder.hpp"
#include "data/users.hpp"
#include "device/handle_link.hpp"
#include "sim/handle_sim.hpp"
#include "sim/sim_pool.hpp"
#include "site/schema.hpp"
#include "site/site.hpp"
#include "site/sqlite.hpp"

namespace kp2::test {

// The 64 bytes of a custom text.
inline Bytes text_bytes(const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    bytes.resize(64, ERASED_BYTE);
    return bytes;
}

using sim::journal_record;

// A handle in use: settings, the given users at their entries (1-based),
// and `records` journal records, one a minute from 2025-08-25 08:00 at
// `second` past the minute (handles of a site record journals of their own).
struct HandleUser {
    std::size_t entry;
    std::string uid;
    std::string pin;
};
inline MemoryImage handle_memory(const std::vector<HandleUser>& users, std::size_t records, int second = 0) {
    MemoryImage memory(MEMORY_SIZE, ERASED_BYTE);
    const Bytes settings{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6};
    std::copy(settings.begin(), settings.end(), memory.begin());
    for (const auto& u : users) {
        apply_user_edit(memory, u.entry - 1, UserField::Card, u.uid);
        apply_user_edit(memory, u.entry - 1, UserField::Pin, u.pin);
    }
    for (std::size_t r = 0; r < records; ++r) {
        const int minute = static_cast<int>(r % 60), hour = 8 + static_cast<int>(r / 60) % 16;
        const Bytes rec = journal_record(2025, 8, 25, hour, minute, (second + static_cast<int>(r / 960)) % 60, r % 3 == 0 ? 1 : 6,
                                         r % 3 == 0 ? 1 : 0xFF);
        std::copy(rec.begin(), rec.end(), memory.begin() + static_cast<std::ptrdiff_t>(JOURNAL_OFFSET + r * ENTRY_SIZE));
    }
    return memory;
}

// Appends journal records after the last written one.
inline void append_records(MemoryImage& memory, const std::vector<Bytes>& records) {
    std::size_t at = JOURNAL_OFFSET;
    while (at < MEMORY_SIZE &&
           !std::all_of(memory.begin() + static_cast<std::ptrdiff_t>(at),
                        memory.begin() + static_cast<std::ptrdiff_t>(at + ENTRY_SIZE),
                        [](std::uint8_t b) { return b == ERASED_BYTE; }))
        at += ENTRY_SIZE;
    for (const auto& r : records) {
        std::copy(r.begin(), r.end(), memory.begin() + static_cast<std::ptrdiff_t>(at));
        at += ENTRY_SIZE;
    }
}

// The entry (1-based) of a handle's memory as UID and PIN texts.
inline std::pair<std::string, std::string> entry_of(const MemoryImage& memory, std::size_t entry) {
    auto decoded =
        decode_user_entry(std::span<const std::uint8_t>(memory.data() + user_entry_offset(entry - 1), ENTRY_SIZE));
    if (!decoded) return {"?", "?"};
    return *decoded;
}

// A site file as an older version of this program wrote it (schema
// `version`), filled by `sql`.
inline void make_old_site(const std::string& path, int version, const std::string& sql = {}) {
    auto db = site::Database::open(path, site::Database::Mode::Create, 0);
    ASSERT_TRUE(db);
    const std::string id = "PRAGMA application_id = " + std::to_string(site::APPLICATION_ID);
    ASSERT_TRUE(db->exec(id.c_str()));
    ASSERT_TRUE(site::migrate(*db, 0, version));
    if (!sql.empty()) {
        auto filled = db->exec(sql.c_str());
        ASSERT_TRUE(filled) << filled.error().message;
    }
}

class SiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = site::Site::create(folder.file("test.kp2site"));
        ASSERT_TRUE(created) << created.error().detail;
        site_ = std::make_unique<site::Site>(std::move(*created));
    }

    site::Site& site() { return *site_; }

    // A handle with this custom text, connected to a link of its own.
    struct Door {
        sim::HandleSim* sim;
        std::unique_ptr<std::ostringstream> log;
        std::unique_ptr<HandleLink> link;
    };
    Door& start_door(const std::string& text, MemoryImage memory, sim::SimOptions options = {}) {
        options.memory = std::move(memory);
        options.custom_text = text_bytes(text);
        auto& handle = sims_.start(std::move(options));
        auto log = std::make_unique<std::ostringstream>();
        auto link = std::make_unique<HandleLink>(*log, [] { return PortList(std::vector<std::string>{}); });
        EXPECT_TRUE(set_port(*link, handle.port_path()));
        doors_.push_back(Door{&handle, std::move(log), std::move(link)});
        return doors_.back();
    }

    // A second connection to the site file, as another program has it.
    site::Database other_connection(int busy_ms = 0) {
        auto db = site::Database::open(site_->path(), site::Database::Mode::OpenExisting, busy_ms);
        EXPECT_TRUE(db);
        return std::move(*db);
    }

    // One integer the site file answers.
    std::int64_t count(const std::string& sql) {
        auto stmt = site_->db().prepare(sql);
        EXPECT_TRUE(stmt) << sql;
        auto row = stmt->step();
        EXPECT_TRUE(row && *row) << sql;
        return stmt->integer(0);
    }

    TempFolder folder;
    std::deque<Door> doors_;

private:
    std::unique_ptr<site::Site> site_;
    SimPool sims_;
};

}  // namespace kp2::test
