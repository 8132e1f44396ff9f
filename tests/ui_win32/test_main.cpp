// The window's tests for Windows: one QApplication on Qt's offscreen
// platform (linked into the program), and backups kept in a fresh local
// application data folder inside a profile folder with a Russian name,
// removed at the end.

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#ifdef _WIN32
// Only the process environment is needed here; the user interface part of
// windows.h defines names (COLOR_BACKGROUND) that the theme uses.
#define WIN32_LEAN_AND_MEAN
#define NOUSER
#define NOGDI
#include <windows.h>
#endif

#include "core/operations.hpp"
#include "ui/startup.hpp"
#include "ui/theme.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

    namespace fs = std::filesystem;
    const fs::path scratch = fs::temp_directory_path() / ("kp2-ui-" + std::to_string(std::random_device{}()));
    const fs::path local = scratch / kp2::core::path_from_utf8("Иван") / "AppData" / "Local";
    std::error_code error;
    fs::create_directories(local, error);
    if (error) return 1;
#ifdef _WIN32
    SetEnvironmentVariableW(L"LOCALAPPDATA", local.c_str());
#else
    setenv("XDG_DATA_HOME", local.c_str(), 1);
#endif

    int status = 0;
    {
        QApplication app(argc, argv);
        // Settings (the last folder, the last site) of the tests' own, apart
        // from the program's; without an organisation Windows keeps none.
        QCoreApplication::setOrganizationName(QStringLiteral("kp2-config"));
        QCoreApplication::setApplicationName(QStringLiteral("kp2-ui-win32-tests"));
        kp2::ui::apply_theme(app);
        kp2::ui::load_qt_translations(app);
        status = RUN_ALL_TESTS();
    }
    fs::remove_all(scratch, error);
    return status;
}
