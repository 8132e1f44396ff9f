// The window tests need one QApplication for the whole program; it runs on
// Qt's offscreen platform unless the environment names another.

#include <QApplication>

#include <gtest/gtest.h>

#include "ui/theme.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    kp2::ui::apply_theme(app);
    return RUN_ALL_TESTS();
}
