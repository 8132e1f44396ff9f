#pragma once
// The window's look: the dark palette with its five colours, the default
// text size, the Fusion style.

#include <QColor>

class QApplication;
class QWidget;

namespace kp2::ui {

inline const QColor COLOR_BACKGROUND{0x00, 0x2B, 0x36};
inline const QColor COLOR_TEXT{0x93, 0xA1, 0xA1};
// Labels of buttons that can be pressed stand out; those that cannot fade.
inline const QColor COLOR_TEXT_STRONG{0xEE, 0xE8, 0xD5};
inline const QColor COLOR_BUTTON{0x0E, 0x4B, 0x5A};
inline const QColor COLOR_DISABLED{0x46, 0x5C, 0x63};
inline const QColor COLOR_PRIMARY{0x2A, 0xA1, 0x98};
inline const QColor COLOR_SUCCESS{0x85, 0x99, 0x00};
inline const QColor COLOR_DANGER{0xDC, 0x32, 0x2F};
// Shades derived from the background: inputs, buttons, filled boxes.
inline const QColor COLOR_SHADE{0x07, 0x36, 0x42};
inline const QColor COLOR_MUTED{0x58, 0x6E, 0x75};

// The connection mark: pure green while the handle answered, pure red otherwise.
inline const QColor COLOR_MARK_FOUND{0, 255, 0};
inline const QColor COLOR_MARK_LOST{255, 0, 0};

inline constexpr int DEFAULT_TEXT_SIZE = 16;

// Applies style, palette and font to the whole application.
void apply_theme(QApplication& app);

// A check box whose box reads on the dark background: larger, outlined,
// filled when checked.
void style_check_box(QWidget* box);

}  // namespace kp2::ui
