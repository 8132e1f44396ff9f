#include "ui/theme.hpp"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QStyleFactory>

namespace kp2::ui {

void apply_theme(QApplication& app) {
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);

    QPalette p;
    p.setColor(QPalette::Window, COLOR_BACKGROUND);
    p.setColor(QPalette::WindowText, COLOR_TEXT);
    p.setColor(QPalette::Base, COLOR_SHADE);
    p.setColor(QPalette::AlternateBase, COLOR_BACKGROUND);
    p.setColor(QPalette::Text, COLOR_TEXT);
    p.setColor(QPalette::PlaceholderText, COLOR_MUTED);
    p.setColor(QPalette::Button, COLOR_SHADE);
    p.setColor(QPalette::ButtonText, COLOR_TEXT);
    p.setColor(QPalette::BrightText, COLOR_DANGER);
    p.setColor(QPalette::Highlight, COLOR_PRIMARY);
    p.setColor(QPalette::HighlightedText, COLOR_BACKGROUND);
    p.setColor(QPalette::ToolTipBase, COLOR_SHADE);
    p.setColor(QPalette::ToolTipText, COLOR_TEXT);
    p.setColor(QPalette::Link, COLOR_PRIMARY);
    p.setColor(QPalette::Light, COLOR_SHADE.lighter(150));
    p.setColor(QPalette::Midlight, COLOR_SHADE.lighter(125));
    p.setColor(QPalette::Mid, COLOR_MUTED);
    p.setColor(QPalette::Dark, COLOR_BACKGROUND.darker(150));
    p.setColor(QPalette::Shadow, Qt::black);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, COLOR_MUTED);
    }
    p.setColor(QPalette::Disabled, QPalette::Button, COLOR_BACKGROUND);
    app.setPalette(p);

    QFont font = app.font();
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(DEFAULT_TEXT_SIZE);
    app.setFont(font);
}

}  // namespace kp2::ui
