#include "site/visit.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>

#include "core/backups.hpp"
#include "core/operations.hpp"
#include "data/hex.hpp"
#include "data/journal.hpp"
#include "device/commands.hpp"
#include "site/events.hpp"
#include "site/handles.hpp"
#include "site/visit_store.hpp"

namespace kp2::site {

namespace {

bool all_erased(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == ERASED_BYTE; });
}

std::size_t block_of(std::size_t address) {
    return address - (address - JOURNAL_OFFSET) % READ_BLOCK_SIZE;
}

// How many records at the end of a block are erased.
std::size_t trailing_erased(std::span<const std::uint8_t> block) {
    std::size_t n = 0;
    for (std::size_t at = block.size(); at >= ENTRY_SIZE; at -= ENTRY_SIZE) {
        if (!all_erased(block.subspan(at - ENTRY_SIZE, ENTRY_SIZE))) break;
        ++n;
    }
    return n;
}

// Where the handle writes its next record, as the last reading left it;
// nothing when that is not known (never read, or a full journal that did not
// tell where it goes on).
std::optional<std::size_t> next_record(const JournalPosition& last) {
    if (!last.end || last.block.size() != READ_BLOCK_SIZE) return std::nullopt;
    const std::size_t end = *last.end;
    if (end < JOURNAL_OFFSET + READ_BLOCK_SIZE || end > MEMORY_SIZE || (end - JOURNAL_OFFSET) % READ_BLOCK_SIZE != 0)
        return std::nullopt;
    if (last.next) {
        const std::size_t next = *last.next;
        if (next > end - READ_BLOCK_SIZE && next <= end && next % ENTRY_SIZE == 0) return next;
        return std::nullopt;
    }
    // Not stored (a file of an earlier version): a journal read up to its
    // first erased block, or whose last block had erased records, goes on
    // after its last record; a full one may have wrapped anywhere.
    const std::size_t erased = trailing_erased(last.block);
    if (erased * ENTRY_SIZE == READ_BLOCK_SIZE || (end == MEMORY_SIZE && erased == 0)) return std::nullopt;
    return end - erased * ENTRY_SIZE;
}

// The journal records new since the last visit, with where the reading
// stopped (see JournalPosition).
struct NewRecords {
    std::vector<JournalRecord> records;  // in the order the handle wrote them, where that is known
    JournalPosition position;
    bool whole = false;
    std::size_t blocks_read = 0;  // journal blocks asked of the handle
};

// Whether the site holds this record of the handle already.
using IsStored = std::function<bool(const JournalRecord&)>;

// The position after a reading whose newest record ends at `next`, from the
// blocks it read.
JournalPosition position_at(std::size_t next, const std::function<Bytes(std::size_t)>& block) {
    JournalPosition p;
    if (next <= JOURNAL_OFFSET) {
        p.end = JOURNAL_OFFSET;  // an empty journal
        return p;
    }
    const std::size_t start = block_of(next - ENTRY_SIZE);
    p.end = start + READ_BLOCK_SIZE;
    p.block = block(start);
    p.next = next;
    return p;
}

// The whole journal, from its start to its first erased block or the end of
// memory. Where a full journal goes on is told by what is new in it: the
// records new since the last visit run up to the newest one (a journal all
// new, or with nothing new, does not tell).
LinkResult<NewRecords> read_whole(HandleLink& link, const IsStored& stored, const TransferProgress& progress,
                                  const std::stop_token& stop) {
    auto read = read_journal_from(link, JOURNAL_OFFSET, progress, stop);
    if (!read) return unexpected(read.error());
    NewRecords result;
    result.whole = true;
    result.blocks_read = (std::min(read->end + READ_BLOCK_SIZE, MEMORY_SIZE) - JOURNAL_OFFSET) / READ_BLOCK_SIZE;
    const Bytes& bytes = read->bytes;
    for (std::size_t at = 0; at + ENTRY_SIZE <= bytes.size(); at += ENTRY_SIZE) {
        const auto record = std::span<const std::uint8_t>(bytes.data() + at, ENTRY_SIZE);
        if (all_erased(record)) continue;
        result.records.push_back({JOURNAL_OFFSET + at, Bytes(record.begin(), record.end())});
    }
    const auto block = [&](std::size_t address) {
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(address - JOURNAL_OFFSET);
        return Bytes(from, from + static_cast<std::ptrdiff_t>(READ_BLOCK_SIZE));
    };
    if (bytes.empty()) {
        result.position = position_at(JOURNAL_OFFSET, block);
        return result;
    }
    const std::size_t end = JOURNAL_OFFSET + bytes.size();
    const std::size_t erased = trailing_erased(std::span<const std::uint8_t>(bytes).last(READ_BLOCK_SIZE));
    if (end < MEMORY_SIZE || erased > 0) {
        result.position = position_at(end - erased * ENTRY_SIZE, block);
        return result;
    }
    // Full: the run of new records, taken round the end of memory, ends
    // where the handle goes on.
    const std::size_t n = bytes.size() / ENTRY_SIZE;
    std::vector<bool> fresh(n, false);
    for (const auto& r : result.records) fresh[(r.address - JOURNAL_OFFSET) / ENTRY_SIZE] = !stored(r);
    std::size_t ends = 0, last_end = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (fresh[i] && !fresh[(i + 1) % n]) {
            ++ends;
            last_end = i + 1;
        }
    }
    if (ends != 1) {
        result.position = JournalPosition{MEMORY_SIZE, block(MEMORY_SIZE - READ_BLOCK_SIZE), std::nullopt};
        return result;
    }
    const std::size_t next = JOURNAL_OFFSET + last_end * ENTRY_SIZE;
    result.position = position_at(next, block);
    // The oldest record first, the newest last.
    const auto oldest = std::find_if(result.records.begin(), result.records.end(),
                                     [&](const JournalRecord& r) { return r.address >= next; });
    std::rotate(result.records.begin(), oldest, result.records.end());
    return result;
}

// The journal records new since the last visit. Where the handle goes on
// is known: the block of the newest record read last time is read (the
// journal's first block is at hand) and must still hold the records up to
// it; the records after it are read, going on at the journal's start at the
// end of memory, up to the first erased block or the first record the site
// holds already (the oldest one, not written over). So a full journal with
// nothing new costs a block or two, one that wrapped is read from its start
// only as far as it was written over. Otherwise (never read, cleared, or
// written over past where it was read) the whole journal is read. Records
// read again are the same events and are stored once.
LinkResult<NewRecords> read_new_records(HandleLink& link, const JournalPosition& last, const Bytes& first_block,
                                        const IsStored& stored, const VisitQuestions& questions,
                                        const std::stop_token& stop) {
    const std::size_t journal_blocks = (MEMORY_SIZE - JOURNAL_OFFSET) / READ_BLOCK_SIZE;
    std::size_t done = 0;
    const TransferProgress progress = [&](std::size_t d, std::size_t total) {
        if (questions.progress) questions.progress(VisitStage::ReadingJournal, done + d, std::max(total, done + d));
    };
    const auto next = next_record(last);
    if (!next) return read_whole(link, stored, progress, stop);

    NewRecords result;
    std::map<std::size_t, Bytes> blocks;
    if (first_block.size() == READ_BLOCK_SIZE) blocks[JOURNAL_OFFSET] = first_block;
    const auto block = [&](std::size_t address) -> LinkResult<const Bytes*> {
        auto found = blocks.find(address);
        if (found == blocks.end()) {
            auto read = read_block(link, address, stop);
            if (!read) return unexpected(read.error());
            // How far it goes is learned as it goes: one block more, at least.
            ++result.blocks_read;
            progress(result.blocks_read, result.blocks_read + 1);
            found = blocks.emplace(address, std::move(*read)).first;
        }
        return &found->second;
    };

    const std::size_t start = *last.end - READ_BLOCK_SIZE;
    auto at_start = block(start);
    if (!at_start) return unexpected(at_start.error());
    const std::size_t kept = *next - start;
    if (!holds_records(std::span<const std::uint8_t>(last.block).first(kept),
                       std::span<const std::uint8_t>(**at_start).first(kept))) {
        done = result.blocks_read;
        auto whole = read_whole(link, stored, progress, stop);
        if (whole) whole->blocks_read += done;
        return whole;
    }
    std::size_t at = *next;
    std::size_t newest_end = *next;
    for (std::size_t n = 0; n < journal_blocks * (READ_BLOCK_SIZE / ENTRY_SIZE); ++n, at += ENTRY_SIZE) {
        if (at == MEMORY_SIZE) at = JOURNAL_OFFSET;
        auto b = block(block_of(at));
        if (!b) return unexpected(b.error());
        if (all_erased(**b)) break;  // the journal's end
        const auto record =
            std::span<const std::uint8_t>(**b).subspan(at - block_of(at), ENTRY_SIZE);
        if (all_erased(record)) continue;
        JournalRecord r{at, Bytes(record.begin(), record.end())};
        if (stored(r)) break;  // the oldest record, not written over
        result.records.push_back(std::move(r));
        newest_end = at + ENTRY_SIZE;
    }
    result.position = position_at(newest_end, [&](std::size_t address) { return blocks.at(address); });
    if (result.blocks_read) progress(result.blocks_read, result.blocks_read);
    return result;
}

// The handle's custom text. A reply that did not come (a slow or busy line)
// is no text at all, never the empty text of a handle without one: the
// question is asked again, three times at most.
LinkResult<std::string> handle_text(HandleLink& link) {
    constexpr int ATTEMPTS = 3;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        auto reply = transact(link, command_header(OP_GET_TEXT, 0x0000, CUSTOM_TEXT_SIZE));
        if (!reply) return unexpected(reply.error());
        if (!reply->empty()) return utf8_filter(*reply);
    }
    return unexpected(link_failure(FailureCause::NotAnswering));
}

// Stores a custom text on the handle; true when the handle holds it when
// read back.
LinkResult<bool> store_text(HandleLink& link, const std::string& text) {
    const CustomTextBytes bytes = core::custom_text_bytes(text);
    auto answered = set_text(link, bytes);
    if (!answered) return unexpected(answered.error());
    auto back = handle_text(link);
    if (!back) return unexpected(back.error());
    return *back == utf8_filter(bytes);
}

std::string local_time_text(std::chrono::system_clock::time_point when) {
    return core::format_local_time(when, "%Y-%m-%d %H:%M:%S");
}

// The name and note of a person the visit takes into the site.
std::string adopted_name(const std::string& door, std::size_t entry, core::Language language) {
    if (language == core::Language::Russian) return door + ", запись " + std::to_string(entry);
    return "door " + door + ", entry " + std::to_string(entry);
}

std::string adopted_note(const std::string& when, core::Language language) {
    return (language == core::Language::Russian ? "принят из ручки " : "adopted from the handle on ") + when;
}

// A step that stores in the site file, tried again while another program
// holds the file until the visit's wait has passed or a stop is asked; the
// wait is told as it goes.
template <class Step>
SiteStatus waiting_for_site(Step&& step, const VisitOptions& options, const VisitQuestions& questions) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (;;) {
        auto done = step();
        if (done || done.error().cause != SiteError::InUse) return done;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (waited >= options.site_wait || options.stop.stop_requested()) return done;
        if (questions.progress) {
            questions.progress(VisitStage::WaitingForSite, static_cast<std::size_t>(waited.count()),
                               static_cast<std::size_t>(options.site_wait.count()));
        }
    }
}

// What a user not put there by the site held: "card aa01", "PIN only",
// "does not decode: 00ff…".
std::string held_told(const DriftEntry& d) {
    if (!d.decodes) return "does not decode: " + hex_lower(d.bytes);
    return d.uid.empty() ? std::string("PIN only") : "card " + d.uid;
}

// " (not the site's: entry 9, card aa01; entry 12, PIN only)" for the
// entries of `entries` among `drift`.
std::string not_the_sites(const std::vector<DriftEntry>& drift, const std::vector<std::size_t>& entries) {
    std::string list;
    for (const DriftEntry& d : drift) {
        if (std::find(entries.begin(), entries.end(), d.entry) == entries.end()) continue;
        list += (list.empty() ? "" : "; ") + std::string("entry ") + std::to_string(d.entry) + ", " + held_told(d);
    }
    return list.empty() ? list : " (not the site's: " + list + ")";
}

}  // namespace

std::string VisitReport::summary() const {
    std::vector<std::string> parts;
    const auto count = [](std::size_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    switch (outcome) {
        case VisitOutcome::Written:
        case VisitOutcome::DryRun: {
            const char* verb = outcome == VisitOutcome::DryRun ? " to add" : " added";
            if (outcome == VisitOutcome::DryRun) parts.push_back(plan.empty() ? "up to date (dry run)" : "dry run");
            if (!plan.users_added.empty()) parts.push_back(count(plan.users_added.size(), "user", "users") + verb);
            // Each user the site did not put there that goes is named.
            if (!plan.users_changed.empty())
                parts.push_back(std::to_string(plan.users_changed.size()) +
                                (outcome == VisitOutcome::DryRun ? " to change" : " changed") +
                                not_the_sites(drift_erased, plan.users_changed));
            if (!plan.users_erased.empty())
                parts.push_back(std::to_string(plan.users_erased.size()) +
                                (outcome == VisitOutcome::DryRun ? " to erase" : " erased") +
                                not_the_sites(drift_erased, plan.users_erased));
            if (!plan.settings.empty() || plan.reserved_changed) parts.push_back("settings changed");
            if (plan.admin_pin_changed) parts.push_back("administrator PIN changed");
            break;
        }
        case VisitOutcome::Nothing: parts.push_back("up to date"); break;
        case VisitOutcome::Cancelled: parts.push_back("nothing written (" + failure + ")"); break;
        case VisitOutcome::Failed: parts.push_back("failed: " + failure); break;
        case VisitOutcome::Interrupted: parts.push_back("interrupted: " + failure); break;
    }
    for (std::size_t entry : kept) {
        for (const DriftEntry& d : drift) {
            if (d.entry == entry) parts.push_back("entry " + std::to_string(entry) + " (" + held_told(d) + ") left as it is");
        }
    }
    if (!adopted.empty()) parts.push_back(count(adopted.size(), "user adopted", "users adopted"));
    if (!taken.empty()) {
        std::string names;
        for (const auto& name : taken) names += (names.empty() ? "" : ", ") + name;
        parts.push_back("PIN taken from the handle for " + names);
    }
    // A cancelled visit stores no events: they stay on the handle.
    if (outcome == VisitOutcome::Cancelled) parts.push_back("events left on the handle for the next sync");
    else parts.push_back(new_events == 0 ? std::string("no new events") : count(new_events, "new event", "new events"));
    if (clock_offset && std::llabs(*clock_offset) > CLOCK_TOLERANCE_S) {
        const std::int64_t minutes = (std::llabs(*clock_offset) + 30) / 60;
        std::string clock = "clock was " + std::to_string(minutes) + " min " + (*clock_offset < 0 ? "slow" : "fast");
        parts.push_back(clock + (clock_set ? " and is set" : ", left as it was"));
    } else if (clock_reset) {
        parts.push_back(clock_set ? "clock set (it had been reset)" : "clock had been reset, left as it was");
    } else if (clock_set) {
        parts.push_back("clock set");
    }
    if (moved && outcome != VisitOutcome::Cancelled)
        parts.push_back(std::string(outcome == VisitOutcome::DryRun ? "handle to move" : "handle moved") +
                        " from door " + moved->from_door);
    if (backup) parts.push_back("backup " + *backup);
    if (unrecorded) parts.push_back("not recorded in the site (" + unrecorded->detail + "); the next sync of this door records it");
    std::string text = door + ":";
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : " ") + parts[i];
    return text;
}

Expected<VisitReport, VisitFailure> visit(HandleLink& link, Site& site, const VisitOptions& options,
                                          const VisitQuestions& questions) {
    // What is known of the handle's configuration area: nothing until it is read.
    ConfigSeen config;
    const auto site_failed = [&config](const SiteFailure& f) -> Expected<VisitReport, VisitFailure> {
        return unexpected(VisitFailure{VisitError::Site, f.detail, f, std::nullopt, {}, {}, config});
    };
    const auto link_failed = [&](const LinkFailure& error) -> Expected<VisitReport, VisitFailure> {
        LinkFailure f = diagnose_failure(link, error);
        return unexpected(VisitFailure{VisitError::Link, failure_text(f), std::nullopt, f, {}, {}});
    };
    const std::string started = local_time_text(options.now());

    // A site file that cannot take the visit is found out before the handle
    // is touched.
    if (!options.dry_run) {
        if (auto writable = site.check_writable(); !writable) return site_failed(writable.error());
    }

    // The door and the handle: by the handle's custom text and the first
    // block of its journal, or enrolled by name.
    const auto text = handle_text(link);
    if (!text) return link_failed(text.error());
    const auto first_block = read_block(link, JOURNAL_OFFSET, options.stop);
    if (!first_block) return link_failed(first_block.error());
    const HoldsBlock holds = [&](std::size_t address, std::span<const std::uint8_t> stored) {
        if (address == JOURNAL_OFFSET) return holds_records(stored, *first_block);
        auto now = read_block(link, address, options.stop);
        return now && holds_records(stored, *now);
    };
    auto recognised = recognise_handle(site, *text, *first_block, options.door, holds);
    if (!recognised) return site_failed(recognised.error());
    if (!recognised->door) {
        std::vector<std::string> names;
        auto all = site.doors();
        if (!all) return site_failed(all.error());
        for (const auto& d : *all) names.push_back(d.name + " (\"" + d.text + "\")");
        VisitFailure f{VisitError::UnknownHandle,
                       "no door of the site has the handle's custom text \"" + *text + "\"",
                       std::nullopt, std::nullopt, *text, names};
        if (recognised->journal_door) {
            f.detail += "; its journal is that of the handle of door \"" + *recognised->journal_door + "\"";
            f.journal_door = recognised->journal_door;
        }
        return unexpected(std::move(f));
    }
    const Door door = *recognised->door;
    if (questions.door_known) questions.door_known(door.name);

    VisitReport report;
    report.door = door.name;
    report.enrolled = recognised->enrol;
    VisitStore store(site, door.id, recognised->handle, recognised->the_doors, options.port, started);

    // Another door's handle serves this door only when that is asked for.
    if (recognised->moved_from) {
        report.moved = MovedHandle{recognised->moved_from->name, door.name, *text, recognised->moved_by_journal};
        if (!options.dry_run && !(questions.moved && questions.moved(*report.moved))) {
            report.outcome = VisitOutcome::Cancelled;
            report.cause = VisitCause::NotMoved;
            report.failure = "this is the handle of door \"" + recognised->moved_from->name + "\": " +
                             (recognised->moved_by_journal ? "its journal holds the records collected from it there"
                                                           : "its custom text \"" + *text + "\" is that door's") +
                             "; it was not moved to door \"" + door.name + "\"";
            auto recorded = waiting_for_site([&] { return store.record_outcome_only(report); }, options, questions);
            if (!recorded) return site_failed(recorded.error());
            return report;
        }
    }

    auto state = store.door_state(door);
    if (!state) return site_failed(state.error());
    auto position = store.journal_position();
    if (!position) return site_failed(position.error());

    // A read that fails or is stopped is recorded as such, with nothing else.
    const auto read_failed = [&](const std::string& what, VisitCause cause, const LinkFailure& error)
        -> Expected<VisitReport, VisitFailure> {
        const bool stopped = options.stop.stop_requested();
        report.cause = cause;
        report.outcome = stopped ? VisitOutcome::Interrupted : VisitOutcome::Failed;
        if (!stopped) report.link_failure = diagnose_failure(link, error);
        report.failure = what + (stopped ? " was stopped" : " failed: " + failure_text(report.link_failure.value_or(error)));
        report.config = config;
        if (!options.dry_run) {
            auto recorded = waiting_for_site([&] { return store.record_outcome_only(report); }, options, questions);
            if (!recorded) return site_failed(recorded.error());
        }
        return report;
    };

    auto held = read_config_area(
        link,
        [&](std::size_t done, std::size_t total) {
            if (questions.progress) questions.progress(VisitStage::ReadingConfiguration, done, total);
        },
        options.stop);
    if (!held) return read_failed("reading the handle's configuration", VisitCause::ReadingConfiguration, held.error());
    config = ConfigSeen{true, *held};
    std::optional<SiteFailure> lookup_failed;
    const IsStored site_holds = [&](const JournalRecord& r) {
        auto known = store.stored(r);
        if (!known && !lookup_failed) lookup_failed = known.error();
        return known && *known;
    };
    auto records = read_new_records(link, *position, *first_block, site_holds, questions, options.stop);
    if (lookup_failed) return site_failed(*lookup_failed);
    if (!records) return read_failed("reading the handle's journal", VisitCause::ReadingJournal, records.error());
    report.records_read = records->records.size();
    report.whole_journal = records->whole;

    // The clock, from the handle's entry into programming mode just before:
    // a record this visit collects, and a clock off by less than a day (a
    // record dated far in the past tells a clock that had been reset).
    const auto now = options.now();
    if (!records->records.empty() && records->records.back().bytes[7] == EVENT_PROGRAMMING) {
        const JournalRecord& last = records->records.back();
        auto known = store.stored(last);
        if (!known) return site_failed(known.error());
        const auto when = record_time(last.bytes);
        const auto offset = when && !*known ? seconds_between(*when, local_time_text(now)) : std::nullopt;
        if (offset && std::llabs(*offset) <= CLOCK_READING_S) report.clock_offset = offset;
        else if (offset) report.clock_reset = *offset < 0;
    }

    // The plan: drift first (adopting: whose PIN stands), then what the
    // write changes.
    auto plan = plan_door(*held, *state, DriftChoice::Cancel);
    if (plan) report.drift = plan->drift;
    if (plan && plan->cancelled) {
        const DriftChoice choice = questions.drift ? questions.drift(plan->drift) : DriftChoice::Cancel;
        report.drift_choice = choice;
        if (choice != DriftChoice::Cancel) plan = plan_door(*held, *state, choice);
        if (plan && !plan->changed.empty()) {
            report.changed = plan->changed;
            const ChangedChoice which = questions.changed ? questions.changed(plan->changed) : ChangedChoice::Handle;
            report.changed_choice = which;
            if (which == ChangedChoice::Site) plan = plan_door(*held, *state, choice, which);
        }
    }
    if (!plan) {
        report.outcome = VisitOutcome::Cancelled;
        report.cause = VisitCause::NoEntryLeft;
        report.cause_detail = plan.error();
        report.failure = plan.error();
    } else if (plan->cancelled) {
        const auto n = static_cast<std::size_t>(
            std::count_if(plan->drift.begin(), plan->drift.end(), [](const DriftEntry& d) { return d.blocks; }));
        report.outcome = VisitOutcome::Cancelled;
        report.cause = VisitCause::Drift;
        report.cause_count = n;
        report.failure = std::to_string(n) + (n == 1 ? " user" : " users") + " on the handle the site did not put there";
    } else if (report.changed_choice == ChangedChoice::Cancel) {
        const std::size_t n = report.changed.size();
        report.outcome = VisitOutcome::Cancelled;
        report.cause = VisitCause::ChangedPins;
        report.cause_count = n;
        report.failure = std::to_string(n) + (n == 1 ? " person" : " people") +
                         " of the site with another PIN on the handle than the site's";
    }
    const auto held_area = std::span<const std::uint8_t, CONFIG_AREA_SIZE>(held->data(), CONFIG_AREA_SIZE);
    bool go = report.failure.empty();
    if (go) {
        report.kept = plan->kept;
        const auto overwritten = [&](std::size_t entry) {
            return std::find(plan->overwritten.begin(), plan->overwritten.end(), entry) != plan->overwritten.end();
        };
        for (const auto& d : plan->drift)
            if (overwritten(d.entry)) report.drift_erased.push_back(d);
        for (const auto& t : plan->taken) {
            for (const auto& p : state->people)
                if (p.id == t.person) report.taken.push_back(p.name);
        }
        for (auto& a : plan->adopted) a.name = adopted_name(door.name, a.entry, options.language);
        const auto wanted_area = std::span<const std::uint8_t, CONFIG_AREA_SIZE>(plan->wanted.data(), CONFIG_AREA_SIZE);
        report.plan = core::plan_write(held_area, wanted_area);
        report.plan_lines = core::plan_summary(report.plan, core::Language::English);
        // Users the site did not put there are erased by the answer to the
        // drift question; the write's own question is about the rest.
        core::WritePlan asked = report.plan;
        if (report.drift_choice == DriftChoice::Erase) std::erase_if(asked.users_lost, overwritten);
        report.reasons = core::question_reasons(asked, core::Language::English);
        report.planned = report.plan.writes.size();
        if (!report.plan.empty() && !report.reasons.empty() && !options.dry_run) {
            const bool yes = questions.confirm && questions.confirm(report.plan, report.reasons);
            if (!yes) {
                go = false;
                report.outcome = VisitOutcome::Cancelled;
                report.cause = VisitCause::NotConfirmed;
                std::string why;
                for (const auto& r : report.reasons) why += (why.empty() ? "" : "; ") + r;
                report.failure = "not confirmed: this write " + why;
            }
        }
    }
    if (options.dry_run) {
        if (go) report.outcome = VisitOutcome::DryRun;
        // What a visit would store; nothing is.
        auto unseen = store.unseen(records->records);
        if (!unseen) return site_failed(unseen.error());
        report.new_events = *unseen;
        report.config = config;
        return report;
    }

    // Cancelled: the site stays as it was, but for the visit's record.
    if (report.outcome == VisitOutcome::Cancelled) {
        report.config = config;
        auto recorded =
            waiting_for_site([&] { return store.record_outcome_only(report, &*held); }, options, questions);
        if (!recorded) return site_failed(recorded.error());
        return report;
    }

    // A backup of what the handle held, before anything is sent.
    if (go && !report.plan.empty()) {
        auto backup = core::save_backup(options.backup_folder, *held, *text, now);
        if (!backup) {
            go = false;
            report.outcome = VisitOutcome::Failed;
            report.cause = VisitCause::BackupNotSaved;
            report.cause_detail = backup.error();
            report.failure = "the backup could not be saved, so nothing was written: " + backup.error();
        } else {
            report.backup = *backup;
        }
    }
    // Enrolled: the door's custom text on the handle, read back.
    if (go && recognised->enrol) {
        auto text_stored = store_text(link, door.text);
        if (!text_stored || !*text_stored) {
            go = false;
            report.outcome = VisitOutcome::Failed;
            report.cause = text_stored ? VisitCause::TextNotHeld : VisitCause::TextNotStored;
            if (!text_stored) report.link_failure = diagnose_failure(link, text_stored.error());
            report.failure = "the door's custom text could not be stored on the handle, so nothing was written" +
                             (text_stored ? std::string(" (it does not hold it when read back)")
                                     : ": " + failure_text(*report.link_failure));
        }
    }
    // A handle the door has not taken is not collected from unless the visit goes ahead.
    if (!go && !recognised->the_doors) {
        report.config = config;
        auto recorded =
            waiting_for_site([&] { return store.record_outcome_only(report, &*held); }, options, questions);
        if (!recorded) return site_failed(recorded.error());
        return report;
    }
    if (go) report.outcome = report.plan.empty() ? VisitOutcome::Nothing : VisitOutcome::Written;

    // Nothing to write: the clock is set first, and the visit is recorded
    // whole in one transaction.
    const auto set_clock_now = [&] {
        if (options.keep_clock) return;
        const auto clock = parse_clock_text(core::format_local_time(options.now(), core::CLOCK_TEXT_FORMAT));
        if (!clock) {
            report.clock_trouble = ClockTrouble::NoClockText;
            report.warnings.push_back("the clock was not set: " + clock_refusal_text(clock.error()));
            return;
        }
        const auto answered = set_clock(link, *clock);
        report.clock_set = answered.has_value();
        if (!answered) {
            report.clock_trouble = ClockTrouble::NoAnswer;
            report.clock_failure = answered.error();
            report.warnings.push_back("the clock was not set: " + failure_text(answered.error()));
        } else if (!*answered) {
            report.clock_trouble = ClockTrouble::NotConfirmed;
            report.warnings.push_back("the handle did not confirm its clock");
        }
    };
    if (report.outcome == VisitOutcome::Nothing) set_clock_now();

    // Events, journal position, and (when it goes ahead) the door's entries,
    // all together; the visit as "writing" until the write has ended.
    Collected collected{*held, records->records, records->position, go ? &*plan : nullptr,
                        adopted_note(started, options.language)};
    auto stored = waiting_for_site([&] { return store.collect(report, collected); }, options, questions);
    if (!stored) return site_failed(stored.error());
    if (report.outcome != VisitOutcome::Written) {
        report.config = config;
        return report;
    }

    const auto wanted_area = std::span<const std::uint8_t, CONFIG_AREA_SIZE>(plan->wanted.data(), CONFIG_AREA_SIZE);
    // From the first write on, only the write's own end tells.
    config.held.reset();
    auto written = write_checked(
        link, wanted_area, report.plan.writes,
        [&](std::size_t done, std::size_t total) {
            if (questions.progress) questions.progress(VisitStage::Writing, done, total);
        },
        options.stop);
    if (!written) {
        const WriteFailure& f = written.error();
        report.sent = f.sent;
        const bool stopped = options.stop.stop_requested();
        report.outcome = stopped ? VisitOutcome::Interrupted : VisitOutcome::Failed;
        report.cause = VisitCause::Write;
        if (!stopped) report.link_failure = diagnose_failure(link, f.error);
        report.partial = core::PartialWrite{f, *held, plan->wanted};
        report.failure = core::partial_write_text(*report.partial, *report.backup, core::Language::English);
        config.held = config_after_failed_write(held_area, report.plan.writes, f);
    } else {
        report.sent = report.plan.writes.size();
        // Checked: the handle holds what was written, and its own bytes as read.
        Bytes now = plan->wanted;
        for (std::size_t i = 0; i < CONFIG_AREA_SIZE; ++i)
            if (is_handle_own_byte(i)) now[i] = (*held)[i];
        config.held = std::move(now);
        set_clock_now();
    }
    report.config = config;
    // The handle has been written to: a site file that cannot record it now
    // is told with the report, and the next visit records it.
    auto finished = waiting_for_site([&] { return store.finish(report, &*plan); }, options, questions);
    if (!finished) report.unrecorded = finished.error();
    return report;
}

}  // namespace kp2::site
