#include "app/app.hpp"

#include <algorithm>
#include <type_traits>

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

void TransferWorker::stop() {
    if (!thread_.joinable()) return;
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
    "TransferFinished",
};
static_assert(std::size(MESSAGE_NAMES) == std::variant_size_v<AppMessage>);

// Messages that neither reach the link nor touch the image (nor the
// keep-alive flag a transfer has taken over), and so may be handled while a
// memory transfer runs. The tick is handled too: with keep-alive off it only
// prints.
bool allowed_during_transfer(const AppMessage& message) {
    return std::holds_alternative<CustomDataChange>(message) || std::holds_alternative<PingKeepAlive>(message) ||
           std::holds_alternative<SettingsTab>(message) || std::holds_alternative<JournalTab>(message) ||
           std::holds_alternative<CardsTab>(message) || std::holds_alternative<TransferFinished>(message);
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

void show_transfer_failure(Platform& platform) {
    platform.close_wait_box();
    platform.show_warning(NOTICE_PROGRAMMING_MODE);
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
    context.worker.start([&link, &platform](std::stop_token stop) {
        ProgressRelay progress(platform);
        auto read = read_memory(
            link, [&progress](std::size_t done, std::size_t total) { progress(done, total); }, stop);
        // The program is closing: nobody is left to handle the result.
        if (stop.stop_requested()) return;
        TransferFinished finished{TransferKind::Dump, std::nullopt, std::nullopt};
        if (read) {
            progress.finish(MEMORY_SIZE);
            finished.image = std::move(read.value());
        } else {
            finished.error = read.error();
        }
        platform.post(std::move(finished));
    });
}

// Exchanges of an upload as the wait box counts them: the configuration
// area read, then the planned writes with their read-back. Until the plan is
// known the whole write list is assumed, so the bar only ever moves on.
constexpr std::size_t UPLOAD_READ_EXCHANGES = READBACK_EXCHANGES;

void handle_mem_upload(AppState& state, AppContext& context) {
    start_transfer(state, context, TransferKind::UploadRead);
    // The write takes exactly the configuration area; an image without one
    // (which a sound image never is) sends nothing.
    if (state.image.size() < CONFIG_AREA_SIZE) {
        show_transfer_failure(context.platform);
        context.platform.close_wait_box();
        end_transfer(state);
        return;
    }
    // First what the handle holds now: the plan is made against it.
    HandleLink& link = context.link;
    Platform& platform = context.platform;
    context.worker.start([&link, &platform](std::stop_token stop) {
        auto area = read_config_area(
            link,
            [&platform](std::size_t done, std::size_t) {
                platform.wait_box_progress(done, UPLOAD_READ_EXCHANGES + UPLOAD_EXCHANGES);
            },
            stop);
        if (stop.stop_requested()) return;
        TransferFinished finished{TransferKind::UploadRead, std::nullopt, std::nullopt, 0};
        if (area) {
            finished.image = std::move(area.value());
        } else {
            finished.error = area.error();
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
    if (finished.error || !finished.image || finished.image->size() != CONFIG_AREA_SIZE) {
        context.link.log() << "reading the handle before the write failed: "
                           << finished.error.value_or("the configuration area came short") << "\n";
        show_transfer_failure(platform);
        platform.close_wait_box();
        end_transfer(state);
        return;
    }
    const Bytes& held = *finished.image;
    Bytes wanted(state.image.begin(), state.image.begin() + static_cast<std::ptrdiff_t>(CONFIG_AREA_SIZE));
    const auto held_area = std::span<const std::uint8_t, CONFIG_AREA_SIZE>(held.data(), CONFIG_AREA_SIZE);
    const auto wanted_area = std::span<const std::uint8_t, CONFIG_AREA_SIZE>(wanted.data(), CONFIG_AREA_SIZE);
    WritePlan plan = plan_write(held_area, wanted_area, false, !state.image_loaded);
    const auto summary = plan_summary(plan, Language::Russian);
    context.link.log() << "write plan: " << plan.writes.size() << " of " << plan.list_size << " writes\n";

    if (plan.empty()) {
        platform.close_wait_box();
        state.status = STATUS_NO_CHANGES;
        end_transfer(state);
        return;
    }
    if (const auto reasons = question_reasons(plan, Language::Russian); !reasons.empty()) {
        platform.close_wait_box();
        std::string text = joined(summary) + "\n\nПочему спрашиваем:";
        for (const auto& reason : reasons) text += "\n- " + reason;
        if (!platform.confirm_write(text)) {
            state.status = STATUS_WRITE_CANCELLED;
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
        state.status = NOTICE_BACKUP_FAILED;
        end_transfer(state);
        return;
    }
    context.link.log() << "backup saved: " << *backup << "\n";

    state.transfer->kind = TransferKind::UploadWrite;
    state.transfer->planned = plan.writes.size();
    state.transfer->backup_path = *backup;
    HandleLink& link = context.link;
    context.worker.start(
        [&link, &platform, wanted = std::move(wanted), writes = std::move(plan.writes)](std::stop_token stop) {
            const std::size_t total = UPLOAD_READ_EXCHANGES + checked_write_exchanges(writes);
            auto written = write_checked(
                link, std::span<const std::uint8_t, CONFIG_AREA_SIZE>(wanted.data(), CONFIG_AREA_SIZE), writes,
                [&platform, total](std::size_t done, std::size_t) {
                    platform.wait_box_progress(UPLOAD_READ_EXCHANGES + done, total);
                },
                stop);
            if (stop.stop_requested() && !written) return;
            TransferFinished result{TransferKind::UploadWrite, std::nullopt, std::nullopt, 0};
            if (!written) {
                result.error = written.error().error;
                result.sent = written.error().sent;
            }
            platform.post(std::move(result));
        });
}

void handle_upload_written(AppState& state, AppContext& context, const TransferFinished& finished) {
    Platform& platform = context.platform;
    const std::string backup = state.transfer->backup_path;
    const std::size_t planned = state.transfer->planned;
    if (finished.error) {
        context.link.log() << "write failed after " << finished.sent << " of " << planned
                           << " writes: " << *finished.error << "\n";
        const std::string partial =
            partial_write_text(WriteFailure{*finished.error, finished.sent, planned}, backup, Language::Russian);
        platform.close_wait_box();
        platform.show_warning(std::string(NOTICE_PROGRAMMING_MODE) + "\n\n" + partial);
        state.status = partial;
    } else {
        context.link.log() << "Обновление данных ручки..\n";
        state.status = std::string(STATUS_WRITTEN) + " (записей: " + std::to_string(planned) +
                       "); резервная копия: " + backup;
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
    if (finished.error || !whole) {
        if (!finished.error && finished.image) {
            context.link.log() << "read result of " << finished.image->size() << " bytes refused\n";
        }
        show_transfer_failure(platform);
    } else {
        state.image = *finished.image;
        state.image_loaded = true;
        state.uid_not_held.clear();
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
    HandleLink& link = context.link;
    AppState state;
    state.image = blank_image();
    state.selected_port = find_handle(link);
    state.handle_found = state.selected_port.has_value();
    if (state.handle_found) {
        state.info_text = get_info_text(link);
        state.custom_text = get_text(link);
    }
    if (auto ports = list_ports(link)) {
        state.ports = std::move(*ports);
    } else {
        state.ports = {NO_PORTS_AT_START};
    }
    state.clock_text = format_local_time(context.platform.now(), CLOCK_TEXT_FORMAT);
    state.options = setting_options();
    state.admin_pin_input.clear();
    state.keep_alive = false;
    state.tab = Tab::Journal;
    return state;
}

void update(AppState& state, const AppMessage& message, AppContext& context) {
    HandleLink& link = context.link;
    Platform& platform = context.platform;

    if (state.transfer && !allowed_during_transfer(message)) {
        link.log() << "busy: memory transfer running, " << message_name(message) << " dropped\n";
        return;
    }

    std::visit(
        Overloaded{
            [&](const CustomDataChange& m) { state.custom_text = m.text; },
            [&](const SaveCustomData&) { set_text(link, custom_text_bytes(state.custom_text)); },
            [&](const PingKeepAlive&) {
                link.log() << "попытка пинга..\n";
                if (!state.keep_alive || state.transfer) return;
                link.log() << "успешно\n";
                (void)ping(link);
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
                (void)set_port(link, m.port);
                state.info_text = get_info_text(link);
                state.custom_text = get_text(link);
                state.handle_found = probe_port(link, m.port);
            },
            [&](const RefreshPorts&) {
                if (state.selected_port) (void)set_port(link, *state.selected_port);
                if (auto ports = list_ports(link)) {
                    state.ports = std::move(*ports);
                } else {
                    state.ports = {NO_PORTS_ON_REFRESH};
                }
            },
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
        },
        message);
}

}  // namespace kp2::app
