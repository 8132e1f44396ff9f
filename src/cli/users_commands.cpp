// The user table: shown, saved as CSV, and users imported from CSV.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <memory>

#include "cli/command_help.hpp"
#include "cli/commands.hpp"
#include "cli/session.hpp"
#include "cli/users_csv.hpp"
#include "core/operations.hpp"
#include "data/csv_text.hpp"
#include "data/users.hpp"

namespace kp2::cli {

using nlohmann::json;

namespace {

// A users CSV file is a few kilobytes; anything far larger is not one.
constexpr std::size_t USERS_CSV_LIMIT = 1 << 20;

// One object serves both 'users' and 'users import'. The parser stores values straight into these
// members, so it must stay alive until parsing is over.
struct UsersArgs {
    std::string file;
    // Empty means no --csv was given, which selects the table or JSON listing.
    std::optional<std::string> csv;
};

}  // namespace

// Only registers the commands. Parsing leaves the chosen work in action, and the handle is not
// touched until the caller runs it.
void add_users_commands(CLI::App& app, Options& options, Action& action) {
    // The callbacks and the actions they create hold copies of this pointer, which keeps the
    // parsed values alive after this function returns.
    auto args = std::make_shared<UsersArgs>();
    auto* users = command(app, "users", "Show the user table, save it as CSV, or import a CSV file",
                          "Lists the used entries: entry number (1 to 255), card UID, PIN. PINs are shown as\n"
                          "****** unless --show-pins is given. With --csv the users are saved as a CSV file\n"
                          "(index,uid,pin; PINs included, keep it safe) that 'users import' reads back.",
                          "  kp2ctl users\n"
                          "  kp2ctl users --show-pins --json\n"
                          "  kp2ctl users --csv cards.csv\n"
                          "  kp2ctl users import cards.csv\n");
    file_option(users->add_option("--csv", args->csv, "Save the users to this CSV file; - for standard output"))
        ->type_name("FILE");
    users->callback([&options, &action, args] {
        // CLI11 also calls this callback when 'import' was given, after the subcommand's own.
        // Without the test, the listing would replace the import.
        if (!action) action = [&options, args] { return run_users(options, args->csv, std::cout, std::cerr); };
    });
    auto* import = command(*users, "import", "Write the users of a CSV file to the handle",
                           "One line per user: index,uid,pin\n"
                           "  index  the entry, 1 to 255; empty: the next free entry\n"
                           "  uid    the card UID in hexadecimal, whole bytes, up to 20 digits; may be empty\n"
                           "  pin    up to 6 digits; may be empty\n"
                           "A line sets both UID and PIN of its entry; entries not named keep what they hold.\n"
                           "';' separates fields as well as ','. A first line naming the three columns, in any\n"
                           "order, is a header and sets their order; a 'sep=;' line before it is skipped.\n"
                           "Every line is checked before the handle is touched: each bad line is reported by\n"
                           "its number, and unless every line is good nothing is changed. A card UID put into\n"
                           "an entry while another entry holds it too is such an error (--allow-duplicates\n"
                           "keeps both); a file saved by 'kp2ctl users --csv' always imports back.\n"
                           "CSV - is standard input.\n" +
                               std::string(WRITE_DETAILS),
                           "  kp2ctl users import cards.csv\n"
                           "\n"
                           "  cards.csv:\n"
                           "    index,uid,pin\n"
                           "    1,04a1b2c3d4e5f6,1234\n"
                           "    ,04a1b2c3d4e5f7,\n"
                           "    7,,998877\n");
    file_option(import->add_option("CSV", args->file, "CSV file of users; - for standard input"))->required();
    write_options(import, options);
    import->add_flag("--allow-duplicates", options.allow_duplicates,
                     "Keep a card UID that would be in two entries (twice in the file, or already on the handle)");
    import->callback([&options, &action, args] {
        action = [&options, args] { return run_users_import(options, args->file, std::cout, std::cerr); };
    });
}

// Reads the user table once and gives it out in one form: a CSV file if --csv is given, else JSON,
// else a table. --csv is tested first, so together with --json it still saves the file.
int run_users(const Options& options, const std::optional<std::string>& csv, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    // Checked before connecting, so a target that cannot be used is reported without the handle
    // being read.
    if (csv && !check_target(session, *csv, HANDLE_UNTOUCHED)) return session.status();
    if (!session.connect()) return EXIT_FAILED;
    auto image = session.read_area();
    if (!image) return session.status();
    const auto rows = user_rows(*image);
    // Rows stand for used entries, including damaged ones. Those are counted apart so that they
    // are not reported as users.
    const auto undecodable = static_cast<std::size_t>(
        std::count_if(rows.begin(), rows.end(), [](const UserRow& r) { return r.error.has_value(); }));
    for (const auto& row : rows) {
        // Told on standard error whichever form the output takes, so it never mixes with the CSV
        // or JSON text.
        if (row.error) err << "kp2ctl: entry " << row.index << " does not decode: " << *row.error << "\n";
    }
    if (csv) {
        // With 12 rows of which one is damaged, this reads "Saved 11 users and 1 entry that does
        // not decode (as comment lines)".
        std::string said = "Saved " + std::to_string(rows.size() - undecodable) + " users";
        if (undecodable) {
            said += " and " + std::to_string(undecodable) +
                    (undecodable == 1 ? " entry that does not decode" : " entries that do not decode") +
                    " (as comment lines)";
        }
        said += " to " + (is_standard_output(*csv) ? std::string("standard output") : *csv);
        // The CSV text carries the PINs whether or not --show-pins is given, hence the private
        // file access.
        if (!save(session, *csv, users_csv_text(rows), core::FileAccess::Private, said,
                  {{"port", session.port()}, {"users", rows.size() - undecodable}, {"undecodable", undecodable}}))
            return EXIT_FAILED;
        return EXIT_OK;
    }
    if (options.json) {
        json list = json::array();
        for (const auto& row : rows) {
            if (row.error) {
                // Both kinds of object have the same four keys. A null uid can also mean an entry
                // with a PIN only, so "error" is what marks a damaged one.
                list.push_back({{"index", row.index}, {"uid", nullptr}, {"pin", nullptr}, {"error", *row.error}});
            } else {
                list.push_back({{"index", row.index},
                                {"uid", row.uid.empty() ? json(nullptr) : json(row.uid)},
                                {"pin", pin_json(row.pin, options.show_pins)},
                                {"error", nullptr}});
            }
        }
        session.answer(list);
        return EXIT_OK;
    }
    // Reached only for the table: an empty user table gives an empty list in JSON and a
    // header-only file in CSV.
    if (rows.empty()) {
        err << "kp2ctl: the user table is empty\n";
        return EXIT_OK;
    }
    out << "Entry  " << padded("UID", MAX_UID_DIGITS) << "  PIN\n";
    for (const auto& row : rows) {
        std::string index = std::to_string(row.index);
        // The index is right-aligned under the five letters of "Entry": 7 gets four spaces and 255
        // gets two. It has at most three digits, so the subtraction cannot wrap.
        out << std::string(5 - index.size(), ' ') << index << "  "
            << padded(row.error ? "-" : row.uid, MAX_UID_DIGITS) << "  "
            << (row.error ? "-" : shown_pin(row.pin, options.show_pins)) << "\n";
    }
    return EXIT_OK;
}

// The whole file is read and checked before the handle is connected. The lines are then applied to
// a copy of what the handle holds, and only session.write at the end sends anything.
int run_users_import(const Options& options, const std::string& csv, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    const std::string name = input_name(csv);
    auto content = read_input(csv, USERS_CSV_LIMIT);
    if (!content) return session.fail(content.error());
    // The limit is 1048576 bytes, and a file of exactly that size still passes.
    if (content->size() > USERS_CSV_LIMIT) return session.fail(name + " is too large for a users list");
    auto decoded = decode_text(std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
    if (!decoded) return session.fail(name + " is not a text file (a users list is CSV text); nothing was changed");
    // The encoding is worth telling because it also decides which separators the parser accepts
    // below.
    if (decoded->encoding != TextEncoding::Utf8)
        err << "kp2ctl: " << name << ": read as " << encoding_name(decoded->encoding) << " text\n";

    // Used for bad lines in the file and for lines that do not fit what the handle holds. Both
    // come before session.write, so "nothing was changed" is true in either case.
    auto report = [&](const std::vector<LineError>& errors) {
        json lines = json::array();
        for (const auto& e : errors) {
            err << "kp2ctl: " << name << ":" << e.line << ": " << e.message << "\n";
            lines.push_back({{"file", name}, {"line", e.line}, {"message", e.message}});
        }
        session.failure_detail("line_errors", std::move(lines));
        return session.fail(std::to_string(errors.size()) + (errors.size() == 1 ? " bad line" : " bad lines") +
                            " in " + name + "; nothing was changed");
    };
    auto lines = parse_users_csv(decoded->text, csv_separators(decoded->encoding));
    if (!lines) return report(lines.error());
    if (lines->empty()) return session.fail(name + " holds no users; nothing was changed");

    if (!session.connect()) return EXIT_FAILED;
    auto held = session.read_area();
    if (!held) return session.status();
    // held must stay as it was read, because session.write gets both the old and the new contents.
    // apply_user_lines changes wanted only if every line can be applied.
    Bytes wanted = *held;
    auto written = apply_user_lines(wanted, std::move(*lines), options.allow_duplicates);
    if (!written) return report(written.error());
    // The entries come back in the order of the lines, numbered from 1. They are sorted for the
    // message: lines for 7, 1 and 2 become 1, 2, 7 before the ranges are formed.
    std::vector<std::size_t> entries = *written;
    std::sort(entries.begin(), entries.end());
    return session.write(*held, wanted,
                         std::to_string(written->size()) + (written->size() == 1 ? " user" : " users") + " of " +
                             name + (entries.size() == 1 ? " (entry " : " (entries ") + core::entry_ranges(entries) +
                             ")");
}

}  // namespace kp2::cli
