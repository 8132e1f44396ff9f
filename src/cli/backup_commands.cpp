// The handle's memory and files: the whole memory saved (backup), a file
// written back (restore) or compared (verify), the backups kept before
// writes, and the event journal.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <memory>

#include "cli/command_help.hpp"
#include "cli/commands.hpp"
#include "cli/session.hpp"
#include "cli/users_csv.hpp"
#include "core/backups.hpp"
#include "core/operations.hpp"
#include "core/write_plan.hpp"
#include "data/csv_text.hpp"
#include "data/journal.hpp"
#include "site/audit_xlsx.hpp"

namespace kp2::cli {

using nlohmann::json;

namespace {

// Holds what the command line gives to backup, restore, verify and journal. The option bindings
// write into these fields while parsing, and the stored actions read them afterwards, so one
// object has to outlive both.
struct BackupArgs {
    std::string file;
    // An empty optional means the option was not given, which is how run_journal tells printing
    // the journal from saving it.
    std::optional<std::string> csv, xlsx;
};

}  // namespace

// Declares the five commands. Parsing runs none of them: each callback puts a closure into
// `action`, so no port is opened while the command line is still being read. `options` and
// `action` are captured by reference and must outlive both the parse and the run.
void add_backup_commands(CLI::App& app, Options& options, Action& action) {
    // The option bindings refer to fields of this object after the function has returned. The
    // callbacks hold copies of the shared pointer, and those copies keep the fields alive.
    auto args = std::make_shared<BackupArgs>();
    auto* backup = command(app, "backup", "Save the handle's whole memory to a file",
                           "Reads settings, users and journal into FILE, the raw memory image (4096 to 32768\n"
                           "bytes). FILE is written under a temporary name and renamed once complete: an existing\n"
                           "FILE stays as it was unless the backup succeeds. A FILE that is a folder or a device,\n"
                           "a read-only FILE, or a folder that does not exist or cannot be written in, is\n"
                           "refused before the handle is touched.",
                           "  kp2ctl backup site-a-door-3.kp2\n"
                           "  kp2ctl --port " KP2_PORT " backup " KP2_DATED_FILE "\n");
    file_option(backup->add_option("FILE", args->file, "File to write; - writes the image to standard output"))->required();
    backup->callback([&options, &action, args] {
        // The inner closure takes its own copy of `args`, so the file name lives as long as the
        // stored action does.
        action = [&options, args] { return run_backup(options, args->file, std::cout, std::cerr); };
    });

    auto* restore = command(app, "restore", "Write a backup, users file or settings file to the handle",
                            "FILE is one of:\n"
                            "  a memory image of 4096 to 32768 bytes (a backup): its settings and users are\n"
                            "    written; the journal is never written;\n"
                            "  a users file of 4080 bytes (the window's users export): replaces the user table\n"
                            "    and keeps the handle's settings;\n"
                            "  a settings file of 16 bytes (the window's settings export): replaces the settings\n"
                            "    and keeps the handle's users.\n"
                            "FILE - is standard input. A file that does not look like the handle's data is\n"
                            "refused, naming the first bad place, unless --force is given: settings that are no\n"
                            "codes of their lists, an administrator PIN that is no digits, a card UID of zeros\n"
                            "alone, a card held by more than three entries, a user table none of whose used\n"
                            "entries reads as a user. A backup this program kept before a write (in its\n"
                            "backup folder, under its own name) is what a handle held, and is written as it is.\n"
                            "A users CSV goes to the handle with 'kp2ctl users import'.\n" +
                                std::string(WRITE_DETAILS) +
                                "\n--all sends the whole write list, for a handle whose memory is in doubt.",
                            "  kp2ctl restore site-a-door-3.kp2\n"
                            "  kp2ctl restore --dry-run site-a-door-3.kp2\n"
                            "  kp2ctl restore --yes " KP2_BACKUP_EXAMPLE "\n"
                            "  kp2ctl restore cards_door3_2025-08-25_14-05-09.tumo\n"
                            "  kp2ctl restore settings_door3_2025-08-25_14-05-09.tumo\n");
    file_option(restore->add_option("FILE", args->file, "Memory image, users file or settings file; - for standard input"))
        ->required();
    write_options(restore, options);
    restore->add_flag("--all", options.all, "Send every write of the list, not only the changed ones");
    // Lifts the content check in read_write_file. The size test there still applies, so a file
    // whose length fits no known kind is refused even with this flag.
    restore->add_flag("--force", options.force, "Write a file that does not look like the handle's data");
    restore->callback([&options, &action, args] {
        action = [&options, args] { return run_restore(options, args->file, std::cout, std::cerr); };
    });

    auto* verify = command(app, "verify", "Compare the handle with a backup, users or settings file",
                           "Reads the handle's configuration and prints what a restore of FILE would change.\n"
                           "Exit status 0 when the handle holds what FILE holds, 1 when they differ.\n"
                           "FILE - is standard input.",
                           "  kp2ctl verify site-a-door-3.kp2\n"
                           "  kp2ctl verify cards_door3_2025-08-25_14-05-09.tumo\n");
    file_option(verify->add_option("FILE", args->file, "Memory image, users file or settings file; - for standard input"))
        ->required();
    verify->callback([&options, &action, args] {
        action = [&options, args] { return run_verify(options, args->file, std::cout, std::cerr); };
    });

    auto* backups = command(app, "backups", "List the backups kept before every write, newest first",
                            "Each write to the handle first saves what the handle held in\n" KP2_BACKUPS_WHERE
                            " 'kp2ctl restore FILE' writes one back.",
                            "  kp2ctl backups\n"
                            "  kp2ctl backups --json\n");
    backups->callback([&options, &action] {
        action = [&options] { return run_backups(options, std::cout, std::cerr); };
    });

    auto* journal = command(app, "journal", "Show the event journal, or save it as a CSV file or a workbook",
                            "With --csv the journal is saved as the window's CSV export (header\n"
                            "\"Timestamp, Data\", one line per record); with --xlsx as an .xlsx workbook with the\n"
                            "same two columns. The file is replaced only once complete.",
                            "  kp2ctl journal\n"
                            "  kp2ctl journal --csv journal_door3.csv\n"
                            "  kp2ctl journal --xlsx journal_door3.xlsx\n");
    file_option(journal->add_option("--csv", args->csv, "Save the journal to this CSV file; - for standard output"))
        ->type_name("FILE");
    file_option(journal->add_option("--xlsx", args->xlsx, "Save the journal to this .xlsx workbook"))->type_name("FILE");
    journal->callback([&options, &action, args] {
        action = [&options, args] { return run_journal(options, args->csv, std::cout, std::cerr, args->xlsx); };
    });
}

// Saves the whole memory, journal included, where restore and verify need the configuration area
// alone. Each step returns at once on failure, so nothing is saved unless the whole image has been
// read.
int run_backup(const Options& options, const std::string& file, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    // Comes before connect, so a target that cannot be written is refused without opening a port
    // or waiting for a long read.
    if (!check_target(session, file, HANDLE_UNTOUCHED)) return session.status();
    if (!session.connect()) return EXIT_FAILED;
    auto image = session.read_image();
    if (!image) return session.status();
    const std::string said = "Saved " + std::to_string(image->size()) + " bytes of the handle's memory to " +
                             (is_standard_output(file) ? "standard output" : file);
    // Private access, because the image carries the user table and the administrator PIN. The
    // journal's CSV further down is saved as Shared.
    if (!save(session, file, std::span<const std::uint8_t>(*image), core::FileAccess::Private, said,
              {{"port", session.port()}, {"bytes", image->size()}}))
        return EXIT_FAILED;
    return EXIT_OK;
}

namespace {

// A file to write to the handle, read and checked before the handle is
// touched: what kind it is by its size, and whether its bytes look like the
// handle's data (unless --force).
struct WriteFile {
    Bytes content;
    // Follows from the length of `content`. It decides in apply_file which part of the
    // configuration area is replaced, and in kind_text how the messages name that part.
    core::FileKind kind = core::FileKind::Image;
};

// A users list in CSV, given to restore or verify by mistake: text that
// reads as users, or whose first line names the users columns.
bool looks_like_users_csv(const Bytes& content) {
    auto decoded = decode_text(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    // Bytes that cannot be decoded as text are no users list, so a binary image normally ends
    // here.
    if (!decoded) return false;
    const std::string& text = decoded->text;
    // A parse that succeeds without finding a user proves nothing, so such a text goes on to the
    // header test below.
    if (auto lines = parse_users_csv(text, csv_separators(decoded->encoding)); lines && !lines->empty()) return true;
    // Without a line break, find returns npos and substr takes the whole text, so a file of a
    // single line is tested too.
    std::string first = text.substr(0, text.find('\n'));
    // The character goes through unsigned char because tolower is undefined for negative values,
    // which bytes above 127 would be where char is signed.
    std::transform(first.begin(), first.end(), first.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Catches a list whose rows have mistakes and so did not parse: a first line "Index;UID;PIN"
    // becomes "index;uid;pin" and holds all three words. The user is then sent to the right
    // command instead of reading about a wrong size.
    return first.find("index") != std::string::npos && first.find("uid") != std::string::npos &&
           first.find("pin") != std::string::npos;
}

// Reads the input, settles its kind by size, then looks at its content if `check` is set. Whenever
// it returns nothing it has already told the failure, so callers just return their exit status.
std::optional<WriteFile> read_write_file(Session& session, const std::string& file, bool check) {
    // The limit keeps a huge file given by mistake from being loaded whole.
    auto content = read_input(file, MEMORY_SIZE);
    if (!content) {
        session.fail(content.error());
        return std::nullopt;
    }
    const std::string name = input_name(file);
    // The sentence starts with `name` but the command in it uses `file`: for "-" it reads
    // "standard input is CSV text" and ends with 'kp2ctl users import -', which can be typed as
    // shown.
    const std::string csv_hint = name + " is CSV text, not the handle's data: a users list is written with "
                                        "'kp2ctl users import " + file + "'";
    auto kind = core::file_kind(content->size());
    if (!kind) {
        // Asked before the size is reported, because a CSV file usually has a length that fits no
        // kind, and its size would be a misleading reason.
        if (looks_like_users_csv(*content)) {
            session.fail(csv_hint);
            return std::nullopt;
        }
        // Input past the limit was read one byte over it: say how long a
        // file is; of standard input only that it is longer.
        if (file == STANDARD_STREAM) {
            // More than MEMORY_SIZE bytes means the reading stopped early and the true length is
            // unknown, so the message gives just the limit. A shorter input was read to its end,
            // and the error of file_kind describes its real size.
            session.fail(content->size() > MEMORY_SIZE
                             ? name + " holds more than " + std::to_string(MEMORY_SIZE) +
                                   " bytes: neither a memory image, a users file nor a settings file"
                             : name + " is " + kind.error());
            return std::nullopt;
        }
        std::error_code error;
        // Asks the file system for the length, since `content` may have been cut off one byte past
        // the limit. The overload with an error code does not throw; if it fails, the message
        // falls back to the size that was read.
        const auto size = std::filesystem::file_size(core::path_from_utf8(file), error);
        session.fail(file + " is " +
                     (error ? kind.error() : core::file_kind(static_cast<std::size_t>(size)).error()));
        return std::nullopt;
    }
    if (check) {
        if (auto looks = core::check_file_content(*content, *kind); !looks) {
            // A users list can by chance have a length that file_kind accepts, so the CSV hint is
            // tried here a second time before the general message.
            if (looks_like_users_csv(*content)) session.fail(csv_hint);
            else
                session.fail(name + " is " + core::content_problem_text(looks.error(), core::Language::English) +
                             "; --force writes it anyway");
            return std::nullopt;
        }
    }
    return WriteFile{std::move(*content), *kind};
}

// Gives a phrase that fits after "holds" and before "of FILE" in the messages of restore and
// verify.
const char* kind_text(core::FileKind kind) {
    switch (kind) {
    case core::FileKind::Image: return "the settings and users";
    case core::FileKind::Users: return "the users";
    case core::FileKind::Settings: return "the settings";
    }
    // With no default case above, a compiler can warn when a new kind has no phrase. This line
    // gives the function a result for a value outside the cases.
    return "";
}

}  // namespace

// Reads and checks the file first, then connects, reads what the handle holds and lays the file
// over it. The result is a full configuration area, so the write step compares two areas of the
// same shape whatever kind of file was given.
int run_restore(const Options& options, const std::string& file, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    // What a handle held (a backup kept before a write) is never "not like a handle".
    const bool own_backup = file != STANDARD_STREAM && core::is_own_backup(options.backup_folder, file);
    // The content is checked only when neither exception applies: --force, or a backup the program
    // kept itself. In both cases the size must still fit a known kind.
    auto source = read_write_file(session, file, !options.force && !own_backup);
    if (!source) return EXIT_FAILED;
    if (!session.connect()) return EXIT_FAILED;
    auto held = session.read_area();
    if (!held) return session.status();
    // A fixed-size span made from a pointer does not test the length, so `held` must hold at least
    // CONFIG_AREA_SIZE bytes here.
    const Bytes wanted = core::apply_file(std::span<const std::uint8_t, CONFIG_AREA_SIZE>(held->data(), CONFIG_AREA_SIZE),
                                         source->content, source->kind);
    // For a users file named door3.tumo the last argument reads "the users of door3.tumo".
    return session.write(*held, wanted, std::string(kind_text(source->kind)) + " of " + input_name(file));
}

// Works out the same wanted area as a restore and plans the write without sending it. An empty
// plan means the handle already holds what the file holds.
int run_verify(const Options& options, const std::string& file, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    // No content check: nothing gets written, so a file with odd content may still be compared.
    auto source = read_write_file(session, file, false);
    if (!source) return EXIT_FAILED;
    if (!session.connect()) return EXIT_FAILED;
    auto held = session.read_area();
    if (!held) return session.status();
    const auto held_area = std::span<const std::uint8_t, CONFIG_AREA_SIZE>(held->data(), CONFIG_AREA_SIZE);
    // The file is laid over what the handle holds, so parts the file does not carry come out
    // equal. A users file therefore reports no difference in the settings.
    const Bytes wanted = core::apply_file(held_area, source->content, source->kind);
    // The whole-list argument that --all stands for is left out, because an empty plan is taken
    // below to mean equal.
    const core::WritePlan plan =
        core::plan_write(held_area, std::span<const std::uint8_t, CONFIG_AREA_SIZE>(wanted.data(), CONFIG_AREA_SIZE));
    std::vector<std::string> changes;
    // Stays an empty list for an equal handle, so the JSON answer has "changes" as an array in
    // both cases.
    if (!plan.empty()) changes = core::plan_summary(plan, core::Language::English);
    const std::string name = input_name(file);
    if (options.json) {
        session.answer({{"port", session.port()},
                        {"file", name},
                        {"equal", plan.empty()},
                        {"changes", changes},
                        {"plan_details", plan_json(plan)}});
    } else if (plan.empty()) {
        out << "The handle on " << session.port() << " holds " << kind_text(source->kind) << " of " << name << "\n";
    } else {
        out << "The handle on " << session.port() << " differs from " << name << "; restoring it would change:\n";
        for (const auto& line : changes) out << "  " << line << "\n";
    }
    return plan.empty() ? EXIT_OK : EXIT_FAILED;
}

// Works on the backup folder alone and opens no port, so it needs no handle. The order of the rows
// is the one list_backups returns.
int run_backups(const Options& options, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    auto backups = core::list_backups(options.backup_folder);
    if (!backups) return session.fail(backups.error());
    // Comes before the test for an empty list, so with --json an empty folder answers [] and not a
    // message.
    if (options.json) {
        json list = json::array();
        for (const auto& b : *backups) list.push_back({{"path", b.path}, {"text", text_json(b.label)}, {"time", b.time}});
        session.answer(list);
        return EXIT_OK;
    }
    if (backups->empty()) {
        err << "kp2ctl: no backups in " << options.backup_folder << "\n";
        return EXIT_OK;
    }
    // Starts at the heading's own width, 11 columns, so short labels cannot push the heading out
    // of line. A label of 14 columns widens the column to 14.
    std::size_t width = text_columns("Custom text");
    for (const auto& b : *backups) width = std::max(width, text_columns(b.label));
    // The rows below print the time without padding, so the columns line up when b.time is 19
    // characters long.
    out << padded("Time", 19) << "  " << padded("Custom text", width) << "  File\n";
    for (const auto& b : *backups) out << b.time << "  " << padded(b.label, width) << "  " << b.path << "\n";
    return EXIT_OK;
}

// Reads the whole image once and gives it out in one of four ways: workbook, CSV, JSON list or
// table. The file options are tested first, so with --json they answer with a summary of the save,
// not with the records.
int run_journal(const Options& options, const std::optional<std::string>& csv, std::ostream& out,
                std::ostream& err, const std::optional<std::string>& xlsx) {
    Session session(options, out, err);
    if (csv && xlsx) return session.usage("--csv and --xlsx: one file at a time");
    // Refused as a usage error before the target check, because write_journal_xlsx takes a file
    // path and has no standard output form.
    if (xlsx && is_standard_output(*xlsx))
        return session.usage("--xlsx writes a file; a workbook does not go to standard output");
    if (csv && !check_target(session, *csv, HANDLE_UNTOUCHED)) return session.status();
    if (xlsx && !check_target(session, *xlsx, HANDLE_UNTOUCHED)) return session.status();
    if (!session.connect()) return EXIT_FAILED;
    auto image = session.read_image();
    if (!image) return session.status();
    const auto rows = journal_rows(*image);
    if (xlsx) {
        // The workbook does not pass through save(), so the JSON answer and the plain sentence are
        // both made here.
        if (auto saved = site::write_journal_xlsx(rows, core::path_from_utf8(*xlsx)); !saved)
            return session.fail(saved.error().detail);
        if (options.json) session.answer({{"port", session.port()}, {"file", *xlsx}, {"records", rows.size()}});
        else out << "Saved " << rows.size() << " journal records to " << *xlsx << "\n";
        return EXIT_OK;
    }
    if (csv) {
        const std::string said = "Saved " + std::to_string(rows.size()) + " journal records to " +
                                 (is_standard_output(*csv) ? "standard output" : *csv);
        // journal_csv builds its text from the image itself; `rows` supplies the count for the
        // message and the answer.
        if (!save(session, *csv, core::journal_csv(*image), core::FileAccess::Shared, said,
                  {{"port", session.port()}, {"records", rows.size()}}))
            return EXIT_FAILED;
        return EXIT_OK;
    }
    if (options.json) {
        json list = json::array();
        for (const auto& row : rows) list.push_back({{"timestamp", row.timestamp}, {"event", row.description}});
        session.answer(list);
        return EXIT_OK;
    }
    if (rows.empty()) {
        // Goes to standard error, so a pipe reading the table gets no text that is not a record.
        err << "kp2ctl: the journal is empty\n";
        return EXIT_OK;
    }
    out << padded("Timestamp", 22) << "  Event\n";
    for (const auto& row : rows) out << padded(row.timestamp, 22) << "  " << row.description << "\n";
    return EXIT_OK;
}

}  // namespace kp2::cli
