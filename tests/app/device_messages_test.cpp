// Start-up and the messages that reach the handle or edit the image, through
// the real link to simulated handles.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "app/causes.hpp"

#include "core/operations.hpp"
#include "app_fixture.hpp"
#include "device/transfer.hpp"

namespace kp2::test {
namespace {

using namespace kp2::app;

// Sends the program's messages through the real link to simulated handles and checks both ends:
// the program's state, log and notices, and what the handle was sent or now holds. A test usually
// starts its handles first, lets start-up scan for them, then sends a message. Work on the link
// runs as a job on the transfer thread, and its result shows in the state after `platform.pump`;
// `send_and_wait` is used where the moment in between is of no interest. The fixture's `ports`
// decides what a scan gets to see, so it is set before the scan that should use it.
Bytes custom_text_of(const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    bytes.resize(CUSTOM_TEXT_SIZE, ERASED_BYTE);
    return bytes;
}

// The custom text is padded to its full stored size, while the information text is passed as it
// is.
sim::SimOptions named_handle(const std::string& info, const std::string& custom) {
    sim::SimOptions options;
    options.info_text = info;
    options.custom_text = custom_text_of(custom);
    return options;
}

// A handle whose port exists and can be opened but which answers nothing, unlike a stopped one,
// whose line is gone.
sim::SimOptions silent_handle() {
    sim::SimOptions options;
    options.faults.silent = true;
    return options;
}

// A fixed moment makes runs repeatable. Expected clock texts are still formatted from it with the
// program's local time function, so the tests do not depend on the time zone.
const auto FIXED_NOW = std::chrono::system_clock::time_point(std::chrono::seconds(1756123509));

// A demo handle is named by its door: beside its pseudo-terminal, in place
// of a named pipe (Windows); any other port by its own name.
TEST(PortLabel, DemoHandlesAreNamedByTheirDoor) {
    AppState state;
    // Doors belong to ports by position. There are three ports and two doors, so the last port has
    // none and falls back to its own name.
    state.demo_ports = {"/dev/pts/7", "\\\\.\\pipe\\kp2-sim-41-2", "/dev/pts/9"};
    state.demo_doors = {"Офис", "Серверная"};
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/pts/7", "/dev/pts/7 (Офис)"},
        {"\\\\.\\pipe\\kp2-sim-41-2", "Серверная (демо)"},
        {"/dev/pts/9", "/dev/pts/9"},  // a demo handle whose door is not known
        {"COM3", "COM3"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
    };
    for (const auto& [port, label] : cases) EXPECT_EQ(port_label(state, port), label) << port;
}

TEST_F(AppTest, StartUpWithoutAnyPort) {
    // Has to be set before start-up, which takes the clock text checked below from it.
    platform.fixed_now = FIXED_NOW;
    AppState state = startup_state();
    EXPECT_TRUE(state.ports.empty());
    EXPECT_FALSE(state.selected_port);
    EXPECT_FALSE(state.handle_found);
    EXPECT_FALSE(state.info_text);
    EXPECT_FALSE(state.custom_text);
    // With no handle read, the program starts from the blank image.
    EXPECT_EQ(state.image, blank_image());
    EXPECT_EQ(state.tab, Tab::Journal);
    EXPECT_EQ(state.admin_pin_input, "");
    EXPECT_FALSE(state.keep_alive);
    EXPECT_FALSE(state.transfer);
    EXPECT_EQ(state.clock_text, core::format_local_time(FIXED_NOW, core::CLOCK_TEXT_FORMAT));
    EXPECT_EQ(state.options.lists, setting_options().lists);
    EXPECT_TRUE(platform.events.empty()) << "start-up shows no notice";
}

TEST_F(AppTest, StartUpFindsTheHandleOnTheSecondOfThreePorts) {
    // The port without an answer comes first, so the scan has to go past it. The third handle
    // would answer as well, which shows that the first one to answer is taken.
    const std::string silent = start_sim(silent_handle()).port_path();
    const std::string handle = start_sim(named_handle("KP-2 second", "Door 2")).port_path();
    const std::string third = start_sim(named_handle("KP-2 third", "Door 3")).port_path();
    ports = std::vector<std::string>{silent, handle, third};

    AppState state = started(context);
    EXPECT_EQ(state.selected_port, handle);
    EXPECT_TRUE(state.handle_found);
    EXPECT_EQ(state.info_text, "KP-2 second");
    EXPECT_EQ(state.custom_text, "Door 2");
    EXPECT_EQ(state.ports, (std::vector<std::string>{silent, handle, third}));
    // Start-up asks the handle for its texts only; its memory is not read, so the image is still
    // blank.
    EXPECT_EQ(state.image, blank_image());
    EXPECT_EQ(state.tab, Tab::Journal);
}

TEST_F(AppTest, StartUpWhenThePortsCannotBeListed) {
    // `nullopt` means that listing the ports failed, which differs from an empty list, where
    // listing worked and found none.
    ports = std::nullopt;
    AppState state = started(context);
    // The notice stands in the list in place of a port name, so an entry of `state.ports` is not
    // always a port that can be opened.
    EXPECT_EQ(state.ports, std::vector<std::string>{NO_PORTS_AT_START});
    EXPECT_FALSE(state.selected_port);
    EXPECT_FALSE(state.handle_found);
    EXPECT_EQ(state.image, blank_image());
}

TEST_F(AppTest, SerialChoiceReadsTheTextsAndProbes) {
    const std::string handle = start_sim(named_handle("KP-2 A", "Door A")).port_path();
    const std::string silent = start_sim(silent_handle()).port_path();
    AppState state = startup_state();

    const struct {
        const char* what;
        std::string port;
        std::optional<std::string> info;
        std::optional<std::string> custom;
        bool found;
    } steps[] = {
        {"the handle's port", handle, "KP-2 A", "Door A", true},
        // The port is in use by the link itself: opening it again fails and
        // everything goes over the connection already open to it.
        {"the port already open", handle, "KP-2 A", "Door A", true},
        // An empty reply is an empty text; no information text.
        {"a port without a handle", silent, std::nullopt, "", false},
    };
    // The steps share one state and one link, so their order matters: the second finds the port
    // already open only because the first opened it.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        send(state, SerialChoice{s.port});
        // The port is chosen at once; the handle is asked on the transfer thread.
        EXPECT_EQ(state.selected_port, s.port);
        // Checked before the pump, while the job is still held in the state.
        EXPECT_EQ(state.job, LinkJob::PortChoice);
        ASSERT_TRUE(platform.pump(state, context));
        EXPECT_EQ(state.info_text, s.info);
        EXPECT_EQ(state.custom_text, s.custom);
        // A choice of port sets both the field's text and the text known to be on the handle, so
        // here they agree.
        EXPECT_EQ(state.stored_text, s.custom);
        EXPECT_EQ(state.handle_found, s.found);
    }
    EXPECT_TRUE(platform.events.empty());
}

TEST_F(AppTest, SerialChoiceOfAPortThatCannotBeOpenedKeepsTheConnectionAndTellsWhy) {
    auto& handle = connect(named_handle("KP-2 A", "Door A"));
    // A port another program holds.
    auto& held = start_sim();
    // A second link with a log of its own takes the port, so the program's link finds it busy. It
    // lives until the end of the test, which keeps the port held for all the steps. It is given
    // its port directly and never has to find one, so its list of ports is empty.
    std::ostringstream other_log;
    HandleLink other(other_log, [] { return PortList{}; });
    ASSERT_TRUE(set_port(other, held.port_path()));

    AppState state = startup_state();
    ASSERT_TRUE(state.handle_found);
    const struct {
        std::string port;
        std::string status;
    } cases[] = {
        {"/nonexistent/ttyKP2",
         "Порт /nonexistent/ttyKP2 не найден: проверьте, подключён ли адаптер ручки, и нажмите «Обновить»"},
        {held.port_path(),
         "Порт " + held.port_path() + " занят другой программой: закройте её и выберите порт снова"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        send_and_wait(state, SerialChoice{c.port});
        // The choice moves to the new port even though opening it failed, so from here on the
        // selected port and the link's port differ.
        EXPECT_EQ(state.selected_port, c.port);
        // No handle is reached on the port chosen: no texts, a red mark.
        EXPECT_FALSE(state.info_text);
        EXPECT_FALSE(state.custom_text);
        EXPECT_FALSE(state.handle_found);
        EXPECT_EQ(state.status, c.status);
        EXPECT_EQ(link.port_name(), handle.port_path()) << "the old connection stays";
    }
    // A tick pings the old connection, which says nothing about the port chosen.
    state.keep_alive = true;
    // Keep-alive has to be on, or the tick would send nothing and the check would prove nothing.
    // The old handle can still answer, yet that answer must not turn the mark on for a port that
    // was not reached.
    send_and_wait(state, PingKeepAlive{});
    EXPECT_FALSE(state.handle_found);
}

TEST_F(AppTest, RefreshScansThePortsAndKeepsAChoiceThatAnswers) {
    auto& first = start_sim(named_handle("KP-2 A", "Door A"));
    AppState state = startup_state();
    send_and_wait(state, SerialChoice{first.port_path()});
    ASSERT_TRUE(state.handle_found);
    // The first checks see the state while the scan is still under way, and the pump then brings
    // its result. An ASSERT that fails in here leaves only the lambda, not the test.
    auto refresh = [&] {
        send(state, RefreshPorts{});
        EXPECT_TRUE(state.scan);
        EXPECT_EQ(state.status, STATUS_SEARCHING);
        ASSERT_TRUE(platform.pump(state, context));
    };

    const struct {
        // What the system lists, against what the state shows: a failed listing shows a notice, an
        // empty one shows nothing.
        PortList listed;
        std::vector<std::string> shown;
    } cases[] = {
        {std::vector<std::string>{"/dev/ttyS9", "/dev/ttyUSB3"}, {"/dev/ttyS9", "/dev/ttyUSB3"}},
        {std::vector<std::string>{}, {}},
        {std::nullopt, {NO_PORTS_ON_REFRESH}},
    };
    for (const auto& c : cases) {
        ports = c.listed;
        // Typed anew in each round, so a scan that put "Door A" back into the field would be
        // caught.
        send(state, CustomDataChange{"typed, not saved"});
        refresh();
        EXPECT_EQ(state.ports, c.shown);
        // The chosen port answers: it stays, listed or not, and so do the texts.
        EXPECT_EQ(state.selected_port, first.port_path());
        EXPECT_TRUE(state.handle_found);
        EXPECT_EQ(state.info_text, "KP-2 A");
        EXPECT_EQ(state.custom_text, "typed, not saved");
        EXPECT_EQ(state.status, "Ручка найдена на " + first.port_path());
    }

    // The handle on the chosen port falls silent; another answers.
    sim::SimFaults mute;
    // Used for both handles in turn: first to make the scan move to the second, then to leave it
    // with no answer at all.
    mute.silent = true;
    first.set_faults(mute);
    auto& second = start_sim(named_handle("KP-2 B", "Door B"));
    ports = std::vector<std::string>{first.port_path(), second.port_path()};
    refresh();
    EXPECT_EQ(state.selected_port, second.port_path());
    EXPECT_TRUE(state.handle_found);
    EXPECT_EQ(state.info_text, "KP-2 B");
    EXPECT_EQ(state.custom_text, "Door B");
    // The link has moved along with the choice, unlike after a choice that could not be opened.
    EXPECT_EQ(link.port_name(), second.port_path());

    // Nothing answers: the choice stays, the mark turns red and says why.
    second.set_faults(mute);
    refresh();
    EXPECT_EQ(state.selected_port, second.port_path());
    EXPECT_FALSE(state.handle_found);
    EXPECT_EQ(state.status, "Ручка не отвечает ни на одном из 2 портов: проверьте подключение и питание");

    // Messages that need the link wait for the scan: they are dropped meanwhile.
    send(state, RefreshPorts{});
    // Cleared after the scan has begun, so that the only line left is the one about the dropped
    // message.
    clear_log();
    send(state, TimeSync{});
    EXPECT_EQ(log_lines(), std::vector<std::string>{"busy: port scan running, TimeSync dropped"});
    // Lets the scan finish before the test ends.
    ASSERT_TRUE(platform.pump(state, context));
}

TEST_F(AppTest, KeepAliveTickPingsOnlyWhenSwitchedOn) {
    auto& handle = connect();
    AppState state = startup_state();

    // The state and the handle are shared by both rounds, so the switch, the commands and the log
    // are set anew in each.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "on" : "off");
        state.keep_alive = on;
        handle.clear_commands();
        clear_log();
        send_and_wait(state, PingKeepAlive{});
        const auto ops = operations(handle.commands());
        if (on) {
            // Only lines with these beginnings are compared, so whatever else the exchange logs
            // does not matter.
            EXPECT_EQ(lines_starting({"попытка", "успешно"}),
                      (std::vector<std::string>{"попытка пинга..", "успешно"}));
            EXPECT_NE(std::find(ops.begin(), ops.end(), OP_PING), ops.end());
        } else {
            // The whole log is compared here: a tick prints its attempt even when switched off,
            // but then sends nothing.
            EXPECT_EQ(log.str(), "попытка пинга..\n");
            EXPECT_TRUE(ops.empty());
        }
        EXPECT_EQ(state.keep_alive, on);
    }
    EXPECT_TRUE(platform.events.empty());
}

TEST_F(AppTest, ToggleKeepAlivePrintsTheNewValue) {
    AppState state = startup_state();
    // Drops what start-up printed, since the whole log is compared below.
    clear_log();
    send(state, ToggleKeepAlive{});
    EXPECT_TRUE(state.keep_alive);
    send(state, ToggleKeepAlive{});
    EXPECT_FALSE(state.keep_alive);
    EXPECT_EQ(log.str(),
              "переключение режима сохранения соединения: true\n"
              "переключение режима сохранения соединения: false\n");
}

TEST_F(AppTest, TimeSyncSetsTheHandlesClockAndSaysWhetherItWasTaken) {
    auto& handle = connect();
    AppState state = startup_state();
    // Changed after start-up, so the clock text must be taken when the message is handled and not
    // reused from the start.
    platform.fixed_now = FIXED_NOW + std::chrono::hours(24 * 30);
    send(state, TimeSync{});
    const std::string expected = core::format_local_time(*platform.fixed_now, core::CLOCK_TEXT_FORMAT);
    // The text shown changes at once, before the handle has answered.
    EXPECT_EQ(state.clock_text, expected);
    EXPECT_EQ(state.job, LinkJob::SetClock) << "the clock is set on the transfer thread";
    ASSERT_TRUE(platform.pump(state, context));
    // The text is parsed back so that the handle's clock is compared with just what the user sees.
    auto clock = parse_clock_text(expected);
    ASSERT_TRUE(clock);
    EXPECT_EQ(handle.clock(), *clock);
    EXPECT_EQ(state.status, STATUS_CLOCK_SET + expected);

    // A handle that keeps silent did not confirm it; a line that is gone
    // did not take it, and the mark follows.
    const std::string port = handle.port_path();
    sim::SimFaults mute;
    mute.silent = true;
    handle.set_faults(mute);
    send_and_wait(state, TimeSync{});
    EXPECT_EQ(state.status, "Ручка не подтвердила установку часов: Ручка не отвечает на " + port +
                                ": проверьте подключение и питание");
    EXPECT_TRUE(state.handle_found) << "silence to the clock command is no lost handle";
    handle.stop();
    send_and_wait(state, TimeSync{});
    // `rfind` with position 0 finds the text only at the very start, so this checks a prefix. The
    // reason after it is left open, except that it must name the port.
    EXPECT_EQ(state.status.rfind("Часы ручки не установлены: ", 0), 0u) << state.status;
    EXPECT_NE(state.status.find(port), std::string::npos) << state.status;
    EXPECT_FALSE(state.handle_found);
    EXPECT_TRUE(platform.events.empty()) << "the status line tells, no notice";
}

TEST_F(AppTest, SaveCustomDataSendsSixtyFourBytesAndReadsThemBack) {
    auto& handle = connect(named_handle("KP-2 A", "Door A"));
    AppState state = startup_state();
    ASSERT_EQ(state.stored_text, "Door A");
    // 64 bytes that fit and 6 that do not: the handle must hold only the L's, with nothing of the
    // tail.
    const std::string seventy = std::string(64, 'L') + "TAIL70";
    const struct {
        std::optional<std::string> text;
        Bytes stored;
        std::string read_back;
    } cases[] = {
        {"abc", custom_text_of("abc"), "abc"},
        {std::string(64, 'x'), Bytes(64, 'x'), std::string(64, 'x')},
        {seventy, Bytes(64, 'L'), std::string(64, 'L')},
        {"", Bytes(64, ERASED_BYTE), ""},
        {std::nullopt, Bytes(64, ERASED_BYTE), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        // Set directly in the state, which also allows the row with no text at all. That row is
        // stored like an empty one, as 64 erased bytes.
        state.custom_text = c.text;
        send(state, SaveCustomData{});
        EXPECT_EQ(state.job, LinkJob::SaveText);
        ASSERT_TRUE(platform.pump(state, context));
        EXPECT_EQ(handle.custom_text(), c.stored);
        EXPECT_EQ(state.custom_text, c.text) << "the text stays as typed";
        // The padding is not part of the text read back: "abc" is stored with 61 erased bytes
        // after it and comes back as "abc".
        EXPECT_EQ(state.stored_text, c.read_back) << "the top bar shows what the handle gives back";
        EXPECT_EQ(state.status, STATUS_TEXT_STORED);
    }

    // Typed, then the handle falls silent or goes: the handle's text stays
    // shown as it was, and the status line says the text was not stored.
    send_and_wait(state, CustomDataChange{"Door B"});
    // Stores "Door B" while the handle still answers, so that the failures below have a known
    // earlier text to keep.
    send_and_wait(state, SaveCustomData{});
    const std::string port = handle.port_path();
    sim::SimFaults mute;
    mute.silent = true;
    handle.set_faults(mute);
    send_and_wait(state, CustomDataChange{"Door C"});
    send_and_wait(state, SaveCustomData{});
    // The two texts now differ: the field keeps what was typed, while the stored text changes only
    // when the handle has taken it.
    EXPECT_EQ(state.stored_text, "Door B");
    EXPECT_EQ(state.custom_text, "Door C");
    EXPECT_EQ(state.status, "Текст ручки не сохранён: Ручка не отвечает на " + port +
                                ": проверьте подключение и питание");
    handle.stop();
    send_and_wait(state, SaveCustomData{});
    EXPECT_EQ(state.stored_text, "Door B");
    EXPECT_EQ(state.status.rfind("Текст ручки не сохранён: ", 0), 0u) << state.status;
    EXPECT_FALSE(state.handle_found);
    EXPECT_TRUE(platform.events.empty());
}

TEST_F(AppTest, EditsChangeOnlyTheirBytesOfTheImage) {
    const MemoryImage start = sim::demo_memory(40, 10);
    const SettingOptions options = setting_options();
    // Bytes expected at an offset of the image. Settings lie at 0 to 3 and the administrator's PIN
    // at 10 to 15. User entries follow from 16 in steps of 16, with the UID in the first 10 bytes
    // and the PIN in the last 6. The PIN of entry 3 is thus at 16 + 48 + 10 = 74, and entry 254
    // starts at 4080.
    struct Change {
        std::size_t offset;
        Bytes bytes;
    };
    const struct {
        const char* what;
        AppMessage message;
        // Empty where the message must leave the image alone, such as entry 255, which would start
        // at 4096. A setting is stored as its option's place in the list, and an unknown text as
        // 0. Unused bytes of a user's UID or PIN are 0xFF, but the administrator's PIN is filled
        // up with zeros.
        std::vector<Change> changes;
        // What the field for the administrator's PIN shows afterwards: "42" becomes "420000",
        // filled up like the bytes. `nullopt` means the message must not touch the field.
        std::optional<std::string> pin_input;
    } cases[] = {
        {"keypad format", SettingsUpdate{1, options.lists[1][2]}, {{1, {2}}}, std::nullopt},
        {"access mode", SettingsUpdate{3, options.lists[3].back()},
         {{3, {static_cast<std::uint8_t>(options.lists[3].size() - 1)}}}, std::nullopt},
        {"unknown option text", SettingsUpdate{0, "no such option"}, {{0, {0}}}, std::nullopt},
        {"list beyond the four settings", SettingsUpdate{10, "x"}, {}, std::nullopt},
        {"admin PIN of two digits", AdminPasswdEdited{"42"}, {{10, {4, 2, 0, 0, 0, 0}}}, "420000"},
        {"admin PIN of six digits", AdminPasswdEdited{"987650"}, {{10, {9, 8, 7, 6, 5, 0}}}, "987650"},
        {"UID of the last entry", UserEdited{254, UserField::Card, "0A0B0C"},
         {{4080, {0x0A, 0x0B, 0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}}, std::nullopt},
        {"PIN of entry 3", UserEdited{3, UserField::Pin, "7301"}, {{16 + 48 + 10, {7, 3, 0, 1, 0xFF, 0xFF}}}, std::nullopt},
        {"cleared PIN", UserEdited{3, UserField::Pin, ""}, {{16 + 48 + 10, Bytes(6, 0xFF)}}, std::nullopt},
        {"entry 255 is beyond the table", UserEdited{255, UserField::Card, "AABB"}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh state for each row, so edits do not add up.
        AppState state = startup_state();
        state.image = start;
        // A marker that is no PIN, so any write to the field by another kind of edit shows.
        state.admin_pin_input = "unchanged";
        send(state, c.message);
        MemoryImage expected = start;
        for (const auto& change : c.changes) {
            std::copy(change.bytes.begin(), change.bytes.end(),
                      expected.begin() + static_cast<std::ptrdiff_t>(change.offset));
        }
        // The whole image is compared, so a byte changed outside the expected places fails too.
        EXPECT_EQ(state.image, expected);
        EXPECT_EQ(state.admin_pin_input, c.pin_input.value_or("unchanged"));
    }
}

TEST_F(AppTest, TabsAndCustomTextChangeOnlyTheState) {
    auto& handle = connect();
    AppState state = startup_state();
    // Start-up has already talked to the handle; without this the last check would see those
    // commands.
    handle.clear_commands();
    const MemoryImage image = state.image;
    send(state, SettingsTab{});
    EXPECT_EQ(state.tab, Tab::Settings);
    send(state, UsersTab{});
    EXPECT_EQ(state.tab, Tab::Users);
    send(state, JournalTab{});
    EXPECT_EQ(state.tab, Tab::Journal);
    send(state, CustomDataChange{"Склад 4"});
    EXPECT_EQ(state.custom_text, "Склад 4");
    send(state, CustomDataChange{""});
    // An emptied field holds an empty text, which is not the same as having no text, as at a start
    // without a handle.
    EXPECT_EQ(state.custom_text, "");
    EXPECT_EQ(state.image, image);
    // Typing alone sends nothing; the text goes to the handle only with SaveCustomData.
    EXPECT_TRUE(handle.commands().empty());
}

}  // namespace
}  // namespace kp2::test
