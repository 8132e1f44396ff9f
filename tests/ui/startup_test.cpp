// Start-up of the program: extra ports from the command line, the help, no
// display, the embedded picture.

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include "ui/logo.hpp"
#include "ui/startup.hpp"

namespace kp2::test {
namespace {

// Checks the port list merging and the picture decoding in-process, while the display and help
// tests start the built program as a child. Those two go through run_program, which collects exit
// code, output and errors for them to judge.
TEST(Startup, ExtraPortsFollowTheSystemsOwn) {
    using Ports = std::vector<std::string>;
    struct Case {
        const char* name;
        PortList system;
        Ports extra;
        PortList expected;
    };
    // Duplicates collapse and first-seen order holds: ttyS0 plus ttyNET, ttyS0, ttyNET gives
    // ttyS0, ttyNET. A system that cannot list (nullopt) stays nullopt unless an extra port is
    // given.
    const Case cases[] = {
        {"none given", Ports{"/dev/ttyS0"}, {}, Ports{"/dev/ttyS0"}},
        {"appended", Ports{"/dev/ttyS0"}, {"/tmp/ttyNET", "/dev/ttyS0", "/tmp/ttyNET"},
         Ports{"/dev/ttyS0", "/tmp/ttyNET"}},
        {"system cannot list", std::nullopt, {"/tmp/ttyNET"}, Ports{"/tmp/ttyNET"}},
        {"system cannot list, none given", std::nullopt, {}, std::nullopt},
        {"system lists none", Ports{}, {"/tmp/a", "/tmp/b"}, Ports{"/tmp/a", "/tmp/b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lister = ui::with_extra_ports([&c] { return c.system; }, c.extra);
        EXPECT_EQ(lister(), c.expected);
    }
}

struct ProgramRun {
    // Stays -1 when the program did not finish, so no expected exit code matches by accident.
    int exit_code = -1;
    QString out;
    QString err;
};

ProgramRun run_program(const QStringList& args, const QProcessEnvironment& env) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(KP2_CONFIG_PROGRAM), args);
    ProgramRun run;
    // False after 30 seconds, and also when the program could not be started.
    if (!process.waitForFinished(30000)) {
        process.kill();
        // Waits for the killed child to end before the QProcess is destroyed.
        process.waitForFinished();
        return run;
    }
    run.exit_code = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

TEST(Startup, WithoutADisplayTheProgramSaysSoInOneLine) {
    // Only PATH is set, so a DISPLAY of the test run does not reach the child.
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    const ProgramRun run = run_program({}, env);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err.count(QLatin1Char('\n')), 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("DISPLAY"))) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty());
}

TEST(Startup, HelpNamesThePortOption) {
    const ProgramRun run = run_program({QStringLiteral("--help")}, QProcessEnvironment());
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.out.contains(QStringLiteral("--port PATH")));

    // The option comes last with no value: exit code 2 and a message on stderr, where help gives 0
    // and stdout.
    const ProgramRun wrong = run_program({QStringLiteral("--port")}, QProcessEnvironment());
    EXPECT_EQ(wrong.exit_code, 2);
    EXPECT_TRUE(wrong.err.contains(QStringLiteral("--port needs a path")));
}

TEST(Startup, EmbeddedPictureDecodes) {
    auto logo = ui::load_logo();
    // ASSERT ends the test here, as the lines below dereference the optional.
    ASSERT_TRUE(logo.has_value());
    EXPECT_EQ(logo->size(), QSize(500, 500));
    EXPECT_TRUE(logo->hasAlphaChannel());
}

}  // namespace
}  // namespace kp2::test
