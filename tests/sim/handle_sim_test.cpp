// The simulated handle, driven from the host's end of its pseudo-terminal.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "host_port.hpp"
#include "sim/handle_sim.hpp"

namespace kp2::test {
namespace {

using sim::HandleSim;
using sim::SimFaults;
using sim::SimOptions;

// A command starts with four bytes: code, address high, address low, length. These three carry no
// data after them.
const Bytes PING = {0x01, 0x00, 0x00, 0x00};
const Bytes INFO = {0x11, 0x00, 0x00, 0xFF};
const Bytes GET_TEXT = {0x83, 0x00, 0x00, 0x40};

// The address goes high byte first: 0x1234 with length 16 is sent as 03 12 34 10.
Bytes read_command(std::size_t address, std::uint8_t length) {
    return {0x03, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xFF), length};
}

// The header is a copy, so the caller's bytes stay as they are. The tests also use this to join
// whole commands into one send.
Bytes with_data(Bytes header, const Bytes& data) {
    header.insert(header.end(), data.begin(), data.end());
    return header;
}

// The length byte comes from the data itself and holds at most 255; 256 bytes would announce 0.
Bytes write_command(std::size_t address, const Bytes& data) {
    return with_data({0x02, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xFF),
                      static_cast<std::uint8_t>(data.size())},
                     data);
}

// Bounds are not checked: from + count must not pass the end. Tests that slice a reply assert its
// size first.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// Memory whose every byte tells its address apart from its neighbours'.
MemoryImage patterned_memory() {
    MemoryImage m(MEMORY_SIZE);
    // Neighbours differ by 7, or by 8 where the high byte changes. 7 * 256 is 0 modulo 256, so
    // without i >> 8 each 256-byte page would look alike: 0x0040 holds 0xC0 and 0x0140 holds 0xC1.
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8)) & 0xFF);
    return m;
}

// Commands are recorded as they arrive; give a busy machine time for that.
bool wait_for_commands(const HandleSim& sim, std::size_t count) {
    // The loop ends at count or more, and the comparison after it is exact, so a surplus command
    // seen by then fails as well. The deadline keeps a lost command from hanging the test.
    const auto deadline = SteadyClock::now() + 2s;
    while (sim.commands().size() < count && SteadyClock::now() < deadline) std::this_thread::sleep_for(1ms);
    return sim.commands().size() == count;
}

// Each test calls start() before host(), because both pointers are null until then. The test plays
// the host on one end of the line and looks into the simulator on the other, through the reference
// that start() returns.
class HandleSimTest : public ::testing::Test {
protected:
    // May be called again within one test: the new simulator and a new host port then replace the
    // old pair, and references to the old simulator are dead.
    HandleSim& start(SimOptions options = {}) {
        auto started = HandleSim::start(std::move(options));
        if (!started) {
            // The ASSERT macros work only in functions returning void, and without a simulator
            // there is nothing to refer to. So the failure is recorded and the process ends.
            ADD_FAILURE() << "simulator did not start: " << started.error();
            std::abort();
        }
        sim_ = std::move(started.value());
        // The path is known only once the simulator runs, so the host port is opened second.
        host_ = std::make_unique<HostPort>(sim_->port_path());
        EXPECT_TRUE(host_->is_open()) << sim_->port_path();
        return *sim_;
    }
    HostPort& host() { return *host_; }

    // Members are destroyed in reverse order, so the host closes its end before the simulator
    // goes.
    std::unique_ptr<HandleSim> sim_;
    std::unique_ptr<HostPort> host_;
};

// --- The command set -------------------------------------------------------

TEST_F(HandleSimTest, ReadsAnswerWithTheMemoryAtTheAddressClippedAtTheEnd) {
    SimOptions options;
    options.memory = patterned_memory();
    start(options);
    const MemoryImage m = patterned_memory();
    struct Case {
        std::size_t address;
        std::uint8_t length;
        std::size_t expected;
    };
    // Memory ends at 0x8000, so a read of 64 at 0x7FF0 gets 16 bytes and a read of 2 at 0x7FFF
    // gets 1. The read at 0x0FD0 runs across 0x1000 and must come back whole.
    for (Case c : {Case{0x0000, 64, 64}, Case{0x0FD0, 64, 64}, Case{0x1234, 16, 16}, Case{0x7FF0, 64, 16},
                   Case{0x7FFF, 2, 1}}) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(host().exchange(read_command(c.address, c.length), c.expected), slice(m, c.address, c.expected));
    }
}

TEST_F(HandleSimTest, ShortMemoryGivenAtStartReadsErasedBeyondItsEnd) {
    SimOptions options;
    options.memory = Bytes(100, 0x11);
    auto& sim = start(options);
    // From address 64 on, 100 - 64 = 36 of the given bytes are left, and the other 28 read as
    // erased.
    Bytes expected(36, 0x11);
    expected.resize(64, ERASED_BYTE);
    EXPECT_EQ(host().exchange(read_command(64, 64), 64), expected);
    EXPECT_EQ(sim.memory().size(), MEMORY_SIZE);
}

TEST_F(HandleSimTest, WriteStoresItsDataAndAcks) {
    auto& sim = start();
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes reply = host().exchange(write_command(0x0010, data), 1);
    // Only the length of the acknowledgement is checked here, not its value.
    EXPECT_EQ(reply.size(), 1u);

    // The whole image is compared, so a byte stored anywhere else would show as well.
    MemoryImage expected(MEMORY_SIZE, ERASED_BYTE);
    std::copy(data.begin(), data.end(), expected.begin() + 0x10);
    EXPECT_EQ(sim.memory(), expected);
    EXPECT_EQ(host().exchange(read_command(0x0000, 32), 32), slice(expected, 0, 32));
}

TEST_F(HandleSimTest, WriteAtTheTopOfMemoryStoresOnlyWhatFits) {
    auto& sim = start();
    // 0x8000 - 0x7FFC leaves room for four of the eight bytes. The write is still acknowledged
    // with one byte, as a full one is.
    EXPECT_EQ(host().exchange(write_command(0x7FFC, Bytes(8, 0x42)), 1).size(), 1u);
    const MemoryImage m = sim.memory();
    ASSERT_EQ(m.size(), MEMORY_SIZE);
    EXPECT_EQ(slice(m, 0x7FF8, 8), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x42, 0x42, 0x42, 0x42}));
}

TEST_F(HandleSimTest, CommandWhoseDataArrivesLaterIsOneCommand) {
    auto& sim = start();
    const Bytes command = write_command(0x0100, {9, 8, 7, 6, 5, 4});
    // The header alone, whose length byte promises six more bytes. The simulator has to hold the
    // command open until they come.
    ASSERT_TRUE(host().send(slice(command, 0, 4)));
    EXPECT_TRUE(host().take_for(60ms).empty()) << "answered before the data came";
    const Bytes reply = host().exchange(slice(command, 4, 6), 1);
    EXPECT_EQ(reply.size(), 1u);
    // Header and data are recorded as one entry of ten bytes, although they came in two sends.
    EXPECT_EQ(sim.commands(), std::vector<Bytes>{command});
    EXPECT_EQ(slice(sim.memory(), 0x100, 6), Bytes({9, 8, 7, 6, 5, 4}));
}

TEST_F(HandleSimTest, OutsideProgrammingModeOnlyMemoryCommandsGoUnanswered) {
    SimOptions options;
    options.programming_mode = false;
    options.info_text = "INFO";
    auto& sim = start(options);

    // Zero expected bytes: silence is the right outcome here.
    EXPECT_TRUE(host().exchange(read_command(0, 64), 0).empty());
    EXPECT_TRUE(host().exchange(write_command(0x20, {1, 2, 3}), 0).empty());
    // The write is dropped, not merely left without an answer.
    EXPECT_EQ(sim.memory(), MemoryImage(MEMORY_SIZE, ERASED_BYTE));

    const Bytes ping = host().exchange(PING, 1);
    ASSERT_EQ(ping.size(), 1u);
    EXPECT_NE(ping[0], 0);
    EXPECT_EQ(host().exchange(INFO, 4), Bytes({'I', 'N', 'F', 'O'}));
    // A custom text that was never set reads as 64 erased bytes.
    EXPECT_EQ(host().exchange(GET_TEXT, 64), Bytes(64, ERASED_BYTE));

    sim.set_programming_mode(true);
    // The range covers 0x20, so this also shows that the refused write was not kept and carried
    // out once the mode changed.
    EXPECT_EQ(host().exchange(read_command(0, 64), 64), Bytes(64, ERASED_BYTE));
}

TEST_F(HandleSimTest, ClockIsStoredAndAcked) {
    auto& sim = start();
    EXPECT_FALSE(sim.clock().has_value());
    const Bytes clock = {0x09, 0x05, 0x14, 0x25, 0x00, 0x08, 0x25};
    // Command code 0 with length 7. The seven bytes are kept in the order they were sent, without
    // conversion.
    EXPECT_EQ(host().exchange(with_data({0x00, 0x00, 0x00, 0x07}, clock), 1).size(), 1u);
    const auto stored = sim.clock();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(Bytes(stored->begin(), stored->end()), clock);
}

TEST_F(HandleSimTest, CustomTextIsStoredAndReadBack) {
    SimOptions options;
    options.custom_text = {'o', 'l', 'd'};
    auto& sim = start(options);
    Bytes old_text = {'o', 'l', 'd'};
    // The three characters given at start are filled up with 0xFF to the 64 bytes that GET_TEXT
    // asks for.
    old_text.resize(64, ERASED_BYTE);
    EXPECT_EQ(host().exchange(GET_TEXT, 64), old_text);

    Bytes text(64, ERASED_BYTE);
    for (std::size_t i = 0; i < 10; ++i) text[i] = static_cast<std::uint8_t>('A' + i);
    EXPECT_EQ(host().exchange(with_data({0x82, 0x00, 0x00, 0x40}, text), 1).size(), 1u);
    EXPECT_EQ(sim.custom_text(), text);
    EXPECT_EQ(host().exchange(GET_TEXT, 64), text);
}

TEST_F(HandleSimTest, InfoAnswersWithTheInfoText) {
    SimOptions options;
    options.info_text = "KP-2 v3.14";
    start(options);
    // INFO carries 0xFF as its length, yet the answer is just as long as the text, here ten bytes.
    const Bytes reply = host().exchange(INFO, 10);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "KP-2 v3.14");
}

TEST_F(HandleSimTest, UnknownCommandIsSwallowedAndTheNextOneAnswered) {
    auto& sim = start();
    // The length byte says 5, but no data belongs to an unknown command. If the simulator waited
    // for five bytes, it would swallow the four of the ping behind it and never answer.
    const Bytes unknown = {0x42, 0x00, 0x10, 0x05};
    EXPECT_EQ(host().exchange(with_data(unknown, PING), 1).size(), 1u);
    EXPECT_EQ(sim.commands(), (std::vector<Bytes>{unknown, PING}));
    sim.clear_commands();
    EXPECT_TRUE(sim.commands().empty());
}

TEST_F(HandleSimTest, CommandsSentTogetherAreAnsweredInOrder) {
    SimOptions options;
    options.memory = patterned_memory();
    options.info_text = "ID";
    start(options);
    // Three commands in a single send; the answers of 8, 2 and 4 bytes must follow each other
    // without mixing.
    Bytes batch = with_data(with_data(read_command(0x40, 8), INFO), read_command(0x2000, 4));
    Bytes expected = slice(patterned_memory(), 0x40, 8);
    expected.push_back('I');
    expected.push_back('D');
    const Bytes tail = slice(patterned_memory(), 0x2000, 4);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(host().exchange(batch, expected.size()), expected);
}

// --- Pacing ----------------------------------------------------------------

TEST_F(HandleSimTest, ReplyIsPacedLikeTheLine) {
    SimOptions options;
    options.latency_ms = 5;
    start(options);
    const auto sent = SteadyClock::now();
    ASSERT_TRUE(host().send(read_command(0, 64)));
    const Bytes reply = host().take_until(64);
    const auto took = SteadyClock::now() - sent;
    ASSERT_EQ(reply.size(), 64u);
    // Between the first and the last of 64 bytes lie 63 byte times, and the latency comes before
    // them. Only a lower bound is checked, so a slow machine cannot fail the test.
    const auto least = 5ms + std::chrono::duration_cast<SteadyClock::duration>(
                                 std::chrono::duration<double, std::micro>(63 * options.byte_time_us));
    EXPECT_GE(took, least);
}

// --- Faults ----------------------------------------------------------------

TEST_F(HandleSimTest, ShortReadsAreShortForTheirAttemptsThenWhole) {
    struct Case {
        int attempts;
        std::size_t length;
    };
    // A length of 0 means no answer at all, and 63 is one byte short of whole. Each case starts a
    // fresh simulator, so no attempts carry over.
    for (Case c : {Case{2, 10}, Case{1, 0}, Case{3, 63}}) {
        SCOPED_TRACE(testing::Message() << c.attempts << " x " << c.length);
        SimOptions options;
        options.memory = patterned_memory();
        options.faults.short_reads = {{0x0040, c.attempts, c.length}};
        start(options);
        const MemoryImage m = patterned_memory();

        // Read before the faulty block, which also shows that other addresses do not use up its
        // attempts.
        EXPECT_EQ(host().exchange(read_command(0x0000, 64), 64), slice(m, 0, 64)) << "other blocks are whole";
        for (int i = 0; i < c.attempts; ++i)
            EXPECT_EQ(host().exchange(read_command(0x0040, 64), c.length), slice(m, 0x40, c.length)) << i;
        EXPECT_EQ(host().exchange(read_command(0x0040, 64), 64), slice(m, 0x40, 64));
    }
}

TEST_F(HandleSimTest, LateReplyComesAfterTheHostStoppedListening) {
    SimOptions options;
    // Command 1, counted from 0, is answered 120 ms late.
    options.faults.late_replies = {{1, 120}};
    options.memory = patterned_memory();
    start(options);
    EXPECT_EQ(host().exchange(PING, 1).size(), 1u) << "command 0 is on time";

    const auto sent = SteadyClock::now();
    ASSERT_TRUE(host().send(PING));
    std::this_thread::sleep_for(HostPort::REPLY_WAIT);
    // The next command waits for the late reply and is answered after it.
    ASSERT_TRUE(host().send(read_command(0x0100, 16)));
    // One byte for the late ping and 16 for the read. The time is taken after both, so it must
    // include the whole delay.
    const Bytes got = host().take_until(1 + 16);
    EXPECT_GE(SteadyClock::now() - sent, 120ms);
    ASSERT_EQ(got.size(), 17u);
    EXPECT_EQ(got[0], 0x06) << "the ping's answer first";
    EXPECT_EQ(slice(got, 1, 16), slice(patterned_memory(), 0x100, 16));
}

TEST_F(HandleSimTest, LateCommandIsLateOnlyForItsFirstArrivals) {
    SimOptions options;
    options.memory = patterned_memory();
    // The fault is tied to the bytes of the command, not to its position: 120 ms late, for the
    // first two arrivals.
    options.faults.late_commands = {{read_command(0x0100, 16), 120, 2}};
    start(options);
    const Bytes expected = slice(patterned_memory(), 0x100, 16);
    // The same kind of command with another address does not match and does not use up an arrival.
    EXPECT_EQ(host().exchange(read_command(0x0140, 16), 16).size(), 16u) << "other commands are on time";
    for (int i = 0; i < 2; ++i) {
        const auto sent = SteadyClock::now();
        ASSERT_TRUE(host().send(read_command(0x0100, 16)));
        EXPECT_EQ(host().take_until(16), expected) << i;
        EXPECT_GE(SteadyClock::now() - sent, 120ms) << i;
    }
    // The third time it is on time again: it is there before a late one could be.
    ASSERT_TRUE(host().send(read_command(0x0100, 16)));
    EXPECT_EQ(host().take_until(16, 100ms), expected);
}

TEST_F(HandleSimTest, JitterNeverAnswersBeforeTheLatency) {
    SimOptions options;
    // Jitter may only add to the 10 ms of latency. It varies, so several pings are timed, and only
    // against the lower bound.
    options.latency_ms = 10;
    options.jitter_ms = 20;
    start(options);
    for (int i = 0; i < 5; ++i) {
        const auto sent = SteadyClock::now();
        ASSERT_TRUE(host().send(PING));
        EXPECT_EQ(host().take_until(1).size(), 1u);
        EXPECT_GE(SteadyClock::now() - sent, 10ms) << i;
    }
}

TEST_F(HandleSimTest, DroppedWritesAreAcknowledgedButNotStored) {
    SimOptions options;
    // The first fault drops two writes and then lets them through; the second one never ends.
    options.faults.dropped_writes = {{.address = 0x0040, .times = 2}, {.address = 0x0100, .always = true}};
    auto& sim = start(options);
    const Bytes data(8, 0x42);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(host().exchange(write_command(0x0040, data), 1).size(), 1u);
        // The tries 0 and 1 leave the memory erased, and try 2 is stored.
        EXPECT_EQ(slice(sim.memory(), 0x40, 8), i < 2 ? Bytes(8, ERASED_BYTE) : data) << i;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host().exchange(write_command(0x0100, data), 1).size(), 1u);
    EXPECT_EQ(slice(sim.memory(), 0x100, 8), Bytes(8, ERASED_BYTE));
    // 0x0108 follows directly on the eight bytes dropped at 0x0100, so the fault must not reach
    // past its own write.
    EXPECT_EQ(host().exchange(write_command(0x0108, data), 1).size(), 1u);
    EXPECT_EQ(slice(sim.memory(), 0x108, 8), data) << "other addresses are written";
}

TEST_F(HandleSimTest, NoiseFollowsTheReplyToItsCommand) {
    SimOptions options;
    // After command 1, counted from 0, three stray bytes follow with a delay of 60 ms.
    options.faults.noise = {{1, 60, {0xAA, 0xBB, 0xCC}}};
    start(options);
    EXPECT_EQ(host().exchange(PING, 1).size(), 1u);

    const auto sent = SteadyClock::now();
    ASSERT_TRUE(host().send(PING));
    // One byte of answer and three of noise. Waiting for all four makes the time below include the
    // delay of the noise.
    const Bytes got = host().take_until(4);
    EXPECT_GE(SteadyClock::now() - sent, 60ms);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(slice(got, 1, 3), Bytes({0xAA, 0xBB, 0xCC}));
}

TEST_F(HandleSimTest, SilentHandleAnswersNothingButHearsEverything) {
    SimOptions options;
    options.faults.silent = true;
    auto& sim = start(options);
    const Bytes batch = with_data(with_data(PING, INFO), read_command(0, 64));
    EXPECT_TRUE(host().exchange(batch, 0).empty());
    // No answer tells when the commands have arrived, so their record is polled. Only then does an
    // empty line prove the silence.
    EXPECT_TRUE(wait_for_commands(sim, 3));
    EXPECT_TRUE(host().take().empty());

    // An empty set of faults ends the silence on the running simulator, with no restart.
    sim.set_faults({});
    EXPECT_EQ(host().exchange(PING, 1).size(), 1u);
}

TEST_F(HandleSimTest, HandleThatDoesNotAnswerWritesStillStoresThem) {
    SimOptions options;
    // This silences acknowledgements only: the write and the clock below take effect, and reads
    // get their data.
    options.answers_writes = false;
    auto& sim = start(options);
    const Bytes data(8, 0x42);
    EXPECT_TRUE(host().exchange(write_command(0x0040, data), 0).empty());
    const Bytes clock = {0x09, 0x05, 0x14, 0x25, 0x00, 0x08, 0x25};
    EXPECT_TRUE(host().exchange(with_data({0x00, 0x00, 0x00, 0x07}, clock), 0).empty());
    // The extra wait catches an acknowledgement that is merely late.
    EXPECT_TRUE(host().take_for(60ms).empty());
    EXPECT_EQ(slice(sim.memory(), 0x40, 8), data);
    EXPECT_TRUE(sim.clock().has_value());
    EXPECT_EQ(host().exchange(read_command(0x40, 8), 8), data) << "reads are answered";
}

TEST_F(HandleSimTest, DeadHandleHearsNothingFromItsLastCommandOn) {
    SimOptions options;
    // Two commands are heard and answered. From the third on nothing is answered or stored, while
    // the port stays open, unlike with vanish_after.
    options.faults.dead_after = 2;
    auto& sim = start(options);
    EXPECT_EQ(host().exchange(write_command(0x0040, Bytes(8, 0x42)), 1).size(), 1u);
    EXPECT_EQ(host().exchange(PING, 1).size(), 1u);
    EXPECT_TRUE(host().exchange(write_command(0x0080, Bytes(8, 0x43)), 0).empty());
    EXPECT_TRUE(host().exchange(PING, 0).empty());
    EXPECT_TRUE(host().take_for(60ms).empty());
    EXPECT_FALSE(host().failed()) << "the line stays";
    EXPECT_EQ(slice(sim.memory(), 0x40, 8), Bytes(8, 0x42));
    EXPECT_EQ(slice(sim.memory(), 0x80, 8), Bytes(8, ERASED_BYTE));
}

TEST_F(HandleSimTest, FaultsCountCommandsFromWhenTheyWereSet) {
    auto& sim = start();
    EXPECT_EQ(host().exchange(PING, 1).size(), 1u);
    EXPECT_EQ(host().exchange(PING, 1).size(), 1u);
    SimFaults faults;
    // The next read at address 0 gets no bytes, once. It is command 0 after set_faults and the
    // ping behind it is command 1.
    faults.short_reads = {{0x0000, 1, 0}};
    faults.late_replies = {{1, 100}};
    sim.set_faults(faults);
    EXPECT_TRUE(host().exchange(read_command(0, 16), 0).empty()) << "the short read counts from here";
    const auto sent = SteadyClock::now();
    ASSERT_TRUE(host().send(PING));
    EXPECT_EQ(host().take_until(1).size(), 1u);
    // Counted from the start of the simulator this ping would be command 3 and on time.
    EXPECT_GE(SteadyClock::now() - sent, 100ms) << "command 1 after set_faults is late";
}

// Until the line fails: the host writes pings and reads, as a host would.
bool line_fails(HostPort& host) {
    // Either a failed send or a failed read can be the first sign of the lost line, so both are
    // tried in turn. Reading also takes up the answers while the line still works. A line that
    // lives for 2 s gives false.
    const auto deadline = SteadyClock::now() + 2s;
    while (SteadyClock::now() < deadline) {
        if (!host.send(PING)) return true;
        host.take_for(10ms);
        if (host.failed()) return true;
    }
    return false;
}

TEST_F(HandleSimTest, LineVanishesAfterTheGivenNumberOfAnswers) {
    SimOptions options;
    options.faults.vanish_after = 2;
    auto& sim = start(options);
    EXPECT_EQ(host().exchange(PING, 1).size(), 1u);
    // The default info text is expected to have 15 bytes, so a change to it must be made here too.
    // The line may go only after the last of them.
    EXPECT_EQ(host().exchange(INFO, 15).size(), 15u) << "the last answer arrives whole";
    EXPECT_TRUE(line_fails(host()));
    // The pings that line_fails sends must not add to the record.
    EXPECT_EQ(sim.commands().size(), 2u) << "a vanished handle hears nothing more";
}

TEST_F(HandleSimTest, LineVanishesAtOnceWhenSetToVanishAfterNone) {
    auto& sim = start();
    EXPECT_EQ(host().exchange(PING, 1).size(), 1u);
    SimFaults faults;
    // 0 is a real setting and differs from leaving the field unset: no further answer is given.
    faults.vanish_after = 0;
    sim.set_faults(faults);
    EXPECT_TRUE(line_fails(host()));
}

TEST_F(HandleSimTest, EndlessReplyKeepsComingAtLineSpeedUntilCalledOff) {
    SimOptions options;
    options.memory = patterned_memory();
    options.faults.endless_reply = true;
    auto& sim = start(options);

    const auto sent = SteadyClock::now();
    // The last 64 bytes of memory, so everything after them shows how the stream goes on.
    ASSERT_TRUE(host().send(read_command(0x7FC0, 64)));
    Bytes got = host().take_until(200);
    Bytes later = host().take_until(200);
    const auto elapsed = std::chrono::duration<double, std::micro>(SteadyClock::now() - sent).count();
    got.insert(got.end(), later.begin(), later.end());

    // A normal answer would end after 64 bytes. Asking for 264 also needs data from the second
    // take, so the stream did not stop after the first.
    ASSERT_GE(got.size(), 200u + 64u) << "the stream stopped";
    // The first byte needs no byte time before it, hence the 1: 401 bytes take at least 400 byte
    // times. The clock is read after both takes, so a delay in the test only loosens the bound.
    EXPECT_LE(static_cast<double>(got.size()), elapsed / options.byte_time_us + 1) << "faster than the line";
    const MemoryImage m = patterned_memory();
    EXPECT_EQ(slice(got, 0, 64), slice(m, 0x7FC0, 64));
    EXPECT_EQ(slice(got, 64, 64), slice(m, 0, 64)) << "the stream runs on past the top of memory";

    sim.set_faults({});
    // Drain what is still on its way, then the handle is itself again.
    const auto deadline = SteadyClock::now() + 2s;
    // Empty for 30 ms counts as drained. The deadline ends the loop if the stream never stops, and
    // the ping then shows the failure.
    while (!host().take_for(30ms).empty() && SteadyClock::now() < deadline) {
    }
    EXPECT_EQ(host().exchange(PING, 1).size(), 1u);
}

// --- Life cycle ------------------------------------------------------------

TEST_F(HandleSimTest, StopClosesTheLineAndMayBeRepeated) {
    auto& sim = start();
    EXPECT_EQ(host().exchange(PING, 1).size(), 1u);
    sim.stop();
    EXPECT_TRUE(line_fails(host()));
    // The second call finds the line already closed and must return without harm.
    sim.stop();
}

TEST_F(HandleSimTest, StopEndsAnEndlessReplyInProgress) {
    SimOptions options;
    options.faults.endless_reply = true;
    auto& sim = start(options);
    ASSERT_TRUE(host().send(read_command(0, 64)));
    // A full block has arrived, so the reply is under way when stop() is called. The reply has no
    // end, so stop() must break it off and not wait for it.
    EXPECT_GE(host().take_until(64).size(), 64u);
    sim.stop();
    EXPECT_TRUE(line_fails(host()));
}

TEST_F(HandleSimTest, PortCanBeOpenedAgainAfterTheHostLetItGo) {
    auto& sim = start();
    EXPECT_EQ(host().exchange(PING, 1).size(), 1u);
    // Closes the first host port before the second is opened. From here on host() must not be used
    // in this test.
    host_.reset();
    HostPort again(sim.port_path());
    ASSERT_TRUE(again.is_open());
    EXPECT_EQ(again.exchange(PING, 1).size(), 1u);
}

TEST_F(HandleSimTest, SeveralSimulatorsServeSeparateLines) {
    SimOptions a_options;
    a_options.info_text = "A";
    // Started directly, because the fixture holds one simulator at a time.
    auto a = HandleSim::start(a_options);
    SimOptions b_options;
    b_options.info_text = "B";
    auto b = HandleSim::start(b_options);
    ASSERT_TRUE(a && b);
    ASSERT_NE(a.value()->port_path(), b.value()->port_path());
    HostPort host_a(a.value()->port_path());
    HostPort host_b(b.value()->port_path());
    // B is asked first, so answers handed out in starting order would come out swapped.
    EXPECT_EQ(host_b.exchange(INFO, 1), Bytes{'B'});
    EXPECT_EQ(host_a.exchange(INFO, 1), Bytes{'A'});
}

TEST_F(HandleSimTest, EveryCommandIsReportedAsItArrives) {
    SimOptions options;
    // The fixture's simulator outlives the locals of this test. The callback therefore shares
    // ownership of the list and its mutex, where references to locals would dangle.
    auto seen = std::make_shared<std::vector<Bytes>>();
    auto seen_mutex = std::make_shared<std::mutex>();
    options.on_command = [seen, seen_mutex](const Bytes& c) {
        std::lock_guard<std::mutex> guard(*seen_mutex);
        seen->push_back(c);
    };
    auto& sim = start(options);
    const Bytes write = write_command(0, {1, 2});
    // One byte for the ping and one for the write; once both are in, both commands have been
    // reported.
    EXPECT_EQ(host().exchange(with_data(PING, write), 2).size(), 2u);
    std::lock_guard<std::mutex> guard(*seen_mutex);
    EXPECT_EQ(*seen, (std::vector<Bytes>{PING, write}));
    EXPECT_EQ(sim.commands(), *seen);
}

}  // namespace
}  // namespace kp2::test
