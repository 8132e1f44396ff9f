// kp2ctl's site commands as installers run them: the real program against
// simulated handles on pseudo-terminals, several doors at once.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/run_program.hpp"
#include "data/hex.hpp"
#include "data/users.hpp"
#include "sim/handle_sim.hpp"
#include "sim/sim_pool.hpp"
#include "site/schema.hpp"

namespace kp2::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The text shown when a check on a run fails. A status of -1 in it means the program did not exit
// by itself, for example because a signal killed it.
std::string describe(const ProgramRun& run) {
    return "status " + std::to_string(run.status) + "\n--- stdout:\n" + run.out + "--- stderr:\n" + run.err;
}

// The text as the handle stores it: its UTF-8 bytes, filled up with erased bytes to 64. "Склад 3"
// is 12 bytes, so 52 erased bytes follow. The resize would also cut a longer text at 64 bytes, in
// the middle of a letter if it falls so.
Bytes custom_text(const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    bytes.resize(64, ERASED_BYTE);
    return bytes;
}

// Counts the commands whose first byte is 0x02, which the tests take as writes. The list is copied
// into a local first, so that begin and end belong to the same container. Empty commands are
// passed over before their first byte is looked at.
std::size_t writes_of(const sim::HandleSim& sim) {
    const auto commands = sim.commands();
    return static_cast<std::size_t>(
        std::count_if(commands.begin(), commands.end(), [](const Bytes& c) { return !c.empty() && c[0] == 0x02; }));
}

// Reads one user entry as card and PIN. Entries are counted from 1 here, as the program prints
// them, while user_entry_offset counts from 0, so entry must not be 0. An entry that does not
// decode gives "?" twice, which keeps it apart from an erased one, which the tests expect as two
// empty strings.
std::pair<std::string, std::string> entry_of(const MemoryImage& memory, std::size_t entry) {
    auto decoded =
        decode_user_entry(std::span<const std::uint8_t>(memory.data() + user_entry_offset(entry - 1), ENTRY_SIZE));
    if (!decoded) return {"?", "?"};
    return *decoded;
}

// Gives each test its own temporary folder, site file path and simulated handles, and runs kp2ctl
// against them. Tests usually build a site with three_doors(), start handles with handle(), visit
// them with sync() and read the result back through answer() or from the handle's memory. The
// handles outlive the test body and go in TearDown, before the folder does.
class SiteCliTest : public ::testing::Test {
protected:
    // mkdtemp writes the real name over the X's in place, so the pattern has to be a writable
    // string and dir_ is taken from it only afterwards. site_ is just a path here: the file
    // appears when a test runs "site init" or creates the database itself.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kp2ctl-site-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        site_ = (dir_ / "office.kp2site").string();
    }
    // The error_code overload keeps a folder that cannot be removed from throwing out of the
    // teardown.
    void TearDown() override {
        sims_.clear();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Starts a simulated handle that shows the given text, by default with no users and 20 journal
    // records. The reference is into sims_ and tests hold several at once, so use it only until
    // TearDown clears the pool.
    sim::HandleSim& handle(const std::string& text, std::size_t users = 0, std::size_t records = 20) {
        sim::SimOptions options;
        options.memory = sim::demo_memory(users, records);
        // Each handle's journal its own: its records' seconds moved on by its number.
        const int shift = static_cast<int>(++handles_);
        // Without the shift, two handles would hold byte-identical records, and a record found
        // under two doors counts as one event stored twice. The first byte of each record is its
        // seconds; a slot that starts with an erased byte is left alone.
        for (std::size_t at = JOURNAL_OFFSET; at < MEMORY_SIZE; at += ENTRY_SIZE) {
            std::uint8_t& second = options.memory[at];
            if (second == ERASED_BYTE) continue;
            // The seconds are binary-coded decimal: tens in bits 4 to 6, units in the low four
            // bits. With a shift of 3, 0x58 is read as 58, becomes 61 % 60 = 1 and is stored as
            // 0x01.
            const int was = (second >> 4 & 0x7) * 10 + (second & 0x0F);
            const int now = (was + shift) % 60;
            // Bit 7 is no part of the seconds and is carried over: 0xD8 moved on by 3 becomes
            // 0x81.
            second = static_cast<std::uint8_t>((second & 0x80) | (now / 10) << 4 | now % 10);
        }
        options.custom_text = custom_text(text);
        return sims_.start(std::move(options));
    }

    // kp2ctl with the site in KP2_SITE and backups in the test's folder.
    ProgramRun kp2ctl(const std::vector<std::string>& args, RunOptions options = {}) const {
        // options is taken by value, so these additions do not reach the caller's object, and one
        // RunOptions can serve several runs.
        options.env.emplace_back("XDG_DATA_HOME", (dir_ / "data").string());
        options.env.emplace_back("KP2_SITE", site_);
        ProgramRun run = run_program(KP2CTL_PATH, args, options);
        // EXPECT and not ASSERT, because an ASSERT can only stand in a function that returns void.
        EXPECT_FALSE(run.timed_out) << "kp2ctl did not finish";
        return run;
    }
    // Puts the port and the subcommand before the caller's arguments, so {"--yes"} runs as "--port
    // P site sync --yes". No --door is added: the program has to find the door by the handle's
    // text unless the test names one.
    ProgramRun sync(const sim::HandleSim& sim, std::vector<std::string> args = {}, const RunOptions& options = {}) {
        args.insert(args.begin(), {"--port", sim.port_path(), "site", "sync"});
        return kp2ctl(args, options);
    }
    // Runs a command that must succeed and parses its JSON. The parse does not throw: text that is
    // not JSON comes back as a discarded value, which a caller can test for. Commands expected to
    // fail go through kp2ctl() instead, as a status other than 0 is a failure here.
    json answer(const std::vector<std::string>& args) {
        std::vector<std::string> with = {"--json"};
        with.insert(with.end(), args.begin(), args.end());
        ProgramRun run = kp2ctl(with);
        EXPECT_EQ(run.status, 0) << describe(run);
        return json::parse(run.out, nullptr, false);
    }
    // Binary mode keeps the bytes as given, which matters for the rosters with \r\n line ends and
    // Windows-1251 letters. The stream closes on return, so the program run next sees the whole
    // file.
    void write_file(const std::string& name, const std::string& text) {
        std::ofstream out(dir_ / name, std::ios::binary);
        out << text;
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // A site of three doors and five people.
    void three_doors() {
        // This helper returns void because it uses ASSERT, which leaves the function it stands in.
        ASSERT_EQ(kp2ctl({"site", "init", site_}).status, 0);
        ASSERT_EQ(kp2ctl({"site", "door", "add", "Склад 3"}).status, 0);
        ASSERT_EQ(kp2ctl({"site", "door", "add", "Офис"}).status, 0);
        // The one door whose handle text differs from its name; the other two are recognised by
        // the name itself.
        ASSERT_EQ(kp2ctl({"site", "door", "add", "Серверная", "--text", "Rack room"}).status, 0);
        // The rows cover two doors joined by "|", a person without a card, people without a PIN,
        // and "*" for all doors. Склад 3 thus gets three users, Иванов, Охрана and Кузнецова, and
        // later tests count on that number and on their entries 1 to 3.
        write_file("people.csv",
                   "name,uid,pin,doors\n"
                   "Иванов И.,04a1b2c3,1234,Склад 3|Офис\n"
                   "Петрова А.,,5678,Офис\n"
                   "Охрана,0a0b0c0d,,*\n"
                   "Сидоров,0e0f10,4321,Серверная\n"
                   "Кузнецова,1a2b3c,,Склад 3\n");
        ProgramRun imported = kp2ctl({"site", "import", path("people.csv")});
        ASSERT_EQ(imported.status, 0) << describe(imported);
    }

    fs::path dir_;
    // Handed to the program through KP2_SITE by kp2ctl(), and opened directly by the tests that
    // lock or prepare the database.
    std::string site_;
    SimPool sims_;
    // Handles started by handle() so far. It is raised before use, so the first one gets a shift
    // of 1 and its journal already differs from an unshifted one started straight from sims_.
    std::size_t handles_ = 0;
};

// Follows a site through its ordinary life: first visits to three doors, a repeated visit with
// nothing to do, the audit exports, and a person removed, whose entry is erased only after --yes.
TEST_F(SiteCliTest, ThreeDoorsFromInitToAudit) {
    three_doors();
    // The site file keeps people's PINs, so it must be open to its owner alone.
    struct stat st {};
    ASSERT_EQ(::stat(site_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Each handle carries the text of its door, and the third shows "Rack room", not the name
    // Серверная. This is what lets the syncs below go without --door.
    sim::HandleSim& store = handle("Склад 3");
    sim::HandleSim& office = handle("Офис");
    sim::HandleSim& servers = handle("Rack room");
    for (sim::HandleSim* door : {&store, &office, &servers}) {
        ProgramRun run = sync(*door);
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_NE(run.out.find("users added"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("20 new events"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("backup "), std::string::npos) << run.out;
    }
    // Иванов is the first in the roster with access to this door and lands in entry 1, card and
    // PIN together.
    EXPECT_EQ(entry_of(store.memory(), 1), (std::pair<std::string, std::string>{"04a1b2c3", "1234"}));

    const json status = answer({"site", "status"});
    ASSERT_EQ(status.size(), 3u);
    for (const auto& door : status) {
        EXPECT_EQ(door["state"], "up_to_date") << door.dump();
        EXPECT_EQ(door["events"], 20);
    }

    // The second visit writes nothing and collects nothing.
    store.clear_commands();
    ProgramRun again = sync(store);
    // The commands were cleared just before this run, so the write count below covers this visit
    // alone.
    EXPECT_EQ(again.status, 0) << describe(again);
    EXPECT_NE(again.out.find("Склад 3: up to date, no new events"), std::string::npos) << again.out;
    EXPECT_EQ(writes_of(store), 0u);

    ProgramRun csv = kp2ctl({"site", "audit", "--event", "user", "--csv", path("audit.csv")});
    EXPECT_EQ(csv.status, 0) << describe(csv);
    std::ifstream in(path("audit.csv"));
    std::string header;
    std::getline(in, header);
    // The file starts with the UTF-8 byte order mark. getline removes only the \n, so the \r of
    // the line end is still there.
    EXPECT_EQ(header, "\xEF\xBB\xBF" "time;door;event;person;card;entry;note\r") << "as a Russian spreadsheet opens it";
    // The header is already read, so this counts the event lines. The workbook made with the same
    // filter must report the same number.
    std::size_t csv_events = 0;
    for (std::string line; std::getline(in, line);) ++csv_events;

    // The same events as a workbook: a zip file, "Saved" with their count.
    ProgramRun xlsx = kp2ctl({"site", "audit", "--event", "user", "--xlsx", path("аудит.xlsx")});
    EXPECT_EQ(xlsx.status, 0) << describe(xlsx);
    EXPECT_NE(xlsx.out.find("Saved " + std::to_string(csv_events) + " events to " + path("аудит.xlsx")),
              std::string::npos)
        << xlsx.out;
    // A workbook is a zip archive, and those begin with the four bytes "PK", 3, 4.
    std::ifstream workbook(path("аудит.xlsx"), std::ios::binary);
    std::string magic(4, '\0');
    workbook.read(magic.data(), 4);
    EXPECT_EQ(magic, std::string("PK\x03\x04", 4));

    // The same month as both bounds must still leave events: the end takes in the month it names.
    const json audit = answer({"site", "audit", "--door", "Офис", "--since", "2025-03", "--until", "2025-03"});
    EXPECT_EQ(audit["user_numbers_from"], 1);
    EXPECT_FALSE(audit["events"].empty());
    for (const auto& e : audit["events"]) EXPECT_EQ(e["door"], "Офис");

    // A person removed: the doors they could open wait for the next visit.
    ASSERT_EQ(kp2ctl({"site", "person", "remove", "Иванов И."}).status, 0);
    const json waiting = answer({"site", "status"});
    // Each comparison adds 0 or 1. Иванов had Склад 3 and Офис, so two doors wait, and Серверная
    // does not.
    int waiting_doors = 0;
    for (const auto& door : waiting) waiting_doors += door["state"] == "changes_waiting";
    EXPECT_EQ(waiting_doors, 2);
    // Standard input is /dev/null here, so the program cannot ask. It must stop with status 1 and
    // name the flag that would allow the erase.
    ProgramRun refused = sync(store);
    EXPECT_EQ(refused.status, 1) << describe(refused);
    EXPECT_NE(refused.err.find("--yes"), std::string::npos) << refused.err;
    ProgramRun erased = sync(store, {"--yes"});
    EXPECT_EQ(erased.status, 0) << describe(erased);
    EXPECT_NE(erased.out.find("1 erased"), std::string::npos) << erased.out;
}

// Checks that the site commands answer with valid JSON when they succeed, with a message and a
// matching exit field when they fail, and with examples under --help.
TEST_F(SiteCliTest, EverySiteCommandAnswersInJsonAndTellsItsUsage) {
    three_doors();
    // The order matters, since each command works on what the ones before it left: Новиков and
    // Гараж are added before they are edited and removed, and out.csv is exported before it is
    // imported.
    const std::vector<std::vector<std::string>> commands = {
        {"site", "person", "list"},
        {"site", "person", "add", "Новиков", "--pin", "1111", "--doors", "Офис"},
        {"site", "person", "edit", "Новиков", "--uid", "0d0e"},
        {"site", "grant", "Новиков", "Склад 3"},
        {"site", "revoke", "Новиков", "--all"},
        {"site", "person", "remove", "Новиков"},
        {"site", "door", "list"},
        {"site", "door", "add", "Гараж"},
        {"site", "door", "edit", "Гараж", "--access-mode", "PIN и UID", "--admin-pin", "246810"},
        {"site", "door", "remove", "Гараж"},
        {"site", "set", "access-mode", "3"},
        {"site", "set", "user-numbers-from", "0"},
        {"site", "export", path("out.csv")},
        {"site", "import", path("out.csv")},
        {"site", "status"},
        {"site", "audit"},
    };
    for (const auto& c : commands) {
        // Names the failing command, such as "person list"; "status" and "audit" have no third
        // word to add.
        SCOPED_TRACE(c[1] + " " + (c.size() > 2 ? c[2] : ""));
        const json j = answer(c);
        EXPECT_FALSE(j.is_discarded());
    }
    // PINs stay masked without --show-pins.
    EXPECT_EQ(answer({"site", "person", "list"})[0]["pin"], json({{"set", true}}));

    // A command line that must fail: its arguments without --json, the exit status, and a part of
    // the message on standard error.
    struct Usage {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Status 2 is for a command line that is wrong in itself, such as month 13. Status 1 is for a
    // well-formed request that the site's contents refuse, such as a person it does not have.
    const std::vector<Usage> usages = {
        {{"site", "audit", "--since", "2025-13"}, 2, "is no date"},
        {{"site", "audit", "--event", "opened"}, 2, "unknown event kind"},
        {{"site", "audit", "--xlsx", "-"}, 2, "a workbook does not go to standard output"},
        {{"site", "set", "user-numbers-from", "2"}, 2, "0 or 1"},
        {{"site", "door", "edit", "Офис", "--access-mode", "always"}, 2, "is not an option of access-mode"},
        {{"site", "grant", "Охрана"}, 2, "name a DOOR or give --all"},
        {{"site", "person", "add", "Пусто"}, 2, "needs a card UID or a PIN"},
        {{"site", "person", "edit", "Никто", "--pin", "1"}, 1, "no person \"Никто\""},
        {{"site", "door", "add", "Офис"}, 1, "already in the site"},
        {{"site", "init", site_}, 1, "exists already"},
    };
    for (const auto& u : usages) {
        SCOPED_TRACE(u.message);
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), u.args.begin(), u.args.end());
        // Called directly and not through answer(), which would count the failure status against
        // the test.
        ProgramRun run = kp2ctl(args);
        EXPECT_EQ(run.status, u.status) << describe(run);
        EXPECT_NE(run.err.find(u.message), std::string::npos) << run.err;
        // A refusal still prints JSON on standard output, and its exit field must equal the real
        // exit status, so a script may rely on either.
        const json j = json::parse(run.out, nullptr, false);
        EXPECT_EQ(j["exit"], u.status) << run.out;
    }
    for (const char* sub : {"init", "sync", "status", "audit", "person", "door", "grant", "revoke", "import", "export",
                            "set"}) {
        ProgramRun help = kp2ctl({"site", sub, "--help"});
        EXPECT_EQ(help.status, 0) << sub;
        EXPECT_NE(help.out.find("Examples:"), std::string::npos) << sub;
    }
    // run_program is used directly because kp2ctl() would set KP2_SITE. The child inherits the
    // test's own environment, so the variable must not be set there either.
    RunOptions no_site;
    ProgramRun missing = run_program(KP2CTL_PATH, {"site", "status"}, no_site);
    EXPECT_EQ(missing.status, 2) << describe(missing);
    EXPECT_NE(missing.err.find("KP2_SITE"), std::string::npos);
}

// An import is all or nothing: one run reports the bad lines together, and even the good line
// among them is not stored.
TEST_F(SiteCliTest, ARosterCsvWithMistakesIsToldLineByLineAndChangesNothing) {
    three_doors();
    write_file("bad.csv",
               "name;uid;pin;doors\r\n"
               "Новиков;04z1;1;Офис\r\n"
               "Новиков;0e0e;1;Офис\r\n"
               "Новиков;0e0f;2;Офис\r\n"
               "Фёдоров;0a0b0c0d;;\r\n"
               "Зайцев;0f0e;;Гараж\r\n");
    ProgramRun run = kp2ctl({"site", "import", path("bad.csv")});
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_NE(run.err.find("bad.csv:2: UID \"04z1\" is not hexadecimal"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("bad.csv:4: person \"Новиков\" is also on line 3"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("bad.csv:6: no door \"Гараж\""), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("bad.csv:5: card UID 0a0b0c0d is held by \"Охрана\""), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("4 bad lines"), std::string::npos) << run.err;
    EXPECT_EQ(answer({"site", "person", "list"}).size(), 5u);
}

TEST_F(SiteCliTest, ARosterSavedByARussianSpreadsheetInWindows1251IsReadAndSaidSo) {
    three_doors();
    // "ФИО;Карта;PIN;Двери" and "Новиков;0e0e;0012;Офис" in Windows-1251.
    write_file("excel.csv",
               "\xD4\xC8\xCE;\xCA\xE0\xF0\xF2\xE0;PIN;\xC4\xE2\xE5\xF0\xE8\r\n"
               "\xCD\xEE\xE2\xE8\xEA\xEE\xE2;0e0e;0012;\xCE\xF4\xE8\xF1\r\n");
    // The encoding is not given on the command line. The program has to recognise it, and it says
    // so on standard error so that the user can check the names.
    ProgramRun run = kp2ctl({"site", "import", path("excel.csv")});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_NE(run.err.find("excel.csv: read as Windows-1251 text"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("1 added"), std::string::npos) << run.out;
    json person;
    // answer() returns by value and the loop keeps that temporary alive to its end. Should the
    // name not be found, person stays null and the checks below fail with it printed.
    for (const auto& p : answer({"--show-pins", "site", "person", "list"}))
        if (p["name"] == "Новиков") person = p;
    // The PIN must stay text: read as a number, 0012 would lose its zeros.
    EXPECT_EQ(person["pin"], "0012") << person.dump();
    EXPECT_EQ(person["doors"], json::array({"Офис"})) << person.dump();

    // The export, as a spreadsheet opens it, imports back as no change.
    ASSERT_EQ(kp2ctl({"site", "export", path("out.csv")}).status, 0);
    ProgramRun again = kp2ctl({"site", "import", path("out.csv")});
    EXPECT_EQ(again.status, 0) << describe(again);
    // Six are the five people of three_doors() and Новиков.
    EXPECT_NE(again.out.find("0 added, 0 changed, 6 unchanged"), std::string::npos) << again.out;
    EXPECT_EQ(again.err, "") << "UTF-8 is not announced";
}

TEST_F(SiteCliTest, TwoProgramsOnOneSiteTheSecondSaysItIsInUse) {
    three_doors();
    // The test itself plays the other program. BEGIN EXCLUSIVE keeps kp2ctl's connection out of
    // the database until the ROLLBACK below.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(site_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    ProgramRun run = kp2ctl({"site", "person", "add", "Новиков", "--pin", "1"});
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_NE(run.err.find("in use by another program"), std::string::npos) << run.err;
    // With the lock gone, the very same command must succeed.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(kp2ctl({"site", "person", "add", "Новиков", "--pin", "1"}).status, 0);
}

TEST_F(SiteCliTest, AnUnknownHandleIsRefusedWithTheDoorsAndEnrolledByName) {
    three_doors();
    // "Door 7" is the text of no door in the site, so the program cannot tell where this handle
    // belongs.
    sim::HandleSim& stranger = handle("Door 7");
    ProgramRun refused = sync(stranger);
    EXPECT_EQ(refused.status, 1) << describe(refused);
    EXPECT_NE(refused.err.find("\"Door 7\""), std::string::npos) << refused.err;
    // A door whose text differs from its name is listed with both, so the user can compare it with
    // what the handle shows.
    EXPECT_NE(refused.err.find("Серверная (\"Rack room\")"), std::string::npos) << refused.err;
    EXPECT_EQ(writes_of(stranger), 0u);
    // Naming the door settles the question, and the same handle is taken in during this one visit.
    ProgramRun enrolled = sync(stranger, {"--door", "Склад 3"});
    EXPECT_EQ(enrolled.status, 0) << describe(enrolled);
    EXPECT_NE(enrolled.out.find("Enrolled the handle as door Склад 3"), std::string::npos) << enrolled.out;
}

TEST_F(SiteCliTest, ASiteFileOfTheLastVersionSaysOnceHowManyDoubledEventsItKeptOnce) {
    {
        // Builds a site file with schema version 2 by hand, in a block of its own so that the
        // database is closed before kp2ctl opens the file. The application id is set here too, as
        // no "site init" runs in this test.
        auto db = site::Database::open(site_, site::Database::Mode::Create, 0);
        ASSERT_TRUE(db);
        const std::string id = "PRAGMA application_id = " + std::to_string(site::APPLICATION_ID);
        ASSERT_TRUE(db->exec(id.c_str()));
        ASSERT_TRUE(site::migrate(*db, 0, 2));
        // An SQL blob literal of one journal record. Used for both doors below, it makes the two
        // events equal byte for byte.
        const std::string record = "X'" + hex_lower(sim::journal_record(2025, 8, 1, 9, 0, 0, 6)) + "'";
        // Two doors, one visit to each, and the same record at the same address under both. This
        // is the state that must end with the event kept once.
        const std::string sql =
            "INSERT INTO doors (id, name, text) VALUES (1, 'Склад', 'Склад'), (2, 'Цех', 'Цех');"
            "INSERT INTO visits (id, door_id, started, outcome) VALUES (1, 1, '2025-08-01 12:00:00', 'nothing'), "
            "(2, 2, '2025-08-02 12:00:00', 'nothing');"
            "INSERT INTO events (door_id, visit_id, address, record, code) VALUES (1, 1, 4096, " + record +
            ", 6), (2, 2, 4096, " + record + ", 6);";
        ASSERT_TRUE(db->exec(sql.c_str()));
    }
    // Any command that opens the file brings it up to date, even a plain list. The second run
    // finds it done and has nothing to say.
    ProgramRun first = kp2ctl({"site", "door", "list"});
    EXPECT_EQ(first.status, 0) << describe(first);
    EXPECT_NE(first.err.find("1 event that had been stored twice (one handle's record under two doors) is kept once"),
              std::string::npos)
        << first.err;
    ProgramRun again = kp2ctl({"site", "door", "list"});
    EXPECT_EQ(again.err.find("stored twice"), std::string::npos) << again.err;
}

// Enrolling writes the door's text into the handle. From then on the handle belongs to that door,
// and neither --door nor --yes gives it to another one; only --move-to does.
TEST_F(SiteCliTest, NewHandlesTakeTheirDoorsTextAndAnotherDoorsHandleMovesOnlyWithMoveTo) {
    three_doors();
    // Two handles from the box, enrolled one after another.
    sim::HandleSim& first = handle("KP-2");
    // Both show the same text, so the text cannot tell them apart. Their journals differ through
    // the shift in handle().
    sim::HandleSim& second = handle("KP-2");
    for (auto [sim, door] : {std::pair{&first, "Склад 3"}, std::pair{&second, "Офис"}}) {
        ProgramRun enrolled = sync(*sim, {"--door", door});
        EXPECT_EQ(enrolled.status, 0) << describe(enrolled);
        EXPECT_EQ(sim->custom_text(), custom_text(door));
    }

    // Склад 3's handle named as Серверная: refused, with what --move-to does.
    first.clear_commands();
    // --yes is given to show that it answers the question of erasing users, not the one of which
    // door this is.
    ProgramRun refused = sync(first, {"--door", "Серверная", "--yes"});
    EXPECT_EQ(refused.status, 1) << describe(refused);
    EXPECT_NE(refused.err.find("this is the handle of door \"Склад 3\""), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--move-to \"Серверная\""), std::string::npos) << refused.err;
    // A refusal must come before the first write, so the handle keeps its old text as well.
    EXPECT_EQ(writes_of(first), 0u);
    EXPECT_EQ(first.custom_text(), custom_text("Склад 3"));

    // The handle takes Серверная's text, "Rack room", and not the door's name. Its 20 events were
    // collected under Склад 3, so they are not new and stay in that door's audit.
    ProgramRun moved = sync(first, {"--move-to", "Серверная", "--yes"});
    EXPECT_EQ(moved.status, 0) << describe(moved);
    EXPECT_NE(moved.out.find("handle moved from door Склад 3"), std::string::npos) << moved.out;
    EXPECT_NE(moved.out.find("no new events"), std::string::npos) << moved.out;
    EXPECT_EQ(first.custom_text(), custom_text("Rack room"));
    EXPECT_EQ(answer({"site", "audit", "--door", "Склад 3"})["events"].size(), 20u);
    EXPECT_EQ(answer({"site", "audit", "--door", "Серверная"})["events"].size(), 0u);
}

// Cut off with Ctrl-C, then with kill -9, part-way through the writes: the
// site stays whole, and the next visit finishes from what the handle holds
// without counting an event twice.
TEST_F(SiteCliTest, AVisitCutOffMidWriteIsFinishedByTheNext) {
    // A site of its own instead of three_doors(), because the visit needs enough users to be
    // caught in the middle of its writes.
    ASSERT_EQ(kp2ctl({"site", "init", site_}).status, 0);
    ASSERT_EQ(kp2ctl({"site", "door", "add", "Склад 3"}).status, 0);
    std::string csv = "name,uid,pin,doors\n";
    // Makes 60 people with cards "100a" to "690a". Starting from 10 keeps each UID at four digits,
    // so they are whole bytes and no two are equal.
    for (int i = 0; i < 60; ++i) csv += "P" + std::to_string(i) + "," + std::to_string(10 + i) + "0a,,*\n";
    write_file("many.csv", csv);
    ASSERT_EQ(kp2ctl({"site", "import", path("many.csv")}).status, 0);
    sim::SimOptions options;
    options.memory = sim::demo_memory(0, 30);
    options.custom_text = custom_text("Склад 3");
    // Slows the handle down. run_program checks signal_when about every 5 ms, so the signal can
    // arrive while writes are still to come.
    options.latency_ms = 20;
    sim::HandleSim& door = sims_.start(std::move(options));

    // The signal stays at its default, SIGINT, and is sent once after the second write command.
    RunOptions interrupt;
    interrupt.signal_when = [&door] { return writes_of(door) >= 2; };
    ProgramRun stopped = sync(door, {"--yes"}, interrupt);
    // 130 is 128 plus SIGINT's number 2. The program caught the signal and exited by itself;
    // killed by it, the status would be -1.
    EXPECT_EQ(stopped.status, 130) << describe(stopped);
    EXPECT_NE(stopped.err.find("interrupted"), std::string::npos) << stopped.err;
    EXPECT_EQ(answer({"site", "status"})[0]["last_visit"]["outcome"], "interrupted");

    // SIGKILL cannot be caught, so the program gets no chance to record how the visit ended.
    RunOptions kill;
    kill.signal = SIGKILL;
    std::size_t before = 0;
    // The handle's command list still holds the first run's writes, so two more than before are
    // waited for. The lambda holds before by reference and sees the value set after it: with 5
    // writes so far it fires at 7.
    kill.signal_when = [&door, &before] { return writes_of(door) >= before + 2; };
    // The second run starts its writes where the handle stands now.
    before = writes_of(door);
    ProgramRun killed = sync(door, {"--yes"}, kill);
    EXPECT_EQ(killed.status, -1) << describe(killed);
    // The state recorded before the writes began is what a killed program leaves behind.
    EXPECT_EQ(answer({"site", "status"})[0]["last_visit"]["outcome"], "writing");

    ProgramRun finished = sync(door, {"--yes"});
    EXPECT_EQ(finished.status, 0) << describe(finished);
    const json status = answer({"site", "status"});
    EXPECT_EQ(status[0]["state"], "up_to_date") << status.dump();
    // The handle was visited three times, but its 30 records are counted once.
    EXPECT_EQ(status[0]["events"], 30);
    const MemoryImage memory = door.memory();
    // All 60 people must be there, those written before the cuts included.
    for (std::size_t e = 1; e <= 60; ++e) EXPECT_NE(entry_of(memory, e).first, "") << e;
    const json audit = answer({"site", "audit"});
    EXPECT_EQ(audit["events"].size(), 30u);
}

// The site's drift and write questions: asked at a terminal, refused with
// the flag to give when standard input is not one.
TEST_F(SiteCliTest, SyncAsksAtATerminalAndTellsAScriptWhichFlagAnswers) {
    three_doors();
    sim::HandleSim& store = handle("Склад 3");
    // This first sync puts the three users in place, so what changes afterwards is either drift on
    // the handle or a change waiting in the site.
    ASSERT_EQ(sync(store).status, 0);
    // A user added at the keypad at entry 9, and Кузнецова (entry 3) revoked.
    MemoryImage memory = store.memory();
    // apply_user_edit counts from 0, so 8 is entry 9. The edit is made on a copy and put back with
    // set_memory, past the command log, as a change at the keypad would be.
    apply_user_edit(memory, 8, UserField::Card, "aa01");
    store.set_memory(memory);
    ASSERT_EQ(kp2ctl({"site", "revoke", "Кузнецова", "Склад 3"}).status, 0);

    // The ends of the two questions, exactly as printed: run_program types an answer only once
    // this text shows on standard error.
    const std::string drift_prompt = "or stop (q)? [a/e/Q] ";
    const std::string write_prompt = "Write it? [y/N] ";
    // One way of answering: the flags, the answers typed, the exit status, the texts that must be
    // told, and whether any write command reaches the handle.
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::optional<std::vector<RunOptions::Typed>> typed;  // nothing: standard input from a pipe
        int status;
        std::vector<std::string> told;  // on standard error, or standard output when it went well
        bool writes;
    };
    // The order matters: the first three cases write nothing, so each finds the same drift and the
    // same revoked user. The last one erases both and has to stay last. An empty answer to the
    // drift question takes its default, stop.
    const std::vector<Case> cases = {
        {"--yes from a script erases no drift", {"--yes"}, std::nullopt, 1,
         {"entry 9: card aa01", "--adopt takes them into the site, --erase-drift erases them"}, false},
        {"drift erased at the terminal, the write refused", {}, std::vector<RunOptions::Typed>{{drift_prompt, "e\n"}, {write_prompt, "n\n"}}, 1,
         {"Users on the handle that the site did not put there:\n  entry 9: card aa01",
          "This write erases users the handle holds now: entries 3.\n", "not confirmed"}, false},
        {"a stop at the terminal", {}, std::vector<RunOptions::Typed>{{drift_prompt, "\n"}}, 1,
         {"nothing written (1 user on the handle the site did not put there)",
          "events left on the handle for the next sync"}, false},
        {"both answered yes", {}, std::vector<RunOptions::Typed>{{drift_prompt, "erase\n"}, {write_prompt, "y\n"}}, 0,
         {"Склад 3: 2 erased (not the site's: entry 9, card aa01)"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions options;
        options.terminal = c.typed;
        // These lines would answer both questions if they were read. The case must be refused all
        // the same, which shows that only a terminal is asked.
        if (!c.typed) options.input = "a\ny\n";
        store.clear_commands();
        ProgramRun run = sync(store, c.args, options);
        EXPECT_EQ(run.status, c.status) << describe(run);
        for (const auto& text : c.told)
            EXPECT_NE((c.status == 0 ? run.out : run.err).find(text), std::string::npos) << describe(run);
        EXPECT_EQ(writes_of(store) > 0, c.writes) << describe(run);
        if (!c.typed) {
            EXPECT_EQ(run.err.find("[a/e/Q]"), std::string::npos) << "asked a script";
        }
    }
    // Erased entries decode as two empty strings. Leftover bytes that do not decode would give "?"
    // and fail here.
    EXPECT_EQ(entry_of(store.memory(), 9), (std::pair<std::string, std::string>{"", ""}));
    EXPECT_EQ(entry_of(store.memory(), 3), (std::pair<std::string, std::string>{"", ""}));

    // A restore asks too.
    const std::string backup = path("before.kp2");
    ASSERT_EQ(kp2ctl({"--port", store.port_path(), "backup", backup}).status, 0);
    memory = store.memory();
    // Index 10 is entry 11: a user the backup does not hold, so restoring would erase it.
    apply_user_edit(memory, 10, UserField::Card, "bb02");
    store.set_memory(memory);
    // Declined, the restore ends with status 1 and the new card is still there; confirmed, the
    // same command erases it.
    RunOptions no;
    no.terminal = std::vector<RunOptions::Typed>{{write_prompt, "n\n"}};
    ProgramRun kept = kp2ctl({"--port", store.port_path(), "restore", backup}, no);
    EXPECT_EQ(kept.status, 1) << describe(kept);
    EXPECT_EQ(entry_of(store.memory(), 11).first, "bb02");
    RunOptions yes;
    yes.terminal = std::vector<RunOptions::Typed>{{write_prompt, "y\n"}};
    ProgramRun restored = kp2ctl({"--port", store.port_path(), "restore", backup}, yes);
    EXPECT_EQ(restored.status, 0) << describe(restored);
    EXPECT_EQ(entry_of(store.memory(), 11).first, "");
}

// Another program holds the site file while the handle is written: the
// sync waits for it and says so; stopped waiting, it says the handle was
// written and checked, and the next sync records it, every event once.
TEST_F(SiteCliTest, ASiteFileHeldAtTheEndOfASyncIsWaitedForOrRecordedByTheNextSync) {
    three_doors();
    // A second connection to the site file, which the test uses to lock it at a chosen moment.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(site_.c_str(), &db), SQLITE_OK);
    // Arms the lock. It is atomic since the handle's callback reads and clears it while the test
    // sets it.
    std::atomic<bool> take = false;
    sim::SimOptions options;
    options.memory = sim::demo_memory(0, 20);
    options.custom_text = custom_text("Склад 3");
    // Takes the lock at the first write command, when the sync has read the site but not yet
    // recorded the result. The exchange comes last in the condition, so other commands leave take
    // armed, and one arming locks once. The callback holds locals by reference, so the handle may
    // get commands only while the test body runs.
    options.on_command = [&](const Bytes& command) {
        if (!command.empty() && command[0] == 0x02 && take.exchange(false)) {
            EXPECT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        }
    };
    sim::HandleSim& store = sims_.start(std::move(options));
    const std::string waiting = "the site file is in use by another program; waiting for it, up to 2 min";

    take = true;
    RunOptions let_go;
    // Releases the lock as soon as the program says it is waiting. The text stays in err, so later
    // polls send ROLLBACK again; with no transaction open that only returns an error, which is not
    // looked at. The 0 means no signal.
    let_go.watch = [&](const std::string& err) {
        if (err.find(waiting) != std::string::npos) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return 0;
    };
    ProgramRun waited = sync(store, {}, let_go);
    EXPECT_EQ(waited.status, 0) << describe(waited);
    EXPECT_NE(waited.err.find(waiting), std::string::npos) << waited.err;
    EXPECT_NE(waited.out.find("3 users added"), std::string::npos) << waited.out;

    // A new person gives the next sync something to write. Without a write command the lock would
    // not be taken.
    ASSERT_EQ(kp2ctl({"site", "person", "add", "Новиков", "--pin", "4444", "--doors", "Склад 3"}).status, 0);
    take = true;
    RunOptions stop_waiting;
    bool stopped = false;
    // err keeps the message for the rest of the run, so stopped makes sure that Ctrl-C is sent
    // just once.
    stop_waiting.watch = [&](const std::string& err) {
        if (stopped || err.find(waiting) == std::string::npos) return 0;
        stopped = true;
        return SIGINT;
    };
    ProgramRun held = sync(store, {"--json"}, stop_waiting);
    EXPECT_EQ(held.status, 130) << describe(held);
    EXPECT_NE(held.err.find("the handle was written and checked; the backup of what it held before is "),
              std::string::npos)
        << held.err;
    EXPECT_NE(held.err.find("the next 'kp2ctl site sync' of door Склад 3 records it"), std::string::npos) << held.err;
    // Even when stopped, the program prints its JSON: the handle is written, the site does not
    // know it yet, and the backup is named so the user can find it.
    const json told = json::parse(held.out, nullptr, false);
    EXPECT_EQ(told["recorded"], false) << held.out;
    EXPECT_EQ(told["outcome"], "written") << held.out;
    EXPECT_FALSE(told["backup"].is_null()) << held.out;
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    store.clear_commands();
    // With the lock released, this visit finds the handle already as the site wants it. It only
    // has to record that, so it sends no write.
    ProgramRun next = sync(store);
    EXPECT_EQ(next.status, 0) << describe(next);
    EXPECT_NE(next.out.find("Склад 3: up to date, no new events"), std::string::npos) << next.out;
    EXPECT_EQ(writes_of(store), 0u);
    const json status = answer({"site", "status"});
    for (const auto& door : status) {
        // The other two doors were not visited in this test, so their state is not checked.
        if (door["door"] != "Склад 3") continue;
        EXPECT_EQ(door["state"], "up_to_date") << door.dump();
        EXPECT_EQ(door["events"], 20);
    }
    EXPECT_EQ(answer({"site", "audit", "--door", "Склад 3"})["events"].size(), 20u);
}

TEST_F(SiteCliTest, ASiteFileThatCannotBeWrittenIsFoundOutBeforeTheHandleIsTouched) {
    three_doors();
    sim::HandleSim& store = handle("Склад 3");
    // The program may run as another user below, and that user must be able to open the simulated
    // port.
    ASSERT_EQ(::chmod(store.port_path().c_str(), 0666), 0);
    // mkdtemp makes the folder for its owner alone. The other user needs to get through it to
    // reach the site files.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // Root writes everything: the program runs as an ordinary user then.
    const bool root = ::geteuid() == 0;
    RunOptions user;
    // run_program switches the child to this user and group before starting kp2ctl; the test
    // itself goes on as root.
    if (root) user.user = std::make_pair(uid_t{65534}, gid_t{65534});
    fs::create_directory(path("shut"));
    const std::string in_shut = path("shut/office.kp2site");
    // The second case is a file that may be written in a folder that may not. SQLite keeps its
    // journal beside the database, so such a file cannot be changed either.
    fs::copy_file(site_, in_shut);
    if (root) {
        // The copy belongs to the user the program runs as, so that only the folder stands in the
        // way.
        ASSERT_EQ(::chown(in_shut.c_str(), 65534, 65534), 0);
    }
    // Done after the copy, since from here on nothing can be created in the folder without root's
    // rights.
    fs::permissions(path("shut"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
    ASSERT_EQ(::chmod(site_.c_str(), 0444), 0);

    const std::vector<std::pair<std::string, std::string>> cases = {
        {site_, site_ + " is read-only"},
        {in_shut, "cannot write in the folder of " + in_shut},
    };
    for (const auto& [file, told] : cases) {
        SCOPED_TRACE(file);
        // kp2ctl() still sets KP2_SITE to the first file. The message must name the file given
        // with --site, so the option goes before the variable.
        ProgramRun run = kp2ctl({"--site", file, "--port", store.port_path(), "site", "sync"}, user);
        // The child in run_program exits with 126 when it cannot change user and with 127 when the
        // program cannot be started, for instance from a folder closed to that user.
        if (run.status == 126 || run.status == 127) GTEST_SKIP() << "kp2ctl cannot be started as another user here";
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_NE(run.err.find(told), std::string::npos) << run.err;
        // Stricter than counting writes: not even a read may reach the handle before the site file
        // is known to be writable.
        EXPECT_TRUE(store.commands().empty());
    }
    // Gives the owner the right to write back, without which TearDown could not delete the file
    // inside when run as an ordinary user.
    fs::permissions(path("shut"), fs::perms::owner_all);
}

// Drift of two kinds, a changed PIN and an entry that does not decode, taken through a refusal,
// --adopt with and without --keep-site-pins, and a plain sync.
TEST_F(SiteCliTest, AdoptsFlagsAndWhatItKeepsAreToldInJson) {
    three_doors();
    sim::HandleSim& store = handle("Склад 3");
    ASSERT_EQ(sync(store).status, 0);
    // Иванов's PIN changed at the keypad; entry 5 holds bytes that do not decode.
    MemoryImage memory = store.memory();
    apply_user_edit(memory, 0, UserField::Pin, "9999");
    // Index 4 is entry 5, beyond the three users the site put on this handle.
    const std::size_t at = user_entry_offset(4);
    // Ten zero bytes and then 0x5a to the end; the first byte is then set to 0x04. The string
    // below is the same 16 bytes in hex, as the program is to print them.
    for (std::size_t i = 0; i < ENTRY_SIZE; ++i) memory[at + i] = i < 10 ? 0x00 : 0x5a;
    memory[at] = 0x04;
    store.set_memory(memory);
    const std::string bytes = "04000000000000000000" "5a5a5a5a5a5a";

    ProgramRun refused = sync(store, {"--json"});
    EXPECT_EQ(refused.status, 1) << describe(refused);
    json j = json::parse(refused.out, nullptr, false);
    ASSERT_EQ(j["drift"].size(), 2u) << refused.out;
    EXPECT_NE(j["drift"][1].get<std::string>().find("entry 5: does not decode (" + bytes + ")"), std::string::npos);

    // With --keep-site-pins the site's PIN wins: Иванов's entry goes back from 9999 to 1234, so it
    // is listed as changed and nothing as taken. Entry 5 cannot be adopted, so it is kept and
    // reported with its bytes.
    ProgramRun site_pins = sync(store, {"--json", "--adopt", "--keep-site-pins"});
    EXPECT_EQ(site_pins.status, 0) << describe(site_pins);
    j = json::parse(site_pins.out, nullptr, false);
    ASSERT_EQ(j["changed"].size(), 1u) << site_pins.out;
    EXPECT_EQ(j["changed"][0]["entry"], 1);
    EXPECT_EQ(j["changed"][0]["known_as"], "Иванов И.");
    EXPECT_TRUE(j["taken"].empty());
    ASSERT_EQ(j["kept"].size(), 1u) << site_pins.out;
    EXPECT_EQ(j["kept"][0]["bytes"], bytes);
    EXPECT_EQ(entry_of(store.memory(), 1), (std::pair<std::string, std::string>{"04a1b2c3", "1234"}));

    // A plain sync goes on beside the entry that does not decode.
    ASSERT_EQ(kp2ctl({"site", "person", "add", "Новиков", "--pin", "4444", "--doors", "Склад 3"}).status, 0);
    // The undecodable entry is known by now, so it no longer stops a sync without flags, but it is
    // still reported each time.
    ProgramRun plain = sync(store, {"--json"});
    EXPECT_EQ(plain.status, 0) << describe(plain);
    j = json::parse(plain.out, nullptr, false);
    EXPECT_EQ(j["outcome"], "written");
    EXPECT_EQ(j["kept"][0]["entry"], 5);
    EXPECT_NE(j["summary"].get<std::string>().find("entry 5 (does not decode: " + bytes + ") left as it is"),
              std::string::npos)
        << plain.out;

    // --adopt alone takes the handle's PIN into the site.
    memory = store.memory();
    // The edit starts from the memory as it is now. The older copy lacks Новиков's entry, and
    // putting it back would add drift.
    apply_user_edit(memory, 0, UserField::Pin, "9999");
    store.set_memory(memory);
    // Without --keep-site-pins the handle's PIN wins, so 9999 stays on the handle and must also
    // appear in the site.
    ProgramRun handles = sync(store, {"--adopt"});
    EXPECT_EQ(handles.status, 0) << describe(handles);
    EXPECT_NE(handles.out.find("PIN taken from the handle for Иванов И."), std::string::npos) << handles.out;
    EXPECT_EQ(entry_of(store.memory(), 1).second, "9999");
    // --show-pins is needed because the list otherwise says only that a PIN is set.
    const json people = answer({"--show-pins", "site", "person", "list"});
    for (const auto& p : people)
        if (p["name"] == "Иванов И.") {
            EXPECT_EQ(p["pin"], "9999");
        }
    // The two flags contradict each other. Status 2 marks it as a mistake in the command line, and
    // no port is given.
    EXPECT_EQ(kp2ctl({"site", "sync", "--erase-drift", "--adopt"}).status, 2);
}

}  // namespace
}  // namespace kp2::test
