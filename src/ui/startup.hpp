#pragma once
// What both programs do before and right after QApplication exists.

#include <QImage>
#include <optional>
#include <string>

namespace kp2::ui {

// The one line printed when there is no display to open the window on, or
// nothing when a display (or an explicit Qt platform) is there.
std::optional<std::string> missing_display();

// Decodes the embedded picture; on failure prints a clear message naming
// `program` on standard error and returns nothing.
std::optional<QImage> load_logo_or_report(const char* program);

}  // namespace kp2::ui
