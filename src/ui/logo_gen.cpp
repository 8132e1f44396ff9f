// kp2-logo-gen: paints the picture of the settings tab (500 x 500, with an
// alpha channel) into a PNG file. Run by the build; the PNG is then carried
// inside the program as a resource. Given a second file, it also writes the
// picture as a Windows icon (the exe's and the installer's).
//
// The picture: a lock handle seen from the front, a tall plate with a keypad
// and a card reader window, its lever pointing right, and the waves of a card
// being read, in the window's colours.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRadialGradient>
#include <QRectF>

#include <cstdint>
#include <cstdio>
#include <vector>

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

void put16(QByteArray& out, std::uint16_t v) {
    out.append(static_cast<char>(v & 0xFF));
    out.append(static_cast<char>(v >> 8));
}

void put32(QByteArray& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

// One icon image as Windows keeps it: a 32-bit bitmap with alpha, rows from
// the bottom up, followed by an all-clear mask (one bit a pixel, rows padded
// to four bytes).
QByteArray icon_bitmap(const QImage& image) {
    const int w = image.width();
    const int h = image.height();
    QByteArray out;
    put32(out, 40);
    put32(out, static_cast<std::uint32_t>(w));
    put32(out, static_cast<std::uint32_t>(2 * h));  // the colours and the mask
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    for (int y = h - 1; y >= 0; --y) {
        for (int x = 0; x < w; ++x) put32(out, image.pixel(x, y));  // 0xAARRGGBB is B, G, R, A in memory
    }
    const int mask_row = ((w + 31) / 32) * 4;
    out.append(QByteArray(mask_row * h, '\0'));
    return out;
}

// The icon file: small sizes as bitmaps, the largest as PNG.
bool write_icon(const QImage& picture, const QString& path) {
    const std::vector<int> sizes = {16, 24, 32, 48, 64, 256};
    std::vector<QByteArray> images;
    for (int size : sizes) {
        const QImage scaled = picture.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                                  .convertToFormat(QImage::Format_ARGB32);
        if (size < 256) {
            images.push_back(icon_bitmap(scaled));
            continue;
        }
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!scaled.save(&buffer, "PNG")) return false;
        images.push_back(png);
    }
    QByteArray out;
    put16(out, 0);
    put16(out, 1);  // an icon
    put16(out, static_cast<std::uint16_t>(sizes.size()));
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const auto side = static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]);  // 0 stands for 256
        out.append(side);
        out.append(side);
        out.append('\0');  // no palette
        out.append('\0');
        put16(out, 1);
        put16(out, 32);
        put32(out, static_cast<std::uint32_t>(images[i].size()));
        put32(out, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const auto& image : images) out.append(image);
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(out) == out.size() && file.flush();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: kp2-logo-gen OUTPUT.png [ICON.ico]\n");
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
    if (argc == 3 && !write_icon(image, QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "kp2-logo-gen: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
