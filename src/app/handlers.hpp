#pragma once
// What update calls, by the kind of message it handles: the exchanges with
// the handle on the transfer thread and their ends (device_messages.cpp),
// the memory transfers, a restore and the changes not written
// (transfer_messages.cpp), the files (file_messages.cpp), and what they all
// share (app.cpp). Each takes the state by reference from update, the one
// code that changes the state; nothing outside the core includes this.

#include <cstddef>
#include <optional>
#include <string>

#include "app/app.hpp"

namespace kp2::app {

// ------------------------------------------------------------ shared (app.cpp)

// The status line: the text and the time it came.
void set_status(AppState& state, Platform& platform, std::string text);

// The wait box follows the state: on the screen while a memory transfer runs
// and no question about it is up. The one place that opens and closes it.
void follow_wait_box(AppState& state, Platform& platform);

// A warning, after the wait box has followed the state (so it is gone
// before a notice that ends a transfer).
void notify(AppState& state, Platform& platform, const std::string& text);

// The notice of a failure: the heading names the cause, the second
// paragraph says why and what to do.
std::string failure_notice(const LinkFailure& failure);

// What a failure shows of the handle: the mark follows it.
void note_reachability(AppState& state, const LinkFailure& failure);

// A failure of `cause` on `port` (none: no port open) with nothing more to say.
LinkFailure port_failure(FailureCause cause, const std::optional<std::string>& port);

// An exchange that got no reply or failed (`error`), told as a failure: no
// port open, the link's error, or a silent handle.
LinkFailure exchange_failure(const std::optional<std::string>& port, const std::optional<LinkFailure>& error);

// The handle's texts as just read. The custom text field follows them unless
// it holds typing that was not stored, on a handle whose text did not change.
void take_handle_texts(AppState& state, std::optional<std::string> info, std::optional<std::string> custom);

// Bytes of the configuration area that now hold a value of the program's own.
void mark_known(AppState& state, std::size_t offset, std::size_t size);

// The configuration area of an image of at least that size.
Bytes config_area_of(const MemoryImage& image);

// ------------------------------------------------------------ device_messages.cpp

// The ports scanned for the handle on the transfer thread (start-up,
// "Обновить"), and the end of the scan.
void start_scan(AppState& state, AppContext& context, ScanKind kind);
void handle_scan_finished(AppState& state, AppContext& context, const ScanFinished& finished);

// The short exchanges, each on the transfer thread, posting its end: a port
// chosen, the keep-alive ping (when keep-alive is on and the link free), the
// custom text stored and read back, the clock set from the computer's.
void start_port_choice(AppState& state, AppContext& context, const std::string& port);
void ping_keep_alive(AppState& state, AppContext& context);
void start_text_store(AppState& state, AppContext& context);
void start_clock_set(AppState& state, AppContext& context);

// Their ends.
void handle_port_chosen(AppState& state, Platform& platform, const PortChosen& m);
void handle_ping_answered(AppState& state, Platform& platform, const PingAnswered& m);
void handle_text_stored(AppState& state, Platform& platform, const CustomTextStored& m);
void handle_clock_set(AppState& state, Platform& platform, const ClockSet& m);

// A look at the open port that sends nothing.
void check_port(AppState& state, AppContext& context);

// ------------------------------------------------------------ transfer_messages.cpp

void start_mem_dump(AppState& state, AppContext& context);
// An upload of the program's configuration area; `restoring` names the file
// a restore takes it from, and `copy_before` the copy as it was before the
// file went into it (put back when the restore ends before its writes).
void start_mem_upload(AppState& state, AppContext& context, std::string restoring = {},
                      std::optional<CopyKept> copy_before = std::nullopt);
void handle_transfer_finished(AppState& state, AppContext& context, const TransferFinished& finished);
// "Остановить": a read stops after the exchange under way; writes go on.
void stop_transfer(AppState& state, AppContext& context);
void start_restore(AppState& state, AppContext& context);

// Before the program's copy is replaced or dropped: false when the user
// cancels, or chose to save first (the upload runs, and `then` after it).
bool may_replace_changes(AppState& state, AppContext& context, const char* consequence, AfterUpload then);

// The copy after a site's visit that had the link (LinkReturned): once the
// visit read the handle's configuration area, the settings and users take
// what the handle holds at its end; when that is not certain, the copy
// holds nothing of its own and is marked outdated. The journal stays.
void take_lent_config(AppState& state, const ConfigSeen& config);

// "Загрузка ^" on an outdated copy: refused with a notice (true) until the
// handle is read again.
bool upload_waits_for_read(AppState& state, AppContext& context);

// Closing the window: a read or a scan under way ends first (a read stops);
// an upload finishes; changes not written are asked about.
void request_close(AppState& state, AppContext& context);

// ------------------------------------------------------------ file_messages.cpp

// The journal, the users and the settings saved to a file the user chooses,
// and the users and the settings loaded from one into the program's copy.
void export_journal_file(AppState& state, AppContext& context);
void export_journal_workbook(AppState& state, AppContext& context);
void export_users_file(AppState& state, AppContext& context);
void import_users_file(AppState& state, AppContext& context);
void export_settings_file(AppState& state, AppContext& context);
void import_settings_file(AppState& state, AppContext& context);

}  // namespace kp2::app
