// The window tests need one QApplication for the whole program; it runs on
// Qt's offscreen platform unless the environment names another.

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "ui/startup.hpp"
#include "ui/theme.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Backups kept before writes go to a folder of the tests' own.
    QTemporaryDir data;
    if (!data.isValid()) return 1;
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    // And the user's settings to one of theirs.
    qputenv("XDG_CONFIG_HOME", data.path().toUtf8());
    QApplication app(argc, argv);
    // Settings (the last folder, the last site) of the tests' own, apart
    // from the program's; without an organisation Windows keeps none.
    QCoreApplication::setOrganizationName(QStringLiteral("kp2-config"));
    QCoreApplication::setApplicationName(QStringLiteral("kp2-ui-tests"));
    kp2::ui::apply_theme(app);
    // As the programs do: Qt's own texts in Russian (checked by a test).
    kp2::ui::load_qt_translations(app);
    return RUN_ALL_TESTS();
}
