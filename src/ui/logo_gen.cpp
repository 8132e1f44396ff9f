// kp2-logo-gen: paints the picture of the settings tab (500 x 500, with an
// alpha channel) into a PNG file. Run by the build; the PNG is then carried
// inside the program as a resource.
//
// The picture: a lock handle seen from the front, a tall plate with a keypad
// and a card reader window, its lever pointing right, and the waves of a card
// being read, in the window's colours.

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRadialGradient>
#include <QRectF>

#include <cstdio>

namespace {

const QColor BACKGROUND(0x00, 0x2B, 0x36);
const QColor BASE(0x07, 0x36, 0x42);
const QColor TEXT(0x83, 0x94, 0x96);
const QColor PRIMARY(0x2A, 0xA1, 0x98);
const QColor SUCCESS(0x85, 0x99, 0x00);
const QColor LIGHT(0xEE, 0xE8, 0xD5);

void paint(QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing, true);

    // Round badge.
    QRadialGradient glow(QPointF(250, 230), 260);
    glow.setColorAt(0.0, BASE.lighter(130));
    glow.setColorAt(1.0, BACKGROUND);
    p.setPen(QPen(PRIMARY, 10));
    p.setBrush(glow);
    p.drawEllipse(QRectF(10, 10, 480, 480));

    // Card waves, upper right.
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < 3; ++i) {
        QColor c = PRIMARY;
        c.setAlphaF(1.0 - 0.25 * i);
        p.setPen(QPen(c, 12, Qt::SolidLine, Qt::RoundCap));
        const double r = 40 + 32 * i;
        p.drawArc(QRectF(300 - r, 150 - r, 2 * r, 2 * r), 0 * 16, 90 * 16);
    }

    // The plate.
    QLinearGradient metal(QPointF(150, 0), QPointF(270, 0));
    metal.setColorAt(0.0, TEXT.darker(160));
    metal.setColorAt(0.5, TEXT);
    metal.setColorAt(1.0, TEXT.darker(190));
    p.setPen(QPen(BACKGROUND, 4));
    p.setBrush(metal);
    p.drawRoundedRect(QRectF(150, 70, 120, 360), 40, 40);

    // Reader window with a status light.
    p.setBrush(BACKGROUND);
    p.drawRoundedRect(QRectF(170, 95, 80, 50), 12, 12);
    p.setPen(Qt::NoPen);
    p.setBrush(SUCCESS);
    p.drawEllipse(QPointF(210, 120), 9, 9);

    // Keypad: three by four keys.
    p.setBrush(BASE);
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 3; ++col) {
            const QRectF key(170 + col * 28, 160 + row * 28, 22, 22);
            p.setBrush(row == 3 && col != 1 ? PRIMARY : BASE);
            p.drawRoundedRect(key, 5, 5);
        }
    }

    // Spindle and lever.
    p.setBrush(BACKGROUND);
    p.drawEllipse(QPointF(210, 330), 30, 30);
    QPainterPath lever;
    lever.moveTo(195, 315);
    lever.lineTo(400, 300);
    lever.quadTo(430, 298, 430, 325);
    lever.quadTo(430, 352, 400, 350);
    lever.lineTo(195, 345);
    lever.closeSubpath();
    QLinearGradient shine(QPointF(0, 300), QPointF(0, 352));
    shine.setColorAt(0.0, LIGHT);
    shine.setColorAt(1.0, TEXT.darker(130));
    p.setPen(QPen(BACKGROUND, 4));
    p.setBrush(shine);
    p.drawPath(lever);
    p.setBrush(PRIMARY);
    p.drawEllipse(QPointF(210, 330), 18, 18);

    // Key hole.
    p.setPen(Qt::NoPen);
    p.setBrush(BACKGROUND);
    p.drawEllipse(QPointF(210, 392), 9, 9);
    p.drawRect(QRectF(206, 392, 8, 20));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kp2-logo-gen OUTPUT.png\n");
        return 2;
    }
    QImage image(500, 500, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        paint(p);
    }
    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "kp2-logo-gen: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
