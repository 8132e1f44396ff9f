/*
 * Compares the user entries a handle holds with those the site expects, and builds the
 * configuration area to write back along with lists of what differs and what changes. plan_door
 * takes one snapshot of the entries through read_slot, then settles who holds which entry before
 * it rewrites any of them. Two maps carry that decision, entry to row and person to entry, and
 * later steps rely on both agreeing. Matching people to entries comes first, then drift, then
 * handing out free entries; put_entry and erase_entry fill in the bytes last.
 */
#include "site/door_plan.hpp"

#include <algorithm>
#include <map>

#include "data/users.hpp"

namespace kp2::site {

// Entries count from 1 but user_entry_offset from 0. The caller sees to it that entry is at least
// 1 and that area reaches the entry's end.
Slot read_slot(const Bytes& area, std::size_t entry) {
    const std::size_t at = user_entry_offset(entry - 1);
    const std::span<const std::uint8_t> bytes(area.data() + at, ENTRY_SIZE);
    Slot slot;
    // A single byte other than ERASED_BYTE makes the entry used, so a damaged one (used, does not
    // decode) stays distinct from an empty one.
    slot.used = std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != ERASED_BYTE; });
    if (!slot.used) return slot;
    auto decoded = decode_user_entry(bytes);
    if (!decoded) {
        slot.decodes = false;
        return slot;
    }
    slot.uid = decoded->first;
    slot.pin = decoded->second;
    return slot;
}

namespace {

// Both values are encoded before a byte is copied, so the entry gets card and PIN together or
// stays as it was.
void put_entry(Bytes& area, std::size_t entry, const std::string& uid, const std::string& pin) {
    const std::size_t at = user_entry_offset(entry - 1);
    auto card = encode_uid(uid);
    auto code = encode_pin(pin);
    // The roster holds only UIDs and PINs these take.
    if (!card || !code) return;
    std::copy(card->begin(), card->end(), area.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(code->begin(), code->end(), area.begin() + static_cast<std::ptrdiff_t>(at + UserEntry::UID_SIZE));
}

void erase_entry(Bytes& area, std::size_t entry) {
    const std::size_t at = user_entry_offset(entry - 1);
    std::fill_n(area.begin() + static_cast<std::ptrdiff_t>(at), ENTRY_SIZE, ERASED_BYTE);
}

}  // namespace

Expected<DoorPlan, std::string> plan_door(const Bytes& held, const DoorState& state, DriftChoice choice,
                                          ChangedChoice changed) {
    DoorPlan plan;
    plan.wanted = held;
    // Cuts off what follows the configuration area, or pads a short one with erased bytes, so
    // read_slot finds every entry within bounds.
    plan.wanted.resize(JOURNAL_OFFSET, ERASED_BYTE);

    std::map<std::int64_t, const DoorState::Person*> people;
    for (const auto& p : state.people) people[p.id] = &p;
    for (const auto& p : state.removed) people[p.id] = &p;
    const auto person = [&](std::int64_t id) -> const DoorState::Person* {
        auto it = people.find(id);
        return it == people.end() ? nullptr : it->second;
    };

    // One element more than there are entries, so that entry n is slots[n]; slot 0 is not used.
    // The snapshot keeps showing what the handle holds after plan.wanted is changed.
    std::array<Slot, USER_ENTRY_COUNT + 1> slots;
    for (std::size_t n = 1; n <= USER_ENTRY_COUNT; ++n) slots[n] = read_slot(plan.wanted, n);

    // The entries of the site as they stand: entry -> row.
    std::map<std::size_t, PlannedRow> rows;
    // The inverse of rows: a person found here has a place and is passed over when entries are
    // handed out.
    std::map<std::int64_t, std::size_t> entry_of;
    for (const auto& r : state.rows) {
        rows[r.entry] = PlannedRow{r.entry, r.person, std::nullopt, r.written_uid, r.written_pin, false};
        entry_of[r.person] = r.entry;
    }

    // People the handle holds already keep their entry: card and PIN first,
    // then the card alone (its PIN is written anew).
    for (const bool exact : {true, false}) {
        // The exact pass ends for everybody before the looser one starts. If two people share a
        // card with PINs 1111 and 2222, an entry with 2222 goes to the second, even when the first
        // comes earlier in the list.
        for (const auto& p : state.people) {
            if (!p.access || entry_of.count(p.id)) continue;
            // Without this, an empty UID would match any entry that has only a PIN, whoever's PIN
            // it is.
            if (!exact && p.uid.empty()) continue;
            for (std::size_t n = 1; n <= USER_ENTRY_COUNT; ++n) {
                const Slot& s = slots[n];
                if (rows.count(n) || !s.used || !s.decodes) continue;
                if (s.uid != p.uid || (exact && s.pin != p.pin)) continue;
                // Records the handle's values, not the site's: a PIN that differs then counts as
                // written below and is replaced without being reported as drift.
                rows[n] = PlannedRow{n, p.id, std::nullopt, s.uid, s.pin, false};
                entry_of[p.id] = n;
                break;
            }
        }
    }

    // What the site wants at a row's entry: the person's card and PIN, or
    // nothing once they may not open the door.
    const auto wish = [&](const PlannedRow& r) -> std::optional<std::pair<std::string, std::string>> {
        const auto* p = person(r.person);
        if (!p || !p->access) return std::nullopt;
        return std::make_pair(p->uid, p->pin);
    };

    // Drift.
    for (std::size_t n = 1; n <= USER_ENTRY_COUNT; ++n) {
        const Slot& s = slots[n];
        if (!s.used) continue;
        auto row = rows.find(n);
        if (row != rows.end()) {
            const PlannedRow& r = row->second;
            const auto wanted = wish(r);
            const bool as_wanted = s.decodes && wanted && s.uid == wanted->first && s.pin == wanted->second;
            const bool as_written = s.decodes && r.written_uid && r.written_pin && s.uid == *r.written_uid &&
                                    s.pin == *r.written_pin;
            // Either match will do. If the site changed a PIN from 1111 to 2222 since the last
            // visit, a handle still at 1111 matches what was written and one at 2222 what is
            // wanted; 3333 matches neither and is drift.
            if (as_wanted || as_written) continue;
        }
        const auto at = plan.wanted.begin() + static_cast<std::ptrdiff_t>(user_entry_offset(n - 1));
        DriftEntry d{n, s.decodes, s.uid, s.pin, std::nullopt, std::nullopt, Bytes(at, at + ENTRY_SIZE), true};
        d.blocks = s.decodes || row != rows.end();
        if (row != rows.end()) {
            if (const auto* p = person(row->second.person)) d.site_put = p->name;
        }
        if (s.decodes) {
            for (const auto& p : state.people) {
                if ((!s.uid.empty() && p.uid == s.uid) || (s.uid.empty() && p.uid.empty() && p.pin == s.pin)) {
                    d.known_as = p.name;
                    break;
                }
            }
        }
        plan.drift.push_back(std::move(d));
    }
    const bool blocking = std::any_of(plan.drift.begin(), plan.drift.end(), [](const DriftEntry& d) { return d.blocks; });
    // Cancel stops the visit only for blocking drift; entries that merely fail to decode let it go
    // on.
    if (blocking && choice == DriftChoice::Cancel) plan.cancelled = true;

    // What the handle holds at a drift entry goes: erased, or (the site's
    // own entry) written anew.
    std::vector<std::size_t> erase_drift;
    const auto overwrite = [&](const DriftEntry& d, std::map<std::size_t, PlannedRow>::iterator row) {
        // Without a row there is nobody to write here, so the entry is erased. With a row, its
        // written values become unknown, since they no longer describe the handle.
        if (row == rows.end()) erase_drift.push_back(d.entry);
        else row->second.written_uid.reset(), row->second.written_pin.reset();
        plan.overwritten.push_back(d.entry);
    };
    // People whose card and PIN become the handle's.
    std::map<std::int64_t, std::pair<std::string, std::string>> taken;
    if (!plan.cancelled) {
        for (const auto& d : plan.drift) {
            auto row = rows.find(d.entry);
            if (!d.blocks) {
                if (choice == DriftChoice::Erase) overwrite(d, row);
                else plan.kept.push_back(d.entry);
                continue;
            }
            if (choice == DriftChoice::Erase || !d.decodes) {
                overwrite(d, row);
                continue;
            }
            if (choice != DriftChoice::Adopt) continue;
            std::optional<std::int64_t> known;
            for (const auto& p : state.people) {
                if (d.known_as && p.name == *d.known_as) known = p.id;
            }
            // Leaving entry_of alone keeps the person at the entry they already have.
            if (known && entry_of.count(*known) && entry_of[*known] != d.entry) {
                // The person holds another entry here already: this one is
                // a second copy of their card, erased.
                overwrite(d, row);
                continue;
            }
            // If entry 7 was put there for one person and now holds another's card, the first
            // loses the entry and, if they have access, is given a free one later.
            if (row != rows.end()) entry_of.erase(row->second.person);  // moves to a new entry below
            PlannedRow adopted{d.entry, 0, std::nullopt, d.uid, d.pin, false};
            if (known) {
                adopted.person = *known;
                entry_of[*known] = d.entry;
                const auto* p = person(*known);
                if (p && !p->access) plan.granted.push_back(*known);
                if (p && (p->uid != d.uid || p->pin != d.pin)) {
                    plan.changed.push_back(d);
                    if (changed == ChangedChoice::Site) {
                        plan.overwritten.push_back(d.entry);
                    } else {
                        // The final loop writes these in place of the roster's values, which state
                        // still holds unchanged.
                        taken[*known] = {d.uid, d.pin};
                        plan.taken.push_back({*known, d.uid, d.pin});
                    }
                }
            } else {
                // Read before the push, so the size is the index the new person is about to get.
                adopted.new_person = plan.adopted.size();
                plan.adopted.push_back(
                    {"door " + state.door_name + ", entry " + std::to_string(d.entry), d.uid, d.pin, d.entry});
            }
            rows[d.entry] = adopted;
        }
    }

    // Everybody who may open the door and holds no entry gets one.
    std::vector<std::size_t> free_entries;
    // A used entry without a row is not free, even one that does not decode, so kept entries are
    // not written over.
    for (std::size_t n = 1; n <= USER_ENTRY_COUNT; ++n)
        if (!rows.count(n) && !slots[n].used) free_entries.push_back(n);
    // Entries whose stranger is erased now come last.
    for (std::size_t n : erase_drift) free_entries.push_back(n);
    std::size_t next = 0;
    const auto granted = [&](std::int64_t id) {
        return std::find(plan.granted.begin(), plan.granted.end(), id) != plan.granted.end();
    };
    for (const auto& p : state.people) {
        if ((!p.access && !granted(p.id)) || entry_of.count(p.id)) continue;
        // A cancelled plan hands out nothing, so a full door does not turn it into an error.
        if (plan.cancelled) continue;
        if (next == free_entries.size()) {
            return unexpected("door " + state.door_name + " has no entry left for " + p.name + " (255 entries)");
        }
        const std::size_t n = free_entries[next++];
        const Slot& s = slots[n];
        // An empty slot is known to hold nothing, so its written values are empty texts; one whose
        // stranger is being erased gets no values, meaning not known.
        rows[n] = PlannedRow{n, p.id, std::nullopt, s.used ? std::optional<std::string>() : std::string(),
                             s.used ? std::optional<std::string>() : std::string(), false};
        entry_of[p.id] = n;
    }

    // The wanted configuration.
    const Bytes settings = wanted_settings(state.own, state.defaults, plan.wanted);
    std::copy(settings.begin(), settings.end(), plan.wanted.begin());
    // Must come before the rows are written: an erased stranger's entry may have been handed to
    // somebody above, and erasing it afterwards would wipe the new user.
    for (std::size_t n : erase_drift) erase_entry(plan.wanted, n);
    for (auto& [n, r] : rows) {
        // Checked first because the row of a new person carries 0 as its person, which is no one's
        // id here.
        if (r.new_person) {
            const auto& a = plan.adopted[*r.new_person];
            put_entry(plan.wanted, n, a.uid, a.pin);
        } else if (const auto* p = person(r.person); p && (p->access || granted(p->id))) {
            const auto values = taken.find(p->id);
            if (values != taken.end()) put_entry(plan.wanted, n, values->second.first, values->second.second);
            else put_entry(plan.wanted, n, p->uid, p->pin);
        } else {
            // The row stays in the plan, marked, so the entry remains tied to its person. People
            // off the roster end up here too.
            r.erase = true;
            erase_entry(plan.wanted, n);
        }
        plan.rows.push_back(r);
    }
    // Hands back the held bytes at their full length, undoing the resize and all edits; the drift
    // and rows stay filled in.
    if (plan.cancelled) plan.wanted = held;
    return plan;
}

}  // namespace kp2::site
