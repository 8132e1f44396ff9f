#pragma once
// The site in the window: the state of the "Объект" tab (the open site, its
// doors' states, its people, the visit under way), its messages, and the one
// update that changes that state. Nothing here draws: the window renders the
// state and turns each action into one SiteMessage. The visit of the handle
// runs on the application's transfer thread, with the link lent by the
// application core (LendLink), and posts its questions and its end as
// messages; the questions are answered on the window's thread while the
// visit waits for the answer.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/app.hpp"
#include "site/reports.hpp"
#include "site/roster_csv.hpp"
#include "site/site.hpp"
#include "site/visit.hpp"

namespace kp2::site {

// Texts of the tab.
inline constexpr const char* SITE_TAB = "Объект";
inline constexpr const char* SITE_CREATE = "Создать…";
inline constexpr const char* SITE_OPEN = "Открыть…";
inline constexpr const char* SITE_EXPLANATION =
    "Объект — это все ручки здания в одном файле: люди с картами и PIN, двери и кто какую дверь открывает.\n"
    "Создайте объект или откройте его файл, затем обходите ручки и синхронизируйте каждую одной кнопкой.";
inline constexpr const char* SITE_SYNC = "Синхронизировать ручку";
// While the demo handles run and no site is open: the demo site.
inline constexpr const char* SITE_DEMO = "Демо-объект";
inline constexpr const char* SITE_DEMO_TIP =
    "Создать во временной папке объект с тремя демо-дверями и их людьми, чтобы попробовать синхронизацию";
inline constexpr const char* NOTICE_DEMO_SITE_FAILED = "Не удалось создать демо-объект";
inline constexpr const char* DEMO_SITE_OPENED =
    "Открыт демо-объект: три демо-двери и их люди, во временном файле, который удаляется при выходе из программы. "
    "Выберите порт демо-ручки и нажмите «Синхронизировать ручку».";
inline constexpr const char* SITE_FILTER = "Объект KP-2";
inline constexpr const char* DIALOG_SITE_CREATE = "Создать объект";
inline constexpr const char* DIALOG_SITE_OPEN = "Открыть объект";
inline constexpr const char* DIALOG_PEOPLE_IMPORT = "Импортировать людей";
inline constexpr const char* DIALOG_PEOPLE_EXPORT = "Сохранить список людей";
inline constexpr const char* DIALOG_AUDIT_EXPORT = "Сохранить события объекта";
inline constexpr const char* WAIT_TITLE_VISIT = "Синхронизация ручки";
inline constexpr const char* WAIT_TEXT_VISIT =
    "Ручка приводится в соответствие с объектом: чтение, новые события журнала, запись и проверка, часы…";
// The question when users on the handle were not put there by the site.
inline constexpr const char* QUESTION_DRIFT = "В ручке есть пользователи, которых объект туда не записывал.";
inline constexpr const char* DRIFT_ADOPT = "Принять в объект";
inline constexpr const char* DRIFT_ERASE = "Стереть";
inline constexpr const char* DRIFT_CANCEL = "Отмена";
inline constexpr const char* QUESTION_WHICH_DOOR = "Какая это дверь?";
// The question when the handle on the cable is another door's (by its
// journal, or by its text when it is enrolled): move it, or stop.
inline constexpr const char* MOVE_CANCEL = "Отмена";
// "Перенести на «Склад 4»".
std::string move_button(const MovedHandle& moved);
// "Это ручка двери «Склад 3»: …  Перенести её на дверь «Склад 4»? …".
std::string move_question(const MovedHandle& moved);
// "N событий, записанных дважды (одна ручка под двумя дверями), оставлены по одному".
std::string merged_events_words(std::size_t merged);
// The question before a visit when the window holds changes not written.
inline constexpr const char* UNSAVED_BEFORE_SYNC =
    "Синхронизация записывает в ручку людей и настройки из объекта, а не правки программы. Изменения настроек и "
    "пользователей, сделанные в программе и не записанные в ручку, будут заменены тем, что ручка хранит после "
    "синхронизации. Отбросить их?";
inline constexpr const char* SYNC_KEPT_EDITS =
    "Синхронизация отменена: в ручку ничего не записано, правки программы сохранены";
inline constexpr const char* SAME_AS_SITE = "как у объекта";
// A demo handle and a real site (or a real handle and the demo site) do not
// mix: the sync is refused with a notice and a status line.
inline constexpr const char* NOTICE_DEMO_HANDLE_REAL_SITE =
    "Демо-ручку нельзя синхронизировать с настоящим объектом";
inline constexpr const char* DEMO_HANDLE_REAL_SITE_WHY =
    "Демо-ручка — симуляция в программе: её пользователи и события выдуманы, и в объект «%1» они не попадут. "
    "Чтобы попробовать синхронизацию, нажмите «Демо-объект»; чтобы синхронизировать настоящую ручку, выберите "
    "её порт. В объекте и в ручке ничего не изменено.";
inline constexpr const char* STATUS_DEMO_HANDLE_REAL_SITE =
    "Синхронизация не начата: демо-ручка не входит в настоящий объект";
inline constexpr const char* NOTICE_REAL_HANDLE_DEMO_SITE =
    "Настоящую ручку нельзя синхронизировать с демо-объектом";
inline constexpr const char* REAL_HANDLE_DEMO_SITE_WHY =
    "Демо-объект — временный файл с выдуманными людьми: синхронизация записала бы их в ручку. Откройте свой "
    "объект («Открыть…») или выберите порт демо-ручки. В ручке ничего не изменено.";
inline constexpr const char* STATUS_REAL_HANDLE_DEMO_SITE =
    "Синхронизация не начата: настоящая ручка не входит в демо-объект";

// The words of a door's state.
const char* state_word(DoorStatus::State state);
// The words of a door's state as its row shows them: a last visit that was
// stopped or cut off says so ("последняя синхронизация прервана").
std::string door_state_word(const DoorStatus& door);

// "Параметры объекта…": the site's default settings and administrator PIN
// (what the doors "как у объекта" take; not set: the handle keeps its own),
// and whether the handle counts "Пользователь N" from 0 or 1.
inline constexpr const char* SITE_SETTINGS = "Параметры объекта…";
inline constexpr const char* SITE_SETTINGS_TITLE = "Параметры объекта";
inline constexpr const char* AS_ON_HANDLE = "как в ручке";
inline constexpr const char* USER_NUMBERS_FROM = "Номера пользователей с 0 / 1";

enum class SiteFileKind { Site, PeopleCsv, AuditCsv, AuditXlsx };

// One user on the handle the site did not put there, as the question lists it.
std::string drift_line(const DriftEntry& entry);
// One person of the site whose PIN on the handle is another than the site's.
std::string changed_line(const DriftEntry& entry);
// The question about them, and its answers.
inline constexpr const char* QUESTION_CHANGED =
    "У людей объекта ручка хранит не тот PIN или карту, что объект (их сменили на ручке). Что оставить?";
inline constexpr const char* CHANGED_EXPLANATION =
    "«Взять из ручки»: объект примет PIN и карту из ручки, и другие двери этих людей получат их при своей "
    "синхронизации. «Оставить объекта»: в ручку будут записаны PIN и карта из объекта. «Отмена»: ничего не "
    "записывается.";
inline constexpr const char* CHANGED_HANDLE = "Взять из ручки";
inline constexpr const char* CHANGED_SITE = "Оставить объекта";
inline constexpr const char* CHANGED_CANCEL = "Отмена";
// While a visit waits for the site file another program holds.
inline constexpr const char* STATUS_WAITING_FOR_SITE =
    "Файл объекта занят другой программой: синхронизация ждёт его, чтобы записать прочитанное и сделанное";

// The field of a person as a form names it ("Карта"); empty for None.
const char* field_caption(SiteField field);
// Why the site refused a person's details, for the form that keeps them:
// the field and the rule it broke ("Карта: эту карту уже носит «Петров»");
// a failure about no field gets its heading and detail.
std::string refusal_text(const SiteFailure& failure);

// What is wrong with a line of a people CSV, in Russian ("PIN: цифр 8 (не
// больше 6)", "в объекте нет двери «Подвал»").
std::string roster_issue_words(const RosterIssue& issue);

// The visit's outcome in one Russian line: "Склад 3: добавлено 2, стерто 1,
// новых событий 37, часы отставали на 4 мин и выставлены". A write that
// ended part-way (failed or stopped) adds what the handle was seen to take:
// "… Ручка ответила на 3 из 12 записей и хранит часть новой конфигурации; …".
std::string visit_summary(const VisitReport& report);
// Why a visit was cancelled, failed or stopped, in Russian ("журнал ручки не
// прочитан (…)"); empty when it was not.
std::string visit_cause_text(const VisitReport& report);
// The heading of the notice of a failed visit: its cause ("Связь с ручкой
// потеряна", "Резервная копия не сохранена: …").
std::string visit_failure_heading(const VisitReport& report);

// The people list's search: name, card or a door named.
bool person_matches(const Person& person, const std::string& search);

// A question the visit asks, and the slot its answer goes into. The visit
// waits on the slot (or for the stop of its thread).
struct AnswerSlot {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::optional<int> answer;
    void give(int value);
    // The answer, or nothing when `stop` was requested first.
    std::optional<int> take(std::stop_token stop);
};

// Messages. Names are the site's names of people and doors.
struct CreateSite {};
struct OpenSite {};
// The last site of the user's settings, reopened at start (`path`).
struct ReopenSite { std::string path; };
// The demo site (a file the window made for the demo handles in a temporary
// folder): opened like any site, but not kept as the one to reopen.
struct OpenDemoSite { std::string path; };
struct CloseSite {};
struct RefreshSite {};
struct AddDoor { std::string name; std::string text; };
struct EditDoor { std::string name; DoorChange change; };
struct RemoveDoor { std::string name; };
struct AddPerson { Person person; };
// The person's details and (with `access`) their doors, all or nothing.
struct EditPerson { std::string name; PersonChange change; std::optional<DoorAccess> access; };
struct RemovePerson { std::string name; };
// Access of a person at one door (or every door: nothing).
struct SetAccess { std::string person; std::optional<std::string> door; bool granted = false; };
struct PeopleSearch { std::string text; };
struct ShowSitePins { bool shown = false; };
struct ImportPeople {};
struct ExportPeople {};
// The audit's filters as typed; every change refetches the audit.
struct AuditFilterTyped {
    std::string person;
    std::string door;  // empty: every door
    std::string kind;  // an event kind's name; empty: every kind
    std::string since;  // "YYYY-MM-DD"; empty: no bound
    std::string until;
};
// The audit as shown, as CSV or (`workbook`) as an .xlsx workbook.
struct ExportAudit { bool workbook = false; };
// "Синхронизировать ручку"; `door`: the handle is enrolled as this door.
struct SyncHandle { std::optional<std::string> door; };
// "Остановить" in the visit's wait box: the visit ends after the exchange
// under way (a write block is never cut) and is recorded as stopped.
struct StopVisit {};
// "Параметры объекта…" as the dialog leaves them; only what differs from
// the site's present values is changed.
struct EditSiteSettings { SettingValues defaults; int user_numbers_from = 1; };
// From the transfer thread: the visit asks to move another door's handle,
// about drift, or before a write.
struct VisitAsksMove { MovedHandle moved; std::shared_ptr<AnswerSlot> slot; };
struct VisitAsksDrift { std::string door; std::vector<std::string> lines; std::shared_ptr<AnswerSlot> slot; };
struct VisitAsksWrite { std::string door; std::vector<std::string> lines; std::shared_ptr<AnswerSlot> slot; };
// Adopting, people of the site hold another PIN on the handle than the
// site's: whose stands (the answer is a ChangedChoice).
struct VisitAsksChanged { std::string door; std::vector<std::string> lines; std::shared_ptr<AnswerSlot> slot; };
// Another program holds the site file: the visit waits for it (`waited` of
// at most `most` milliseconds) to record what it read and wrote.
struct VisitWaitsForSite { std::size_t waited = 0; std::size_t most = 0; };
// The doors with their states, their own values and the people, read
// together from the site file.
struct SiteLists {
    std::vector<DoorStatus> doors;
    std::vector<Door> door_settings;
    std::vector<Person> people;
    SettingValues defaults;
    int user_numbers_from = 1;
};
SiteResult<SiteLists> read_lists(Site& site);

// From the transfer thread: the visit's end, and the site's lists as the
// visit left them, read there so that the window's thread does not (nothing:
// they could not be read; the window reads them itself).
struct VisitFinished {
    Expected<VisitReport, VisitFailure> result;
    std::optional<SiteLists> lists;
};

using SiteMessage =
    std::variant<CreateSite, OpenSite, ReopenSite, OpenDemoSite, CloseSite, RefreshSite, AddDoor, EditDoor, RemoveDoor, AddPerson,
                 EditPerson, RemovePerson, SetAccess, PeopleSearch, ShowSitePins, ImportPeople, ExportPeople,
                 AuditFilterTyped, ExportAudit, SyncHandle, StopVisit, EditSiteSettings, VisitAsksMove,
                 VisitAsksDrift, VisitAsksWrite, VisitAsksChanged, VisitWaitsForSite, VisitFinished>;

const char* site_message_name(const SiteMessage& message);

struct SiteState {
    // The open site (its database), its file and name; nothing: no site.
    std::shared_ptr<Site> site;
    std::string path;
    std::string name;
    // The site is the demo site (made for the demo handles): only they sync
    // with it, and they with no other.
    bool demo = false;
    std::vector<DoorStatus> doors;
    std::vector<Door> door_settings;  // the doors' own values, by name as `doors`
    std::vector<Person> people;
    // The site's default settings and administrator PIN, and where the
    // handle's user numbers start.
    SettingValues defaults;
    int user_numbers_from = 1;
    // A number that changes whenever the doors and the people are read anew
    // (the tables rebuild their rows only then).
    std::uint64_t lists_generation = 0;
    std::string people_search;
    bool show_pins = false;
    // The audit's filter, and a number that changes whenever what the audit
    // shows may have changed (the table fetches anew).
    AuditFilterTyped audit_typed;
    AuditFilter audit;
    std::string audit_problem;  // a filter that names nothing ("дата 2025-13-01?")
    std::uint64_t audit_generation = 0;
    // The visit under way; the door last visited and the summary.
    bool visiting = false;
    bool stop_requested = false;  // "Остановить" was pressed; the visit ends at its next safe point
    bool wait_box = false;
    std::optional<std::string> last_door;
    std::string last_summary;
    // The tab's status line and when it was set.
    std::string status;
    std::string status_time;
    // A person added or edited: a number that changes with each, and why the
    // last was refused (nothing: it was saved). The person's form stays open
    // on a refusal, naming the field.
    std::uint64_t person_edits = 0;
    std::optional<SiteFailure> person_refused;
};

// What the site's update needs of the desktop.
class SitePlatform {
public:
    virtual ~SitePlatform() = default;
    virtual std::optional<std::string> open_site_file(const std::string& title, SiteFileKind kind) = 0;
    virtual std::optional<std::string> save_site_file(const std::string& title, const std::string& default_name,
                                                      SiteFileKind kind) = 0;
    // The question about drift: `lines` one per user. 0 adopt, 1 erase, 2 cancel.
    virtual DriftChoice ask_drift(const std::string& door, const std::vector<std::string>& lines) = 0;
    // People of the site with another PIN on the handle (`lines` one per
    // person): whose PIN stands, or cancel.
    virtual ChangedChoice ask_changed(const std::string& door, const std::vector<std::string>& lines) = 0;
    // The handle is another door's: true moves it to the door named.
    virtual bool ask_move(const MovedHandle& moved) = 0;
    // The door this unknown handle is; nothing: none.
    virtual std::optional<std::string> choose_door(const std::string& handle_text,
                                                   const std::vector<std::string>& doors) = 0;
    // The site to reopen at the next start (nothing: none).
    virtual void remember_site(const std::optional<std::string>& path) = 0;
    // Delivers a message to the window's thread. Safe from any thread; never
    // waits for the window's thread.
    virtual void post(SiteMessage message) = 0;
};

struct SiteContext {
    app::AppContext& app;
    const app::AppState& app_state;
    // Hands a message to the application core (the window's dispatch).
    std::function<void(app::AppMessage)> send_app;
    SitePlatform& platform;
};

// Handles one message. The only code that changes the SiteState.
void site_update(SiteState& state, const SiteMessage& message, SiteContext& context);

// The people the journal of `image` names, row by row as journal_rows lists
// them (empty where nobody), when the handle is a door's of the site (by its
// custom text and its journal, as a visit recognises it): "Пользователь N" of
// a record the site collected is the person its event names; of one not
// collected yet, the person the site has at entry N now, if the image holds
// there what the site wrote (else the holder of the card found there, as a
// visit would name them). Nothing for another handle.
SiteResult<std::vector<std::string>> journal_names(Site& site, const MemoryImage& image,
                                                   const std::string& handle_text);

// Whether "Синхронизировать ручку" may run now: a site is open, the handle
// answers and nothing else has the link.
bool can_sync(const SiteState& state, const app::AppState& app_state);

}  // namespace kp2::site
