// Memory transfer and the clock, through real pseudo-terminals to simulated
// handles.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "device/commands.hpp"
#include "device/transfer.hpp"
#include "sim_fixture.hpp"

namespace kp2::test {
namespace {

// A handle memory with settings, a few users and `records` journal records
// (record r holds the byte 0x10 + r, never a whole erased record).
MemoryImage handle_memory(std::size_t records = 0) {
    // Whatever is not filled in below stays erased, so the journal ends right after its last
    // record.
    MemoryImage memory(MEMORY_SIZE, ERASED_BYTE);
    const Bytes settings{1, 1, 0, 3, 0, 0, 0, 0, 0xA8, 0xA9, 1, 2, 3, 4, 5, 6};
    std::copy(settings.begin(), settings.end(), memory.begin());
    // User 0 is the first entry, right behind the 16 bytes of settings. In each entry bytes 10 to
    // 15 are the PIN; only four of them are set here and the last two stay erased.
    for (std::size_t user : {0u, 7u, 254u}) {
        auto* entry = memory.data() + user_entry_offset(user);
        entry[0] = 0x04;
        entry[1] = static_cast<std::uint8_t>(user);
        entry[10] = 9;
        entry[11] = 8;
        entry[12] = 7;
        entry[13] = 6;
    }
    // The remainder keeps the fill byte between 0x10 and 0xEF, so even a full journal has no
    // record that looks erased: record 223 holds 0xEF and record 224 starts again at 0x10.
    for (std::size_t r = 0; r < records; ++r) {
        std::fill_n(memory.begin() + static_cast<std::ptrdiff_t>(JOURNAL_OFFSET + r * ENTRY_SIZE), ENTRY_SIZE,
                    static_cast<std::uint8_t>(0x10 + r % 0xE0));
    }
    return memory;
}

// A handle memory in which no two blocks of the configuration area are
// alike, so a block taken for another shows; three journal records, then an
// erased record and an erased block.
MemoryImage patterned_memory() {
    MemoryImage memory(MEMORY_SIZE, ERASED_BYTE);
    // From one block to the next the pattern shifts by 64 * 7 + 1 = 449, which is 193 in a byte.
    // As 193 is odd, the 64 blocks start with 64 different bytes: block 0 with 0x00, block 1 with
    // 0xC1.
    for (std::size_t i = 0; i < JOURNAL_OFFSET; ++i) memory[i] = static_cast<std::uint8_t>((i * 7 + (i >> 6)) & 0xFF);
    // 48 bytes from 0x20 to 0x4F, which is three of the four records in the block at 0x1000. A
    // full read of this memory is therefore expected to end at 4096 + 48 = 4144.
    for (std::size_t i = 0; i < 3 * ENTRY_SIZE; ++i) memory[JOURNAL_OFFSET + i] = static_cast<std::uint8_t>(0x20 + i);
    return memory;
}

// When the handle heard each command.
class CommandTimes {
public:
    // The returned function notes the time of the call and ignores the command's bytes, so entry i
    // of times() belongs to entry i of the handle's command list. The lock lets it run on another
    // thread than the one asking for the times.
    std::function<void(const Bytes&)> recorder() {
        return [this](const Bytes&) {
            std::lock_guard lock(mutex_);
            times_.push_back(std::chrono::steady_clock::now());
        };
    }
    // Returns a copy made under the lock, so a test can walk the list while commands still come
    // in.
    std::vector<std::chrono::steady_clock::time_point> times() {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

// The wire form of a read of one 64-byte block: opcode, address with the high byte first, length
// 0x40. Block 0x0FC0 becomes OP_READ, 0F, C0, 40.
Bytes read_command(std::uint16_t address) {
    return {OP_READ, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xFF), 0x40};
}

// The first `length` bytes as an image of their own. The length must not exceed the memory's size,
// as nothing here checks it.
MemoryImage prefix(const MemoryImage& memory, std::size_t length) {
    return MemoryImage(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(length));
}

class TransferTest : public SimLinkTest {
protected:
    // Connects a handle that holds this memory and otherwise has the default options: no faults
    // are set on it.
    sim::HandleSim& connect_memory(MemoryImage memory) {
        sim::SimOptions options;
        options.memory = std::move(memory);
        return connect(std::move(options));
    }
};

TEST_F(TransferTest, EmptyJournalReadsTheConfigurationAreaAndTheEndMarker) {
    const auto memory = handle_memory(0);
    auto& handle = connect_memory(memory);
    std::vector<std::size_t> progress;
    // The total is the whole memory even though the read stops early: nobody knows where the
    // journal ends until the erased block has been read.
    auto image = read_memory(link, [&](std::size_t done, std::size_t total) {
        EXPECT_EQ(total, MEMORY_SIZE);
        progress.push_back(done);
    });
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(*image, prefix(memory, JOURNAL_OFFSET));
    // One read per block (a busy machine may hold a reply past the deadline
    // and so cause a retry, which is not what is looked at here).
    auto commands = handle.commands();
    // std::unique drops only neighbours that are equal. A retry sends the same command again right
    // away, so this folds retries but would keep a block that was read again later.
    commands.erase(std::unique(commands.begin(), commands.end()), commands.end());
    // The 64 blocks of the configuration area and the erased one at 0x1000 that tells the journal
    // is empty.
    EXPECT_EQ(commands.size(), 65u) << retry_lines();
    EXPECT_EQ(commands.back(), (Bytes{0x03, 0x10, 0x00, 0x40}));
    // The erased block is asked for and dumped, but not reported as progress, hence one fewer than
    // the commands.
    EXPECT_EQ(progress.size(), 64u);
    EXPECT_EQ(progress.back(), JOURNAL_OFFSET);

    auto lines = dump_lines();
    ASSERT_EQ(lines.size(), 65u);  // one dump line per block, the end marker's included
    // A "len:" line belongs to a read that ran to the end of the memory, as the full journal below
    // shows; a read ended by an erased block has none.
    EXPECT_EQ(count_lines_starting(lines, "len:"), 0u);
    EXPECT_EQ(lines[64].substr(0, 12), "1000: [FF, F");
}

TEST_F(TransferTest, BlockDumpsMaskEveryPinOfTheConfigurationArea) {
    auto memory = handle_memory(2);
    connect_memory(memory);
    ASSERT_TRUE(read_memory(link));
    auto lines = dump_lines();
    ASSERT_GE(lines.size(), 65u);
    // Bytes are dumped in hex without leading zeros. Offsets 10 to 15 of each 16 bytes are masked,
    // also for users 1 and 2, whose entries are erased, so a PIN that is not set looks the same as
    // one that is.
    EXPECT_EQ(lines[0],
              "0000: [1, 1, 0, 3, 0, 0, 0, 0, A8, A9, **, **, **, **, **, **, "
              "4, 0, FF, FF, FF, FF, FF, FF, FF, FF, **, **, **, **, **, **, "
              "FF, FF, FF, FF, FF, FF, FF, FF, FF, FF, **, **, **, **, **, **, "
              "FF, FF, FF, FF, FF, FF, FF, FF, FF, FF, **, **, **, **, **, **]");
    // Journal records are not PINs of the configuration.
    EXPECT_EQ(lines[64].substr(0, 24), "1000: [10, 10, 10, 10, 1");
    // The same offsets in a journal record must stay readable, so the mask has to depend on the
    // address and not only on the place within 16 bytes.
    EXPECT_EQ(lines[64].find("**"), std::string::npos);
}

TEST_F(TransferTest, JournalEndingInsideABlockIsTrimmedToItsLastRecord) {
    // Three records at 0x1000, an erased fourth, then an erased block.
    const auto memory = handle_memory(3);
    connect_memory(memory);
    auto image = read_memory(link);
    ASSERT_TRUE(image) << image.error();
    // 4096 + 3 * 16 = 4144: the erased fourth record of the block is cut although it was read with
    // the others.
    EXPECT_EQ(*image, prefix(memory, 4144));
}

TEST_F(TransferTest, ErasedRecordsOfTheLastBlockAreRemovedWherever) {
    auto memory = handle_memory(8);  // blocks 0x1000 and 0x1040 in use
    // Erases journal records 4 and 6, which leaves 5 and 7 in the second journal block, filled
    // with 0x15 and 0x17.
    for (std::size_t r : {4u, 6u}) {  // records 1 and 3 of the block at 0x1040
        std::fill_n(memory.begin() + static_cast<std::ptrdiff_t>(JOURNAL_OFFSET + r * ENTRY_SIZE), ENTRY_SIZE,
                    ERASED_BYTE);
    }
    // The memory up to and including record r, so record(3) is the configuration area and the
    // whole first journal block.
    const auto record = [&](std::size_t r) { return prefix(memory, JOURNAL_OFFSET + (r + 1) * ENTRY_SIZE); };
    connect_memory(memory);
    auto image = read_memory(link);
    ASSERT_TRUE(image) << image.error();
    // Eight records less the two erased ones. Record 4 lies before used ones, so cutting from the
    // end alone would not give this size.
    ASSERT_EQ(image->size(), JOURNAL_OFFSET + 6 * ENTRY_SIZE);
    EXPECT_EQ(prefix(*image, JOURNAL_OFFSET + 4 * ENTRY_SIZE), record(3));
    // Records 5 and 7 have moved together: 16 bytes of 0x15 followed directly by 16 bytes of 0x17.
    Bytes expected_tail(16, 0x15);
    expected_tail.resize(32, 0x17);
    EXPECT_EQ(Bytes(image->end() - 32, image->end()), expected_tail);
}

TEST_F(TransferTest, TrimKeepsShortImagesAndEarlierErasedRecords) {
    // 48 bytes of journal, less than one 64-byte block. Its last record is erased, yet an image
    // without a whole last block has to come back unchanged.
    MemoryImage short_image(4144, 0x20);
    std::fill(short_image.end() - 16, short_image.end(), ERASED_BYTE);
    auto kept = short_image;
    trim_journal_tail(kept);
    EXPECT_EQ(kept, short_image);

    // Two whole journal blocks with one erased record in each. Only the last block is trimmed, so
    // the size drops by 16 to 4096 + 112 and not by 32.
    MemoryImage image(4096 + 128, 0x30);
    std::fill_n(image.begin() + 4096, 16, ERASED_BYTE);        // first block: stays
    std::fill_n(image.begin() + 4096 + 64 + 48, 16, ERASED_BYTE);  // last record of the last block
    trim_journal_tail(image);
    ASSERT_EQ(image.size(), 4096u + 112);
    // The erased record of the first block is still in its place; removing it would have moved a
    // 0x30 here.
    EXPECT_EQ(image[4096], ERASED_BYTE);
    EXPECT_EQ(image.back(), 0x30);
}

TEST_F(TransferTest, FullJournalReadsAllOfTheMemory) {
    // 1792 records of 16 bytes are 28672, and with the 4096 of the configuration area they fill
    // all 32768 bytes. No erased block is left to end the read, so it has to stop at the end of
    // the memory.
    const auto memory = handle_memory(1792);
    connect_memory(memory);
    auto image = read_memory(link);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(*image, memory);
    auto lines = log_lines();
    ASSERT_GE(lines.size(), 2u);
    // Looked for from the end of the log, because the number of lines before it changes with the
    // retries of a busy machine.
    EXPECT_EQ(lines[lines.size() - 2], "len:32768");
    EXPECT_EQ(lines.back(), "1");
}

TEST_F(TransferTest, ShortBlockIsRetriedUntilWholeItsLastAttemptAtTheOldPace) {
    const auto memory = handle_memory(0);
    sim::SimOptions options;
    options.memory = memory;
    // The block at 0x0040 comes 60 bytes long twice and whole on its third attempt. The last
    // configuration block stays silent once, which covers a retry after no bytes at all.
    options.faults.short_reads.push_back({.address = 0x0040, .attempts = 2, .length = 60});
    options.faults.short_reads.push_back({.address = 0x0FC0, .attempts = 1, .length = 0});
    auto arrivals = std::make_shared<CommandTimes>();
    options.on_command = arrivals->recorder();
    connect(options);
    auto image = read_memory(link);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(*image, prefix(memory, JOURNAL_OFFSET));
    auto lines = log_lines();
    EXPECT_EQ(count_lines_starting(lines, "Retrying 0040: prev got 60 bytes"), 2u);
    EXPECT_EQ(count_lines_starting(lines, "Retrying 0FC0: prev got 0 bytes"), 1u);

    // The attempt that came whole was given the old pause before its reply
    // was taken: the next block was asked no sooner. (That the blocks after
    // it go at the handle's own pace again is timed by the transfer bench.)
    const auto times = arrivals->times();
    // 65 blocks and the three retries set up above; a busy machine may add more.
    ASSERT_GE(times.size(), 65u + 3u);
    // Commands 1 to 3 are the three attempts at 0x0040 and command 4 is the first for 0x0080, so
    // this gap holds the third attempt's wait. It relies on no extra retry among these first
    // commands.
    EXPECT_GE(times[4] - times[3], std::chrono::milliseconds(REPLY_WAIT_MS));
}

TEST_F(TransferTest, NoiseRightAfterAReplyIsNeverPartOfABlock) {
    auto memory = patterned_memory();
    sim::SimOptions options;
    options.memory = memory;
    // 16 stray bytes follow the first reply with no delay. 0xEE also occurs in the pattern, so the
    // noise is told by comparing the whole image and not by looking for that byte.
    options.faults.noise.push_back({.command = 0, .delay_ms = 0, .bytes = Bytes(16, 0xEE)});
    connect(options);
    auto image = read_memory(link);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(*image, prefix(memory, 4144));
    // The noise is seen behind the first block, or before the second block's
    // reply (when it came too late for the first), or dropped before the
    // second command: whichever block got it with its reply is read again.
    for (const auto& line : log_lines()) {
        // The count starts at column 24, behind "Retrying 0000: prev got ". Lines with 64 bytes or
        // fewer are passed over as ordinary late or short replies; a whole block with the noise
        // behind it would be 64 + 16 = 80.
        if (line.rfind("Retrying", 0) != 0 || std::stoul(line.substr(24)) <= 64) continue;
        EXPECT_TRUE(line.rfind("Retrying 0000: prev got ", 0) == 0 || line.rfind("Retrying 0040: prev got ", 0) == 0)
            << line;
    }
}

TEST_F(TransferTest, BlockThatNeverComesWholeFailsTheRead) {
    struct Case {
        std::size_t length;
        FailureCause cause;
        std::string detail;
    };
    // The two ways to fail for good: some bytes came but never a whole block, or nothing came at
    // all. The first names the block and its length, the second counts as a handle that does not
    // answer.
    for (const Case& c : {Case{60, FailureCause::Other, "block 0x0000 stayed 60 bytes long"},
                          Case{0, FailureCause::NotAnswering, "peepee poopoo"}}) {
        SCOPED_TRACE(c.length);
        sim::SimOptions options;
        options.memory = handle_memory(0);
        // Six attempts are all the link makes for a block. With five the last attempt would come
        // whole and the read would succeed.
        options.faults.short_reads.push_back({.address = 0x0000, .attempts = 6, .length = c.length});
        // Each round starts another simulator and moves the link to it. connect() also clears the
        // log, so the second round's retries are counted from zero.
        auto& handle = connect(options);
        auto image = read_memory(link);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().cause, c.cause);
        EXPECT_EQ(image.error().detail, c.detail);
        EXPECT_EQ(image.error().port, handle.port_path());
        EXPECT_EQ(handle.commands().size(), 6u);
        // Six commands but five lines, since a retry line is written before each attempt except
        // the first.
        EXPECT_EQ(count_lines_starting(log_lines(), "Retrying 0000: prev got " + std::to_string(c.length)), 5u);
    }
}

TEST_F(TransferTest, ReadFailsWithoutAnswer) {
    // No port at all, and a handle outside programming mode, look the same.
    auto no_port = read_memory(link);
    // The fixture's port list starts out empty and nothing has been connected yet, so the link has
    // no line. The retries are still made and logged.
    ASSERT_FALSE(no_port);
    EXPECT_EQ(no_port.error().cause, FailureCause::NotAnswering);
    EXPECT_EQ(no_port.error().detail, "peepee poopoo");
    EXPECT_EQ(count_lines_starting(log_lines(), "Retrying 0000: prev got 0 bytes"), 5u);

    sim::SimOptions options;
    options.programming_mode = false;
    connect(options);
    auto not_programming = read_memory(link);
    // Here the port opens but the handle keeps silent, and the caller must get the same cause and
    // text as with no port.
    ASSERT_FALSE(not_programming);
    EXPECT_EQ(not_programming.error().cause, FailureCause::NotAnswering);
    EXPECT_EQ(not_programming.error().detail, "peepee poopoo");
}

TEST_F(TransferTest, LineVanishingMidReadFailsTheRead) {
    sim::SimOptions options;
    options.memory = handle_memory(0);
    // Falls early among the 64 blocks of the configuration area, so the read cannot have finished
    // before the line goes.
    options.faults.vanish_after = 10;
    connect(options);
    auto image = read_memory(link);
    ASSERT_FALSE(image);
    // A line that is gone must not be reported as a handle that does not answer, even though no
    // reply comes in either case.
    EXPECT_EQ(image.error().cause, FailureCause::LineLost) << image.error();
}

// Every case is a handle of its own on a line of its own; the slow ones
// take seconds, so the cases run side by side.
TEST(ReadTiming, ExactBelowTheDeadlineAndACleanFailurePastIt) {
    struct Case {
        std::string name;
        int latency_ms;
        int jitter_ms;
        // Delays for single commands: the command, its delay in milliseconds and how many times it
        // is held back. With a count of 1 the retry of the same block is answered in time.
        std::vector<sim::SimFaults::LateCommand> late;
        bool fails;
    };
    // A read's deadline is REPLY_DEADLINE_MS and the time its bytes take on the line, so the
    // margin has to be larger than that second part for the reply to be really late.
    const int past = REPLY_DEADLINE_MS + 150;
    // The delays run from none up to close to the deadline, with a random one among them. In the
    // two cases held past the deadline once, the late reply can meet a retry or a later block, and
    // the image must still be exact.
    const std::vector<Case> cases = {
        {"0 ms", 0, 0, {}, false},
        {"10 ms", 10, 0, {}, false},
        {"30 ms", 30, 0, {}, false},
        {"35 ms", 35, 0, {}, false},
        {"40 ms", 40, 0, {}, false},
        {"44 ms", 44, 0, {}, false},
        {"46 ms", 46, 0, {}, false},
        {"60 ms", 60, 0, {}, false},
        {"100 ms", 100, 0, {}, false},
        {"200 ms", 200, 0, {}, false},
        {"0-80 ms at random", 0, 80, {}, false},
        {"0080 70 ms late, then 00C0 40 ms late", 1, 0,
         {{read_command(0x0080), 70, 1}, {read_command(0x00C0), 40, 1}}, false},
        {"0080 late past the deadline once", 1, 0, {{read_command(0x0080), past, 1}}, false},
        {"0080 late past twice the deadline once", 1, 0, {{read_command(0x0080), 2 * REPLY_DEADLINE_MS + 100, 1}},
         false},
        {"past the deadline", past, 0, {}, true},
    };
    // Since no two configuration blocks are alike, a late reply to 0x0080 that was stored as
    // 0x00C0 would make the image differ.
    const MemoryImage memory = patterned_memory();

    struct Outcome {
        std::optional<MemoryImage> image;
        LinkFailure failure;
    };
    std::vector<std::future<Outcome>> runs;
    for (const Case& c : cases) {
        // The case is copied into the run, while the memory is shared and only read. It is
        // declared before `runs`, and a future from std::async waits in its destructor, so the
        // memory outlives the runs even if an assertion ends the test early.
        runs.push_back(std::async(std::launch::async, [&memory, c]() -> Outcome {
            sim::SimOptions options;
            options.memory = memory;
            options.latency_ms = c.latency_ms;
            options.jitter_ms = c.jitter_ms;
            // A fixed seed gives the random delays the same sequence in every run of the test.
            options.seed = 7;
            options.faults.late_commands = c.late;
            auto handle = sim::HandleSim::start(options);
            // Failures travel back in the outcome, because a fatal assertion cannot be used in a
            // function that returns a value.
            if (!handle) return {std::nullopt, link_failure(FailureCause::Other, "simulator: " + handle.error())};
            std::ostringstream log;
            HandleLink link(log);
            if (auto opened = set_port(link, handle.value()->port_path()); !opened) return {std::nullopt, opened.error()};
            auto image = read_memory(link);
            if (!image) return {std::nullopt, image.error()};
            return {std::move(image.value()), {}};
        }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Waits for this case if it is still running. Results are judged in the order of the list,
        // whichever run ended first.
        Outcome outcome = runs[i].get();
        if (cases[i].fails) {
            EXPECT_FALSE(outcome.image);
            // Nothing came in time; on a very busy machine the link may
            // have seen the start of a late reply in its last attempt.
            const LinkFailure& f = outcome.failure;
            EXPECT_TRUE((f.cause == FailureCause::NotAnswering && f.detail == READ_EMPTY_BLOCK_ERROR) ||
                        (f.cause == FailureCause::Other && f.detail.rfind("block 0x0000 stayed ", 0) == 0))
                << f;
        } else {
            ASSERT_TRUE(outcome.image) << outcome.failure;
            EXPECT_EQ(*outcome.image, prefix(memory, 4144));
        }
    }
}

// --- write -------------------------------------------------------------------

TEST(UploadWrites, CoverTheConfigurationAreaButSettingsBytesEightAndNine) {
    // Neighbouring bytes differ by 7, so data taken from a shifted offset does not match.
    Bytes config(CONFIG_AREA_SIZE);
    for (std::size_t i = 0; i < config.size(); ++i) config[i] = static_cast<std::uint8_t>(i * 7);
    auto writes = upload_writes(std::span<const std::uint8_t, CONFIG_AREA_SIZE>(config.data(), CONFIG_AREA_SIZE));
    // Two writes for the settings and 85 user blocks of 48 bytes: (4096 - 16) / 48 = 85.
    ASSERT_EQ(writes.size(), 87u);
    // The settings are split around bytes 8 and 9: eight bytes from 0x0000, then six from 0x000A,
    // which are the PIN.
    EXPECT_EQ(writes[0], (MemoryWrite{0x0000, Bytes(config.begin(), config.begin() + 8)}));
    EXPECT_EQ(writes[1], (MemoryWrite{0x000A, Bytes(config.begin() + 10, config.begin() + 16)}));
    std::vector<bool> covered(CONFIG_AREA_SIZE, false);
    for (const auto& w : writes) {
        for (std::size_t i = 0; i < w.data.size(); ++i) {
            EXPECT_EQ(w.data[i], config[w.address + i]);
            // Checked before the byte is marked, so two writes that overlap show up here and not
            // just as covered.
            EXPECT_FALSE(covered[w.address + i]);
            covered[w.address + i] = true;
        }
    }
    EXPECT_EQ(writes[2].address, 0x0010);
    // The last block starts at 0x0010 + 84 * 48 = 0x0FD0 and its 48 bytes end exactly where the
    // journal begins.
    EXPECT_EQ(writes.back().address, 0x0FD0);
    for (std::size_t i = 0; i < CONFIG_AREA_SIZE; ++i) EXPECT_EQ(covered[i], i != 8 && i != 9) << i;
}

TEST_F(TransferTest, WriteSendsThePresenceCheckThenTheWriteListExactly) {
    auto before = handle_memory(5);
    auto& handle = connect_memory(before);
    Bytes config(CONFIG_AREA_SIZE, ERASED_BYTE);
    // Bytes 8 and 9 are 0x88 and 0x99 while the handle holds 0xA8 and 0xA9, so sending them by
    // mistake would change its memory.
    const Bytes settings{0, 2, 1, 3, 4, 5, 6, 7, 0x88, 0x99, 0, 0, 0, 0, 0, 1};
    std::copy(settings.begin(), settings.end(), config.begin());
    // Byte 16 is the first of user 0's entry and must show in the log; byte 26 is the first of the
    // same user's PIN and must not.
    config[16] = 0xAB;
    config[26] = 5;

    std::size_t last_progress = 0;
    auto written = write_memory(link, config, [&](std::size_t done, std::size_t total) {
        EXPECT_EQ(total, UPLOAD_EXCHANGES);
        last_progress = done;
    });
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(last_progress, UPLOAD_EXCHANGES);

    // The writes, then the configuration area read back block by block (a
    // block may be read twice: on a busy machine the answer to the last
    // write can come late enough to run into the first read).
    auto commands = handle.commands();
    // One presence check and 87 writes come first, which is where the 88 is from; the reads behind
    // them may be more than 64 when some are retried.
    ASSERT_GE(commands.size(), 88u + 64u);
    std::vector<Bytes> reads(commands.begin() + 88, commands.end());
    reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
    ASSERT_EQ(reads.size(), 64u);
    for (std::size_t b = 0; b < 64; ++b) EXPECT_EQ(reads[b], read_command(static_cast<std::uint16_t>(b * 64))) << b;
    // The check reads the first 16 bytes. Its length of 0x10 tells it apart from the read of block
    // 0, which asks for 0x40.
    EXPECT_EQ(commands[0], (Bytes{0x03, 0x00, 0x00, 0x10}));
    const auto writes = upload_writes(std::span<const std::uint8_t, CONFIG_AREA_SIZE>(config.data(), CONFIG_AREA_SIZE));
    for (std::size_t i = 0; i < writes.size(); ++i) {
        // A write is its opcode, the address with the high byte first, the number of data bytes
        // and the data. The list starts at commands[1], behind the presence check.
        Bytes expected{0x02, static_cast<std::uint8_t>(writes[i].address >> 8),
                       static_cast<std::uint8_t>(writes[i].address & 0xFF),
                       static_cast<std::uint8_t>(writes[i].data.size())};
        expected.insert(expected.end(), writes[i].data.begin(), writes[i].data.end());
        EXPECT_EQ(commands[i + 1], expected) << i;
    }

    // The handle now holds the configuration, but its bytes 8 and 9 and the journal.
    auto after = handle.memory();
    auto expected = before;
    std::copy(config.begin(), config.end(), expected.begin());
    expected[8] = before[8];
    expected[9] = before[9];
    EXPECT_EQ(after, expected);

    auto lines = log_lines();
    std::erase_if(lines, [](const std::string& line) { return line.rfind("Retrying", 0) == 0; });
    // One line for each of the 85 user blocks. The two writes of the settings are not logged.
    ASSERT_EQ(lines.size(), 85u);
    EXPECT_EQ(lines[0].substr(0, 28), "  10: [AB, FF, FF, FF, FF, F");
    // Seven characters of "  10: [" and ten bytes of four characters each put the PIN at column
    // 47. This holds because the ten bytes before it all take two digits.
    EXPECT_EQ(lines[0].substr(47, 22), "**, **, **, **, **, **");
    EXPECT_EQ(lines[1].substr(0, 6), "  40: ");
    EXPECT_EQ(lines[84].substr(0, 6), " FD0: ");
    // The 5 is both the PIN digit at byte 26 and a byte of the settings, so this fails if either
    // gets into the log.
    EXPECT_EQ(log.str().find(", 5,"), std::string::npos);
}

TEST_F(TransferTest, WriteWithoutAnswerSendsNothingButThePresenceCheck) {
    auto no_port = write_memory(link, Bytes(CONFIG_AREA_SIZE, 0));
    // Without a port the text is the write's own, not the one a read gives, while the cause is the
    // same.
    ASSERT_FALSE(no_port);
    EXPECT_EQ(no_port.error().cause, FailureCause::NotAnswering);
    EXPECT_EQ(no_port.error().detail, "oh no eror hlep");

    sim::SimOptions options;
    options.programming_mode = false;
    auto& handle = connect(options);
    auto written = write_memory(link, Bytes(CONFIG_AREA_SIZE, 0));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().cause, FailureCause::NotAnswering);
    EXPECT_EQ(written.error().detail, "oh no eror hlep");
    EXPECT_EQ(written.error().port, handle.port_path());
    // The presence check is sent once and not retried, unlike the blocks of a read.
    EXPECT_EQ(handle.commands().size(), 1u);
    // The simulator starts with an erased memory when none is given, so this means that no byte
    // was stored.
    EXPECT_EQ(handle.memory(), MemoryImage(MEMORY_SIZE, ERASED_BYTE));
}

TEST_F(TransferTest, WriteRefusesAnythingButAWholeConfigurationArea) {
    auto& handle = connect();
    // Nothing, one byte short and one byte too many. The size is judged before the line is used,
    // so not even the presence check goes out.
    for (std::size_t size : {0u, 4095u, 4097u}) {
        EXPECT_FALSE(write_memory(link, Bytes(size, 0))) << size;
    }
    EXPECT_TRUE(handle.commands().empty());
}

TEST_F(TransferTest, WriteStopsAtTheFirstLinkError) {
    sim::SimOptions options;
    // Four commands are the presence check and the writes at 0x0000, 0x000A and 0x0010.
    options.faults.vanish_after = 4;
    auto& handle = connect(options);
    auto written = write_memory(link, Bytes(CONFIG_AREA_SIZE, 0x00));
    ASSERT_FALSE(written);
    // The write fails where the answer stopped coming (or where the line
    // failed under it); asked why, the link finds the line gone.
    EXPECT_EQ(diagnose_failure(link, written.error()).cause, FailureCause::LineLost) << written.error();
    // The next write may still reach a busy simulator before the line goes;
    // none after it.
    EXPECT_GE(handle.commands().size(), 4u);
    // The fifth command would be the write at 0x0040. More than that would mean the link went on
    // after an error.
    EXPECT_LE(handle.commands().size(), 5u);
    auto memory = handle.memory();
    EXPECT_EQ(memory[0x10], 0x00);  // written before the line went
    // 0x0070 would be the sixth command, so it must be untouched. 0x0040 is not checked because
    // that write may or may not have arrived.
    EXPECT_EQ(memory[0x70], ERASED_BYTE);
}

// A configuration that differs from an erased handle in every byte.
Bytes new_configuration() {
    Bytes config(CONFIG_AREA_SIZE);
    // Values run from 0 to 250 and so are never 0xFF. A dropped write therefore always leaves a
    // difference that the read-back can find.
    for (std::size_t i = 0; i < config.size(); ++i) config[i] = static_cast<std::uint8_t>(i % 251);
    return config;
}

TEST(CheckedWrite, RepairsADroppedWriteAndRefusesWhatDoesNotTake) {
    struct Case {
        std::string name;
        sim::SimFaults faults;
        // Empty when no write is repeated. A write that is dropped every time is also sent just
        // twice: it is repeated once and then given up.
        std::optional<std::uint16_t> rewritten;  // the write sent twice
        // How it fails, if it does: the cause, and the address or the detail.
        std::optional<FailureCause> cause;
        // Set only where a write did not take. A lost read of the read-back leaves it empty and is
        // told by its detail.
        std::optional<std::size_t> address;
        std::string detail;
    };
    auto drop = [](sim::SimFaults::DroppedWrite d) {
        sim::SimFaults f;
        f.dropped_writes.push_back(d);
        return f;
    };
    sim::SimFaults lost_read;  // the read-back of the last block never comes
    // Covers all six attempts at the last block. The writes have been taken by then, yet the
    // upload must fail because it could not be checked.
    lost_read.short_reads.push_back({.address = 0x0FC0, .attempts = 6, .length = 0});
    const std::vector<Case> cases = {
        {"takes every write", {}, std::nullopt, {}, {}, ""},
        {"drops one write once", drop({.address = 0x0040, .times = 1}), 0x0040, {}, {}, ""},
        {"drops one write always", drop({.address = 0x0040, .always = true}), 0x0040,
         FailureCause::WriteNotConfirmed, 0x0040, ""},
        {"drops the PIN of the settings always", drop({.address = 0x000A, .always = true}), 0x000A,
         FailureCause::WriteNotConfirmed, 0x000A, ""},
        {"loses a read of the read-back", lost_read, std::nullopt, FailureCause::NotAnswering, {},
         READ_EMPTY_BLOCK_ERROR},
    };
    const Bytes config = new_configuration();
    struct Outcome {
        LinkStatus written;
        MemoryImage held;
        std::vector<Bytes> commands;
        std::string log;
        std::size_t last_done = 0;
    };
    std::vector<std::future<Outcome>> runs;
    for (const Case& c : cases) {
        runs.push_back(std::async(std::launch::async, [&config, c]() -> Outcome {
            sim::SimOptions options;
            options.faults = c.faults;
            auto handle = sim::HandleSim::start(options);
            if (!handle) return {unexpected(link_failure(FailureCause::Other, "simulator: " + handle.error())), {}, {}, "", 0};
            std::ostringstream log;
            HandleLink link(log);
            if (auto opened = set_port(link, handle.value()->port_path()); !opened) return {opened, {}, {}, "", 0};
            std::size_t last_done = 0;
            // Runs within write_memory, so a plain local is enough to keep the last value. The
            // total must stay the same and not be passed even when a write is repeated.
            auto written = write_memory(link, config, [&](std::size_t done, std::size_t total) {
                EXPECT_EQ(total, UPLOAD_EXCHANGES);
                EXPECT_LE(done, total);
                last_done = done;
            });
            // Memory and command list are copied out here, before the simulator goes away with the
            // end of the run.
            return {written, handle.value()->memory(), handle.value()->commands(), log.str(), last_done};
        }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        Outcome outcome = runs[i].get();
        std::size_t writes = 0;
        std::size_t rewrites = 0;
        for (const auto& command : outcome.commands) {
            if (command[0] != OP_WRITE) continue;
            ++writes;
            // Comparing the low byte is enough because the repeated writes of the cases, 0x0040
            // and 0x000A, lie below 0x0100; the high byte is required to be zero.
            rewrites += c.rewritten && command[1] == 0 && command[2] == *c.rewritten;
        }
        EXPECT_EQ(writes, c.rewritten ? 88u : 87u) << "only the write that did not take is sent again";
        if (c.rewritten) {
            EXPECT_EQ(rewrites, 2u);
        }
        if (!c.cause) {
            ASSERT_TRUE(outcome.written) << outcome.written.error();
            EXPECT_EQ(outcome.last_done, UPLOAD_EXCHANGES);
            Bytes expected = config;
            // Bytes 8 and 9 are not part of the write list, so they stay as the erased handle had
            // them, whatever the configuration says.
            expected[8] = expected[9] = ERASED_BYTE;
            EXPECT_EQ(prefix(outcome.held, CONFIG_AREA_SIZE), expected);
        } else {
            ASSERT_FALSE(outcome.written);
            EXPECT_EQ(outcome.written.error().cause, *c.cause) << outcome.written.error();
            EXPECT_EQ(outcome.written.error().address, c.address);
            EXPECT_EQ(outcome.written.error().detail, c.detail);
        }
        // False for an empty `rewritten`, so it covers the two cases that repeat the block at
        // 0x0040. The settings case is left out because settings writes have no log line.
        if (c.rewritten == 0x0040) {
            // The rewrite is logged like every block write.
            std::istringstream lines(outcome.log);
            std::size_t logged = 0;
            for (std::string line; std::getline(lines, line);) logged += line.rfind("  40: [", 0) == 0;
            EXPECT_EQ(logged, 2u);
        }
    }
}

// --- configuration area and checked writes of a plan --------------------------

TEST_F(TransferTest, ConfigurationAreaReadTakesTheFirstSixtyFourBlocksAlone) {
    // The memory has journal records, so a read that went on past the configuration area would
    // bring them in and send a 65th command.
    const auto memory = patterned_memory();
    auto& handle = connect_memory(memory);
    std::size_t last_done = 0;
    auto area = read_config_area(link, [&](std::size_t done, std::size_t total) {
        EXPECT_EQ(total, READBACK_EXCHANGES);
        last_done = done;
    });
    ASSERT_TRUE(area) << area.error();
    EXPECT_EQ(*area, prefix(memory, CONFIG_AREA_SIZE));
    EXPECT_EQ(last_done, READBACK_EXCHANGES);
    auto commands = handle.commands();
    commands.erase(std::unique(commands.begin(), commands.end()), commands.end());
    ASSERT_EQ(commands.size(), 64u) << retry_lines();
    for (std::size_t b = 0; b < 64; ++b) EXPECT_EQ(commands[b], read_command(static_cast<std::uint16_t>(b * 64)));

    // Outside programming mode it fails like a full read.
    handle.set_programming_mode(false);
    auto refused = read_config_area(link);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().cause, FailureCause::NotAnswering);
    EXPECT_EQ(refused.error().detail, READ_EMPTY_BLOCK_ERROR);
}

// The writes of `config` at these addresses, in the list's order.
std::vector<MemoryWrite> writes_at(const Bytes& config, std::initializer_list<std::uint16_t> addresses) {
    std::vector<MemoryWrite> chosen;
    for (const MemoryWrite& w : upload_writes(std::span<const std::uint8_t, CONFIG_AREA_SIZE>(config.data(), CONFIG_AREA_SIZE))) {
        if (std::find(addresses.begin(), addresses.end(), w.address) != addresses.end()) chosen.push_back(w);
    }
    return chosen;
}

// `memory` with the writes applied.
MemoryImage with_writes(MemoryImage memory, std::span<const MemoryWrite> writes) {
    // Works on its own copy. Writes are applied in order, so where two overlap the later one
    // counts.
    for (const MemoryWrite& w : writes) std::copy(w.data.begin(), w.data.end(), memory.begin() + w.address);
    return memory;
}

TEST(CheckedWrite, SendsOnlyThePlannedWritesAndReadsBackTheBlocksTheyTouch) {
    const MemoryImage before = handle_memory(2);
    Bytes config = prefix(before, CONFIG_AREA_SIZE);
    // Flipping one bit makes each byte differ from what the handle holds, erased ones included:
    // 0xFF becomes 0xFE. A write that did not take can then not pass for one that did.
    for (std::size_t i = 0; i < CONFIG_AREA_SIZE; ++i) config[i] ^= 0x01;  // every write differs
    // No write covers these two bytes, so the wanted configuration takes them from the handle.
    config[8] = before[8];
    config[9] = before[9];
    struct Case {
        std::string name;
        std::vector<std::uint16_t> addresses;
        // Numbers of 64-byte read blocks, not of user blocks. The 48 bytes from 0x0070 end at
        // 0x009F and cross 0x0080, so that one write needs blocks 1 and 2.
        std::vector<std::size_t> blocks;  // read back, in order
        sim::SimFaults faults;
        std::size_t rewrites = 0;
        std::optional<std::size_t> not_confirmed_at;  // the write fails, not confirmed at this address
    };
    sim::SimFaults drop_once, drop_always;
    // The same write is dropped once or every time. In the first case the repeat takes; in the
    // second the single repeat fails too and the write ends as not confirmed.
    drop_once.dropped_writes.push_back({.address = 0x0070, .times = 1});
    drop_always.dropped_writes.push_back({.address = 0x0070, .always = true});
    const std::vector<Case> cases = {
        {"nothing planned", {}, {}, {}, 0, {}},
        {"the settings", {0x0000}, {0}, {}, 0, {}},
        {"the administrator PIN", {0x000A}, {0}, {}, 0, {}},
        {"a user block inside one read block", {0x0040}, {1}, {}, 0, {}},
        {"a user block across two read blocks", {0x0070}, {1, 2}, {}, 0, {}},
        {"the last user block", {0x0FD0}, {63}, {}, 0, {}},
        {"two writes, one block shared", {0x0010, 0x0040}, {0, 1}, {}, 0, {}},
        {"a dropped write is sent once more", {0x0070}, {1, 2}, drop_once, 1, {}},
        {"a write that never takes", {0x0070}, {1, 2}, drop_always, 1, 0x0070},
    };
    struct Outcome {
        WriteOutcome written;
        MemoryImage held;
        std::vector<Bytes> commands;
        std::size_t last_done = 0, total = 0;
    };
    std::vector<std::future<Outcome>> runs;
    for (const Case& c : cases) {
        runs.push_back(std::async(std::launch::async, [&, c]() -> Outcome {
            sim::SimOptions options;
            options.memory = before;
            options.faults = c.faults;
            auto handle = sim::HandleSim::start(options);
            if (!handle)
                return {unexpected(WriteFailure{link_failure(FailureCause::Other, "simulator: " + handle.error()), 0, 0}),
                        {}, {}};
            std::ostringstream log;
            HandleLink link(log);
            if (auto opened = set_port(link, handle.value()->port_path()); !opened)
                return {unexpected(WriteFailure{opened.error(), 0, 0}), {}, {}};
            std::vector<MemoryWrite> writes;
            // Looked up one address at a time, which keeps the order of the case; a single call
            // with all of them would return the order of the upload list.
            for (auto a : c.addresses) {
                auto w = writes_at(config, {a});
                writes.insert(writes.end(), w.begin(), w.end());
            }
            Outcome o;
            o.written = write_checked(link, std::span<const std::uint8_t, CONFIG_AREA_SIZE>(config.data(), CONFIG_AREA_SIZE),
                                      writes, [&](std::size_t done, std::size_t total) {
                                          o.last_done = done;
                                          o.total = total;
                                      });
            o.held = handle.value()->memory();
            o.commands = handle.value()->commands();
            return o;
        }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        Outcome o = runs[i].get();
        std::vector<MemoryWrite> planned;
        for (auto a : c.addresses) {
            auto w = writes_at(config, {a});
            planned.insert(planned.end(), w.begin(), w.end());
        }
        // Holds for the empty plan as well: the presence check goes out even when there is nothing
        // to write.
        ASSERT_FALSE(o.commands.empty());
        EXPECT_EQ(o.commands[0], (Bytes{0x03, 0x00, 0x00, 0x10})) << "the presence check first";
        // The planned writes in order, then the read-back of their blocks.
        ASSERT_GE(o.commands.size(), 1 + planned.size());
        for (std::size_t w = 0; w < planned.size(); ++w) {
            EXPECT_EQ(o.commands[1 + w], write_command(OP_WRITE, planned[w].address, planned[w].data)) << w;
        }
        std::vector<Bytes> reads;
        std::size_t writes_sent = 0;
        for (const auto& command : o.commands) {
            if (command[0] == OP_WRITE) ++writes_sent;
            // The length 0x40 leaves out the presence check, and equal neighbours are folded as
            // retries. A case with a repeated write should touch two blocks: its reads come as 1,
            // 2, 1, 2, while a lone block's second read would be folded into its first.
            if (command[0] == OP_READ && command[3] == 0x40 && (reads.empty() || reads.back() != command))
                reads.push_back(command);
        }
        // Counts the repeated write too, so a plan of one write with one repeat puts two on the
        // line.
        EXPECT_EQ(writes_sent, planned.size() + c.rewrites);
        std::vector<Bytes> expected_reads;
        for (std::size_t b : c.blocks) expected_reads.push_back(read_command(static_cast<std::uint16_t>(b * 64)));
        if (c.rewrites) {
            // The blocks of the rewritten write are read again.
            for (std::size_t b : c.blocks) expected_reads.push_back(read_command(static_cast<std::uint16_t>(b * 64)));
        }
        EXPECT_EQ(reads, expected_reads);
        if (!c.not_confirmed_at) {
            ASSERT_TRUE(o.written) << o.written.error().error;
            EXPECT_EQ(o.held, with_writes(before, planned)) << "exactly the planned bytes changed";
            EXPECT_EQ(o.last_done, o.total);
            // The presence check, the writes and the blocks read back: 1 + 1 + 2 = 4 for 0x0070.
            // The total is the same when the write had to be repeated, so the repeat and its reads
            // do not count as progress.
            EXPECT_EQ(o.total, 1 + planned.size() + c.blocks.size());
        } else {
            ASSERT_FALSE(o.written);
            EXPECT_EQ(o.written.error().error.cause, FailureCause::WriteNotConfirmed) << o.written.error().error;
            EXPECT_EQ(o.written.error().error.address, c.not_confirmed_at);
            // The repeated write is not counted again: one planned and one sent, although two went
            // over the line.
            EXPECT_EQ(o.written.error().sent, planned.size());
            EXPECT_EQ(o.written.error().planned, planned.size());
        }
    }
}

TEST_F(TransferTest, CheckedWriteStoppedPartWayLeavesTheOldMemoryWithAPrefixOfTheWrites) {
    const MemoryImage before = handle_memory(2);
    auto& handle = connect_memory(before);
    Bytes config = prefix(before, CONFIG_AREA_SIZE);
    // From byte 16 on, so the settings keep the handle's values and only user blocks are planned.
    for (std::size_t i = 16; i < CONFIG_AREA_SIZE; ++i) config[i] = static_cast<std::uint8_t>(i % 10);
    const auto writes = writes_at(config, {0x0010, 0x0040, 0x0070, 0x00A0, 0x00D0, 0x0100});
    std::stop_source stop;
    auto written = write_checked(
        link, std::span<const std::uint8_t, CONFIG_AREA_SIZE>(config.data(), CONFIG_AREA_SIZE), writes,
        [&](std::size_t done, std::size_t) {
            // The presence check is step 1, so step 4 is the third write. The stop is asked for
            // inside the callback, and the next write must then not leave.
            if (done == 1 + 3) stop.request_stop();  // after the third write
        },
        stop.get_token());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().error.cause, FailureCause::Stopped);
    EXPECT_EQ(written.error().sent, 3u);
    EXPECT_EQ(written.error().planned, 6u);
    // A busy machine may let the handle store the last write after the host
    // moved on; it never stores a fourth.
    const MemoryImage expected = with_writes(before, std::span(writes).first(3));
    EXPECT_TRUE(eventually([&] { return handle.memory() == expected; }));
    // The check and three writes. There is no read-back after a stop, so the failure reports what
    // was sent and not what was confirmed.
    EXPECT_EQ(handle.commands().size(), 1u + 3u);
}

// --- writes on a slow line -----------------------------------------------------

struct SlowLine {
    const char* name;
    int latency_ms;
    int jitter_ms;
};

// Lets the test framework show the case by its name instead of as raw bytes.
void PrintTo(const SlowLine& line, std::ostream* out) { *out << line.name; }

class SlowLineUpload : public TransferTest, public ::testing::WithParamInterface<SlowLine> {};

// A handle that answers late (a network serial server, a radio link): an
// upload of every block (the plan read, the 87 writes of the list, the
// read-back) sends each write once, only after the handle answered the one
// before, and the handle ends up holding exactly what was planned.
TEST_P(SlowLineUpload, WritesThePlanOnceEachAfterTheLastWasAnswered) {
    const SlowLine line = GetParam();
    const MemoryImage before = handle_memory(2);
    sim::SimOptions options;
    options.memory = before;
    options.latency_ms = line.latency_ms;
    options.jitter_ms = line.jitter_ms;
    options.seed = 11;
    auto arrivals = std::make_shared<CommandTimes>();
    options.on_command = arrivals->recorder();
    auto& handle = connect(options);

    auto held = read_config_area(link);
    ASSERT_TRUE(held) << held.error();
    // The plan starts from what the handle holds, so a slow line must already have given an exact
    // read before anything is written.
    ASSERT_EQ(*held, prefix(before, CONFIG_AREA_SIZE));
    // As the values differ from what is held, a write that was lost would show both in the
    // read-back and in the final comparison.
    Bytes config = new_configuration();  // every write of the list differs from the handle
    const auto area = std::span<const std::uint8_t, CONFIG_AREA_SIZE>(config.data(), CONFIG_AREA_SIZE);
    const auto writes = upload_writes(area);
    auto written = write_checked(link, area, writes);
    ASSERT_TRUE(written) << written.error().error << "\n" << retry_lines();

    // The wire: reads, the presence check, the write list exactly once and in
    // order, then the read-back's reads (a read may be retried, a write never).
    const auto commands = handle.commands();
    const auto presence = std::find(commands.begin(), commands.end(), Bytes{0x03, 0x00, 0x00, 0x10});
    ASSERT_NE(presence, commands.end());
    // The plan's reads come first, and the read of block 0 has length 0x40, so the first command
    // of length 0x10 is the presence check and the writes start behind it.
    const std::size_t first_write = static_cast<std::size_t>(presence - commands.begin()) + 1;
    ASSERT_GE(commands.size(), first_write + writes.size() + READBACK_EXCHANGES);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(commands[first_write + i], write_command(OP_WRITE, writes[i].address, writes[i].data)) << i;
    }
    std::size_t write_count = 0;
    for (const auto& command : commands) write_count += command[0] == OP_WRITE;
    // With the exact list checked above, an equal count leaves no room for a repeat later, among
    // the reads.
    EXPECT_EQ(write_count, writes.size()) << "no write is sent twice";
    std::vector<Bytes> read_back(commands.begin() + static_cast<std::ptrdiff_t>(first_write + writes.size()),
                                 commands.end());
    read_back.erase(std::unique(read_back.begin(), read_back.end()), read_back.end());
    ASSERT_EQ(read_back.size(), READBACK_EXCHANGES);
    for (std::size_t b = 0; b < READBACK_EXCHANGES; ++b)
        EXPECT_EQ(read_back[b], read_command(static_cast<std::uint16_t>(b * 64))) << b;

    // Each write reached the handle no sooner than its latency after the
    // one before: the link waited for the answer.
    const auto times = arrivals->times();
    // Times and commands are used side by side by index below, so both lists must have an entry
    // for every command.
    ASSERT_EQ(times.size(), commands.size());
    // Starts at the second write, because each gap is taken between two writes. The fixed latency
    // is the lower bound; jitter only adds to it, so a line of 150 to 210 ms must show at least
    // 150.
    for (std::size_t i = first_write + 1; i < first_write + writes.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(line.latency_ms)) << i;
    }
    EXPECT_EQ(link.write_answers(OP_WRITE).answers, WriteAnswers::Answered);

    // The handle holds the configuration, but its bytes 8 and 9, and its journal.
    MemoryImage expected = before;
    std::copy(config.begin(), config.end(), expected.begin());
    expected[8] = before[8];
    expected[9] = before[9];
    EXPECT_EQ(handle.memory(), expected);
}

// The delays are the fixed latency and the jitter that is added, so 30 and 20 make "30to50ms". The
// names end up in the test names, where only letters, digits and underscores are allowed.
INSTANTIATE_TEST_SUITE_P(Latencies, SlowLineUpload,
                         ::testing::Values(SlowLine{"30ms", 30, 0}, SlowLine{"60ms", 60, 0},
                                           SlowLine{"150ms", 150, 0}, SlowLine{"240ms", 240, 0},
                                           SlowLine{"30to50ms", 30, 20}, SlowLine{"150to210ms", 150, 60}),
                         [](const ::testing::TestParamInfo<SlowLine>& info) { return std::string(info.param.name); });

// A handle that stops answering part-way: the write fails where it stopped,
// and the count of answered writes is what the handle took.
TEST(SlowLineFailure, CountsWhatTheHandleAnsweredAndWhatTheReadBackFound) {
    const MemoryImage before = handle_memory(2);
    const Bytes config = new_configuration();
    // A view of `config` with its size fixed in the type. The runs below share it, so the
    // configuration has to stay alive and unchanged until they end.
    const auto area = std::span<const std::uint8_t, CONFIG_AREA_SIZE>(config.data(), CONFIG_AREA_SIZE);
    const auto all = upload_writes(area);
    struct Case {
        std::string name;
        int latency_ms;
        bool answers_writes;
        // The check counts as one, so 1 + 21 means that 21 writes are taken and the 22nd gets no
        // answer.
        std::optional<std::size_t> dead_after;  // commands counted from the presence check
        std::vector<sim::SimFaults::DroppedWrite> dropped;
        // Taking only the start of the list keeps a case short. The first four writes are 0x0000,
        // 0x000A, 0x0010 and 0x0040, which touch the read blocks 0 and 1.
        std::size_t writes;  // of the list, from its start
        // Expected:
        bool succeeds;
        // A write counts as sent once it left. On a handle that dies after 21 writes, the 22nd was
        // sent but not answered, which gives 22 and 21. A case that succeeds does not look at
        // these.
        std::size_t sent, answered;
        bool unanswered_writes;
        std::vector<std::size_t> read_back;  // blocks
    };
    // The cases differ in what silence means. From a handle that answers writes it ends the upload
    // at once; from one that never does, the writes go on and only the read-back tells, so all 6
    // are sent though just 3 were taken.
    const std::vector<Case> cases = {
        {"dies after 21 writes at 150 ms", 150, true, 1 + 21, {}, 87, false, 22, 21, false, {}},
        {"dies after 21 writes at 60 ms", 60, true, 1 + 21, {}, 87, false, 22, 21, false, {}},
        {"never answers writes, takes them all", 60, false, std::nullopt, {}, 6, true, 0, 0, false, {}},
        {"never answers writes, dies after 3", 60, false, 1 + 3, {}, 6, false, 6, 0, true, {}},
        {"drops the only write at 150 ms", 150, true, std::nullopt, {{.address = 0x0040, .always = true}}, 4, false,
         4, 4, false, {0, 1}},
    };
    struct Outcome {
        WriteOutcome written;
        MemoryImage held;
        std::vector<Bytes> commands;
        WriteAnswerHabit habit;
    };
    std::vector<std::future<Outcome>> runs;
    for (const Case& c : cases) {
        runs.push_back(std::async(std::launch::async, [&, c]() -> Outcome {
            sim::SimOptions options;
            options.memory = before;
            options.latency_ms = c.latency_ms;
            options.answers_writes = c.answers_writes;
            options.faults.dropped_writes = c.dropped;
            auto handle = sim::HandleSim::start(options);
            if (!handle) return {unexpected(WriteFailure{link_failure(FailureCause::Other, "simulator: " + handle.error())}), {}, {}, {}};
            std::ostringstream log;
            HandleLink link(log);
            if (auto opened = set_port(link, handle.value()->port_path()); !opened)
                return {unexpected(WriteFailure{opened.error()}), {}, {}, {}};
            // Starts from the faults already set, so that the dropped writes are kept when the new
            // set replaces the old one.
            sim::SimFaults faults = options.faults;  // counted from here
            faults.dead_after = c.dead_after;
            handle.value()->set_faults(faults);
            Outcome o;
            o.written = write_checked(link, area, std::span(all).first(c.writes));
            o.held = handle.value()->memory();
            o.commands = handle.value()->commands();
            // Asked while the link is still open: what it learned about this handle's answers to
            // writes is part of the result.
            o.habit = link.write_answers(OP_WRITE);
            return o;
        }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        Outcome o = runs[i].get();
        const auto planned = std::span(all).first(c.writes);
        if (c.succeeds) {
            ASSERT_TRUE(o.written) << o.written.error().error;
            // The upload succeeded without a single answer, because the read-back confirmed the
            // writes. The link has to have noticed the silence and not treated it as a failure.
            EXPECT_EQ(o.habit.answers, WriteAnswers::Unanswered);
            EXPECT_EQ(prefix(o.held, CONFIG_AREA_SIZE), prefix(with_writes(before, planned), CONFIG_AREA_SIZE));
            continue;
        }
        ASSERT_FALSE(o.written);
        const WriteFailure& failure = o.written.error();
        EXPECT_EQ(failure.sent, c.sent);
        EXPECT_EQ(failure.answered, c.answered);
        EXPECT_EQ(failure.planned, c.writes);
        EXPECT_EQ(failure.unanswered_writes, c.unanswered_writes);
        std::vector<std::size_t> blocks;
        // Each entry is a block number with the bytes read from it, so it is compared with 64
        // bytes of the handle's memory at b * 64.
        for (const auto& [b, bytes] : failure.read_back) {
            blocks.push_back(b);
            EXPECT_EQ(bytes, Bytes(o.held.begin() + static_cast<std::ptrdiff_t>(b * 64),
                                   o.held.begin() + static_cast<std::ptrdiff_t>(b * 64 + 64)))
                << "block " << b << " as the handle holds it";
        }
        EXPECT_EQ(blocks, c.read_back);
        // What the failure makes certain of the handle's configuration area
        // is what it holds; only a read-back of every block a write that
        // left touched makes it certain.
        const auto held_before = std::span<const std::uint8_t, CONFIG_AREA_SIZE>(before.data(), CONFIG_AREA_SIZE);
        const auto after = config_after_failed_write(held_before, planned, failure);
        // Empty when nothing was read back. A write that was sent but not answered may or may not
        // have been stored, so the count of answers alone does not settle what the handle holds.
        EXPECT_EQ(after.has_value(), !c.read_back.empty());
        if (after) {
            EXPECT_EQ(*after, prefix(o.held, CONFIG_AREA_SIZE));
        }
        if (c.dead_after) {
            // One less for the presence check: 22 - 1 = 21 writes stored, or 4 - 1 = 3 on the
            // handle that never answers.
            EXPECT_EQ(o.held, with_writes(before, planned.first(*c.dead_after - 1)));
        }
        if (c.dead_after && c.answers_writes) {
            // What it answered is what it holds; nothing after the write it
            // left unanswered was sent.
            EXPECT_EQ(failure.error.cause, FailureCause::NotAnswering);
            EXPECT_EQ(failure.error.detail, NO_ANSWER_ERROR);
            // Nothing follows the unanswered write: with 22 sent, the line saw 23 commands, no
            // repeat and no read-back.
            EXPECT_EQ(o.commands.size(), 1 + c.sent);
        }
        if (!c.dropped.empty()) {
            EXPECT_EQ(failure.error.cause, FailureCause::WriteNotConfirmed);
            EXPECT_EQ(failure.error.address, std::optional<std::size_t>(0x0040));
        }
    }
}

// --- clock -------------------------------------------------------------------

TEST_F(TransferTest, SetClockSendsTheClockBytesAndTellsWhetherTheHandleAnswered) {
    auto& handle = connect();
    // A text that cannot be parsed fails the test but still yields clock bytes, as the function
    // has to return something.
    const auto clock = [](const char* text) {
        auto bytes = parse_clock_text(text);
        EXPECT_TRUE(bytes) << text;
        return bytes ? *bytes : ClockBytes{};
    };
    auto answered = set_clock(link, clock("14:05:09 25.08.2025"));
    ASSERT_TRUE(answered);
    // Two levels: the outer result says whether the line worked, the inner value whether the
    // handle answered.
    EXPECT_TRUE(*answered);
    ASSERT_EQ(handle.commands().size(), 1u);
    // Four bytes of header, the last one the length 7, then seconds, minutes, hours, day, a zero,
    // month and the year's last two digits. Each decimal number is written as if it were hex, so
    // 14 hours is 0x14.
    EXPECT_EQ(handle.commands()[0], (Bytes{0x00, 0x00, 0x00, 0x07, 0x09, 0x05, 0x14, 0x25, 0x00, 0x08, 0x25}));
    EXPECT_EQ(handle.clock(), (ClockBytes{0x09, 0x05, 0x14, 0x25, 0x00, 0x08, 0x25}));
    EXPECT_TRUE(log.str().empty());

    // An answer that comes late on a slow line still counts; silence does not.
    sim::SimFaults late;
    // Holds the answer back for 180 ms, which is still soon enough to count.
    late.late_replies.push_back({0, 180});
    handle.set_faults(late);
    answered = set_clock(link, clock("14:05:10 25.08.2025"));
    ASSERT_TRUE(answered);
    EXPECT_TRUE(*answered);
    sim::SimFaults mute;
    mute.silent = true;
    handle.set_faults(mute);
    answered = set_clock(link, clock("14:05:11 25.08.2025"));
    ASSERT_TRUE(answered);
    // Silence is a result and not an error, so the caller can tell "sent but not confirmed" from a
    // broken line.
    EXPECT_FALSE(*answered);
    handle.stop();
    EXPECT_FALSE(set_clock(link, clock("14:05:12 25.08.2025"))) << "a line that is gone is an error";
}

TEST_F(TransferTest, ALineThatIsGoneShowsWithoutAnExchange) {
    auto& handle = connect();
    EXPECT_EQ(link.line_gone(), false);
    // The link finds out without sending anything, which the empty log below confirms.
    handle.stop();
    EXPECT_EQ(link.line_gone(), true);
    EXPECT_TRUE(log.str().empty());
    HandleLink none(log, [] { return PortList{}; });
    // With no port there is no line that could be gone, so the answer is empty and neither true
    // nor false.
    EXPECT_EQ(none.line_gone(), std::nullopt);
}

}  // namespace
}  // namespace kp2::test
