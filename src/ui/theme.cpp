/*
 * Gives the application its look from the colour constants in the header: apply_theme() sets the
 * style, then the palette, then the font for all widgets, while style_check_box() is called for
 * single boxes and overrides the palette there with a style sheet.
 */
#include "ui/theme.hpp"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QStyleFactory>
#include <QWidget>

namespace kp2::ui {

void apply_theme(QApplication& app) {
    // create() gives null when the style is not available; the default style then stays and the
    // palette is still applied.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);

    QPalette p;
    p.setColor(QPalette::Window, COLOR_BACKGROUND);
    p.setColor(QPalette::WindowText, COLOR_TEXT);
    p.setColor(QPalette::Base, COLOR_SHADE);
    p.setColor(QPalette::AlternateBase, COLOR_BACKGROUND);
    p.setColor(QPalette::Text, COLOR_TEXT);
    p.setColor(QPalette::PlaceholderText, COLOR_MUTED);
    p.setColor(QPalette::Button, COLOR_BUTTON);
    p.setColor(QPalette::ButtonText, COLOR_TEXT_STRONG);
    p.setColor(QPalette::BrightText, COLOR_DANGER);
    p.setColor(QPalette::Highlight, COLOR_PRIMARY);
    p.setColor(QPalette::HighlightedText, COLOR_BACKGROUND);
    p.setColor(QPalette::ToolTipBase, COLOR_SHADE);
    p.setColor(QPalette::ToolTipText, COLOR_TEXT);
    p.setColor(QPalette::Link, COLOR_PRIMARY);
    // The factors are percentages of the colour's brightness: lighter(150) takes the shade from 66
    // to 99, and darker(150) takes the background from 54 to 36.
    p.setColor(QPalette::Light, COLOR_SHADE.lighter(150));
    p.setColor(QPalette::Midlight, COLOR_SHADE.lighter(125));
    p.setColor(QPalette::Mid, COLOR_MUTED);
    p.setColor(QPalette::Dark, COLOR_BACKGROUND.darker(150));
    p.setColor(QPalette::Shadow, Qt::black);
    // The calls above set a role for every colour group, so the disabled colours must be set after
    // them or they would be overwritten.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, COLOR_DISABLED);
    }
    p.setColor(QPalette::Disabled, QPalette::Button, COLOR_BACKGROUND);
    p.setColor(QPalette::Disabled, QPalette::Base, COLOR_BACKGROUND);
    app.setPalette(p);

    // Starting from the application's font keeps its family; the style hint matters only when that
    // family cannot be found.
    QFont font = app.font();
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(DEFAULT_TEXT_SIZE);
    app.setFont(font);
}

void style_check_box(QWidget* box) {
    // A box both checked and focused matches the last two rules equally, and the later one wins,
    // so the focus colour shows on its border.
    box->setStyleSheet(QStringLiteral("QCheckBox { spacing: 8px; color: %1; }"
                                      "QCheckBox::indicator { width: 18px; height: 18px; border: 2px solid %2;"
                                      " border-radius: 3px; background: %3; }"
                                      "QCheckBox::indicator:checked { background: %4; border-color: %1; }"
                                      "QCheckBox::indicator:focus { border-color: %4; }")
                           .arg(COLOR_TEXT_STRONG.name(), COLOR_TEXT.name(), COLOR_BACKGROUND.name(),
                                COLOR_PRIMARY.name()));
}

}  // namespace kp2::ui
