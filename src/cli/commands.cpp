/*
 * Runs the kp2ctl commands and turns their results into text, JSON and an exit status. A typical
 * run makes a Session, checks its arguments and files, connects, transfers and answers, in that
 * order, so that bad input is refused before the handle is touched. Session owns the link, the
 * port in use and the failures told so far, and its destructor prints the JSON failure. Changes to
 * settings and users are built as a wanted configuration area beside the held one and go through
 * Session::write, which plans, asks for --yes, saves a backup and sends. Clock and custom text
 * have commands of their own.
 */
#include "cli/commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <ostream>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include "app/app.hpp"
#include "app/backups.hpp"
#include "app/operations.hpp"
#include "app/write_plan.hpp"
#include "cli/users_csv.hpp"
#include "data/users.hpp"
#include "data/journal.hpp"
#include "data/settings.hpp"
#include "device/commands.hpp"
#include "device/handle_link.hpp"
#include "device/transfer.hpp"

namespace kp2::cli {

namespace {

using nlohmann::json;

// A users CSV file is a few kilobytes; anything far larger is not one.
constexpr std::size_t USERS_CSV_LIMIT = 1 << 20;
// The same six stars for a PIN of whatever length, so a listing does not give the length away.
constexpr const char* MASKED_PIN = "******";
constexpr std::size_t BAR_WIDTH = 30;

// Texts from the handle and file names may hold bytes that are not UTF-8. The replace handler puts
// a substitute character there; the default would throw, and from Session's destructor that would
// end the program.
std::string dump(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

// Width of a UTF-8 text on a terminal, one column per character.
std::size_t columns(std::string_view text) {
    // Counts the bytes that start a character and skips continuation bytes, whose top bits are 10.
    // The Cyrillic "Ж" is D0 96: D0 is counted, 96 masked with C0 gives 80 and is not, so the
    // letter takes one column.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Fills with spaces on the right up to `width` columns, not bytes, so that Cyrillic captions line
// up with Latin ones. A text that is already wider comes back whole.
std::string padded(std::string_view text, std::size_t width) {
    std::string out(text);
    for (std::size_t n = columns(text); n < width; ++n) out += ' ';
    return out;
}

// An empty PIN stays empty even when PINs are hidden, so the table still shows which users have
// none.
std::string shown_pin(const std::string& pin, bool show) { return show || pin.empty() ? pin : MASKED_PIN; }

// A PIN in JSON: null when there is none, {"set": true} unless PINs are shown.
json pin_json(const std::string& pin, bool show) {
    // Tested before `show`, so a missing PIN is null in both modes and cannot be taken for a
    // hidden one.
    if (pin.empty()) return nullptr;
    if (show) return pin;
    return json{{"set", true}};
}

// A text that was not given and one that is empty both become null.
json text_json(const std::optional<std::string>& text) { return text && !text->empty() ? json(*text) : json(nullptr); }

// A failure in JSON: every key present, null where it does not apply.
json failure_json(const std::string& message, int exit) {
    // The plan and backup fields start as null here; Session's destructor lays the details of the
    // failure over them.
    return json{{"error", message},     {"exit", exit},         {"line_errors", nullptr}, {"plan", nullptr},
                {"plan_details", nullptr}, {"needs_yes", nullptr}, {"backup", nullptr},      {"sent", nullptr},
                {"planned", nullptr}};
}

// `list` is the setting's position, from 0 to 3. A code past the end of its list has no text: with
// three options, code 3 gives {"code": 3, "text": null}.
json setting_code_json(std::size_t list, std::uint8_t code) {
    const SettingOptions options = setting_options();
    return json{{"code", code},
                {"text", code < options.lists[list].size() ? json(options.lists[list][code]) : json(nullptr)}};
}

// What a plan changes, as fields: the writes, each setting with its codes
// before and after, and the entry numbers added, changed and erased.
json plan_json(const app::WritePlan& plan) {
    json settings = json::array();
    const SettingOptions options = setting_options();
    for (const app::SettingChange& change : plan.settings) {
        // `change.byte` is used at once as the index into the names, the captions and the option
        // lists, so the three must keep the same order. A change of the administrator PIN is told
        // by its own flag below.
        settings.push_back({{"name", SETTING_NAMES[change.byte]},
                            {"caption", options.captions[change.byte]},
                            {"before", setting_code_json(change.byte, change.before)},
                            {"after", setting_code_json(change.byte, change.after)}});
    }
    // "writes" is what would be sent and "differing" how many of those change something. The two
    // part ways under --all, where the whole list is sent.
    return json{{"writes", plan.writes.size()},
                {"list_size", plan.list_size},
                {"differing", plan.differing},
                {"settings", settings},
                {"admin_pin_changed", plan.admin_pin_changed},
                {"reserved_changed", plan.reserved_changed},
                {"entries_added", plan.users_added},
                {"entries_changed", plan.users_changed},
                {"entries_erased", plan.users_erased},
                {"entries_not_decoding", plan.undecodable}};
}

// One run of the program against the handle: the link with its log, the
// port in use, and the ways a failure is told. With --json a failure also
// leaves {"error": ..., "exit": N} on standard output when the run ends.
class Session {
public:
    // The link gets `err` for its diagnostics under --verbose and a stream that drops them
    // otherwise. `null_log_` is declared before `link_`, so it already exists when the link takes
    // a reference to it; swapping the two members would break that.
    Session(const Options& options, std::ostream& out, std::ostream& err)
        : options(options),
          out(out),
          err(err),
          link_(options.verbose ? err : null_log_, [ports = options.ports]() -> PortList {
              // Ports named with --port stand in for the system's own list.
              if (!ports.empty()) return ports;
              return system_ports();
          }) {}

    // Prints the JSON failure once, after the last message is known. Failures "a" and "b" become
    // "a; b", and the exit value is that of the last one. A run without a failure prints nothing
    // here.
    ~Session() {
        if (!options.json || errors_.empty()) return;
        std::string message;
        for (const auto& e : errors_) message += (message.empty() ? "" : "; ") + e;
        json j = failure_json(message, status_);
        // The member is null until a detail is set, so this tells whether there is anything to lay
        // over the nulls of failure_json.
        if (error_details_.is_object()) {
            for (const auto& [key, value] : error_details_.items()) j[key] = value;
        }
        out << dump(j) << "\n";
    }

    // Returns the status it records, so a run can end with `return session.fail(...)`. usage()
    // differs in the status alone.
    int fail(const std::string& message) { return told(message, EXIT_FAILED); }
    int usage(const std::string& message) { return told(message, EXIT_USAGE); }

    // After a stop request: 128 + the signal, as a shell reports it.
    int interrupted(const std::string& message) {
        // Falls back to 2, the number of SIGINT, when no signal is known. Ctrl-C thus gives 128 +
        // 2 = 130, and signal 15 would give 143.
        const int signal_number = options.stop_signal ? options.stop_signal() : 0;
        return told("interrupted; " + message, 128 + (signal_number ? signal_number : 2));
    }
    bool stop_requested() const { return options.stop.stop_requested(); }

    // The exit status of the last failure.
    int status() const { return status_; }

    // Fields the JSON failure carries besides its message.
    void failure_detail(const std::string& key, json value) {
        if (!error_details_.is_object()) error_details_ = json::object();
        error_details_[key] = std::move(value);
    }

    // The answer, as JSON.
    void answer(const json& j) { out << dump(j) << "\n"; }

    HandleLink& link() { return link_; }
    const std::string& port() const { return port_; }

    // Opens the given ports in turn (or scans every serial port) until the
    // handle answers a ping there. On failure every cause has been told.
    bool connect() {
        // Without --port the list is fetched before the scan, so a list that cannot be read and a
        // computer without ports each get their own message and are not reported as a silent
        // handle.
        if (options.ports.empty()) {
            PortList listed = list_ports(link_);
            if (!listed) {
                fail("the system could not list its serial ports; name the handle's port with --port");
                return false;
            }
            if (listed->empty()) {
                fail("no serial ports found on this computer; is the handle plugged in?");
                return false;
            }
            if (auto found = find_handle(link_)) {
                port_ = *found;
                return true;
            }
            // With a single port there is nothing else to try, so the message names it and asks
            // about the plug. With several it gives their number and points to the command that
            // lists them.
            if (listed->size() == 1)
                fail("handle not answering on " + listed->front() +
                     ", the only serial port; is it plugged in and powered? --port names another port");
            else
                fail("handle not answering on any of the " + std::to_string(listed->size()) +
                     " serial ports; 'kp2ctl ports' shows them, --port names one");
            return false;
        }
        // Causes are gathered and told only after every named port has failed. If the second port
        // answers, the failure of the first leaves no message and no JSON error behind.
        std::vector<LinkFailure> causes;
        for (const auto& name : options.ports) {
            if (auto opened = set_port(link_, name); !opened) {
                causes.push_back(opened.error());
                continue;
            }
            auto reply = ping(link_);
            // An empty reply counts as no answer, just as a failed ping does, and the next port is
            // tried.
            if (reply && !reply->empty()) {
                port_ = name;
                return true;
            }
            // A ping that came back empty has no error of its own, so one is made for it. Either
            // way the port's name is attached, which keeps the messages apart when several ports
            // were given.
            causes.push_back(reply ? on_port(link_failure(FailureCause::NotAnswering), name)
                                   : on_port(reply.error(), name));
        }
        for (const auto& cause : causes) fail(failure_text(cause));
        return false;
    }

    // Tells why a transfer failed, as the link diagnoses it: the handle gone,
    // the handle outside programming mode (it answers a ping but not memory
    // commands), the line lost, or the transfer's own failure, such as a
    // write that the read-back did not confirm.
    int transfer_failed(const std::string& what, const LinkFailure& failure) {
        return fail(what + " failed: " + failure_text(diagnose_failure(link_, failure)));
    }

    // The whole memory, journal included.
    std::optional<MemoryImage> read_image() {
        // Passes the stop token down, so Ctrl-C can end a long read. A stopped read comes back as
        // a failure like the others and is sorted out below.
        auto image = read_memory(link_, progress("Reading the handle's memory"), options.stop);
        // The bar has to be finished or wiped before a message is printed, or the message would
        // land on the bar's line.
        end_progress(image.has_value());
        if (!image) {
            // The stop request is asked first: a read that the user ended should be told as
            // interrupted, with its own exit status, and not be diagnosed as a fault of the line.
            if (stop_requested()) interrupted("nothing was written to the handle");
            else transfer_failed("reading the handle's memory", image.error());
            return std::nullopt;
        }
        // Refuses a short image here, so callers can count on the full configuration area being
        // present.
        if (image->size() < CONFIG_AREA_SIZE) {
            fail("reading the handle's memory failed: only " + std::to_string(image->size()) + " bytes came");
            return std::nullopt;
        }
        // The image sits inside the result object, so without the move the whole memory would be
        // copied.
        return std::move(*image);
    }

    // The configuration area alone (settings and users): all that settings,
    // users and every write need.
    std::optional<Bytes> read_area() {
        auto area = read_config_area(link_, progress("Reading the handle's configuration"), options.stop);
        // As in read_image, the bar is ended before the outcome is told.
        end_progress(area.has_value());
        if (!area) {
            if (stop_requested()) interrupted("nothing was written to the handle");
            else transfer_failed("reading the handle's configuration", area.error());
            return std::nullopt;
        }
        return std::move(*area);
    }

    // Brings `wanted` (a configuration area) to a handle that holds `held`:
    // the plan, a refusal where it would lose data (unless --yes), a backup,
    // then only the changed writes, read back. `what` names what is written,
    // for the messages.
    int write(const Bytes& held, const Bytes& wanted, const std::string& what) {
        const auto held_area = std::span<const std::uint8_t, CONFIG_AREA_SIZE>(held.data(), CONFIG_AREA_SIZE);
        const auto wanted_area = std::span<const std::uint8_t, CONFIG_AREA_SIZE>(wanted.data(), CONFIG_AREA_SIZE);
        // With --all the plan lists every write of the area, not just those whose bytes differ.
        const app::WritePlan plan = app::plan_write(held_area, wanted_area, options.all);
        const auto summary = app::plan_summary(plan, app::Language::English);
        const auto reasons = app::question_reasons(plan, app::Language::English);
        // One answer is prepared for the nothing-to-do, dry-run and written cases. "written" stays
        // 0 and "backup" null until those steps have really happened.
        json result{{"port", port_},         {"what", what},       {"written", 0},
                    {"plan", summary},        {"plan_details", plan_json(plan)},
                    {"needs_yes", reasons},   {"backup", nullptr},  {"dry_run", options.dry_run}};
        // Returns before the backup is made, so restoring the same file a second time leaves no
        // needless copy in the backup folder.
        if (plan.empty()) {
            if (options.json) answer(result);
            else out << "nothing to write: the handle on " << port_ << " already holds " << what << "\n";
            return EXIT_OK;
        }
        // Comes before the test for --yes: a dry run lists the reasons that would call for --yes
        // but is not refused for them, and makes no backup.
        if (options.dry_run) {
            if (options.json) {
                answer(result);
                return EXIT_OK;
            }
            out << "Plan for the handle on " << port_ << " (dry run, nothing written): " << what << "\n";
            for (const auto& line : summary) out << "  " << line << "\n";
            for (const auto& reason : reasons) out << "  needs --yes: " << reason << "\n";
            return EXIT_OK;
        }
        // The plan goes to standard error because this is a refusal. The same facts are put into
        // `error_details_`, from where the destructor adds them to the JSON failure.
        if (!reasons.empty() && !options.yes) {
            error_details_ = json{{"plan", summary}, {"plan_details", plan_json(plan)}, {"needs_yes", reasons}};
            err << "Plan for the handle on " << port_ << ":\n";
            for (const auto& line : summary) err << "  " << line << "\n";
            std::string why;
            for (const auto& reason : reasons) why += (why.empty() ? "" : "; ") + reason;
            return fail("not written: this write " + why +
                        ". Run it again with --yes to write it, or with --dry-run to see the plan");
        }
        // Plain lines are held back under --json, so that standard output carries a single JSON
        // document.
        if (!options.json) {
            out << "Writing to the handle on " << port_ << ":\n";
            for (const auto& line : summary) out << "  " << line << "\n";
        }

        // The handle's custom text names the backup.
        const auto label = get_text(link_);
        // The backup has to be on disk before the first write is sent, since after that the old
        // content may no longer be readable from the handle. If it cannot be saved, the run ends
        // with nothing written.
        auto backup = app::save_backup(options.backup_folder, held, label, std::chrono::system_clock::now());
        if (!backup) return fail("the backup could not be saved, so nothing was written: " + backup.error());
        // Flushed at once, so the backup's name is on the screen before the transfer starts, even
        // if the transfer is then cut short.
        if (!options.json) out << "Backup of what the handle held: " << *backup << "\n" << std::flush;
        result["backup"] = *backup;

        // Sends the planned writes, taking their bytes from the wanted area and reading them back.
        // The stop token is passed on, so an interruption can leave the handle partly written,
        // which the branch below deals with.
        auto written = write_checked(link_, wanted_area, plan.writes, progress("Writing to the handle"), options.stop);
        end_progress(written.has_value());
        if (!written) {
            const WriteFailure& failure = written.error();
            const std::string partial =
                app::partial_write_text(app::PartialWrite{failure, held, wanted}, *backup, app::Language::English);
            // "answered" is null instead of a count when `unanswered_writes` is set. "sent" and
            // "planned" are given in either case, so a script can see how far the write came.
            error_details_ = json{{"plan", summary},
                                  {"plan_details", plan_json(plan)},
                                  {"needs_yes", reasons},
                                  {"backup", *backup},
                                  {"sent", failure.sent},
                                  {"planned", failure.planned},
                                  {"answered", failure.unanswered_writes ? json(nullptr) : json(failure.answered)}};
            // An interruption is told as one message with the signal's status. Otherwise two
            // failures are told, first the cause and then the state the handle was left in; in
            // JSON they are joined, and the second sets the exit status.
            if (stop_requested()) return interrupted(partial);
            transfer_failed("writing to the handle", failure.error);
            return fail(partial);
        }
        // Set only after the read-back has succeeded, so a number above 0 here stands for
        // confirmed writes.
        result["written"] = plan.writes.size();
        if (options.json) {
            answer(result);
            return EXIT_OK;
        }
        const bool one = plan.writes.size() == 1;
        // If 40 writes went out and 3 of them differed, the sentence reads "Wrote all 40 writes"
        // with "3 of them changed what it held".
        if (options.all) {
            // The whole list went out: say how much of it changed anything.
            out << "Wrote all " << plan.writes.size() << " writes of the list to the handle on " << port_ << " ("
                << (plan.differing == 0 ? std::string("none") : std::to_string(plan.differing) + " of them")
                << " changed what it held) and read them back: " << what << "\n";
            return EXIT_OK;
        }
        out << "Wrote " << plan.writes.size() << (one ? " change" : " changes") << " to the handle on " << port_
            << " and read " << (one ? "it" : "them") << " back: " << what << "\n";
        return EXIT_OK;
    }

    // A reference, not a copy, so the Options object must outlive the Session. The three
    // references are public because check_target and save read them directly.
    const Options& options;
    std::ostream& out;
    std::ostream& err;

private:
    // The one place where a failure is recorded. The message goes to standard error at once and is
    // also kept for the JSON text, and the status replaces that of an earlier failure.
    int told(const std::string& message, int status) {
        err << "kp2ctl: " << message << "\n";
        errors_.push_back(message);
        status_ = status;
        return status_;
    }

    TransferProgress progress(std::string label) {
        // An empty callback when progress is switched off; `bar_drawn_` then stays 0 and
        // end_progress has nothing to do.
        if (!options.progress) return {};
        // The closure captures `this` and writes the bar's state into the Session, so it must not
        // be kept longer than the Session lives.
        return [this, label = std::move(label)](std::size_t done, std::size_t total) {
            // Without a total there is no share to draw, and the divisions below would divide by
            // zero.
            if (total == 0) return;
            // With 50 of 100 done this gives 50 * 30 / 100 = 15 marks. The min matters if `done`
            // ever passes `total`: the unsigned difference BAR_WIDTH - filled would otherwise wrap
            // to a huge length.
            const std::size_t filled = std::min(BAR_WIDTH, done * BAR_WIDTH / total);
            err << "\r" << label << " [" << std::string(filled, '#') << std::string(BAR_WIDTH - filled, ' ')
                << "] " << std::min<std::size_t>(100, done * 100 / total) << "%" << std::flush;
            // The 8 covers what surrounds the bar: " [" and "] " are two columns each, and "100%"
            // is four. end_progress uses the sum to wipe the line.
            bar_drawn_ = columns(label) + BAR_WIDTH + 8;
            bar_label_ = label;
        };
    }

    // A bar that ended well is drawn full and kept on its line; otherwise
    // it is wiped for the message that follows.
    void end_progress(bool complete) {
        // Zero means no bar is on the line, either because progress is off or because the transfer
        // ended before its first report.
        if (!bar_drawn_) return;
        if (complete) {
            err << "\r" << bar_label_ << " [" << std::string(BAR_WIDTH, '#') << "] 100%\n" << std::flush;
        } else {
            // Overwrites the line with as many spaces as were drawn and goes back to its start, so
            // no rest of the bar shows behind a shorter message.
            err << "\r" << std::string(bar_drawn_, ' ') << "\r" << std::flush;
        }
        bar_drawn_ = 0;
    }

    std::ostream null_log_{nullptr};  // a stream without a buffer swallows every line
    HandleLink link_;
    std::string port_;
    // Columns taken by the bar now on the line; 0 when there is none.
    std::size_t bar_drawn_ = 0;
    std::string bar_label_;
    // Starts as a failure, so a run that returns status() without having told anything does not
    // report success.
    int status_ = EXIT_FAILED;
    std::vector<std::string> errors_;
    // Null until a failure has more to say than its message.
    json error_details_;
};

// "-" as a file: standard output for an answer, standard input for what is
// written to the handle.
constexpr const char* STANDARD_STREAM = "-";
bool is_standard_output(const std::string& path) { return path == STANDARD_STREAM; }

// Gives the name used in messages, since "-" alone would read oddly in a sentence.
std::string input_name(const std::string& path) { return path == STANDARD_STREAM ? "standard input" : path; }

bool stdin_is_terminal() {
#ifdef _WIN32
    return _isatty(_fileno(stdin)) != 0;
#else
    return ::isatty(STDIN_FILENO) != 0;
#endif
}

// A file of at most `limit` bytes (one more is read to tell a longer one), or
// standard input for "-". A terminal is refused: nothing would end the input.
Expected<Bytes> read_input(const std::string& path, std::size_t limit) {
    // A named file is read by the shared reader; the rest of the function is about standard input.
    if (path != STANDARD_STREAM) return app::read_file_limited(path, limit);
    if (stdin_is_terminal()) {
        return unexpected(std::string("standard input is a terminal: give the file's name, or send it through a "
                                      "pipe or '<'"));
    }
#ifdef _WIN32
    // In text mode Windows would turn CR LF into LF and take a Ctrl-Z byte as the end, which would
    // change or shorten a binary image.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    Bytes bytes;
    char buffer[4096];
    // Runs until one byte more than `limit` is held. With a limit of 16 the first request is for
    // 17 bytes: if 17 arrive, the loop ends, and the caller sees from the size that the input was
    // too long.
    while (bytes.size() <= limit) {
        const std::size_t want = std::min(sizeof buffer, limit + 1 - bytes.size());
        const std::size_t got = std::fread(buffer, 1, want, stdin);
        bytes.insert(bytes.end(), buffer, buffer + got);
        // fread waits for the full amount, so fewer bytes mean the end of the input or an error.
        // The ferror test after the loop tells the two apart.
        if (got < want) break;
    }
    if (std::ferror(stdin)) return unexpected(std::string("cannot read standard input"));
    return bytes;
}

// A save target is checked before the handle is touched.
bool check_target(Session& session, const std::string& path) {
    // Standard output needs no file check, but it can carry just one thing: the file's bytes or
    // the JSON answer. Asking for both is a usage error.
    if (is_standard_output(path)) {
        if (session.options.json) {
            session.usage("--json and the file '-' would both answer on standard output");
            return false;
        }
        return true;
    }
    // Finds a bad target before a long read from the handle, not after it.
    if (auto ok = app::check_save_target(path); !ok) {
        session.fail(ok.error() + "; the handle was not touched");
        return false;
    }
    return true;
}

// Saves a file (or writes it to standard output for "-"), then tells it:
// `said` goes to standard output, or to standard error when the file went there.
bool save(Session& session, const std::string& path, std::span<const std::uint8_t> content, app::FileAccess access,
          const std::string& said, json answer) {
    // The content goes out as it is, and the sentence about it goes to standard error so the two
    // do not mix. `answer` is not used here, because check_target has already refused "-" together
    // with --json.
    if (is_standard_output(path)) {
        session.out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        session.out.flush();
        session.err << said << "\n";
        return true;
    }
    if (auto saved = app::save_file_atomic(path, content, access); !saved) {
        session.fail("saving failed: " + saved.error() + "; an existing file was left as it was");
        return false;
    }
    if (session.options.json) {
        // Callers leave "file" out of their answer; it is added here for all of them.
        answer["file"] = path;
        session.answer(answer);
    } else {
        session.out << said << "\n";
    }
    return true;
}

// Lets text such as CSV use the byte version above. It views the same characters as bytes and
// makes no copy.
bool save(Session& session, const std::string& path, std::string_view content, app::FileAccess access,
          const std::string& said, json answer) {
    return save(session, path,
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
                access, said, std::move(answer));
}

struct SettingView {
    std::string name;     // for 'settings set'
    std::string key;      // in JSON
    std::string caption;
    std::uint8_t code = 0;
    std::optional<std::string> text;  // nothing: the code is in no position of its list
};

std::vector<SettingView> setting_views(const MemoryImage& image) {
    const SettingOptions options = setting_options();
    // These names stand in the order of the settings bytes, as SETTING_NAMES and the option lists
    // do. One index picks from all of them, so a change of order has to be made in each.
    static const char* const KEYS[] = {"operating_mode", "keypad_format", "reader_format", "access_mode"};
    std::vector<SettingView> views;
    // Covers the four settings that are one code each. The fifth name, the administrator PIN,
    // spans several bytes and is read by admin_pin.
    for (std::size_t i = 0; i < 4; ++i) {
        SettingView view;
        view.name = SETTING_NAMES[i];
        view.key = KEYS[i];
        view.caption = options.captions[i];
        view.code = image[i];
        // A code beyond the list leaves the text unset, and the callers decide how to show it.
        if (view.code < options.lists[i].size()) view.text = options.lists[i][view.code];
        views.push_back(std::move(view));
    }
    return views;
}

// The administrator PIN as digits, or nothing when it is erased or holds no
// digits.
std::optional<std::string> admin_pin(const MemoryImage& image) {
    std::string pin;
    for (std::size_t i = HandleSettings::ADMIN_PIN_OFFSET; i < SETTINGS_SIZE; ++i) {
        // Each byte holds one digit as a number from 0 to 9, not as a character. The bytes 1 2 3 4
        // 5 6 give "123456"; a single byte above 9 makes the whole PIN count as not set.
        if (image[i] > 9) return std::nullopt;
        pin += static_cast<char>('0' + image[i]);
    }
    return pin;
}

}  // namespace

// Gives code outside this file the same JSON shape for a failure that Session prints.
std::string failure_json_text(const std::string& message, int exit) { return dump(failure_json(message, exit)); }

// Does not use connect, which stops at the first port that answers; here each port is tried and
// gets its own row. A port that fails to open is part of the answer, and the run still ends with
// EXIT_OK.
int run_ports(const Options& options, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    PortList ports = list_ports(session.link());
    if (!ports) return session.fail("the system could not list its serial ports");
    if (ports->empty()) {
        if (options.json) out << "[]\n";
        else err << "kp2ctl: no serial ports found on this computer\n";
        return EXIT_OK;
    }
    json list = json::array();
    std::size_t width = 0;
    // The widths are measured in a first pass, because the rows are printed one by one while the
    // ports are being tried.
    for (const auto& name : *ports) width = std::max(width, columns(name));
    for (const auto& name : *ports) {
        json entry{{"port", name}, {"handle", false}, {"error", nullptr}};
        std::string status;
        if (auto opened = set_port(session.link(), name); !opened) {
            status = failure_text(opened.error());
            entry["error"] = status;
        } else {
            auto reply = ping(session.link());
            // A silent port gets the status "no answer", while "error" stays null; that field is
            // for ports that could not be opened.
            const bool answers = reply && !reply->empty();
            entry["handle"] = answers;
            status = answers ? "handle answers" : "no answer";
        }
        // Each row is flushed as soon as its port has been tried, so the list grows visibly while
        // later ports are still waiting for an answer.
        if (options.json) list.push_back(std::move(entry));
        else out << padded(name, width) << "  " << status << "\n" << std::flush;
    }
    if (options.json) session.answer(list);
    return EXIT_OK;
}

int run_info(const Options& options, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    if (!session.connect()) return EXIT_FAILED;
    const auto info = get_info_text(session.link());
    const auto text = get_text(session.link());
    // The custom text is required, but the information text is not: if that is missing, it is
    // shown as empty, or as null in JSON.
    if (!text) return session.fail("the handle on " + session.port() + " did not give its custom text");
    if (options.json) {
        session.answer({{"port", session.port()}, {"info", text_json(info)}, {"text", text_json(text)}});
    } else {
        out << "Port:        " << session.port() << "\n"
            << "Information: " << info.value_or("") << "\n"
            << "Custom text: " << text.value_or("") << "\n";
    }
    return EXIT_OK;
}

// Reads the full memory, so the saved file holds the journal as well as the configuration area.
int run_backup(const Options& options, const std::string& file, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    // The message of a refusal has been told by check_target, so just the status is passed on.
    if (!check_target(session, file)) return session.status();
    if (!session.connect()) return EXIT_FAILED;
    auto image = session.read_image();
    if (!image) return session.status();
    const std::string said = "Saved " + std::to_string(image->size()) + " bytes of the handle's memory to " +
                             (is_standard_output(file) ? "standard output" : file);
    // The image includes users and the administrator PIN, hence Private. The byte count goes into
    // the JSON answer so a script can check what it got.
    if (!save(session, file, std::span<const std::uint8_t>(*image), app::FileAccess::Private, said,
              {{"port", session.port()}, {"bytes", image->size()}}))
        return EXIT_FAILED;
    return EXIT_OK;
}

namespace {

// A file to write to the handle, read and checked before the handle is
// touched: what kind it is by its size, and whether its bytes look like the
// handle's data (unless --force).
struct WriteFile {
    // The input as it was read; run_restore and run_verify hand it to apply_file unchanged.
    Bytes content;
    app::FileKind kind = app::FileKind::Image;
};

// A users list in CSV, given to restore or verify by mistake: text that
// reads as users, or whose first line names the users columns.
bool looks_like_users_csv(const Bytes& content) {
    const std::string text(content.begin(), content.end());
    // Rules out binary data before the CSV parser sees it.
    if (!is_text(text)) return false;
    // One user found is enough. A text that parses but holds none is judged by its first line
    // instead.
    if (auto lines = parse_users_csv(text); lines && !lines->empty()) return true;
    std::string first = text.substr(0, text.find('\n'));
    std::transform(first.begin(), first.end(), first.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The three words may stand in any order and with any separator, so a header is recognised
    // even when the rows below it could not be parsed.
    return first.find("index") != std::string::npos && first.find("uid") != std::string::npos &&
           first.find("pin") != std::string::npos;
}

// Returns the content with its kind, or nothing after telling why. The size is judged before the
// content, because check_file_content needs to know the kind.
std::optional<WriteFile> read_write_file(Session& session, const std::string& file, bool check) {
    auto content = read_input(file, MEMORY_SIZE);
    if (!content) {
        session.fail(content.error());
        return std::nullopt;
    }
    const std::string name = input_name(file);
    // The suggested command repeats `file` as it was given, so "-" stays "-" there while the
    // sentence speaks of standard input.
    const std::string csv_hint = name + " is CSV text, not the handle's data: a users list is written with "
                                        "'kp2ctl users import " + file + "'";
    auto kind = app::file_kind(content->size());
    if (!kind) {
        // A users list is the likeliest mix-up, so it is looked for before the message about the
        // size.
        if (looks_like_users_csv(*content)) {
            session.fail(csv_hint);
            return std::nullopt;
        }
        // Input past the limit was read one byte over it: say how long a
        // file is; of standard input only that it is longer.
        if (file == STANDARD_STREAM) {
            // An input that reached one byte past the limit has an unknown length. For a shorter
            // one, say 100 bytes, the error of file_kind can state the true size.
            session.fail(content->size() > MEMORY_SIZE
                             ? name + " holds more than " + std::to_string(MEMORY_SIZE) +
                                   " bytes: neither a memory image, a users file nor a settings file"
                             : name + " is " + kind.error());
            return std::nullopt;
        }
        std::error_code error;
        // A named file can be measured in full, which the bytes read cannot show once the limit
        // was passed. The error code keeps file_size from throwing.
        const auto size = std::filesystem::file_size(app::path_from_utf8(file), error);
        session.fail(file + " is " +
                     (error ? kind.error() : app::file_kind(static_cast<std::size_t>(size)).error()));
        return std::nullopt;
    }
    if (check) {
        if (auto looks = app::check_file_content(*content, *kind); !looks) {
            // Reached when the size fits a kind but the content does not. A CSV list of just such
            // a length still gets its own hint here.
            if (looks_like_users_csv(*content)) session.fail(csv_hint);
            else
                session.fail(name + " is " + app::content_problem_text(looks.error(), app::Language::English) +
                             "; --force writes it anyway");
            return std::nullopt;
        }
    }
    return WriteFile{std::move(*content), *kind};
}

const char* kind_text(app::FileKind kind) {
    switch (kind) {
    case app::FileKind::Image: return "the settings and users";
    case app::FileKind::Users: return "the users";
    case app::FileKind::Settings: return "the settings";
    }
    return "";
}

}  // namespace

// The file is settled before the port is opened, so a wrong name or a wrong file leaves the handle
// alone.
int run_restore(const Options& options, const std::string& file, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    // --force turns off the check of the content, not the check of the size.
    auto source = read_write_file(session, file, !options.force);
    if (!source) return EXIT_FAILED;
    if (!session.connect()) return EXIT_FAILED;
    auto held = session.read_area();
    if (!held) return session.status();
    // Starts from what the handle holds and replaces the part the file carries, so a settings file
    // leaves the users as they are and a users file the settings.
    const Bytes wanted = app::apply_file(std::span<const std::uint8_t, CONFIG_AREA_SIZE>(held->data(), CONFIG_AREA_SIZE),
                                         source->content, source->kind);
    return session.write(*held, wanted, std::string(kind_text(source->kind)) + " of " + input_name(file));
}

int run_verify(const Options& options, const std::string& file, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    // Checks the size alone: comparing changes nothing on the handle, so odd content is no reason
    // to refuse.
    auto source = read_write_file(session, file, false);
    if (!source) return EXIT_FAILED;
    if (!session.connect()) return EXIT_FAILED;
    auto held = session.read_area();
    if (!held) return session.status();
    const auto held_area = std::span<const std::uint8_t, CONFIG_AREA_SIZE>(held->data(), CONFIG_AREA_SIZE);
    const Bytes wanted = app::apply_file(held_area, source->content, source->kind);
    const app::WritePlan plan =
        app::plan_write(held_area, std::span<const std::uint8_t, CONFIG_AREA_SIZE>(wanted.data(), CONFIG_AREA_SIZE));
    std::vector<std::string> changes;
    // The plan's own wording is reused, so verify describes a difference in the words a restore
    // would use.
    if (!plan.empty()) changes = app::plan_summary(plan, app::Language::English);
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
    // A difference and a failed run share this status. With --json the "equal" field is there only
    // when the comparison was made.
    return plan.empty() ? EXIT_OK : EXIT_FAILED;
}

int run_backups(const Options& options, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    auto backups = app::list_backups(options.backup_folder);
    if (!backups) return session.fail(backups.error());
    // The JSON branch stands before the test for no backups, so a script gets [] and need not
    // handle a missing answer.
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
    // Measured in columns, since labels come from the handles' custom texts and may be Cyrillic.
    std::size_t width = columns("Custom text");
    for (const auto& b : *backups) width = std::max(width, columns(b.label));
    out << padded("Time", 19) << "  " << padded("Custom text", width) << "  File\n";
    for (const auto& b : *backups) out << b.time << "  " << padded(b.label, width) << "  " << b.path << "\n";
    return EXIT_OK;
}

int run_journal(const Options& options, const std::optional<std::string>& csv, std::ostream& out,
                std::ostream& err) {
    Session session(options, out, err);
    if (csv && !check_target(session, *csv)) return session.status();
    if (!session.connect()) return EXIT_FAILED;
    auto image = session.read_image();
    if (!image) return session.status();
    const auto rows = journal_rows(*image);
    if (csv) {
        const std::string said = "Saved " + std::to_string(rows.size()) + " journal records to " +
                                 (is_standard_output(*csv) ? "standard output" : *csv);
        // The journal is saved as Shared, unlike the image and the users list, which are Private.
        if (!save(session, *csv, app::journal_csv(*image), app::FileAccess::Shared, said,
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
        err << "kp2ctl: the journal is empty\n";
        return EXIT_OK;
    }
    // The heading and the rows use the same width of 22, so a change has to be made in both lines.
    out << padded("Timestamp", 22) << "  Event\n";
    for (const auto& row : rows) out << padded(row.timestamp, 22) << "  " << row.description << "\n";
    return EXIT_OK;
}

// Reads the configuration area alone, as the journal is not needed. Entries that do not decode are
// kept as rows with an error, so that each form of output can account for them.
int run_users(const Options& options, const std::optional<std::string>& csv, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    if (csv && !check_target(session, *csv)) return session.status();
    if (!session.connect()) return EXIT_FAILED;
    auto image = session.read_area();
    if (!image) return session.status();
    const auto rows = user_rows(*image);
    const auto undecodable = static_cast<std::size_t>(
        std::count_if(rows.begin(), rows.end(), [](const UserRow& r) { return r.error.has_value(); }));
    for (const auto& row : rows) {
        // Told on standard error whatever form the answer takes, so the warning does not get into
        // a CSV or JSON stream.
        if (row.error) err << "kp2ctl: entry " << row.index << " does not decode: " << *row.error << "\n";
    }
    if (csv) {
        // With 12 rows of which one does not decode, the sentence says 11 users "and 1 entry that
        // does not decode (as comment lines)".
        std::string said = "Saved " + std::to_string(rows.size() - undecodable) + " users";
        if (undecodable) {
            said += " and " + std::to_string(undecodable) +
                    (undecodable == 1 ? " entry that does not decode" : " entries that do not decode") +
                    " (as comment lines)";
        }
        said += " to " + (is_standard_output(*csv) ? std::string("standard output") : *csv);
        // users_csv_text is given no display option, so --show-pins has no bearing on the file.
        if (!save(session, *csv, users_csv_text(rows), app::FileAccess::Private, said,
                  {{"port", session.port()}, {"users", rows.size() - undecodable}, {"undecodable", undecodable}}))
            return EXIT_FAILED;
        return EXIT_OK;
    }
    if (options.json) {
        json list = json::array();
        for (const auto& row : rows) {
            if (row.error) {
                // Has the same four keys as a good entry, so a reader of the list can tell the two
                // apart by "error" alone.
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
    if (rows.empty()) {
        err << "kp2ctl: the user table is empty\n";
        return EXIT_OK;
    }
    out << "Entry  " << padded("UID", MAX_UID_DIGITS) << "  PIN\n";
    for (const auto& row : rows) {
        std::string index = std::to_string(row.index);
        // Sets the number flush right under the five letters of "Entry": 7 gets four spaces, 12
        // gets three. The subtraction is unsigned, so the number may have at most five digits.
        out << std::string(5 - index.size(), ' ') << index << "  "
            << padded(row.error ? "-" : row.uid, MAX_UID_DIGITS) << "  "
            << (row.error ? "-" : shown_pin(row.pin, options.show_pins)) << "\n";
    }
    return EXIT_OK;
}

// Goes from text to parsed lines to a changed copy of the handle's area. A bad line found at
// either stage ends the run before anything is written, so a list is taken whole or not at all.
int run_users_import(const Options& options, const std::string& csv, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    const std::string name = input_name(csv);
    auto content = read_input(csv, USERS_CSV_LIMIT);
    if (!content) return session.fail(content.error());
    // read_input stops one byte past the limit, so a larger size here means the text was cut and
    // must not be parsed.
    if (content->size() > USERS_CSV_LIMIT) return session.fail(name + " is too large for a users list");
    const std::string text(content->begin(), content->end());
    if (!is_text(text)) return session.fail(name + " is not a text file (a users list is CSV text); nothing was changed");

    // Serves both the parser's errors and those found when the lines meet the handle's table. It
    // prints each as name:line: message, keeps them as "line_errors" for the JSON failure and ends
    // with a count.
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
    auto lines = parse_users_csv(text);
    if (!lines) return report(lines.error());
    if (lines->empty()) return session.fail(name + " holds no users; nothing was changed");

    if (!session.connect()) return EXIT_FAILED;
    auto held = session.read_area();
    if (!held) return session.status();
    // Works on a copy: entries the list does not touch stay as they are, and `held` is still
    // needed for the comparison and the backup.
    Bytes wanted = *held;
    // Runs after the handle was read, because it needs the existing table. If it fails, the
    // half-changed copy is dropped and nothing has been sent.
    auto written = apply_user_lines(wanted, std::move(*lines), options.allow_duplicates);
    if (!written) return report(written.error());
    std::vector<std::size_t> entries = *written;
    // Sorted for entry_ranges, since the entries come back in an order this function does not rely
    // on. The copy leaves the result itself as it was.
    std::sort(entries.begin(), entries.end());
    return session.write(*held, wanted,
                         std::to_string(written->size()) + (written->size() == 1 ? " user" : " users") + " of " +
                             name + (entries.size() == 1 ? " (entry " : " (entries ") + app::entry_ranges(entries) +
                             ")");
}

int run_settings(const Options& options, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    if (!session.connect()) return EXIT_FAILED;
    auto image = session.read_area();
    if (!image) return session.status();
    const auto views = setting_views(*image);
    const auto pin = admin_pin(*image);
    const std::string pin_caption = "PIN Администратора";
    if (options.json) {
        json j = json::object();
        // Three cases: an erased byte becomes null, a known code carries its text, and a code
        // outside its list keeps the number with a null text.
        for (const auto& v : views) {
            // Erased memory: the setting was never set.
            j[v.key] = v.code == ERASED_BYTE ? json(nullptr)
                                             : json{{"caption", v.caption},
                                                    {"code", v.code},
                                                    {"text", v.text ? json(*v.text) : json(nullptr)}};
        }
        j["admin_pin"] = pin ? pin_json(*pin, options.show_pins) : json(nullptr);
        session.answer(j);
        return EXIT_OK;
    }
    // "PIN Администратора" is 18 columns but 32 bytes in UTF-8; a width counted in bytes would
    // leave a wide gap.
    std::size_t width = columns(pin_caption);
    for (const auto& v : views) width = std::max(width, columns(v.caption));
    for (const auto& v : views) {
        // Tells a setting that was never written from one holding a number that is no option, and
        // gives that number so it can be looked up.
        std::string shown = v.text ? *v.text
                                   : v.code == ERASED_BYTE ? "(not set)"
                                                           : "(code " + std::to_string(v.code) + ", not an option)";
        out << padded(v.name, 15) << "  " << padded(v.caption, width) << "  " << shown << "\n";
    }
    out << padded(SETTING_NAMES[4], 15) << "  " << padded(pin_caption, width) << "  "
        << (pin ? shown_pin(*pin, options.show_pins) : "(not set)") << "\n";
    return EXIT_OK;
}

// Turns the name and value into an offset and bytes without the handle, then lays those bytes over
// a copy of the held area. The change thus passes through the same plan, question, backup and
// read-back as a restore.
int run_settings_set(const Options& options, const std::string& name, const std::string& value, std::ostream& out,
                     std::ostream& err) {
    Session session(options, out, err);
    const SettingOptions lists = setting_options();
    const auto known = std::find(std::begin(SETTING_NAMES), std::end(SETTING_NAMES), name);
    if (known == std::end(SETTING_NAMES)) {
        std::string names;
        for (const char* n : SETTING_NAMES) names += std::string(" ") + n;
        return session.usage("unknown setting \"" + name + "\"; the settings are" + names);
    }
    // The position in the list of names decides what follows: 0 to 3 are settings with a list of
    // options, and the remaining one is the administrator PIN.
    const std::size_t which = static_cast<std::size_t>(known - std::begin(SETTING_NAMES));

    // The bytes to store, checked before the handle is touched.
    std::size_t offset = 0;
    Bytes bytes;
    std::string shown;
    if (which < 4) {
        const auto& list = lists.lists[which];
        std::optional<std::uint8_t> code;
        // The option's exact text is tried before its number, so an option that is itself written
        // as a digit means that option and not the position.
        if (std::find(list.begin(), list.end(), value) != list.end()) {
            code = option_code(lists, which, value);
        } else if (value.size() == 1 && value[0] >= '0' && static_cast<std::size_t>(value[0] - '0') < list.size()) {
            // One digit is taken as the position in the list: with four options "2" gives code 2,
            // while "4" fails the bound above and ends in the message listing the options.
            code = static_cast<std::uint8_t>(value[0] - '0');
        }
        if (!code) {
            std::string choices;
            for (std::size_t i = 0; i < list.size(); ++i) choices += "\n  " + std::to_string(i) + "  " + list[i];
            return session.usage("\"" + value + "\" is not an option of " + name + "; the options are:" + choices);
        }
        // Each of these settings is a single byte whose offset equals its position in the list of
        // names.
        offset = which;
        bytes = {*code};
        // The messages show the option's text even if a number was typed, so the user can see what
        // the number meant.
        shown = list[*code];
    } else {
        // The length and the digits are both tested here, so the conversion below works on exactly
        // the expected number of digits.
        if (value.size() != HandleSettings::ADMIN_PIN_SIZE ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return session.usage("the administrator PIN must be exactly 6 digits");
        }
        const auto digits = admin_pin_digits(normalize_admin_pin(value));
        offset = HandleSettings::ADMIN_PIN_OFFSET;
        bytes.assign(digits.begin(), digits.end());
        // This text goes into the messages and the JSON answer, so the PIN is masked there too
        // unless --show-pins is given.
        shown = options.show_pins ? value : MASKED_PIN;
    }

    if (!session.connect()) return EXIT_FAILED;
    auto held = session.read_area();
    if (!held) return session.status();
    Bytes wanted = *held;
    std::copy(bytes.begin(), bytes.end(), wanted.begin() + static_cast<std::ptrdiff_t>(offset));
    return session.write(*held, wanted, name + " " + shown);
}

// A time given by the user is checked before connecting and refused as a usage error. Without one,
// the computer's local time is sent.
int run_clock(const Options& options, const std::optional<std::string>& time, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    std::string text;
    if (time) {
        if (auto parsed = parse_clock_text(*time); !parsed) {
            return session.usage("cannot set the clock to \"" + *time + "\": " + clock_refusal_text(parsed.error()));
        }
        text = *time;
    }
    if (!session.connect()) return EXIT_FAILED;
    // Taken only after the connection is made; scanning the ports can take a while, and a time
    // read earlier would be late by that much.
    if (!time) text = app::format_local_time(std::chrono::system_clock::now(), app::CLOCK_TEXT_FORMAT);
    // Both sources pass through the same parser here, so set_clock gets the same kind of value
    // whether the text was typed or made from the system clock.
    const auto parsed = parse_clock_text(text);
    if (!parsed) return session.fail("cannot set the clock: " + clock_refusal_text(parsed.error()));
    const auto answered = set_clock(session.link(), *parsed);
    if (!answered) {
        // Covers a failed exchange. A handle that did not confirm is no failure: it is reported as
        // such below, and the run ends with EXIT_OK.
        return session.fail("setting the clock failed: " + failure_text(on_port(answered.error(), session.port())));
    }
    // A handle that keeps silent may have set it all the same; it did not say so.
    if (options.json) session.answer({{"port", session.port()}, {"clock", text}, {"confirmed", *answered}});
    else if (*answered) out << "Clock of the handle on " << session.port() << " set to " << text << "\n";
    else out << "Clock of the handle on " << session.port() << " sent " << text << "; the handle did not confirm it\n";
    return EXIT_OK;
}

// Prints the bare text without a label, so the output can be used directly in a script.
int run_text(const Options& options, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    if (!session.connect()) return EXIT_FAILED;
    const auto text = get_text(session.link());
    if (!text) return session.fail("the handle on " + session.port() + " did not give its custom text");
    if (options.json) session.answer({{"port", session.port()}, {"text", text_json(text)}});
    else out << *text << "\n";
    return EXIT_OK;
}

int run_text_set(const Options& options, const std::string& text, std::ostream& out, std::ostream& err) {
    Session session(options, out, err);
    // The limit counts bytes, not characters, so a Cyrillic text in UTF-8 reaches it with about
    // half as many letters as a Latin one.
    if (text.size() > CUSTOM_TEXT_SIZE) {
        return session.usage("the text is " + std::to_string(text.size()) + " bytes long; the handle keeps at most " +
                             std::to_string(CUSTOM_TEXT_SIZE));
    }
    const CustomTextBytes bytes = app::custom_text_bytes(text);
    // The text the handle is expected to give back, worked out beforehand with the same filter
    // whose effect the note below describes.
    const std::string expected = utf8_filter(bytes);
    // A different length shows that the filter dropped something. This is only a note: the bytes
    // are still sent as they were given.
    if (expected.size() != text.size()) {
        err << "kp2ctl: note: the handle gives back only valid UTF-8; the other bytes are stored but not shown\n";
    }
    if (!session.connect()) return EXIT_FAILED;
    set_text(session.link(), bytes);
    // The text command reports nothing, so the text is read back.
    const auto stored = get_text(session.link());
    // Compared with the filtered text and not with `text`, as a text holding invalid UTF-8 would
    // otherwise be reported as not confirmed even when it was stored.
    if (!stored || *stored != expected) {
        // Quotes mark a text that came back, even an empty one; the bare word nothing means that
        // no text could be read.
        return session.fail("the text was not confirmed: the handle on " + session.port() + " gives back " +
                            (stored ? "\"" + *stored + "\"" : std::string("nothing")));
    }
    if (options.json) session.answer({{"port", session.port()}, {"text", text_json(expected)}});
    else out << "Custom text of the handle on " << session.port() << " set to \"" << expected << "\"\n";
    return EXIT_OK;
}

}  // namespace kp2::cli
