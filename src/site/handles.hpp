#pragma once
// The handles a site has met, and which of them is on the cable.
//
// A handle is recognised by its custom text (the door whose text it holds)
// and by its journal: the records the site stored from a handle are its
// fingerprint, so a handle whose first journal block holds the records the
// site stored from handle H at those addresses is H, whatever its text says
// now (and holds, where H's journal was last read, what was read there).
// An empty journal gives no fingerprint, nor one overwritten since (wrapped
// or cleared): then the text decides.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "site/site.hpp"

namespace kp2::site {

struct Recognition {
    // The door the visit is of: the one the text names, or the one the handle
    // is enrolled as. Nothing: the handle is no door's.
    std::optional<Door> door;
    // The site's handle it is; nothing: a handle new to the site.
    std::optional<std::int64_t> handle;
    // That handle is the door's already.
    bool the_doors = false;
    // The door whose handle it is by its journal (or, when it is enrolled as
    // another door, by its text): it goes to `door` only when that is asked for.
    std::optional<Door> moved_from;
    bool moved_by_journal = false;  // known as that door's by its journal (else by its text)
    // The door's custom text is to be stored on the handle.
    bool enrol = false;
    // A handle that is no door's by its text: the door its journal says it is.
    std::optional<std::string> journal_door;
};

// Whether the handle on the cable holds, in the 64-byte block at `address`,
// every record of `stored` (the block the site last read there): a journal
// shorter than where handle H's was last read is not H's, however alike
// their first records.
using HoldsBlock = std::function<bool(std::size_t address, std::span<const std::uint8_t> stored)>;

// Recognises the handle on the cable from its custom text and the first
// block of its journal (the bytes at JOURNAL_OFFSET); a handle the journal
// names that is not the door's own is asked `holds` about the block where it
// was last read. `enrol`: the door it is enrolled as (a door of the site, or
// NotFound).
SiteResult<Recognition> recognise_handle(Site& site, const std::string& text, std::span<const std::uint8_t> first_block,
                                         const std::optional<std::string>& enrol, const HoldsBlock& holds);

// The site's handles whose stored records the first journal block holds:
// at least one of them, and every record of the block at an address below
// where the handle's journal was last read is one stored from it (records
// past it are new since). None for a block without records.
SiteResult<std::vector<std::int64_t>> handles_by_journal(Site& site, std::span<const std::uint8_t> first_block);

// Whether `now` holds every record of `stored` (64 bytes each; records
// erased in `stored` may have been written since).
bool holds_records(std::span<const std::uint8_t> stored, std::span<const std::uint8_t> now);

// The handle a door has now.
SiteResult<std::optional<std::int64_t>> door_handle(Site& site, std::int64_t door);

}  // namespace kp2::site
