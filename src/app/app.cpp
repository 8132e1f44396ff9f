#include "app/app.hpp"

#include <algorithm>
#include <type_traits>

#include "app/backups.hpp"
#include "app/causes.hpp"
#include "app/operations.hpp"
#include "app/write_plan.hpp"
#include "data/users.hpp"
#include "data/journal.hpp"
#include "data/settings.hpp"
#include "device/commands.hpp"
#include "device/transfer.hpp"

namespace kp2::app {

// ---------------------------------------------------------------------------
// Transfer worker

TransferWorker::~TransferWorker() { stop(); }

void TransferWorker::start(std::function<void(std::stop_token)> job) {
    if (thread_.joinable()) thread_.join();
    thread_ = std::jthread(std::move(job));
}

void TransferWorker::cancel() {
    if (thread_.joinable()) thread_.request_stop();
}

void TransferWorker::stop() {
    if (!thread_.joinable()) return;
    closing_ = true;
    thread_.request_stop();
    thread_.join();
}

bool TransferWorker::running() const { return thread_.joinable(); }

// ---------------------------------------------------------------------------

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr const char* MESSAGE_NAMES[] = {
    "CustomDataChange", "SaveCustomData",   "PingKeepAlive",  "ToggleKeepAlive", "SettingsUpdate",
    "AdminPasswdEdited", "SettingsTab",     "JournalTab",     "UsersTab",        "SerialChoice",
    "RefreshPorts",     "MemDump",          "ExportJournal",  "ExportUsers",     "ImportUsers",
    "ExportSettings",   "ImportSettings",   "MemUpload",      "TimeSync",        "UserEdited",
    "TransferFinished", "StopTransfer",     "ScanFinished",   "RestoreBackup",   "CloseRequested",
    "PortCheck",        "PortChosen",       "PingAnswered",   "CustomTextStored", "ClockSet",
    "DemoStarted",
};
static_assert(std::size(MESSAGE_NAMES) == std::variant_size_v<AppMessage>);

template <class... M>
bool is_one_of(const AppMessage& message) {
    return (std::holds_alternative<M>(message) || ...);
}

// Messages that neither reach the link nor touch the image (nor the
// keep-alive flag a transfer has taken over), and so may be handled while a
// memory transfer or a scan runs. The tick is handled too: it only prints
// then. Closing is asked for at any time.
bool allowed_during_transfer(const AppMessage& message) {
    return is_one_of<CustomDataChange, PingKeepAlive, SettingsTab, JournalTab, UsersTab, TransferFinished,
                     StopTransfer, ScanFinished, CloseRequested, PortCheck, PortChosen, PingAnswered,
                     CustomTextStored, ClockSet>(message);
}

// Messages that talk to the handle: while a short exchange runs they wait
// for its end.
bool needs_link(const AppMessage& message) {
    return is_one_of<SaveCustomData, SerialChoice, RefreshPorts, MemDump, MemUpload, TimeSync, RestoreBackup,
                     CloseRequested, DemoStarted>(message);
}

void set_status(AppState& state, Platform& platform, std::string text) {
    state.status = std::move(text);
    state.status_time = format_local_time(platform.now(), STATUS_TIME_FORMAT);
}

// ------------------------------------------------------------ the wait box

const char* wait_box_title(const TransferInProgress& transfer) {
    if (transfer.kind == TransferKind::Dump) return WAIT_TITLE_READ;
    return transfer.restoring.empty() ? WAIT_TITLE_UPLOAD : WAIT_TITLE_RESTORE;
}

// The wait box follows the state: on the screen while a memory transfer runs
// and no question about it is up. The one place that opens and closes it;
// a notice or a question comes only after it (so the box is gone by then).
void follow_wait_box(AppState& state, Platform& platform) {
    const bool wanted = state.transfer && !state.transfer->asking;
    if (wanted == state.wait_box) return;
    state.wait_box = wanted;
    if (wanted) {
        platform.show_wait_box(wait_box_title(*state.transfer),
                               state.transfer->kind == TransferKind::Dump ? WAIT_TEXT_READ : WAIT_TEXT_UPLOAD);
    } else {
        platform.close_wait_box();
    }
}

// A warning, after the wait box has followed the state.
void notify(AppState& state, Platform& platform, const std::string& text) {
    follow_wait_box(state, platform);
    platform.show_warning(text);
}

// ------------------------------------------------------------ failures

// The notice of a failure: the heading names the cause, the second
// paragraph says why and what to do.
std::string failure_notice(const LinkFailure& failure) {
    return failure_heading(failure) + "\n\n" + cause_text(failure);
}

// What a failure shows of the handle: the mark follows it.
void note_reachability(AppState& state, const LinkFailure& failure) {
    if (auto answers = handle_answers(failure)) state.handle_found = *answers;
}

// The failure a transfer result carries; a result that carries none (a read
// that came short) failed for no cause the link can tell.
LinkFailure failure_of(const TransferFinished& finished, HandleLink& link) {
    if (finished.failure) return *finished.failure;
    return LinkFailure{FailureCause::Other, link.port_name().value_or(""), std::nullopt, {}, {}};
}

LinkFailure on_port(FailureCause cause, const std::optional<std::string>& port) {
    return LinkFailure{cause, port.value_or(""), std::nullopt, {}, {}};
}

// An exchange that got no reply (`answered` false) or failed (`error`),
// told as a failure: no port open, the link's error, or a silent handle.
LinkFailure exchange_failure(const std::optional<std::string>& port, const std::optional<LinkFailure>& error) {
    if (!port) return on_port(FailureCause::NoPort, port);
    if (error) return kp2::on_port(*error, *port);
    return on_port(FailureCause::NotAnswering, port);
}

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Debug rendering of a dialog result: None, or Some("path").
std::string render_dialog_result(const std::optional<std::string>& path) {
    if (!path) return "None";
    std::string out = "Some(\"";
    for (char c : *path) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\")";
}

// ------------------------------------------------------------ the handle's texts

// The handle's texts as just read. The custom text field follows them unless
// it holds typing that was not stored, on a handle whose text did not change.
void take_handle_texts(AppState& state, std::optional<std::string> info, std::optional<std::string> custom) {
    state.info_text = std::move(info);
    const bool field_untouched = state.custom_text == state.stored_text;
    if (field_untouched || custom != state.stored_text) state.custom_text = custom;
    state.stored_text = std::move(custom);
}

// ------------------------------------------------------------ what the program holds

void mark_known(AppState& state, std::size_t offset, std::size_t size) {
    for (std::size_t i = offset; i < offset + size && i < CONFIG_AREA_SIZE; ++i) state.known.set(i);
}

// Settings bytes 8 and 9 are the handle's own: never written, never compared.
bool handle_own_byte(std::size_t i) {
    return i >= HandleSettings::LOCAL_RESERVED_OFFSET &&
           i < HandleSettings::LOCAL_RESERVED_OFFSET + HandleSettings::LOCAL_RESERVED_SIZE;
}

Bytes config_area_of(const MemoryImage& image) {
    return Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(CONFIG_AREA_SIZE));
}

// ------------------------------------------------------------ transfers

// Progress of one transfer as the wait box gets it; `finish` moves the box
// to its end when a read stopped early at the journal's end.
class ProgressRelay {
public:
    explicit ProgressRelay(Platform& platform) : platform_(platform) {}
    void operator()(std::size_t done, std::size_t total) {
        done_ = done;
        total_ = total;
        platform_.wait_box_progress(done, total);
    }
    void finish(std::size_t total) {
        if (total_ != 0) total = total_;
        if (done_ != total) platform_.wait_box_progress(total, total);
    }

private:
    Platform& platform_;
    std::size_t done_ = 0;
    std::size_t total_ = 0;
};

void start_transfer(AppState& state, TransferKind kind) {
    state.transfer = TransferInProgress{kind, state.keep_alive, 0, {}, {}, false};
    state.keep_alive = false;
}

// Ends a transfer on the thread that runs update: keep-alive back as it was.
// The wait box follows at the next notice or at the end of update.
void end_transfer(AppState& state) {
    if (state.transfer) state.keep_alive = state.transfer->keep_alive_before;
    state.transfer.reset();
}

// A transfer that ended without its result: stopped from the wait box, it
// only says `stopped_status` (nothing went wrong); otherwise the notice
// tells the cause. The transfer ends first, so the wait box is gone before
// the notice.
void report_failed_transfer(AppState& state, AppContext& context, const TransferFinished& finished,
                            const char* stopped_status) {
    Platform& platform = context.platform;
    const LinkFailure failure = failure_of(finished, context.link);
    note_reachability(state, failure);
    end_transfer(state);
    if (failure.cause == FailureCause::Stopped) {
        set_status(state, platform, stopped_status);
    } else {
        set_status(state, platform, cause_text(failure));
        notify(state, platform, failure_notice(failure));
    }
}

// Reads the handle's texts after a transfer read: the handle on the port
// may have been changed since they were last read.
void read_texts(HandleLink& link, TransferFinished& finished) {
    finished.texts_read = true;
    finished.info_text = get_info_text(link);
    finished.custom_text = get_text(link);
}

void start_mem_dump(AppState& state, AppContext& context) {
    start_transfer(state, TransferKind::Dump);
    HandleLink& link = context.link;
    Platform& platform = context.platform;
    TransferWorker& worker = context.worker;
    context.worker.start([&link, &platform, &worker](std::stop_token stop) {
        const auto start = Clock::now();
        ProgressRelay progress(platform);
        auto read = read_memory(
            link, [&progress](std::size_t done, std::size_t total) { progress(done, total); }, stop);
        // The program is closing: nobody is left to handle the result.
        if (worker.closing()) return;
        TransferFinished finished;
        finished.kind = TransferKind::Dump;
        if (read) {
            progress.finish(MEMORY_SIZE);
            finished.image = std::move(read.value());
            read_texts(link, finished);
        } else {
            finished.failure = diagnose_failure(link, read.error());
        }
        finished.elapsed = since(start);
        if (worker.closing()) return;
        platform.post(std::move(finished));
    });
}

// Scans the ports on the transfer thread; the texts of the handle are read
// there too when it was found (it may be another handle than before, even on
// the same port).
void start_scan(AppState& state, AppContext& context, ScanKind kind) {
    state.scan = kind;
    set_status(state, context.platform, STATUS_SEARCHING);
    HandleLink& link = context.link;
    Platform& platform = context.platform;
    TransferWorker& worker = context.worker;
    context.worker.start([&link, &platform, &worker, kind](std::stop_token stop) {
        ScanFinished finished;
        finished.kind = kind;
        finished.result = scan_ports(link, stop);
        if (worker.closing()) return;
        if (finished.result.found) {
            finished.texts_read = true;
            finished.info_text = get_info_text(link);
            finished.custom_text = get_text(link);
        }
        if (worker.closing()) return;
        platform.post(std::move(finished));
    });
}

void handle_scan_finished(AppState& state, AppContext& context, const ScanFinished& finished) {
    if (!state.scan || *state.scan != finished.kind) {
        context.link.log() << "scan result without a running scan ignored\n";
        return;
    }
    state.scan.reset();
    const ScanResult& result = finished.result;
    if (result.listed) {
        state.ports = *result.listed;
    } else {
        state.ports = {finished.kind == ScanKind::Startup ? NO_PORTS_AT_START : NO_PORTS_ON_REFRESH};
    }
    state.handle_found = result.found.has_value();
    if (result.found) state.selected_port = result.found;
    if (result.found) state.offer_demo = false;
    else if (finished.kind == ScanKind::Startup && !state.demo_port) state.offer_demo = true;
    if (finished.texts_read) take_handle_texts(state, finished.info_text, finished.custom_text);
    set_status(state, context.platform, scan_outcome_text(result));
}

// Exchanges of an upload as the wait box counts them: the configuration
// area read, then the planned writes with their read-back. Until the plan is
// known the whole write list is assumed, so the bar only ever moves on.
constexpr std::size_t UPLOAD_READ_EXCHANGES = READBACK_EXCHANGES;

void start_mem_upload(AppState& state, AppContext& context, std::string restoring = {}) {
    // The write takes exactly the configuration area; an image without one
    // (which a sound image never is) sends nothing.
    if (state.image.size() < CONFIG_AREA_SIZE) {
        state.after_upload.reset();
        notify(state, context.platform, NOTICE_NOTHING_TO_WRITE);
        return;
    }
    start_transfer(state, TransferKind::UploadRead);
    state.transfer->restoring = std::move(restoring);
    // First what the handle holds now: the plan is made against it.
    HandleLink& link = context.link;
    Platform& platform = context.platform;
    TransferWorker& worker = context.worker;
    context.worker.start([&link, &platform, &worker](std::stop_token stop) {
        auto area = read_config_area(
            link,
            [&platform](std::size_t done, std::size_t) {
                platform.wait_box_progress(done, UPLOAD_READ_EXCHANGES + UPLOAD_EXCHANGES);
            },
            stop);
        if (worker.closing()) return;
        TransferFinished finished;
        finished.kind = TransferKind::UploadRead;
        if (area) {
            finished.image = std::move(area.value());
            // The backup is named after the text this handle holds.
            read_texts(link, finished);
        } else {
            finished.failure = diagnose_failure(link, area.error());
        }
        if (worker.closing()) return;
        platform.post(std::move(finished));
    });
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
    return out;
}

// The upload of unsaved changes did not go through: what was to follow it
// does not run.
void drop_follow_up(AppState& state, AppContext& context) {
    if (!state.after_upload) return;
    context.link.log() << "the changes were not written: what was to follow is not done\n";
    if (*state.after_upload == AfterUpload::Close) {
        set_status(state, context.platform,
                   state.status.empty() ? STATUS_NOT_CLOSED : state.status + ". " + STATUS_NOT_CLOSED);
    }
    state.after_upload.reset();
}

void start_restore(AppState& state, AppContext& context);

// The upload of unsaved changes went well (or there was nothing to write):
// what the user asked for next.
void run_follow_up(AppState& state, AppContext& context) {
    if (!state.after_upload) return;
    const AfterUpload next = *state.after_upload;
    state.after_upload.reset();
    // Closing asked for meanwhile comes first.
    if (state.close_requested) return;
    switch (next) {
    case AfterUpload::Read:
        start_mem_dump(state, context);
        break;
    case AfterUpload::Restore:
        start_restore(state, context);
        break;
    case AfterUpload::Close:
        state.quit = true;
        break;
    }
}

// The handle's configuration area has been read: plan, ask when the plan
// would lose data, keep a backup, then send only the changes. Parts the
// program never read, imported or edited take what the handle holds.
void handle_upload_read(AppState& state, AppContext& context, const TransferFinished& finished) {
    Platform& platform = context.platform;
    if (finished.failure || !finished.image || finished.image->size() != CONFIG_AREA_SIZE) {
        context.link.log() << "reading the handle before the write failed: "
                           << (finished.failure ? failure_diagnostic(*finished.failure)
                                                : std::string("the configuration area came short"))
                           << "\n";
        report_failed_transfer(state, context, finished, STATUS_WRITE_CANCELLED);
        drop_follow_up(state, context);
        return;
    }
    state.handle_found = true;
    if (finished.texts_read) take_handle_texts(state, finished.info_text, finished.custom_text);
    const Bytes& held = *finished.image;
    const bool pin_known = state.known.test(HandleSettings::ADMIN_PIN_OFFSET);
    for (std::size_t i = 0; i < CONFIG_AREA_SIZE; ++i) {
        if (!state.known.test(i)) state.image[i] = held[i];
    }
    state.known.set();
    state.handle_area = held;
    if (!pin_known) state.admin_pin_input = admin_pin_text(state.image);

    Bytes wanted = config_area_of(state.image);
    const auto held_area = std::span<const std::uint8_t, CONFIG_AREA_SIZE>(held.data(), CONFIG_AREA_SIZE);
    const auto wanted_area = std::span<const std::uint8_t, CONFIG_AREA_SIZE>(wanted.data(), CONFIG_AREA_SIZE);
    WritePlan plan = plan_write(held_area, wanted_area);
    const auto summary = plan_summary(plan, Language::Russian);
    context.link.log() << "write plan: " << plan.writes.size() << " of " << plan.list_size << " writes\n";

    if (plan.empty()) {
        end_transfer(state);
        set_status(state, platform, STATUS_NO_CHANGES);
        run_follow_up(state, context);
        return;
    }
    if (const auto reasons = question_reasons(plan, Language::Russian); !reasons.empty()) {
        std::string text = joined(summary) + "\n\nПочему спрашиваем:";
        for (const auto& reason : reasons) text += "\n- " + reason;
        state.transfer->asking = true;
        follow_wait_box(state, platform);
        const bool yes = platform.confirm_write(text);
        state.transfer->asking = false;
        if (!yes) {
            end_transfer(state);
            set_status(state, platform, STATUS_WRITE_CANCELLED);
            drop_follow_up(state, context);
            return;
        }
    }

    const std::optional<std::string> label = finished.texts_read && finished.custom_text ? finished.custom_text
                                                                                           : state.stored_text;
    auto backup = save_backup(context.backup_folder, held, label, platform.now());
    if (!backup) {
        context.link.log() << "backup failed: " << backup.error() << "\n";
        end_transfer(state);
        set_status(state, platform, NOTICE_BACKUP_FAILED);
        notify(state, platform, std::string(NOTICE_BACKUP_FAILED) + "\n\n" + backup.error());
        drop_follow_up(state, context);
        return;
    }
    context.link.log() << "backup saved: " << *backup << "\n";

    state.transfer->kind = TransferKind::UploadWrite;
    state.transfer->planned = plan.writes.size();
    state.transfer->backup_path = *backup;
    HandleLink& link = context.link;
    TransferWorker& worker = context.worker;
    context.worker.start([&link, &platform, &worker, before = held, wanted = std::move(wanted),
                          writes = std::move(plan.writes)](std::stop_token stop) {
        const std::size_t total = UPLOAD_READ_EXCHANGES + checked_write_exchanges(writes);
        auto written = write_checked(
            link, std::span<const std::uint8_t, CONFIG_AREA_SIZE>(wanted.data(), CONFIG_AREA_SIZE), writes,
            [&platform, total](std::size_t done, std::size_t) {
                platform.wait_box_progress(UPLOAD_READ_EXCHANGES + done, total);
            },
            stop);
        if (worker.closing() && !written) return;
        TransferFinished result;
        result.kind = TransferKind::UploadWrite;
        if (!written) {
            result.failure = diagnose_failure(link, written.error().error);
            result.partial_write = PartialWrite{std::move(written.error()), before, wanted};
        }
        platform.post(std::move(result));
    });
}

void handle_upload_written(AppState& state, AppContext& context, const TransferFinished& finished) {
    Platform& platform = context.platform;
    const std::string backup = state.transfer->backup_path;
    const std::string restoring = state.transfer->restoring;
    const std::size_t planned = state.transfer->planned;
    end_transfer(state);
    if (finished.failure) {
        // Without a count from the write, nothing is known of how far it came.
        const PartialWrite partial_write = finished.partial_write.value_or(
            PartialWrite{WriteFailure{*finished.failure, planned, planned, 0, true}, {}, {}});
        context.link.log() << "write failed after " << partial_write.failure.sent << " of " << planned
                           << " writes (" << partial_write.failure.answered << " answered): " << *finished.failure
                           << "\n";
        const std::string partial = partial_write_text(partial_write, backup, Language::Russian);
        const LinkFailure failure = failure_of(finished, context.link);
        note_reachability(state, failure);
        // What the handle holds now is not known for sure.
        state.handle_area.reset();
        set_status(state, platform, cause_text(failure) + ". " + partial);
        notify(state, platform, failure_notice(failure) + ". " + partial);
        drop_follow_up(state, context);
        return;
    }
    context.link.log() << "Обновление данных ручки..\n";
    state.handle_found = true;
    state.handle_area = config_area_of(state.image);
    const std::string written =
        std::string(STATUS_WRITTEN) + " (записей: " + std::to_string(planned) + "); резервная копия: " + backup;
    set_status(state, platform, restoring.empty() ? written : "Восстановлено из " + restoring + ". " + written);
    run_follow_up(state, context);
}

void handle_transfer_finished(AppState& state, AppContext& context, const TransferFinished& finished) {
    if (!state.transfer || state.transfer->kind != finished.kind) {
        context.link.log() << "transfer result without a running transfer ignored\n";
        return;
    }
    if (finished.kind == TransferKind::UploadRead) return handle_upload_read(state, context, finished);
    if (finished.kind == TransferKind::UploadWrite) return handle_upload_written(state, context, finished);

    Platform& platform = context.platform;
    // A read result without the whole configuration area would leave the
    // settings and users short; it never becomes the image.
    const bool whole =
        finished.image && finished.image->size() >= JOURNAL_OFFSET && finished.image->size() <= MEMORY_SIZE;
    if (finished.failure || !whole) {
        if (!finished.failure && finished.image) {
            context.link.log() << "read result of " << finished.image->size() << " bytes refused\n";
        }
        report_failed_transfer(state, context, finished, STATUS_READ_STOPPED);
    } else {
        end_transfer(state);
        state.image = *finished.image;
        state.known.set();
        state.handle_area = config_area_of(state.image);
        state.uid_not_held.clear();
        state.handle_found = true;
        if (finished.texts_read) take_handle_texts(state, finished.info_text, finished.custom_text);
        set_status(state, platform, read_outcome_text(state.image.size(), finished.elapsed));
    }
    if (state.image.size() > 15) state.admin_pin_input = admin_pin_text(state.image);
}

// ------------------------------------------------------------ restore

// The chosen file becomes the program's settings and users (what the file
// holds of them), then goes to the handle with the usual plan.
void start_restore(AppState& state, AppContext& context) {
    Platform& platform = context.platform;
    auto listed = list_backups(context.backup_folder);
    if (!listed) context.link.log() << "backups not listed: " << listed.error() << "\n";
    const auto path = platform.choose_backup(listed ? *listed : std::vector<BackupEntry>{});
    if (!path) return;
    auto content = read_file_limited(*path, MEMORY_SIZE);
    if (!content) {
        context.link.log() << "restore failed: " << content.error() << "\n";
        notify(state, platform, std::string(NOTICE_RESTORE_UNREADABLE) + "\n\n" + content.error());
        return;
    }
    auto kind = file_kind(content->size());
    if (!kind) {
        context.link.log() << "restore refused: " << kind.error() << "\n";
        notify(state, platform, std::string(NOTICE_RESTORE_CORRUPT) + "\n\n" + kind.error());
        return;
    }
    if (auto sound = check_file_content(*content, *kind); !sound) {
        context.link.log() << "restore refused: " << content_problem_text(sound.error(), Language::English) << "\n";
        notify(state, platform,
               std::string(NOTICE_RESTORE_CORRUPT) + "\n\n" + content_problem_text(sound.error(), Language::Russian));
        return;
    }
    if (state.image.size() < CONFIG_AREA_SIZE) state.image = blank_image();
    const Bytes area = apply_file(
        std::span<const std::uint8_t, CONFIG_AREA_SIZE>(state.image.data(), CONFIG_AREA_SIZE), *content, *kind);
    std::copy(area.begin(), area.end(), state.image.begin());
    switch (*kind) {
    case FileKind::Image: mark_known(state, 0, CONFIG_AREA_SIZE); break;
    case FileKind::Users: mark_known(state, USER_TABLE_OFFSET, USER_TABLE_SIZE); break;
    case FileKind::Settings: mark_known(state, 0, SETTINGS_SIZE); break;
    }
    if (*kind != FileKind::Users) state.admin_pin_input = admin_pin_text(state.image);
    state.uid_not_held.clear();
    context.link.log() << "restoring " << *path << "\n";
    start_mem_upload(state, context, *path);
}

// ------------------------------------------------------------ changes not written

// Before the program's copy is replaced or dropped: false when the user
// cancels, or chose to save first (the upload runs, and `then` after it).
bool may_replace_changes(AppState& state, AppContext& context, const char* consequence, AfterUpload then) {
    if (!has_unsaved_changes(state)) return true;
    switch (context.platform.ask_unsaved(consequence)) {
    case Platform::UnsavedAnswer::Discard:
        return true;
    case Platform::UnsavedAnswer::Save:
        state.after_upload = then;
        start_mem_upload(state, context);
        return false;
    case Platform::UnsavedAnswer::Cancel:
        break;
    }
    return false;
}

// Closing the window: a read or a scan under way ends first (a read stops);
// an upload finishes; changes not written are asked about.
void request_close(AppState& state, AppContext& context) {
    if (state.transfer || state.scan || state.job) {
        state.close_requested = true;
        if (state.transfer && state.transfer->kind == TransferKind::Dump) {
            context.link.log() << "stopping the memory read: the window closes\n";
            context.worker.cancel();
        } else if (state.transfer) {
            set_status(state, context.platform, STATUS_CLOSING_AFTER_WRITE);
        }
        return;
    }
    if (may_replace_changes(state, context, UNSAVED_BEFORE_CLOSE, AfterUpload::Close)) state.quit = true;
}

// ------------------------------------------------------------ short exchanges

// Runs `exchange` (HandleLink& -> the message that tells its end) on the
// transfer thread.
template <class Exchange>
void start_job(AppState& state, AppContext& context, LinkJob kind, Exchange exchange) {
    state.job = kind;
    HandleLink& link = context.link;
    Platform& platform = context.platform;
    TransferWorker& worker = context.worker;
    context.worker.start([&link, &platform, &worker, exchange = std::move(exchange)](std::stop_token) {
        AppMessage end = exchange(link);
        if (worker.closing()) return;
        platform.post(std::move(end));
    });
}

void start_port_choice(AppContext& context, AppState& state, const std::string& port) {
    start_job(state, context, LinkJob::PortChoice, [port](HandleLink& link) -> AppMessage {
        PortChosen chosen;
        chosen.port = port;
        auto opened = set_port(link, port);
        // Choosing the port already open goes on over that connection; a
        // port that does not open leaves the old connection in place, but no
        // handle is reached on the port chosen.
        if (!opened && link.port_name() != port) {
            chosen.not_opened = kp2::on_port(opened.error(), port);
            return chosen;
        }
        chosen.info_text = get_info_text(link);
        chosen.custom_text = get_text(link);
        auto reply = ping(link);
        chosen.answered = reply && !reply->empty();
        if (!chosen.answered) {
            chosen.failure = exchange_failure(port, reply ? std::nullopt : std::optional(reply.error()));
        }
        return chosen;
    });
}

void handle_port_chosen(AppState& state, Platform& platform, const PortChosen& m) {
    if (m.port != state.selected_port) return;  // another port was chosen meanwhile
    if (m.not_opened) {
        take_handle_texts(state, std::nullopt, std::nullopt);
        state.handle_found = false;
        set_status(state, platform, cause_text(*m.not_opened));
        return;
    }
    take_handle_texts(state, m.info_text, m.custom_text);
    state.handle_found = m.answered;
    if (m.answered && m.port != state.demo_port) state.offer_demo = false;
    if (m.answered) {
        set_status(state, platform, (m.port == state.demo_port ? DEMO_FOUND : "Ручка найдена на ") + m.port);
    } else {
        set_status(state, platform, cause_text(m.failure.value_or(on_port(FailureCause::NotAnswering, m.port))));
    }
}

void handle_ping_answered(AppState& state, Platform& platform, const PingAnswered& m) {
    // Only a ping on the chosen port tells about the handle there.
    if (!m.port || m.port != state.selected_port) return;
    if (m.answered == state.handle_found) return;
    state.handle_found = m.answered;
    if (m.answered) {
        set_status(state, platform, "Ручка снова отвечает на " + *m.port);
    } else {
        set_status(state, platform, cause_text(m.failure.value_or(on_port(FailureCause::NotAnswering, m.port))));
    }
}

void handle_text_stored(AppState& state, Platform& platform, const CustomTextStored& m) {
    // What the handle gives back of the bytes sent.
    const std::string expected = utf8_filter(custom_text_bytes(m.wanted));
    if (m.read_back) {
        state.stored_text = m.read_back;
        state.handle_found = true;
    }
    if (m.read_back && *m.read_back == expected) {
        set_status(state, platform, STATUS_TEXT_STORED);
        return;
    }
    if (m.read_back) {
        set_status(state, platform, "Текст ручки не сохранён: ручка хранит «" + *m.read_back + "»");
        return;
    }
    const LinkFailure failure = m.failure.value_or(LinkFailure{});
    note_reachability(state, failure);
    set_status(state, platform, "Текст ручки не сохранён: " + cause_text(failure));
}

void handle_clock_set(AppState& state, Platform& platform, const ClockSet& m) {
    if (m.answered) {
        state.handle_found = true;
        set_status(state, platform, STATUS_CLOCK_SET + m.clock_text);
        return;
    }
    const LinkFailure failure = m.failure.value_or(LinkFailure{});
    // A handle that keeps silent may still have set its clock: it did not
    // confirm it. Only a line that failed tells about the handle.
    if (failure.cause != FailureCause::NotAnswering) note_reachability(state, failure);
    set_status(state, platform,
               (failure.cause == FailureCause::NotAnswering ? "Ручка не подтвердила установку часов: "
                                                             : "Часы ручки не установлены: ") +
                   cause_text(failure));
}

// A look at the open port that sends nothing: an adapter unplugged shows at
// once, not at the next exchange.
void check_port(AppState& state, AppContext& context) {
    if (link_taken(state) || !state.handle_found) return;
    const std::optional<bool> gone = context.link.line_gone();
    if (!gone || !*gone) return;
    context.link.log() << "the port's line is gone\n";
    state.handle_found = false;
    set_status(state, context.platform, cause_text(on_port(FailureCause::LineLost, state.selected_port)));
}

// The outcome of an export, in the status line: what was saved and where.
void export_outcome(AppState& state, AppContext& context, const std::string& path, const Status& saved,
                    const std::string& what) {
    if (!saved) {
        context.link.log() << "export failed: " << saved.error() << "\n";
        context.platform.show_warning(NOTICE_SAVE_FAILED);
        set_status(state, context.platform, std::string(NOTICE_SAVE_FAILED) + ": " + path);
        return;
    }
    set_status(state, context.platform, what + ": " + path);
}

void export_bytes(AppState& state, AppContext& context, const char* title, const std::string& default_name,
                  FileType type, const Bytes& data, const std::string& what) {
    auto path = context.platform.save_dialog(title, default_name, type);
    if (!path) return;
    // Users and settings files hold PINs: readable by their owner only.
    export_outcome(state, context, *path, save_file_atomic(*path, data, FileAccess::Private), what);
}

// An import file's bytes, of exactly `size` bytes and of the handle's form
// (check_file_content), with the path they came from; shows the notice (the
// first bad place under it) and gives nothing when it cannot be used.
struct ImportedFile {
    std::string path;
    Bytes content;
};

std::optional<ImportedFile> import_file(AppState& state, AppContext& context, const char* title, FileType type,
                                        std::size_t size, FileKind kind, const char* unreadable_notice,
                                        const char* corrupt_notice) {
    Platform& platform = context.platform;
    auto path = platform.open_dialog(title, type);
    if (!path) return std::nullopt;
    auto refuse = [&](const char* notice, const std::string& cause) {
        platform.show_warning(cause.empty() ? std::string(notice) : std::string(notice) + "\n\n" + cause);
        set_status(state, platform, "Файл не загружен: " + *path);
    };
    auto content = read_file_limited(*path, size);
    if (!content) {
        context.link.log() << "import failed: " << content.error() << "\n";
        // A device or a FIFO is no file of ours: that is the content's fault.
        refuse(is_not_regular_file_error(content.error()) ? corrupt_notice : unreadable_notice, "");
        return std::nullopt;
    }
    if (content->size() != size) {
        // A longer file was read one byte past the size only.
        refuse(corrupt_notice, (content->size() > size ? "В файле больше " + std::to_string(size) + " байт"
                                                        : "В файле " + std::to_string(content->size()) + " байт") +
                                   ", а нужно ровно " + std::to_string(size));
        return std::nullopt;
    }
    if (auto looks = check_file_content(*content, kind); !looks) {
        context.link.log() << "import refused: " << content_problem_text(looks.error(), Language::English) << "\n";
        refuse(corrupt_notice, content_problem_text(looks.error(), Language::Russian));
        return std::nullopt;
    }
    return ImportedFile{*path, std::move(content.value())};
}

// Handles one message without what follows it (deferred messages, a close
// that waited): see update.
void handle(AppState& state, const AppMessage& message, AppContext& context) {
    HandleLink& link = context.link;
    Platform& platform = context.platform;

    if ((state.transfer || state.scan) && !allowed_during_transfer(message)) {
        link.log() << (state.transfer ? "busy: memory transfer running, " : "busy: port scan running, ")
                   << message_name(message) << " dropped\n";
        return;
    }
    if (state.job && needs_link(message)) {
        state.deferred.push_back(message);
        return;
    }

    std::visit(
        Overloaded{
            [&](const CustomDataChange& m) { state.custom_text = m.text; },
            [&](const SaveCustomData&) {
                const std::string wanted = state.custom_text.value_or("");
                const CustomTextBytes bytes = custom_text_bytes(state.custom_text);
                start_job(state, context, LinkJob::SaveText, [wanted, bytes](HandleLink& l) -> AppMessage {
                    CustomTextStored stored;
                    stored.wanted = wanted;
                    const std::optional<std::string> port = l.port_name();
                    auto answer = set_text(l, bytes);
                    stored.answered = answer && *answer;
                    // What the handle holds now, read back.
                    if (port && answer) stored.read_back = get_text(l);
                    // An empty text from a handle that kept silent is its silence.
                    if (!stored.answered && stored.read_back && stored.read_back->empty()) stored.read_back.reset();
                    if (!stored.read_back) {
                        stored.failure = exchange_failure(port, answer ? std::nullopt : std::optional(answer.error()));
                    }
                    return stored;
                });
            },
            [&](const PingKeepAlive&) {
                link.log() << "попытка пинга..\n";
                if (!state.keep_alive || link_taken(state)) return;
                link.log() << "успешно\n";
                start_job(state, context, LinkJob::Ping, [](HandleLink& l) -> AppMessage {
                    PingAnswered answered;
                    answered.port = l.port_name();
                    auto reply = ping(l);
                    answered.answered = reply && !reply->empty();
                    if (!answered.answered) {
                        answered.failure =
                            exchange_failure(answered.port, reply ? std::nullopt : std::optional(reply.error()));
                    }
                    return answered;
                });
            },
            [&](const ToggleKeepAlive&) {
                link.log() << "переключение режима сохранения соединения: " << (state.keep_alive ? "false" : "true")
                           << "\n";
                state.keep_alive = !state.keep_alive;
            },
            [&](const SettingsUpdate& m) {
                // Only the four settings bytes have option lists.
                if (m.index > HandleSettings::ACCESS_MODE || m.index >= state.image.size()) return;
                state.image[m.index] = option_code(state.options, m.index, m.text);
                mark_known(state, m.index, 1);
            },
            [&](const AdminPasswdEdited& m) {
                const std::string pin = normalize_admin_pin(m.text);
                const auto digits = admin_pin_digits(pin);
                for (std::size_t i = 0; i < digits.size(); ++i) {
                    const std::size_t at = HandleSettings::ADMIN_PIN_OFFSET + i;
                    if (at < state.image.size()) state.image[at] = digits[i];
                }
                mark_known(state, HandleSettings::ADMIN_PIN_OFFSET, HandleSettings::ADMIN_PIN_SIZE);
                state.admin_pin_input = pin;
            },
            [&](const SettingsTab&) { state.tab = Tab::Settings; },
            [&](const JournalTab&) { state.tab = Tab::Journal; },
            [&](const UsersTab&) { state.tab = Tab::Users; },
            [&](const SerialChoice& m) {
                state.selected_port = m.port;
                start_port_choice(context, state, m.port);
            },
            [&](const RefreshPorts&) { start_scan(state, context, ScanKind::Refresh); },
            [&](const MemDump&) {
                if (may_replace_changes(state, context, UNSAVED_BEFORE_READ, AfterUpload::Read))
                    start_mem_dump(state, context);
            },
            [&](const ExportJournal&) {
                const std::string csv = journal_csv(state.image);
                const std::string stamp = format_local_time(platform.now(), FILE_TIME_FORMAT);
                auto path = platform.save_dialog(DIALOG_EXPORT_JOURNAL, "journal_" + stamp + ".csv", FileType::Journal);
                link.log() << render_dialog_result(path) << std::flush;
                if (!path) return;
                auto saved = save_file_atomic(*path, std::string_view(csv));
                if (!saved) link.log() << "\n";
                export_outcome(state, context, *path, saved,
                               "Журнал сохранён (записей: " + std::to_string(journal_rows(state.image).size()) + ")");
            },
            [&](const ExportUsers&) {
                const Bytes data = export_users(state.image);
                const std::string label = safe_file_label(state.custom_text.value_or(""));
                const std::string stamp = format_local_time(platform.now(), FILE_TIME_FORMAT);
                export_bytes(state, context, DIALOG_EXPORT_CARDS, "cards_" + label + "_" + stamp + ".tumo",
                             FileType::Users, data, "Данные пользователей сохранены");
            },
            [&](const ImportUsers&) {
                auto file = import_file(state, context, DIALOG_IMPORT_CARDS, FileType::Users, USER_TABLE_SIZE,
                                        FileKind::Users, NOTICE_USERS_UNREADABLE, NOTICE_USERS_CORRUPT);
                if (!file) return;
                if (!import_users(state.image, file->content)) {
                    platform.show_warning(NOTICE_USERS_CORRUPT);
                    return;
                }
                mark_known(state, USER_TABLE_OFFSET, USER_TABLE_SIZE);
                state.uid_not_held.clear();
                set_status(state, platform, "Данные пользователей загружены из " + file->path + STATUS_IMPORT_TAIL);
            },
            [&](const ExportSettings&) {
                const Bytes data = export_settings(state.image);
                const std::string label = safe_file_label(state.custom_text.value_or(""));
                const std::string stamp = format_local_time(platform.now(), FILE_TIME_FORMAT);
                export_bytes(state, context, DIALOG_EXPORT_SETTINGS, "settings_" + label + "_" + stamp + ".tumo",
                             FileType::Settings, data, "Настройки сохранены");
            },
            [&](const ImportSettings&) {
                auto file = import_file(state, context, DIALOG_IMPORT_SETTINGS, FileType::Settings, SETTINGS_SIZE,
                                        FileKind::Settings, NOTICE_SETTINGS_UNREADABLE, NOTICE_SETTINGS_CORRUPT);
                if (!file) return;
                if (!import_settings(state.image, file->content)) {
                    platform.show_warning(NOTICE_SETTINGS_CORRUPT);
                    return;
                }
                mark_known(state, 0, SETTINGS_SIZE);
                // What the PIN field shows is what the next write sends.
                state.admin_pin_input = admin_pin_text(state.image);
                set_status(state, platform, "Настройки загружены из " + file->path + STATUS_IMPORT_TAIL);
            },
            [&](const MemUpload&) { start_mem_upload(state, context); },
            [&](const TimeSync&) {
                state.clock_text = format_local_time(platform.now(), CLOCK_TEXT_FORMAT);
                start_job(state, context, LinkJob::SetClock, [text = state.clock_text](HandleLink& l) -> AppMessage {
                    ClockSet set;
                    set.clock_text = text;
                    const std::optional<std::string> port = l.port_name();
                    // The computer's clock outside the years the handle keeps
                    // sends nothing.
                    const auto clock = parse_clock_text(text);
                    if (!clock) {
                        set.failure = link_failure(FailureCause::Other, clock_refusal_text(clock.error()));
                        return set;
                    }
                    auto answer = set_clock(l, *clock);
                    set.answered = answer && *answer;
                    if (!set.answered) {
                        set.failure = exchange_failure(port, answer ? std::nullopt : std::optional(answer.error()));
                    }
                    return set;
                });
            },
            [&](const UserEdited& m) {
                apply_user_edit(state.image, m.index, m.field, m.text);
                const bool card = m.field == UserField::Card;
                if (m.index < USER_ENTRY_COUNT) {
                    mark_known(state, user_entry_offset(m.index) + (card ? 0 : UserEntry::PIN_OFFSET),
                               card ? UserEntry::UID_SIZE : UserEntry::PIN_SIZE);
                }
                if (card) {
                    if (uid_held_as_typed(m.text)) state.uid_not_held.erase(m.index);
                    else state.uid_not_held[m.index] = m.text;
                }
            },
            [&](const TransferFinished& m) { handle_transfer_finished(state, context, m); },
            [&](const StopTransfer&) {
                // A write that has begun must finish; reads may stop.
                if (!state.transfer || state.transfer->kind == TransferKind::UploadWrite) return;
                link.log() << "stopping the memory read\n";
                context.worker.cancel();
            },
            [&](const ScanFinished& m) { handle_scan_finished(state, context, m); },
            [&](const RestoreBackup&) {
                if (may_replace_changes(state, context, UNSAVED_BEFORE_RESTORE, AfterUpload::Restore))
                    start_restore(state, context);
            },
            [&](const CloseRequested&) { request_close(state, context); },
            [&](const PortCheck&) { check_port(state, context); },
            [&](const PortChosen& m) {
                state.job.reset();
                handle_port_chosen(state, platform, m);
            },
            [&](const PingAnswered& m) {
                state.job.reset();
                handle_ping_answered(state, platform, m);
            },
            [&](const CustomTextStored& m) {
                state.job.reset();
                handle_text_stored(state, platform, m);
            },
            [&](const ClockSet& m) {
                state.job.reset();
                handle_clock_set(state, platform, m);
            },
            [&](const DemoStarted& m) {
                state.demo_port = m.port;
                state.offer_demo = false;
                // Listed after the system's ports (in place of the entry that
                // says there are none).
                if (state.ports.size() == 1 &&
                    (state.ports[0] == NO_PORTS_AT_START || state.ports[0] == NO_PORTS_ON_REFRESH))
                    state.ports.clear();
                if (std::find(state.ports.begin(), state.ports.end(), m.port) == state.ports.end())
                    state.ports.push_back(m.port);
                state.selected_port = m.port;
                start_port_choice(context, state, m.port);
            },
        },
        message);
}

}  // namespace

const char* message_name(const AppMessage& message) { return MESSAGE_NAMES[message.index()]; }

std::vector<FileFilter> file_filters(FileType type) {
    std::vector<FileFilter> filters;
    switch (type) {
    case FileType::Users: filters.push_back({"Данные пользователей", "*.tumo"}); break;
    case FileType::Settings: filters.push_back({"Настройки", "*.tumo"}); break;
    case FileType::Journal: filters.push_back({"Журнал событий", "*.csv"}); break;
    case FileType::Backup: filters.push_back({"Резервные копии", "*.kp2"}); break;
    case FileType::Restore: filters.push_back({"Резервные копии и файлы ручки", "*.kp2 *.tumo"}); break;
    }
    filters.push_back({FILTER_ALL_FILES, "*"});
    return filters;
}


bool link_taken(const AppState& state) { return state.transfer || state.scan || state.job; }

bool on_demo_handle(const AppState& state) { return state.demo_port && state.selected_port == state.demo_port; }

bool has_unsaved_changes(const AppState& state) {
    if (state.image.size() < CONFIG_AREA_SIZE) return false;
    for (std::size_t i = 0; i < CONFIG_AREA_SIZE; ++i) {
        if (!state.known.test(i) || handle_own_byte(i)) continue;
        if (!state.handle_area || state.image[i] != (*state.handle_area)[i]) return true;
    }
    return false;
}

bool shows_default_settings(const AppState& state) {
    for (std::size_t i = 0; i <= HandleSettings::ACCESS_MODE; ++i)
        if (!state.known.test(i)) return true;
    for (std::size_t i = 0; i < HandleSettings::ADMIN_PIN_SIZE; ++i)
        if (!state.known.test(HandleSettings::ADMIN_PIN_OFFSET + i)) return true;
    return false;
}

AppState new_state(AppContext& context) {
    AppState state;
    state.image = blank_image();
    state.clock_text = format_local_time(context.platform.now(), CLOCK_TEXT_FORMAT);
    state.options = setting_options();
    state.admin_pin_input.clear();
    state.keep_alive = false;
    state.tab = Tab::Journal;
    // The window shows at once; the ports are scanned meanwhile.
    start_scan(state, context, ScanKind::Startup);
    return state;
}

void update(AppState& state, const AppMessage& message, AppContext& context) {
    handle(state, message, context);
    // Once the link is free: a close that waited for it, then the messages
    // that waited for a short exchange, in their order.
    for (;;) {
        follow_wait_box(state, context.platform);
        if (link_taken(state)) break;
        if (state.close_requested) {
            state.close_requested = false;
            request_close(state, context);
            continue;
        }
        if (state.deferred.empty()) break;
        AppMessage next = std::move(state.deferred.front());
        state.deferred.pop_front();
        handle(state, next, context);
    }
}

}  // namespace kp2::app
