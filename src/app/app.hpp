#pragma once
// The application core: one state record (AppState), one message type
// (AppMessage), start-up (new_state) and the one update that changes the
// state. The window only draws the state and turns each user action into one
// message; dialogs, notices, the wait box, the clock and the delivery of
// messages from the transfer thread go through the Platform interface, so the
// core runs headless in tests.

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/texts.hpp"
#include "core/backups.hpp"
#include "core/write_plan.hpp"
#include "data/journal.hpp"
#include "data/memory_image.hpp"
#include "data/result.hpp"
#include "data/settings.hpp"
#include "data/users.hpp"
#include "device/handle_link.hpp"
#include "device/link_failure.hpp"
#include "device/port_scan.hpp"
#include "device/transfer.hpp"

namespace kp2::app {

inline constexpr int KEEP_ALIVE_PERIOD_S = 20;

// The kinds of file the dialogs offer; each dialog lists its own kind first
// and "Все файлы" after it.
// Restore: a backup, or a users or settings file.
enum class FileType { Users, Settings, Journal, JournalWorkbook, Backup, Restore };
struct FileFilter {
    std::string label;    // "Данные пользователей"
    std::string pattern;  // "*.tumo"
};
std::vector<FileFilter> file_filters(FileType type);

enum class Tab { Settings = 0, Users = 1, Journal = 2, Site = 3 };

// A memory read (Dump), or one of the two steps of an upload: the
// configuration area read to plan against (UploadRead), then the planned
// writes with their read-back (UploadWrite).
enum class TransferKind { Dump, UploadRead, UploadWrite };

// The scan for the handle at start-up, or after "Обновить".
enum class ScanKind { Startup, Refresh };

// A short exchange with the handle on the transfer thread: a port chosen
// (opened, its texts read, pinged), the keep-alive ping, the custom text
// stored and read back, the clock set.
// Lent: another part of the program (a site's visit of the handle) has the
// link, from LendLink to LinkReturned.
enum class LinkJob { PortChoice, Ping, SaveText, SetClock, Lent };

// What runs once an upload of the program's unsaved changes went well: the
// read, the restore or the closing the user asked for when the question
// before it was answered "Сохранить в ручку".
enum class AfterUpload { Read, Restore, Close };

// Bytes of the configuration area the program holds a value of its own for.
using KnownBytes = std::bitset<CONFIG_AREA_SIZE>;

// The program's copy of the settings and users as it stood before a restore
// took a file into it: put back when the restore ends before its writes
// began (cancelled at a question, stopped, or failed reading the handle or
// keeping the backup).
struct CopyKept {
    MemoryImage image;
    KnownBytes known;
    std::string admin_pin_input;
    std::map<std::size_t, std::string> uid_not_held;
    bool copy_outdated = false;
};

// A memory transfer running on the transfer thread.
struct TransferInProgress {
    TransferKind kind = TransferKind::Dump;
    bool keep_alive_before = false;  // restored when the transfer ends
    // UploadWrite: the writes planned and the backup kept before them.
    std::size_t planned = 0;
    std::string backup_path;
    // An upload that restores a file: the file.
    std::string restoring;
    // The question before the writes is up (no wait box meanwhile).
    bool asking = false;
    // A restore: the copy as it was before the file went into it.
    std::optional<CopyKept> copy_before;
};

// The messages. Payloads in their declared order.
struct CustomDataChange { std::string text; };
struct SaveCustomData {};
struct PingKeepAlive {};
struct ToggleKeepAlive {};
// `index` is the setting's place among the four (its byte in the image).
struct SettingsUpdate { std::size_t index = 0; std::string text; };
struct AdminPasswdEdited { std::string text; };
struct SettingsTab {};
struct JournalTab {};
struct UsersTab {};
struct SerialChoice { std::string port; };
struct RefreshPorts {};
struct MemDump {};
// The journal as its CSV file, or (`workbook`) as an .xlsx workbook.
struct ExportJournal { bool workbook = false; };
struct ExportUsers {};
struct ImportUsers {};
struct ExportSettings {};
struct ImportSettings {};
struct MemUpload {};
struct TimeSync {};
struct UserEdited { std::size_t index = 0; UserField field = UserField::Card; std::string text; };
// The end of a memory transfer, posted from the transfer thread. `image` is
// what a successful read gave (the whole memory, or the configuration area
// for UploadRead); `failure` is set on failure, telling why (diagnosed);
// `partial_write` tells how far a failed UploadWrite came and what it was to
// change. A read also brings the handle's texts, read right after the memory
// (`texts_read`): the handle on the port may have been changed meanwhile.
struct TransferFinished {
    TransferKind kind = TransferKind::Dump;
    std::optional<MemoryImage> image;
    std::optional<core::PartialWrite> partial_write;
    std::optional<LinkFailure> failure;
    std::chrono::milliseconds elapsed{0};
    bool texts_read = false;
    std::optional<std::string> info_text;
    std::optional<std::string> custom_text;
};
// "Остановить" in the wait box: a read ends after the exchange under way and
// the image stays as it was. Writes are never stopped.
struct StopTransfer {};
// The end of a scan, posted from the transfer thread, with the texts of the
// handle when it was found.
struct ScanFinished {
    ScanKind kind = ScanKind::Startup;
    ScanResult result;
    bool texts_read = false;
    std::optional<std::string> info_text;
    std::optional<std::string> custom_text;
};
// "Восстановить из резервной копии…": a backup (or any file of the handle's
// settings and users) becomes the program's copy and is uploaded.
struct RestoreBackup {};
// The window is being closed.
struct CloseRequested {};
// A periodic look at the open port, which sends nothing to the handle: an
// adapter that was unplugged shows at once.
struct PortCheck {};
// The end of a port choice: `opened` tells why the port did not open
// (nothing: it opened, or was open already); the texts and whether the
// handle answered the ping, or why not.
struct PortChosen {
    std::string port;
    std::optional<LinkFailure> not_opened;
    std::optional<std::string> info_text;
    std::optional<std::string> custom_text;
    bool answered = false;
    std::optional<LinkFailure> failure;
};
// The end of a keep-alive ping on `port` (the link's port when it went out).
struct PingAnswered {
    std::optional<std::string> port;
    bool answered = false;
    std::optional<LinkFailure> failure;
};
// The end of storing the custom text: the text meant, whether the handle
// answered, what it gives back when read again (nothing: the read failed).
struct CustomTextStored {
    std::string wanted;
    bool answered = false;
    std::optional<std::string> read_back;
    std::optional<LinkFailure> failure;
};
// The end of setting the clock to `clock_text`.
struct ClockSet {
    std::string clock_text;
    bool answered = false;
    std::optional<LinkFailure> failure;
};
// The site tab ("Объект").
struct SiteTab {};
// The link lent to a long exchange run by another part of the program (a
// site's visit of the handle): when the link is free, state.job becomes
// LinkJob::Lent and nothing else reaches the link until LinkReturned.
// While the link is taken it changes nothing (the lender looks at
// state.job to know whether it has the link).
struct LendLink {};
// `outcome`: what the long exchange came to, for the window's status line
// (nothing: the line stays as it is). `config`: what it leaves known of the
// handle's configuration area; once it was read (and so may have been
// written), the program's copy of the settings and users takes it, or, when
// what the handle holds is not certain, waits for a fresh read before an
// upload.
struct LinkReturned {
    std::optional<std::string> outcome;
    ConfigSeen config = {};
    // How the link failed, when it did: the mark follows what it says of
    // the handle (a line lost: no handle).
    std::optional<LinkFailure> failure = {};
};
// The demo handles (simulated handles the window started in the program)
// run on `ports`: they are listed, and the first is chosen. `doors`: the
// name of each one's door, in the same order (the port list shows it in
// place of the simulator's port).
struct DemoStarted {
    std::vector<std::string> ports;
    std::vector<std::string> doors = {};
};

using AppMessage = std::variant<CustomDataChange, SaveCustomData, PingKeepAlive, ToggleKeepAlive, SettingsUpdate,
                                AdminPasswdEdited, SettingsTab, JournalTab, UsersTab, SerialChoice, RefreshPorts,
                                MemDump, ExportJournal, ExportUsers, ImportUsers, ExportSettings, ImportSettings,
                                MemUpload, TimeSync, UserEdited, TransferFinished, StopTransfer, ScanFinished,
                                RestoreBackup, CloseRequested, PortCheck, PortChosen, PingAnswered,
                                CustomTextStored, ClockSet, SiteTab, LendLink, LinkReturned, DemoStarted>;

struct AppState {
    MemoryImage image;
    std::string admin_pin_input;
    std::string clock_text;
    SettingOptions options;
    std::vector<std::string> ports;
    std::optional<std::string> selected_port;
    std::optional<std::string> info_text;
    // The custom text field: what the handle holds, or what the user typed
    // there and has not stored yet.
    std::optional<std::string> custom_text;
    bool keep_alive = false;
    bool handle_found = false;
    Tab tab = Tab::Journal;
    // The custom text as the handle was last seen holding it (read, or read
    // back after "Сохранить"): the top bar shows it and backups are named
    // after it.
    std::optional<std::string> stored_text;
    // Bytes of the configuration area that were read from the handle,
    // imported or edited. The others still hold the start-up defaults: an
    // upload takes the handle's own bytes there.
    KnownBytes known;
    // The configuration area as the handle was last seen holding it (a read,
    // the read before a write, a checked write); nothing before any.
    std::optional<Bytes> handle_area;
    // The last outcome, for the status line, and when it came ("14:05:09").
    std::string status;
    std::string status_time;
    // UID fields whose typed text the handle cannot hold as typed (it ends in
    // the byte FF, which reads as filling): entry index to the typed text.
    std::map<std::size_t, std::string> uid_not_held;
    // Set while a memory transfer runs: nothing may touch the link or the
    // image until its TransferFinished has been handled.
    std::optional<TransferInProgress> transfer;
    // Set while the ports are scanned for the handle (on the transfer
    // thread): nothing may touch the link until its ScanFinished.
    std::optional<ScanKind> scan;
    // Set while a short exchange runs on the transfer thread. Messages that
    // need the link wait in `deferred` until its end has been handled.
    std::optional<LinkJob> job;
    std::deque<AppMessage> deferred;
    // What runs after the upload of unsaved changes, when it goes well.
    std::optional<AfterUpload> after_upload;
    // The window is to close once the link is free (and the question about
    // unsaved changes has been answered); `quit`: it may close now.
    bool close_requested = false;
    bool quit = false;
    // Whether the wait box is on the screen.
    bool wait_box = false;
    // The start-up scan found no handle, and none has been found since: the
    // window offers the demo handle.
    bool offer_demo = false;
    // The ports of the demo handles, once they run, and their doors' names.
    std::vector<std::string> demo_ports;
    std::vector<std::string> demo_doors;
    // A site's visit changed the handle and what it holds now is not certain:
    // the program's copy holds nothing of its own (an upload would take the
    // handle's bytes), and "Загрузка ^" waits for a fresh read.
    bool copy_outdated = false;
    // The configuration area the journal was read with, kept when a site's
    // visit replaced the copy's: the journal tab names the people of its
    // records by it. Nothing: the copy's own.
    std::optional<Bytes> journal_area;
};

// Whether the chosen port is a demo handle's: the window says it is a demo.
bool on_demo_handle(const AppState& state);
// Whether `port` is a demo handle's.
bool is_demo_port(const AppState& state, const std::string& port);
// A port as the window names it (the port list, the status line): a demo
// handle's with its door's name, beside its pseudo-terminal ("/dev/pts/3
// (Офис)"), or in place of its named pipe on Windows, which names nothing a
// user knows ("Офис (демо)"); any other port by its name.
std::string port_label(const AppState& state, const std::string& port);

// Where the backups of the chosen handle go and are listed from: the demo
// handles' own folder while a demo handle is chosen, else the user's.
std::string backup_folder_of(const AppState& state, const std::string& folder);

// A backup as the restore dialog offers it: whether it was kept from another
// handle than the one on the cable (its custom text differs).
struct BackupOffer {
    core::BackupEntry backup;
    bool other_handle = false;
};

// The backups in the restore dialog's order: those of the handle whose
// custom text is `handle_text` first, then the others, marked; each group
// newest first, as `backups` comes. Nothing is marked while the handle's
// text is not known.
std::vector<BackupOffer> backup_offers(const std::vector<core::BackupEntry>& backups,
                                       const std::optional<std::string>& handle_text);

// Whether the program holds changes of the settings or users that the
// handle was not seen to take: edited or imported bytes that differ from
// what the handle last held (all of them when it was never read).
bool has_unsaved_changes(const AppState& state);

// Whether some settings the settings tab shows (the four lists and the
// administrator PIN) are the start-up defaults, not values of the handle or
// of a file.
bool shows_default_settings(const AppState& state);

// What the core needs of the desktop. The window implements it with Qt; tests
// implement it with a recording fake.
class Platform {
public:
    virtual ~Platform() = default;

    // Native dialogs offering the file_filters of `type`: the chosen path, or
    // nothing when cancelled.
    virtual std::optional<std::string> save_dialog(const std::string& title, const std::string& default_name,
                                                   FileType type) = 0;
    virtual std::optional<std::string> open_dialog(const std::string& title, FileType type) = 0;
    // A modal warning with an empty title and one OK button; returns when the
    // user dismissed it. The text's first paragraph is the notice; what
    // follows an empty line is its cause.
    virtual void show_warning(const std::string& text) = 0;
    // A modal question before a write that would lose data: QUESTION_WRITE
    // with the plan's summary, "Записать" and "Отмена". True to write.
    virtual bool confirm_write(const std::string& summary) = 0;
    // A modal question when changes not written to the handle would be lost:
    // QUESTION_UNSAVED with `consequence`, "Сохранить в ручку", "Не
    // сохранять" and "Отмена".
    enum class UnsavedAnswer { Save, Discard, Cancel };
    virtual UnsavedAnswer ask_unsaved(const std::string& consequence) = 0;
    // The same question where saving them first makes no sense (a site's
    // visit writes the site's roster, not the program's copy): QUESTION_UNSAVED
    // with `consequence`, "Отбросить правки" and "Отмена". True to go on.
    virtual bool ask_discard(const std::string& consequence) = 0;
    // The restore dialog: `backups` in backup_offers' order, with the
    // handle's text and time of each, another handle's marked. The chosen
    // backup's path, a file picked instead, or nothing when cancelled.
    virtual std::optional<std::string> choose_backup(const std::vector<BackupOffer>& backups) = 0;
    // A file to restore that does not look like the handle's data (and is no
    // backup of the program's): written only after two questions, as
    // kp2ctl's --force. `text` says why it looks wrong (first question) or
    // what writing it means (`again`, the second). Both default to "Отмена".
    // True to go on.
    virtual bool confirm_unlike_file(const std::string& text, bool again) = 0;

    // The wait box: shown and closed on the thread that runs update, by the
    // one function of the core that makes it follow the state. Progress is
    // reported from the transfer thread; the implementation hands it over to
    // its own thread.
    virtual void show_wait_box(const std::string& title, const std::string& text) = 0;
    virtual void wait_box_progress(std::size_t done, std::size_t total) = 0;
    virtual void close_wait_box() = 0;

    virtual std::chrono::system_clock::time_point now() = 0;

    // Delivers a message to the loop that calls update. Called from the
    // transfer thread.
    //
    // wait_box_progress and post must not wait for the thread that runs
    // update: that thread may be joining the transfer thread (when the
    // program closes during a transfer).
    virtual void post(AppMessage message) = 0;
};

// Runs one memory transfer at a time on a thread of its own. Destroying it
// asks the running transfer to stop and waits for its current exchange.
class TransferWorker {
public:
    TransferWorker() = default;
    ~TransferWorker();
    TransferWorker(const TransferWorker&) = delete;
    TransferWorker& operator=(const TransferWorker&) = delete;

    // Starts `job` on the worker thread; a finished earlier job is joined first.
    void start(std::function<void(std::stop_token)> job);
    // Asks the running job to stop without waiting: it ends after the
    // exchange under way and reports as usual.
    void cancel();
    // The program is closing: asks the running job to stop and waits for it.
    // A job that sees closing() reports nothing.
    void stop();
    bool closing() const { return closing_; }
    // Whether a job was started and not joined yet (it may have ended).
    bool running() const;

private:
    std::atomic<bool> closing_{false};
    std::jthread thread_;
};

// Everything update reaches outside the state. The worker is declared last so
// that it is stopped before the rest goes away.
struct AppContext {
    HandleLink& link;
    Platform& platform;
    // Where the backups kept before writes go.
    std::string backup_folder = core::default_backup_folder();
    // Saves the journal's rows as an .xlsx workbook at a path (the window
    // gives the site layer's writer); unset: no workbook can be made.
    std::function<Status(const std::vector<JournalRow>&, const std::string&)> save_journal_workbook;
    TransferWorker worker;

    AppContext(HandleLink& l, Platform& p) : link(l), platform(p) {}
};

// Start-up: blank image, clock text, option lists, the journal tab, and the
// scan for the handle started on the transfer thread (state.scan is set; its
// ScanFinished brings the port list, the port and the handle's texts).
// (`new` of the window's loop.)
AppState new_state(AppContext& context);

// Handles one message. The only code that changes the state.
//
// Nothing here waits for the handle: every exchange runs on the transfer
// thread and posts its end as a message.
//
// While state.transfer is set, every message that would reach the link or
// the image (or the keep-alive flag the transfer has taken over) is dropped
// with the log line "busy: memory transfer running, <name> dropped"; the
// tick, the tabs, CustomDataChange and StopTransfer are still handled. The
// same holds while state.scan is set ("busy: port scan running, ..."). While
// a short exchange runs (state.job), messages that need the link wait for its
// end and are then handled in their order; edits go on meanwhile.
//
// The window closes when state.quit is set.
void update(AppState& state, const AppMessage& message, AppContext& context);

// Whether the link is taken by a transfer, a scan or a short exchange.
bool link_taken(const AppState& state);

// The message's name as declared ("MemDump"), for diagnostics.
const char* message_name(const AppMessage& message);

}  // namespace kp2::app
