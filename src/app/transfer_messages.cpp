// The memory transfers and their ends: the read ("Выгрузка v"), the upload
// ("Загрузка ^": the handle's configuration area read first, the plan, the
// question, the backup, then the checked writes), a restore from a file,
// what follows an upload of unsaved changes, and closing the window. The
// transfers run on the transfer thread and post a TransferFinished, which
// update hands to handle_transfer_finished.

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/causes.hpp"
#include "app/handlers.hpp"
#include "core/backups.hpp"
#include "core/operations.hpp"
#include "core/write_plan.hpp"
#include "data/settings.hpp"
#include "device/commands.hpp"
#include "device/transfer.hpp"

namespace kp2::app {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The failure a transfer result carries; a result that carries none (a read
// that came short) failed for no cause the link can tell.
LinkFailure failure_of(const TransferFinished& finished, HandleLink& link) {
    if (finished.failure) return *finished.failure;
    return port_failure(FailureCause::Other, link.port_name());
}

// Exchanges of an upload as the wait box counts them: the configuration
// area read, then the planned writes with their read-back. Until the plan is
// known the whole write list is assumed, so the bar only ever moves on.
constexpr std::size_t UPLOAD_READ_EXCHANGES = READBACK_EXCHANGES;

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
    state.transfer = TransferInProgress{kind, state.keep_alive, 0, {}, {}, false, std::nullopt};
    state.keep_alive = false;
}

void put_back(AppState& state, CopyKept kept) {
    state.image = std::move(kept.image);
    state.known = kept.known;
    state.admin_pin_input = std::move(kept.admin_pin_input);
    state.uid_not_held = std::move(kept.uid_not_held);
    state.copy_outdated = kept.copy_outdated;
}

// A restore that ends before its writes began leaves the program's copy as
// it was before the file went into it. Whether one was put back.
bool put_back_copy(AppState& state) {
    if (!state.transfer || !state.transfer->copy_before) return false;
    put_back(state, std::move(*state.transfer->copy_before));
    state.transfer->copy_before.reset();
    return true;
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

}  // namespace

void start_mem_dump(AppState& state, AppContext& context) {
    start_transfer(state, TransferKind::Dump);
    HandleLink& link = context.link;
    Platform& platform = context.platform;
    TransferWorker& worker = context.worker;
    // How far the journal went when the program's copy was read, if it was.
    const std::size_t read_before = state.image.size() > JOURNAL_OFFSET ? state.image.size() : 0;
    context.worker.start([&link, &platform, &worker, read_before](std::stop_token stop) {
        const auto start = Clock::now();
        ProgressRelay progress(platform);
        // The bar is scaled to what the read is known to read: the
        // configuration area, then the journal up to where the last read
        // ended or at least one block past the last one read; the journal's
        // end (its first erased block) fills it.
        auto read = read_memory(
            link,
            [&progress, read_before](std::size_t done, std::size_t) {
                const std::size_t ahead = std::min(done + READ_BLOCK_SIZE, MEMORY_SIZE);
                progress(done, std::max({read_before, CONFIG_AREA_SIZE + READ_BLOCK_SIZE, ahead, done}));
            },
            stop);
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

void start_mem_upload(AppState& state, AppContext& context, std::string restoring,
                      std::optional<CopyKept> copy_before) {
    // The write takes exactly the configuration area; an image without one
    // (which a sound image never is) sends nothing.
    if (state.image.size() < CONFIG_AREA_SIZE) {
        if (copy_before) put_back(state, std::move(*copy_before));
        state.after_upload.reset();
        notify(state, context.platform, NOTICE_NOTHING_TO_WRITE);
        return;
    }
    start_transfer(state, TransferKind::UploadRead);
    state.transfer->restoring = std::move(restoring);
    state.transfer->copy_before = std::move(copy_before);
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

namespace {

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
    const bool restore = !state.transfer->restoring.empty();
    const char* cancelled = restore ? STATUS_RESTORE_CANCELLED : STATUS_WRITE_CANCELLED;
    if (finished.failure || !finished.image || finished.image->size() != CONFIG_AREA_SIZE) {
        context.link.log() << "reading the handle before the write failed: "
                           << (finished.failure ? failure_diagnostic(*finished.failure)
                                                : std::string("the configuration area came short"))
                           << "\n";
        put_back_copy(state);
        report_failed_transfer(state, context, finished, cancelled);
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
    // The copy is the handle's now, but for what was restored or edited.
    state.copy_outdated = false;
    if (!pin_known) state.admin_pin_input = admin_pin_text(state.image);

    Bytes wanted = config_area_of(state.image);
    const auto held_area = std::span<const std::uint8_t, CONFIG_AREA_SIZE>(held.data(), CONFIG_AREA_SIZE);
    const auto wanted_area = std::span<const std::uint8_t, CONFIG_AREA_SIZE>(wanted.data(), CONFIG_AREA_SIZE);
    core::WritePlan plan = core::plan_write(held_area, wanted_area);
    const auto summary = core::plan_summary(plan, core::Language::Russian);
    context.link.log() << "write plan: " << plan.writes.size() << " of " << plan.list_size << " writes\n";

    if (plan.empty()) {
        // Restored to what the handle holds already: the copy is the file's.
        state.transfer->copy_before.reset();
        end_transfer(state);
        set_status(state, platform, STATUS_NO_CHANGES);
        run_follow_up(state, context);
        return;
    }
    if (const auto reasons = core::question_reasons(plan, core::Language::Russian); !reasons.empty()) {
        std::string text = joined(summary) + "\n\nПочему спрашиваем:";
        for (const auto& reason : reasons) text += "\n- " + reason;
        state.transfer->asking = true;
        follow_wait_box(state, platform);
        const bool yes = platform.confirm_write(text);
        state.transfer->asking = false;
        if (!yes) {
            if (put_back_copy(state)) context.link.log() << "restore cancelled: the program's copy put back\n";
            end_transfer(state);
            set_status(state, platform, cancelled);
            drop_follow_up(state, context);
            return;
        }
    }

    const std::optional<std::string> label = finished.texts_read && finished.custom_text ? finished.custom_text
                                                                                           : state.stored_text;
    auto backup = core::save_backup(backup_folder_of(state, context.backup_folder), held, label, platform.now());
    if (!backup) {
        context.link.log() << "backup failed: " << backup.error() << "\n";
        put_back_copy(state);
        end_transfer(state);
        set_status(state, platform, NOTICE_BACKUP_FAILED);
        notify(state, platform, std::string(NOTICE_BACKUP_FAILED) + "\n\n" + backup.error());
        drop_follow_up(state, context);
        return;
    }
    context.link.log() << "backup saved: " << *backup << "\n";

    // From here the handle may take part of the file: the copy keeps it, and
    // "Загрузка ^" can finish what a failed write began.
    state.transfer->copy_before.reset();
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
            result.partial_write = core::PartialWrite{std::move(written.error()), before, wanted};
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
        const core::PartialWrite partial_write = finished.partial_write.value_or(
            core::PartialWrite{WriteFailure{*finished.failure, planned, planned, 0, true}, {}, {}});
        context.link.log() << "write failed after " << partial_write.failure.sent << " of " << planned
                           << " writes (" << partial_write.failure.answered << " answered): " << *finished.failure
                           << "\n";
        const std::string partial = core::partial_write_text(partial_write, backup, core::Language::Russian);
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

}  // namespace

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
        state.copy_outdated = false;
        state.journal_area.reset();
        state.handle_found = true;
        if (finished.texts_read) take_handle_texts(state, finished.info_text, finished.custom_text);
        set_status(state, platform, read_outcome_text(state.image.size(), finished.elapsed));
    }
    if (state.image.size() > 15) state.admin_pin_input = admin_pin_text(state.image);
}

void stop_transfer(AppState& state, AppContext& context) {
    // A write that has begun must finish; reads may stop.
    if (!state.transfer || state.transfer->kind == TransferKind::UploadWrite) return;
    context.link.log() << "stopping the memory read\n";
    context.worker.cancel();
}

// ------------------------------------------------------------ restore

namespace {

// What the second question before writing a file the program does not
// recognise says the handle is to get.
std::string unlike_file_consequence(const std::string& path, core::FileKind kind) {
    const char* what = kind == core::FileKind::Users      ? "пользователей"
                       : kind == core::FileKind::Settings ? "настройки"
                                                    : "настройки и пользователей";
    return std::string("Ручка получит ") + what + " из файла " + path +
           " как есть. Перед записью программа сохранит резервную копию того, что ручка хранит сейчас.";
}

}  // namespace

// The chosen file becomes the program's settings and users (what the file
// holds of them), then goes to the handle with the usual plan. The backups
// of the handle on the cable are offered first. A backup the program kept
// is restored as the handle held it; any other file must look like the
// handle's data, or be written at the user's word after two questions.
// Until the writes begin, the copy as it was is kept to be put back.
void start_restore(AppState& state, AppContext& context) {
    Platform& platform = context.platform;
    const std::string folder = backup_folder_of(state, context.backup_folder);
    auto listed = core::list_backups(folder);
    if (!listed) context.link.log() << "backups not listed: " << listed.error() << "\n";
    const auto path =
        platform.choose_backup(backup_offers(listed ? *listed : std::vector<core::BackupEntry>{}, state.stored_text));
    if (!path) return;
    auto content = core::read_file_limited(*path, MEMORY_SIZE);
    if (!content) {
        context.link.log() << "restore failed: " << content.error() << "\n";
        notify(state, platform, std::string(NOTICE_RESTORE_UNREADABLE) + "\n\n" + content.error());
        return;
    }
    auto kind = core::file_kind(content->size());
    if (!kind) {
        context.link.log() << "restore refused: " << kind.error() << "\n";
        notify(state, platform, std::string(NOTICE_RESTORE_CORRUPT) + "\n\n" + kind.error());
        return;
    }
    if (auto sound = core::check_file_content(*content, *kind); !sound) {
        context.link.log() << *path << " is " << core::content_problem_text(sound.error(), core::Language::English) << "\n";
        if (core::is_own_backup(context.backup_folder, *path)) {
            // What a real handle held is never "not like a handle".
            context.link.log() << "a backup the program kept: restored as the handle held it\n";
        } else {
            const std::string first = std::string(NOTICE_RESTORE_CORRUPT) + "\n\n" +
                                      content_problem_text(sound.error(), core::Language::Russian) + "\n\n" +
                                      UNLIKE_FILE_ASK;
            const std::string second =
                std::string(UNLIKE_FILE_AGAIN) + "\n\n" + unlike_file_consequence(*path, *kind);
            if (!platform.confirm_unlike_file(first, false) || !platform.confirm_unlike_file(second, true)) {
                context.link.log() << "restore refused: the file does not look like the handle's data\n";
                set_status(state, platform, STATUS_RESTORE_CANCELLED);
                return;
            }
            context.link.log() << "restoring a file unlike the handle's data at the user's word\n";
        }
    }
    CopyKept kept{state.image, state.known, state.admin_pin_input, state.uid_not_held, state.copy_outdated};
    if (state.image.size() < CONFIG_AREA_SIZE) state.image = blank_image();
    // An outdated copy adds nothing of its own: the handle's bytes, read
    // before the write, go where the file has none.
    if (state.copy_outdated) state.known.reset();
    const Bytes area = core::apply_file(
        std::span<const std::uint8_t, CONFIG_AREA_SIZE>(state.image.data(), CONFIG_AREA_SIZE), *content, *kind);
    std::copy(area.begin(), area.end(), state.image.begin());
    switch (*kind) {
    case core::FileKind::Image: mark_known(state, 0, CONFIG_AREA_SIZE); break;
    case core::FileKind::Users: mark_known(state, USER_TABLE_OFFSET, USER_TABLE_SIZE); break;
    case core::FileKind::Settings: mark_known(state, 0, SETTINGS_SIZE); break;
    }
    if (*kind != core::FileKind::Users) state.admin_pin_input = admin_pin_text(state.image);
    state.uid_not_held.clear();
    context.link.log() << "restoring " << *path << "\n";
    start_mem_upload(state, context, *path, std::move(kept));
}

// ------------------------------------------------------------ a site's visit

void take_lent_config(AppState& state, const ConfigSeen& config) {
    // Not read, so not written: the copy still stands.
    if (!config.read) return;
    if (state.image.size() < CONFIG_AREA_SIZE) state.image = blank_image();
    // The journal's records name the users of the area they were read with.
    if (!state.journal_area && state.image.size() > JOURNAL_OFFSET) state.journal_area = config_area_of(state.image);
    state.uid_not_held.clear();
    if (!config.held || config.held->size() != CONFIG_AREA_SIZE) {
        state.known.reset();
        state.handle_area.reset();
        state.copy_outdated = true;
        return;
    }
    std::copy(config.held->begin(), config.held->end(), state.image.begin());
    state.known.set();
    state.handle_area = *config.held;
    state.copy_outdated = false;
    state.admin_pin_input = admin_pin_text(state.image);
}

bool upload_waits_for_read(AppState& state, AppContext& context) {
    if (!state.copy_outdated) return false;
    context.link.log() << "upload refused: the copy may differ from the handle since a site visit\n";
    set_status(state, context.platform, STATUS_COPY_OUTDATED);
    notify(state, context.platform, NOTICE_COPY_OUTDATED);
    return true;
}

// ------------------------------------------------------------ changes not written

bool may_replace_changes(AppState& state, AppContext& context, const char* consequence, AfterUpload then) {
    if (!has_unsaved_changes(state)) return true;
    switch (context.platform.ask_unsaved(consequence)) {
    case Platform::UnsavedAnswer::Discard:
        return true;
    case Platform::UnsavedAnswer::Save:
        if (upload_waits_for_read(state, context)) return false;
        state.after_upload = then;
        start_mem_upload(state, context);
        return false;
    case Platform::UnsavedAnswer::Cancel:
        break;
    }
    return false;
}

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

}  // namespace kp2::app
