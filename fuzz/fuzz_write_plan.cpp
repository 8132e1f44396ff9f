// The plan of a write: what the handle holds against what is to be written,
// both configuration areas that a file or a read can give with any bytes.
// The input edits a common start into the two areas: three bytes per edit
// (flags and address high, address low, value); flag 0x80 edits the wanted
// area, else the held one; flag 0x40 fills the whole 16-byte entry.
//  - the plan's writes are exactly the writes of the list whose bytes differ
//    (all of them with `all`), in the list's order, and sending them to the
//    held area gives the wanted one (bytes 8 and 9 are the handle's own);
//  - settings, reserved bytes and PIN changes are the bytes that differ;
//  - added, changed and erased users are the differing entries, each once;
//    the lost ones are the erased entries that decode on the handle;
//  - the question is asked exactly for lost users, more than ten changed
//    users, a new administrator PIN or the blank image;
//  - the summaries are text, and entry ranges read back to their entries.

#include <algorithm>
#include <set>
#include <string>

#include "core/write_plan.hpp"
#include "cli/users_csv.hpp"
#include "data/users.hpp"
#include "fuzz_support.hpp"

using namespace kp2;

namespace {

using Area = std::span<const std::uint8_t, CONFIG_AREA_SIZE>;

bool all_erased(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == ERASED_BYTE; });
}

bool same(const Bytes& a, const Bytes& b, std::size_t from, std::size_t to) {
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to),
                      b.begin() + static_cast<std::ptrdiff_t>(from));
}

// "1-3, 7" back to 1, 2, 3, 7.
std::vector<std::size_t> read_ranges(const std::string& text) {
    std::vector<std::size_t> entries;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(", ", at);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(at, end - at);
        const std::size_t dash = part.find('-');
        const std::size_t first = std::stoul(part.substr(0, dash));
        const std::size_t last = dash == std::string::npos ? first : std::stoul(part.substr(dash + 1));
        for (std::size_t n = first; n <= last; ++n) entries.push_back(n);
        at = end == text.size() ? end : end + 2;
    }
    return entries;
}

void check_ranges(const std::vector<std::size_t>& entries) {
    FUZZ_CHECK(std::is_sorted(entries.begin(), entries.end()) &&
                   std::adjacent_find(entries.begin(), entries.end()) == entries.end(),
               "entries out of order or twice");
    FUZZ_CHECK(read_ranges(core::entry_ranges(entries)) == entries, "entry ranges \"%s\" read back to others",
               core::entry_ranges(entries).c_str());
}

Bytes start_area() {
    Bytes area = blank_image();
    area[0] = 1;
    area[2] = 2;
    for (std::size_t i = 10; i < 16; ++i) area[i] = static_cast<std::uint8_t>(i % 10);
    for (std::size_t i = 0; i < 40; i += 3) {
        apply_user_edit(area, i, UserField::Card, "04a1b2c3" + std::to_string(i % 10) + "0");
        apply_user_edit(area, i, UserField::Pin, std::to_string(1000 + i));
    }
    return area;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t flags = in.byte();
    const bool all = flags & 1;
    const bool blank = flags & 2;
    static const Bytes start = start_area();
    Bytes held = start;
    Bytes wanted = start;
    while (in.size() >= 3) {
        const std::uint8_t high = in.byte();
        const std::size_t address = static_cast<std::size_t>(high & 0x0F) << 8 | in.byte();
        const std::uint8_t value = in.byte();
        Bytes& area = high & 0x80 ? wanted : held;
        if (high & 0x40) {
            const std::size_t entry = address / ENTRY_SIZE * ENTRY_SIZE;
            std::fill(area.begin() + static_cast<std::ptrdiff_t>(entry),
                      area.begin() + static_cast<std::ptrdiff_t>(entry + ENTRY_SIZE), value);
        } else {
            area[address] = value;
        }
    }

    const auto plan = core::plan_write(Area(held.data(), CONFIG_AREA_SIZE), Area(wanted.data(), CONFIG_AREA_SIZE), all,
                                      blank);
    const auto list = upload_writes(Area(wanted.data(), CONFIG_AREA_SIZE));
    FUZZ_CHECK(plan.list_size == list.size(), "list of %zu writes", plan.list_size);
    std::vector<MemoryWrite> expected;
    for (const MemoryWrite& write : list) {
        if (all || !same(held, wanted, write.address, write.address + write.data.size())) expected.push_back(write);
    }
    FUZZ_CHECK(plan.writes == expected, "%zu writes planned, %zu differ", plan.writes.size(), expected.size());

    Bytes sent = held;
    for (const MemoryWrite& write : plan.writes) {
        std::copy(write.data.begin(), write.data.end(), sent.begin() + write.address);
    }
    for (std::size_t a = 0; a < CONFIG_AREA_SIZE; ++a) {
        const std::uint8_t want = a == 8 || a == 9 ? held[a] : wanted[a];
        FUZZ_CHECK(sent[a] == want, "after the planned writes byte %zu is %u, not %u", a, sent[a], want);
    }

    std::size_t settings = 0;
    for (std::size_t b = 0; b < 4; ++b) settings += held[b] != wanted[b];
    FUZZ_CHECK(plan.settings.size() == settings, "%zu setting changes for %zu differing bytes", plan.settings.size(),
               settings);
    for (const auto& change : plan.settings) {
        FUZZ_CHECK(change.byte < 4 && change.before == held[change.byte] && change.after == wanted[change.byte],
                   "setting change of byte %zu", change.byte);
    }
    FUZZ_CHECK(plan.reserved_changed == !same(held, wanted, 4, 8), "reserved bytes");
    FUZZ_CHECK(plan.admin_pin_changed == !same(held, wanted, 10, 16), "administrator PIN");

    std::set<std::size_t> differing;
    std::vector<std::size_t> lost;
    for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
        const std::size_t at = user_entry_offset(i);
        if (same(held, wanted, at, at + ENTRY_SIZE)) continue;
        differing.insert(i + 1);
        const std::span<const std::uint8_t> before(held.data() + at, ENTRY_SIZE);
        const std::span<const std::uint8_t> after(wanted.data() + at, ENTRY_SIZE);
        if (all_erased(after) && decode_user_entry(before)) lost.push_back(i + 1);
    }
    std::multiset<std::size_t> named;
    for (const auto* list_of : {&plan.users_added, &plan.users_changed, &plan.users_erased}) {
        check_ranges(*list_of);
        named.insert(list_of->begin(), list_of->end());
    }
    FUZZ_CHECK(named == std::multiset<std::size_t>(differing.begin(), differing.end()),
               "added, changed and erased users are not the %zu differing entries", differing.size());
    FUZZ_CHECK(plan.users_lost == lost, "%zu users lost, %zu erased entries decode", plan.users_lost.size(),
               lost.size());
    check_ranges(plan.undecodable);
    for (std::size_t n : plan.undecodable) FUZZ_CHECK(differing.count(n), "undecodable entry %zu not written", n);

    for (auto language : {core::Language::English, core::Language::Russian}) {
        const auto reasons = core::question_reasons(plan, language);
        const bool ask = !lost.empty() || plan.users_changed.size() > core::CHANGED_USERS_WITHOUT_QUESTION ||
                         plan.admin_pin_changed || blank;
        FUZZ_CHECK(reasons.empty() == !ask, "%zu reasons to ask", reasons.size());
        const auto summary = core::plan_summary(plan, language);
        FUZZ_CHECK(!summary.empty(), "empty summary");
        FUZZ_CHECK(plan.empty() == (summary.size() == 1 && expected.empty()), "summary of an empty plan");
        for (const auto& line : summary) FUZZ_CHECK(cli::is_text(line), "summary line is no text");
        for (const auto& line : reasons) FUZZ_CHECK(cli::is_text(line), "reason is no text");
    }
    return 0;
}
