/*
 * Carries one command from its inputs to its exit status. Failures go through fail, which prints
 * them at once and keeps them; with --json the destructor of CommandRun joins them into one
 * object. Session adds the link to the handle: connect comes first, since it finds the port that
 * later messages name, then a read supplies what the handle holds, and write compares that with
 * the wanted area, asks where needed, saves a backup and only then sends. Steps that return false
 * or an empty optional have already told why, so a caller can just return the status.
 */
#include "cli/session.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>

#include "cli/console.hpp"
#include "cli/question.hpp"
#include "cli/setting_values.hpp"
#include "core/backups.hpp"
#include "core/write_plan.hpp"
#include "data/settings.hpp"
#include "device/commands.hpp"
#include "device/port_scan.hpp"
#include "device/transfer.hpp"

namespace kp2::cli {

using nlohmann::json;

// --- the run -------------------------------------------------------------------

CommandRun::CommandRun(const Options& options, std::ostream& out, std::ostream& err, json failure_keys)
    : options(options), out(out), err(err), failure_keys_(std::move(failure_keys)) {}

// For a Session this runs after the link and the bar are gone, so it may use only the fields of
// this class; what `options` and `out` refer to must still be alive. Keys are laid down in layers,
// a later one winning: the command's null keys, the details, then "error" and "exit".
CommandRun::~CommandRun() {
    if (!options.json || errors_.empty()) return;
    std::string message;
    for (const auto& e : errors_) message += (message.empty() ? "" : "; ") + e;
    json j = failure_keys_.is_object() ? failure_keys_ : json::object();
    if (details_.is_object()) {
        for (const auto& [key, value] : details_.items()) j[key] = value;
    }
    j["error"] = message;
    j["exit"] = status_;
    out << dump_json(j) << "\n";
}

// May be called several times in a run: each message is kept for the JSON failure, and the last
// status wins.
int CommandRun::fail(const std::string& message, int status) {
    err << "kp2ctl: " << message << "\n";
    errors_.push_back(message);
    status_ = status;
    return status_;
}

int CommandRun::interrupted(const std::string& message) {
    // Without a signal number, 2 (SIGINT) is assumed: 128 + 2 = 130, while SIGTERM, 15, gives 143.
    const int signal_number = options.stop_signal ? options.stop_signal() : 0;
    return fail("interrupted; " + message, 128 + (signal_number ? signal_number : 2));
}

void CommandRun::failure_detail(const std::string& key, json value) {
    // details_ starts as a JSON null. failure_details replaces the whole object, so fields set
    // here before it are lost.
    if (!details_.is_object()) details_ = json::object();
    details_[key] = std::move(value);
}

void CommandRun::answer(const json& j) { out << dump_json(j) << "\n"; }

namespace {

// The keys a failure of a command that talks to the handle always has.
json handle_failure_keys() {
    // Details with the same key overwrite these nulls. "answered" is not among them;
    // Session::write adds it with the details of a failed transfer.
    return json{{"line_errors", nullptr}, {"plan", nullptr},   {"plan_details", nullptr}, {"needs_yes", nullptr},
                {"backup", nullptr},      {"sent", nullptr},   {"planned", nullptr}};
}

}  // namespace

json failure_json(const std::string& message, int exit) {
    json j = handle_failure_keys();
    j["error"] = message;
    j["exit"] = exit;
    return j;
}

// --- files -------------------------------------------------------------------

std::string input_name(const std::string& path) { return path == STANDARD_STREAM ? "standard input" : path; }

Expected<Bytes> read_input(const std::string& path, std::size_t limit) {
    if (path != STANDARD_STREAM) return core::read_file_limited(path, limit);
    if (stdin_is_terminal()) {
        return unexpected(std::string("standard input is a terminal: give the file's name, or send it through a "
                                      "pipe or '<'"));
    }
    stdin_as_bytes();
    Bytes bytes;
    char buffer[4096];
    // With a limit of 5000 the first pass asks for 4096 bytes and the second for 905, so at most
    // 5001 are kept. Input over the limit comes back without an error here; its size is what tells
    // the caller.
    while (bytes.size() <= limit) {
        const std::size_t want = std::min(sizeof buffer, limit + 1 - bytes.size());
        const std::size_t got = std::fread(buffer, 1, want, stdin);
        bytes.insert(bytes.end(), buffer, buffer + got);
        // fread comes up short only at the end of the input or on an error; ferror below tells
        // them apart.
        if (got < want) break;
    }
    if (std::ferror(stdin)) return unexpected(std::string("cannot read standard input"));
    return bytes;
}

bool check_target(CommandRun& run, const std::string& path, std::string_view untouched) {
    if (is_standard_output(path)) {
        if (run.options.json) {
            run.usage("--json and the file '-' would both answer on standard output");
            return false;
        }
        return true;
    }
    if (auto ok = core::check_save_target(path); !ok) {
        run.fail(ok.error() + std::string(untouched));
        return false;
    }
    return true;
}

bool save(CommandRun& run, const std::string& path, std::span<const std::uint8_t> content, core::FileAccess access,
          const std::string& said, json answer) {
    // The file's bytes take standard output here, so `said` goes to standard error and `answer` is
    // dropped; check_target refuses "-" with --json beforehand.
    if (is_standard_output(path)) {
        write_file_bytes(run.out, reinterpret_cast<const char*>(content.data()), content.size());
        run.out.flush();
        run.err << said << "\n";
        return true;
    }
    if (auto saved = core::save_file_atomic(path, content, access); !saved) {
        run.fail("saving failed: " + saved.error() + "; an existing file was left as it was");
        return false;
    }
    if (run.options.json) {
        answer["file"] = path;
        run.answer(answer);
    } else {
        run.out << said << "\n";
    }
    return true;
}

bool save(CommandRun& run, const std::string& path, std::string_view content, core::FileAccess access,
          const std::string& said, json answer) {
    return save(run, path,
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
                access, said, std::move(answer));
}

// --- finding the handle -------------------------------------------------------------

HandleLink::PortLister port_lister(const Options& options) {
    // The search keeps the first of each duplicate: A, B, A becomes A, B.
    std::vector<std::string> named;
    for (const auto& port : options.ports) {
        if (std::find(named.begin(), named.end(), port) == named.end()) named.push_back(port);
    }
    // Captures copies, so the lister may outlive `options`. Named ports are returned without
    // asking the system for its list.
    return [named, listed = options.system_ports]() -> PortList {
        if (!named.empty()) return named;
        return listed ? listed() : system_ports();
    };
}

namespace {

// Why the handle was not found among the system's ports, as the window
// tells it.
void tell_not_found(CommandRun& run, const ScanResult& scan) {
    // The order matters: a failed listing may have no probes either, and must not be told as a
    // computer without ports. A lone port whose probe gave an error skips the third case, so that
    // scan_failure can name the cause.
    if (!scan.listed) {
        run.fail("the system could not list its serial ports; name the handle's port with --port");
    } else if (scan.probes.empty()) {
        run.fail("no serial ports found on this computer; is the handle plugged in?");
    } else if (scan.probes.size() == 1 && !scan.probes.front().error) {
        run.fail("handle not answering on " + scan.probes.front().port +
                 ", the only serial port; is it plugged in and powered? --port names another port");
    } else if (const auto failure = scan_failure(scan)) {
        run.fail(failure_text(*failure));
    } else {
        run.fail("handle not answering on any of the " + std::to_string(scan.probes.size()) +
                 " serial ports; 'kp2ctl ports' shows them, --port names one");
    }
}

}  // namespace

std::optional<std::string> connect_handle(CommandRun& run, HandleLink& link) {
    const ScanResult scan = scan_ports(link, run.options.stop);
    if (scan.found) return scan.found;
    // Tested before any cause is told, so that a scan cut short by a stop is not reported as a
    // handle that does not answer.
    if (run.stop_requested()) {
        run.interrupted("nothing was read from or written to the handle");
        return std::nullopt;
    }
    if (run.options.ports.empty()) {
        tell_not_found(run, scan);
        return std::nullopt;
    }
    // The ports named: each one's cause, in their order.
    for (const auto& probe : scan.probes) {
        // One fail for each port, so the JSON "error" joins all the causes. A probe without an
        // error of its own counts as not answering.
        run.fail(failure_text(probe.error ? on_port(*probe.error, probe.port)
                                          : on_port(link_failure(FailureCause::NotAnswering), probe.port)));
    }
    return std::nullopt;
}

// --- the handle's session -----------------------------------------------------------

Session::Session(const Options& options, std::ostream& out, std::ostream& err)
    : CommandRun(options, out, err, handle_failure_keys()),
      link_(options.verbose ? err : null_log_, port_lister(options)),
      bar_(err) {}

bool Session::connect() {
    auto found = connect_handle(*this, link_);
    if (!found) return false;
    port_ = *found;
    return true;
}

int Session::transfer_failed(const std::string& what, const LinkFailure& failure) {
    return fail(what + " failed: " + failure_text(diagnose_failure(link_, failure)));
}

// The callback holds `this` and draws on bar_, so it must not outlive the Session. With progress
// off nothing is drawn, and bar_.end then does nothing.
TransferProgress Session::progress(std::string label) {
    if (!options.progress) return {};
    return [this, label = std::move(label)](std::size_t done, std::size_t total) { bar_.draw(label, done, total); };
}

template <class T>
std::optional<T> Session::read_ended(LinkResult<T> read, const std::string& what) {
    // The bar ends before any message, which would otherwise start on the bar's line.
    bar_.end(read.has_value());
    if (read) return std::move(*read);
    // The stop is tested first, or a read that Ctrl-C cut short would be told as a fault of the
    // link.
    if (stop_requested()) interrupted("nothing was written to the handle");
    else transfer_failed(what, read.error());
    return std::nullopt;
}

std::optional<MemoryImage> Session::read_image() {
    auto image = read_ended(read_memory(link_, progress("Reading the handle's memory"), options.stop),
                            "reading the handle's memory");
    // An image shorter than the configuration area is a failure even though the transfer itself
    // succeeded; what is returned holds at least CONFIG_AREA_SIZE bytes.
    if (image && image->size() < CONFIG_AREA_SIZE) {
        fail("reading the handle's memory failed: only " + std::to_string(image->size()) + " bytes came");
        return std::nullopt;
    }
    return image;
}

std::optional<Bytes> Session::read_area() {
    return read_ended(read_config_area(link_, progress("Reading the handle's configuration"), options.stop),
                      "reading the handle's configuration");
}

json plan_json(const core::WritePlan& plan) {
    json settings = json::array();
    const SettingOptions options = setting_options();
    for (const core::SettingChange& change : plan.settings) {
        // change.byte indexes both tables, so each needs an entry for every setting byte a plan
        // can name.
        settings.push_back({{"name", SETTING_NAMES[change.byte]},
                            {"caption", options.captions[change.byte]},
                            {"before", setting_code_json(change.byte, change.before)},
                            {"after", setting_code_json(change.byte, change.after)}});
    }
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

// Passes fixed gates: nothing to write, dry run, question, backup, transfer. Each can end the run,
// and no write is sent before the last.
int Session::write(const Bytes& held, const Bytes& wanted, const std::string& what) {
    // `held` and `wanted` must each have at least CONFIG_AREA_SIZE bytes: building a fixed-extent
    // span from a pointer does not check the buffer, and a shorter one would be read past its end.
    const auto held_area = std::span<const std::uint8_t, CONFIG_AREA_SIZE>(held.data(), CONFIG_AREA_SIZE);
    const auto wanted_area = std::span<const std::uint8_t, CONFIG_AREA_SIZE>(wanted.data(), CONFIG_AREA_SIZE);
    const core::WritePlan plan = core::plan_write(held_area, wanted_area, options.all);
    const auto summary = core::plan_summary(plan, core::Language::English);
    const auto reasons = core::question_reasons(plan, core::Language::English);
    // Starts as the answer of a run that writes nothing. "backup" and "written" are filled in once
    // their step has succeeded, so an empty plan, a dry run and a finished write answer with the
    // same keys.
    json result{{"port", port_},       {"what", what},      {"written", 0},
                {"plan", summary},     {"plan_details", plan_json(plan)},
                {"needs_yes", reasons}, {"backup", nullptr}, {"dry_run", options.dry_run}};
    if (plan.empty()) {
        if (options.json) answer(result);
        else out << "nothing to write: the handle on " << port_ << " already holds " << what << "\n";
        return EXIT_OK;
    }
    // Stands before the question, so a dry run never prompts and succeeds without --yes; the
    // reasons are only listed.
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
    if (!reasons.empty() && !options.yes) {
        // At a terminal the question is asked; a script needs --yes.
        err << "Plan for the handle on " << port_ << ":\n";
        for (const auto& line : summary) err << "  " << line << "\n";
        std::string why;
        for (const auto& reason : reasons) why += (why.empty() ? "" : "; ") + reason;
        // Kept for the last message: someone who declined at the prompt gets no hint about --yes,
        // a script does.
        const bool asked = can_ask();
        if (asked) err << "This write " << why << ".\n";
        // ask_yes gives false for no, for the end of the input and for a stop; the stop is sorted
        // out below, to end with 128 + the signal.
        if (!asked || !ask_yes(err, "Write it?", options.stop)) {
            failure_details(json{{"plan", summary}, {"plan_details", plan_json(plan)}, {"needs_yes", reasons}});
            if (stop_requested()) return interrupted("not written");
            return fail("not written: this write " + why +
                        (asked ? std::string(".") : ". Run it again with --yes to write it, or with --dry-run to see the plan"));
        }
    }
    if (!options.json) {
        out << "Writing to the handle on " << port_ << ":\n";
        for (const auto& line : summary) out << "  " << line << "\n";
    }

    // The handle's custom text names the backup.
    const auto label = get_text(link_);
    // Saves `held`, the same bytes the plan was computed from, and does so before the transfer: if
    // it fails, the run ends with nothing written.
    auto backup = core::save_backup(options.backup_folder, held, label, std::chrono::system_clock::now());
    if (!backup) return fail("the backup could not be saved, so nothing was written: " + backup.error());
    if (!options.json) out << "Backup of what the handle held: " << *backup << "\n" << std::flush;
    result["backup"] = *backup;

    auto written = write_checked(link_, wanted_area, plan.writes, progress("Writing to the handle"), options.stop);
    bar_.end(written.has_value());
    if (!written) {
        const WriteFailure& failure = written.error();
        const std::string partial =
            core::partial_write_text(core::PartialWrite{failure, held, wanted}, *backup, core::Language::English);
        failure_details(json{{"plan", summary},
                             {"plan_details", plan_json(plan)},
                             {"needs_yes", reasons},
                             {"backup", *backup},
                             {"sent", failure.sent},
                             {"planned", failure.planned},
                             {"answered", failure.unanswered_writes ? json(nullptr) : json(failure.answered)}});
        // A stop gives one failure with 128 + the signal. Otherwise two are told, the cause and
        // then the partial write, and the JSON "error" joins them.
        if (stop_requested()) return interrupted(partial);
        transfer_failed("writing to the handle", failure.error);
        return fail(partial);
    }
    result["written"] = plan.writes.size();
    if (options.json) {
        answer(result);
        return EXIT_OK;
    }
    const bool one = plan.writes.size() == 1;
    // `writes` counts the list and `differing` those that change something: with 200 and 3 the
    // text reads "Wrote all 200 writes of the list" and "(3 of them changed what it held)".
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

}  // namespace kp2::cli
