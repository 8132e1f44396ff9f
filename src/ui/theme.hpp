#pragma once
// The window's look: the dark palette with its five colours, the default
// text size, the Fusion style.

#include <QColor>

class QApplication;

namespace kp2::ui {

inline const QColor COLOR_BACKGROUND{0x00, 0x2B, 0x36};
inline const QColor COLOR_TEXT{0x83, 0x94, 0x96};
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

}  // namespace kp2::ui
