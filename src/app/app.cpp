#include "app/app.hpp"

#include <algorithm>
#include <type_traits>

#include "app/causes.hpp"
#include "app/operations.hpp"
#include "app/write_plan.hpp"
#include "data/cards.hpp"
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
    "CustomDataChange", "SaveCustomData", "PingKeepAlive", "ToggleKeepAlive", "SettingsUpdate",
    "AdminPasswdEdited", "SettingsTab",   "JournalTab",    "CardsTab",        "SerialChoice",
    "RefreshPorts",     "MemDump",        "ExportJournal", "ExportCards",     "ImportCards",
    "ExportSettings",   "ImportSettings", "MemUpload",     "TimeSync",        "CardEdited",
    "TransferFinished", "StopTransfer",   "ScanFinished",
};
static_assert(std::size(MESSAGE_NAMES) == std::variant_size_v<AppMessage>);

// Messages that neither reach the link nor touch the image (nor the
// keep-alive flag a transfer has taken over), and so may be handled while a
// memory transfer runs. The tick is handled too: with keep-alive off it only
// prints.
bool allowed_during_transfer(const AppMessage& message) {
    return std::holds_alternative<CustomDataChange>(message) || std::holds_alternative<PingKeepAlive>(message) ||
           std::holds_alternative<SettingsTab>(message) || std::holds_alternative<JournalTab>(message) ||
           std::holds_alternative<CardsTab>(message) || std::holds_alternative<TransferFinished>(message) ||
           std::holds_alternative<StopTransfer>(message) || std::holds_alternative<ScanFinished>(message);
}

void set_status(AppState& state, Platform& platform, std::string text) {
    state.status = std::move(text);
    state.status_time = format_local_time(platform.now(), STATUS_TIME_FORMAT);
}

// The notice of a failed transfer: its first line, then why.
std::string failure_notice(const LinkFailure& failure) {
    return std::string(NOTICE_PROGRAMMING_MODE) + "\n\n" + cause_text(failure);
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

void show_transfer_failure(Platform& platform, const LinkFailure& failure) {
    platform.close_wait_box();
    platform.show_warning(failure_notice(failure));
}

// A transfer that ended without its result: stopped from the wait box, it
// only says `stopped_status` (nothing went wrong); otherwise the notice
// tells the cause.
void report_failed_transfer(AppState& state, AppContext& context, const TransferFinished& finished,
                            const char* stopped_status) {
    Platform& platform = context.platform;
    const LinkFailure failure = failure_of(finished, context.link);
    note_reachability(state, failure);
    if (failure.cause == FailureCause::Stopped) {
        platform.close_wait_box();
        set_status(state, platform, stopped_status);
    } else {
        show_transfer_failure(platform, failure);
        set_status(state, platform, cause_text(failure));
    }
}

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

void start_transfer(AppState& state, AppContext& context, TransferKind kind) {
    state.transfer = TransferInProgress{kind, state.keep_alive, 0, {}};
    state.keep_alive = false;
    context.platform.show_wait_box(wait_box_title(context.platform.now()), WAIT_BOX_TEXT);
}

// Ends a transfer on the thread that runs update: keep-alive back as it was.
void end_transfer(AppState& state) {
    if (state.transfer) state.keep_alive = state.transfer->keep_alive_before;
    state.transfer.reset();
}

void handle_mem_dump(AppState& state, AppContext& context) {
    start_transfer(state, context, TransferKind::Dump);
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
        finished.elapsed = since(start);
        if (read) {
            progress.finish(MEMORY_SIZE);
            finished.image = std::move(read.value());
        } else {
            finished.failure = diagnose_failure(link, read.error());
        }
        platform.post(std::move(finished));
    });
}

// Scans the ports on the transfer thread; the texts of the handle are read
// there too when it was found on a port the link did not hold before.
void start_scan(AppState& state, AppContext& context, ScanKind kind) {
    state.scan = kind;
    set_status(state, context.platform, STATUS_SEARCHING);
    HandleLink& link = context.link;
    Platform& platform = context.platform;
    TransferWorker& worker = context.worker;
    context.worker.start([&link, &platform, &worker, kind](std::stop_token stop) {
        const std::optional<std::string> before = link.port_name();
        ScanFinished finished;
        finished.kind = kind;
        finished.result = scan_ports(link, stop);
        if (worker.closing()) return;
        if (finished.result.found && finished.result.found != before) {
            finished.texts_read = true;
            finished.info_text = get_info_text(link);
            finished.custom_text = get_text(link);
        }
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
    if (finished.texts_read) {
        state.info_text = finished.info_text;
        state.custom_text = finished.custom_text;
    }
    set_status(state, context.platform, scan_outcome_text(result));
}

// Exchanges of an upload as the wait box counts them: the configuration
// area read, then the planned writes with their read-back. Until the plan is
// known the whole write list is assumed, so the bar only ever moves on.
constexpr std::size_t UPLOAD_READ_EXCHANGES = READBACK_EXCHANGES;

void handle_mem_upload(AppState& state, AppContext& context) {
    start_transfer(state, context, TransferKind::UploadRead);
    TransferWorker& worker = context.worker;
    // The write takes exactly the configuration area; an image without one
    // (which a sound image never is) sends nothing.
    if (state.image.size() < CONFIG_AREA_SIZE) {
        context.platform.close_wait_box();
        context.platform.show_warning(NOTICE_PROGRAMMING_MODE);
        context.platform.close_wait_box();
        end_transfer(state);
        return;
    }
    // First what the handle holds now: the plan is made against it.
    HandleLink& link = context.link;
    Platform& platform = context.platform;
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
        } else {
            finished.failure = diagnose_failure(link, area.error());
        }
        platform.post(std::move(finished));
    });
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
    return out;
}

// The handle's configuration area has been read: plan, ask when the plan
// would lose data, keep a backup, then send only the changes.
void handle_upload_read(AppState& state, AppContext& context, const TransferFinished& finished) {
    Platform& platform = context.platform;
    if (finished.failure || !finished.image || finished.image->size() != CONFIG_AREA_SIZE) {
        context.link.log() << "reading the handle before the write failed: "
                           << (finished.failure ? failure_diagnostic(*finished.failure)
                                                : std::string("the configuration area came short"))
                           << "\n";
        report_failed_transfer(state, context, finished, STATUS_WRITE_CANCELLED);
        platform.close_wait_box();
        end_transfer(state);
        return;
    }
    state.handle_found = true;
    const Bytes& held = *finished.image;
    Bytes wanted(state.image.begin(), state.image.begin() + static_cast<std::ptrdiff_t>(CONFIG_AREA_SIZE));
    const auto held_area = std::span<const std::uint8_t, CONFIG_AREA_SIZE>(held.data(), CONFIG_AREA_SIZE);
    const auto wanted_area = std::span<const std::uint8_t, CONFIG_AREA_SIZE>(wanted.data(), CONFIG_AREA_SIZE);
    WritePlan plan = plan_write(held_area, wanted_area, false, !state.image_loaded);
    const auto summary = plan_summary(plan, Language::Russian);
    context.link.log() << "write plan: " << plan.writes.size() << " of " << plan.list_size << " writes\n";

    if (plan.empty()) {
        platform.close_wait_box();
        set_status(state, platform, STATUS_NO_CHANGES);
        end_transfer(state);
        return;
    }
    if (const auto reasons = question_reasons(plan, Language::Russian); !reasons.empty()) {
        platform.close_wait_box();
        std::string text = joined(summary) + "\n\nПочему спрашиваем:";
        for (const auto& reason : reasons) text += "\n- " + reason;
        if (!platform.confirm_write(text)) {
            set_status(state, platform, STATUS_WRITE_CANCELLED);
            end_transfer(state);
            return;
        }
        platform.show_wait_box(wait_box_title(platform.now()), WAIT_BOX_TEXT);
    }

    auto backup = save_backup(context.backup_folder, held, state.custom_text, platform.now());
    if (!backup) {
        context.link.log() << "backup failed: " << backup.error() << "\n";
        platform.close_wait_box();
        platform.show_warning(std::string(NOTICE_BACKUP_FAILED) + "\n\n" + backup.error());
        set_status(state, platform, NOTICE_BACKUP_FAILED);
        end_transfer(state);
        return;
    }
    context.link.log() << "backup saved: " << *backup << "\n";

    state.transfer->kind = TransferKind::UploadWrite;
    state.transfer->planned = plan.writes.size();
    state.transfer->backup_path = *backup;
    HandleLink& link = context.link;
    TransferWorker& worker = context.worker;
    context.worker.start([&link, &platform, &worker, wanted = std::move(wanted),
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
                result.sent = written.error().sent;
                result.failure = diagnose_failure(link, written.error().error);
            }
            platform.post(std::move(result));
        });
}

void handle_upload_written(AppState& state, AppContext& context, const TransferFinished& finished) {
    Platform& platform = context.platform;
    const std::string backup = state.transfer->backup_path;
    const std::size_t planned = state.transfer->planned;
    if (finished.failure) {
        context.link.log() << "write failed after " << finished.sent << " of " << planned
                           << " writes: " << *finished.failure << "\n";
        const std::string partial =
            partial_write_text(WriteFailure{*finished.failure, finished.sent, planned}, backup, Language::Russian);
        const LinkFailure failure = failure_of(finished, context.link);
        note_reachability(state, failure);
        platform.close_wait_box();
        platform.show_warning(failure_notice(failure) + ". " + partial);
        set_status(state, platform, cause_text(failure) + ". " + partial);
    } else {
        context.link.log() << "Обновление данных ручки..\n";
        state.handle_found = true;
        set_status(state, platform,
                   std::string(STATUS_WRITTEN) + " (записей: " + std::to_string(planned) +
                       "); резервная копия: " + backup);
    }
    platform.close_wait_box();
    end_transfer(state);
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
        state.image = *finished.image;
        state.image_loaded = true;
        state.uid_not_held.clear();
        state.handle_found = true;
        set_status(state, platform, read_outcome_text(state.image.size(), finished.elapsed));
    }
    platform.close_wait_box();
    if (state.image.size() > 15) state.admin_pin_input = admin_pin_text(state.image);
    end_transfer(state);
}

void export_bytes(AppContext& context, const char* title, const std::string& default_name, const Bytes& data) {
    auto path = context.platform.save_dialog(title, default_name);
    if (!path) return;
    // Users and settings files hold PINs: readable by their owner only.
    if (auto saved = save_file_atomic(*path, data, FileAccess::Private); !saved) {
        context.link.log() << "export failed: " << saved.error() << "\n";
        context.platform.show_warning(NOTICE_SAVE_FAILED);
    }
}

// Reads an import file of exactly `size` bytes; shows the notices and gives
// nothing when it cannot be used.
std::optional<Bytes> import_file(AppContext& context, const char* title, std::size_t size,
                                 const char* unreadable_notice, const char* corrupt_notice) {
    auto path = context.platform.open_dialog(title);
    if (!path) return std::nullopt;
    auto content = read_file_limited(*path, size);
    if (!content) {
        context.link.log() << "import failed: " << content.error() << "\n";
        // A device or a FIFO is no file of ours: that is the content's fault.
        context.platform.show_warning(is_not_regular_file_error(content.error()) ? corrupt_notice
                                                                                 : unreadable_notice);
        return std::nullopt;
    }
    if (content->size() != size) {
        context.platform.show_warning(corrupt_notice);
        return std::nullopt;
    }
    return std::move(content.value());
}

}  // namespace

const char* message_name(const AppMessage& message) { return MESSAGE_NAMES[message.index()]; }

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
    HandleLink& link = context.link;
    Platform& platform = context.platform;

    if ((state.transfer || state.scan) && !allowed_during_transfer(message)) {
        link.log() << (state.transfer ? "busy: memory transfer running, " : "busy: port scan running, ")
                   << message_name(message) << " dropped\n";
        return;
    }

    std::visit(
        Overloaded{
            [&](const CustomDataChange& m) { state.custom_text = m.text; },
            [&](const SaveCustomData&) { set_text(link, custom_text_bytes(state.custom_text)); },
            [&](const PingKeepAlive&) {
                link.log() << "попытка пинга..\n";
                if (!state.keep_alive || state.transfer || state.scan) return;
                link.log() << "успешно\n";
                auto reply = ping(link);
                // Only a ping on the chosen port tells about the handle there.
                const std::optional<std::string> port = link.port_name();
                if (!port || port != state.selected_port) return;
                const bool answered = reply && !reply->empty();
                if (answered == state.handle_found) return;
                state.handle_found = answered;
                if (answered) {
                    set_status(state, platform, "Ручка снова отвечает на " + *port);
                } else {
                    set_status(state, platform,
                               cause_text(reply ? LinkFailure{FailureCause::NotAnswering, *port, std::nullopt, {}, {}}
                                                : reply.error()));
                }
            },
            [&](const ToggleKeepAlive&) {
                link.log() << "переключение режима сохранения соединения: " << (state.keep_alive ? "false" : "true")
                           << "\n";
                state.keep_alive = !state.keep_alive;
            },
            [&](const SettingsUpdate& m) {
                // Only the four settings bytes have option lists.
                if (m.list > HandleSettings::ACCESS_MODE || m.list >= state.image.size()) return;
                state.image[m.list] = option_code(state.options, m.list, m.text);
            },
            [&](const AdminPasswdEdited& m) {
                const std::string pin = normalize_admin_pin(m.text);
                const auto digits = admin_pin_digits(pin);
                for (std::size_t i = 0; i < digits.size(); ++i) {
                    const std::size_t at = HandleSettings::ADMIN_PIN_OFFSET + i;
                    if (at < state.image.size()) state.image[at] = digits[i];
                }
                state.admin_pin_input = pin;
            },
            [&](const SettingsTab&) { state.tab = Tab::Settings; },
            [&](const JournalTab&) { state.tab = Tab::Journal; },
            [&](const CardsTab&) { state.tab = Tab::Cards; },
            [&](const SerialChoice& m) {
                state.selected_port = m.port;
                auto opened = set_port(link, m.port);
                // Choosing the port already open goes on over that connection;
                // a port that does not open leaves the old connection in place,
                // but no handle is reached on the port chosen.
                if (!opened && link.port_name() != m.port) {
                    state.info_text.reset();
                    state.custom_text.reset();
                    state.handle_found = false;
                    set_status(state, platform, cause_text(opened.error()));
                    return;
                }
                state.info_text = get_info_text(link);
                state.custom_text = get_text(link);
                auto reply = ping(link);
                state.handle_found = reply && !reply->empty();
                if (state.handle_found) {
                    set_status(state, platform, "Ручка найдена на " + m.port);
                } else {
                    set_status(state, platform,
                               cause_text(reply ? LinkFailure{FailureCause::NotAnswering, m.port, std::nullopt, {}, {}}
                                                : reply.error()));
                }
            },
            [&](const RefreshPorts&) { start_scan(state, context, ScanKind::Refresh); },
            [&](const MemDump&) { handle_mem_dump(state, context); },
            [&](const ExportJournal&) {
                const std::string csv = journal_csv(state.image);
                const std::string stamp = format_local_time(platform.now(), FILE_TIME_FORMAT);
                auto path = platform.save_dialog(DIALOG_EXPORT_JOURNAL, "journal_" + stamp + ".csv");
                link.log() << render_dialog_result(path) << std::flush;
                if (!path) return;
                if (auto saved = save_file_atomic(*path, std::string_view(csv)); !saved) {
                    link.log() << "\nexport failed: " << saved.error() << "\n";
                    platform.show_warning(NOTICE_SAVE_FAILED);
                }
            },
            [&](const ExportCards&) {
                const Bytes data = export_users(state.image);
                const std::string label = safe_file_label(state.custom_text.value_or(""));
                const std::string stamp = format_local_time(platform.now(), FILE_TIME_FORMAT);
                export_bytes(context, DIALOG_EXPORT_CARDS, "cards_" + label + "_" + stamp + ".tumo", data);
            },
            [&](const ImportCards&) {
                auto content = import_file(context, DIALOG_IMPORT_CARDS, USER_TABLE_SIZE, NOTICE_USERS_UNREADABLE,
                                           NOTICE_USERS_CORRUPT);
                if (!content) return;
                if (!import_users(state.image, *content)) {
                    platform.show_warning(NOTICE_USERS_CORRUPT);
                    return;
                }
                state.image_loaded = true;
                state.uid_not_held.clear();
            },
            [&](const ExportSettings&) {
                const Bytes data = export_settings(state.image);
                const std::string label = safe_file_label(state.custom_text.value_or(""));
                const std::string stamp = format_local_time(platform.now(), FILE_TIME_FORMAT);
                export_bytes(context, DIALOG_EXPORT_SETTINGS, "settings_" + label + "_" + stamp + ".tumo", data);
            },
            [&](const ImportSettings&) {
                auto content = import_file(context, DIALOG_IMPORT_SETTINGS, SETTINGS_SIZE, NOTICE_SETTINGS_UNREADABLE,
                                           NOTICE_SETTINGS_CORRUPT);
                if (!content) return;
                if (!import_settings(state.image, *content)) {
                    platform.show_warning(NOTICE_SETTINGS_CORRUPT);
                    return;
                }
                state.image_loaded = true;
                // What the PIN field shows is what the next write sends.
                state.admin_pin_input = admin_pin_text(state.image);
            },
            [&](const MemUpload&) { handle_mem_upload(state, context); },
            [&](const TimeSync&) {
                state.clock_text = format_local_time(platform.now(), CLOCK_TEXT_FORMAT);
                set_clock(link, state.clock_text);
            },
            [&](const CardEdited& m) {
                apply_card_edit(state.image, m.index, m.uid, m.text);
                if (m.uid) {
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
        },
        message);
}

}  // namespace kp2::app
