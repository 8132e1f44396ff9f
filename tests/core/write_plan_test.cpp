// Write plans, their summaries and questions, and the content check of files
// that are written to the handle.

#include "core/write_plan.hpp"

#include <gtest/gtest.h>

#include "sim/handle_sim.hpp"

namespace kp2::test {
namespace {

using namespace kp2::core;

// Checks how two images of the handle's configuration area are compared and turned into writes,
// summaries, questions and failure texts, and which files pass as the handle's data. Tests of
// plans copy HELD, change bytes or entries with set_entry and pass both images through fixed() to
// plan_write; plan_summary and question_reasons then put the plan into words. Indexes count from 0
// in the code and from 1 in plans and texts, so index 254 is reported as 255. fixed() is a view:
// its vector must hold at least CONFIG_AREA_SIZE bytes and outlive the span.
std::span<const std::uint8_t, CONFIG_AREA_SIZE> fixed(const Bytes& area) {
    return std::span<const std::uint8_t, CONFIG_AREA_SIZE>(area.data(), CONFIG_AREA_SIZE);
}

// Keeps the order of the plan, so a comparison checks the order of the writes as well as their
// addresses.
std::vector<std::uint16_t> addresses(const core::WritePlan& plan) {
    std::vector<std::uint16_t> out;
    for (const auto& w : plan.writes) out.push_back(w.address);
    return out;
}

// Erases the entry first, then lays `bytes` over its start: an empty list erases the entry, and a
// short one leaves its tail at ERASED_BYTE. Bytes 0-9 hold the card UID, the PIN starts at byte
// 10. A list longer than ENTRY_SIZE would run into the next entry.
void set_entry(Bytes& area, std::size_t index, std::initializer_list<std::uint8_t> bytes) {
    std::fill_n(area.begin() + static_cast<std::ptrdiff_t>(user_entry_offset(index)), ENTRY_SIZE, ERASED_BYTE);
    std::copy(bytes.begin(), bytes.end(), area.begin() + static_cast<std::ptrdiff_t>(user_entry_offset(index)));
}

// What the handle holds before a write. Bytes 0-15 are the settings, with the administrator PIN in
// bytes 10-15; the user entries follow. Indexes 0, 1, 2, 5 and 200 are used, which the texts call
// entries 1, 2, 3, 6 and 201. Many expected texts below rest on these values and have to change
// with them.
const Bytes HELD = [] {
    Bytes area(CONFIG_AREA_SIZE, ERASED_BYTE);
    const Bytes settings{1, 1, 0, 0, 0, 0, 0, 0, 0xA8, 0xA9, 1, 2, 3, 4, 5, 6};
    std::copy(settings.begin(), settings.end(), area.begin());
    for (std::size_t i : {0u, 1u, 2u, 5u, 200u}) set_entry(area, i, {0x04, static_cast<std::uint8_t>(i), 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4});
    return area;
}();

TEST(EntryRanges, RunsOfNumbersBecomeRanges) {
    EXPECT_EQ(core::entry_ranges({}), "");
    EXPECT_EQ(core::entry_ranges({4}), "4");
    // A single number stays alone and neighbours are joined by a dash. A run of two is joined as
    // well, as `4-5` in the summaries below shows.
    EXPECT_EQ(core::entry_ranges({1, 2, 3, 7, 9, 10, 11, 12, 255}), "1-3, 7, 9-12, 255");
}

TEST(WritePlan, SendsOnlyTheWritesThatDifferAndSaysWhatChanges) {
    Bytes wanted = HELD;
    wanted[3] = 3;                                                // access mode
    wanted[8] = 0x00;                                             // never written: no write, no line
    set_entry(wanted, 1, {0x04, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 9, 9});  // changed PIN
    set_entry(wanted, 2, {});                                     // erased
    set_entry(wanted, 3, {0xAA, 0xBB});                           // added
    set_entry(wanted, 4, {0xCC});                                 // added
    set_entry(wanted, 254, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 7});  // added, PIN FF in the middle
    // User writes start 0x30 = 48 bytes apart, which is three entries of 16 bytes. Indexes 1 and 2
    // share the write at 0x0010, 3 and 4 the one at 0x0040, and index 254, at 0x0FF0, falls into
    // the one at 0x0FD0. With 0x0000 for the access mode, six changes need four writes.
    const core::WritePlan plan = core::plan_write(fixed(HELD), fixed(wanted));
    // Entries 1-4 lie in the first two user blocks (0x10 and 0x40), 254 in the last.
    EXPECT_EQ(addresses(plan), (std::vector<std::uint16_t>{0x0000, 0x0010, 0x0040, 0x0FD0}));
    // Counts the whole list, not the four writes chosen from it; the summary sets the two side by
    // side as `4 of 87`.
    EXPECT_EQ(plan.list_size, 87u);
    EXPECT_EQ(plan.users_added, (std::vector<std::size_t>{4, 5, 255}));
    EXPECT_EQ(plan.users_changed, (std::vector<std::size_t>{2}));
    EXPECT_EQ(plan.users_erased, (std::vector<std::size_t>{3}));
    EXPECT_EQ(plan.users_lost, (std::vector<std::size_t>{3}));
    // An entry that does not decode is reported but not held back: 255 also stands among the users
    // added, and its block among the writes.
    EXPECT_EQ(plan.undecodable, (std::vector<std::size_t>{255}));
    EXPECT_FALSE(plan.admin_pin_changed);

    EXPECT_EQ(core::plan_summary(plan, core::Language::English),
              (std::vector<std::string>{"writes to the handle: 4 of 87", "Режим доступа: PIN или UID -> PIN и UID",
                                        "users added: 4-5, 255 (3 entries)", "users changed: 2", "users erased: 3",
                                        "entries written that do not decode as a user: 255"}));
    EXPECT_EQ(core::plan_summary(plan, core::Language::Russian)[0], "Записей в ручку: 4 из 87");
    // Added users, one changed user and the new access mode give no reason to ask; the erased
    // entry does.
    EXPECT_EQ(core::question_reasons(plan, core::Language::English),
              std::vector<std::string>{"erases users the handle holds now: entries 3"});

    // Bytes 8 and 9 alone are no change; `all` sends the whole list and
    // says how little of it differs.
    Bytes only_local = HELD;
    only_local[9] = 0x00;
    EXPECT_TRUE(core::plan_write(fixed(HELD), fixed(only_local)).empty());
    const core::WritePlan all = core::plan_write(fixed(HELD), fixed(only_local), true);
    EXPECT_EQ(all.writes.size(), 87u);
    EXPECT_EQ(all.differing, 0u);
    EXPECT_EQ(core::plan_summary(all, core::Language::English),
              std::vector<std::string>{"writes to the handle: 87 of 87 (0 of them differ from what the handle holds)"});
    // Sending everything does not change the count of what differs: it is the same four writes as
    // in the first plan.
    EXPECT_EQ(core::plan_write(fixed(HELD), fixed(wanted), true).differing, 4u);

    // Every entry changing is told by its count too.
    Bytes every = HELD;
    // Each index gets new content, so the five entries HELD uses count as changed and the other
    // 255 - 5 = 250 as added: 4-5, 7-200 and 202-255 are 2 + 194 + 54. The settings stay equal, so
    // the user lines follow directly after the count of writes.
    for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) set_entry(every, i, {0x10, static_cast<std::uint8_t>(i), 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 4});
    const auto summary = core::plan_summary(core::plan_write(fixed(HELD), fixed(every)), core::Language::Russian);
    EXPECT_EQ(summary[1], "добавляются пользователи: 4-5, 7-200, 202-255 (записей: 250)");
    EXPECT_EQ(summary[2], "меняются пользователи: 1-3, 6, 201 (записей: 5)");
}

TEST(WritePlan, QuestionsForWhatLosesData) {
    struct Case {
        std::string name;
        std::function<void(Bytes&)> change;
        // When set, the result of `change` is thrown away: the wanted image becomes 16 zero bytes
        // followed by erased memory, and plan_write is told so by its fourth argument.
        bool blank = false;
        std::vector<std::string> reasons;
    };
    const std::vector<Case> cases = {
        {"a new user", [](Bytes& a) { set_entry(a, 9, {1, 2}); }, false, {}},
        {"a setting", [](Bytes& a) { a[0] = 0; }, false, {}},
        {"reserved bytes", [](Bytes& a) { a[5] = 7; }, false, {}},
        {"an entry that does not decode erased", [](Bytes& a) { set_entry(a, 200, {}); }, false, {}},
        {"a user erased", [](Bytes& a) { set_entry(a, 5, {}); }, false, {"erases users the handle holds now: entries 6"}},
        {"the administrator PIN", [](Bytes& a) { a[15] = 0; }, false, {"changes the administrator PIN"}},
        {"ten users changed", [](Bytes& a) { for (std::size_t i = 20; i < 30; ++i) set_entry(a, i, {1}); }, false, {}},
        {"the blank start-up image", [](Bytes&) {}, true, {}},
    };
    Bytes held = HELD;
    // Indexes 20 to 30 are eleven used entries. One case changes ten of them and the check after
    // the loop all eleven, which pins the limit for the question between 10 and 11.
    for (std::size_t i = 20; i < 31; ++i) set_entry(held, i, {0x55, 0x66});
    // HELD has a user that decodes here. With an erased byte in front of the PIN digit it no
    // longer does, so erasing this entry loses no user and asks nothing.
    set_entry(held, 200, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 7});  // does not decode
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes wanted = held;
        c.change(wanted);
        if (c.blank) wanted = [] { Bytes a(CONFIG_AREA_SIZE, ERASED_BYTE); std::fill_n(a.begin(), 16, 0); return a; }();
        const core::WritePlan plan = core::plan_write(fixed(held), fixed(wanted), false, c.blank);
        auto reasons = core::question_reasons(plan, core::Language::English);
        if (c.blank) {
            ASSERT_FALSE(reasons.empty());
            // The blank image also erases users and changes the administrator PIN, so more reasons
            // may follow; just the first one is fixed here.
            EXPECT_EQ(reasons[0], "nothing was read from the handle or imported: the blank start-up image would be sent");
        } else {
            EXPECT_EQ(reasons, c.reasons);
        }
    }
    Bytes eleven = held;
    for (std::size_t i = 20; i < 31; ++i) set_entry(eleven, i, {1});
    EXPECT_EQ(core::question_reasons(core::plan_write(fixed(held), fixed(eleven)), core::Language::English),
              std::vector<std::string>{"changes 11 existing users at once"});
}

TEST(WritePlan, CodesOutsideTheirListsAreNamed) {
    Bytes wanted = HELD;
    // 0xFF, the erased byte, is told as not set, while 9 is told by its number. Neither stops
    // plan_write. The names of the settings stay Russian in the English text too.
    wanted[1] = 0xFF;
    wanted[2] = 9;
    const core::WritePlan plan = core::plan_write(fixed(HELD), fixed(wanted));
    const auto en = core::plan_summary(plan, core::Language::English);
    const auto ru = plan_summary(plan, core::Language::Russian);
    EXPECT_EQ(en[1], "Формат кодонаборной панели: Wiegand26(hex) -> not set");
    EXPECT_EQ(en[2], "Формат считывателя: Wiegand26 -> code 9");
    EXPECT_EQ(ru[1], "Формат кодонаборной панели: Wiegand26(hex) -> не задано");
    EXPECT_EQ(ru[2], "Формат считывателя: Wiegand26 -> код 9");
}

TEST(FileContent, OnlyWhatLooksLikeTheHandlesDataIsTaken) {
    const MemoryImage demo = sim::demo_memory(20, 10);
    // Runs 160 bytes past the user table into the journal, since an image may be longer than the
    // configuration area.
    const Bytes image(demo.begin(), demo.begin() + JOURNAL_OFFSET + 160);
    const Bytes settings(demo.begin(), demo.begin() + SETTINGS_SIZE);
    const Bytes users(demo.begin() + USER_TABLE_OFFSET, demo.begin() + JOURNAL_OFFSET);
    // Filled up to 18000 bytes or a little more, so that its size lies within the 4096 to 32768 of
    // an image. Size alone would let it pass; its first byte, `T` = 0x54, gives it away.
    std::string csv = "Timestamp, Data\n 2025-03-03  08:00:12,Подача питания \n";
    while (csv.size() < 18000) csv += " 2025-03-03  08:02:45,Пользователь 12\n";
    const Bytes csv_bytes(csv.begin(), csv.end());
    // Takes the file by value and returns the changed copy, so `settings` and `users` stay intact
    // for the other cases.
    auto with = [](Bytes b, std::size_t at, std::initializer_list<std::uint8_t> values) {
        std::copy(values.begin(), values.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    // A users file whose entries 1 to `n` hold card 04a1b2 (PIN 1234).
    auto card_in = [](std::size_t n) {
        Bytes table(USER_TABLE_SIZE, ERASED_BYTE);
        for (std::size_t i = 0; i < n; ++i) {
            // Counted from the start of the table, because a users file has no settings in front.
            // user_entry_offset is for a whole area, where they come first.
            const std::size_t at = i * ENTRY_SIZE;
            std::copy_n(std::initializer_list<std::uint8_t>{0x04, 0xA1, 0xB2}.begin(), 3, table.begin() + at);
            std::copy_n(std::initializer_list<std::uint8_t>{1, 2, 3, 4}.begin(), 4, table.begin() + at + 10);
        }
        return table;
    };
    // Every entry used, each with a card of its own, none with a PIN of digits.
    const Bytes none_decodes = [] {
        Bytes table(USER_TABLE_SIZE, ERASED_BYTE);
        for (std::size_t i = 0; i < USER_ENTRY_COUNT; ++i) {
            // Runs from 1 to 255, so no UID is zeros alone and none repeats, and those checks
            // cannot trip before the one meant here. The last value equals the erased byte; the
            // 0x41 in its PIN still makes that entry a used one.
            table[i * ENTRY_SIZE] = static_cast<std::uint8_t>(i + 1);
            table[i * ENTRY_SIZE + 10] = 0x41;
        }
        return table;
    }();
    Bytes random_settings(SETTINGS_SIZE);
    // Fixed arithmetic instead of random numbers, so that the expected text with byte 0x0000 =
    // 0x9E holds on every run.
    for (std::size_t i = 0; i < SETTINGS_SIZE; ++i) random_settings[i] = static_cast<std::uint8_t>(0x9E + 37 * i);
    struct Case {
        std::string name;
        Bytes content;
        core::FileKind kind;
        std::string error;  // empty: accepted
    };
    // An error names one place. Zeros pass as settings, so the image of zeros is refused at entry
    // 1, byte 0x0010; in a users file that entry is at 0x0000. Four equal cards are refused at the
    // fourth, 3 * 16 = 0x0030. A PIN of six 0xFF passes, but four of them after two digits are
    // refused at byte 0x000C. PIN digits are the values 0-9, so the character '2' = 0x32 is
    // refused.
    const std::vector<Case> cases = {
        {"a backup", image, core::FileKind::Image, ""},
        {"a settings file", settings, core::FileKind::Settings, ""},
        {"a users file", users, core::FileKind::Users, ""},
        {"an erased handle's memory", Bytes(CONFIG_AREA_SIZE, ERASED_BYTE), core::FileKind::Image, ""},
        {"an empty user table", Bytes(USER_TABLE_SIZE, ERASED_BYTE), core::FileKind::Users, ""},
        {"a card in three entries", card_in(3), core::FileKind::Users, ""},
        {"an erased administrator PIN", with(settings, 10, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), core::FileKind::Settings,
         ""},
        {"a journal CSV", csv_bytes, core::FileKind::Image,
         "not a memory image of the handle: byte 0x0000 = 0x54 is no code of Режим работы"},
        {"a reader format outside its list", with(settings, 2, {3}), core::FileKind::Settings,
         "not a settings file of the handle: byte 0x0002 = 0x03 is no code of Формат считывателя"},
        {"16 random bytes", random_settings, core::FileKind::Settings,
         "not a settings file of the handle: byte 0x0000 = 0x9E is no code of Режим работы"},
        {"a PIN of characters", with(settings, 11, {'2'}), core::FileKind::Settings,
         "not a settings file of the handle: byte 0x000B = 0x32 is no digit of the administrator PIN (six digits, or "
         "all six erased)"},
        {"a PIN erased in part", with(settings, 12, {0xFF, 0xFF, 0xFF, 0xFF}), core::FileKind::Settings,
         "not a settings file of the handle: byte 0x000C = 0xFF is no digit of the administrator PIN (six digits, or "
         "all six erased)"},
        {"a users file of zeros", Bytes(USER_TABLE_SIZE, 0x00), core::FileKind::Users,
         "not a users file of the handle: entry 1 (byte 0x0000) holds the card UID 00000000000000000000, zeros alone"},
        {"a memory image of zeros", Bytes(CONFIG_AREA_SIZE, 0x00), core::FileKind::Image,
         "not a memory image of the handle: entry 1 (byte 0x0010) holds the card UID 00000000000000000000, zeros "
         "alone"},
        {"a one-byte card of zero", with(users, 5 * ENTRY_SIZE, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
         core::FileKind::Users, "not a users file of the handle: entry 6 (byte 0x0050) holds the card UID 00, zeros alone"},
        {"a card in four entries", card_in(4), core::FileKind::Users,
         "not a users file of the handle: entry 4 (byte 0x0030) holds the card UID 04a1b2, which entries 1-3 hold "
         "already; at most 3 entries hold one card"},
        {"users none of which decodes", none_decodes, core::FileKind::Users,
         "not a users file of the handle: none of its 255 used user entries decodes (card UID, then PIN digits 0-9)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = core::check_file_content(c.content, c.kind);
        if (c.error.empty()) {
            // The text after << is built when the check fails, so error() is asked for just when
            // there is one.
            EXPECT_TRUE(checked) << core::content_problem_text(checked.error(), core::Language::English);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(core::content_problem_text(checked.error(), core::Language::English), c.error);
        }
    }
    // The window tells the same place in Russian, as a sentence of its own.
    EXPECT_EQ(core::content_problem_text(core::check_file_content(card_in(4), core::FileKind::Users).error(), core::Language::Russian),
              "Запись 4 (байт 0x0030): карта 04a1b2 уже есть в записях 1-3; одну карту хранят не более 3 записей");
    EXPECT_EQ(core::content_problem_text(core::check_file_content(random_settings, core::FileKind::Settings).error(), core::Language::Russian),
              "Байт 0x0000 = 0x9E не является кодом настройки «Режим работы»");
    // 32771 is 3 bytes more than the largest image. The sizes of the three kinds do not overlap,
    // so file_kind can choose by size, and the content is checked afterwards for the kind chosen.
    EXPECT_EQ(core::file_kind(32771).error(),
              "neither a memory image (4096 to 32768 bytes), a users file (4080 bytes) nor a settings file (16 bytes): "
              "it holds 32771 bytes");
}

TEST(FileContent, AFileReplacesItsOwnRegionOfWhatTheHandleHolds) {
    const Bytes settings{0, 3, 2, 1, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0};
    // One card in all 255 entries would be refused by check_file_content, yet apply_file takes it:
    // it copies without judging, so the content has to be checked before.
    const Bytes users(USER_TABLE_SIZE, 0x11);
    Bytes image(5000, 0x22);
    const Bytes s = core::apply_file(fixed(HELD), settings, core::FileKind::Settings);
    // All 16 bytes are taken over, bytes 8 and 9 too, although plan_write does not send those two.
    EXPECT_TRUE(std::equal(settings.begin(), settings.end(), s.begin()));
    EXPECT_TRUE(std::equal(HELD.begin() + 16, HELD.end(), s.begin() + 16));
    const Bytes u = apply_file(fixed(HELD), users, core::FileKind::Users);
    EXPECT_TRUE(std::equal(HELD.begin(), HELD.begin() + 16, u.begin()));
    EXPECT_TRUE(std::equal(users.begin(), users.end(), u.begin() + 16));
    // The first CONFIG_AREA_SIZE of the 5000 bytes are kept and the rest is dropped, so the result
    // has the length that fixed() needs.
    EXPECT_EQ(apply_file(fixed(HELD), image, core::FileKind::Image), Bytes(CONFIG_AREA_SIZE, 0x22));
}

TEST(PartialWrite, SaysWhatTheHandleAnsweredOrWhatTheReadBackFound) {
    // Access mode, the administrator PIN, entries 2, 3 (block 0), 6 (block 1)
    // and 201 (block 50) change.
    Bytes wanted = HELD;
    wanted[3] = 3;
    std::fill_n(wanted.begin() + 10, 6, 9);
    for (std::size_t i : {1u, 2u, 5u, 200u}) set_entry(wanted, i, {0x0C, static_cast<std::uint8_t>(i), 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 7, 7});
    // Blocks here are 64 bytes of the area as read back, not the 48-byte steps of the user writes.
    // Index 200 lies at 16 + 200 * 16 = 3216, and 3216 / 64 gives block 50.
    const auto block = [](const Bytes& area, std::size_t b) { return Bytes(area.begin() + b * 64, area.begin() + b * 64 + 64); };
    // Block 0 new but entry 3 half written, block 1 old, block 50 not read.
    Bytes mixed_block = block(wanted, 0);
    // The first byte of entry 3 goes back from 0x0C to 0x04 while its PIN stays new, so the entry
    // matches neither image.
    mixed_block[user_entry_offset(2)] = HELD[user_entry_offset(2)];
    // From block number to the bytes read. A block left out is unknown, not old: without block 50,
    // entry 201 is told as not read back.
    const std::map<std::size_t, Bytes> mixed{{0, mixed_block}, {1, block(HELD, 1)}};
    const std::map<std::size_t, Bytes> all_old{{0, block(HELD, 0)}, {1, block(HELD, 1)}, {50, block(HELD, 50)}};

    const LinkFailure x = link_failure(FailureCause::Other, "x");
    struct Case {
        std::string name;
        // As the cases fill it: the failure, writes sent, writes planned, writes answered, whether
        // the handle leaves writes unanswered, and the blocks read back. {x, 52, 85, 51} means 51
        // answers of 85 with write 52 open. With 3 sent and 3 answered the remark on an unanswered
        // write falls away, and with none sent nothing was written.
        WriteFailure failure;
        core::Language language;
        std::string text;
    };
    // Blocks read back outweigh the counts: in {x, 3, 3, 3, false, all_old} all three writes were
    // answered, yet the text says that none of the changes took. Without such blocks the text has
    // just the answers to go by and says what may have reached the handle.
    const std::vector<Case> cases = {
        {"nothing sent", {x, 0, 85}, core::Language::English, "nothing was written to the handle; backup: /b/k.kp2"},
        {"nothing sent", {x, 0, 85}, core::Language::Russian, "В ручку ничего не записано. Резервная копия: /b/k.kp2"},
        {"answered 51, the 52nd not", {x, 52, 85, 51}, core::Language::English,
         "the handle answered 51 of 85 writes, so it holds part of the new configuration (write 52 went unanswered "
         "and may or may not have reached it); write again, or restore the backup /b/k.kp2"},
        {"answered 51, the 52nd not", {x, 52, 85, 51}, core::Language::Russian,
         "Ручка ответила на 51 из 85 записей и хранит часть новой конфигурации (запись 52 осталась без ответа: могла "
         "дойти до ручки, могла и нет); запишите ещё раз или восстановите резервную копию /b/k.kp2"},
        {"stopped after 3 answered", {x, 3, 6, 3}, core::Language::English,
         "the handle answered 3 of 6 writes, so it holds part of the new configuration; write again, or restore the "
         "backup /b/k.kp2"},
        {"the first write unanswered", {x, 1, 5, 0}, core::Language::English,
         "the handle answered none of the 5 writes (write 1 went unanswered and may or may not have reached it); "
         "write again, or restore the backup /b/k.kp2"},
        {"a handle that does not answer writes", {x, 63, 87, 0, true}, core::Language::English,
         "the handle did not answer the writes: up to 63 of 87 reached it, so it may hold part of the new "
         "configuration; write again, or restore the backup /b/k.kp2"},
        {"a handle that does not answer writes", {x, 63, 87, 0, true}, core::Language::Russian,
         "Ручка не отвечала на записи: до неё дошло не больше 63 из 87, она может хранить часть новой конфигурации; "
         "запишите ещё раз или восстановите резервную копию /b/k.kp2"},
        {"read back: nothing took", {x, 3, 3, 3, false, all_old}, core::Language::English,
         "read back, the handle still holds its old configuration: none of the changes took (Режим доступа, the "
         "administrator PIN, entries 2-3, 6, 201); write again. Backup: /b/k.kp2"},
        {"read back: part took", {x, 3, 3, 3, false, mixed}, core::Language::English,
         "read back from the handle: new: Режим доступа, the administrator PIN, entry 2; still old: entry 6; neither "
         "old nor new: entry 3; not read back: entry 201. It holds part of the new configuration. Write again, or "
         "restore the backup /b/k.kp2"},
        {"read back: part took", {x, 3, 3, 3, false, mixed}, core::Language::Russian,
         "По чтению из ручки: новое — Режим доступа, PIN администратора, запись 2; прежнее — запись 6; ни прежнее, ни "
         "новое — запись 3; не прочитано — запись 201. Ручка хранит часть новой конфигурации. Запишите ещё раз или "
         "восстановите резервную копию /b/k.kp2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // HELD and `wanted` supply the old and the new value of each change. What is equal in
        // both, such as entry 1, is not mentioned.
        EXPECT_EQ(core::partial_write_text(core::PartialWrite{c.failure, HELD, wanted}, "/b/k.kp2", c.language), c.text);
    }
}

}  // namespace
}  // namespace kp2::test
