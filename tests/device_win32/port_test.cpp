// The serial layer on Windows, run under wine against simulated handles that
// run natively on pseudo-terminals mapped as COM ports. scripts/windows-test.sh
// starts them and names them in the environment:
//   KP2_TEST_PORT         a handle whose memory is the file KP2_TEST_MEMORY
//   KP2_TEST_SILENT_PORT  a line on which nothing ever answers
// The simulator also runs in-process here, on a named pipe, as the demo uses it.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "device/commands.hpp"
#include "device/handle_link.hpp"
#include "device/port_scan.hpp"
#include "device/transfer.hpp"
#include "sim/handle_sim.hpp"

namespace kp2::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

class PortTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = env("KP2_TEST_PORT");
        silent = env("KP2_TEST_SILENT_PORT");
        ASSERT_FALSE(port.empty() || silent.empty() || env("KP2_TEST_MEMORY").empty())
            << "KP2_TEST_PORT, KP2_TEST_SILENT_PORT and KP2_TEST_MEMORY name the simulated lines "
               "(scripts/windows-test.sh sets them)";
    }

    Bytes memory_file() const {
        std::ifstream in(env("KP2_TEST_MEMORY"), std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::string port, silent;
    std::ostringstream log;
};

unsigned long com_number(const std::string& name) {
    unsigned long n = 0;
    std::from_chars(name.data() + std::min<std::size_t>(3, name.size()), name.data() + name.size(), n);
    return n;
}

TEST_F(PortTest, OpenTellsWhyAPortCannotBeOpened) {
    const auto file = std::filesystem::temp_directory_path() / "kp2-not-a-port.txt";
    std::ofstream(file) << "plain file";
    struct Case {
        std::string name;
        FailureCause cause;
    };
    const Case cases[] = {
        {"COM199", FailureCause::PortMissing},
        {file.string(), FailureCause::NotSerial},
        {"NUL", FailureCause::NotSerial},
    };
    for (const auto& c : cases) {
        auto opened = SerialPort::open(c.name);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error().cause, c.cause) << opened.error();
        EXPECT_EQ(opened.error().port, c.name);
    }
    std::filesystem::remove(file);
}

// What Windows answers when a COM port cannot be opened. A port held by
// another program answers "access denied" (wine does not keep ports
// exclusive, so only the mapping can be checked here).
TEST(PortOpenFailure, NamesThePortAndTheCause) {
    struct Case {
        DWORD error;
        FailureCause cause;
    };
    const Case cases[] = {
        {ERROR_FILE_NOT_FOUND, FailureCause::PortMissing},
        {ERROR_PATH_NOT_FOUND, FailureCause::PortMissing},
        {ERROR_ACCESS_DENIED, FailureCause::PortBusy},
        {ERROR_SHARING_VIOLATION, FailureCause::PortBusy},
        {ERROR_INVALID_FUNCTION, FailureCause::NotSerial},
        {ERROR_GEN_FAILURE, FailureCause::PortOpenFailed},
    };
    for (const auto& c : cases) {
        const LinkFailure failure = port_open_failure("COM3", static_cast<int>(c.error));
        EXPECT_EQ(failure.cause, c.cause) << c.error;
        EXPECT_EQ(failure.port, "COM3");
        EXPECT_TRUE(failure.group.empty()) << "Windows has no group to join";
    }
    // The system's own words, for a failure nothing else tells.
    const LinkFailure other = port_open_failure("COM3", ERROR_GEN_FAILURE);
    EXPECT_FALSE(other.detail.empty());
    EXPECT_EQ(failure_text(other), "cannot open COM3: " + other.detail);
}

TEST_F(PortTest, PortsAreListedInTheOrderOfTheirNumbers) {
    auto ports = system_ports();
    ASSERT_TRUE(ports);
    for (const auto& name : {port, silent})
        EXPECT_NE(std::find(ports->begin(), ports->end(), name), ports->end()) << name;
    EXPECT_TRUE(std::is_sorted(ports->begin(), ports->end(),
                               [](const auto& a, const auto& b) { return com_number(a) < com_number(b); }))
        << ::testing::PrintToString(*ports);
}

TEST_F(PortTest, ReadsReturnAtOnceAndWaitingEndsWithInput) {
    auto opened = SerialPort::open(port);
    ASSERT_TRUE(opened) << opened.error();
    SerialPort& line = *opened;

    std::uint8_t buffer[64];
    auto nothing = line.read(buffer);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, 0u);

    const auto ping_command = command_header(OP_PING, 0, 0);
    ASSERT_TRUE(line.write_all(ping_command));
    ASSERT_TRUE(line.flush());
    auto ready = line.wait_readable(5s);
    ASSERT_TRUE(ready);
    EXPECT_TRUE(*ready);
    auto got = line.read(buffer);
    ASSERT_TRUE(got);
    EXPECT_GT(*got, 0u);

    // The rest of the answer, and a second one, are dropped unread.
    ASSERT_TRUE(line.write_all(ping_command));
    ASSERT_TRUE(line.flush());
    ASSERT_TRUE(line.wait_readable(5s));
    std::this_thread::sleep_for(300ms);
    line.discard_input();
    auto after = line.read(buffer);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, 0u);
}

TEST_F(PortTest, WaitingOnASilentLineLastsItsLimit) {
    auto opened = SerialPort::open(silent);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->write_all(command_header(OP_PING, 0, 0)));
    const auto start = Clock::now();
    auto ready = opened->wait_readable(200ms);
    ASSERT_TRUE(ready);
    EXPECT_FALSE(*ready);
    EXPECT_GE(Clock::now() - start, 200ms);
}

TEST_F(PortTest, ScanFindsTheHandleBehindASilentPort) {
    HandleLink link(log, [&] { return PortList(std::vector<std::string>{silent, port}); });
    const ScanResult scan = scan_ports(link);
    ASSERT_TRUE(scan.found) << log.str();
    EXPECT_EQ(*scan.found, port);
    ASSERT_EQ(scan.probes.size(), 2u);
    EXPECT_FALSE(scan.probes[0].answered);
    EXPECT_NE(log.str().find("found handle on port " + port), std::string::npos) << log.str();
    auto info = get_info_text(link);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->empty());
}

TEST_F(PortTest, MemoryReadsByteExactAndWritesAreReadBack) {
    const Bytes file = memory_file();
    ASSERT_GE(file.size(), MEMORY_SIZE);
    HandleLink link(log, [] { return PortList(); });
    ASSERT_TRUE(set_port(link, port));

    auto image = read_memory(link);
    ASSERT_TRUE(image) << image.error();
    ASSERT_GE(image->size(), CONFIG_AREA_SIZE);
    ASSERT_LE(image->size(), file.size());
    EXPECT_TRUE(std::equal(image->begin(), image->end(), file.begin()));
    // The read stops only where the journal is erased.
    EXPECT_TRUE(std::all_of(file.begin() + static_cast<std::ptrdiff_t>(image->size()), file.end(),
                            [](std::uint8_t b) { return b == ERASED_BYTE; }));

    // Users changed in the program's copy reach the handle, checked by its
    // own read-back, and a second read sees them.
    Bytes config(image->begin(), image->begin() + CONFIG_AREA_SIZE);
    for (std::size_t i = USER_TABLE_OFFSET; i < USER_TABLE_OFFSET + 3 * ENTRY_SIZE; ++i)
        config[i] = static_cast<std::uint8_t>(i * 7);
    auto written = write_memory(link, config);
    ASSERT_TRUE(written) << written.error();
    auto again = read_memory(link);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(std::equal(config.begin() + USER_TABLE_OFFSET, config.end(), again->begin() + USER_TABLE_OFFSET));
}

// The demo's line: the simulator in-process on a named pipe, open to one
// program at a time, as a COM port is.
TEST(PipeLine, CarriesTheHandleLikeAPort) {
    sim::SimOptions options;
    options.memory = sim::demo_memory(5, 30);
    auto started = sim::HandleSim::start(options);
    ASSERT_TRUE(started) << started.error();
    sim::HandleSim& handle = **started;
    std::ostringstream log;
    HandleLink link(log, [&] { return PortList(std::vector<std::string>{handle.port_path()}); });

    ASSERT_TRUE(scan_ports(link).found) << log.str();
    auto again = SerialPort::open(handle.port_path());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().cause, FailureCause::PortBusy);

    auto image = read_memory(link);
    ASSERT_TRUE(image) << image.error();
    const MemoryImage memory = handle.memory();
    ASSERT_GE(image->size(), CONFIG_AREA_SIZE);
    EXPECT_TRUE(std::equal(image->begin(), image->end(), memory.begin()));

    // The line goes away: the next exchange fails instead of waiting.
    handle.stop();
    EXPECT_FALSE(ping(link));
}

}  // namespace
}  // namespace kp2::test
