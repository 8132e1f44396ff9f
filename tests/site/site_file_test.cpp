// The site file: made private, refused when it is not one (or a newer one),
// held by one program at a time; the roster and the people CSV.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "site/reports.hpp"
#include "site/roster_csv.hpp"
#include "site_fixture.hpp"

namespace kp2::test {
namespace {

using site::SiteError;

// Reads the bytes as they are, without newline translation. A file that cannot be opened gives an
// empty string, so the "missing" case can take its before and after like the others.
std::string file_content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces whatever the path held. An empty text still creates a file, of zero bytes, which is
// what sets the "empty" case apart from the "missing" one.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A SQLite file made by hand, with its own pragmas and a table.
void make_database(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    // A failed ASSERT returns from this helper only, and works here because the helper returns
    // void. The test that called it carries on with the failure recorded.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST_F(SiteTest, ANewSiteIsReadableByItsOwnerOnlyAndNeverMadeOverAFile) {
    struct stat st {};
    ASSERT_EQ(::stat(site().path().c_str(), &st), 0);
    // st_mode carries the file type as well. The mask keeps the nine permission bits, and 0600 is
    // read and write for the owner with nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The file in the way is plain text, so the refusal has to come from its being there at all.
    // Its content is read again afterwards to show that create did not truncate it.
    const std::string other = folder.file("notes.kp2site");
    write_text(other, "my notes");
    auto again = site::Site::create(other);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().cause, SiteError::Exists);
    EXPECT_EQ(file_content(other), "my notes");
}

TEST_F(SiteTest, FilesThatAreNoSiteAreRefusedAndLeftAsTheyAre) {
    struct Case {
        std::string name;
        // Puts the file at the given path, or leaves the path empty for the "missing" case. It
        // runs inside the loop, just before the open it prepares.
        std::function<void(const std::string&)> make;
        SiteError cause;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"text", [](const std::string& p) { write_text(p, std::string(5000, 'x')); }, SiteError::NotASite, "not a site"},
        {"other program",
         [](const std::string& p) { make_database(p, "CREATE TABLE accounts (id INTEGER); PRAGMA user_version = 1"); },
         SiteError::NotASite, "another program"},
        {"newer schema",
         [](const std::string& p) {
             // The application id is the right one, so user_version 99 is what has to cause the
             // refusal. The joined string is a temporary that lives until the end of this call,
             // long enough for the pointer c_str() gives.
             make_database(p, ("PRAGMA application_id = " + std::to_string(site::APPLICATION_ID) +
                               "; CREATE TABLE site (id INTEGER); PRAGMA user_version = 99")
                                  .c_str());
         },
         SiteError::NewerSchema, "newer version"},
        {"missing", [](const std::string&) {}, SiteError::NoSuchFile, "site init"},
        {"empty", [](const std::string& p) { write_text(p, ""); }, SiteError::NotASite, "empty file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.file(c.name + ".kp2site");
        c.make(path);
        const std::string before = file_content(path);
        auto opened = site::Site::open(path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().cause, c.cause);
        EXPECT_NE(opened.error().detail.find(c.says), std::string::npos) << opened.error().detail;
        EXPECT_EQ(file_content(path), before);
    }
}

TEST_F(SiteTest, AFileOfTheFirstSchemaIsBroughtUpToDateWhenOpened) {
    // The file as the first schema left it: without the audit's indexes.
    const std::string path = folder.file("first.kp2site");
    // The helper migrates from nothing up to schema 1 and stops there, then adds a door. The door
    // has to be found again after the upgrade, which shows that the data came through it.
    make_old_site(path, 1, "INSERT INTO doors (name, text) VALUES ('Склад 3', 'Склад 3')");
    {
        auto opened = site::Site::open(path);
        ASSERT_TRUE(opened) << opened.error().detail;
        EXPECT_EQ(*opened->db().pragma_integer("user_version"), site::SCHEMA_VERSION);
        // The old file holds a door and no events, so the upgrade has none to merge.
        EXPECT_EQ(opened->merged_events(), 0u);
        // count(*) gives one row even when nothing matches, so step must yield a row. The value 2
        // means that both indexes exist by name.
        auto indexes = opened->db().prepare(
            "SELECT count(*) FROM sqlite_master WHERE name IN ('events_code', 'events_audit')");
        ASSERT_TRUE(indexes && *indexes->step());
        EXPECT_EQ(indexes->integer(0), 2);
        EXPECT_TRUE(opened->door("Склад 3"));
        // The audit reads them: by a kind, and walking every event.
        site::AuditFilter forced;
        forced.kind = site::event_kind("forced");
        // No events were stored, so empty pages are expected. What is tested is that both forms of
        // the query run on an upgraded file without an error.
        for (const auto& filter : {forced, site::AuditFilter{}}) {
            auto page = site::audit_page(*opened, filter, false, std::nullopt, 10);
            ASSERT_TRUE(page) << page.error().detail;
            EXPECT_TRUE(page->rows.empty());
        }
    }
    // One version newer than this program is refused and left as it is.
    const std::string newer = "PRAGMA user_version = " + std::to_string(site::SCHEMA_VERSION + 1);
    ASSERT_TRUE(site().db().exec(newer.c_str()));
    const std::string before = file_content(site().path());
    auto refused = site::Site::open(site().path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().cause, SiteError::NewerSchema);
    EXPECT_EQ(file_content(site().path()), before);
}

TEST_F(SiteTest, ASecondProgramWaitsThenSaysTheSiteIsInUse) {
    ASSERT_TRUE(site().add_door("Склад 3", std::nullopt));
    // This connection has a busy time of 0, so it does not wait itself. BEGIN EXCLUSIVE takes the
    // lock at once, not at a first write, so the site is already held when add_door is called.
    site::Database other = other_connection();
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
    const auto start = std::chrono::steady_clock::now();
    auto added = site().add_door("Офис", std::nullopt);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().cause, SiteError::InUse);
    EXPECT_NE(added.error().detail.find("in use"), std::string::npos);
    // Half the busy time is a loose lower bound: it tells a real wait from an immediate refusal
    // without depending on exact timing. The steady clock keeps a change of the system time out of
    // the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(site::BUSY_WAIT_MS / 2));
    ASSERT_TRUE(other.exec("ROLLBACK"));
    // Nothing was half done: the door can be added now, once.
    ASSERT_TRUE(site().add_door("Офис", std::nullopt));
    EXPECT_EQ(count("SELECT count(*) FROM doors"), 2);
}

TEST_F(SiteTest, RosterKeepsNamesCardsAndTextsUniqueAndRemovalsRevokeEverywhere) {
    ASSERT_TRUE(site().add_door("Склад 3", std::nullopt));
    ASSERT_TRUE(site().add_door("Офис", std::string("Office door")));
    // After the leading 0 come the name, card UID, PIN, note, the all-doors flag and the list of
    // doors.
    site::Person ivanov{0, "Иванов И.", "04A1B2C3", "1234", "", false, {"Склад 3", "Офис"}};
    auto added = site().add_person(ivanov);
    ASSERT_TRUE(added) << added.error().detail;
    // The UID was given in capitals and comes back in lower case. The doors come back in name
    // order, not in the order given or added.
    EXPECT_EQ(added->uid, "04a1b2c3");
    EXPECT_EQ(added->doors, (std::vector<std::string>{"Офис", "Склад 3"}));

    struct Refusal {
        std::string what;
        site::SiteStatus status;
        SiteError cause;
    };
    // add_person and add_door return different result types. This reduces either one to a status
    // that keeps only the error, so that both fit in one list. An unexpected success becomes an
    // empty status, which the ASSERT_FALSE in the loop catches.
    const auto status = [](auto result) -> site::SiteStatus {
        if (result) return {};
        return unexpected(result.error());
    };
    // The calls run here, in the order of the list, and the loop below only looks at their
    // results. "same card" gives in lower case the UID first given in capitals, so cards are
    // compared in one form. A | in a door's name is refused, and the people CSV uses that sign
    // between doors. The text of 65 bytes is one over the limit.
    const std::vector<Refusal> refusals = {
        {"same name", status(site().add_person({0, "Иванов И.", "", "1", "", false, {}})), SiteError::Conflict},
        {"same card", status(site().add_person({0, "Петров", "04a1b2c3", "", "", false, {}})), SiteError::Conflict},
        {"no card, no PIN", status(site().add_person({0, "Пусто", "", "", "", false, {}})), SiteError::Invalid},
        {"bad UID", status(site().add_person({0, "X", "04ff", "", "", false, {}})), SiteError::Invalid},
        {"unknown door", status(site().add_person({0, "Y", "", "1", "", false, {"Гараж"}})), SiteError::NotFound},
        {"door text taken", status(site().add_door("Склад 4", std::string("Office door"))), SiteError::Conflict},
        {"door name with |", status(site().add_door("A|B", std::nullopt)), SiteError::Invalid},
        {"text over 64 bytes", status(site().add_door("Long", std::string(65, 'x'))), SiteError::Invalid},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        ASSERT_FALSE(r.status);
        EXPECT_EQ(r.status.error().cause, r.cause);
    }
    EXPECT_EQ(count("SELECT count(*) FROM people"), 1);  // the refused "Y" left nothing behind

    // Revoking one door of a person who may open every door leaves the others.
    ASSERT_TRUE(site().add_person({0, "Охрана", "0102", "", "", true, {}}));
    // The guard has the flag and no list. Revoking drops the flag and writes out the doors that
    // remain: Склад 3 and Офис less Склад 3 leaves Офис.
    ASSERT_TRUE(site().revoke("Охрана", std::string("Склад 3")));
    auto guard = site().person("Охрана");
    ASSERT_TRUE(guard);
    EXPECT_FALSE(guard->all_doors);
    EXPECT_EQ(guard->doors, std::vector<std::string>{"Офис"});

    ASSERT_TRUE(site().remove_person("Иванов И."));
    EXPECT_FALSE(site().person("Иванов И."));
    // The join goes by name because the removed person's row is still in people, although person()
    // no longer finds it. The access rows must be gone.
    EXPECT_EQ(count("SELECT count(*) FROM access a JOIN people p ON p.id = a.person_id WHERE p.name = 'Иванов И.'"), 0);
    // The name and the card are free again; the removed person stays for the audit.
    ASSERT_TRUE(site().add_person({0, "Иванов И.", "04a1b2c3", "", "", false, {}}));
    // One row is the removed person and one the new one, so a name alone does not pick out a
    // single row of this table.
    EXPECT_EQ(count("SELECT count(*) FROM people WHERE name = 'Иванов И.'"), 2);
}

TEST_F(SiteTest, APersonsDetailsAndDoorsChangeTogetherOrNotAtAll) {
    ASSERT_TRUE(site().add_door("Склад 3", std::nullopt));
    ASSERT_TRUE(site().add_door("Офис", std::nullopt));
    ASSERT_TRUE(site().add_door("Цех", std::nullopt));
    ASSERT_TRUE(site().add_person({0, "Петров", "0a0b", "", "", false, {}}));
    ASSERT_TRUE(site().add_person({0, "Иванов", "04a1", "1111", "старое", false, {"Склад 3"}}));
    // A copy, not a reference into the site, so it keeps the old values for comparison after each
    // refused edit.
    const site::Person before = *site().person("Иванов");

    site::PersonChange details;
    details.name = "Иванов И.";
    details.pin = "2222";
    details.note = "новое";
    struct Refused {
        const char* what;
        site::PersonChange change;
        site::DoorAccess access;
        SiteError cause;
    };
    site::PersonChange taken_card = details;
    // Петров's card 0a0b in capitals, so the conflict must be found whatever the case of the
    // letters.
    taken_card.uid = "0A0B";
    site::PersonChange bad_pin = details;
    // Seven digits, one more than a PIN may have.
    bad_pin.pin = "1234567";
    // Each case pairs one part that would be accepted with one that is refused. If the good part
    // were kept on its own, the comparisons below would show it.
    const std::vector<Refused> refused = {
        // The details go first; the door that is not there comes after them.
        {"a door the site does not have", details, {false, {"Офис", "Гараж"}}, SiteError::NotFound},
        {"a card another person holds", taken_card, {true, {"Офис"}}, SiteError::Conflict},
        {"a PIN the handle cannot keep", bad_pin, {false, {"Цех"}}, SiteError::Invalid},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        auto edited = site().edit_person("Иванов", r.change, r.access);
        ASSERT_FALSE(edited);
        EXPECT_EQ(edited.error().cause, r.cause);
        // Looked up by the old name: had the new name from the details been kept, nobody would be
        // found here.
        auto now = site().person("Иванов");
        ASSERT_TRUE(now) << "the person was renamed by a refused edit";
        EXPECT_EQ(now->pin, before.pin);
        EXPECT_EQ(now->uid, before.uid);
        EXPECT_EQ(now->note, before.note);
        EXPECT_EQ(now->all_doors, before.all_doors);
        EXPECT_EQ(now->doors, before.doors);
    }

    // Both together: the new details, and exactly the doors given.
    auto edited = site().edit_person("Иванов", details, site::DoorAccess{false, {"Офис", "Цех"}});
    ASSERT_TRUE(edited) << edited.error().detail;
    EXPECT_EQ(edited->name, "Иванов И.");
    EXPECT_EQ(edited->pin, "2222");
    EXPECT_EQ(edited->doors, (std::vector<std::string>{"Офис", "Цех"}));
    // An empty change goes with new access, so the doors can be changed alone. Setting the flag
    // also clears the list of named doors.
    edited = site().edit_person("Иванов И.", {}, site::DoorAccess{true, {}});
    ASSERT_TRUE(edited);
    EXPECT_TRUE(edited->all_doors);
    EXPECT_TRUE(edited->doors.empty());
}

TEST_F(SiteTest, PeopleCsvWithAnyMistakeChangesNothingAndTellsEachLine) {
    ASSERT_TRUE(site().add_door("Склад 3", std::nullopt));
    ASSERT_TRUE(site().add_door("Офис", std::nullopt));
    // Holds the card that the last case asks for, and is not in the file himself, so the file
    // cannot free that card.
    ASSERT_TRUE(site().add_person({0, "Сидоров", "0a0b0c", "", "", false, {}}));
    struct Case {
        std::string line;
        std::string message;
    };
    // Positions count from 1: in 04z1 the z is at 3. The long UID has 22 digits, 11 bytes, where
    // 20 digits are the most.
    const std::vector<Case> cases = {
        {"Петров,04z1,1,Офис", "character 'z' at position 3"},
        {"Петров,0102030405060708090a0b,1,", "has 22 digits (at most 20)"},
        {"Петров,412,1,", "odd number of digits"},
        {"Петров,04ff,1,", "ends in the byte FF"},
        {"Петров,04a1,12a4,", "PIN is not decimal digits (character 'a' at position 3)"},
        {"Петров,04a1,1234567,", "PIN has 7 digits (at most 6)"},
        {"Петров,,,Офис", "neither a UID nor a PIN"},
        {"Петров,04a1,1", "expected 4 fields (name, UID, PIN, doors), found 3"},
        {",04a1,1,", "a person's name cannot be empty"},
        {"Петров,04a1,1,Гараж", "no door \"Гараж\" in the site"},
        {"Петров,04a1,1,Офис||Склад 3", "an empty door name"},
        {"Кузнецов,0a0b0c,,Офис", "card UID 0a0b0c is held by \"Сидоров\", who is not in this file"},
    };
    std::string text = "name,uid,pin,doors\nИванов,04a1b2,1111,Склад 3\nИванов,04a1b3,2222,\n";
    for (const auto& c : cases) text += c.line + "\n";
    auto imported = site::import_roster(site(), text);
    ASSERT_FALSE(imported);
    const auto& errors = imported.error();
    // Twelve cases and the repeated Иванов make 13 errors. Петров stands on many of the faulty
    // lines, yet his name is not reported as repeated: each of those lines gives its own mistake
    // only. ASSERT, because the loop below indexes this list.
    ASSERT_EQ(errors.size(), cases.size() + 1) << site::roster_error_text(errors.front());
    EXPECT_EQ(errors[0].line, 3u);
    const auto text_of = [&](std::size_t i) { return site::roster_error_text(errors[i]); };
    EXPECT_NE(text_of(0).find("person \"Иванов\" is also on line 2"), std::string::npos) << text_of(0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].line);
        EXPECT_EQ(errors[i + 1].line, i + 4);
        EXPECT_NE(text_of(i + 1).find(cases[i].message), std::string::npos) << text_of(i + 1);
    }
    EXPECT_EQ(count("SELECT count(*) FROM people"), 1);
}

TEST_F(SiteTest, PeopleCsvAsSpreadsheetsWriteItImportsAndExportsBackToNoChange) {
    ASSERT_TRUE(site().add_door("Склад 3", std::nullopt));
    ASSERT_TRUE(site().add_door("Офис, 2 этаж", std::nullopt));
    ASSERT_TRUE(site().add_person({0, "Сидоров", "0a0b0c", "", "", false, {"Офис, 2 этаж"}}));
    // A byte order mark, semicolons, CRLF line ends and a capitalised header. The quotes keep the
    // commas inside a name and a door, | separates two doors, * means every door, and the line
    // starting with # is skipped.
    const std::string text =
        "\xEF\xBB\xBF"
        "Name;UID;PIN;Doors\r\n"
        "\"Иванов, И.\";04A1B2;1111;\"Склад 3|Офис, 2 этаж\"\r\n"
        "# a comment\r\n"
        "Охрана;0a0b0d;;*\r\n"
        "Сидоров;0a0b0c;;\"Офис, 2 этаж\"\r\n";
    auto imported = site::import_roster(site(), text);
    ASSERT_TRUE(imported) << imported.error().front().line << ": " << site::roster_error_text(imported.error().front());
    // Иванов and Охрана are new. Сидоров's line says what the site already holds, so he counts as
    // unchanged.
    EXPECT_EQ(imported->added, 2u);
    EXPECT_EQ(imported->changed, 0u);
    EXPECT_EQ(imported->unchanged, 1u);
    auto ivanov = site().person("Иванов, И.");
    ASSERT_TRUE(ivanov);
    EXPECT_EQ(ivanov->uid, "04a1b2");
    // Two and not three: the comma in "Офис, 2 этаж" belongs to the door's name.
    EXPECT_EQ(ivanov->doors.size(), 2u);

    auto people = site().people();
    ASSERT_TRUE(people);
    // Names and doors with commas must be written so that the import reads them back the same. Any
    // loss would show as a person added or changed, or as an error.
    const std::string exported = site::roster_csv(*people);
    auto again = site::import_roster(site(), exported);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->unchanged, 3u);
    EXPECT_EQ(again->added + again->changed, 0u);

    // Two people of the file swap their cards.
    auto swapped = site::import_roster(site(), "Охрана,0a0b0c,,*\nСидоров,0a0b0d,,\n");
    ASSERT_TRUE(swapped) << site::roster_error_text(swapped.error().front());
    EXPECT_EQ(swapped->changed, 2u);
    EXPECT_EQ(site().person("Сидоров")->uid, "0a0b0d");
    // The doors field was left empty, which takes away the door he had.
    EXPECT_TRUE(site().person("Сидоров")->doors.empty());
}

}  // namespace
}  // namespace kp2::test
