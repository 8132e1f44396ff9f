// What a door's handle should hold: entries kept, given, freed and erased,
// and drift found, adopted or erased.

#include <gtest/gtest.h>

#include "site/door_plan.hpp"
#include "site_fixture.hpp"

namespace kp2::test {
namespace {

using site::DoorState;
using site::DriftChoice;

// Cuts the simulated memory at JOURNAL_OFFSET, so a test's held bytes are the part before the
// journal. They can then be compared whole with a plan's wanted bytes.
Bytes area_with(const std::vector<HandleUser>& users) {
    MemoryImage memory = handle_memory(users, 0);
    memory.resize(JOURNAL_OFFSET);
    return memory;
}

// A person is given as id, name, card, PIN and whether they may open the door; a row as entry,
// person id, and the card and PIN the site wrote there. With no rows the site remembers writing
// nothing, so people can only be recognised by what the entry itself holds.
DoorState state_of(std::vector<DoorState::Person> people, std::vector<DoorState::Row> rows = {}) {
    DoorState state;
    state.door_name = "Склад 3";
    state.people = std::move(people);
    state.rows = std::move(rows);
    return state;
}

TEST(DoorPlan, PeopleTheHandleHoldsKeepTheirEntryOthersGetTheLowestFreeOne) {
    // Entry 1 holds a stranger, entry 5 Иванов (card and PIN), entry 9
    // Петрова's card with an old PIN.
    const Bytes held = area_with({{1, "aa01", "1"}, {5, "04a1b2", "1111"}, {9, "0c0d", "0000"}});
    // The fourth person has a card but no access, so no entry may go to them.
    auto state = state_of({{1, "Иванов", "04a1b2", "1111", true},
                           {2, "Петрова", "0c0d", "2222", true},
                           {3, "Сидоров", "", "3333", true},
                           {4, "Без доступа", "0e0f", "", false}});
    auto plan = site::plan_door(held, state, DriftChoice::Erase);
    ASSERT_TRUE(plan) << plan.error();
    // Entries 5 and 9 are no drift although there are no rows: their cards belong to people with
    // access. That leaves only the stranger.
    ASSERT_EQ(plan->drift.size(), 1u);
    EXPECT_EQ(plan->drift[0].entry, 1u);
    EXPECT_EQ(entry_of(plan->wanted, 5), (std::pair<std::string, std::string>{"04a1b2", "1111"}));
    // The card alone ties Петрова to entry 9, so she stays there and only the PIN changes, from
    // 0000 to 2222.
    EXPECT_EQ(entry_of(plan->wanted, 9), (std::pair<std::string, std::string>{"0c0d", "2222"}));
    // Entry 1 was the stranger's: erased, and not the first choice for Сидоров.
    EXPECT_EQ(entry_of(plan->wanted, 1), (std::pair<std::string, std::string>{"", ""}));
    EXPECT_EQ(entry_of(plan->wanted, 2), (std::pair<std::string, std::string>{"", "3333"}));
    // One row for each person with access: entries 2, 5 and 9.
    EXPECT_EQ(plan->rows.size(), 3u);
}

TEST(DoorPlan, AFreedEntryIsErasedAndGivenToNobodyBeforeThat) {
    const Bytes held = area_with({{1, "04a1b2", "1111"}});
    // Иванов (no access any more) holds entry 1; Петрова is new.
    auto state = state_of({{1, "Иванов", "04a1b2", "1111", false}, {2, "Петрова", "", "2222", true}},
                          {{1, 1, std::string("04a1b2"), std::string("1111")}});
    // Cancel only matters when there is drift. Entry 1 holds just what its row says, so the plan
    // goes through.
    auto plan = site::plan_door(held, state, DriftChoice::Cancel);
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->drift.empty());
    EXPECT_EQ(entry_of(plan->wanted, 1), (std::pair<std::string, std::string>{"", ""}));
    // Entry 1 is lower but was still occupied in the held bytes, so the new person goes to entry
    // 2.
    EXPECT_EQ(entry_of(plan->wanted, 2), (std::pair<std::string, std::string>{"", "2222"}));
    ASSERT_EQ(plan->rows.size(), 2u);
    // The freed entry's row comes first and is marked as an erase; the other row is Петрова's.
    EXPECT_TRUE(plan->rows[0].erase);
}

TEST(DoorPlan, DriftIsWhatTheSiteDidNotPutThereAndIsAdoptedErasedOrStopsTheVisit) {
    // Entry 3: the site wrote Иванов there, the keypad replaced him; entry 7:
    // a stranger; entry 8: the card of Петрова, who may not open this door.
    const Bytes held = area_with({{3, "ffee01", "9"}, {7, "aa01", "1"}, {8, "0c0d", "2222"}});
    auto state = state_of({{1, "Иванов", "04a1b2", "1111", true}, {2, "Петрова", "0c0d", "2222", false}},
                          {{3, 1, std::string("04a1b2"), std::string("1111")}});

    auto stop = site::plan_door(held, state, DriftChoice::Cancel);
    ASSERT_TRUE(stop);
    EXPECT_TRUE(stop->cancelled);
    // Drift is listed in entry order, so index 0 is entry 3 and index 2 is entry 8.
    ASSERT_EQ(stop->drift.size(), 3u);
    // This name comes from the row for entry 3, as the card found there is nobody's on the roster.
    EXPECT_EQ(stop->drift[0].site_put, "Иванов");
    // This name comes from the card itself, which is matched against everybody on the roster, also
    // those without access to this door.
    EXPECT_EQ(stop->drift[2].known_as, "Петрова");
    // A cancelled plan wants exactly what the handle holds, so carrying it out would change
    // nothing.
    EXPECT_EQ(stop->wanted, held);

    auto erase = site::plan_door(held, state, DriftChoice::Erase);
    ASSERT_TRUE(erase);
    // Erasing the drift at entry 3 does not leave it empty: its row still says Иванов, so his card
    // and PIN go back there.
    EXPECT_EQ(entry_of(erase->wanted, 3), (std::pair<std::string, std::string>{"04a1b2", "1111"}));
    EXPECT_EQ(entry_of(erase->wanted, 7), (std::pair<std::string, std::string>{"", ""}));
    EXPECT_EQ(entry_of(erase->wanted, 8), (std::pair<std::string, std::string>{"", ""}));
    // Entry 3 counts as overwritten too, because the keypad user's data is lost there even though
    // a person is written in its place.
    EXPECT_EQ(erase->overwritten, (std::vector<std::size_t>{3, 7, 8}));

    auto adopt = site::plan_door(held, state, DriftChoice::Adopt);
    ASSERT_TRUE(adopt);
    // Only cards unknown to the roster become new people. Entry 8 holds the card of somebody
    // known, so that person is granted access instead.
    ASSERT_EQ(adopt->adopted.size(), 2u);
    // The handle stores no names, so an adopted user is called after the door and the entry
    // number.
    EXPECT_EQ(adopt->adopted[0].name, "door Склад 3, entry 3");
    EXPECT_EQ(adopt->adopted[1].name, "door Склад 3, entry 7");
    EXPECT_EQ(adopt->granted, std::vector<std::int64_t>{2});  // Петрова keeps entry 8, with access now
    EXPECT_EQ(entry_of(adopt->wanted, 3), (std::pair<std::string, std::string>{"ffee01", "9"}));
    EXPECT_EQ(entry_of(adopt->wanted, 8), (std::pair<std::string, std::string>{"0c0d", "2222"}));
    // Иванов lost entry 3 to the adopted user and gets the lowest free one.
    EXPECT_EQ(entry_of(adopt->wanted, 1), (std::pair<std::string, std::string>{"04a1b2", "1111"}));
}

TEST(DoorPlan, AnEntryThatDoesNotDecodeWhereTheSitePutNobodyStopsNothingAndIsErasedOnlyWithDrift) {
    Bytes held = area_with({{1, "04a1b2", "1111"}});
    // Entry 5: a PIN byte that is no digit.
    const std::size_t at = user_entry_offset(4);
    const Bytes garbled{0x04, 0xa1, 0, 0, 0, 0, 0, 0, 0, 0, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a};
    std::copy(garbled.begin(), garbled.end(), held.begin() + static_cast<std::ptrdiff_t>(at));
    auto state = state_of({{1, "Иванов", "04a1b2", "1111", true}, {2, "Петрова", "", "2222", true}});
    // All three choices run on the same bytes, because only Erase may touch the garbled entry and
    // not even Cancel may stop the plan.
    for (const DriftChoice choice : {DriftChoice::Cancel, DriftChoice::Adopt, DriftChoice::Erase}) {
        SCOPED_TRACE(static_cast<int>(choice));
        auto plan = site::plan_door(held, state, choice);
        ASSERT_TRUE(plan);
        EXPECT_FALSE(plan->cancelled);
        ASSERT_EQ(plan->drift.size(), 1u);
        // The entry is still reported as drift; this flag being false goes with the plan not being
        // cancelled under Cancel.
        EXPECT_FALSE(plan->drift[0].blocks);
        EXPECT_EQ(plan->drift[0].bytes, garbled);
        // Петрова gets an entry all the same.
        EXPECT_EQ(entry_of(plan->wanted, 2), (std::pair<std::string, std::string>{"", "2222"}));
        const bool erased = choice == DriftChoice::Erase;
        // Entry 5 is in exactly one of the two lists: kept under Cancel and Adopt, overwritten
        // under Erase.
        EXPECT_EQ(plan->kept, erased ? std::vector<std::size_t>{} : std::vector<std::size_t>{5});
        EXPECT_EQ(plan->overwritten, erased ? std::vector<std::size_t>{5} : std::vector<std::size_t>{});
        // The raw bytes are compared, since the entry has no card and PIN to decode. Unless erased
        // it must come through byte for byte.
        EXPECT_EQ(Bytes(plan->wanted.begin() + static_cast<std::ptrdiff_t>(at),
                        plan->wanted.begin() + static_cast<std::ptrdiff_t>(at + ENTRY_SIZE)),
                  erased ? Bytes(ENTRY_SIZE, ERASED_BYTE) : garbled);
    }
}

TEST(DoorPlan, AdoptingAPinChangedAtTheKeypadTakesTheHandlesOrWritesTheSitesBack) {
    // The site put Иванов at entry 3; his PIN was changed at the keypad.
    const Bytes held = area_with({{3, "04a1b2", "5555"}});
    auto state = state_of({{1, "Иванов", "04a1b2", "1111", true}}, {{3, 1, std::string("04a1b2"), std::string("1111")}});
    // The last argument is left out here, and the default takes the handle's PIN over the site's.
    auto handles = site::plan_door(held, state, DriftChoice::Adopt);
    ASSERT_TRUE(handles);
    // The card is still the one the site put there, so this is a changed person and not a stranger
    // to adopt.
    ASSERT_EQ(handles->changed.size(), 1u);
    EXPECT_EQ(handles->changed[0].known_as, "Иванов");
    ASSERT_EQ(handles->taken.size(), 1u);
    EXPECT_EQ(handles->taken[0].person, 1);
    // The new PIN is handed back for the site's record. The handle already has it, which is why
    // the wanted bytes equal the held ones and nothing is overwritten.
    EXPECT_EQ(handles->taken[0].pin, "5555");
    EXPECT_TRUE(handles->adopted.empty());
    EXPECT_EQ(handles->wanted, held);
    EXPECT_TRUE(handles->overwritten.empty());

    // The same change is reported again, but now the site wins: 1111 goes back to entry 3 and the
    // keypad's 5555 is overwritten.
    auto sites = site::plan_door(held, state, DriftChoice::Adopt, site::ChangedChoice::Site);
    ASSERT_TRUE(sites);
    EXPECT_EQ(sites->changed.size(), 1u);
    EXPECT_TRUE(sites->taken.empty());
    EXPECT_EQ(entry_of(sites->wanted, 3), (std::pair<std::string, std::string>{"04a1b2", "1111"}));
    EXPECT_EQ(sites->overwritten, std::vector<std::size_t>{3});
}

TEST(DoorPlan, AFullDoorSaysWhoFoundNoEntry) {
    std::vector<HandleUser> users;
    std::vector<DoorState::Person> people;
    std::vector<DoorState::Row> rows;
    for (std::size_t n = 1; n <= USER_ENTRY_COUNT; ++n) {
        char uid[8];
        // Gives each entry its own card in whole bytes: n = 1 becomes "010a" and n = 26 becomes
        // "1a0a". Without the zero padding the first would have an odd number of digits.
        std::snprintf(uid, sizeof uid, "%02zx0a", n);
        users.push_back({n, uid, ""});
        people.push_back({static_cast<std::int64_t>(n), "p" + std::to_string(n), uid, "", true});
        // Rows, people and held bytes all agree, so there is no drift for Cancel to stop at and
        // the missing entry is the only thing that can fail.
        rows.push_back({n, static_cast<std::int64_t>(n), std::string(uid), std::string()});
    }
    people.push_back({1000, "Последний", "", "1", true});
    auto plan = site::plan_door(area_with(users), state_of(people, rows), DriftChoice::Cancel);
    // Running out of entries is an error, unlike drift under Cancel, which gives a plan marked as
    // cancelled.
    ASSERT_FALSE(plan);
    EXPECT_NE(plan.error().find("no entry left for Последний"), std::string::npos) << plan.error();
}

}  // namespace
}  // namespace kp2::test
