#pragma once
// The picture of the settings tab, carried inside the program.

#include <QImage>
#include <optional>

namespace kp2::ui {

inline constexpr int LOGO_SIZE = 500;

// Decodes the embedded picture; nothing when it is missing or does not decode
// to a 500 x 500 image.
std::optional<QImage> load_logo();

}  // namespace kp2::ui
