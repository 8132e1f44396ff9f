#include "site/handles.hpp"

#include <algorithm>

#include "device/transfer.hpp"

namespace kp2::site {

namespace {

bool erased(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == ERASED_BYTE; });
}

// The live door that has this handle now.
SiteResult<std::optional<Door>> door_of(Site& site, std::int64_t handle) {
    auto stmt = site.db().prepare("SELECT name FROM doors WHERE handle_id = ? AND removed IS NULL");
    if (!stmt) return unexpected(storage_failure(stmt.error()));
    stmt->bind(1, handle);
    auto row = stmt->step();
    if (!row) return unexpected(storage_failure(row.error()));
    if (!*row) return std::optional<Door>();
    auto door = site.door(stmt->text(0));
    if (!door) return unexpected(door.error());
    return std::optional<Door>(std::move(*door));
}

// Where a handle's journal was last read: the address of the block before
// the reading's end, and that block's bytes up to the newest record read
// (the older records after it in a journal that wrapped are shown erased:
// they are written over next).
struct LastBlock {
    std::size_t address = 0;
    Bytes bytes;
};
SiteResult<std::optional<LastBlock>> last_block(Site& site, std::int64_t handle) {
    auto stmt = site.db().prepare("SELECT journal_end, journal_block, journal_next FROM handles WHERE id = ?");
    if (!stmt) return unexpected(storage_failure(stmt.error()));
    stmt->bind(1, handle);
    auto row = stmt->step();
    if (!row) return unexpected(storage_failure(row.error()));
    if (!*row || stmt->is_null(0) || stmt->is_null(1)) return std::optional<LastBlock>();
    const auto end = static_cast<std::size_t>(stmt->integer(0));
    Bytes bytes = stmt->blob(1);
    if (end < JOURNAL_OFFSET + READ_BLOCK_SIZE || end > MEMORY_SIZE || bytes.size() != READ_BLOCK_SIZE)
        return std::optional<LastBlock>();
    if (auto next = stmt->optional_integer(2); next && static_cast<std::size_t>(*next) + READ_BLOCK_SIZE > end &&
                                               static_cast<std::size_t>(*next) < end) {
        const std::size_t kept = static_cast<std::size_t>(*next) + READ_BLOCK_SIZE - end;
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(kept), bytes.end(), ERASED_BYTE);
    }
    return std::optional<LastBlock>(LastBlock{end - READ_BLOCK_SIZE, std::move(bytes)});
}

}  // namespace

bool holds_records(std::span<const std::uint8_t> stored, std::span<const std::uint8_t> now) {
    if (now.size() < stored.size()) return false;
    for (std::size_t at = 0; at + ENTRY_SIZE <= stored.size(); at += ENTRY_SIZE) {
        const auto was = stored.subspan(at, ENTRY_SIZE);
        if (!erased(was) && !std::equal(was.begin(), was.end(), now.begin() + static_cast<std::ptrdiff_t>(at)))
            return false;
    }
    return true;
}

SiteResult<std::optional<std::int64_t>> door_handle(Site& site, std::int64_t door) {
    auto stmt = site.db().prepare("SELECT handle_id FROM doors WHERE id = ?");
    if (!stmt) return unexpected(storage_failure(stmt.error()));
    stmt->bind(1, door);
    auto row = stmt->step();
    if (!row) return unexpected(storage_failure(row.error()));
    if (!*row) return std::optional<std::int64_t>();
    return stmt->optional_integer(0);
}

SiteResult<std::vector<std::int64_t>> handles_by_journal(Site& site, std::span<const std::uint8_t> first_block) {
    std::vector<std::int64_t> found;
    std::vector<std::size_t> records;
    for (std::size_t at = 0; at + ENTRY_SIZE <= std::min(first_block.size(), READ_BLOCK_SIZE); at += ENTRY_SIZE)
        if (!erased(first_block.subspan(at, ENTRY_SIZE))) records.push_back(at);
    if (records.empty()) return found;
    auto handles =
        site.db().prepare("SELECT id, coalesce(journal_end, 0), journal_block, journal_next FROM handles ORDER BY id");
    auto stored = site.db().prepare("SELECT 1 FROM events WHERE handle_id = ? AND address = ? AND record = ?");
    if (!handles) return unexpected(storage_failure(handles.error()));
    if (!stored) return unexpected(storage_failure(stored.error()));
    for (;;) {
        auto row = handles->step();
        if (!row) return unexpected(storage_failure(row.error()));
        if (!*row) break;
        const std::int64_t handle = handles->integer(0);
        // Where the records read from it ended: the reading's end, less the
        // records still erased in the last block read.
        std::size_t end = static_cast<std::size_t>(handles->integer(1));
        if (auto next = handles->optional_integer(3)) {
            // Where it goes on is known: records past it are new since (or,
            // in a journal that wrapped, the oldest ones); a full journal
            // goes on at its start, over its oldest records.
            end = static_cast<std::size_t>(*next) >= MEMORY_SIZE ? JOURNAL_OFFSET
                                                                 : std::min(end, static_cast<std::size_t>(*next));
        } else if (!handles->is_null(2)) {
            const Bytes last = handles->blob(2);
            for (std::size_t at = last.size(); at >= ENTRY_SIZE && end >= ENTRY_SIZE; at -= ENTRY_SIZE) {
                if (!erased(std::span<const std::uint8_t>(last).subspan(at - ENTRY_SIZE, ENTRY_SIZE))) break;
                end -= ENTRY_SIZE;
            }
        }
        // Records where the handle's journal was read must be those stored
        // from it; those past where it ended are new since.
        bool matched = false, differs = false;
        for (std::size_t at : records) {
            const std::size_t address = JOURNAL_OFFSET + at;
            stored->bind(1, handle)
                .bind(2, static_cast<std::int64_t>(address))
                .bind_blob(3, first_block.subspan(at, ENTRY_SIZE));
            auto hit = stored->step();
            stored->reset();
            if (!hit) return unexpected(storage_failure(hit.error()));
            if (*hit) matched = true;
            else if (address < end) differs = true;
        }
        if (matched && !differs) found.push_back(handle);
    }
    return found;
}

SiteResult<Recognition> recognise_handle(Site& site, const std::string& text, std::span<const std::uint8_t> first_block,
                                         const std::optional<std::string>& enrol, const HoldsBlock& holds) {
    Recognition r;
    auto by_text = site.door_by_text(text);
    if (!by_text) return unexpected(by_text.error());
    auto by_journal = handles_by_journal(site, first_block);
    if (!by_journal) return unexpected(by_journal.error());
    std::vector<std::int64_t> matches = *by_journal;
    std::optional<std::int64_t> own_by_text;
    if (*by_text) {
        auto own = door_handle(site, (*by_text)->id);
        if (!own) return unexpected(own.error());
        own_by_text = *own;
    }
    // Another handle than the one its text names must hold, where that
    // handle's journal was last read, what was read there.
    std::vector<std::int64_t> confirmed;
    for (std::int64_t handle : matches) {
        if (handle != own_by_text && holds) {
            auto last = last_block(site, handle);
            if (!last) return unexpected(last.error());
            if (*last && !holds((*last)->address, (*last)->bytes)) continue;
        }
        confirmed.push_back(handle);
    }
    matches = std::move(confirmed);

    std::optional<Door> target = *by_text;
    if (enrol) {
        auto named = site.door(*enrol);
        if (!named) return unexpected(named.error());
        target = std::move(*named);
    }
    if (!target) {
        // Nobody's by its text: its journal may tell whose it was.
        if (matches.size() == 1) {
            auto owner = door_of(site, matches.front());
            if (!owner) return unexpected(owner.error());
            if (*owner) r.journal_door = (*owner)->name;
        }
        return r;
    }
    auto own = door_handle(site, target->id);
    if (!own) return unexpected(own.error());

    // The journal decides when it names one handle (or the door's own among
    // several, as identical journals may); otherwise the text does.
    std::optional<std::int64_t> found;
    if (*own && std::find(matches.begin(), matches.end(), **own) != matches.end()) found = *own;
    else if (matches.size() == 1) found = matches.front();

    const bool by_own_text = *by_text && (*by_text)->id == target->id;
    if (found) {
        r.handle = found;
        auto owner = door_of(site, *found);
        if (!owner) return unexpected(owner.error());
        if (*owner && (*owner)->id != target->id) {
            r.moved_from = std::move(*owner);
            r.moved_by_journal = true;
        }
    } else if (by_own_text) {
        r.handle = *own;
    }
    // Enrolled as another door than its text names: that door's handle by its text.
    if (!r.moved_from && *by_text && !by_own_text) r.moved_from = *by_text;
    r.the_doors = r.handle && r.handle == *own;
    r.enrol = text != target->text;
    r.door = std::move(target);
    return r;
}

}  // namespace kp2::site
