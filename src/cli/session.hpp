#pragma once
// One run of a kp2ctl command: where its answers and messages go, how its
// failures are told (with --json also as {"error": ..., "exit": N, ...} on
// standard output when the run ends), the files it reads and saves, and,
// for the commands that talk to the handle, the link: finding the handle,
// reading it and writing it as the window's "Загрузка ^" does.

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "core/operations.hpp"
#include "core/write_plan.hpp"
#include "data/memory_image.hpp"
#include "device/handle_link.hpp"

namespace kp2::cli {

// Answers to `out`, messages to `err`, and the failures of the run.
class CommandRun {
public:
    // `failure_keys`: the keys a JSON failure of this command always has
    // besides "error" and "exit" (null where a failure gives none).
    CommandRun(const Options& options, std::ostream& out, std::ostream& err,
               nlohmann::json failure_keys = nlohmann::json::object());
    ~CommandRun();
    CommandRun(const CommandRun&) = delete;
    CommandRun& operator=(const CommandRun&) = delete;

    // Tells a failure on standard error ("kp2ctl: ...") and returns its exit status.
    int fail(const std::string& message, int status = EXIT_FAILED);
    int usage(const std::string& message) { return fail(message, EXIT_USAGE); }
    // After a stop request: 128 + the signal, as a shell reports it.
    int interrupted(const std::string& message);
    bool stop_requested() const { return options.stop.stop_requested(); }
    // The exit status of the last failure (EXIT_FAILED before any).
    int status() const { return status_; }

    // Fields the JSON failure carries besides its message: one, or all of
    // them at once.
    void failure_detail(const std::string& key, nlohmann::json value);
    void failure_details(nlohmann::json fields) { details_ = std::move(fields); }

    // The answer, as JSON.
    void answer(const nlohmann::json& j);

    const Options& options;
    std::ostream& out;
    std::ostream& err;

private:
    nlohmann::json failure_keys_;
    std::vector<std::string> errors_;
    int status_ = EXIT_FAILED;
    nlohmann::json details_;
};

// A failure as the JSON answer of --json: {"error", "exit"} with every other
// key a failure of a handle command may carry present and null.
nlohmann::json failure_json(const std::string& message, int exit);

// What a plan changes, as fields: the writes, each setting with its codes
// before and after, and the entry numbers added, changed and erased.
nlohmann::json plan_json(const core::WritePlan& plan);

// --- files -------------------------------------------------------------------

// "-" as a file: standard output for an answer, standard input for what is
// read.
inline constexpr const char* STANDARD_STREAM = "-";
inline bool is_standard_output(const std::string& path) { return path == STANDARD_STREAM; }
// The file's name in messages: "standard input" for "-".
std::string input_name(const std::string& path);

// A file of at most `limit` bytes (one more is read to tell a longer one), or
// standard input for "-". A terminal is refused: nothing would end the input.
Expected<Bytes> read_input(const std::string& path, std::size_t limit);

// A file to save, checked before anything is touched: "-" with --json is a
// usage error; a target that cannot be written is told with `untouched`
// after the reason.
inline constexpr std::string_view HANDLE_UNTOUCHED = "; the handle was not touched";
bool check_target(CommandRun& run, const std::string& path, std::string_view untouched = {});

// Saves a file (or writes it to standard output for "-"), then tells it:
// `said` goes to standard output, or to standard error when the file went
// there; with --json `answer` with the file's name is the answer.
bool save(CommandRun& run, const std::string& path, std::span<const std::uint8_t> content, core::FileAccess access,
          const std::string& said, nlohmann::json answer);
bool save(CommandRun& run, const std::string& path, std::string_view content, core::FileAccess access,
          const std::string& said, nlohmann::json answer);

// --- the handle ----------------------------------------------------------------

// The ports a command looks at: those named by --port (each once, in their
// order), or every serial port of the system.
HandleLink::PortLister port_lister(const Options& options);

// Finds the handle as the window does, every port asked side by side: the
// first port (in --port's order, or the system's) where it answers becomes
// the link's connection. On failure every cause has been told, and a stop
// request ends it as interrupted.
std::optional<std::string> connect_handle(CommandRun& run, HandleLink& link);

// A command that talks to the handle: the run, with the link and its log
// (the link's diagnostic lines on standard error with --verbose).
class Session : public CommandRun {
public:
    Session(const Options& options, std::ostream& out, std::ostream& err);

    HandleLink& link() { return link_; }
    const std::string& port() const { return port_; }

    // The handle found (connect_handle); false when it was not, told.
    bool connect();

    // Tells why a transfer failed, as the link diagnoses it: the handle gone,
    // the handle outside programming mode (it answers a ping but not memory
    // commands), the line lost, or the transfer's own failure, such as a
    // write that the read-back did not confirm.
    int transfer_failed(const std::string& what, const LinkFailure& failure);

    // The whole memory, journal included.
    std::optional<MemoryImage> read_image();
    // The configuration area alone (settings and users): all that settings,
    // users and every write need.
    std::optional<Bytes> read_area();

    // Brings `wanted` (a configuration area) to a handle that holds `held`:
    // the plan, a refusal where it would lose data (unless --yes), a backup,
    // then only the changed writes, read back. `what` names what is written,
    // for the messages.
    int write(const Bytes& held, const Bytes& wanted, const std::string& what);

private:
    TransferProgress progress(std::string label);
    // A read that ended: its bar ended, a failure told (after a stop
    // request, as interrupted); what it read.
    template <class T>
    std::optional<T> read_ended(LinkResult<T> read, const std::string& what);

    std::ostream null_log_{nullptr};  // a stream without a buffer swallows every line
    HandleLink link_;
    std::string port_;
    ProgressBar bar_;
};

}  // namespace kp2::cli
