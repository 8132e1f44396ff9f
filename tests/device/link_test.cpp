// The serial layer, the exchange and discovery, through real pseudo-terminals
// to simulated handles.

#include <grp.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "device/commands.hpp"
#include "device/link_failure.hpp"
#include "device/port_scan.hpp"
#include "device/reply_framing.hpp"
#include "device/transfer.hpp"
#include "sim_fixture.hpp"

namespace kp2::test {
namespace {

using namespace std::chrono_literals;

// The derived class adds nothing; it gives these tests their own name. The link, the log, the port
// list and the helpers that start handles come from the fixture.
class LinkTest : public SimLinkTest {};

TEST_F(LinkTest, PortIsExclusiveEvenForASecondOpenOfTheSameProgram) {
    auto& handle = start_sim();
    {
        // The inner block decides when the port is released: `first` closes it at the closing
        // brace, before the last open is tried.
        auto first = SerialPort::open(handle.port_path());
        ASSERT_TRUE(first);
        // The second open comes from the same process, where a lock that only keeps other
        // processes out would let it through.
        EXPECT_FALSE(SerialPort::open(handle.port_path()));
    }
    // Released, it opens again.
    EXPECT_TRUE(SerialPort::open(handle.port_path()));
}

TEST_F(LinkTest, SetPortOfTheOpenPortFailsAndKeepsTheConnection) {
    auto& handle = connect();
    // The link itself holds this port, so opening it again is refused like a port in use. The old
    // connection must not be given up before the new one is open, or this failure would leave the
    // link without a port.
    auto again = set_port(link, handle.port_path());
    EXPECT_FALSE(again);
    // The log takes a line for a port that was set, and none for a failure; the caller gets that
    // as the returned error.
    EXPECT_TRUE(log.str().empty()) << log.str();
    auto reply = ping(link);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->empty());
}

TEST_F(LinkTest, SetPortOfAMissingPortKeepsTheConnection) {
    connect();
    auto missing = set_port(link, "/dev/pts/does-not-exist");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().cause, FailureCause::PortMissing);
    EXPECT_EQ(missing.error().port, "/dev/pts/does-not-exist");
    // Proof that the old connection still works: without a port a ping would also succeed, but
    // with an empty reply.
    auto reply = ping(link);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->empty());
}

TEST_F(LinkTest, SetPortTellsWhyThePortCannotBeOpened) {
    auto& handle = start_sim();
    // The port is held outside the link, as another program would hold it.
    auto other = SerialPort::open(handle.port_path());
    ASSERT_TRUE(other);
    auto in_use = set_port(link, handle.port_path());
    ASSERT_FALSE(in_use);
    EXPECT_EQ(in_use.error().cause, FailureCause::PortBusy);
    EXPECT_EQ(in_use.error().port, handle.port_path());

    // /dev/null can be opened but is no terminal, so this failure arises after the open and needs
    // a cause of its own.
    auto not_serial = set_port(link, "/dev/null");
    ASSERT_FALSE(not_serial);
    EXPECT_EQ(not_serial.error().cause, FailureCause::NotSerial);
    EXPECT_EQ(not_serial.error().port, "/dev/null");
    // Neither failed attempt leaves a half-open port behind.
    EXPECT_FALSE(link.has_port());
    EXPECT_TRUE(log.str().empty());
}

TEST(PortOpenFailure, NamesThePortTheCauseAndTheGroupToJoin) {
    // Several error numbers share a cause because the user can do the same about them: a node that
    // is gone and one without a device behind it both mean there is no such port. EIO stands for
    // the rest, which fall to PortOpenFailed.
    const struct {
        int err;
        FailureCause cause;
    } cases[] = {
        {ENOENT, FailureCause::PortMissing},  {ENODEV, FailureCause::PortMissing},
        {ENXIO, FailureCause::PortMissing},   {EACCES, FailureCause::PermissionDenied},
        {EPERM, FailureCause::PermissionDenied}, {EBUSY, FailureCause::PortBusy},
        {EWOULDBLOCK, FailureCause::PortBusy}, {ENOTTY, FailureCause::NotSerial},
        {EISDIR, FailureCause::NotSerial},    {EIO, FailureCause::PortOpenFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.err));
        // The path does not exist, so the cause can come from the error number alone.
        const LinkFailure failure = port_open_failure("/dev/no-such-tty", c.err);
        EXPECT_EQ(failure.cause, c.cause);
        EXPECT_EQ(failure.port, "/dev/no-such-tty");
        EXPECT_EQ(failure.detail, std::strerror(c.err));
    }
    // Where the port's own group cannot be read, the one that usually owns
    // serial ports.
    EXPECT_EQ(port_open_failure("/dev/no-such-tty", EACCES).group, "dialout");
    // A group is given only where joining it could help; a missing port gets none.
    EXPECT_EQ(port_open_failure("/dev/no-such-tty", ENOENT).group, "");

    // The group that owns the port is named when it can be read.
    const group* dialout = getgrnam("dialout");
    if (!dialout) GTEST_SKIP() << "no group dialout here";
    // mkstemp writes the chosen name over the X's, so this has to be an array and not a pointer to
    // a literal.
    char path[] = "/tmp/kp2-port-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // -1 leaves the owner as it is. Giving a file to a group takes membership in it or special
    // rights, so this may fail on an ordinary machine.
    const bool owned = ::chown(path, static_cast<uid_t>(-1), dialout->gr_gid) == 0;
    // The group is read from the file, so the failure has to be built before the file is unlinked.
    const LinkFailure failure = port_open_failure(path, EACCES);
    ::unlink(path);
    // The skip comes after the unlink, so the temporary file is removed on this path too.
    if (!owned) GTEST_SKIP() << "cannot give a file to group dialout";
    EXPECT_EQ(failure.group, "dialout");
}

TEST_F(LinkTest, SetPortReplacesTheConnectionAndPrintsIt) {
    auto& a = start_sim();
    auto& b = start_sim();
    ASSERT_TRUE(set_port(link, a.port_path()));
    ASSERT_TRUE(set_port(link, b.port_path()));
    EXPECT_EQ(log.str(), "Port set to: " + a.port_path() + "\nPort set to: " + b.port_path() + "\n");
    ASSERT_TRUE(ping(link));
    // The ping went to the new port alone, and setting a port does not by itself send a command.
    EXPECT_TRUE(a.commands().empty());
    EXPECT_EQ(b.commands().size(), 1u);
    // The replaced port was released: it can be opened again.
    EXPECT_TRUE(SerialPort::open(a.port_path()));
}

TEST_F(LinkTest, NoPortGivesEmptyRepliesAndSendsNothing) {
    // With no port open the exchange counts as a success with an empty reply, not as an error.
    // Callers that need to know the difference must ask has_port().
    auto reply = transact(link, std::vector<std::uint8_t>{OP_PING, 0, 0, 0});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->empty());
    EXPECT_FALSE(set_port(link, "/dev/pts/does-not-exist"));
    EXPECT_TRUE(log.str().empty());
}

TEST_F(LinkTest, PingSendsItsFourBytes) {
    auto& handle = connect();
    auto reply = ping(link);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 1u);
    ASSERT_EQ(handle.commands().size(), 1u);
    // The command code and three zero bytes; the handle's record of what arrived is compared, not
    // what the link meant to send.
    EXPECT_EQ(handle.commands()[0], (Bytes{0x01, 0x00, 0x00, 0x00}));
}

TEST_F(LinkTest, RepliesOfWholePiecesAreCollectedWhole) {
    // 64 bytes arrive as four full 16-byte pieces and one empty read.
    sim::SimOptions options;
    options.memory = Bytes(MEMORY_SIZE, 0x5A);
    connect(options);
    // The command is the code, the address with its high byte first, and the length: 0x40 asks for
    // 64 bytes from address 0. As 64 is a multiple of the piece size, no short piece marks the end
    // of the reply.
    auto reply = transact(link, std::vector<std::uint8_t>{OP_READ, 0x00, 0x00, 0x40});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, Bytes(64, 0x5A));
}

TEST_F(LinkTest, ReplyPastTheDeadlineDoesNotBecomeTheStartOfTheNextReply) {
    sim::SimOptions options;
    options.custom_text = Bytes(64, 0xFF);
    std::copy_n("door 7", 6, options.custom_text.begin());
    // Command 0 is the first one the handle receives, here the ping. Its answer arrives 150 ms
    // after the link has given up on it.
    options.faults.late_replies.push_back({.command = 0, .delay_ms = REPLY_DEADLINE_MS + 150});
    connect(options);

    auto late = ping(link);
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->empty());  // the link stopped listening before it came
    // Sent at once: the late answer to the ping must not lead the text.
    EXPECT_EQ(get_text(link), std::optional<std::string>("door 7"));
    // The exchange after the text is in step again: one byte, the ping's own answer.
    EXPECT_EQ(ping(link)->size(), 1u);
}

TEST_F(LinkTest, TextsComeBackWholeFromASlowHandle) {
    // Both delays lie between the command and the first reply byte, so a link that gave up early
    // would return an empty or cut text.
    for (int latency : {44, 60}) {
        SCOPED_TRACE(latency);
        sim::SimOptions options;
        options.latency_ms = latency;
        options.info_text = "KP-2 handle, firmware 3.2.1, serial 000123456, built 2024-11-05";
        // All 64 bytes are printable, so nothing is dropped as filling and a single lost byte
        // changes the result.
        options.custom_text = Bytes(64, 'x');
        std::copy_n("front door, second floor", 24, options.custom_text.begin());
        connect(options);
        EXPECT_EQ(get_info_text(link), std::optional<std::string>(options.info_text));
        EXPECT_EQ(get_text(link), std::optional<std::string>(std::string(options.custom_text.begin(),
                                                                         options.custom_text.end())));
        auto pinged = ping(link);
        ASSERT_TRUE(pinged);
        EXPECT_EQ(pinged->size(), 1u);
    }
}

// A write-type command's answer ends its exchange; a late one never leads
// the next command's reply, whichever comes first.
TEST_F(LinkTest, AnswersToWritesOfASlowHandleAreTiedToTheirCommands) {
    sim::SimOptions options;
    options.latency_ms = 150;
    options.custom_text = Bytes(64, 0xFF);
    auto& handle = connect(options);
    CustomTextBytes text;
    text.fill(0xFF);
    std::copy_n("door 7", 6, text.begin());
    // The result is left unread on purpose: what matters is whether the answer, 150 ms late, turns
    // up at the head of the text read next.
    set_text(link, text);
    EXPECT_EQ(get_text(link), std::optional<std::string>("door 7"));
    set_clock(link, *parse_clock_text("14:05:09 25.08.2025"));
    auto pinged = ping(link);
    ASSERT_TRUE(pinged);
    EXPECT_EQ(pinged->size(), 1u);
    // Whether a handle answers writes is remembered for each command code. Two codes have been
    // used so far, and OP_WRITE must not inherit their result.
    EXPECT_EQ(link.write_answers(OP_SET_TEXT).answers, WriteAnswers::Answered);
    EXPECT_EQ(link.write_answers(OP_SET_CLOCK).answers, WriteAnswers::Answered);
    EXPECT_EQ(link.write_answers(OP_WRITE).answers, WriteAnswers::Unknown) << "learned per command";

    // A write the handle has answered before and now answers past the
    // deadline: no answer, and the late one is not the text's start.
    const Bytes write = write_command(OP_WRITE, 0x0040, Bytes(8, 0x42));
    auto first = exchange(link, write, reply_rule(write));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->answered);
    // Nothing was known about OP_WRITE when this exchange began, so an answer was not yet
    // expected, although one came.
    EXPECT_FALSE(first->answer_expected);
    const auto habit = link.write_answers(OP_WRITE);
    EXPECT_EQ(habit.answers, WriteAnswers::Answered);
    EXPECT_EQ(habit.length, 1u);
    sim::SimFaults late;
    // The fault is tied to these exact command bytes and works once, so the text read afterwards
    // is answered at the normal pace.
    late.late_commands.push_back({.command = write, .delay_ms = WRITE_ANSWER_DEADLINE_MS + 150, .times = 1});
    handle.set_faults(late);
    auto unanswered = exchange(link, write, reply_rule(write));
    ASSERT_TRUE(unanswered);
    EXPECT_FALSE(unanswered->answered);
    // Together the two flags tell a caller that something went missing: this handle answers such
    // writes, but not this time. With a handle known to be silent, answer_expected stays false.
    EXPECT_TRUE(unanswered->answer_expected);
    EXPECT_EQ(get_text(link), std::optional<std::string>("door 7"));
}

// A text reply carries nothing that ties it to its command: the information
// text that comes so late that the custom text's question is already out
// must not be taken for the custom text (a door recognised by the wrong
// text). Once a reply was missed, a text counts when two answers in a row
// agree; a link that missed nothing asks once.
TEST_F(LinkTest, ALateTextIsNeverTakenForTheNextTextsAnswer) {
    sim::SimOptions options;
    options.latency_ms = 150;
    options.info_text = "KP-2 handle, firmware 3.2.1";
    options.custom_text = Bytes(64, 0xFF);
    // The rest of the 64 bytes stays 0xFF, which get_text drops, leaving "door 7".
    std::copy_n("door 7", 6, options.custom_text.begin());
    const auto info_header = command_header(OP_INFO, 0x0000, 0xFF);
    const Bytes info(info_header.begin(), info_header.end());
    // The information text's deadline, then the quiet line the next
    // command waits for: later than both, it comes while the custom text's
    // question is out, or later still.
    const int past_both = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               reply_deadline(reply_rule(info), {}) - std::chrono::steady_clock::time_point{})
                                               .count()) +
                          REPLY_DEADLINE_MS;
    // The base value is the length of the information text's deadline plus one more reply
    // deadline. The deadline is computed from a start at the clock's zero point, so subtracting
    // that point leaves a plain duration. The three additions move the late answer to different
    // moments of the next exchange.
    for (int late : {past_both + 60, past_both + 200, past_both + 400}) {
        SCOPED_TRACE(late);
        // A new connection for each delay, so that what the link learned about missed replies in
        // the last round is gone.
        auto& handle = connect(options);
        EXPECT_EQ(get_text(link), std::optional<std::string>("door 7")) << "nothing missed yet";
        sim::SimFaults faults;
        faults.late_commands.push_back({.command = info, .delay_ms = late, .times = 1});
        // The fault is set after the first text was read, so the read before it really runs on a
        // link that has missed nothing.
        handle.set_faults(faults);
        EXPECT_EQ(get_info_text(link), std::nullopt);
        const auto after_miss = get_text(link);
        // Checked apart from the next line to make the dangerous result, the wrong text taken as
        // the right one, visible as such in a failed run.
        EXPECT_NE(after_miss, std::optional<std::string>(options.info_text));
        EXPECT_EQ(after_miss, std::optional<std::string>("door 7"));
        EXPECT_EQ(get_info_text(link), std::optional<std::string>(options.info_text));
        // Confirmed: the link trusts single answers again.
        const auto asked = handle.commands().size();
        EXPECT_EQ(get_text(link), std::optional<std::string>("door 7"));
        // Exactly one more command. A link still in doubt would have asked at least twice.
        EXPECT_EQ(handle.commands().size(), asked + 1);
    }
}

TEST_F(LinkTest, WhatAHandleDoesWithWritesIsLearnedPerConnection) {
    sim::SimOptions silent;
    // The handle carries out writes but does not acknowledge them.
    silent.answers_writes = false;
    auto& quiet = start_sim(silent);
    auto& answering = start_sim();
    const Bytes write = write_command(OP_WRITE, 0x0040, Bytes(8, 0x42));
    using Clock = std::chrono::steady_clock;

    ASSERT_TRUE(set_port(link, quiet.port_path()));
    auto first = exchange(link, write, reply_rule(write));
    ASSERT_TRUE(first);
    // A missing answer is no error here: the exchange succeeds and reports answered as false.
    EXPECT_FALSE(first->answered);
    EXPECT_EQ(link.write_answers(OP_WRITE).answers, WriteAnswers::Unanswered);
    // From now on at the old pace, not the answer's deadline.
    const auto start = Clock::now();
    auto second = exchange(link, write, reply_rule(write));
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->answered);
    EXPECT_FALSE(second->answer_expected);
    // The first exchange had to wait for an answer that might have come. Waiting that long for
    // each write would slow down every transfer to a silent handle.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(WRITE_ANSWER_DEADLINE_MS));
    // Without an answer nothing tells when the handle has stored the bytes, so its memory is
    // polled and not read once.
    EXPECT_TRUE(eventually([&] { return quiet.memory()[0x40] == 0x42; }));

    // Another port, another handle: learned again.
    ASSERT_TRUE(set_port(link, answering.port_path()));
    // What the silent handle taught must not carry over, or the link would stop waiting for
    // answers that this handle does send.
    EXPECT_EQ(link.write_answers(OP_WRITE).answers, WriteAnswers::Unknown);
    auto answered = exchange(link, write, reply_rule(write));
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->answered);
    EXPECT_EQ(link.write_answers(OP_WRITE).answers, WriteAnswers::Answered);
}

TEST_F(LinkTest, ReadReplyIsWholeOnlyWithExactlyItsLength) {
    sim::SimOptions options;
    options.memory = Bytes(MEMORY_SIZE, 0x5A);
    // Each reply goes on the line at once, so the bytes of a reply longer
    // than asked for are there with its 64th: whether the reader takes it
    // whole does not hang on how soon a busy machine lets the rest follow.
    options.byte_time_us = 0;
    // The block at 0x0040 comes back one byte short, and only on its first read.
    options.faults.short_reads.push_back({.address = 0x0040, .attempts = 1, .length = 63});
    auto& handle = connect(options);
    // With the Exact shape a reply is whole at 64 bytes, neither fewer nor more.
    const ReplyRule rule{ReplyShape::Exact, 64};
    const std::vector<std::uint8_t> block0{OP_READ, 0x00, 0x00, 0x40};
    const std::vector<std::uint8_t> block1{OP_READ, 0x00, 0x40, 0x40};

    auto whole = exchange(link, block0, rule);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->whole);
    EXPECT_EQ(whole->reply, Bytes(64, 0x5A));

    auto short_reply = exchange(link, block1, rule);
    ASSERT_TRUE(short_reply);
    EXPECT_FALSE(short_reply->whole);
    // The short reply is still handed over with its length, so the caller can report it or try
    // again.
    EXPECT_EQ(short_reply->reply.size(), 63u);

    sim::SimFaults endless;
    endless.endless_reply = true;
    handle.set_faults(endless);
    auto longer = exchange(link, block0, rule);
    ASSERT_TRUE(longer);
    EXPECT_FALSE(longer->whole);
    // Extra bytes are kept as evidence. Cutting the reply to 64 would make a handle that babbles
    // look like a good read.
    EXPECT_GT(longer->reply.size(), 64u);
}

TEST_F(LinkTest, NoiseOnTheLineIsNotTakenAsAReply) {
    sim::SimOptions options;
    options.memory = Bytes(MEMORY_SIZE, 0x11);
    // The noise comes after the host has stopped listening for the ping's reply.
    options.faults.noise.push_back({.command = 0, .delay_ms = 60, .bytes = Bytes(16, 0xEE)});
    connect(options);

    auto pinged = ping(link);
    ASSERT_TRUE(pinged);
    EXPECT_EQ(pinged->size(), 1u);
    // The noise comes 60 ms after the ping, so after this pause its 16 bytes are waiting on the
    // line when the read is sent. They have to be thrown away, or the block would begin with 0xEE.
    std::this_thread::sleep_for(100ms);
    auto reply = transact(link, std::vector<std::uint8_t>{OP_READ, 0x00, 0x00, 0x40});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, Bytes(64, 0x11));
}

TEST_F(LinkTest, EndlessReplyIsCutAtTheCap) {
    sim::SimOptions options;
    options.faults.endless_reply = true;
    options.byte_time_us = 0;  // a stream faster than the host reads it
    connect(options);
    auto reply = transact(link, std::vector<std::uint8_t>{OP_READ, 0x00, 0x00, 0x40});
    ASSERT_TRUE(reply);
    // The reply has no end of its own, so the cap is what lets this call return at all.
    EXPECT_LE(reply->size(), REPLY_CAP);
}

TEST_F(LinkTest, VanishedLineIsAnError) {
    sim::SimOptions options;
    // The first command is still answered; from then on the handle is gone.
    options.faults.vanish_after = 1;
    connect(options);
    ASSERT_TRUE(ping(link));
    // The handle hears nothing more, and soon the line itself is gone.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    LinkResult<Bytes> reply = ping(link);
    // Two stages are allowed: at first the line still exists and pings give empty replies, then
    // the line is gone and a ping gives an error. Bytes in a reply at either stage would be wrong.
    while (reply && std::chrono::steady_clock::now() < deadline) {
        EXPECT_TRUE(reply->empty()) << "a handle that vanished answered";
        reply = ping(link);
    }
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().cause, FailureCause::LineLost);
    // The link still knows the port's name after the loss, so the message can say which one it
    // was.
    EXPECT_EQ(reply.error().port, link.port_name());
    EXPECT_FALSE(reply.error().detail.empty());
}

// --- the scan, side by side --------------------------------------------------

TEST_F(LinkTest, ScanTakesTheFirstAnsweringPortInListOrderNotTheFastest) {
    // Four kinds of port in one list: one that does not exist, one that is silent, one that
    // answers after 120 ms and one that answers at once.
    sim::SimOptions silent;
    silent.faults.silent = true;
    sim::SimOptions slow;
    slow.latency_ms = 120;
    slow.info_text = "slow";
    auto& mute = start_sim(silent);
    auto& first = start_sim(slow);
    auto& fast = start_sim();
    ports = std::vector<std::string>{"/nonexistent/kp2-a", mute.port_path(), first.port_path(), fast.port_path()};

    const ScanResult result = scan_ports(link);
    EXPECT_EQ(result.listed, ports);
    // The order of the list decides, which keeps the choice the same from run to run. Taking the
    // quickest answer would pick `fast`.
    ASSERT_EQ(result.found, first.port_path());
    EXPECT_EQ(link.port_name(), first.port_path());
    // The probes stand in the order of the list, so probes[i] belongs to ports[i].
    ASSERT_EQ(result.probes.size(), 4u);
    ASSERT_TRUE(result.probes[0].error);
    EXPECT_EQ(result.probes[0].error->cause, FailureCause::PortMissing);
    EXPECT_EQ(result.probes[0].error->port, "/nonexistent/kp2-a");
    EXPECT_FALSE(result.probes[1].answered);
    // A silent port is not an error: it could be opened and asked. It is told apart from the
    // missing one by having neither an answer nor an error.
    EXPECT_FALSE(result.probes[1].error);
    EXPECT_TRUE(result.probes[2].answered);
    EXPECT_TRUE(result.probes[3].answered);
    // Every port was asked once, and the connection kept is the first's.
    EXPECT_EQ(mute.commands().size(), 1u);
    EXPECT_EQ(fast.commands().size(), 1u);
    // The text is asked for through the link, which shows that it really holds the slow handle's
    // port and not just its name.
    EXPECT_EQ(get_info_text(link), "slow");
    EXPECT_EQ(count_lines_starting(log_lines(), "found handle on port " + first.port_path()), 1u);
    // The other ports are free again.
    HandleLink other(log, [] { return PortList{}; });
    // The fast handle answered too, but its port must be closed again once the choice is made.
    EXPECT_TRUE(set_port(other, fast.port_path()));
}

TEST_F(LinkTest, ScanKeepsTheLinksOwnPortWhenItAnswersAndAsksALonePortTwice) {
    auto& own = connect();
    auto& listed = start_sim();
    // The list leaves out the port the link already holds, which is scanned all the same.
    ports = std::vector<std::string>{listed.port_path()};
    // The port the link holds comes after the listed ones and is kept.
    ScanResult result = scan_ports(link);
    EXPECT_EQ(result.found, own.port_path());
    // One probe for the listed port and one for the link's own, added at the end. Both handles
    // answer; the one already connected stays, although it comes last.
    ASSERT_EQ(result.probes.size(), 2u);
    EXPECT_EQ(result.probes[1].port, own.port_path());
    EXPECT_EQ(link.port_name(), own.port_path());

    sim::SimOptions silent;
    silent.faults.silent = true;
    auto& alone = start_sim(silent);
    // A second link with a port list of its own, so there is exactly one port to scan and none
    // held beforehand.
    HandleLink fresh(log, [&] { return PortList{std::vector<std::string>{alone.port_path()}}; });
    result = scan_ports(fresh);
    EXPECT_FALSE(result.found);
    EXPECT_FALSE(fresh.has_port());
    // When there is only one candidate it gets a second chance before the scan gives up. In the
    // scan of four ports above, the silent one was asked once.
    EXPECT_EQ(alone.commands().size(), 2u);
}

TEST_F(LinkTest, ScanWithoutPorts) {
    ScanResult result = scan_ports(link);
    // An empty list and no list at all are different results: the first means that no ports were
    // found, the second is the nullopt the lister returned.
    EXPECT_EQ(result.listed, PortList{std::vector<std::string>{}});
    EXPECT_TRUE(result.probes.empty());
    EXPECT_FALSE(result.found);
    EXPECT_EQ(log.str(), "Scanning ports\nFound ports: Some([])\nhandle not found\n");
    ports = std::nullopt;
    result = scan_ports(link);
    EXPECT_FALSE(result.listed);
    EXPECT_FALSE(result.found);
    // No port was tried, so there is none to blame and no failure to show.
    EXPECT_FALSE(scan_failure(result));
}

TEST_F(LinkTest, ScanFailureNamesThePortThatTellsWhy) {
    sim::SimOptions silent;
    silent.faults.silent = true;
    auto& mute = start_sim(silent);
    auto& other = start_sim(silent);
    auto& busy = start_sim();
    // Opened directly and kept until the end of the test, so each scan that lists this port finds
    // it taken.
    auto held = SerialPort::open(busy.port_path());  // another program has the port
    ASSERT_TRUE(held) << held.error();

    ports = std::vector<std::string>{mute.port_path(), busy.port_path()};
    auto failure = scan_failure(scan_ports(link));
    ASSERT_TRUE(failure);
    // A port in use tells the user more than a silent one, so it is named although it comes second
    // in the list.
    EXPECT_EQ(failure->cause, FailureCause::PortBusy);
    EXPECT_EQ(failure->port, busy.port_path());

    ports = std::vector<std::string>{mute.port_path()};
    failure = scan_failure(scan_ports(link));
    ASSERT_TRUE(failure);
    // With a single port, silence is worth reporting: it is the one the user must mean.
    EXPECT_EQ(failure->cause, FailureCause::NotAnswering);
    EXPECT_EQ(failure->port, mute.port_path());

    // Several silent ports: no one of them tells it.
    ports = std::vector<std::string>{mute.port_path(), other.port_path()};
    EXPECT_FALSE(scan_failure(scan_ports(link)));
}

// --- failures and their causes ------------------------------------------------

// kp2ctl's messages and the diagnostic lines: one line each, naming the port
// and, where the user can do something, what.
TEST(LinkFailure, EnglishTextsTellTheCause) {
    // Builds a failure as the code under test does: the cause and the words of the system first,
    // the port added afterwards.
    const auto on = [](FailureCause cause, std::string detail = {}) {
        return on_port(link_failure(cause, std::move(detail)), "/dev/ttyUSB0");
    };
    LinkFailure denied = on(FailureCause::PermissionDenied, "Permission denied");
    // The group is set by hand, because the text must use the group of the failure and not a fixed
    // name. A later case without a group gets the short message, with no advice.
    denied.group = "uucp";
    LinkFailure not_confirmed = on(FailureCause::WriteNotConfirmed);
    // Addresses are shown with four hex digits, so 0x01A0 keeps its leading zero.
    not_confirmed.address = 0x01A0;
    const struct {
        LinkFailure failure;
        std::string text;
    } cases[] = {
        {link_failure(FailureCause::NoPort), "no port is open"},
        {on(FailureCause::PortMissing, "No such file or directory"), "no such port: /dev/ttyUSB0"},
        {on(FailureCause::PortBusy), "/dev/ttyUSB0 is in use by another program"},
        {denied, "permission denied on /dev/ttyUSB0: add your user to the group uucp (sudo usermod -aG uucp $USER) "
                 "and log in again"},
        {on(FailureCause::PermissionDenied), "permission denied on /dev/ttyUSB0"},
        {on(FailureCause::NotSerial), "/dev/ttyUSB0 is not a serial port"},
        {on(FailureCause::PortOpenFailed, "Input/output error"), "cannot open /dev/ttyUSB0: Input/output error"},
        // The handle's own words stay out of what the user reads.
        {on(FailureCause::NotAnswering, READ_EMPTY_BLOCK_ERROR),
         "handle not answering on /dev/ttyUSB0; is it plugged in and powered?"},
        {on(FailureCause::OutsideProgrammingMode, NO_ANSWER_ERROR),
         "the handle on /dev/ttyUSB0 answers but is outside programming mode; put it into programming mode and try "
         "again"},
        {on(FailureCause::LineLost, "read: Input/output error"),
         "the line to the handle on /dev/ttyUSB0 was lost (read: Input/output error); check the cable and the adapter"},
        {not_confirmed, "write not confirmed at address 0x01A0: the handle holds other bytes there"},
        {on(FailureCause::Stopped), "transfer stopped"},
        {on(FailureCause::Other, "block 0x0040 stayed 10 bytes long"),
         "the exchange with the handle on /dev/ttyUSB0 failed: block 0x0040 stayed 10 bytes long"},
        {link_failure(FailureCause::Other), "the exchange with the handle failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_text(c.failure), c.text);

    // Diagnostic lines keep what was said, word for word, where the text
    // does not show it.
    std::ostringstream streamed;
    // The stream operator writes the diagnostic form, not the user's text: the detail follows in
    // square brackets.
    streamed << on(FailureCause::NotAnswering, READ_EMPTY_BLOCK_ERROR);
    EXPECT_EQ(streamed.str(), "handle not answering on /dev/ttyUSB0; is it plugged in and powered? [peepee poopoo]");
    EXPECT_EQ(failure_diagnostic(on(FailureCause::PortMissing, "No such file or directory")),
              "no such port: /dev/ttyUSB0 [No such file or directory]");
    // Here the user's text already quotes the detail, so the brackets are left out and it is not
    // said twice.
    EXPECT_EQ(failure_diagnostic(on(FailureCause::LineLost, "read: Input/output error")),
              "the line to the handle on /dev/ttyUSB0 was lost (read: Input/output error); check the cable and the "
              "adapter");
}

// --- the log from several threads -------------------------------------------

TEST_F(LinkTest, LogLinesFromSeveralThreadsStayWhole) {
    constexpr int THREADS = 4;
    // 4 * 2000 = 8000 lines, enough for the threads to overlap many times.
    constexpr int LINES = 2000;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([this, t] {
            // Each line is put together from several pieces in one statement. The pieces of one
            // statement have to come out together, with nothing from another thread between them.
            for (int i = 0; i < LINES; ++i) link.log() << "thread " << t << " line " << i << "\n";
        });
    }
    // The log may be read only after all writers are done.
    for (auto& w : writers) w.join();
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * LINES));
    // The next line number expected from each thread. Threads may mix in any order, but the lines
    // of one thread must stay in sequence.
    std::vector<int> next(THREADS, 0);
    for (const auto& line : lines) {
        int t = -1;
        int i = -1;
        // sscanf returns how many numbers it could read; fewer than two means the line was torn or
        // merged.
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
        // Checked before t is used as an index, since a damaged line could hold any number.
        ASSERT_TRUE(t >= 0 && t < THREADS) << line;
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << line;
    }
}

// --- text commands -------------------------------------------------------------

TEST(Utf8Filter, KeepsValidSequencesAndDropsOnlyStrayBytes) {
    // After a bad lead byte the filter goes on with the very next byte: in D0 'A' D0 90 the first
    // D0 is dropped, 'A' is kept, and the last two bytes form a Cyrillic letter. Skipping two
    // bytes would have lost the 'A'.
    const struct {
        const char* what;
        Bytes bytes;
        std::string text;
    } cases[] = {
        {"ASCII with NUL and a control character", {'A', 0x00, 'B', 0x07}, std::string("A\0B\x07", 4)},
        {"Cyrillic and erased filling", {0xD0, 0x94, 0xD0, 0xB2, ' ', '1', 0xFF, 0xFF}, "Дв 1"},
        {"three and four byte sequences", {0xE2, 0x84, 0x96, 0xF0, 0x9F, 0x94, 0x91}, "№\xF0\x9F\x94\x91"},
        {"a stray continuation byte", {'a', 0x80, 'b'}, "ab"},
        {"a lead byte cut short by the end", {'a', 0xD0}, "a"},
        {"a lead byte followed by ASCII", {0xD0, 'A', 0xD0, 0x90}, "AА"},
        {"an overlong slash", {0xC0, 0xAF, '/'}, "/"},
        {"a surrogate", {0xED, 0xA0, 0x80, 'x'}, "x"},
        {"beyond U+10FFFF", {0xF4, 0x90, 0x80, 0x80, 'y'}, "y"},
        {"erased memory", Bytes(64, 0xFF), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8_filter(c.bytes), c.text);
    }
}

TEST_F(LinkTest, CyrillicCustomTextComesBackWhole) {
    const std::string text = "Дверь 12, склад";
    sim::SimOptions options;
    // Only the start of the stored text is overwritten; the 0xFF bytes behind it are dropped when
    // the text is read.
    std::copy(text.begin(), text.end(), options.custom_text.begin());
    connect(options);
    EXPECT_EQ(get_text(link), text);
}

TEST_F(LinkTest, InfoTextKeepsOnlyAscii) {
    sim::SimOptions options;
    // The two bytes C3 A9 are one valid UTF-8 letter. The information text loses them both, going
    // from ten bytes to eight, while the custom text would keep them. The control character 0x01
    // is ASCII and stays.
    options.info_text = std::string("KP-2\x01\xC3\xA9 v1", 10);
    connect(options);
    EXPECT_EQ(get_info_text(link), std::optional<std::string>(std::string("KP-2\x01 v1", 8)));
    EXPECT_TRUE(log.str().empty());
}

TEST_F(LinkTest, InfoTextFailures) {
    struct Case {
        std::string info;
        std::string line;
    };
    // Two ways to end up with nothing: no bytes came, or bytes came and none was ASCII. Both give
    // nullopt, and the log line alone tells them apart.
    for (const Case& c : {Case{"", "Empty response after trimming\n"},
                          Case{"\xFF\xFE\x80", "Filtered out all characters as non-ASCII\n"}}) {
        SCOPED_TRACE(c.line);
        sim::SimOptions options;
        options.info_text = c.info;
        connect(options);
        EXPECT_EQ(get_info_text(link), std::nullopt);
        // The whole log is compared, so it has to be empty when the read begins, in the second
        // round as well.
        EXPECT_EQ(log.str(), c.line);
    }
}

TEST_F(LinkTest, CustomTextKeepsNulAndDropsErasedBytes) {
    sim::SimOptions options;
    options.custom_text = Bytes(64, 0xFF);
    // A 0xFF in the middle is dropped just like the filling at the end, so 'B' and 'C' close up,
    // while the NUL stays in the text.
    const Bytes stored{'A', 0x00, 'B', 0xFF, 'C'};
    std::copy(stored.begin(), stored.end(), options.custom_text.begin());
    connect(options);

    auto text = get_text(link);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::string("A\0BC", 4));
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "getting text");
    // The log shows the bytes as received, before any are dropped, so a text that looks wrong can
    // be traced to what the handle sent.
    EXPECT_EQ(lines[1], "tag response: " + debug_list(options.custom_text));
    // The same line written out by hand, so that the decimal format is checked without relying on
    // debug_list for both sides.
    EXPECT_EQ(lines[1].substr(0, 39), "tag response: [65, 0, 66, 255, 67, 255,");
}

TEST_F(LinkTest, ErasedCustomTextIsEmpty) {
    connect();
    // An erased text is a valid, empty text and not a failure, which would be nullopt.
    EXPECT_EQ(get_text(link), std::optional<std::string>(""));
    EXPECT_EQ(log_lines().back(), "result: ");
}

TEST_F(LinkTest, TextCommandsWithoutPort) {
    // The empty reply of a link without a port means different things to the two commands: no
    // information text at all, but an empty custom text.
    EXPECT_EQ(get_info_text(link), std::nullopt);
    EXPECT_EQ(get_text(link), std::optional<std::string>(""));
    EXPECT_EQ(log.str(), "Empty response after trimming\ngetting text\ntag response: []\nresult: \n");
}

TEST_F(LinkTest, CommunicationErrorsOfTextCommands) {
    auto& handle = connect();
    // Stopping the handle breaks the line under an open port. Unlike the case without a port, the
    // custom text is now nullopt, so a caller can tell a lost line from an empty text.
    handle.stop();
    EXPECT_EQ(get_info_text(link), std::nullopt);
    EXPECT_EQ(get_text(link), std::nullopt);
    EXPECT_EQ(log.str(), "Communication error\ngetting text\nerror getting text\n");
}

TEST_F(LinkTest, SetTextSendsHeaderAndSixtyFourBytes) {
    auto& handle = connect();
    CustomTextBytes bytes;
    // A NUL and 0xFF filling are both in the text, to show that set_text sends all 64 bytes as
    // given and does not stop or trim.
    bytes.fill(0xFF);
    bytes[0] = 'H';
    bytes[1] = 0x00;
    auto answered = set_text(link, bytes);
    // Two questions in one result: the outer one is whether the exchange worked, the inner one
    // whether the handle answered.
    ASSERT_TRUE(answered);
    EXPECT_TRUE(*answered) << "the handle acknowledges the text";

    // The header is the command code, address 0 and the length 0x40, so the whole command is 4 +
    // 64 = 68 bytes.
    Bytes expected{0x82, 0x00, 0x00, 0x40};
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    ASSERT_EQ(handle.commands().size(), 1u);
    EXPECT_EQ(handle.commands()[0], expected);
    EXPECT_EQ(handle.custom_text(), Bytes(bytes.begin(), bytes.end()));
    // The logged list includes the header, not just the text, so it matches what went over the
    // line.
    EXPECT_EQ(log.str(), "setting text: " + debug_list(expected) + "\n");
}

}  // namespace
}  // namespace kp2::test
