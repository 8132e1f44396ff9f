// kp2ctl as installers run it: the real program, started with its arguments,
// against the simulated handle on a pseudo-terminal.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/run_program.hpp"
#include "core/operations.hpp"
#include "core/write_plan.hpp"
#include "data/journal.hpp"
#include "data/users.hpp"
#include "device/serial_port.hpp"
#include "sim/handle_sim.hpp"
#include "sim/sim_pool.hpp"

namespace kp2::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds the 64-byte form in which the custom text is compared with the simulator's: the bytes of
// the text, then ERASED_BYTE up to 64. "Door 3" gives 6 text bytes and 58 of padding. The length
// counts bytes, not letters, so Cyrillic text in UTF-8 fills the field twice as fast, and resize
// would cut anything past 64.
Bytes text_bytes(const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    bytes.resize(64, ERASED_BYTE);
    return bytes;
}

// Reads the whole file in binary, so sizes and contents can be compared byte for byte. A file that
// cannot be opened gives an empty result and no error of its own; the caller's check of size or
// content is what fails then.
Bytes file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The bytes are taken over as they are, with no change of line ends or encoding, so the result can
// be compared with UTF-8 literals and with CSV text that holds "\r" or zero bytes.
std::string file_text(const fs::path& path) {
    Bytes bytes = file_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// Replaces the file if it exists. The length comes from the view and not from a terminating zero,
// so content with zero bytes inside is written whole, and binary mode keeps "\r" and "\n" as the
// test spelled them.
void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Views the bytes as characters and hands them to the overload above, so binary images and text
// take the same path to the disk. The view is used only during the call, while `content` is alive.
void write_file(const fs::path& path, const Bytes& content) {
    write_file(path, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

// Counts newline characters, so a last line without one is not counted. The table and CSV checks
// rely on this: a heading and three users, each line ended, make 4.
std::size_t count_lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Whether any command the simulator received writes memory.
bool any_write(const std::vector<Bytes>& commands) {
    // A command's first byte tells its kind, and 0x02 is a memory write: it is followed by two
    // address bytes, a length and the data. The test for emptiness must come first, since c[0] of
    // an empty command would read out of bounds.
    return std::any_of(commands.begin(), commands.end(), [](const Bytes& c) { return !c.empty() && c[0] == 0x02; });
}

// A handle in use with `users` users and `records` journal records; few
// records keep the reads short.
MemoryImage memory_with(std::size_t users, std::size_t records) { return sim::demo_memory(users, records); }

// Gives each test a temporary folder and a pool of simulated handles, and runs the real program
// against them. A test starts a handle with start_sim, runs commands through on() or kp2ctl(),
// then compares exit status, both output streams, the handle's memory and the files left behind.
// The program's own backups are steered into the same folder, so nothing is kept between tests and
// the user's real backups are not mixed in.
class Kp2ctlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X in place with a unique ending, so the name has to be a
        // writable string that ends in them. Only after the call does `pattern` hold the folder
        // that exists. A fatal failure here keeps the test body from running.
        std::string pattern = (fs::temp_directory_path() / "kp2ctl-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The simulators go first, then the folder with everything the test wrote. The error_code
        // form of remove_all reports a failed removal through `ignored` where the plain form would
        // throw out of TearDown.
        sims_.clear();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The pool keeps the simulator and the caller gets a reference. Tests hold several of these
    // references while they start further simulators, so a later start must not move or end the
    // earlier ones.
    sim::HandleSim& start_sim(sim::SimOptions options = {}) {
        return sims_.start(std::move(options));
    }

    // Shortcut for tests that care only about the memory: everything else keeps its default except
    // the custom text "Door 3". That text matters beyond display, because the names of the backups
    // the program keeps are built from it, as in "backup_Door 3_".
    sim::HandleSim& start_sim(MemoryImage memory) {
        sim::SimOptions options;
        options.memory = std::move(memory);
        options.custom_text = text_bytes("Door 3");
        return start_sim(std::move(options));
    }

    // kp2ctl with its backups in the test's folder.
    ProgramRun kp2ctl(const std::vector<std::string>& args, RunOptions options = {}) const {
        // `options` is a copy, so the added variable does not leak into the caller's RunOptions,
        // which some tests use for several runs. The time-out is checked with EXPECT because an
        // ASSERT cannot be used in a function that returns a value; the run is handed back even
        // then.
        options.env.emplace_back("XDG_DATA_HOME", (dir_ / "data").string());
        ProgramRun run = run_program(KP2CTL_PATH, args, options);
        EXPECT_FALSE(run.timed_out) << "kp2ctl did not finish";
        return run;
    }

    // kp2ctl with --port naming the simulator, then the arguments.
    ProgramRun on(const sim::HandleSim& handle, std::vector<std::string> args, const RunOptions& options = {}) const {
        // The port goes before the command's own words: {"users", "--json"} becomes --port, the
        // port's path, users, --json. `args` is a copy, so a caller can run the same list again.
        args.insert(args.begin(), {"--port", handle.port_path()});
        return kp2ctl(args, options);
    }

    // Where the program puts its backups once XDG_DATA_HOME points to dir_/data, as kp2ctl() sets
    // it. The two must change together, or the tests would look for backups in the wrong place.
    fs::path backup_folder() const { return dir_ / "data" / "kp2-config" / "backups"; }
    // A folder that does not exist yet gives an empty list, because the error_code form of the
    // iterator then equals the end. Tests use that to show that no backup was made. Directory
    // order is unspecified, hence the sort; the names carry the custom text and then the time, so
    // backups of one handle come out oldest first.
    std::vector<fs::path> backups() const {
        std::vector<fs::path> files;
        std::error_code ignored;
        for (const auto& e : fs::directory_iterator(backup_folder(), ignored)) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        return files;
    }

    fs::path path(const std::string& name) const { return dir_ / name; }

    // Names of what lies in the test's folder, sorted so they can be compared with a fixed list.
    // The backups' folder is left out, because a command that writes makes it. What remains shows
    // whether a failed save left a file, finished or temporary.
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) {
            if (e.path().filename() != "data") names.push_back(e.path().filename().string());  // the backups' folder
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;

private:
    SimPool sims_;
};

// Text for a failed check: it shows the exit status with both streams, since the cause of a wrong
// status is usually told on standard error.
std::string describe(const ProgramRun& run) {
    return "status " + std::to_string(run.status) + "\n--- stdout:\n" + run.out + "--- stderr:\n" + run.err;
}

// ---------------------------------------------------------------------------
// Help and usage errors; none of them touches a port.

TEST_F(Kp2ctlTest, HelpOfTheProgramAndOfEveryCommandHasExamples) {
    // The first entry is empty and stands for the program's own help; the others name a command,
    // or a command and its subcommand.
    const std::vector<std::vector<std::string>> commands = {
        {},          {"ports"},    {"info"},     {"backup"},        {"restore"}, {"journal"},
        {"users"},   {"users", "import"},        {"settings"},      {"settings", "set"},
        {"clock"},   {"clock", "sync"},          {"clock", "set"},  {"text"},    {"text", "set"},
        {"verify"},  {"backups"},
    };
    // Taken by value, because --help is appended to it.
    for (auto args : commands) {
        args.push_back("--help");
        ProgramRun run = kp2ctl(args);
        // After the append, {} has become {"--help"} with size 1, and {"ports"} has size 2. So the
        // trace reads "--help" for the program and "ports --help" for a command, and args[0]
        // exists in both cases.
        SCOPED_TRACE(args.size() > 1 ? args[0] + " " + args[1] : args[0]);
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_NE(run.out.find("Examples:"), std::string::npos) << run.out;
        // For a command the help must show a line with "kp2ctl ports"; for the program itself the
        // name added is empty and "kp2ctl " alone is enough.
        EXPECT_NE(run.out.find("kp2ctl " + (args.size() > 1 ? args[0] : std::string())), std::string::npos);
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(Kp2ctlTest, UsageErrorsExitWithTwoAndSayWhatIsWrong) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The messages are fragments, looked up inside the full error. The values sit just outside
    // what is accepted: hour 24, minute 60, second 61, a text of 65 bytes where 64 fit, and
    // 29.02.2023, which is no date because 2023 is not a leap year. The two cases with "-" and
    // --json clash because file and answer would share one stream.
    const std::vector<Case> cases = {
        {{}, "subcommand is required"},
        {{"frobnicate"}, "unknown command \"frobnicate\""},
        {{"info", "extra"}, "extra"},
        {{"backup"}, "FILE"},
        {{"clock"}, "subcommand is required"},
        {{"settings", "set", "colour", "red"}, "unknown setting \"colour\""},
        {{"settings", "set", "access-mode", "PIN or UID"}, "PIN и UID"},
        {{"settings", "set", "keypad-format", "4"}, "is not an option of keypad-format"},
        {{"settings", "set", "admin-pin", "12"}, "exactly 6 digits"},
        {{"settings", "set", "admin-pin", "12345a"}, "exactly 6 digits"},
        {{"clock", "set", "12:00 01.01.2025"}, "\"12:00 01.01.2025\" is not a time of the form HH:MM:SS DD.MM.YYYY"},
        {{"clock", "set", "24:00:00 01.01.2025"}, "hour 24 is out of range (0-23)"},
        {{"clock", "set", "12:60:00 01.01.2025"}, "minute 60 is out of range (0-59)"},
        {{"clock", "set", "12:00:61 01.01.2025"}, "second 61 is out of range (0-59)"},
        {{"clock", "set", "12:00:00 31.02.2024"}, "31.02.2024 is no date"},
        {{"clock", "set", "12:00:00 29.02.2023"}, "29.02.2023 is no date"},
        {{"clock", "set", "12:00:00 01.01.1999"}, "years 2000-2099 only"},
        {{"text", "set", std::string(65, 'a')}, "at most 64"},
        {{"--json", "backup", "-"}, "--json and the file '-' would both answer on standard output"},
        {{"users", "--json", "--csv", "-"}, "--json and the file '-'"},
        {{"info", "extra1", "extra2"}, "unexpected arguments: extra1 extra2"},
        {{"help", "frobnicate"}, "unknown command \"frobnicate\""},
    };
    // A copy, since the port is put in front of the case's arguments.
    for (auto c : cases) {
        // A port that cannot be opened: had the command gone to the handle,
        // it would fail with 1, not 2.
        c.args.insert(c.args.begin(), {"--port", "/dev/kp2-no-such-port"});
        ProgramRun run = kp2ctl(c.args);
        SCOPED_TRACE(c.message);
        EXPECT_EQ(run.status, 2) << describe(run);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // Only fragments that begin with a lower-case letter can show how the message starts. For
        // "unknown command" the check looks for "kp2ctl: U" and expects not to find it. Fragments
        // such as "FILE" or a quoted value come from the middle of a message and are skipped.
        if (std::islower(static_cast<unsigned char>(c.message[0]))) {
            EXPECT_EQ(run.err.find("kp2ctl: " + std::string(1, static_cast<char>(std::toupper(c.message[0])))),
                      std::string::npos)
                << "messages start in lower case: " << run.err;
        }
        // With --json the error is told twice: as text on standard error, already checked above,
        // and as an object on standard output. Without it standard output has to stay empty, so a
        // pipe gets no error text in place of data.
        if (std::find(c.args.begin(), c.args.end(), "--json") == c.args.end()) {
            EXPECT_EQ(run.out, "");
        } else {
            // A script that asked for JSON gets its error as JSON.
            const json error = json::parse(run.out);
            EXPECT_NE(error["error"].get<std::string>().find(c.message), std::string::npos);
            EXPECT_EQ(error["exit"], 2);
        }
    }
}

// ---------------------------------------------------------------------------
// The quick commands.

TEST_F(Kp2ctlTest, InfoPortsAndTextShowWhatTheHandleSays) {
    // No users and no journal records: these commands need only the information line, the custom
    // text and the answer to a ping.
    auto& handle = start_sim(memory_with(0, 0));
    const std::string port = handle.port_path();

    ProgramRun info = on(handle, {"info"});
    EXPECT_EQ(info.status, 0) << describe(info);
    EXPECT_EQ(info.out, "Port:        " + port + "\nInformation: KP-2 SIM fw 1.0\nCustom text: Door 3\n");
    EXPECT_EQ(info.err, "");

    ProgramRun info_json = kp2ctl({"info", "--json", "--port", port});  // global options after the command
    ASSERT_EQ(info_json.status, 0) << describe(info_json);
    json j = json::parse(info_json.out);
    EXPECT_EQ(j["port"], port);
    EXPECT_EQ(j["info"], "KP-2 SIM fw 1.0");
    EXPECT_EQ(j["text"], "Door 3");

    // Several ports: the first on which the handle answers is used.
    ProgramRun second = kp2ctl({"--port", "/dev/kp2-no-such-port", "--port", port, "info"});
    // The missing port comes first and does not end the search. The output equals that of the run
    // with one port, so the port shown is the one that answered and not the first one named.
    EXPECT_EQ(second.status, 0) << describe(second);
    EXPECT_EQ(second.out, info.out);

    ProgramRun text = on(handle, {"text"});
    EXPECT_EQ(text.status, 0) << describe(text);
    EXPECT_EQ(text.out, "Door 3\n");

    ProgramRun ports = kp2ctl({"ports", "--port", port, "--port", "/dev/kp2-no-such-port"});
    // A named port that does not exist is part of the answer here and not a failure, so the status
    // is 0 while the line for that port carries the error.
    EXPECT_EQ(ports.status, 0) << describe(ports);
    EXPECT_NE(ports.out.find(port + "  "), std::string::npos) << ports.out;
    EXPECT_NE(ports.out.find("handle answers"), std::string::npos) << ports.out;
    EXPECT_NE(ports.out.find("no such port: /dev/kp2-no-such-port"), std::string::npos) << ports.out;

    ProgramRun ports_json = kp2ctl({"--json", "ports", "--port", port, "--port", "/dev/kp2-no-such-port"});
    ASSERT_EQ(ports_json.status, 0) << describe(ports_json);
    j = json::parse(ports_json.out);
    // One object for each port, in the order of the arguments. The error is null where the handle
    // answered, and the same sentence as in the text output where it did not.
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["port"], port);
    EXPECT_EQ(j[0]["handle"], true);
    EXPECT_TRUE(j[0]["error"].is_null());
    EXPECT_EQ(j[1]["handle"], false);
    EXPECT_EQ(j[1]["error"], "no such port: /dev/kp2-no-such-port");
}

TEST_F(Kp2ctlTest, TextAndClockAreSetOnTheHandle) {
    auto& handle = start_sim(memory_with(0, 0));

    ProgramRun text = on(handle, {"text", "set", "Plant room 2"});
    EXPECT_EQ(text.status, 0) << describe(text);
    // The comparison covers all 64 bytes, so it also shows that the part behind the 12 letters was
    // erased and no rest of "Door 3" or any other older text stays there.
    EXPECT_EQ(handle.custom_text(), text_bytes("Plant room 2"));
    EXPECT_EQ(on(handle, {"text"}).out, "Plant room 2\n");
    // Russian texts are stored as UTF-8 and read back whole.
    ProgramRun russian = on(handle, {"text", "set", "Дверь 12, склад"});
    // The text has 15 characters but 25 bytes, since each of its 10 Cyrillic letters takes two. It
    // is within the limit of 64 bytes and must come back without a letter cut in half.
    EXPECT_EQ(russian.status, 0) << describe(russian);
    EXPECT_TRUE(russian.err.empty()) << describe(russian);
    EXPECT_EQ(on(handle, {"text"}).out, "Дверь 12, склад\n");

    ProgramRun cleared = on(handle, {"text", "set", ""});
    EXPECT_EQ(cleared.status, 0) << describe(cleared);
    // An empty text is allowed and erases the whole field; it is not taken as a request to show
    // the text.
    EXPECT_EQ(handle.custom_text(), Bytes(64, ERASED_BYTE));

    ProgramRun sync = on(handle, {"clock", "sync"});
    EXPECT_EQ(sync.status, 0) << describe(sync);
    // The simulator may note the clock a moment after the program has ended, so the value is
    // polled for. It has to be an ASSERT, since the next lines dereference the optional.
    ASSERT_TRUE(eventually([&] { return handle.clock().has_value(); }));
    const auto synced = handle.clock();
    // The time synced is the computer's, so no exact value can be expected. What can be checked is
    // the form: in binary-coded decimal each half of a byte is a digit from 0 to 9, so 0x59 passes
    // and 0x3B does not.
    for (std::uint8_t b : *synced) EXPECT_TRUE((b >> 4) <= 9 && (b & 0x0F) <= 9) << int(b);

    ProgramRun set = on(handle, {"clock", "set", "14:05:09 25.08.2025"});
    EXPECT_EQ(set.status, 0) << describe(set);
    EXPECT_TRUE(eventually([&] {
        // The order on the handle is second, minute, hour, day, a byte expected to be 0x00, month,
        // and the year without its century. Each number is written with its decimal digits as hex
        // digits: 14 hours are 0x14 and not 0x0E, and 2025 becomes 0x25.
        return handle.clock() == std::array<std::uint8_t, 7>{0x09, 0x05, 0x14, 0x25, 0x00, 0x08, 0x25};
    }));
}

TEST_F(Kp2ctlTest, VerboseShowsTheLinkLinesOnStandardError) {
    auto& handle = start_sim(memory_with(0, 0));
    // The quiet run comes first as the measure: the link lines may appear on standard error only,
    // and standard output must be the same with and without --verbose, so a script that reads it
    // is not disturbed.
    ProgramRun quiet = on(handle, {"info"});
    EXPECT_EQ(quiet.err, "");
    ProgramRun verbose = on(handle, {"--verbose", "info"});
    EXPECT_EQ(verbose.status, 0) << describe(verbose);
    EXPECT_NE(verbose.err.find("found handle on port " + handle.port_path()), std::string::npos) << verbose.err;
    EXPECT_EQ(verbose.out, quiet.out);
}

// ---------------------------------------------------------------------------
// Users.

TEST_F(Kp2ctlTest, UsersArePrintedWithPinsMaskedUnlessAskedFor) {
    const MemoryImage memory = memory_with(6, 0);
    auto& handle = start_sim(memory);

    // The expected rows come from the memory image itself, so the test does not depend on which
    // entries the demo memory fills.
    std::vector<std::pair<std::string, std::string>> expected;  // UID, PIN of the used entries
    for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
        auto decoded = decode_user_entry(std::span(memory).subspan(user_entry_offset(i), ENTRY_SIZE));
        ASSERT_TRUE(decoded);
        // An entry counts as used when it has a card, a PIN or both; only an entry with neither is
        // free. The program has to list the same ones, in table order, for the comparisons by
        // index below to hold.
        if (!decoded->first.empty() || !decoded->second.empty()) expected.push_back(*decoded);
    }
    ASSERT_EQ(expected.size(), 6u);

    ProgramRun masked = on(handle, {"users", "--json"});
    ASSERT_EQ(masked.status, 0) << describe(masked);
    json rows = json::parse(masked.out);
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        // An absent UID or PIN is null; a PIN is only said to be set.
        EXPECT_EQ(rows[k]["uid"], expected[k].first.empty() ? json(nullptr) : json(expected[k].first));
        EXPECT_EQ(rows[k]["pin"], expected[k].second.empty() ? json(nullptr) : json::parse(R"({"set": true})"));
    }

    ProgramRun shown = on(handle, {"users", "--json", "--show-pins"});
    ASSERT_EQ(shown.status, 0) << describe(shown);
    rows = json::parse(shown.out);
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        // The same rows as before, now with the digits as a string, so leading zeros survive. An
        // entry without a PIN is null in both forms.
        EXPECT_EQ(rows[k]["pin"], expected[k].second.empty() ? json(nullptr) : json(expected[k].second));
    }

    ProgramRun table = on(handle, {"users"});
    ASSERT_EQ(table.status, 0) << describe(table);
    // One heading line and one line for each used entry, 7 here; free entries are not printed.
    EXPECT_EQ(count_lines(table.out), 1 + expected.size()) << table.out;
    for (const auto& [uid, pin] : expected) {
        // For an entry that has only a PIN, `uid` is empty; find then returns 0 and the check
        // passes without saying anything about that row.
        EXPECT_NE(table.out.find(uid), std::string::npos);
        // The PIN is searched for as the last column, with two spaces before it and the line's end
        // behind it. PINs of fewer than four digits are left out, as so short a run of digits can
        // occur in the table for other reasons.
        if (pin.size() >= 4) {
            EXPECT_EQ(table.out.find("  " + pin + "\n"), std::string::npos) << "PIN shown";
        }
    }
    EXPECT_NE(table.out.find("******"), std::string::npos);
    // Reading users, masked or shown, leaves every byte of the handle as it was.
    EXPECT_EQ(handle.memory(), memory);
}

TEST_F(Kp2ctlTest, UsersCsvExportedAndImportedBack) {
    // Three users lie spread over the table, at entries 1, 86 and 171. The edits below count on
    // these numbers, and on entry 2 being free.
    const MemoryImage memory = memory_with(3, 0);
    auto& handle = start_sim(memory);

    ProgramRun exported = on(handle, {"users", "--csv", path("cards.csv").string()});
    ASSERT_EQ(exported.status, 0) << describe(exported);
    const std::string csv = file_text(path("cards.csv"));
    // "index,uid,pin" and its newline are exactly 14 characters. The file then has one line for
    // each of the 3 users, which makes 4.
    EXPECT_EQ(csv.substr(0, 14), "index,uid,pin\n");
    EXPECT_EQ(count_lines(csv), 4u) << csv;

    // The file as a spreadsheet gives it back, edited: entry 1 replaced, one
    // user added at the next free entry, entry 86 cleared.
    std::istringstream lines(csv);
    std::string edited;
    for (std::string line; std::getline(lines, line);) {
        // The comma in the prefix matters: "1," matches entry 1 but not 171. The new line has
        // semicolons, quotes, upper-case digits and a carriage return, while the other lines keep
        // commas, so the import has to cope with both in one file. The quoted PIN must keep its
        // leading zeros.
        if (line.starts_with("1,")) line = "1;\"DEADBEEF01\";\"000123\"\r";
        // An index with an empty UID and an empty PIN means that the entry is to be cleared.
        // Leaving the line out would not clear it: entries the file does not mention stay as they
        // are.
        if (line.starts_with("86,")) line = "86,,";
        edited += line + "\n";
    }
    // No index: the import picks the first free entry, which is 2. Its PIN has four digits, so the
    // other two places of the PIN stay erased.
    edited += ",0a0b0c0d,4321\n";
    write_file(path("edited.csv"), edited);

    // --yes is needed because the file clears a user the handle holds; without it the command
    // would stop after telling its plan.
    ProgramRun imported = on(handle, {"users", "import", "--yes", path("edited.csv").string()});
    ASSERT_EQ(imported.status, 0) << describe(imported);
    // Four lines of users but two writes: the table is written in blocks of 48 bytes, three
    // entries each. Entries 1 and 2 share the first block, entry 86 lies in another, and entry 171
    // is unchanged, so it costs no write though it is counted among the users.
    EXPECT_NE(imported.out.find("Wrote 2 changes to the handle on " + handle.port_path() +
                                " and read them back: 4 users of " + path("edited.csv").string() +
                                " (entries 1-2, 86, 171)"),
              std::string::npos)
        << imported.out;

    // The expected memory is built by editing a copy, with indexes that start at 0: entry 86 of
    // the file is index 85 here. Comparing the whole memory also shows that nothing outside the
    // three edited entries moved.
    MemoryImage expected = memory;
    apply_user_edit(expected, 0, UserField::Card, "DEADBEEF01");
    apply_user_edit(expected, 0, UserField::Pin, "000123");
    apply_user_edit(expected, 1, UserField::Card, "0a0b0c0d");  // entry 2: the first free one
    apply_user_edit(expected, 1, UserField::Pin, "4321");
    apply_user_edit(expected, 85, UserField::Card, "");
    apply_user_edit(expected, 85, UserField::Pin, "");
    EXPECT_EQ(handle.memory(), expected);
}

TEST_F(Kp2ctlTest, UsersImportWithBadLinesChangesNothing) {
    const MemoryImage memory = memory_with(3, 0);
    auto& handle = start_sim(memory);
    write_file(path("cards.csv"),
               "index,uid,pin\n"
               "1,04a1b2c3,1234\n"        // good
               "2,04G1,12\n"              // not hexadecimal
               ",0102030405060708090a0b,\n"  // 22 digits
               "300,0102,99\n"            // index out of range
               "5,0102,1234567\n"         // PIN too long
               "\n"
               "7,041,\n"                 // odd number of digits
               "1,0506,\n");              // entry 1 twice

    ProgramRun run = on(handle, {"users", "import", path("cards.csv").string()});
    EXPECT_EQ(run.status, 1) << describe(run);
    for (int line : {3, 4, 5, 6, 8, 9}) {
        EXPECT_NE(run.err.find("cards.csv:" + std::to_string(line) + ": "), std::string::npos) << line << run.err;
    }
    EXPECT_EQ(run.err.find("cards.csv:2:"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("6 bad lines"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("nothing was changed"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    // The file is judged whole before the port is used: not even a ping went out, and the one good
    // line was not written.
    EXPECT_TRUE(handle.commands().empty()) << "the handle was touched";
    EXPECT_EQ(handle.memory(), memory);
}

// ---------------------------------------------------------------------------
// Settings and journal.

TEST_F(Kp2ctlTest, SettingsShownAndSet) {
    const MemoryImage memory = memory_with(2, 0);  // autonomous controller, Wiegand26(hex), Wiegand26, PIN или UID
    auto& handle = start_sim(memory);

    ProgramRun shown = on(handle, {"settings"});
    ASSERT_EQ(shown.status, 0) << describe(shown);
    EXPECT_NE(shown.out.find("Автономный контроллер"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Wiegand26(hex)"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("admin-pin"), std::string::npos) << shown.out;
    // The digits must not appear in the table; the row is there only with its name.
    EXPECT_EQ(shown.out.find("123456"), std::string::npos) << "administrator PIN shown";

    ProgramRun as_json = on(handle, {"settings", "--json", "--show-pins"});
    ASSERT_EQ(as_json.status, 0) << describe(as_json);
    json j = json::parse(as_json.out);
    EXPECT_EQ(j["operating_mode"]["code"], 1);
    EXPECT_EQ(j["operating_mode"]["text"], "Автономный контроллер");
    EXPECT_EQ(j["access_mode"]["text"], "PIN или UID");
    EXPECT_EQ(j["admin_pin"], "123456");

    ProgramRun by_text = on(handle, {"settings", "set", "access-mode", "PIN и UID"});
    ASSERT_EQ(by_text.status, 0) << describe(by_text);
    MemoryImage expected = memory;
    // Byte 3 of the settings holds the access mode, and 3 is the code of "PIN и UID"; before it
    // was 0, "PIN или UID". The setting can be named by its text as well as by its number, and
    // this change needs no --yes.
    expected[3] = 3;
    EXPECT_EQ(handle.memory(), expected);

    ProgramRun pin = on(handle, {"settings", "set", "admin-pin", "907010", "--yes"});
    ASSERT_EQ(pin.status, 0) << describe(pin);
    // The administrator PIN takes bytes 10 to 15, one digit to a byte with its plain value, so
    // 907010 is 9, 0, 7, 0, 1, 0 and not the characters' codes. `expected` still holds the access
    // mode set before, so both changes must be there together.
    const Bytes digits = {9, 0, 7, 0, 1, 0};
    std::copy(digits.begin(), digits.end(), expected.begin() + 10);
    EXPECT_EQ(handle.memory(), expected);
    // The answer confirms the change but must not repeat the new PIN.
    EXPECT_EQ(pin.out.find("907010"), std::string::npos) << pin.out;
}

TEST_F(Kp2ctlTest, JournalPrintedAndSavedAsTheWindowsCsv) {
    const MemoryImage memory = memory_with(1, 9);
    auto& handle = start_sim(memory);
    // The rows come from the same memory the simulator serves, decoded in the test. The table must
    // have one line for each of them and a heading, 10 in all, and show each description.
    const auto rows = journal_rows(memory);
    ASSERT_EQ(rows.size(), 9u);

    ProgramRun table = on(handle, {"journal"});
    ASSERT_EQ(table.status, 0) << describe(table);
    EXPECT_EQ(count_lines(table.out), 1 + rows.size()) << table.out;
    for (const auto& row : rows) EXPECT_NE(table.out.find(row.description), std::string::npos) << row.description;

    ProgramRun saved = on(handle, {"journal", "--csv", path("journal.csv").string()});
    ASSERT_EQ(saved.status, 0) << describe(saved);
    // Compared byte for byte with the text the core makes from the full memory, so separators,
    // line ends and encoding count, not just the records.
    EXPECT_EQ(file_text(path("journal.csv")), core::journal_csv(memory));

    // The same rows as a workbook beside it (a zip file).
    ProgramRun book = on(handle, {"journal", "--xlsx", path("журнал.xlsx").string()});
    ASSERT_EQ(book.status, 0) << describe(book);
    EXPECT_NE(book.out.find("Saved 9 journal records"), std::string::npos) << book.out;
    // A zip file begins with the letters PK, and a workbook is a zip file. The name in Cyrillic
    // letters shows that the path gets through unharmed.
    EXPECT_EQ(file_text(path("журнал.xlsx")).substr(0, 2), "PK");
}

// ---------------------------------------------------------------------------
// Backup and restore.

TEST_F(Kp2ctlTest, BackupAndRestoreLeaveTheHandleAsItWas) {
    const MemoryImage memory = memory_with(8, 5);
    auto& handle = start_sim(memory);

    ProgramRun backup = on(handle, {"backup", path("door3.kp2").string()});
    ASSERT_EQ(backup.status, 0) << describe(backup);
    EXPECT_EQ(backup.err, "") << "no progress bar when standard error is not a terminal";
    const Bytes image = file_bytes(path("door3.kp2"));
    // 4096 bytes of settings and users and 5 records of 16 bytes make 4176. The backup ends where
    // the journal ends and does not drag along the erased rest of the memory.
    ASSERT_EQ(image.size(), JOURNAL_OFFSET + 5 * ENTRY_SIZE);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), memory.begin()));

    // Someone changes the settings and empties the user table (the handle's
    // own bytes 8 and 9 are never written, so they stay).
    MemoryImage changed = memory;
    // Bytes 0 to 7 get a value that differs from the old settings; the second fill erases the
    // administrator PIN in bytes 10 to 15 and the whole user table. The journal keeps its records,
    // since restore writes only settings and users; a changed journal could not come back.
    std::fill(changed.begin(), changed.begin() + 8, 0x02);
    std::fill(changed.begin() + 10, changed.begin() + JOURNAL_OFFSET, ERASED_BYTE);
    handle.set_memory(changed);

    // --yes is given because the write replaces the administrator PIN as the handle now holds it.
    ProgramRun restore = on(handle, {"restore", "--yes", path("door3.kp2").string()});
    ASSERT_EQ(restore.status, 0) << describe(restore);
    EXPECT_EQ(restore.err, "");
    EXPECT_EQ(handle.memory(), memory);
}

TEST_F(Kp2ctlTest, RestoreOfAUsersOrSettingsFileKeepsTheRestOfTheHandle) {
    const MemoryImage memory = memory_with(4, 0);
    const MemoryImage other = memory_with(9, 0);
    struct Case {
        std::string name;
        Bytes file;
        MemoryImage expected;
    };
    // The expected results: a users file replaces the table and leaves the settings, a settings
    // file does the reverse. Which of the two a file is follows from its size, 4080 or 16 bytes.
    MemoryImage with_users = memory;
    std::copy(other.begin() + USER_TABLE_OFFSET, other.begin() + JOURNAL_OFFSET,
              with_users.begin() + USER_TABLE_OFFSET);
    // Bytes 8 and 9 are 7 in the file on purpose: the handle must not take them over, so the
    // copies below go around them in two pieces, 0 to 7 and 10 to 15.
    const Bytes settings = {0, 3, 2, 3, 9, 9, 9, 9, 7, 7, 0, 0, 0, 0, 0, 1};
    MemoryImage with_settings = memory;
    std::copy(settings.begin(), settings.begin() + 8, with_settings.begin());  // 8 and 9 are the handle's own
    std::copy(settings.begin() + 10, settings.end(), with_settings.begin() + 10);
    const std::vector<Case> cases = {
        {"cards.tumo", export_users(other), with_users},
        {"settings.tumo", settings, with_settings},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new handle with the old memory, so the second is not judged on what the
        // first has written.
        auto& handle = start_sim(memory);
        write_file(path(c.name), c.file);
        ProgramRun run = on(handle, {"restore", "--yes", path(c.name).string()});
        ASSERT_EQ(run.status, 0) << describe(run);
        EXPECT_EQ(handle.memory(), c.expected);
    }
}

TEST_F(Kp2ctlTest, RestoreRefusesFilesOfNoKnownSizeBeforeTheHandleIsTouched) {
    auto& handle = start_sim(memory_with(0, 0));
    // An empty file, the direct neighbours of the accepted sizes 16, 4080 and 4096, and one byte
    // more than 32768. A file one byte short is refused and not padded.
    for (std::size_t size : {0u, 15u, 17u, 4079u, 4081u, 4095u, 32769u}) {
        SCOPED_TRACE(size);
        write_file(path("odd.bin"), Bytes(size, 0x00));
        ProgramRun run = on(handle, {"restore", path("odd.bin").string()});
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_NE(run.err.find("holds " + std::to_string(size) + " bytes"), std::string::npos) << run.err;
    }
    ProgramRun missing = on(handle, {"restore", path("missing.kp2").string()});
    EXPECT_EQ(missing.status, 1) << describe(missing);
    EXPECT_NE(missing.err.find("missing.kp2"), std::string::npos) << missing.err;
    // Checked once after all files, the missing one too: for none of them was the port even
    // pinged.
    EXPECT_TRUE(handle.commands().empty());
}

TEST_F(Kp2ctlTest, RestoreRefusesWhatDoesNotLookLikeTheHandlesDataNamingTheFirstBadPlace) {
    const MemoryImage memory = memory_with(3, 0);
    auto& handle = start_sim(memory);
    Bytes random_settings(SETTINGS_SIZE);
    // Not random but fixed, so the message can be predicted: byte 0 is 0x9E, and each next byte is
    // 37 more, wrapped to 8 bits by the cast. The first byte is already no valid code, and that is
    // the place the message has to name.
    for (std::size_t i = 0; i < SETTINGS_SIZE; ++i) random_settings[i] = static_cast<std::uint8_t>(0x9E + 37 * i);
    // The first four entries hold the card 04a1 and the rest are erased. Entries 2 and 3 are
    // repeats as well, yet the message names entry 4 and lists 1-3 as holders, so up to three
    // copies of one card pass this check.
    Bytes one_card(USER_TABLE_SIZE, ERASED_BYTE);
    for (std::size_t i = 0; i < 4; ++i) {
        one_card[i * ENTRY_SIZE] = 0x04;
        one_card[i * ENTRY_SIZE + 1] = 0xA1;
    }
    const std::string csv = "index,uid,pin\n1,04a1b2c3,1234\n";
    struct Case {
        std::string name;
        Bytes content;
        std::string message;
    };
    // Places are counted from the start of the file, not of the memory: entry 1 is at 0x0010 in a
    // memory image, behind the 16 settings bytes, while in a users file entry 4 is at 3 * 16 =
    // 0x0030.
    const std::vector<Case> cases = {
        {"zeros.kp2", Bytes(JOURNAL_OFFSET, 0x00),
         "zeros.kp2 is not a memory image of the handle: entry 1 (byte 0x0010) holds the card UID "
         "00000000000000000000, zeros alone; --force writes it anyway"},
        {"zeros.tumo", Bytes(USER_TABLE_SIZE, 0x00), "zeros.tumo is not a users file of the handle: entry 1"},
        {"random.tumo", random_settings,
         "random.tumo is not a settings file of the handle: byte 0x0000 = 0x9E is no code of Режим работы"},
        {"one-card.tumo", one_card,
         "one-card.tumo is not a users file of the handle: entry 4 (byte 0x0030) holds the card UID 04a1, which "
         "entries 1-3 hold already"},
        {"cards.csv", Bytes(csv.begin(), csv.end()),
         "cards.csv is CSV text, not the handle's data: a users list is written with 'kp2ctl users import "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path(c.name), c.content);
        for (const std::string command : {"restore", "verify"}) {
            // The other files are tried with restore only; CSV text is the one kind that verify is
            // asked to refuse here too.
            if (command == "verify" && c.name != "cards.csv") continue;
            // --yes agrees to losing data but does not lift the check of the content. Only --force
            // does, as the messages say.
            ProgramRun run = on(handle, {command, "--yes", path(c.name).string()});
            EXPECT_EQ(run.status, 1) << describe(run);
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        }
    }
    EXPECT_TRUE(handle.commands().empty()) << "the handle was touched";
    EXPECT_EQ(handle.memory(), memory);
}

TEST_F(Kp2ctlTest, WriteOptionsBeforeTheCommandAndFilesFromStandardInput) {
    const MemoryImage memory = memory_with(3, 0);
    auto& handle = start_sim(memory);
    RunOptions piped;
    // The one row clears entry 1. The input is in RunOptions, so the same text can be piped to
    // both the planned and the real run.
    piped.input = "index,uid,pin\n1,,\n";  // clears a user: needs --yes

    // --dry-run and --yes before the command, like --json and --port.
    ProgramRun planned = on(handle, {"--dry-run", "users", "import", "-"}, piped);
    ASSERT_EQ(planned.status, 0) << describe(planned);
    EXPECT_NE(planned.out.find("(dry run, nothing written)"), std::string::npos) << planned.out;
    EXPECT_NE(planned.out.find("1 user of standard input (entry 1)"), std::string::npos) << planned.out;
    // The plan is made from what the handle holds, so reads did go out; only writes are ruled out.
    EXPECT_FALSE(any_write(handle.commands()));
    ProgramRun written = on(handle, {"--yes", "users", "import", "-"}, piped);
    ASSERT_EQ(written.status, 0) << describe(written);
    // The expected memory has the 16 bytes of the first entry erased, card and PIN alike, and
    // nothing else changed.
    MemoryImage cleared = memory;
    std::fill_n(cleared.begin() + USER_TABLE_OFFSET, ENTRY_SIZE, ERASED_BYTE);
    EXPECT_EQ(handle.memory(), cleared);

    // A backup through a pipe: verify finds the difference, restore mends it.
    RunOptions backup;
    // The first 4096 bytes of the old memory, settings and users, are what the handle should hold
    // again. Built from iterators, the string keeps zero bytes.
    backup.input = std::string(memory.begin(), memory.begin() + JOURNAL_OFFSET);
    ProgramRun differs = on(handle, {"verify", "-"}, backup);
    // A difference is told by status 1, so a script can test for it without reading the text; the
    // text goes to standard output, as it is the answer and not an error.
    EXPECT_EQ(differs.status, 1) << describe(differs);
    EXPECT_NE(differs.out.find("differs from standard input"), std::string::npos) << differs.out;
    ProgramRun restored = on(handle, {"-y", "restore", "-"}, backup);
    ASSERT_EQ(restored.status, 0) << describe(restored);
    EXPECT_NE(restored.out.find("the settings and users of standard input"), std::string::npos) << restored.out;
    EXPECT_EQ(handle.memory(), memory);
    RunOptions zeros;
    // The form with a count makes a string of 4096 real zero bytes. The size is that of a memory
    // image, so only the look at the content can refuse it.
    zeros.input = std::string(JOURNAL_OFFSET, '\0');
    ProgramRun refused = on(handle, {"restore", "-"}, zeros);
    EXPECT_EQ(refused.status, 1) << describe(refused);
    EXPECT_NE(refused.err.find("standard input is not a memory image of the handle: entry 1"), std::string::npos)
        << refused.err;
    EXPECT_EQ(handle.memory(), memory);
}

// ---------------------------------------------------------------------------
// Files: targets checked first, saves atomic.

TEST_F(Kp2ctlTest, SaveTargetsThatCannotBeFilesAreRefusedBeforeTheHandleIsTouched) {
    auto& handle = start_sim(memory_with(0, 0));
    fs::create_directory(path("folder"));
    // A folder as the target, a folder that is missing, a device that is no ordinary file, and the
    // handle's own port, which would otherwise be opened as an output file. All are found without
    // asking the handle anything.
    const std::vector<std::vector<std::string>> cases = {
        {"backup", path("folder").string()},
        {"backup", path("no-folder/door3.kp2").string()},
        {"backup", "/dev/null"},
        {"backup", handle.port_path()},  // the port itself
        {"journal", "--csv", path("folder").string()},
        {"users", "--csv", path("no-folder/cards.csv").string()},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        ProgramRun run = on(handle, args);
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_NE(run.err.find("the handle was not touched"), std::string::npos) << run.err;
        // Checked after each run, so a command that did reach the handle is tied to its case by
        // the trace.
        EXPECT_TRUE(handle.commands().empty());
    }
    // Only the folder the test made is there: no missing folder was created and no temporary file
    // was left beside the targets.
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"folder"});
}

TEST_F(Kp2ctlTest, ReadOnlyFilesAndFoldersAreRefusedBeforeTheHandleIsRead) {
    auto& handle = start_sim(memory_with(2, 0));
    write_file(path("kept.kp2"), std::string("an older backup"));
    // Root is not stopped by a file's mode, yet the refusal is expected whoever runs the test. The
    // program therefore has to look at the write permission itself and cannot wait for an open to
    // fail.
    ASSERT_EQ(::chmod(path("kept.kp2").c_str(), 0444), 0);
    ProgramRun kept = on(handle, {"backup", path("kept.kp2").string()});
    EXPECT_EQ(kept.status, 1) << describe(kept);
    EXPECT_EQ(kept.err, "kp2ctl: read-only file: " + path("kept.kp2").string() + "; the handle was not touched\n");
    EXPECT_EQ(file_text(path("kept.kp2")), "an older backup");
    EXPECT_TRUE(handle.commands().empty());

    // A folder only root may write in, for an ordinary user (root writes in
    // every folder).
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(path("shut"));
    // The owner keeps all rights and others may only read and enter, so an ordinary user can see
    // the folder but not create a file in it.
    fs::permissions(path("shut"), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    RunOptions user;
    // Two ways to the same situation. Root starts the program as user and group 65534; any other
    // user takes the write right from their own folder. Without the first, a run as root would
    // write in the folder and the refusal would not show.
    if (::geteuid() == 0) user.user = std::make_pair(uid_t{65534}, gid_t{65534});
    else fs::permissions(path("shut"), fs::perms::owner_read | fs::perms::owner_exec);
    ProgramRun shut = on(handle, {"users", "--csv", path("shut/cards.csv").string()}, user);
    // By the usual convention 126 and 127 mean that the program could not be started at all. That
    // says nothing about the refusal, so the test is skipped and not failed.
    if (shut.status == 126 || shut.status == 127) GTEST_SKIP() << "kp2ctl cannot be started as another user here";
    EXPECT_EQ(shut.status, 1) << describe(shut);
    EXPECT_NE(shut.err.find("cannot write in the folder " + path("shut").string()), std::string::npos) << shut.err;
    EXPECT_NE(shut.err.find("the handle was not touched"), std::string::npos) << shut.err;
    EXPECT_TRUE(handle.commands().empty());
    EXPECT_TRUE(fs::is_empty(path("shut")));
}

TEST_F(Kp2ctlTest, ASaveThatFailsLeavesTheOldFileIntact) {
    auto& handle = start_sim(memory_with(2, 0));
    // 100 bytes: small enough to exist under the limit set below, and easy to tell from a
    // half-written image.
    const std::string old_backup(100, 'x');
    write_file(path("door3.kp2"), old_backup);

    // A file size limit stops the write of the 4096-byte image as a full
    // disk would.
    RunOptions full_disk;
    // The image has 4096 bytes, so the write breaks off after it has begun, past every check made
    // beforehand.
    full_disk.file_size_limit = 1000;
    ProgramRun run = on(handle, {"backup", path("door3.kp2").string()}, full_disk);
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_NE(run.err.find("saving failed"), std::string::npos) << run.err;
    // The old file must be there unchanged, which holds only if the new content goes to another
    // file first and takes the place of the old one when complete. That other file has to be gone
    // too, as the next check shows.
    EXPECT_EQ(file_text(path("door3.kp2")), old_backup);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"door3.kp2"}) << "a temporary file was left";
}

TEST_F(Kp2ctlTest, ProgressBarOnlyWhenStandardErrorIsATerminal) {
    const MemoryImage memory = memory_with(2, 0);
    auto& handle = start_sim(memory);
    RunOptions terminal;
    terminal.err_terminal = true;
    // The mode is given by its code here; 2 ends up in byte 3 of the settings.
    ProgramRun run = on(handle, {"settings", "set", "access-mode", "2"}, terminal);  // UID, by its number
    ASSERT_EQ(run.status, 0) << describe(run);
    MemoryImage expected = memory;
    expected[3] = 2;
    EXPECT_EQ(handle.memory(), expected);
    // Each bar that ended well stays, full, on its own line; a read of the
    // memory ends early, where the journal ends, and its bar ends full too.
    const auto ends_full = [](const std::string& err, const std::string& label) {
        // A full bar is the label, 30 hash signs in brackets and 100%, followed at once by the
        // line's end. Because a terminal turns "\n" into "\r\n", both endings are accepted.
        const std::string full = label + " [" + std::string(30, '#') + "] 100%";
        return err.find(full + "\r\n") != std::string::npos || err.find(full + "\n") != std::string::npos;
    };
    EXPECT_TRUE(ends_full(run.err, "Reading the handle's configuration")) << run.err;
    EXPECT_TRUE(ends_full(run.err, "Writing to the handle")) << run.err;
    ProgramRun backup = on(handle, {"backup", path("door.kp2").string()}, terminal);
    ASSERT_EQ(backup.status, 0) << describe(backup);
    EXPECT_TRUE(ends_full(backup.err, "Reading the handle's memory")) << backup.err;
    // Standard output is not a terminal in this run and must stay free of the bar, even though
    // standard error shows one.
    EXPECT_EQ(run.out.find('%'), std::string::npos) << run.out;
}

// ---------------------------------------------------------------------------
// Failures name their cause.

TEST_F(Kp2ctlTest, EveryFailureNamesItsCause) {
    write_file(path("plain-file"), "not a port");
    struct Case {
        std::string name;
        // A function, so that each case can name its port by capturing the simulator or the
        // folder; it is called only when the case runs.
        std::function<std::string()> port;   // the port to name
        std::vector<std::string> args;
        std::string message;
    };
    sim::SimOptions silent_options;
    silent_options.faults.silent = true;
    auto& silent = start_sim(silent_options);
    sim::SimOptions locked_options;
    // This handle answers the ping but refuses memory reads, so the message has to tell it from a
    // handle that does not answer at all.
    locked_options.programming_mode = false;
    locked_options.memory = memory_with(0, 0);
    auto& locked = start_sim(locked_options);
    sim::SimOptions forgetful_options;
    forgetful_options.memory = memory_with(0, 0);
    forgetful_options.faults.dropped_writes = {{.address = 0x0040, .times = 0, .always = true}};
    auto& forgetful = start_sim(forgetful_options);  // acknowledges the block at 0x0040 but keeps the old bytes
    MemoryImage entry4 = memory_with(0, 0);
    apply_user_edit(entry4, 3, UserField::Card, "0a0b0c0d");  // entry 4 lies at 0x0040
    // Cut to the 4096 bytes of settings and users, the size of a configuration file. It differs
    // from the handle only by one added card, so the restore loses nothing and runs without --yes.
    entry4.resize(JOURNAL_OFFSET);
    write_file(path("entry4.kp2"), entry4);
    auto& busy = start_sim(memory_with(0, 0));
    // The open port has to stay in this variable until the cases have run; closing it earlier
    // would let the program in, and the "in use" case would find a handle that answers.
    auto held = SerialPort::open(busy.port_path());  // another program has the port
    ASSERT_TRUE(held) << held.error();

    // The two cases outside programming mode fail while reading, also for the restore, since a
    // write is planned against what the handle holds. Only the last case comes as far as sending a
    // write.
    const std::vector<Case> cases = {
        {"no such port", [] { return std::string("/dev/kp2-no-such-port"); }, {"info"},
         "no such port: /dev/kp2-no-such-port"},
        {"not a serial port", [&] { return path("plain-file").string(); }, {"info"}, "is not a serial port"},
        {"in use", [&] { return busy.port_path(); }, {"info"}, busy.port_path() + " is in use by another program"},
        {"not answering", [&] { return silent.port_path(); }, {"info"}, "handle not answering on " + silent.port_path()},
        {"not answering, backup", [&] { return silent.port_path(); }, {"backup", path("a.kp2").string()},
         "handle not answering on " + silent.port_path()},
        {"outside programming mode, read", [&] { return locked.port_path(); }, {"backup", path("b.kp2").string()},
         "outside programming mode"},
        {"outside programming mode, write", [&] { return locked.port_path(); }, {"restore", path("entry4.kp2").string()},
         "reading the handle's configuration failed: the handle on " + locked.port_path() +
             " answers but is outside programming mode"},
        {"write not confirmed", [&] { return forgetful.port_path(); }, {"restore", path("entry4.kp2").string()},
         "write not confirmed at address 0x0040"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--port", c.port()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramRun run = kp2ctl(args);
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_NE(run.err.find("kp2ctl: "), std::string::npos);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // Only a write that began has told its plan and backup.
        if (c.name != "write not confirmed") {
            EXPECT_EQ(run.out, "");
        }
    }
    EXPECT_FALSE(any_write(locked.commands()));
    // The two failed backups were to be saved as a.kp2 and b.kp2; neither name may appear, so the
    // target is not created before the data has been read.
    EXPECT_EQ(folder_entries(), (std::vector<std::string>{"entry4.kp2", "plain-file"})) << "a failed backup left a file";
}

TEST_F(Kp2ctlTest, PermissionDeniedNamesTheDialoutGroup) {
    auto& handle = start_sim(memory_with(0, 0));
    RunOptions options;
    if (::geteuid() == 0) {
        // Root opens any port, so the program runs as an ordinary user, for
        // whom a port only root may use is closed.
        ASSERT_EQ(::chmod(handle.port_path().c_str(), 0600), 0);
        options.user = std::make_pair(uid_t{65534}, gid_t{65534});
    } else {
        // Without root the port's owner runs the program, so the owner's rights must go as well;
        // mode 0600 would still let the program in.
        ASSERT_EQ(::chmod(handle.port_path().c_str(), 0), 0);
    }
    ProgramRun run = on(handle, {"info"}, options);
    if (run.status == 126 || run.status == 127) GTEST_SKIP() << "kp2ctl cannot be started as another user here";
    EXPECT_EQ(run.status, 1) << describe(run);
    // The message names the port and, in the next check, the group whose members may use serial
    // ports on many Linux systems, so the reader learns what to change. As the port could not be
    // opened, the handle saw no command.
    EXPECT_NE(run.err.find("permission denied on " + handle.port_path()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("dialout"), std::string::npos) << run.err;
    EXPECT_TRUE(handle.commands().empty());
}

// ---------------------------------------------------------------------------
// Writes: planned against the handle, a backup first, refused where they lose
// data unless --yes, only the changes sent.

// The configuration area of a memory.
Bytes area_of(const MemoryImage& memory) { return Bytes(memory.begin(), memory.begin() + JOURNAL_OFFSET); }

// The writes among the commands, and the highest address read.
std::vector<Bytes> writes_of(const std::vector<Bytes>& commands) {
    // Keeps the order in which the commands arrived, and repeats too, so a test can compare the
    // result with a plan and notice a write sent twice.
    std::vector<Bytes> out;
    for (const auto& c : commands)
        if (!c.empty() && c[0] == 0x02) out.push_back(c);
    return out;
}

// A read command has four bytes: 0x03, the high and the low byte of the address, and a fourth.
// 0x0F and 0xF0 give 0x0FF0. The result is the start of the highest read, not its last byte, and
// it is 0 when nothing was read.
std::size_t highest_read(const std::vector<Bytes>& commands) {
    std::size_t highest = 0;
    for (const auto& c : commands)
        if (c.size() == 4 && c[0] == 0x03) highest = std::max<std::size_t>(highest, c[1] << 8 | c[2]);
    return highest;
}

TEST_F(Kp2ctlTest, WritesThatLoseDataAreRefusedUnlessYesAndDryRunWritesNothing) {
    const MemoryImage memory = memory_with(20, 30);
    // A real journal export, lengthened below to at least 18000 bytes. That is far more than the
    // 4096 bytes of a configuration, so the file is not turned away for being short and has to be
    // recognised by its content.
    std::string journal = core::journal_csv(memory);
    while (journal.size() < 18000) journal += " 2025-03-03  08:02:45,Пользователь 12\n";
    write_file(path("journal.csv"), journal);
    write_file(path("empty.csv"), "index,uid,pin\n1,,\n");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string refusal;   // on standard error, exit 1
        bool touches_handle;   // the refusal comes after reading the handle
        MemoryImage written;   // the handle after the same command with --yes
    };
    // The four expected memories: 246810 as six digit bytes from byte 10, the first entry erased,
    // and the text of the CSV written over settings and users. The last again leaves out bytes 8
    // and 9, which stay the handle's own.
    MemoryImage pin_changed = memory;
    const Bytes pin{2, 4, 6, 8, 1, 0};
    std::copy(pin.begin(), pin.end(), pin_changed.begin() + 10);
    MemoryImage first_erased = memory;
    std::fill_n(first_erased.begin() + USER_TABLE_OFFSET, ENTRY_SIZE, ERASED_BYTE);
    MemoryImage csv_forced = memory;
    std::copy(journal.begin(), journal.begin() + 8, csv_forced.begin());
    std::copy(journal.begin() + 10, journal.begin() + JOURNAL_OFFSET, csv_forced.begin() + 10);
    // The options lift different guards. --force lets a file through whose content looks wrong, as
    // its first byte 0x54, the letter T, does; the loss of 20 users and of the PIN still needs
    // --yes. The first case has no expected memory, because it ends before the handle is read.
    const std::vector<Case> cases = {
        {"restore of a journal CSV", {"restore", path("journal.csv").string()},
         "journal.csv is not a memory image of the handle: byte 0x0000 = 0x54 is no code of Режим работы; --force "
         "writes it anyway",
         false, {}},
        {"restore --force of a journal CSV", {"restore", "--force", path("journal.csv").string()},
         "not written: this write changes 20 existing users at once; changes the administrator PIN", true, csv_forced},
        {"users import that clears a user", {"users", "import", path("empty.csv").string()},
         "not written: this write erases users the handle holds now: entries 1", true, first_erased},
        {"a new administrator PIN", {"settings", "set", "admin-pin", "246810"},
         "not written: this write changes the administrator PIN", true, pin_changed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new handle for each case, so that the commands counted and the memory compared belong
        // to this case alone.
        auto& handle = start_sim(memory);
        ProgramRun refused = on(handle, c.args);
        EXPECT_EQ(refused.status, 1) << describe(refused);
        EXPECT_NE(refused.err.find(c.refusal), std::string::npos) << refused.err;
        EXPECT_EQ(refused.out, "");
        EXPECT_FALSE(any_write(handle.commands()));
        // A file refused for its content leaves the handle without a single command; a write
        // refused for what it would lose must have read the handle first, to know what it holds.
        EXPECT_EQ(handle.commands().empty(), !c.touches_handle);
        EXPECT_EQ(handle.memory(), memory);
        // Where the content itself is refused, neither --dry-run nor --yes would help, so the rest
        // of the case does not apply.
        if (!c.touches_handle) continue;
        EXPECT_NE(refused.err.find("Plan for the handle on " + handle.port_path() + ":\n  writes to the handle: "),
                  std::string::npos)
            << refused.err;

        std::vector<std::string> dry = c.args;
        // The same command as a dry run ends with 0: the plan is the answer asked for. It goes to
        // standard output, while the refusal above told its plan on standard error, and it names
        // what would need --yes.
        dry.push_back("--dry-run");
        ProgramRun planned = on(handle, dry);
        EXPECT_EQ(planned.status, 0) << describe(planned);
        EXPECT_NE(planned.out.find("(dry run, nothing written)"), std::string::npos) << planned.out;
        EXPECT_NE(planned.out.find("needs --yes: "), std::string::npos) << planned.out;
        EXPECT_FALSE(any_write(handle.commands()));
        // Neither the refusal nor the dry run has made a backup; one is made only when something
        // is about to be written.
        EXPECT_TRUE(backups().empty());

        std::vector<std::string> yes = c.args;
        yes.push_back("--yes");
        ProgramRun written = on(handle, yes);
        EXPECT_EQ(written.status, 0) << describe(written);
        EXPECT_EQ(handle.memory(), c.written);
        ASSERT_EQ(backups().size(), 1u);
        // The handle has 30 journal records, but the backup holds the 4096 bytes of settings and
        // users only, the part a write can change. It was taken before the write, so it equals the
        // old memory.
        EXPECT_EQ(file_bytes(backups()[0]), area_of(memory)) << "the backup is what the handle held";
        // All cases share the test's folder, so the backup is removed here; otherwise the next
        // case would find one in its check that a dry run makes none.
        fs::remove_all(backup_folder());
    }
}

TEST_F(Kp2ctlTest, OnlyTheConfigurationIsReadAndOnlyTheChangesAreWritten) {
    // A full journal: reading it would take ten seconds.
    const MemoryImage memory = memory_with(40, (MEMORY_SIZE - JOURNAL_OFFSET) / ENTRY_SIZE);
    auto& handle = start_sim(memory);

    ProgramRun shown = on(handle, {"settings"});
    ASSERT_EQ(shown.status, 0) << describe(shown);
    ProgramRun users = on(handle, {"users"});
    ASSERT_EQ(users.status, 0) << describe(users);
    // Both commands together: no read started at or beyond the journal's offset, though every
    // record of the journal is filled.
    EXPECT_LT(highest_read(handle.commands()), JOURNAL_OFFSET) << "the journal was read";

    // Forgets the reads of the two commands above, so the counts below are those of the one
    // setting.
    handle.clear_commands();
    ProgramRun set = on(handle, {"settings", "set", "access-mode", "1"});
    ASSERT_EQ(set.status, 0) << describe(set);
    EXPECT_NE(set.out.find("  Режим доступа: PIN или UID -> PIN\n"), std::string::npos) << set.out;
    EXPECT_NE(set.out.find("Wrote 1 change to the handle on " + handle.port_path() +
                           " and read it back: access-mode PIN\n"),
              std::string::npos)
        << set.out;
    const auto commands = handle.commands();
    const auto writes = writes_of(commands);
    ASSERT_EQ(writes.size(), 1u);
    // On the wire: 0x02 for a write, address 0x0000, a length of 8, then settings bytes 0 to 7 as
    // a whole. Only the fourth of them differs, now 1 for PIN. Bytes 8 and 9 are the handle's own,
    // so the block stops before them, and the PIN behind them is not sent at all.
    EXPECT_EQ(writes[0], (Bytes{0x02, 0x00, 0x00, 0x08, 1, 1, 0, 1, 0, 0, 0, 0}));
    EXPECT_LT(highest_read(commands), JOURNAL_OFFSET);
    MemoryImage expected = memory;
    expected[3] = 1;
    EXPECT_EQ(handle.memory(), expected);

    // The same again: nothing differs, nothing is written or kept.
    handle.clear_commands();
    ProgramRun again = on(handle, {"settings", "set", "access-mode", "PIN"});
    ASSERT_EQ(again.status, 0) << describe(again);
    EXPECT_EQ(again.out, "nothing to write: the handle on " + handle.port_path() + " already holds access-mode PIN\n");
    EXPECT_FALSE(any_write(handle.commands()));
    // Still the one backup from the first set: a command that has nothing to write must not keep
    // another.
    EXPECT_EQ(backups().size(), 1u);

    // --all sends the whole list for a handle whose memory is in doubt.
    handle.clear_commands();
    write_file(path("area.kp2"), area_of(expected));
    ProgramRun all = on(handle, {"restore", "--all", path("area.kp2").string()});
    ASSERT_EQ(all.status, 0) << describe(all);
    // The full list is 87 writes: one for settings bytes 0 to 7, one for the administrator PIN in
    // bytes 10 to 15, and 85 for the user table, 4080 bytes in blocks of 48. None of them changes
    // a byte here, since the file is what the handle holds.
    EXPECT_EQ(writes_of(handle.commands()).size(), 87u);
    EXPECT_EQ(handle.memory(), expected);
    EXPECT_NE(all.out.find("  writes to the handle: 87 of 87 (0 of them differ from what the handle holds)\n"),
              std::string::npos)
        << all.out;
    EXPECT_NE(all.out.find("Wrote all 87 writes of the list to the handle on " + handle.port_path() +
                           " (none changed what it held) and read them back"),
              std::string::npos)
        << all.out;
}

TEST_F(Kp2ctlTest, BackupsAreKeptPrivateListedVerifiedAndRestored) {
    const MemoryImage memory = memory_with(6, 3);
    auto& handle = start_sim(memory);
    // One setting changed without --yes, which is enough to make the program keep a backup.
    ProgramRun set = on(handle, {"settings", "set", "reader-format", "OFF"});
    ASSERT_EQ(set.status, 0) << describe(set);
    ASSERT_EQ(backups().size(), 1u);
    const fs::path backup = backups()[0];
    EXPECT_EQ(backup.filename().string().rfind("backup_Door 3_", 0), 0u) << backup;
    EXPECT_NE(set.out.find("Backup of what the handle held: " + backup.string()), std::string::npos) << set.out;
    // A backup holds the users' PINs and the administrator's, so the file is for its owner alone,
    // mode 0600, and its folder 0700.
    EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(backup_folder()).permissions() & fs::perms::all, fs::perms::owner_all);

    // Run without --port: the list is made from the files in the backups' folder, so no handle is
    // needed. The text shown beside each file is the custom text of its handle.
    ProgramRun listed = kp2ctl({"backups"});
    ASSERT_EQ(listed.status, 0) << describe(listed);
    EXPECT_NE(listed.out.find("  Door 3       " + backup.string()), std::string::npos) << listed.out;
    ProgramRun listed_json = kp2ctl({"backups", "--json"});
    ASSERT_EQ(listed_json.status, 0) << describe(listed_json);
    const json list = json::parse(listed_json.out);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["path"], backup.string());
    EXPECT_EQ(list[0]["text"], "Door 3");

    // verify: the handle differs from the backup by the setting just set.
    ProgramRun differs = on(handle, {"verify", backup.string()});
    EXPECT_EQ(differs.status, 1) << describe(differs);
    // The handle's value stands first and the file's second, which is the direction a restore of
    // that file would take.
    EXPECT_NE(differs.out.find("Формат считывателя: OFF -> Wiegand26"), std::string::npos) << differs.out;
    ProgramRun back = on(handle, {"restore", backup.string()});
    ASSERT_EQ(back.status, 0) << describe(back);
    EXPECT_EQ(handle.memory(), memory);
    ProgramRun same = on(handle, {"verify", backup.string()});
    EXPECT_EQ(same.status, 0) << describe(same);
    // One from the set and one from the restore; verify, which writes nothing, added none. Thus a
    // restore can be undone as well.
    EXPECT_EQ(backups().size(), 2u) << "the restore kept a backup of its own";
}

TEST_F(Kp2ctlTest, ABackupTheProgramKeptIsRestoredWhateverItHoldsAndTheSameBytesElsewhereAreNot) {
    // The handle held a card UID 00 when the backup was kept.
    MemoryImage held = memory_with(6, 0);
    // Erases the UID of entry 2 and puts a single 0x00 in front, so the card reads as 00, zeros
    // alone. The entry's PIN is not touched. In a file from outside, such a card counts as a sign
    // that the data is not the handle's.
    std::fill_n(held.begin() + static_cast<std::ptrdiff_t>(user_entry_offset(1)), UserEntry::UID_SIZE, ERASED_BYTE);
    held[user_entry_offset(1)] = 0x00;
    auto& handle = start_sim(memory_with(6, 0));
    // The program has not run yet, so its folder does not exist; the test makes it and puts a file
    // there under a name of the form the program uses.
    fs::create_directories(backup_folder());
    const fs::path own = backup_folder() / "backup_Door 3_2025-08-25_14-05-09.kp2";
    write_file(own, Bytes(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(JOURNAL_OFFSET)));
    const fs::path elsewhere = path("backup_Door 3_2025-08-25_14-05-09.kp2");
    // The same bytes under the same name, only in another folder, so that the place is all that
    // differs between the two runs below.
    fs::copy_file(own, elsewhere);

    ProgramRun refused = on(handle, {"restore", elsewhere.string()});
    EXPECT_EQ(refused.status, 1) << describe(refused);
    EXPECT_NE(refused.err.find("--force writes it anyway"), std::string::npos) << refused.err;
    EXPECT_FALSE(any_write(handle.commands()));
    // No --force and no --yes: a file in the backups' folder is taken as what a handle once held,
    // whereas the copy elsewhere was refused for its content.
    ProgramRun restored = on(handle, {"restore", own.string()});
    ASSERT_EQ(restored.status, 0) << describe(restored);
    EXPECT_EQ(handle.memory(), held);
}

TEST_F(Kp2ctlTest, AnInterruptedWriteStopsBetweenWritesAndSaysHowFarItCame) {
    // Every user block changes; the handle answers slowly enough that the
    // interrupt comes while the writes go out.
    const MemoryImage memory = memory_with(0, 0);
    sim::SimOptions options;
    options.memory = memory;
    options.latency_ms = 20;
    options.custom_text = text_bytes("Door 3");
    auto& handle = start_sim(options);
    // 200 users spread over 255 entries leave none of the 85 blocks of three entries without a
    // change. With the settings kept the same below, the plan is exactly 85 writes, the number the
    // message has to give.
    MemoryImage wanted = memory_with(200, 0);
    wanted.resize(JOURNAL_OFFSET);
    std::copy(memory.begin(), memory.begin() + 16, wanted.begin());  // same settings
    write_file(path("many.kp2"), wanted);

    RunOptions interrupt;
    // The signal is sent once the handle has received three writes, so it is tied to progress and
    // not to a fixed time. It comes early enough that most of the 85 are still to go.
    interrupt.signal_when = [&handle] { return writes_of(handle.commands()).size() >= 3; };
    ProgramRun run = on(handle, {"restore", path("many.kp2").string()}, interrupt);
    // 130 is the usual status for a program ended by an interrupt: 128 and the signal's number 2.
    EXPECT_EQ(run.status, 130) << describe(run);
    // The backup was made before the first write, so it is there when the run is cut short, and
    // the message can name it.
    ASSERT_EQ(backups().size(), 1u);
    const auto sent = writes_of(handle.commands());
    ASSERT_GE(sent.size(), 3u);
    EXPECT_LT(sent.size(), 85u) << "the write went on after the interrupt";
    // Each write left once the handle had answered the one before.
    EXPECT_NE(run.err.find("kp2ctl: interrupted; the handle answered " + std::to_string(sent.size()) +
                           " of 85 writes, so it holds part of the new configuration; write again, or restore the "
                           "backup " +
                           backups()[0].string()),
              std::string::npos)
        << run.err;

    // The old memory with the first writes of the plan, in order, and nothing else.
    MemoryImage expected = memory;
    // Replays the writes the handle received on a copy of the old memory. What the handle holds
    // must equal this copy, so no write was left half done.
    for (std::size_t k = 0; k < sent.size(); ++k) {
        // Bytes 1 and 2 are the address, high byte first, and the data starts at byte 4. The
        // addresses go up by 48 from the start of the table: 0x0010, 0x0040, 0x0070 and so on.
        const std::size_t address = sent[k][1] << 8 | sent[k][2];
        EXPECT_EQ(address, USER_TABLE_OFFSET + 48 * k) << "the list's order";
        std::copy(sent[k].begin() + 4, sent[k].end(), expected.begin() + static_cast<std::ptrdiff_t>(address));
    }
    EXPECT_TRUE(eventually([&] { return handle.memory() == expected; }));

    // Restoring the backup brings the old configuration back.
    ProgramRun restored = on(handle, {"restore", "--yes", backups()[0].string()});
    ASSERT_EQ(restored.status, 0) << describe(restored);
    EXPECT_EQ(handle.memory(), memory);
}

TEST_F(Kp2ctlTest, AWriteThatIsNotConfirmedNamesTheAddressAndTheBackup) {
    sim::SimOptions options;
    options.memory = memory_with(0, 0);
    // `always` makes the handle drop the block each time it is sent, so writing it again cannot
    // mend it and the failure has to be told. Entry 4 starts the second block of the table, which
    // is why its address is the address of the write.
    options.faults.dropped_writes = {{.address = 0x0040, .times = 0, .always = true}};
    options.custom_text = text_bytes("Door 3");
    auto& handle = start_sim(options);
    MemoryImage entry4 = memory_with(0, 0);
    apply_user_edit(entry4, 3, UserField::Card, "0a0b0c0d");
    entry4.resize(JOURNAL_OFFSET);
    write_file(path("entry4.kp2"), entry4);
    ProgramRun run = on(handle, {"restore", path("entry4.kp2").string()});
    EXPECT_EQ(run.status, 1) << describe(run);
    // The backup exists although nothing was changed, since it comes before the first write.
    ASSERT_EQ(backups().size(), 1u);
    EXPECT_NE(run.err.find("write not confirmed at address 0x0040"), std::string::npos) << run.err;
    // The read-back shows the write did not land: the handle holds what it held.
    EXPECT_NE(run.err.find("read back, the handle still holds its old configuration: none of the changes took "
                           "(entry 4); write again. Backup: " + backups()[0].string()),
              std::string::npos)
        << run.err;
    // That phrase belongs to a write which stopped midway. Here the only planned write had no
    // effect, so the handle is not in a mixed state and the message must not say so.
    EXPECT_EQ(run.err.find("part of the new configuration"), std::string::npos) << run.err;
}

// One kind of slow link: each answer takes the latency and up to the jitter on top, so 30 and 20
// stand for 30 to 50 ms. The name becomes part of the test's name, for which GoogleTest accepts
// only letters, digits and underscores.
struct SlowLine {
    const char* name;
    int latency_ms;
    int jitter_ms;
};

// GoogleTest finds this function through the namespace of SlowLine and uses it when it prints the
// parameter; without it the parameter would be shown as raw bytes.
void PrintTo(const SlowLine& line, std::ostream* out) { *out << line.name; }

// Joins the fixture with the parameter, so the same test runs once for each link and still has its
// own folder and simulators.
class Kp2ctlSlowLine : public Kp2ctlTest, public ::testing::WithParamInterface<SlowLine> {};

// A handle behind a network serial server or a radio link: settings set and
// restore write exactly their plan, once, and say so.
TEST_P(Kp2ctlSlowLine, SettingsSetAndRestoreWriteThePlanOnceAndSucceed) {
    const SlowLine line = GetParam();
    const MemoryImage memory = memory_with(20, 0);
    sim::SimOptions options;
    options.memory = memory;
    options.custom_text = text_bytes("Door 3");
    options.latency_ms = line.latency_ms;
    options.jitter_ms = line.jitter_ms;
    // A fixed seed, so a run with jitter does not get a new one each time.
    options.seed = 5;
    auto& handle = start_sim(options);
    // The writes of a plan, as they go on the wire.
    const auto wire = [](const std::vector<MemoryWrite>& writes) {
        std::vector<Bytes> out;
        for (const auto& w : writes) {
            // The same form the simulator records: 0x02, the address with its high byte first, the
            // length, the data. A block of 48 bytes at 0x0040 begins 02 00 40 30.
            Bytes command{0x02, static_cast<std::uint8_t>(w.address >> 8), static_cast<std::uint8_t>(w.address & 0xFF),
                          static_cast<std::uint8_t>(w.data.size())};
            command.insert(command.end(), w.data.begin(), w.data.end());
            out.push_back(command);
        }
        return out;
    };
    const auto plan = [](const MemoryImage& held, const MemoryImage& wanted) {
        // The plan comes from the function in the core library, so this test is about how a plan
        // is sent and not about what belongs in it. The spans have a fixed size, so both images
        // must hold at least CONFIG_AREA_SIZE bytes.
        return core::plan_write(std::span<const std::uint8_t, CONFIG_AREA_SIZE>(held.data(), CONFIG_AREA_SIZE),
                               std::span<const std::uint8_t, CONFIG_AREA_SIZE>(wanted.data(), CONFIG_AREA_SIZE))
            .writes;
    };

    MemoryImage pin_set = memory;
    std::copy_n(Bytes{2, 4, 6, 8, 1, 0}.begin(), 6, pin_set.begin() + 10);
    ProgramRun set = on(handle, {"settings", "set", "admin-pin", "246810", "--yes"});
    ASSERT_EQ(set.status, 0) << describe(set);
    EXPECT_NE(set.out.find("Wrote 1 change to the handle on " + handle.port_path()), std::string::npos) << set.out;
    // Equality with the plan rules out repeats: an answer that is merely late must not be taken
    // for a lost one, or the same write would be recorded twice.
    EXPECT_EQ(writes_of(handle.commands()), wire(plan(memory, pin_set)));
    EXPECT_EQ(handle.memory(), pin_set);

    // Users in blocks all over the table, and a setting.
    MemoryImage wanted = pin_set;
    wanted[2] = 1;
    // Indexes 0, 30, 31, 120 and 254 lie in the blocks 0, 10, 10, 40 and 84, so five users take
    // four writes. The last digit of the index goes into the card: 31 gives 0a0b0c1d. 0, 30 and
    // 120 all give 0a0b0c0d, three copies, which the check of the file's content still lets
    // through.
    for (std::size_t entry : {0u, 30u, 31u, 120u, 254u}) apply_user_edit(wanted, entry, UserField::Card, "0a0b0c" + std::to_string(entry % 10) + "d");
    write_file(path("restore.kp2"), area_of(wanted));
    // The writes of the PIN have been checked already and must not be counted with those of the
    // restore.
    handle.clear_commands();
    ProgramRun restored = on(handle, {"restore", "--yes", path("restore.kp2").string()});
    ASSERT_EQ(restored.status, 0) << describe(restored);
    const auto planned = plan(pin_set, wanted);
    EXPECT_NE(restored.out.find("Wrote " + std::to_string(planned.size()) + " changes"), std::string::npos)
        << restored.out;
    EXPECT_EQ(writes_of(handle.commands()), wire(planned)) << "each planned write once, in order";
    EXPECT_EQ(handle.memory(), wanted);
    // One backup for each command that wrote. Its name shows that the custom text was read without
    // loss over the slow link.
    ASSERT_EQ(backups().size(), 2u);
    EXPECT_EQ(backups()[0].filename().string().rfind("backup_Door 3_", 0), 0u) << "the custom text came whole";
}

INSTANTIATE_TEST_SUITE_P(Latencies, Kp2ctlSlowLine,
                         ::testing::Values(SlowLine{"30ms", 30, 0}, SlowLine{"60ms", 60, 0},
                                           SlowLine{"150ms", 150, 0}, SlowLine{"240ms", 240, 0},
                                           SlowLine{"30to50ms", 30, 20}, SlowLine{"150to210ms", 150, 60}),
                         [](const ::testing::TestParamInfo<SlowLine>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Files and messages as installers' scripts meet them.

TEST_F(Kp2ctlTest, DashSendsTheFileToStandardOutputAndTheMessageToStandardError) {
    const MemoryImage memory = memory_with(5, 7);
    auto& handle = start_sim(memory);
    ProgramRun backup = on(handle, {"backup", "-"});
    ASSERT_EQ(backup.status, 0) << describe(backup);
    // 4096 bytes and 7 records of 16 make the 4208 the message speaks of. Standard output is the
    // file itself, so one word of text in it would spoil a backup sent through a pipe.
    EXPECT_EQ(Bytes(backup.out.begin(), backup.out.end()), Bytes(memory.begin(), memory.begin() + JOURNAL_OFFSET + 7 * 16));
    EXPECT_EQ(backup.err, "Saved 4208 bytes of the handle's memory to standard output\n");

    ProgramRun journal = on(handle, {"journal", "--csv", "-"});
    ASSERT_EQ(journal.status, 0) << describe(journal);
    // Only the CSV on standard output; the count of records goes to standard error, where it does
    // not end up in the file.
    EXPECT_EQ(journal.out, core::journal_csv(memory));
    EXPECT_EQ(journal.err, "Saved 7 journal records to standard output\n");

    ProgramRun users = on(handle, {"users", "--csv", "-"});
    ASSERT_EQ(users.status, 0) << describe(users);
    EXPECT_EQ(users.out.rfind("index,uid,pin\n", 0), 0u);
    // The message with the number of users takes the same way, so all three commands can be used
    // in a pipe.
    EXPECT_EQ(users.err, "Saved 5 users to standard output\n");
    EXPECT_EQ(folder_entries(), std::vector<std::string>{}) << "no file named -";
}

TEST_F(Kp2ctlTest, SavedFilesFollowLinksAndThoseWithPinsArePrivate) {
    auto& handle = start_sim(memory_with(3, 2));
    fs::create_directory(path("real"));
    write_file(path("real/door.kp2"), std::string("old"));
    fs::create_symlink(path("real/door.kp2"), path("current.kp2"));
    ProgramRun backup = on(handle, {"backup", path("current.kp2").string()});
    ASSERT_EQ(backup.status, 0) << describe(backup);
    // A save that puts a new file in place of the old would replace the link itself. The link must
    // stay and the file behind it get the data, 4096 bytes and 2 records of 16.
    EXPECT_TRUE(fs::is_symlink(path("current.kp2")));
    EXPECT_EQ(file_bytes(path("real/door.kp2")).size(), JOURNAL_OFFSET + 32);

    // The permission bits alone, without the file type. status() follows links, so for a link the
    // answer is about its target.
    const auto perms = [&](const char* name) { return fs::status(path(name)).permissions() & fs::perms::all; };
    const auto private_file = fs::perms::owner_read | fs::perms::owner_write;
    // This file existed before with whatever rights the test's process gave it. Once a backup with
    // PINs is in it, the group and others must have none.
    EXPECT_EQ(perms("real/door.kp2") & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    ASSERT_EQ(on(handle, {"backup", path("new.kp2").string()}).status, 0);
    EXPECT_EQ(perms("new.kp2"), private_file);
    ASSERT_EQ(on(handle, {"users", "--csv", path("cards.csv").string()}).status, 0);
    EXPECT_EQ(perms("cards.csv"), private_file);
    ASSERT_EQ(on(handle, {"journal", "--csv", path("journal.csv").string()}).status, 0);
    EXPECT_NE(perms("journal.csv") & fs::perms::others_read, fs::perms::none) << "the journal holds no PINs";

    // The folder of the target exists, only the file does not, so the refusal is about the link
    // and not about a missing folder. The program does not create the target.
    fs::create_symlink(path("real/gone.kp2"), path("dangling.kp2"));
    ProgramRun dangling = on(handle, {"backup", path("dangling.kp2").string()});
    EXPECT_EQ(dangling.status, 1) << describe(dangling);
    EXPECT_NE(dangling.err.find("symbolic link to a file that does not exist"), std::string::npos) << dangling.err;
}

TEST_F(Kp2ctlTest, UsersCsvKeepsWhatDoesNotDecodeAndImportsRefuseWhatIsNoText) {
    MemoryImage memory = memory_with(4, 0);
    apply_user_edit(memory, 20, UserField::Card, "0a0b");
    // An entry is 10 bytes of UID and 6 of PIN, so offset 10 is the first PIN digit. 0x0C is
    // neither a digit nor erased, and entry 21, index 20, no longer decodes, though its card
    // would.
    memory[user_entry_offset(20) + 10] = 0x0C;  // a PIN byte that is no digit
    // The same card in an entry that decodes, and another card twice, with
    // two PINs: the export still imports back to no change.
    apply_user_edit(memory, 30, UserField::Card, "0a0b");
    // Two entries with one card but the PINs 40 and 41. The import must keep them apart by their
    // index; matched by card alone, one would take the other's PIN.
    for (std::size_t entry : {40u, 41u}) {
        apply_user_edit(memory, entry, UserField::Card, "c0ffee01");
        apply_user_edit(memory, entry, UserField::Pin, std::to_string(entry));
    }
    auto& handle = start_sim(memory);
    ProgramRun saved = on(handle, {"users", "--csv", path("cards.csv").string()});
    ASSERT_EQ(saved.status, 0) << describe(saved);
    // 4 demo users and the indexes 30, 40 and 41 make 7; entry 21 is counted apart.
    EXPECT_NE(saved.out.find("Saved 7 users and 1 entry that does not decode (as comment lines) to "),
              std::string::npos)
        << saved.out;
    const std::string csv = file_text(path("cards.csv"));
    // The entry is told with all its 16 bytes, so nothing is lost from sight: 0a0b and erased
    // bytes up to 10, then 0c and five erased ones.
    EXPECT_NE(csv.find("\n# entry 21: does not decode, bytes 0a0bffffffffffffffff0cffffffffff\n"), std::string::npos)
        << csv;
    // The file goes back as it came: nothing to write.
    ProgramRun back = on(handle, {"users", "import", path("cards.csv").string()});
    // The comment line is passed over, so entry 21 is neither changed nor cleared, and cards that
    // are doubled on the handle in the same entries are no ground for refusal.
    EXPECT_EQ(back.status, 0) << describe(back);
    EXPECT_NE(back.out.find("nothing to write"), std::string::npos) << back.out;

    Bytes binary(300);
    // 300 bytes that run through all 256 values, zero included, so the content cannot be taken for
    // text. The file is refused as a whole, with one message in place of an error for each line.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i * 37);
    write_file(path("photo.jpg"), binary);
    ProgramRun refused = on(handle, {"users", "import", path("photo.jpg").string()});
    EXPECT_EQ(refused.status, 1) << describe(refused);
    EXPECT_EQ(refused.err, "kp2ctl: " + path("photo.jpg").string() +
                               " is not a text file (a users list is CSV text); nothing was changed\n");
    EXPECT_TRUE(handle.commands().size() > 0);  // the earlier runs only
    EXPECT_EQ(handle.memory(), memory);
}

TEST_F(Kp2ctlTest, ImportingAUsersFileTwiceAndDuplicateCards) {
    const MemoryImage memory = memory_with(0, 0);
    auto& handle = start_sim(memory);
    // No indexes, so on the empty handle the cards go to the first free entries, 1 and 2.
    write_file(path("new.csv"), "index,uid,pin\n,04a1b2,1234\n,04a1b3,\n");
    ProgramRun first = on(handle, {"users", "import", path("new.csv").string()});
    ASSERT_EQ(first.status, 0) << describe(first);
    const MemoryImage once = handle.memory();
    ProgramRun second = on(handle, {"users", "import", path("new.csv").string()});
    ASSERT_EQ(second.status, 0) << describe(second);
    // The second time the cards are found on the handle and matched to the entries they already
    // have. Had they been put at the next free entries, each run would add the same users again.
    EXPECT_NE(second.out.find("nothing to write"), std::string::npos) << second.out;
    EXPECT_EQ(handle.memory(), once);

    write_file(path("dup.csv"), "9,04A1B2,\n10,0c0d,\n11,0C0D,\n");
    ProgramRun dup = on(handle, {"users", "import", path("dup.csv").string()});
    EXPECT_EQ(dup.status, 1) << describe(dup);
    EXPECT_NE(dup.err.find("dup.csv:1: card UID 04a1b2 is already on the handle in entry 1"), std::string::npos)
        << dup.err;
    EXPECT_NE(dup.err.find("dup.csv:3: card UID 0c0d is also on line 2 (entry 10"), std::string::npos) << dup.err;
    EXPECT_EQ(handle.memory(), once);
    // The same file with --allow-duplicates goes through, so the doubles were its only fault.
    ProgramRun kept = on(handle, {"users", "import", "--allow-duplicates", path("dup.csv").string()});
    EXPECT_EQ(kept.status, 0) << describe(kept);
}

TEST_F(Kp2ctlTest, SizesAreToldAsTheyAre) {
    auto& handle = start_sim(memory_with(0, 0));
    // One size just above 32768 and one of 1048576 bytes. The message must give the true size,
    // also where the program has no need to read that far to know that the file is too big.
    for (std::size_t size : {32771u, 1u << 20}) {
        write_file(path("big.kp2"), Bytes(size, 0x00));
        ProgramRun run = on(handle, {"restore", path("big.kp2").string()});
        EXPECT_EQ(run.status, 1) << describe(run);
        EXPECT_NE(run.err.find("it holds " + std::to_string(size) + " bytes"), std::string::npos) << run.err;
    }
    EXPECT_TRUE(handle.commands().empty());
}

TEST_F(Kp2ctlTest, VersionAndHelpOfACommand) {
    ProgramRun version = kp2ctl({"--version"});
    EXPECT_EQ(version.status, 0) << describe(version);
    EXPECT_EQ(version.out, "kp2ctl 1.0\n");
    // A command and a subcommand, to show that `help` takes more than one word.
    for (const std::vector<std::string>& words : {std::vector<std::string>{"backup"}, {"users", "import"}}) {
        std::vector<std::string> help_args = {"help"};
        help_args.insert(help_args.end(), words.begin(), words.end());
        std::vector<std::string> flag_args = words;
        flag_args.push_back("--help");
        ProgramRun help = kp2ctl(help_args);
        ProgramRun flag = kp2ctl(flag_args);
        EXPECT_EQ(help.status, 0) << describe(help);
        // Both ways of asking must give the same text, so neither can go out of date alone.
        EXPECT_EQ(help.out, flag.out);
    }
    ProgramRun whole = kp2ctl({"help"});
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(whole.out, kp2ctl({"--help"}).out);
}

TEST_F(Kp2ctlTest, EveryAnswerComesAsJson) {
    const MemoryImage memory = memory_with(3, 4);
    auto& handle = start_sim(memory);
    // Sixteen bytes make a settings file. It has access mode 2 where the handle has 0, so verify
    // finds a difference and the dry run has something to plan.
    write_file(path("settings.tumo"), Bytes{1, 1, 0, 2, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6});
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> keys;  // of the object, or of the first element of a list
    };
    // The order counts, since all cases use one handle. The access mode is really set to 2, after
    // verify and the dry run have seen the difference, and this write makes the backup that the
    // `backups` case needs for its list not to be empty. The checks after the loop start from mode
    // 2.
    const std::vector<Case> cases = {
        {{"ports"}, {"port", "handle", "error"}},
        {{"info"}, {"port", "info", "text"}},
        {{"text"}, {"port", "text"}},
        {{"settings"}, {"operating_mode", "keypad_format", "reader_format", "access_mode", "admin_pin"}},
        {{"users"}, {"index", "uid", "pin", "error"}},
        {{"journal"}, {"timestamp", "event"}},
        {{"clock", "set", "14:05:09 25.08.2025"}, {"port", "clock"}},
        {{"text", "set", "Door 3"}, {"port", "text"}},
        {{"verify", path("settings.tumo").string()}, {"port", "file", "equal", "changes", "plan_details"}},
        {{"restore", "--dry-run", path("settings.tumo").string()},
         {"port", "what", "written", "plan", "plan_details", "needs_yes", "backup", "dry_run"}},
        {{"settings", "set", "access-mode", "2"},
         {"port", "what", "written", "plan", "plan_details", "needs_yes", "backup", "dry_run"}},
        {{"backups"}, {"path", "text", "time"}},
        {{"backup", path("b.kp2").string()}, {"port", "file", "bytes"}},
        {{"users", "--csv", path("u.csv").string()}, {"port", "file", "users", "undecodable"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        SCOPED_TRACE(args.front());
        ProgramRun run = on(handle, args);
        // verify answers a difference with status 1, and that is a good result here, as the
        // settings do differ; every other command must end with 0.
        EXPECT_TRUE(run.status == 0 || (args.front() == "verify" && run.status == 1)) << describe(run);
        json j;
        ASSERT_NO_THROW(j = json::parse(run.out)) << run.out;
        // For a list the first element stands for all. at(0) throws on an empty list, which is why
        // the demo memory has users and journal records.
        const json& object = j.is_array() ? j.at(0) : j;
        for (const auto& key : c.keys) EXPECT_TRUE(object.contains(key)) << key << " in " << run.out;
    }
    // PINs: only said to be set, unless shown.
    json settings = json::parse(on(handle, {"settings", "--json"}).out);
    EXPECT_EQ(settings["admin_pin"], json::parse(R"({"set": true})"));
    EXPECT_EQ(settings["access_mode"]["code"], 2);
    // The plan as fields beside its text.
    const json set = json::parse(on(handle, {"settings", "set", "access-mode", "3", "--json"}).out);
    // The code and the text are given for both sides, so a script need not know the Russian names.
    // The mode before is 2, as set in the loop.
    EXPECT_EQ(set["plan_details"]["settings"],
              json::parse(R"([{"name": "access-mode", "caption": "Режим доступа",
                              "before": {"code": 2, "text": "UID"}, "after": {"code": 3, "text": "PIN и UID"}}])"));
    EXPECT_EQ(set["plan_details"]["entries_added"], json::array());
    EXPECT_EQ(set["plan_details"]["writes"], 1);
    EXPECT_FALSE(set["dry_run"].get<bool>());
    // An erased administrator PIN and setting are null.
    MemoryImage erased = memory;
    // All 16 settings bytes are erased and given to the simulator directly. An erased value is no
    // code, and an erased PIN is not said to be set, so both are null even with --show-pins.
    std::fill(erased.begin(), erased.begin() + 16, ERASED_BYTE);
    handle.set_memory(erased);
    settings = json::parse(on(handle, {"settings", "--json", "--show-pins"}).out);
    EXPECT_TRUE(settings["admin_pin"].is_null());
    EXPECT_TRUE(settings["operating_mode"].is_null());
    // A failure: the error and the exit status.
    ProgramRun failed = kp2ctl({"--port", "/dev/kp2-no-such-port", "info", "--json"});
    EXPECT_EQ(failed.status, 1);
    const json error = json::parse(failed.out);
    // The error is the bare sentence, without the program's name in front, and the status is
    // repeated in the object for scripts that keep only the output.
    EXPECT_EQ(error["error"], "no such port: /dev/kp2-no-such-port");
    EXPECT_EQ(error["exit"], 1);
    for (const char* key : {"line_errors", "plan", "plan_details", "needs_yes", "backup", "sent", "planned"})
        EXPECT_TRUE(error.contains(key) && error[key].is_null()) << key << " in " << failed.out;
    // A bad users CSV: its lines in the error.
    write_file(path("bad.csv"), "1,04a1,1234\n2,04G1,\n3,0506,1234567\n");
    ProgramRun bad = on(handle, {"users", "import", path("bad.csv").string(), "--json"});
    EXPECT_EQ(bad.status, 1) << describe(bad);
    const json lines = json::parse(bad.out)["line_errors"];
    ASSERT_EQ(lines.size(), 2u) << bad.out;
    EXPECT_EQ(lines[0]["line"], 2);
    EXPECT_EQ(lines[1]["line"], 3);
    EXPECT_EQ(lines[1]["message"], "PIN has 7 digits (at most 6)");
}

}  // namespace
}  // namespace kp2::test
