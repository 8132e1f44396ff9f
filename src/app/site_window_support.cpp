// What the site tab shows and reads without changing its state: the words
// of the doors' states, the drift lines and the visits' summaries, the
// people's search, the names beside the journal's users, the doors and
// people read together, and the slot where a visit waits for its answer.

#include <algorithm>
#include <cstdlib>
#include <map>

#include "app/causes.hpp"
#include "app/site_window.hpp"
#include "core/operations.hpp"
#include "data/hex.hpp"
#include "data/journal.hpp"
#include "device/transfer.hpp"
#include "site/events.hpp"
#include "site/handles.hpp"
#include "site/site_internal.hpp"

namespace kp2::site {

// Turns door states, drift entries and visit reports into Russian text, and reads from the site
// what the lists and the journal view need. The wording functions build on each other: the summary
// of a visit takes its reason from the cause text, its clock trouble from the clock text and its
// erased or kept entries from the entry text, then joins the non-empty pieces. The two readers go
// through the Site object and hand back the first error they meet instead of a partial result. The
// answer slot is the one piece of state shared between threads: one side gives a number, the other
// blocks until it is there or a stop is requested.
const char* state_word(DoorStatus::State state) {
    switch (state) {
        case DoorStatus::State::NeverVisited: return "ещё не синхронизирована";
        case DoorStatus::State::UpToDate: return "актуальна";
        case DoorStatus::State::ChangesWaiting: return "ждёт изменений";
        case DoorStatus::State::LastVisitFailed: return "последняя синхронизация не удалась";
    }
    return "";
}

// Splits the failed state by the recorded outcome of the last visit, since that one state also
// covers visits that were interrupted or cancelled. An outcome still reading "writing" counts as
// interrupted. Without a last visit, or with another outcome, the general word is used.
std::string door_state_word(const DoorStatus& door) {
    if (door.state == DoorStatus::State::LastVisitFailed && door.last_visit &&
        (door.last_visit->outcome == "interrupted" || door.last_visit->outcome == "writing"))
        return "последняя синхронизация прервана";
    // A question answered "Отмена": nothing failed, nothing was written.
    if (door.state == DoorStatus::State::LastVisitFailed && door.last_visit &&
        door.last_visit->outcome == "cancelled")
        return "последняя синхронизация отменена";
    return state_word(door.state);
}

std::string drift_line(const DriftEntry& d) {
    std::string line = "запись " + std::to_string(d.entry) + ": ";
    // Whether the entry decodes is tested first: an unreadable one is shown by its raw bytes in
    // hex, and its card and PIN are not looked at. For a readable entry an empty card number means
    // PIN alone.
    if (!d.decodes) line += "не читается: " + hex_lower(d.bytes);
    else if (d.uid.empty()) line += "только PIN";
    else line += "карта " + d.uid + (d.pin.empty() ? "" : ", с PIN");
    if (d.known_as) line += " (карта человека «" + *d.known_as + "»)";
    if (d.site_put) line += "; объект записывал сюда «" + *d.site_put + "»";
    return line;
}

// Describes an entry from the handle's side: the person's name comes first, with "?" when none is
// known, then what the handle holds there. Unlike the drift line, it has no branch for an entry
// that does not decode.
std::string changed_line(const DriftEntry& d) {
    std::string line = "запись " + std::to_string(d.entry) + ": «" + d.known_as.value_or("?") + "», в ручке ";
    line += d.uid.empty() ? std::string("только PIN") : "карта " + d.uid + (d.pin.empty() ? "" : ", с PIN");
    return line;
}

namespace {

// "запись 5 (карта aa01)", "запись 6 (только PIN)", "запись 7 (не читается: 00ff…)".
std::string entry_told(const DriftEntry& d) {
    return "запись " + std::to_string(d.entry) + " (" +
           (!d.decodes      ? "не читается: " + hex_lower(d.bytes)
            : d.uid.empty() ? std::string("только PIN")
                            : "карта " + d.uid) +
           ")";
}

// An empty result means there is nothing to say about the clock; the summary tests for that before
// adding it to its parts.
std::string clock_trouble_text(const VisitReport& r) {
    switch (r.clock_trouble) {
        case ClockTrouble::None: return {};
        case ClockTrouble::NoClockText: return "часы не выставлены: часы компьютера дают время, которое ручка не принимает";
        case ClockTrouble::NoAnswer:
            return "часы не выставлены" +
                   (r.clock_failure ? " (" + app::cause_text(*r.clock_failure) + ")" : std::string());
        case ClockTrouble::NotConfirmed: return "часы не выставлены: ручка не подтвердила установку часов";
    }
    return {};
}

}  // namespace

std::string visit_cause_text(const VisitReport& r) {
    // The same cause is worded in two ways: as a stop when the visit was interrupted, as a failure
    // otherwise. The link's reason goes with the failure wording, so an interrupted read does not
    // quote it.
    const bool stopped = r.outcome == VisitOutcome::Interrupted;
    const std::string link = r.link_failure ? " (" + app::cause_text(*r.link_failure) + ")" : std::string();
    switch (r.cause) {
        // No cause leaves the switch and returns an empty string. The summary relies on this to
        // put its own general words, such as "не удалось", in place of the missing reason.
        case VisitCause::None: break;
        case VisitCause::NotMoved:
            return "ручка двери «" + (r.moved ? r.moved->from_door : std::string()) + "» не перенесена на эту дверь";
        case VisitCause::ReadingConfiguration:
            return stopped ? "остановлено при чтении настроек и пользователей ручки"
                           : "настройки и пользователи ручки не прочитаны" + link;
        case VisitCause::ReadingJournal:
            return stopped ? "остановлено при чтении журнала ручки" : "журнал ручки не прочитан" + link;
        case VisitCause::NoEntryLeft:
            return "в ручке не хватает записей (их 255) для всех, кто открывает эту дверь";
        case VisitCause::Drift:
            return "пользователи в ручке, которых объект туда не записывал, не приняты и не стёрты (" +
                   std::to_string(r.cause_count) + ")";
        case VisitCause::ChangedPins:
            return "не выбрано, чей PIN оставить у людей объекта с другим PIN в ручке (" +
                   std::to_string(r.cause_count) + ")";
        case VisitCause::NotConfirmed: return "запись не подтверждена";
        case VisitCause::BackupNotSaved: return "резервная копия не сохранена (" + r.cause_detail + ")";
        case VisitCause::TextNotStored: return "текст двери не записан в ручку" + link;
        case VisitCause::TextNotHeld: return "ручка не хранит текст двери, прочитанный после записи";
        case VisitCause::Write: return stopped ? "остановлено во время записи" : "запись не завершена" + link;
    }
    return {};
}

std::string visit_failure_heading(const VisitReport& r) {
    // A link failure outranks the visit's cause: when both are set, the heading names the link
    // problem, and the cause is not consulted.
    if (r.link_failure) return app::failure_heading(*r.link_failure);
    switch (r.cause) {
        case VisitCause::BackupNotSaved: return "Резервная копия не сохранена: в ручку ничего не записано";
        case VisitCause::TextNotStored:
        case VisitCause::TextNotHeld: return "Текст двери не записан в ручку: в неё ничего не записано";
        default: break;
    }
    return "Синхронизация не удалась";
}

// Builds one sentence after the door's name, for example "Склад: добавлено 2, записано и
// проверено, новых событий 5". The outcome comes first, then drift, adopted people, events, clock,
// move and backup, in the order they are pushed.
std::string visit_summary(const VisitReport& r) {
    std::vector<std::string> parts;
    // After the list: what a write that ended part-way left on the handle.
    std::string partial;
    // Filled when a write ended part-way. Besides adding its own sentence at the end, it
    // suppresses the separate backup part, and r.partial keeps the failed and interrupted outcomes
    // from claiming that nothing was written.
    if (r.partial)
        partial = core::partial_write_text(*r.partial, r.backup.value_or(""), core::Language::Russian,
                                          core::WriteAgain::Sync);
    const std::string cause = visit_cause_text(r);
    switch (r.outcome) {
        case VisitOutcome::Written:
        case VisitOutcome::DryRun:
            // Counts of zero are left out, so a plan that touches just the settings mentions no
            // users.
            if (!r.plan.users_added.empty()) parts.push_back("добавлено " + std::to_string(r.plan.users_added.size()));
            if (!r.plan.users_changed.empty())
                parts.push_back("изменено " + std::to_string(r.plan.users_changed.size()));
            if (!r.plan.users_erased.empty()) parts.push_back("стерто " + std::to_string(r.plan.users_erased.size()));
            // A change in the reserved bytes is reported as a settings change, even when the list
            // of changed settings is empty.
            if (!r.plan.settings.empty() || r.plan.reserved_changed) parts.push_back("настройки изменены");
            if (r.plan.admin_pin_changed) parts.push_back("PIN администратора изменён");
            parts.push_back("записано и проверено");
            break;
        case VisitOutcome::Nothing: parts.push_back("актуальна, записывать нечего"); break;
        case VisitOutcome::Cancelled:
            parts.push_back("отменено" + (cause.empty() ? std::string() : " (" + cause + ")") +
                            ", в ручку ничего не записано");
            break;
        case VisitOutcome::Failed:
            // With a partial write the words "в ручку ничего не записано" must stay out, because
            // some of it did reach the handle. They are added when no partial write is recorded.
            if (r.partial) parts.push_back(cause.empty() ? std::string("запись не завершена") : cause);
            else parts.push_back((cause.empty() ? std::string("не удалось") : cause) + ", в ручку ничего не записано");
            break;
        case VisitOutcome::Interrupted:
            if (r.partial) parts.push_back("остановлено во время записи");
            else parts.push_back((cause.empty() ? std::string("остановлено") : cause) + ", в ручку ничего не записано");
            break;
    }
    // Erased entries are named for a completed write alone; after a cancelled, failed or dry visit
    // the list is not told as done.
    if (!r.drift_erased.empty() && r.outcome == VisitOutcome::Written) {
        std::string gone = "стерты не записанные объектом: ";
        for (std::size_t i = 0; i < r.drift_erased.size(); ++i) gone += (i ? ", " : "") + entry_told(r.drift_erased[i]);
        parts.push_back(gone);
    }
    // Entries that do not decode where the site put nobody stay as they are.
    for (std::size_t entry : r.kept) {
        // r.kept holds entry numbers, so the description is looked up in r.drift. A number with no
        // match there adds no words.
        for (const DriftEntry& d : r.drift)
            if (d.entry == entry) parts.push_back(entry_told(d) + " оставлена как есть");
    }
    if (!r.adopted.empty()) parts.push_back("принято в объект " + std::to_string(r.adopted.size()));
    if (!r.taken.empty()) parts.push_back("PIN из ручки принят для " + std::to_string(r.taken.size()));
    // A cancelled visit stores no events: they stay on the handle.
    if (r.outcome == VisitOutcome::Cancelled) parts.push_back("события остались в ручке до следующей синхронизации");
    else parts.push_back("новых событий " + std::to_string(r.new_events));
    // The offset counts in either direction, hence the absolute value. One within the tolerance is
    // not reported as a lag or a lead, and the branches below then decide whether a reset or a
    // plain setting is mentioned.
    if (r.clock_offset && std::llabs(*r.clock_offset) > CLOCK_TOLERANCE_S) {
        // Adding 30 before the division rounds to the nearest minute: 89 seconds give 119 / 60 =
        // 1, and 90 seconds give 120 / 60 = 2.
        const std::int64_t minutes = (std::llabs(*r.clock_offset) + 30) / 60;
        // A negative offset means the handle's clock was behind, a positive one that it was ahead.
        parts.push_back(std::string("часы ") + (*r.clock_offset < 0 ? "отставали" : "спешили") + " на " +
                        std::to_string(minutes) + " мин" + (r.clock_set ? " и выставлены" : ", оставлены как были"));
    } else if (r.clock_reset) {
        parts.push_back(r.clock_set ? "часы выставлены (они были сброшены)" : "часы были сброшены, оставлены как были");
    } else if (r.clock_set) {
        parts.push_back("часы выставлены");
    }
    if (const std::string trouble = clock_trouble_text(r); !trouble.empty()) parts.push_back(trouble);
    // A cancelled visit does not announce the move, even if the report carries one.
    if (r.moved && r.outcome != VisitOutcome::Cancelled) parts.push_back("ручка перенесена с двери «" + r.moved->from_door + "»");
    // The sentence of a part-way write names the backup itself.
    if (r.backup && partial.empty()) parts.push_back("резервная копия " + *r.backup);
    std::string text = r.door + ":";
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : " ") + parts[i];
    if (!partial.empty()) text += ". " + partial;
    // Added after the joined parts as its own sentence, since the handle's result stands even
    // though the site file did not record it.
    if (r.unrecorded) {
        text += ". Файл объекта не принял запись о синхронизации (" +
                std::string(r.unrecorded->cause == SiteError::InUse ? "он занят другой программой" : "он недоступен для записи") +
                "); следующая синхронизация этой двери запишет её по тому, что хранит ручка";
    }
    return text;
}

std::string move_button(const MovedHandle& moved) { return "Перенести на «" + moved.to_door + "»"; }

std::string move_question(const MovedHandle& moved) {
    std::string text = "Это ручка двери «" + moved.from_door + "»: ";
    // Names the evidence that the handle belongs to the other door: events already collected from
    // it there, or else its stored text matching that door's.
    text += moved.by_journal ? "её журнал содержит события, собранные с неё там"
                             : "её текст «" + moved.handle_text + "» — текст этой двери";
    text += ".\n\nПеренести её на дверь «" + moved.to_door + "»? Собранные с неё события останутся за дверью «" +
            moved.from_door + "» и не запишутся снова; дверь «" + moved.from_door + "» останется без ручки.";
    return text;
}

// Picks the Russian plural form from the last two digits, which "tens" holds whole. 21 has units 1
// and tens 21, so it takes the singular; 11 does not. 22 takes the "few" form, while 12 to 14 and
// 112 take the "many" form.
std::string merged_events_words(std::size_t merged) {
    const std::size_t tens = merged % 100, units = merged % 10;
    const bool one = units == 1 && tens != 11;
    const bool few = units >= 2 && units <= 4 && (tens < 12 || tens > 14);
    return std::to_string(merged) + (one ? " событие, записанное" : few ? " события, записанных" : " событий, записанных") +
           " дважды (одна ручка под двумя дверями), " + (one ? "оставлено" : "оставлены") + " по одному разу";
}

// An empty search matches everybody. Otherwise the text is sought as a plain substring, byte for
// byte, so letter case matters, and a hit in the name, card number, note or one of the doors is
// enough.
bool person_matches(const Person& person, const std::string& search) {
    if (search.empty()) return true;
    const auto has = [&](const std::string& text) { return text.find(search) != std::string::npos; };
    if (has(person.name) || has(person.uid) || has(person.note)) return true;
    return std::any_of(person.doors.begin(), person.doors.end(), has);
}

void AnswerSlot::give(int value) {
    {
        // The value is set under the lock so that a waiter cannot miss it between testing the
        // condition and falling asleep. The block ends before the notification, so the woken
        // thread need not wait for this one to let go. A second call overwrites the first answer.
        std::lock_guard lock(mutex);
        answer = value;
    }
    ready.notify_all();
}

std::optional<int> AnswerSlot::take(std::stop_token stop) {
    std::unique_lock lock(mutex);
    // Returns at once if the answer is already there, so giving before taking is fine. A stop
    // request also ends the wait; the result is then empty unless an answer had arrived. The
    // answer is not cleared, so taking again returns the same value.
    ready.wait(lock, stop, [this] { return answer.has_value(); });
    return answer;
}

// Gives one name per journal row, in journal order, with an empty string where nobody is known; a
// caller can pair names and rows by index. An entirely empty list is also the result when there is
// no journal or the handle matches no door.
SiteResult<std::vector<std::string>> journal_names(Site& site, const MemoryImage& image,
                                                   const std::string& handle_text) {
    std::vector<std::string> names;
    // Also protects the subtractions below: the sizes are unsigned, and a shorter image would wrap
    // round to a huge length.
    if (image.size() <= JOURNAL_OFFSET) return names;
    // The handle as a visit knows it: by its text and its journal.
    const std::span<const std::uint8_t> first_block(image.data() + JOURNAL_OFFSET,
                                                    std::min(READ_BLOCK_SIZE, image.size() - JOURNAL_OFFSET));
    const HoldsBlock holds = [&](std::size_t address, std::span<const std::uint8_t> stored) {
        // The image ends at its last record: past it the journal is erased.
        Bytes block(READ_BLOCK_SIZE, ERASED_BYTE);
        // Copies what the image has and leaves the rest as erased bytes, so an address at or
        // beyond its end gives a wholly erased block instead of a read out of bounds.
        for (std::size_t i = 0; i < READ_BLOCK_SIZE && address + i < image.size(); ++i) block[i] = image[address + i];
        return holds_records(stored, block);
    };
    auto recognised = recognise_handle(site, handle_text, first_block, std::nullopt, holds);
    if (!recognised) return unexpected(recognised.error());
    if (!recognised->door) return names;
    // Can be empty even though the door was recognised. Stored events are then not searched, and
    // names come from attribution alone.
    const std::optional<std::int64_t> handle = recognised->handle;
    auto attributor = Attributor::load(site.db(), handle.value_or(0));
    if (!attributor) return unexpected(storage_failure(attributor.error()));
    auto first = site.user_numbers_from();
    if (!first) return unexpected(first.error());
    // Names are loaded once and looked up by id, which spares a query for each journal record.
    std::map<std::int64_t, std::string> people;
    auto stmt = site.db().prepare("SELECT id, name FROM people");
    if (!stmt) return unexpected(storage_failure(stmt.error()));
    for (;;) {
        auto row = stmt->step();
        if (!row) return unexpected(storage_failure(row.error()));
        if (!*row) break;
        people[stmt->integer(0)] = stmt->text(1);
    }
    auto stored = site.db().prepare("SELECT person_id FROM events WHERE handle_id = ? AND address = ? AND record = ?");
    if (!stored) return unexpected(storage_failure(stored.error()));
    // The part of the image before the journal, which attribution uses as what the handle holds
    // now.
    const Bytes held(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(JOURNAL_OFFSET));
    for (std::size_t at = JOURNAL_OFFSET; at < image.size(); at += ENTRY_SIZE) {
        // The last record may be cut short by the end of the image; its span is clipped to the
        // bytes that exist.
        const std::span<const std::uint8_t> record(image.data() + at, std::min(ENTRY_SIZE, image.size() - at));
        // A record that makes no journal row gets no name at all, not an empty one. If the second
        // of three records is refused, two names come back, still in step with the two rows.
        if (!journal_row(decode_journal_entry(record))) continue;
        std::string name;
        // The size test must come first, since a clipped record may have no byte 7. Other events
        // and short records keep an empty name.
        if (record.size() == ENTRY_SIZE && record[7] == EVENT_USER) {
            // Collected: the person the event names. Not yet: who the site
            // has at the entry now.
            std::optional<std::int64_t> person;
            bool collected = false;
            if (handle) {
                // Address and bytes must both match the stored event, so a record that has since
                // been overwritten at the same address is not taken for the old one.
                stored->bind(1, *handle).bind(2, static_cast<std::int64_t>(at)).bind_blob(3, record);
                auto row = stored->step();
                if (!row) return unexpected(storage_failure(row.error()));
                collected = *row;
                // A collected event may have no person. It stays nameless then, because
                // "collected" and not "person" decides whether attribution runs.
                if (collected) person = stored->optional_integer(0);
                // The statement is shared by the whole loop and has to be reset before the next
                // record binds its values.
                stored->reset();
            }
            if (!collected) person = attributor->attribute(record, held, *first, handle.value_or(0), NEXT_VISIT).person;
            // An id absent from the loaded people yields an empty name, as the map lookup inserts
            // one.
            if (person) name = people[*person];
        }
        names.push_back(std::move(name));
    }
    return names;
}

// Collects five readings into one value, so the caller gets either the full set or the first
// error. The results are placed by position, so their order must follow the fields of SiteLists.
SiteResult<SiteLists> read_lists(Site& site) {
    auto status = door_status(site);
    if (!status) return unexpected(status.error());
    auto doors = site.doors();
    if (!doors) return unexpected(doors.error());
    auto people = site.people();
    if (!people) return unexpected(people.error());
    auto defaults = site.defaults();
    if (!defaults) return unexpected(defaults.error());
    auto first = site.user_numbers_from();
    if (!first) return unexpected(first.error());
    return SiteLists{std::move(*status), std::move(*doors), std::move(*people), std::move(*defaults), *first};
}

}  // namespace kp2::site
