#pragma once
// What both programs do before and right after QApplication exists.

#include <QApplication>
#include <QImage>
#include <optional>
#include <string>
#include <vector>

#include "device/handle_link.hpp"

namespace kp2::ui {

// The one line printed when there is no display to open the window on, or
// nothing when a display (or an explicit Qt platform) is there.
std::optional<std::string> missing_display();

// Loads Qt's own Russian translations (dialog buttons, file dialogs, the
// text fields' menus) from Qt's translations folder, or from the program
// itself when it carries them (the Windows build does), and makes Russian the
// default locale. False when they are not installed: Qt's texts stay English.
bool load_qt_translations(QApplication& app);

// Decodes the embedded picture; on failure prints a clear message naming
// `program` on standard error and returns nothing.
std::optional<QImage> load_logo_or_report(const char* program);

// The ports `system` lists, followed by those of `extra` it does not list
// already. When the system cannot list its ports, the extra ports alone (or
// nothing, when there are none).
HandleLink::PortLister with_extra_ports(HandleLink::PortLister system, std::vector<std::string> extra);

}  // namespace kp2::ui
