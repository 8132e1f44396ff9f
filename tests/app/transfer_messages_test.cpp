// Reading and writing the handle's memory on the transfer thread: the wait
// box and its progress, the notices, keep-alive suspended and restored, the
// guard while a transfer runs, and closing during a transfer.

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "app/causes.hpp"
#include "core/operations.hpp"
#include "app_fixture.hpp"
#include "data/settings.hpp"
#include "device/transfer.hpp"

namespace kp2::test {
namespace {

using namespace kp2::app;

// Copies the first length bytes. The length must not exceed memory.size(), because the end
// iterator is formed without a check.
MemoryImage prefix(const MemoryImage& memory, std::size_t length) {
    return MemoryImage(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(length));
}

// Takes the memory by value and moves it in, so a caller's constant such as HANDLE_MEMORY is
// copied and stays as it was. The other options keep their defaults until a case changes them.
sim::SimOptions holding(MemoryImage memory) {
    sim::SimOptions options;
    options.memory = std::move(memory);
    return options;
}

// Six journal records: the read stops inside the journal, at its end.
constexpr std::size_t RECORDS = 6;
const MemoryImage HANDLE_MEMORY = sim::demo_memory(40, RECORDS);
// What a read of HANDLE_MEMORY should bring back: all that lies before the journal, then six
// entries. The rest of the handle's memory is left out of the image, so the tests compare with a
// prefix and not with the whole.
const std::size_t READ_LENGTH = JOURNAL_OFFSET + RECORDS * ENTRY_SIZE;

// The wait box names the operation in its title.
void expect_wait_box_shown(const std::string& event, bool read = true) {
    // Pass read as false for an upload. Title and text are checked together, so a box with the
    // right title over the other operation's text still fails.
    EXPECT_EQ(event, read ? std::string("wait box: ") + WAIT_TITLE_READ + " | " + WAIT_TEXT_READ
                          : std::string("wait box: ") + WAIT_TITLE_UPLOAD + " | " + WAIT_TEXT_UPLOAD);
}

// Progress only grows and ends at its total.
void expect_progress_to_the_end(const std::vector<std::pair<std::size_t, std::size_t>>& progress) {
    // An ASSERT in a helper leaves the helper and not the calling test. It has to come first,
    // since back() on an empty vector is undefined.
    ASSERT_FALSE(progress.empty());
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_LE(progress[i].first, progress[i].second);
        // The first report has no predecessor, and i - 1 would wrap around at zero. Just the done
        // counts are compared, so the total may change between reports: (64, 128) followed by
        // (128, 192) passes.
        if (i) {
            EXPECT_GE(progress[i].first, progress[i - 1].first);
        }
    }
    EXPECT_EQ(progress.back().first, progress.back().second);
}

TEST_F(AppTest, MemDumpReplacesTheImageOnTheTransferThread) {
    connect(holding(HANDLE_MEMORY));
    AppState state = startup_state();
    state.keep_alive = true;
    // Makes the image differ from what was last read or written, which is what brings up the
    // question when the dump is asked for.
    send(state, UserEdited{0, UserField::Card, "1234"});  // an edit that was never uploaded

    // The answer has to be queued before the send, because the question is asked while MemDump is
    // being handled, ahead of any pump.
    platform.unsaved_answers = {Platform::UnsavedAnswer::Discard};
    send(state, MemDump{});
    // Between send and pump the transfer is under way but its result is not yet applied, so this
    // is where the suspended keep-alive can be seen.
    ASSERT_TRUE(state.transfer);
    EXPECT_FALSE(state.keep_alive) << "no keep-alive ping while the memory is read";
    ASSERT_EQ(platform.events.size(), 2u);
    EXPECT_EQ(platform.events[0], std::string("unsaved: ") + UNSAVED_BEFORE_READ);
    expect_wait_box_shown(platform.events[1]);

    // The read's result gets into the state here. Everything checked below depends on this call
    // having returned true.
    ASSERT_TRUE(platform.pump(state, context));
    EXPECT_EQ(state.image, prefix(HANDLE_MEMORY, READ_LENGTH));
    EXPECT_FALSE(has_unsaved_changes(state));
    // Comes from the memory just read: the PIN field is rebuilt from the new image along with the
    // rest.
    EXPECT_EQ(state.admin_pin_input, "123456");
    EXPECT_TRUE(state.keep_alive);
    EXPECT_FALSE(state.transfer);
    EXPECT_EQ(platform.events.size(), 3u);
    EXPECT_EQ(platform.events.back(), "close wait box");
    // The read stopped early at the journal's end, and the box still ends
    // full; its bar was scaled to what the read learned it would read (the
    // configuration area, then the journal a block at a time), not to the
    // whole memory.
    expect_progress_to_the_end(platform.progress());
    // The journal is read in whole blocks, so the total may pass the exact length, here by two
    // blocks at most.
    EXPECT_LE(platform.progress().back().second, READ_LENGTH + 2 * READ_BLOCK_SIZE);
    for (const auto& [done, total] : platform.progress()) {
        if (done == CONFIG_AREA_SIZE) {
            // Integer division rounds down, so 89.9 percent counts as 89 and fails. A bar scaled
            // to the whole memory would stand far lower at this point.
            EXPECT_GE(done * 100 / total, 90u) << done << " of " << total;
        }
    }
}

// The cause a failed transfer tells, as the notice's second paragraph and
// the status line, with the connection mark following what was found.
std::string cause_on(FailureCause cause, const std::string& port) {
    // Fills in just the cause and the port and leaves the other fields empty, so the expected text
    // comes from the same function the program uses for its own notices.
    return cause_text(LinkFailure{cause, port, std::nullopt, {}, {}});
}

TEST_F(AppTest, FailedMemDumpKeepsTheImageAndRestoresKeepAlive) {
    const struct {
        const char* what;
        bool connected;
        sim::SimOptions options;
        // The setting before the read, expected again after it. The one case with false shows that
        // a failed read does not switch keep-alive on by itself.
        bool keep_alive;
        FailureCause cause;
        bool answers;  // the handle is still seen answering
    } cases[] = {
        // First, while the link has no port at all.
        {"no port", false, {}, true, FailureCause::NoPort, false},
        {"outside programming mode",
         true,
         [] {
             auto o = holding(HANDLE_MEMORY);
             o.programming_mode = false;
             return o;
         }(),
         false, FailureCause::OutsideProgrammingMode, true},
        {"line vanishes during the read",
         true,
         [] {
             auto o = holding(HANDLE_MEMORY);
             // The handle answers a number of commands and then goes, so the failure falls into a
             // read already under way and a part of the memory has arrived by then.
             o.faults.vanish_after = 20;
             return o;
         }(),
         true, FailureCause::LineLost, false},
        {"a block that stays short",
         true,
         [] {
             auto o = holding(HANDLE_MEMORY);
             // The line stays up and the handle goes on answering here, so the read fails while
             // the connection mark must stay set.
             o.faults.short_reads.push_back({0x0400, 1000, 10});
             return o;
         }(),
         true, FailureCause::Other, true},
        {"a handle that stopped answering",
         true,
         [] {
             auto o = holding(HANDLE_MEMORY);
             o.faults.silent = true;
             return o;
         }(),
         true, FailureCause::NotAnswering, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string port;
        if (c.connected) {
            // Silence comes after the start-up scan found the handle.
            sim::SimOptions options = c.options;
            const bool silent = options.faults.silent;
            options.faults.silent = false;
            auto& handle = connect(options);
            port = handle.port_path();
            if (silent) {
                // A state used for its start-up scan alone. The assertion proves the handle was
                // found before the silence is switched on, so the case tests a handle that stopped
                // and not one that was never there.
                AppState found = startup_state();
                ASSERT_TRUE(found.handle_found);
                sim::SimFaults faults;
                faults.silent = true;
                handle.set_faults(faults);
            }
        }
        platform.events.clear();
        AppState state = startup_state();
        state.keep_alive = c.keep_alive;
        // Set by hand because the scan just above may have found nothing, as with the silent
        // handle. Starting from true makes the false expected in some cases a real change.
        state.handle_found = true;
        send(state, UserEdited{1, UserField::Card, "ABCD"});
        // Taken after the edit, so the comparison below also covers the edit itself.
        const MemoryImage before = state.image;
        // A text that no image could give, so it shows whether the field was rebuilt after the
        // failure.
        state.admin_pin_input = "typed";

        platform.unsaved_answers = {Platform::UnsavedAnswer::Discard};
        send(state, MemDump{});
        ASSERT_TRUE(platform.pump(state, context));
        ASSERT_FALSE(platform.events.empty());
        // Four events are expected: question, wait box, its closing, warning. Dropping the
        // question leaves indexes 0 to 2 for the checks below.
        platform.events.erase(platform.events.begin());  // the question
        // Discard allowed the read to start, but the edit is given up only when a new image
        // arrives. After a failure it is still there.
        EXPECT_EQ(state.image, before);
        // Rebuilt from the unchanged image: the blank image's six zero bytes.
        EXPECT_EQ(state.admin_pin_input, "000000");
        EXPECT_EQ(state.keep_alive, c.keep_alive);
        EXPECT_FALSE(state.transfer);
        // The wait box is gone before the notice comes up, headed by the cause.
        ASSERT_EQ(platform.events.size(), 3u);
        expect_wait_box_shown(platform.events[0]);
        EXPECT_EQ(platform.events[1], "close wait box");
        // For Other the sentence is spelled out here with the port in it; the remaining causes get
        // theirs from cause_on.
        const std::string cause = c.cause == FailureCause::Other
                                      ? "Обмен с ручкой на " + port + " прервался: повторите попытку"
                                      : cause_on(c.cause, port);
        // Heading, an empty line, then the cause. The status line carries the same cause without
        // the heading.
        EXPECT_EQ(platform.events[2], "warning: " + failure_heading(LinkFailure{c.cause, port, std::nullopt, {}, {}}) +
                                          "\n\n" + cause);
        EXPECT_EQ(state.status, cause);
        EXPECT_EQ(state.handle_found, c.answers);
    }
}

TEST_F(AppTest, ReadResultWithoutTheWholeConfigurationAreaNeverBecomesTheImage) {
    // From nothing at all to 64 bytes short of the journal, so a read that is nearly complete is
    // refused just like an empty one.
    for (std::size_t length : {std::size_t{0}, std::size_t{64}, JOURNAL_OFFSET - 64}) {
        SCOPED_TRACE(length);
        platform.events.clear();
        AppState state = startup_state();
        // The transfer is put into the state by hand, with no read behind it, so that a result of
        // any chosen length can be sent straight to the update code.
        state.transfer = TransferInProgress{TransferKind::Dump, true, 0, {}, {}, false, std::nullopt};
        TransferFinished short_read;
        short_read.image = MemoryImage(length, 0x11);
        send(state, short_read);
        EXPECT_EQ(state.image, blank_image());
        ASSERT_EQ(platform.warnings().size(), 1u);
        // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
        // The text after the heading is left open.
        EXPECT_EQ(platform.warnings()[0].rfind("Обмен с ручкой прервался\n\n", 0), 0u) << platform.warnings()[0];
        EXPECT_TRUE(state.keep_alive);
        EXPECT_FALSE(state.transfer);
    }
}

TEST_F(AppTest, MemUploadWritesTheConfigurationAreaOnly) {
    // The handle's journal has 50 records and the image's has 12, so a write that strayed into the
    // journal would show in the comparison.
    const MemoryImage handle_before = sim::demo_memory(10, 50);
    auto& handle = connect(holding(handle_before));
    AppState state = startup_state();
    state.image = prefix(sim::demo_memory(40, 12), JOURNAL_OFFSET + 12 * ENTRY_SIZE);
    send(state, AdminPasswdEdited{"246810"});
    send(state, UserEdited{0, UserField::Card, "DEADBEEF"});
    state.image[8] = 0x55;  // settings bytes 8 and 9 stay the program's own
    // The image was set by hand and not read from a handle, so its parts have to be marked as
    // known here too.
    state.known.set();
    state.keep_alive = true;
    // Copied after all the edits: it is the source for the expected memory and also the proof that
    // the upload leaves the image alone.
    const MemoryImage image = state.image;
    clear_log();

    platform.confirmations = {true};  // the new administrator PIN is asked about
    send(state, MemUpload{});
    ASSERT_TRUE(state.transfer);
    EXPECT_FALSE(state.keep_alive);
    ASSERT_TRUE(platform.pump(state, context));

    const MemoryImage written = handle.memory();
    MemoryImage expected = handle_before;
    // Two copies, bytes 0 to 7 and then 10 up to the journal, leave the handle's own bytes 8 and 9
    // in the expected memory. The 0x55 put into the image's byte 8 must therefore not turn up
    // there.
    std::copy(image.begin(), image.begin() + 8, expected.begin());
    std::copy(image.begin() + 10, image.begin() + JOURNAL_OFFSET, expected.begin() + 10);
    EXPECT_EQ(written, expected) << "settings 0-7 and 10-15 and the user table written, journal untouched";
    EXPECT_EQ(state.image, image);
    EXPECT_TRUE(state.keep_alive);
    EXPECT_FALSE(state.transfer);
    EXPECT_EQ(lines_starting({"Обновление"}), std::vector<std::string>{"Обновление данных ручки.."});
    // An upload that asks has two wait boxes: one while the handle is read for the plan, closed
    // for the question, and a second for the write. The single pump above carries the state
    // through both.
    ASSERT_EQ(platform.events.size(), 5u);
    expect_wait_box_shown(platform.events[0], false);
    EXPECT_EQ(platform.events[1], "close wait box");
    EXPECT_EQ(platform.events[2].rfind("question: ", 0), 0u);
    expect_wait_box_shown(platform.events[3], false);
    EXPECT_EQ(platform.events[4], "close wait box");
    expect_progress_to_the_end(platform.progress());
}

TEST_F(AppTest, FailedMemUploadShowsTheNoticeAndRestoresKeepAlive) {
    const struct {
        const char* what;
        bool connected;
        sim::SimOptions options;
        FailureCause cause;
    } cases[] = {
        {"no port", false, {}, FailureCause::NoPort},
        {"outside programming mode",
         true,
         [] {
             sim::SimOptions o;
             o.programming_mode = false;
             return o;
         }(),
         FailureCause::OutsideProgrammingMode},
        {"line vanishes while the handle is read for the plan",
         true,
         [] {
             sim::SimOptions o;
             // Few enough commands that the handle goes during the reading, before there is a plan
             // to ask about or write.
             o.faults.vanish_after = 6;
             return o;
         }(),
         FailureCause::LineLost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Null stands for the case without a port; the port text and the memory check below both
        // test for it.
        sim::HandleSim* handle = c.connected ? &connect(c.options) : nullptr;
        platform.events.clear();
        AppState state = startup_state();
        state.image = prefix(HANDLE_MEMORY, READ_LENGTH);
        state.keep_alive = true;
        clear_log();

        send(state, MemUpload{});
        ASSERT_TRUE(platform.pump(state, context));
        EXPECT_EQ(state.image, prefix(HANDLE_MEMORY, READ_LENGTH));
        EXPECT_TRUE(state.keep_alive);
        EXPECT_FALSE(state.transfer);
        // One wait box and no question: the failure comes before the plan is ready, unlike the
        // five events of an upload that was confirmed.
        ASSERT_EQ(platform.events.size(), 3u);
        expect_wait_box_shown(platform.events[0], false);
        EXPECT_EQ(platform.events[1], "close wait box");
        const LinkFailure failure{c.cause, handle ? handle->port_path() : "", std::nullopt, {}, {}};
        EXPECT_EQ(platform.events[2], "warning: " + failure_heading(failure) + "\n\n" + cause_text(failure));
        // The log line announces the write itself, so it must be missing when the upload ends
        // during the reading.
        EXPECT_TRUE(lines_starting({"Обновление"}).empty());
        if (handle && !c.options.programming_mode) {
            // The case gave the simulator no memory, so it starts out fully erased and any byte
            // written would stand out.
            EXPECT_EQ(handle->memory(), MemoryImage(MEMORY_SIZE, ERASED_BYTE)) << "nothing written";
        }
    }
}

TEST_F(AppTest, MemUploadOfAnEmptyImageSendsNothing) {
    auto& handle = connect();
    AppState state = startup_state();
    // Forgets what the start-up scan sent, so that the check at the end sees this upload's
    // commands alone.
    handle.clear_commands();
    state.image.clear();
    state.keep_alive = true;
    // There is no pump after this: the refusal is complete when send returns, and no transfer was
    // started that could post a result.
    send(state, MemUpload{});
    EXPECT_FALSE(state.transfer);
    EXPECT_TRUE(state.keep_alive);
    // No wait box for a write that does not start: only the notice.
    EXPECT_EQ(platform.events, std::vector<std::string>{std::string("warning: ") + NOTICE_NOTHING_TO_WRITE});
    EXPECT_TRUE(handle.commands().empty());
}

TEST_F(AppTest, MessagesDuringATransferDoNotReachTheLinkOrTheImage) {
    auto& handle = connect(holding(HANDLE_MEMORY));
    AppState state = startup_state();
    handle.clear_commands();
    state.custom_text = "Door";
    state.keep_alive = true;
    // With a port chosen and the handle found, a message that is dropped below is dropped because
    // of the transfer and not for want of a connection.
    state.selected_port = handle.port_path();
    state.handle_found = true;
    platform.fixed_now = std::chrono::system_clock::time_point(std::chrono::seconds(1756123509));

    // The gate holds the transfer thread and must be closed before the dump starts, or the read
    // could finish before the messages are sent. Waiting for one progress report makes sure the
    // thread is really running.
    platform.close_gate();
    send(state, MemDump{});
    ASSERT_TRUE(platform.wait_for_progress(1)) << "the read did not start";
    // Copied after the transfer began, so the comparisons below show just what the dropped
    // messages did.
    const AppState during = state;
    const auto events = platform.events;
    clear_log();

    const std::vector<AppMessage> dropped = {
        SaveCustomData{},    ToggleKeepAlive{},  SettingsUpdate{0, state.options.lists[0][1]},
        AdminPasswdEdited{"111111"}, SerialChoice{handle.port_path()}, RefreshPorts{},
        MemDump{},           ExportJournal{},    ExportUsers{},
        ImportUsers{},       ExportSettings{},   ImportSettings{},
        MemUpload{},         TimeSync{},         UserEdited{0, UserField::Card, "AA"},
        RestoreBackup{},
    };
    std::vector<std::string> expected_lines;
    for (const auto& message : dropped) {
        // An answer lies ready for a file dialog, so a message that slipped past the guard would
        // go on with it and leave a trace in the dialogs.
        platform.answers.push_back("/nonexistent/would-be-used");
        send(state, message);
        expected_lines.push_back(std::string("busy: memory transfer running, ") + message_name(message) + " dropped");
    }
    // One line per message, in the order sent; a message handled in silence or logged twice breaks
    // the match.
    EXPECT_EQ(log_lines(), expected_lines);
    EXPECT_EQ(state.image, during.image);
    EXPECT_EQ(state.admin_pin_input, during.admin_pin_input);
    EXPECT_EQ(state.clock_text, during.clock_text);
    EXPECT_EQ(state.ports, during.ports);
    EXPECT_EQ(state.selected_port, during.selected_port);
    EXPECT_EQ(state.info_text, during.info_text);
    EXPECT_EQ(state.custom_text, during.custom_text);
    EXPECT_FALSE(state.keep_alive);
    EXPECT_TRUE(platform.dialogs.empty());
    EXPECT_EQ(platform.events, events);

    // The tick only prints; tabs and the custom text input still work.
    clear_log();
    send(state, PingKeepAlive{});
    EXPECT_EQ(log.str(), "попытка пинга..\n");
    send(state, UsersTab{});
    send(state, CustomDataChange{"Door 2"});
    EXPECT_EQ(state.tab, Tab::Users);
    EXPECT_EQ(state.custom_text, "Door 2");

    // Still before the gate opens: neither the dropped messages nor the tick put a command of
    // their own between the reads.
    for (auto op : operations(handle.commands())) EXPECT_EQ(op, OP_READ);

    // Has to come before the pump, which waits for a result the held thread cannot deliver.
    platform.open_gate();
    ASSERT_TRUE(platform.pump(state, context));
    EXPECT_EQ(state.image, prefix(HANDLE_MEMORY, READ_LENGTH));
    EXPECT_TRUE(state.keep_alive);
    EXPECT_EQ(state.custom_text, "Door 2") << "what is typed stays";
    // The memory, then the handle's texts.
    for (auto op : operations(handle.commands())) EXPECT_TRUE(op == OP_READ || op == OP_INFO || op == OP_GET_TEXT);

    // Once it ended, the same messages work again.
    send(state, ToggleKeepAlive{});
    // The finished read had restored keep-alive to true, so false here means the toggle was
    // handled.
    EXPECT_FALSE(state.keep_alive);
}

TEST_F(AppTest, ClosingDuringATransferStopsItCleanly) {
    // A full journal: the read would take far longer than this test.
    auto& handle = connect(holding(sim::demo_memory(40, (MEMORY_SIZE - JOURNAL_OFFSET) / ENTRY_SIZE)));
    ports = std::vector<std::string>{};
    // Held by pointer so that the test can destroy it at a chosen moment, in the middle of the
    // read. The fixture's own context stays out of this test.
    auto closing_context = std::make_unique<AppContext>(link, platform);
    AppState state = started(*closing_context);

    platform.close_gate();
    // Calls update directly because the message has to run on this context and not on the
    // fixture's.
    update(state, MemDump{}, *closing_context);
    ASSERT_TRUE(platform.wait_for_progress(1));

    // The closing runs on a thread of its own, since this one still has to open the gate for the
    // held reader. It also lets a closing that hangs be noticed by a time limit.
    auto closed = std::async(std::launch::async, [&] { closing_context.reset(); });
    // Give the closing a moment to ask for the stop before the held thread
    // goes on; if it comes late, the thread only reads a few more blocks.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    platform.open_gate();
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "closing hung";

    // The count is taken once the closing has returned and compared again after a pause; a reader
    // still alive would have added commands in between.
    const std::size_t commands = handle.commands().size();
    EXPECT_LT(commands, 200u) << "the read went on after the program closed";
    EXPECT_EQ(platform.posted_count(), 0u) << "nothing is handed to a loop that has ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(handle.commands().size(), commands) << "no thread left talking to the handle";
}

}  // namespace
}  // namespace kp2::test
