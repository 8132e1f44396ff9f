// update, the one code that changes the state: the guard while the link is
// taken, the one visitor over the messages, and what every handler shares
// (the status line, the wait box, failures, the handle's texts, the bytes
// the program knows). The handlers of the longer messages are in files of
// their kind (handlers.hpp): device_messages.cpp, transfer_messages.cpp,
// file_messages.cpp; the transfer thread in transfer_worker.cpp.

#include "app/app.hpp"

#include <algorithm>
#include <type_traits>

#include "app/causes.hpp"
#include "app/handlers.hpp"
#include "core/operations.hpp"
#include "data/overloaded.hpp"
#include "data/settings.hpp"
#include "data/users.hpp"

namespace kp2::app {

namespace {

// The order must match the alternatives of AppMessage one for one, because message_name indexes
// this table with the variant's index(): CustomDataChange is 0, LendLink 31, DemoStarted 33.
constexpr const char* MESSAGE_NAMES[] = {
    "CustomDataChange", "SaveCustomData",   "PingKeepAlive",  "ToggleKeepAlive", "SettingsUpdate",
    "AdminPasswdEdited", "SettingsTab",     "JournalTab",     "UsersTab",        "SerialChoice",
    "RefreshPorts",     "MemDump",          "ExportJournal",  "ExportUsers",     "ImportUsers",
    "ExportSettings",   "ImportSettings",   "MemUpload",      "TimeSync",        "UserEdited",
    "TransferFinished", "StopTransfer",     "ScanFinished",   "RestoreBackup",   "CloseRequested",
    "PortCheck",        "PortChosen",       "PingAnswered",   "CustomTextStored", "ClockSet",
    "SiteTab",          "LendLink",         "LinkReturned",
    "DemoStarted",
};
// This compares only the counts. It catches a message added without a name, but two names swapped
// here still compile and put the wrong name in the log.
static_assert(std::size(MESSAGE_NAMES) == std::variant_size_v<AppMessage>);

template <class... M>
bool is_one_of(const AppMessage& message) {
    // The fold is true as soon as the message holds one of the listed types. A type that is not an
    // alternative of AppMessage does not compile, so a misspelt or removed message cannot slip
    // through.
    return (std::holds_alternative<M>(message) || ...);
}

// Messages that neither reach the link nor touch the image (nor the
// keep-alive flag a transfer has taken over), and so may be handled while a
// memory transfer or a scan runs. The tick is handled too: it only prints
// then. Closing is asked for at any time.
bool allowed_during_transfer(const AppMessage& message) {
    // A message type missing from this list is dropped while a transfer or scan runs, so a new
    // message is refused then until it is added here. LendLink is not listed: a link asked for
    // during a transfer is never lent later, and the lender has to ask again.
    return is_one_of<CustomDataChange, PingKeepAlive, SettingsTab, JournalTab, UsersTab, TransferFinished,
                     StopTransfer, ScanFinished, CloseRequested, PortCheck, PortChosen, PingAnswered,
                     CustomTextStored, ClockSet, SiteTab, LinkReturned>(message);
}

// Messages that talk to the handle: while a short exchange runs they wait
// for its end.
bool needs_link(const AppMessage& message) {
    // CloseRequested is in both lists: during a transfer or scan it is handled at once, during a
    // short exchange it waits in the queue. LendLink is in neither and tests link_taken itself.
    return is_one_of<SaveCustomData, SerialChoice, RefreshPorts, MemDump, MemUpload, TimeSync, RestoreBackup,
                     CloseRequested, DemoStarted>(message);
}

// Messages that change the program's copy of the settings and users: while
// a site's visit has the link, the copy is about to take what the visit
// leaves on the handle, so they are dropped.
bool changes_copy(const AppMessage& message) {
    // handle consults this only while the job is Lent. During the other jobs these edits go
    // straight into the image.
    return is_one_of<SettingsUpdate, AdminPasswdEdited, UserEdited, ImportUsers, ImportSettings>(message);
}

const char* wait_box_title(const TransferInProgress& transfer) {
    if (transfer.kind == TransferKind::Dump) return WAIT_TITLE_READ;
    // Both upload steps share a title. A restore is told from a plain upload only by a file name
    // being set in `restoring`.
    return transfer.restoring.empty() ? WAIT_TITLE_UPLOAD : WAIT_TITLE_RESTORE;
}

}  // namespace

// ------------------------------------------------------------ shared by the handlers

void set_status(AppState& state, Platform& platform, std::string text) {
    // Text and time are set together, so the time shown belongs to the text beside it.
    state.status = std::move(text);
    state.status_time = core::format_local_time(platform.now(), core::STATUS_TIME_FORMAT);
}

// A notice or a question comes only after the box followed the state (so
// the box is gone by then).
void follow_wait_box(AppState& state, Platform& platform) {
    // The box also goes away while the transfer asks its question, and comes back if the transfer
    // goes on after the answer.
    const bool wanted = state.transfer && !state.transfer->asking;
    // The platform is called only on a change, so the repeated calls from update and notify
    // neither open a second box nor close one twice. Title and text are picked when the box opens;
    // a transfer that changes its kind while the box is up keeps the old ones.
    if (wanted == state.wait_box) return;
    state.wait_box = wanted;
    if (wanted) {
        platform.show_wait_box(wait_box_title(*state.transfer),
                               state.transfer->kind == TransferKind::Dump ? WAIT_TEXT_READ : WAIT_TEXT_UPLOAD);
    } else {
        platform.close_wait_box();
    }
}

// The warning is modal and holds this call until it is dismissed. The box is closed first only if
// the caller has already cleared state.transfer or set `asking`; otherwise it stays up behind the
// warning.
void notify(AppState& state, Platform& platform, const std::string& text) {
    follow_wait_box(state, platform);
    platform.show_warning(text);
}

// The empty line matters: show_warning takes the first paragraph as the notice and what follows
// the gap as its cause.
std::string failure_notice(const LinkFailure& failure) {
    return failure_heading(failure) + "\n\n" + cause_text(failure);
}

// A failure that says nothing about the handle gives no value here, and handle_found keeps what
// was known before.
void note_reachability(AppState& state, const LinkFailure& failure) {
    if (auto answers = handle_answers(failure)) state.handle_found = *answers;
}

LinkFailure port_failure(FailureCause cause, const std::optional<std::string>& port) {
    return LinkFailure{cause, port.value_or(""), std::nullopt, {}, {}};
}

// The order decides the cause: without a port it is NoPort even if an error came along, a reported
// error comes next, and NotAnswering is left for an exchange that failed without one.
LinkFailure exchange_failure(const std::optional<std::string>& port, const std::optional<LinkFailure>& error) {
    if (!port) return port_failure(FailureCause::NoPort, port);
    if (error) return kp2::on_port(*error, *port);
    return port_failure(FailureCause::NotAnswering, port);
}

// Text typed but not stored survives a read only if the handle still holds what it held before.
// With "A" stored and "B" typed, reading "A" keeps "B" in the field, while reading "C" replaces
// it. A failed read gives no text, which also differs from "A", so the field is emptied. Both
// comparisons need the old stored_text, so it is overwritten last.
void take_handle_texts(AppState& state, std::optional<std::string> info, std::optional<std::string> custom) {
    state.info_text = std::move(info);
    const bool field_untouched = state.custom_text == state.stored_text;
    if (field_untouched || custom != state.stored_text) state.custom_text = custom;
    state.stored_text = std::move(custom);
}

// A range that runs past the configuration area is cut at its end, since bitset::set throws for a
// position outside the set.
void mark_known(AppState& state, std::size_t offset, std::size_t size) {
    for (std::size_t i = offset; i < offset + size && i < CONFIG_AREA_SIZE; ++i) state.known.set(i);
}

// The image must hold at least CONFIG_AREA_SIZE bytes; the copy does not check its length.
Bytes config_area_of(const MemoryImage& image) {
    return Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(CONFIG_AREA_SIZE));
}

// ------------------------------------------------------------ update

namespace {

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
    if (state.job == LinkJob::Lent && changes_copy(message)) {
        link.log() << "busy: site visit running, " << message_name(message) << " dropped\n";
        return;
    }
    // The queue keeps its own copy, which update passes to handle again once the link is free.
    // Lent is a job too, so a MemDump asked for during a visit runs after LinkReturned.
    if (state.job && needs_link(message)) {
        state.deferred.push_back(message);
        return;
    }

    // There is no catch-all lambda, so a new message type does not compile until it has a handler
    // here.
    std::visit(
        Overloaded{
            [&](const CustomDataChange& m) { state.custom_text = m.text; },
            [&](const SaveCustomData&) { start_text_store(state, context); },
            [&](const PingKeepAlive&) { ping_keep_alive(state, context); },
            [&](const ToggleKeepAlive&) {
                link.log() << "переключение режима сохранения соединения: " << (state.keep_alive ? "false" : "true")
                           << "\n";
                state.keep_alive = !state.keep_alive;
            },
            [&](const SettingsUpdate& m) {
                // Only the four settings bytes have option lists.
                if (m.index > HandleSettings::ACCESS_MODE || m.index >= state.image.size()) return;
                state.image[m.index] = option_code(state.options, m.index, m.text);
                // Without the mark the edit would show in the window, but an upload would take the
                // handle's own byte in its place.
                mark_known(state, m.index, 1);
            },
            [&](const AdminPasswdEdited& m) {
                // The digits in the image and the text in the field both come from the normalized
                // PIN, so the field shows what was stored rather than what was typed.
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
            [&](const SiteTab&) { state.tab = Tab::Site; },
            [&](const LendLink&) {
                if (!link_taken(state)) state.job = LinkJob::Lent;
            },
            [&](const LinkReturned& m) {
                // A return without a loan is ignored, so it cannot release a link that another
                // exchange holds.
                if (state.job != LinkJob::Lent) return;
                state.job.reset();
                if (m.failure) note_reachability(state, *m.failure);
                take_lent_config(state, m.config);
                // The outdated note is appended to an outcome ("X" becomes "X. " and the note) or
                // stands alone. With neither, the status line keeps its old text.
                std::optional<std::string> said = m.outcome;
                if (m.config.read && !m.config.held)
                    said = said ? *said + ". " + STATUS_COPY_OUTDATED : std::string(STATUS_COPY_OUTDATED);
                if (said) set_status(state, platform, *said);
            },
            [&](const SerialChoice& m) {
                state.selected_port = m.port;
                start_port_choice(state, context, m.port);
            },
            [&](const RefreshPorts&) { start_scan(state, context, ScanKind::Refresh); },
            [&](const MemDump&) {
                if (may_replace_changes(state, context, UNSAVED_BEFORE_READ, AfterUpload::Read))
                    start_mem_dump(state, context);
            },
            [&](const ExportJournal& m) {
                if (m.workbook) export_journal_workbook(state, context);
                else export_journal_file(state, context);
            },
            [&](const ExportUsers&) { export_users_file(state, context); },
            [&](const ImportUsers&) { import_users_file(state, context); },
            [&](const ExportSettings&) { export_settings_file(state, context); },
            [&](const ImportSettings&) { import_settings_file(state, context); },
            [&](const MemUpload&) {
                // When the upload has to wait for a read, nothing is started here.
                if (!upload_waits_for_read(state, context)) start_mem_upload(state, context);
            },
            [&](const TimeSync&) { start_clock_set(state, context); },
            [&](const UserEdited& m) {
                apply_user_edit(state.image, m.index, m.field, m.text);
                const bool card = m.field == UserField::Card;
                // Only the bytes of the edited field are marked. After a card edit the PIN of the
                // same entry stays unknown if it was, and an upload still takes it from the
                // handle.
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
            [&](const StopTransfer&) { stop_transfer(state, context); },
            [&](const ScanFinished& m) { handle_scan_finished(state, context, m); },
            [&](const RestoreBackup&) {
                if (may_replace_changes(state, context, UNSAVED_BEFORE_RESTORE, AfterUpload::Restore))
                    start_restore(state, context);
            },
            [&](const CloseRequested&) { request_close(state, context); },
            [&](const PortCheck&) { check_port(state, context); },
            [&](const PortChosen& m) {
                // The job is cleared here and in the three handlers of its kind below. Without
                // that, link_taken would stay true, and update would never reach the waiting close
                // or the queued messages.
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
                // The code below takes ports.front(), which needs at least one port.
                if (m.ports.empty()) return;
                state.demo_ports = m.ports;
                state.demo_doors = m.doors;
                state.offer_demo = false;
                // Listed after the system's ports (in place of the entry that
                // says there are none).
                if (state.ports.size() == 1 &&
                    (state.ports[0] == NO_PORTS_AT_START || state.ports[0] == NO_PORTS_ON_REFRESH))
                    state.ports.clear();
                // Ports already in the list are skipped, so a repeated start adds no second entry.
                for (const auto& port : m.ports)
                    if (std::find(state.ports.begin(), state.ports.end(), port) == state.ports.end())
                        state.ports.push_back(port);
                state.selected_port = m.ports.front();
                start_port_choice(state, context, m.ports.front());
            },
        },
        message);
}

}  // namespace

const char* message_name(const AppMessage& message) { return MESSAGE_NAMES[message.index()]; }

// A lent link counts as taken, being a job like the others.
bool link_taken(const AppState& state) { return state.transfer || state.scan || state.job; }

bool on_demo_handle(const AppState& state) { return state.selected_port && is_demo_port(state, *state.selected_port); }

bool is_demo_port(const AppState& state, const std::string& port) {
    return std::find(state.demo_ports.begin(), state.demo_ports.end(), port) != state.demo_ports.end();
}

std::string port_label(const AppState& state, const std::string& port) {
    const auto at = std::find(state.demo_ports.begin(), state.demo_ports.end(), port);
    const auto index = static_cast<std::size_t>(at - state.demo_ports.begin());
    // Doors are matched to ports by position, and the list of doors may be shorter or empty. A
    // port without a door, like one that is no demo port, keeps its plain name.
    if (at == state.demo_ports.end() || index >= state.demo_doors.size()) return port;
    const std::string& door = state.demo_doors[index];
    constexpr std::string_view NAMED_PIPE = "\\\\.\\pipe\\";
    if (port.starts_with(NAMED_PIPE)) return door + DEMO_PORT_TAIL;
    return port + " (" + door + ")";
}

std::string backup_folder_of(const AppState& state, const std::string& folder) {
    return on_demo_handle(state) ? core::demo_backup_folder(folder) : folder;
}

std::vector<BackupOffer> backup_offers(const std::vector<core::BackupEntry>& backups,
                                       const std::optional<std::string>& handle_text) {
    std::vector<BackupOffer> offers;
    offers.reserve(backups.size());
    // The file name keeps the text as save_backup made it safe for a name.
    const std::optional<std::string> label =
        handle_text ? std::optional<std::string>(core::safe_file_label(*handle_text)) : std::nullopt;
    // Without a handle text there is no label to compare, and no backup is marked.
    for (const auto& backup : backups) offers.push_back({backup, label && backup.label != *label});
    // The stable partition keeps the given order inside each group: labels A, B, A with the handle
    // at A come out as A, A, B, the last one marked.
    std::stable_partition(offers.begin(), offers.end(), [](const BackupOffer& o) { return !o.other_handle; });
    return offers;
}

bool has_unsaved_changes(const AppState& state) {
    if (state.image.size() < CONFIG_AREA_SIZE) return false;
    for (std::size_t i = 0; i < CONFIG_AREA_SIZE; ++i) {
        // Settings bytes 8 and 9 are the handle's own: never written, never compared.
        if (!state.known.test(i) || is_handle_own_byte(i)) continue;
        // Values are compared, not edits: a byte changed from 1 to 2 and back to 1 is no change if
        // the handle held 1. While no area was ever seen, a single known byte is enough.
        if (!state.handle_area || state.image[i] != (*state.handle_area)[i]) return true;
    }
    return false;
}

bool shows_default_settings(const AppState& state) {
    // ACCESS_MODE is the last of the settings bytes, so the bound is inclusive. One unknown byte
    // among them or in the PIN makes the answer true.
    for (std::size_t i = 0; i <= HandleSettings::ACCESS_MODE; ++i)
        if (!state.known.test(i)) return true;
    for (std::size_t i = 0; i < HandleSettings::ADMIN_PIN_SIZE; ++i)
        if (!state.known.test(HandleSettings::ADMIN_PIN_OFFSET + i)) return true;
    return false;
}

// `known` starts empty, so the blank image counts neither as unsaved changes nor as values to
// upload. The scan is started last, on a state that is otherwise complete.
AppState new_state(AppContext& context) {
    AppState state;
    state.image = blank_image();
    state.clock_text = core::format_local_time(context.platform.now(), core::CLOCK_TEXT_FORMAT);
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
        // Queued messages stay in the queue here and are not passed to handle, so a transfer
        // started by an earlier one delays them, whereas a new message of the same type would be
        // dropped.
        if (link_taken(state)) break;
        if (state.close_requested) {
            // Cleared before the call, or the next round would ask to close again.
            state.close_requested = false;
            request_close(state, context);
            continue;
        }
        if (state.deferred.empty()) break;
        // Taken out of the queue before it is handled, since handle may itself add to it. With
        // SerialChoice and TimeSync waiting, SerialChoice starts its exchange, the loop ends at
        // the taken link, and TimeSync follows once PortChosen has been handled.
        AppMessage next = std::move(state.deferred.front());
        state.deferred.pop_front();
        handle(state, next, context);
    }
}

}  // namespace kp2::app
