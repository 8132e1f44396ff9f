/*
 * Decodes the embedded resource strictly as PNG and gives a wrong-sized picture the same empty
 * result as a failed load.
 */
#include "ui/logo.hpp"

#include <QString>

namespace kp2::ui {

std::optional<QImage> load_logo() {
    QImage image;
    if (!image.load(QStringLiteral(":/kp2/logo.png"), "PNG")) return std::nullopt;
    if (image.width() != LOGO_SIZE || image.height() != LOGO_SIZE) return std::nullopt;
    return image;
}

}  // namespace kp2::ui
