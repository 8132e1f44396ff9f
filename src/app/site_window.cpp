// The site tab's core: site_update, the one code that changes SiteState,
// with the handlers it calls, and the visit's two ends (started on the
// transfer thread, finished on the window's thread). Kept in one file so that
// every change of the tab's state reads in one place, as app.cpp does for the
// window's own state; what it shows and reads without changing the state is
// in site_window_support.cpp.

#include "app/site_window.hpp"

#include <algorithm>
#include <filesystem>

#include "app/causes.hpp"
#include "core/operations.hpp"
#include "data/csv_text.hpp"
#include "data/overloaded.hpp"
#include "site/audit_xlsx.hpp"
#include "site/roster_csv.hpp"
#include "site/site_internal.hpp"

namespace kp2::site {

namespace {

// Turns the messages of the site tab into changes of SiteState: site_update filters a message,
// then a handler asks the platform for a path or an answer, calls the open Site and usually reads
// the lists anew. A sync runs in two halves. start_visit borrows the link from the window and runs
// the visit on the transfer thread, whose questions come back as messages carrying an answer slot;
// visit_finished takes the outcome and hands the link back. The worker has no reference to
// SiteState, so the state needs no lock, and posted messages are its way to change it.
constexpr const char* MESSAGE_NAMES[] = {
    "CreateSite",     "OpenSite",       "ReopenSite",     "OpenDemoSite",   "CloseSite",      "RefreshSite",
    "AddDoor",        "EditDoor",       "RemoveDoor",     "AddPerson",      "EditPerson",     "RemovePerson",
    "SetAccess",      "PeopleSearch",   "ShowSitePins",   "ImportPeople",   "ExportPeople",   "AuditFilterTyped",
    "ExportAudit",    "SyncHandle",     "StopVisit",      "EditSiteSettings", "VisitAsksMove",  "VisitAsksDrift",
    "VisitAsksWrite", "VisitAsksChanged", "VisitWaitsForSite", "VisitFinished",
};
// Compares the counts alone. The names must also stand in the order of the variant's alternatives,
// because site_message_name indexes this table with message.index(): two names swapped would still
// compile and put the wrong one in the log.
static_assert(std::size(MESSAGE_NAMES) == std::variant_size_v<SiteMessage>);

// The largest people list taken.
constexpr std::size_t PEOPLE_CSV_LIMIT = 2 << 20;
// The progress bar over the whole visit: the configuration area, the new
// journal records, the writes, each its share of PROGRESS_TOTAL.
constexpr std::size_t PROGRESS_TOTAL = 1000;
// The two borders must rise and stay below PROGRESS_TOTAL: the configuration fills 0 to 300, the
// journal 300 to 700, the writes 700 to 1000. Half of the writes done, for example, stands at 700
// + 300 / 2 = 850.
constexpr std::size_t PROGRESS_JOURNAL_FROM = 300;
constexpr std::size_t PROGRESS_WRITE_FROM = 700;

// Text and time are set together, so the time shown belongs to the text beside it. The time comes
// from the platform's clock, not straight from the system.
void set_status(SiteState& state, SiteContext& context, std::string text) {
    state.status = std::move(text);
    state.status_time = core::format_local_time(context.app.platform.now(), core::STATUS_TIME_FORMAT);
}

// Returns string literals, so the pointer stays valid and callers may append to it freely. The
// switch has no default, which lets a compiler that warns about unhandled enumerators point here
// when a SiteError is added; until then the last line serves such a value.
const char* failure_heading(SiteError cause) {
    switch (cause) {
        case SiteError::NoSuchFile: return "Файл объекта не найден";
        case SiteError::Exists: return "Такой файл уже есть; объект не создан";
        case SiteError::NotASite: return "Это не файл объекта KP-2; он оставлен как был";
        case SiteError::NewerSchema: return "Файл объекта записан более новой версией программы; он оставлен как был";
        case SiteError::InUse: return "Объект открыт другой программой; попробуйте позже";
        case SiteError::ReadOnly: return "Файл объекта или его папка только для чтения";
        case SiteError::Storage: return "Не удалось прочитать или записать файл объекта";
        case SiteError::NotFound: return "Такого человека или двери в объекте нет";
        case SiteError::Conflict: return "Это имя, карта или текст двери уже заняты";
        case SiteError::Invalid: return "Объект не принимает это значение";
    }
    return "Ошибка объекта";
}

// Puts the heading for the kind of failure first and the particulars after a blank line. It
// changes no state, so a caller that also wants the status line changed must call set_status
// itself.
void warn(SiteContext& context, const SiteFailure& failure) {
    // A failure about a person's field ("card UID … is already held by …")
    // in the words of the person's form.
    const std::string cause = failure.field == SiteField::None ? failure.detail : refusal_text(failure);
    context.app.platform.show_warning(std::string(failure_heading(failure.cause)) + "\n\n" + cause);
}

// The wait box of the visit: on the screen while the visit runs and no
// question of it is up.
void follow_wait_box(SiteState& state, SiteContext& context, bool wanted) {
    // A repeated call with the same wish does nothing, so a box is neither opened twice nor closed
    // twice. The handlers can therefore call this without first asking whether the box is up.
    if (wanted == state.wait_box) return;
    state.wait_box = wanted;
    if (wanted) context.app.platform.show_wait_box(WAIT_TITLE_VISIT, WAIT_TEXT_VISIT);
    else context.app.platform.close_wait_box();
}

// The doors, their states and the people as `lists` has them; the audit
// reads anew.
void take_lists(SiteState& state, SiteLists lists) {
    // Takes `lists` by value and moves its parts out, so the whole set is replaced in one go and
    // doors, people and defaults come from the same reading. Both generation counters move on even
    // when the new lists equal the old ones.
    state.doors = std::move(lists.doors);
    state.door_settings = std::move(lists.door_settings);
    state.people = std::move(lists.people);
    state.defaults = std::move(lists.defaults);
    state.user_numbers_from = lists.user_numbers_from;
    ++state.lists_generation;
    ++state.audit_generation;
}

// The doors, their states and the people, read anew.
void reload(SiteState& state, SiteContext& context) {
    // With no site open there is nothing to read and nothing is said. When the reading fails, the
    // lists shown so far stay and the counters do not move, since take_lists is not reached.
    if (!state.site) return;
    auto lists = read_lists(*state.site);
    if (!lists) {
        warn(context, lists.error());
        return;
    }
    take_lists(state, std::move(*lists));
}

// The common end of creating, opening and reopening a site. A failed opening returns before the
// state is touched, so the site that was open stays open with its lists; `remember` decides
// whether the path is passed on to remember_site.
void take_site(SiteState& state, SiteContext& context, SiteResult<Site> opened, const std::string& path,
               bool remember = true) {
    if (!opened) {
        warn(context, opened.error());
        return;
    }
    // Starts from a fresh state so that nothing of the former site (search text, audit filter,
    // last visit, demo mark) carries over. It has to come before the fields below are filled, or
    // it would wipe them.
    state = SiteState{};
    state.site = std::make_shared<Site>(std::move(*opened));
    state.path = path;
    // The name shown is the file's name without folder and extension: for "объект.kp2site" it is
    // "объект". The path goes through path_from_utf8 and back through utf8_of, so Cyrillic names
    // do not pass through the system's narrow code page.
    state.name = core::utf8_of(core::path_from_utf8(path).stem());
    if (remember) context.platform.remember_site(path);
    reload(state, context);
    std::string status = "Открыт объект " + state.name;
    // Asked of the site just opened, and told only when the count is above zero, so an ordinary
    // opening gives the short status.
    if (const std::size_t merged = state.site->merged_events(); merged > 0)
        status += "; файл обновлён до этой версии программы, " + merged_events_words(merged);
    set_status(state, context, std::move(status));
}

// A change of the roster: on failure a warning, then the lists anew.
void changed(SiteState& state, SiteContext& context, const SiteStatus& done, std::string status) {
    // The lists are read anew after a failure too, so the tab shows what the site really holds and
    // not what the user tried to do. On failure the status line keeps its former text, because the
    // warning has told the outcome.
    if (!done) {
        warn(context, done.error());
    } else {
        set_status(state, context, std::move(status));
    }
    reload(state, context);
}

// A person added or edited: the outcome kept for the form that sent it (it
// stays open on a refusal and names the field there); a failure about no
// field is told in a notice as well.
void person_saved(SiteState& state, SiteContext& context, const SiteStatus& done, std::string status) {
    // The counter moves on for a success and a refusal alike, so a form can tell that its answer
    // has come by comparing it with the value it saw before sending. person_refused is cleared
    // first: empty after the counter moved means the person was saved.
    ++state.person_edits;
    state.person_refused.reset();
    if (!done) {
        state.person_refused = done.error();
        if (done.error().field == SiteField::None) warn(context, done.error());
        set_status(state, context, "Человек не сохранён: " + refusal_text(done.error()));
    } else {
        set_status(state, context, std::move(status));
    }
    reload(state, context);
}

// A demo handle syncs only with the demo site, and the demo site only with
// demo handles: their made-up people and events never reach a real site or
// a real handle. True when the sync is refused (and said why).
bool refuse_demo_mix(SiteState& state, SiteContext& context) {
    // Without a site or a found handle there is no pair to compare, so nothing is refused.
    // Otherwise the two demo marks must be equal: demo with demo and real with real go on, the two
    // mixed pairs are refused.
    if (!state.site || !context.app_state.handle_found) return false;
    const bool demo_handle = app::on_demo_handle(context.app_state);
    if (demo_handle == state.demo) return false;
    context.app.link.log() << (demo_handle ? "sync refused: a demo handle on a real site\n"
                                           : "sync refused: a real handle on the demo site\n");
    if (demo_handle) {
        std::string why = DEMO_HANDLE_REAL_SITE_WHY;
        // The text must contain "%1", which gives way to the site's name. With no such mark find
        // returns npos, and replace throws std::out_of_range for it, so whoever edits the constant
        // has to keep the mark.
        why.replace(why.find("%1"), 2, state.name);
        set_status(state, context, STATUS_DEMO_HANDLE_REAL_SITE);
        context.app.platform.show_warning(std::string(NOTICE_DEMO_HANDLE_REAL_SITE) + "\n\n" + why);
    } else {
        set_status(state, context, STATUS_REAL_HANDLE_DEMO_SITE);
        context.app.platform.show_warning(std::string(NOTICE_REAL_HANDLE_DEMO_SITE) + "\n\n" +
                                          REAL_HANDLE_DEMO_SITE_WHY);
    }
    return true;
}

// The audit's filter from the texts typed. A date not complete yet leaves
// its bound out (and says so) until it is.
void take_filter(SiteState& state, const AuditFilterTyped& typed) {
    // The typed texts are kept as they are, apart from the filter made of them, so a half-typed
    // date stays in its field while it does not filter yet.
    state.audit_typed = typed;
    AuditFilter filter;
    std::vector<std::string> problems;
    if (!typed.person.empty()) filter.person_contains = typed.person;
    if (!typed.door.empty()) filter.door = typed.door;
    if (!typed.kind.empty()) {
        // A kind that event_kind does not know is handled like an unfinished date: the filter goes
        // without it and the text joins the problems.
        if (auto kind = event_kind(typed.kind)) filter.kind = *kind;
        else problems.push_back("вид события «" + typed.kind + "»?");
    }
    if (!typed.since.empty()) {
        // A typed date stands for a period with two ends. The lower bound takes its beginning and
        // the upper bound below its end, so the same text in both fields selects that whole
        // period.
        if (auto period = parse_period(typed.since)) filter.since = period->from;
        else problems.push_back("дата «" + typed.since + "»? (ГГГГ-ММ-ДД)");
    }
    if (!typed.until.empty()) {
        if (auto period = parse_period(typed.until)) filter.until = period->until;
        else problems.push_back("дата «" + typed.until + "»? (ГГГГ-ММ-ДД)");
    }
    // The filter is built aside and put in place whole. The problems are joined with "; ", and
    // audit_problem ends up empty when every text was understood. The counter moves last, so the
    // audit is read with the new filter.
    state.audit = std::move(filter);
    state.audit_problem.clear();
    for (const auto& p : problems) state.audit_problem += (state.audit_problem.empty() ? "" : "; ") + p;
    ++state.audit_generation;
}

// A character of a field as a message quotes it, and where it stands.
std::string bad_character_words(const FieldProblem& p) {
    return "символ «" + quoted_character(p.field, p.at) + "» в позиции " +
           std::to_string(character_position(p.field, p.at));
}

std::string quoted_ru(const std::string& text) { return "«" + text + "»"; }

}  // namespace

// Words one issue of the people list for the warning of import_people, which adds the line number
// itself. The meaning of i.count depends on the cause: the number of fields found for FieldCount,
// the earlier line for PersonTwice and CardTwice. Causes that find no wording in their inner
// switch break out of it and end at the empty string below.
std::string roster_issue_words(const RosterIssue& i) {
    switch (i.cause) {
        case RosterCause::Unreadable:
            switch (i.csv) {
                case CsvProblem::CrAlone:
                    return "строки кончаются одним CR (так сохраняют старые таблицы Mac): сохраните файл с концами "
                           "строк Windows (CR LF) или Unix (LF)";
                case CsvProblem::Tab: return "табуляция между полями: поля разделяются «;» или «,»";
                case CsvProblem::OtherSeparator:
                    return "первая строка задаёт разделитель " + quoted_ru(i.text) + "; поля разделяются «;» или «,»";
            }
            break;
        case RosterCause::FieldCount:
            return "ожидалось 4 поля (ФИО, карта, PIN, двери), найдено " + std::to_string(i.count);
        case RosterCause::FirstLine:
            return "первая строка — не человек и не заголовок столбцов (ФИО;Карта;PIN;Двери или name,uid,pin,doors)";
        case RosterCause::Name:
            // Bar and Star have no sentence of their own and leave this switch for the general
            // "ФИО не подходит" after it. The other rules return their words at once.
            switch (i.name.rule) {
                case NameRule::Empty: return "ФИО не может быть пустым";
                case NameRule::NotText: return "ФИО — не текст UTF-8";
                case NameRule::TooLong: return "ФИО длиннее " + std::to_string(MAX_NAME_BYTES) + " байт";
                case NameRule::Blank: return "ФИО не может начинаться или кончаться пробелом";
                case NameRule::Control:
                    return "в ФИО управляющий символ (позиция " + std::to_string(i.name.position) + ")";
                case NameRule::Bar:
                case NameRule::Star: break;
            }
            return "ФИО не подходит";
        case RosterCause::Uid:
        case RosterCause::Pin: {
            const FieldProblem& p = i.field;
            // Built before the switch because several of the card's cases begin with it. The PIN
            // cases do not use it and do not quote the PIN as a whole: they give its digit count
            // or the one character that does not fit.
            const std::string uid = "UID карты " + quoted_ru(p.field);
            switch (p.cause) {
                case FieldCause::UidNotHex: return uid + " — не шестнадцатеричное число (" + bad_character_words(p) + ")";
                case FieldCause::UidTooLong:
                    return uid + ": цифр " + std::to_string(p.digits) + " (не больше " + std::to_string(MAX_UID_DIGITS) +
                           ")";
                case FieldCause::UidOddDigits:
                    return uid + ": нечётное число цифр (UID — целые байты; потерян ведущий ноль?)";
                case FieldCause::UidEndsInFF: return uid + " кончается байтом FF, который ручка не хранит";
                case FieldCause::PinNotDecimal: return "PIN — не десятичные цифры (" + bad_character_words(p) + ")";
                case FieldCause::PinTooLong:
                    return "PIN: цифр " + std::to_string(p.digits) + " (не больше " + std::to_string(MAX_PIN_DIGITS) + ")";
            }
            break;
        }
        case RosterCause::NoCardNoPin: return "нет ни карты, ни PIN (нужно одно или оба)";
        case RosterCause::EmptyDoor: return "пустое имя двери (двери разделяются «|»)";
        case RosterCause::NoDoor: return "в объекте нет двери " + quoted_ru(i.text);
        case RosterCause::PersonTwice: return quoted_ru(i.text) + " уже есть в строке " + std::to_string(i.count);
        case RosterCause::CardTwice: return "карта UID " + i.text + " уже есть в строке " + std::to_string(i.count);
        case RosterCause::CardHeld:
            return "карту UID " + i.text + " носит " + quoted_ru(i.other) + ", которого нет в этом файле";
        case RosterCause::Site: return std::string(failure_heading(i.failure.cause)) + ": " + i.failure.detail;
    }
    return {};
}

namespace {

std::string file_time(SiteContext& context) {
    return core::format_local_time(context.app.platform.now(), core::FILE_TIME_FORMAT);
}

// Goes through the file in steps, each ending in a warning under the same heading: read, size,
// encoding, import, empty result. Nothing in the state changes before the import succeeded. It
// dereferences state.site without a check, relying on site_update to let ImportPeople through only
// with a site open.
void import_people(SiteState& state, SiteContext& context) {
    auto path = context.platform.open_site_file(DIALOG_PEOPLE_IMPORT, SiteFileKind::PeopleCsv);
    if (!path) return;
    std::string heading = "Список людей не импортирован; в объекте ничего не изменено";
    auto content = core::read_file_limited(*path, PEOPLE_CSV_LIMIT);
    if (!content) {
        context.app.platform.show_warning(heading + "\n\n" + content.error());
        return;
    }
    // Tells a list over the limit apart from one that could not be read. The shift turns the limit
    // back into megabytes for the text: 2 << 20 is 2097152 bytes, and >> 20 gives 2.
    if (content->size() > PEOPLE_CSV_LIMIT) {
        context.app.platform.show_warning(heading + "\n\n" + *path + " — слишком большой файл для списка людей (не более " +
                                          std::to_string(PEOPLE_CSV_LIMIT >> 20) + " МБ)");
        return;
    }
    auto decoded = decode_text(std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
    if (!decoded) {
        context.app.platform.show_warning(heading + "\n\n" + *path +
                                          " — не текст в UTF-8, UTF-16 или Windows-1251 (список людей — это CSV)");
        return;
    }
    // Text not in UTF-8 is said with every outcome.
    const std::string taken = decoded->encoding == TextEncoding::Utf8
                                  ? std::string()
                                  : std::string("Файл прочитан как текст в кодировке ") +
                                        encoding_name(decoded->encoding) + ".";
    // From here the heading carries the encoding, so the refusals below name it too. A list
    // garbled by a wrongly recognised encoding can then be understood from the message.
    if (!taken.empty()) heading += "\n" + taken;
    // The separators allowed depend on the encoding found, so the decoded text and its encoding
    // have to be passed together.
    auto imported = import_roster(*state.site, decoded->text, csv_separators(decoded->encoding));
    if (!imported) {
        std::string lines;
        for (const auto& e : imported.error()) {
            std::string words;
            for (const auto& i : e.issues) words += (words.empty() ? "" : "; ") + roster_issue_words(i);
            if (!lines.empty()) lines += "\n";
            lines += e.line == 0 ? words : "строка " + std::to_string(e.line) + ": " + words;
        }
        context.app.platform.show_warning(heading + "\n\n" + lines);
        return;
    }
    const auto& c = *imported;
    // A list that was read without errors but names nobody would otherwise end in a status of
    // three zeros. People already in the site just as listed count as unchanged, so importing the
    // same list again is not taken for an empty one.
    if (c.added + c.changed + c.unchanged == 0) {
        context.app.platform.show_warning(heading + "\n\n" + *path + " не содержит ни одного человека");
        return;
    }
    set_status(state, context,
               "Импортировано: добавлено " + std::to_string(c.added) + ", изменено " + std::to_string(c.changed) +
                   ", без изменений " + std::to_string(c.unchanged) + (taken.empty() ? "" : ". " + taken));
    // The status was set just above, so the notice repeats it word for word, with the encoding in
    // it. Text that was UTF-8 needs no such notice and leaves the status line alone to tell the
    // outcome.
    if (!taken.empty()) context.app.platform.show_warning(state.status);
    reload(state, context);
}

// The target is checked before writing, and both refusals come under the same heading. `said`
// reaches the status line only after the save succeeded, so callers can word it beforehand as if
// it had. The file is written with private access, since the exports hold personal data.
void save_text(SiteState& state, SiteContext& context, const std::string& path, const std::string& text,
               std::string said) {
    if (auto ok = core::check_save_target(path); !ok) {
        context.app.platform.show_warning(std::string(app::NOTICE_SAVE_FAILED) + "\n\n" + ok.error());
        return;
    }
    if (auto saved = core::save_file_atomic(path, text, core::FileAccess::Private); !saved) {
        context.app.platform.show_warning(std::string(app::NOTICE_SAVE_FAILED) + "\n\n" + saved.error());
        return;
    }
    set_status(state, context, std::move(said));
}

// Writes the people as last read into the state, without asking the site again. A cancelled dialog
// ends it with no file and no word.
void export_people(SiteState& state, SiteContext& context) {
    auto path = context.platform.save_site_file(DIALOG_PEOPLE_EXPORT, "people_" + file_time(context) + ".csv",
                                                SiteFileKind::PeopleCsv);
    if (!path) return;
    save_text(state, context, *path, roster_csv(state.people, core::Language::Russian),
              "Сохранено людей: " + std::to_string(state.people.size()) + " в " + *path);
}

// Unlike the people's export this one reads the rows from the site, through the filter in force,
// and does so after the dialog, so a cancelled export costs no query. Both formats get the same
// rows and the same status text.
void export_audit(SiteState& state, SiteContext& context, bool workbook) {
    auto path = context.platform.save_site_file(DIALOG_AUDIT_EXPORT,
                                                "audit_" + file_time(context) + (workbook ? ".xlsx" : ".csv"),
                                                workbook ? SiteFileKind::AuditXlsx : SiteFileKind::AuditCsv);
    if (!path) return;
    auto rows = audit_page(*state.site, state.audit, false, std::nullopt, 0);
    if (!rows) {
        warn(context, rows.error());
        return;
    }
    const std::string said = "Сохранено событий: " + std::to_string(rows->rows.size()) + " в " + *path;
    if (workbook) {
        // The workbook is written by its own function and not by save_text, so the check of the
        // target is made here as well. A failure of the writing is a SiteFailure and goes through
        // warn.
        if (auto ok = core::check_save_target(*path); !ok) {
            context.app.platform.show_warning(std::string(app::NOTICE_SAVE_FAILED) + "\n\n" + ok.error());
            return;
        }
        if (auto saved = write_audit_xlsx(rows->rows, core::path_from_utf8(*path), core::Language::Russian); !saved) {
            warn(context, saved.error());
            return;
        }
        set_status(state, context, said);
        return;
    }
    // The rows as shown, under the table's own headings and notes.
    save_text(state, context, *path, audit_csv(rows->rows, core::Language::Russian), said);
}

// "Параметры объекта…": each value that differs, through the site's own
// calls; the doors that take a changed default then wait for their visit.
void edit_site_settings(SiteState& state, SiteContext& context, const EditSiteSettings& m) {
    // Checked before the first value is stored, so the text can truthfully say that nothing was
    // changed. No PIN at all passes: that is the way to have no default one.
    if (m.defaults.admin_pin && !detail::is_admin_pin(*m.defaults.admin_pin)) {
        context.app.platform.show_warning(std::string(failure_heading(SiteError::Invalid)) +
                                          "\n\nPIN администратора — ровно 6 цифр; ничего не изменено.");
        return;
    }
    SiteStatus done;
    // Compares with the defaults last read and stores just the codes that differ, so untouched
    // ones cause no change in the site. The `&& done` in the loop's condition stops at the first
    // refusal, and the two steps below are then skipped as well.
    for (std::size_t i = 0; i < m.defaults.codes.size() && done; ++i)
        if (m.defaults.codes[i] != state.defaults.codes[i]) done = state.site->set_default_code(i, m.defaults.codes[i]);
    if (done && m.defaults.admin_pin != state.defaults.admin_pin)
        done = state.site->set_default_admin_pin(m.defaults.admin_pin);
    if (done && m.user_numbers_from != state.user_numbers_from)
        done = state.site->set_user_numbers_from(m.user_numbers_from);
    if (!done) {
        warn(context, done.error());
        // An earlier value may have been stored before the one that was refused, so the lists are
        // read again to show what the site now holds.
        reload(state, context);
        return;
    }
    reload(state, context);
    // Counted after the reload, because the doors' states in the lists from before do not know of
    // the new defaults yet. The part about waiting doors is left out when the count is zero.
    std::size_t waiting = 0;
    for (const auto& d : state.doors) waiting += d.state == DoorStatus::State::ChangesWaiting ? 1 : 0;
    set_status(state, context,
               "Параметры объекта сохранены; номера пользователей с " + std::to_string(state.user_numbers_from) +
                   (waiting ? "; ждут изменений дверей: " + std::to_string(waiting) : std::string()));
}

// ------------------------------------------------------------ the visit

void start_visit(SiteState& state, SiteContext& context, const std::optional<std::string>& door) {
    // Both conditions are asked here although SyncHandle asks them already: visit_finished calls
    // this directly once the user chose a door, and the handle may have gone by then.
    if (!can_sync(state, context.app_state) || refuse_demo_mix(state, context)) return;
    // The window gives the link up in its own update, and the next line reads the job that update
    // has left. This depends on send_app having handled the message by the time it returns; if it
    // were only queued, the visit would be refused as busy.
    context.send_app(app::LendLink{});
    if (context.app_state.job != app::LinkJob::Lent) {
        set_status(state, context, "Ручка занята: синхронизация не начата");
        return;
    }
    // Set after the link was lent, so a refused loan leaves the tab usable. From here on
    // site_update drops the messages that would change the site, until visit_finished clears the
    // mark.
    state.visiting = true;
    follow_wait_box(state, context, true);
    context.app.platform.wait_box_progress(0, PROGRESS_TOTAL);

    HandleLink& link = context.app.link;
    app::Platform& app_platform = context.app.platform;
    app::TransferWorker& worker = context.app.worker;
    SitePlatform& platform = context.platform;
    VisitOptions options;
    options.door = door;
    options.backup_folder = app::backup_folder_of(context.app_state, context.app.backup_folder);
    options.port = context.app_state.selected_port.value_or("");
    options.language = core::Language::Russian;
    const std::string path = state.path;
    // Runs on the transfer thread. Options and path are copied in; link, platforms and worker are
    // references, so they must outlive the job. Neither `state` nor `context` is captured, and
    // adding them would let two threads touch SiteState. The lambda is mutable because it puts its
    // stop token into its copy of the options.
    worker.start([&link, &app_platform, &worker, &platform, options, path](std::stop_token stop) mutable {
        options.stop = stop;
        // A connection of the visit's own: the window's stays free to read.
        auto site = Site::open(path);
        // A site that cannot be opened ends the visit before the link is used. The failure still
        // has to be posted, since only visit_finished hands the link back and clears the visiting
        // mark. With no lists in the message, the window reads them through its own connection.
        if (!site) {
            VisitFailure failure;
            failure.cause = VisitError::Site;
            failure.detail = site.error().detail;
            failure.site_failure = site.error();
            if (!worker.closing()) platform.post(VisitFinished{unexpected(std::move(failure)), std::nullopt});
            return;
        }
        // Posts a question and holds the transfer thread until the window's thread answers through
        // the slot. The slot is shared with the message, so it lives as long as either side needs
        // it. An empty result is taken by each caller below as a no or a cancel.
        const auto ask = [&](auto message) -> std::optional<int> {
            auto slot = std::make_shared<AnswerSlot>();
            message.slot = slot;
            platform.post(std::move(message));
            return slot->take(stop);
        };
        VisitQuestions questions;
        // The door, once the visit knows it, for the questions that name it.
        std::string door_name;
        questions.door_known = [&](const std::string& name) { door_name = name; };
        // The users the drift question listed, and its answer: users erased
        // by it are not asked about again before the write.
        std::vector<std::size_t> drift_entries;
        // Cancel is also the value when the drift question never came up. The confirm question
        // then takes nothing out of its warnings, as it does so for Erase alone.
        DriftChoice drift_choice = DriftChoice::Cancel;
        questions.moved = [&](const MovedHandle& moved) {
            VisitAsksMove message;
            message.moved = moved;
            const auto answer = ask(std::move(message));
            return answer && *answer != 0;
        };
        // Remembers the entries besides sending their lines, because the confirm question needs to
        // know later which users were already shown here.
        questions.drift = [&](const std::vector<DriftEntry>& drift) {
            VisitAsksDrift message;
            message.door = door_name;
            for (const auto& d : drift) {
                message.lines.push_back(drift_line(d));
                drift_entries.push_back(d.entry);
            }
            const auto answer = ask(std::move(message));
            drift_choice = answer ? static_cast<DriftChoice>(*answer) : DriftChoice::Cancel;
            return drift_choice;
        };
        questions.changed = [&](const std::vector<DriftEntry>& changed) {
            VisitAsksChanged message;
            message.door = door_name;
            for (const auto& d : changed) message.lines.push_back(changed_line(d));
            const auto answer = ask(std::move(message));
            return answer ? static_cast<ChangedChoice>(*answer) : ChangedChoice::Cancel;
        };
        questions.confirm = [&](const core::WritePlan& plan, const std::vector<std::string>&) {
            VisitAsksWrite message;
            message.door = door_name;
            // Why it asks first, then what the write changes.
            core::WritePlan asked = plan;
            // With drift entries 3 and 7 answered by Erase and users_lost of 3, 7 and 12, the copy
            // keeps just 12, so the warning speaks of the one user not yet asked about. The
            // summary below is made from the untouched plan and still tells the whole write.
            if (drift_choice == DriftChoice::Erase) {
                std::erase_if(asked.users_lost, [&](std::size_t entry) {
                    return std::find(drift_entries.begin(), drift_entries.end(), entry) != drift_entries.end();
                });
            }
            for (const auto& reason : core::question_reasons(asked, core::Language::Russian))
                message.lines.push_back("Внимание: " + reason + ".");
            for (auto& line : core::plan_summary(plan, core::Language::Russian)) message.lines.push_back(std::move(line));
            const auto answer = ask(std::move(message));
            return answer && *answer != 0;
        };
        // The furthest position drawn so far. Positions that do not pass it are skipped, which
        // keeps the bar from running backwards and saves needless redraws.
        std::size_t shown = 0;
        bool told_wait = false;
        questions.progress = [&](VisitStage stage, std::size_t done, std::size_t total) {
            if (stage == VisitStage::WaitingForSite) {
                // Posted once per visit however often the wait is reported: the status line tells
                // the longest time to wait, not a countdown.
                if (!told_wait) platform.post(VisitWaitsForSite{done, total});
                told_wait = true;
                return;
            }
            // Guards the division below; a stage that has nothing to do simply leaves the bar
            // where it is.
            if (total == 0) return;
            // The journal's new records end at its first erased block, which
            // the read learns only when it comes: each block read moves the
            // bar part of the way left.
            if (stage == VisitStage::ReadingJournal) total = std::min(total, done + 1);
            // In the journal, with many blocks possible, the first read gives 300 + 400 * 1 / 2 =
            // 500, the third 300 + 400 * 3 / 4 = 600 and the ninth 300 + 400 * 9 / 10 = 660. The
            // bar slows down but does not reach 700 until the last possible block.
            const std::size_t from = stage == VisitStage::ReadingConfiguration ? 0
                                     : stage == VisitStage::ReadingJournal     ? PROGRESS_JOURNAL_FROM
                                                                               : PROGRESS_WRITE_FROM;
            const std::size_t to = stage == VisitStage::ReadingConfiguration ? PROGRESS_JOURNAL_FROM
                                   : stage == VisitStage::ReadingJournal     ? PROGRESS_WRITE_FROM
                                                                             : PROGRESS_TOTAL;
            const std::size_t at = from + (to - from) * std::min(done, total) / total;
            if (at <= shown) return;
            shown = at;
            // Called straight from the transfer thread, whereas start_visit calls it on the
            // window's thread, so a platform has to accept it from both.
            app_platform.wait_box_progress(at, PROGRESS_TOTAL);
        };
        // Blocks until the visit is over; the questions above are called from within it. They
        // capture this job's locals by reference, so they must not be kept beyond this call.
        auto result = visit(link, *site, options, questions);
        // While the program closes nothing is posted any more, and the lists are not read for a
        // window that is going away.
        if (worker.closing()) return;
        auto lists = read_lists(*site);
        // Lists that could not be read do not change the visit's outcome: they go as nothing, and
        // visit_finished reads them itself and warns if that fails too.
        platform.post(VisitFinished{std::move(result), lists ? std::optional<SiteLists>(std::move(*lists))
                                                             : std::nullopt});
    });
}

// Ends the visit on the window's thread. The mark and the wait box go first: can_sync refuses
// while visiting is set, and the box must not stand over the notices. After that each outcome has
// to call give_back exactly once, or the window would not get its link again.
void visit_finished(SiteState& state, SiteContext& context, const VisitFinished& m) {
    state.visiting = false;
    state.stop_requested = false;
    follow_wait_box(state, context, false);
    // The link goes back to the window with the outcome for its status line
    // too (nothing: the line stays as it is), and what the visit leaves known
    // of the handle's settings and users, for the window's copy of them.
    const ConfigSeen& config = m.result ? m.result->config : m.result.error().config;
    // A link failure is taken from a finished visit as well as from a failed one, since a visit
    // can have a report and still have lost the handle on the way.
    const std::optional<LinkFailure> failure = m.result ? m.result->link_failure : m.result.error().link_failure;
    // Sets the tab's status before the text is moved into the message, so both status lines show
    // the same words. The order matters: after the move `outcome` no longer holds the text.
    const auto give_back = [&](std::optional<std::string> outcome) {
        if (outcome) set_status(state, context, *outcome);
        context.send_app(app::LinkReturned{std::move(outcome), config, failure});
    };
    // Done before the outcomes, so the doors offered for an unknown handle are those the site
    // holds after the visit.
    if (m.lists) take_lists(state, *m.lists);
    else reload(state, context);
    if (!m.result) {
        const VisitFailure& f = m.result.error();
        switch (f.cause) {
            case VisitError::Site: {
                // Refused before the write: the handle was not written to.
                const SiteError cause = f.site_failure->cause;
                // site_failure is read without a check, so whoever reports VisitError::Site must
                // fill it in, as start_visit does when the site cannot be opened.
                give_back(std::string(failure_heading(cause)) + ": синхронизация не удалась, в ручку ничего не записано");
                // The heading says all of a file held or read-only; the
                // file's own words for the rest.
                const bool told = cause == SiteError::InUse || cause == SiteError::ReadOnly;
                context.app.platform.show_warning(std::string(failure_heading(cause)) +
                                                  "\n\nСинхронизация не удалась, в ручку ничего не записано." +
                                                  (told ? std::string() : " " + f.site_failure->detail));
                break;
            }
            case VisitError::Link: {
                // The link's own failure gives the better wording when there is one; otherwise the
                // detail of the visit stands in, under the plain heading that the handle did not
                // answer.
                const std::string cause = f.link_failure ? app::cause_text(*f.link_failure) : f.detail;
                give_back(cause + "; синхронизация не удалась, в ручке ничего не изменено");
                context.app.platform.show_warning(
                    (f.link_failure ? app::failure_heading(*f.link_failure) : std::string("Ручка не ответила")) +
                    "\n\n" + cause + ". В ручке ничего не изменено.");
                break;
            }
            case VisitError::UnknownHandle: {
                // The doors by name (the failure lists them with their texts).
                std::vector<std::string> doors;
                for (const auto& d : state.doors) doors.push_back(d.name);
                // With no doors there is nothing to choose from, so the user is told to add one
                // and no dialog with an empty list comes up.
                if (doors.empty()) {
                    give_back("Синхронизация не начата: ручка не знакома объекту, а дверей в нём нет");
                    context.app.platform.show_warning(
                        std::string("Эта ручка не знакома объекту, а дверей в объекте пока нет") +
                        "\n\nДобавьте дверь, затем синхронизируйте ручку снова.");
                    break;
                }
                // No choice means cancel and ends the matter with a status. A door chosen starts a
                // whole new visit that carries its name, so the handle is read again from the
                // start.
                auto chosen = context.platform.choose_door(f.handle_text, doors);
                if (!chosen) {
                    give_back("Синхронизация отменена: дверь не выбрана, в ручку ничего не записано");
                    break;
                }
                // The link must be back before start_visit asks to borrow it again. No outcome is
                // given, because the next visit follows at once and will have its own.
                give_back(std::nullopt);
                start_visit(state, context, *chosen);
                break;
            }
            case VisitError::NotEnrolled:
                give_back("Синхронизация не удалась: ручку нельзя сделать этой дверью");
                context.app.platform.show_warning("Ручку нельзя сделать этой дверью\n\n" + f.detail);
                break;
        }
        return;
    }
    const VisitReport& r = *m.result;
    // Door and summary are kept in the state, so the last result can still be shown after the
    // status line has moved on.
    state.last_door = r.door;
    state.last_summary = visit_summary(r);
    // The link goes back before either warning, so the window does not stay without it while the
    // user reads. A failed visit takes precedence over one the site did not record, so at most one
    // notice comes up.
    give_back(state.last_summary);
    if (r.outcome == VisitOutcome::Failed)
        context.app.platform.show_warning(visit_failure_heading(r) + "\n\n" + state.last_summary);
    else if (r.unrecorded)
        context.app.platform.show_warning("Объект не сохранил синхронизацию\n\n" + state.last_summary);
}

}  // namespace

// The index is always within the table, as its size is checked against the variant above. The
// pointer is to a literal and can be kept.
const char* site_message_name(const SiteMessage& message) { return MESSAGE_NAMES[message.index()]; }

const char* field_caption(SiteField field) {
    switch (field) {
        case SiteField::None: return "";
        case SiteField::Name: return "Имя";
        case SiteField::Card: return "Карта";
        case SiteField::Pin: return "PIN";
        case SiteField::CardOrPin: return "Карта или PIN";
        case SiteField::Doors: return "Двери";
    }
    return "";
}

// Words a refusal for the person's form: the field's caption, then its rule. `taken` matters for
// the name and the card, the fields that can clash with another person. failure.other is the
// holder for a card and the door's name for doors. The limits stand in the text as plain numbers,
// while roster_issue_words takes its own from constants, so a changed limit must be edited here by
// hand.
std::string refusal_text(const SiteFailure& failure) {
    const bool taken = failure.cause == SiteError::Conflict;
    std::string rule;
    switch (failure.field) {
        case SiteField::None: return std::string(failure_heading(failure.cause)) + ": " + failure.detail;
        case SiteField::Name:
            rule = taken ? "человек с таким именем уже есть в объекте"
                         : "имя не может быть пустым, начинаться или кончаться пробелом, содержать управляющие "
                           "знаки и быть длиннее 200 байт";
            break;
        case SiteField::Card:
            rule = taken ? "эту карту уже носит «" + failure.other + "»"
                         : "номер карты — шестнадцатеричные цифры целыми байтами, не больше 20 цифр, и последний "
                           "байт не FF";
            break;
        case SiteField::Pin: rule = "PIN — не больше 6 цифр"; break;
        case SiteField::CardOrPin: rule = "нужна карта или PIN (или то и другое)"; break;
        case SiteField::Doors: rule = "двери «" + failure.other + "» нет в объекте"; break;
    }
    return std::string(field_caption(failure.field)) + ": " + rule;
}

// True when a site is open, no visit of it runs, a handle was found and nothing else holds the
// link. It changes nothing, so it can be asked as often as a button is drawn.
bool can_sync(const SiteState& state, const app::AppState& app_state) {
    return state.site && !state.visiting && app_state.handle_found && !app::link_taken(app_state);
}

// Lets a message pass two gates before its handler runs: during a visit all but the listed ones
// are dropped, and without a site those that need one are ignored. A handler may therefore
// dereference state.site if its message is in neither list of exceptions.
void site_update(SiteState& state, const SiteMessage& message, SiteContext& context) {
    // While a visit runs the site changes only through the visit.
    const bool visit_message = std::holds_alternative<VisitAsksMove>(message) ||
                               std::holds_alternative<VisitAsksDrift>(message) ||
                               std::holds_alternative<VisitAsksWrite>(message) ||
                               std::holds_alternative<VisitAsksChanged>(message) ||
                               std::holds_alternative<VisitWaitsForSite>(message) ||
                               std::holds_alternative<VisitFinished>(message) ||
                               std::holds_alternative<StopVisit>(message) ||
                               std::holds_alternative<PeopleSearch>(message) ||
                               std::holds_alternative<AuditFilterTyped>(message) ||
                               std::holds_alternative<ShowSitePins>(message);
    // Dropped, not kept for later, with a line in the log. A new message type falls under this by
    // default; one that must work during a visit, such as a further question, has to be added to
    // the list above, or the transfer thread would wait for its answer.
    if (state.visiting && !visit_message) {
        context.app.link.log() << "busy: site visit running, " << site_message_name(message) << " dropped\n";
        return;
    }
    // The visit's messages count as not needing a site, so a VisitFinished is handled whatever the
    // state holds and the link is returned. A new type needs a site unless it is named here.
    const bool needs_site = !std::holds_alternative<CreateSite>(message) &&
                            !std::holds_alternative<OpenSite>(message) &&
                            !std::holds_alternative<ReopenSite>(message) &&
                            !std::holds_alternative<OpenDemoSite>(message) &&
                            !std::holds_alternative<PeopleSearch>(message) &&
                            !std::holds_alternative<ShowSitePins>(message) &&
                            !std::holds_alternative<AuditFilterTyped>(message) && !visit_message;
    if (needs_site && !state.site) return;

    // The overloads have to cover every alternative of SiteMessage: one without a handler fails to
    // compile here.
    std::visit(
        Overloaded{
            [&](const CreateSite&) {
                auto path = context.platform.save_site_file(DIALOG_SITE_CREATE, "объект.kp2site", SiteFileKind::Site);
                if (!path) return;
                std::string file = *path;
                // A name typed without the extension gets it, so "дом" becomes "дом" with
                // SITE_EXTENSION after it. The completed name is what is created, shown and
                // remembered.
                if (!file.ends_with(SITE_EXTENSION)) file += SITE_EXTENSION;
                take_site(state, context, Site::create(file), file);
            },
            [&](const OpenSite&) {
                auto path = context.platform.open_site_file(DIALOG_SITE_OPEN, SiteFileKind::Site);
                if (!path) return;
                take_site(state, context, Site::open(*path), *path);
            },
            [&](const ReopenSite& m) {
                // A site that went away since is forgotten without a word.
                auto opened = Site::open(m.path);
                // Just this cause is passed over in silence, and the remembered path is cleared
                // with it. Other failures, such as a site in use, are warned about by take_site
                // and keep the path, so a later start can try it again.
                if (!opened && opened.error().cause == SiteError::NoSuchFile) {
                    context.platform.remember_site(std::nullopt);
                    return;
                }
                take_site(state, context, std::move(opened), m.path);
            },
            [&](const OpenDemoSite& m) {
                // Opened without being remembered, so the demo does not take the place of the
                // user's own site at the next start.
                take_site(state, context, Site::open(m.path), m.path, false);
                if (!state.site) return;
                state.demo = true;
                set_status(state, context, std::string(DEMO_SITE_OPENED));
            },
            [&](const CloseSite&) {
                // Dropping the state releases its hold on the site together with all lists. The
                // remembered path is cleared as well, so a site closed on purpose does not come
                // back by itself.
                state = SiteState{};
                context.platform.remember_site(std::nullopt);
            },
            [&](const RefreshSite&) { reload(state, context); },
            [&](const AddDoor& m) {
                // An empty text means that none was given and is passed as nothing, not as an
                // empty string. The result's value is not needed; it is cut down to the plain
                // status that `changed` takes.
                auto added = state.site->add_door(
                    m.name, m.text.empty() ? std::nullopt : std::optional<std::string>(m.text));
                changed(state, context, added ? SiteStatus{} : SiteStatus{unexpected(added.error())},
                        "Дверь добавлена: " + m.name);
            },
            [&](const EditDoor& m) {
                auto edited = state.site->edit_door(m.name, m.change);
                // Names the door by its new name when the edit changed it, otherwise by the name
                // it was found under.
                changed(state, context, edited ? SiteStatus{} : SiteStatus{unexpected(edited.error())},
                        "Дверь изменена: " + (m.change.name ? *m.change.name : m.name));
            },
            [&](const RemoveDoor& m) {
                changed(state, context, state.site->remove_door(m.name), "Дверь удалена из объекта: " + m.name);
            },
            [&](const AddPerson& m) {
                auto added = state.site->add_person(m.person);
                person_saved(state, context, added ? SiteStatus{} : SiteStatus{unexpected(added.error())},
                             "Добавлен человек: " + m.person.name);
            },
            [&](const EditPerson& m) {
                auto edited = state.site->edit_person(m.name, m.change, m.access);
                person_saved(state, context, edited ? SiteStatus{} : SiteStatus{unexpected(edited.error())},
                             "Изменён человек: " + (m.change.name ? *m.change.name : m.name));
            },
            [&](const RemovePerson& m) {
                changed(state, context, state.site->remove_person(m.name),
                        "Удалён человек: " + m.name + " (его записи сотрутся при следующей синхронизации дверей)");
            },
            [&](const SetAccess& m) {
                // No door in the message stands for all doors, in the words here and in the call
                // to grant or revoke, so an absent door must not be sent by mistake for a single
                // one.
                const std::string where = m.door ? "«" + *m.door + "»" : std::string("все двери");
                changed(state, context,
                        m.granted ? state.site->grant(m.person, m.door) : state.site->revoke(m.person, m.door),
                        m.person + (m.granted ? ": открывает " : ": больше не открывает ") + where);
            },
            [&](const PeopleSearch& m) { state.people_search = m.text; },
            [&](const ShowSitePins& m) {
                state.show_pins = m.shown;
                // The audit is marked for reading again because the setting has changed, although
                // the events themselves have not.
                ++state.audit_generation;
            },
            [&](const ImportPeople&) { import_people(state, context); },
            [&](const ExportPeople&) { export_people(state, context); },
            [&](const AuditFilterTyped& m) { take_filter(state, m); },
            [&](const ExportAudit& m) { export_audit(state, context, m.workbook); },
            [&](const SyncHandle& m) {
                // Refusals come before the question about unsaved changes, so nobody is asked to
                // give up edits for a sync that could not start anyway.
                if (!can_sync(state, context.app_state) || refuse_demo_mix(state, context)) return;
                // The visit writes the site's roster; the window's copy then
                // takes what the handle holds, so its edits would go.
                if (app::has_unsaved_changes(context.app_state) &&
                    !context.app.platform.ask_discard(UNSAVED_BEFORE_SYNC)) {
                    set_status(state, context, SYNC_KEPT_EDITS);
                    return;
                }
                start_visit(state, context, m.door);
            },
            [&](const StopVisit&) {
                // A second press does nothing, so the worker is cancelled and the log line written
                // once per visit. The visit counts as running until its VisitFinished arrives,
                // which also clears this mark.
                if (!state.visiting || state.stop_requested) return;
                state.stop_requested = true;
                context.app.link.log() << "stopping the site visit\n";
                context.app.worker.cancel();
                set_status(state, context, "Синхронизация останавливается после текущего обмена с ручкой…");
            },
            [&](const EditSiteSettings& m) { edit_site_settings(state, context, m); },
            [&](const VisitAsksMove& m) {
                // The wait box makes room for the question and returns afterwards; all four
                // questions of the visit follow this pattern. The answer has to be given on every
                // path, as the transfer thread is waiting for it. Reopening goes by state.visiting
                // and not by a plain true, so no box appears for a visit that has ended.
                follow_wait_box(state, context, false);
                const bool move = context.platform.ask_move(m.moved);
                m.slot->give(move ? 1 : 0);
                follow_wait_box(state, context, state.visiting);
            },
            [&](const VisitAsksDrift& m) {
                follow_wait_box(state, context, false);
                const DriftChoice choice = context.platform.ask_drift(m.door, m.lines);
                m.slot->give(static_cast<int>(choice));
                follow_wait_box(state, context, state.visiting);
            },
            [&](const VisitAsksChanged& m) {
                follow_wait_box(state, context, false);
                const ChangedChoice choice = context.platform.ask_changed(m.door, m.lines);
                m.slot->give(static_cast<int>(choice));
                follow_wait_box(state, context, state.visiting);
            },
            [&](const VisitWaitsForSite& m) {
                // A notice that arrives after the visit has ended must not overwrite its outcome
                // in the status line.
                if (!state.visiting) return;
                set_status(state, context,
                           std::string(STATUS_WAITING_FOR_SITE) + " (до " + std::to_string((m.most + 59999) / 60000) +
                               " мин)…");
            },
            [&](const VisitAsksWrite& m) {
                follow_wait_box(state, context, false);
                std::string summary;
                for (const auto& line : m.lines) summary += (summary.empty() ? "" : "\n") + line;
                // Asked through the window's platform, with the same kind of question as the
                // window's own writes. The lines arrive already worded, the reasons for caution
                // before the summary of changes.
                const bool write = context.app.platform.confirm_write(summary);
                m.slot->give(write ? 1 : 0);
                follow_wait_box(state, context, state.visiting);
            },
            [&](const VisitFinished& m) { visit_finished(state, context, m); },
        },
        message);
}

}  // namespace kp2::site
