// The texts that tell why the handle was not reached, where the link's
// failures alone decide them, and the read's outcome.

#include <gtest/gtest.h>

#include <set>

#include "app/causes.hpp"

namespace kp2::test {
namespace {

using namespace kp2::app;

// Compares the texts shown to the user with exact Russian strings, built from hand-made link
// failures, scan results and read figures. No port is opened and no program state is needed,
// because each text follows from its arguments alone. The tests run from one failed port, through
// a scan over several ports and the headings of notices, to the line shown after a read. A change
// of wording has to be made here as well.
TEST(Causes, APortThatMayNotBeOpenedNamesTheGroupToJoin) {
    EXPECT_EQ(cause_text(LinkFailure{FailureCause::PermissionDenied, "/dev/ttyUSB0", std::nullopt, "dialout",
                                     "Permission denied"}),
              "Нет доступа к порту /dev/ttyUSB0: добавьте пользователя в группу dialout "
              "(sudo usermod -aG dialout $USER) и войдите в систему заново");
    // Where the system names no group, no hint.
    EXPECT_EQ(cause_text(LinkFailure{FailureCause::PermissionDenied, "COM3", std::nullopt, {}, {}}),
              "Нет доступа к порту COM3");
}

TEST(Causes, AScanWithoutTheHandleSaysWhereItLooked) {
    const PortList none = std::vector<std::string>{};
    const PortList two = std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB0"};
    const struct {
        // Names the row in the failure message, through SCOPED_TRACE below.
        const char* what;
        // Filled in order: the ports listed, the port the handle was found on, and one entry for
        // each port that gave no handle.
        ScanResult result;
        std::string text;
    } cases[] = {
        {"found", {two, "/dev/ttyUSB0", {}}, "Ручка найдена на /dev/ttyUSB0"},
        {"no ports", {none, std::nullopt, {}},
         "Последовательные порты не найдены: подключите адаптер ручки и нажмите «Обновить»"},
        {"one silent port", {std::vector<std::string>{"/dev/ttyS0"}, std::nullopt, {{"/dev/ttyS0", false, {}, true}}},
         "Ручка не найдена: проверен 1 порт (/dev/ttyS0), ручка на нём не отвечает; подключите ручку, проверьте "
         "питание и нажмите «Обновить»"},
        // A busy port is where the handle most likely is, whatever its place.
        {"a busy port among silent ones",
         {two,
          std::nullopt,
          {{"/dev/ttyS0", false, {}, true},
           {"/dev/ttyUSB0", false, link_failure(FailureCause::PortBusy, "Device or resource busy"), true}}},
         "Порт /dev/ttyUSB0 занят другой программой: закройте её и выберите порт снова"},
        {"two silent ports", {two, std::nullopt, {{"/dev/ttyS0", false, {}, true}, {"/dev/ttyUSB0", false, {}, false}}},
         "Ручка не отвечает ни на одном из 2 портов: проверьте подключение и питание"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(scan_outcome_text(c.result), c.text);
    }
}

TEST(Causes, NoticesAreHeadedByTheirCause) {
    // Every cause has a heading of its own; only a handle outside
    // programming mode is told to enter it.
    std::set<std::string> headings;
    // The causes are listed by hand, so one added to the enum is not covered until it is added
    // here too.
    for (FailureCause cause :
         {FailureCause::NoPort, FailureCause::PortMissing, FailureCause::PortBusy, FailureCause::PermissionDenied,
          FailureCause::NotSerial, FailureCause::PortOpenFailed, FailureCause::NotAnswering,
          FailureCause::OutsideProgrammingMode, FailureCause::LineLost, FailureCause::WriteNotConfirmed,
          FailureCause::Stopped, FailureCause::Other}) {
        // The other fields are the same for each cause, so a difference in heading can come from
        // the cause alone.
        const std::string heading = failure_heading(LinkFailure{cause, "COM3", std::nullopt, {}, {}});
        // `second` is false when the set already holds the heading, so two causes sharing one fail
        // here, with the text printed.
        EXPECT_TRUE(headings.insert(heading).second) << heading;
        // Comparing two truth values checks both directions: the right cause gives this heading,
        // and no other cause in the list does.
        EXPECT_EQ(heading == "Войдите в режим программирования ручки!", cause == FailureCause::OutsideProgrammingMode);
    }
    EXPECT_EQ(failure_heading(LinkFailure{FailureCause::NotAnswering, "COM3", std::nullopt, {}, {}}),
              "Нет связи с ручкой");
    EXPECT_EQ(failure_heading(LinkFailure{FailureCause::PortBusy, "COM3", std::nullopt, {}, {}}),
              "Порт занят другой программой");
}

TEST(Causes, ReadOutcomeInTenthsOfASecond) {
    // Tenths are rounded, with a half going up: 2950 ms is 29.5 tenths and shows as 3,0, while
    // 2949 ms shows as 2,9. The decimal mark is a comma, and a zero tenth is kept, as in 23,0.
    EXPECT_EQ(read_outcome_text(8912, std::chrono::milliseconds(2950)), "Прочитано 8912 байт за 3,0 с");
    EXPECT_EQ(read_outcome_text(4096, std::chrono::milliseconds(2949)), "Прочитано 4096 байт за 2,9 с");
    EXPECT_EQ(read_outcome_text(32768, std::chrono::milliseconds(23040)), "Прочитано 32768 байт за 23,0 с");
}

}  // namespace
}  // namespace kp2::test
