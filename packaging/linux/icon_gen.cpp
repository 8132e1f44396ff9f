// kp2-icon-gen: the program's icon for the desktop, in the sizes of the icon
// theme, scaled from the picture that kp2-logo-gen paints (500 x 500).
//
//   kp2-icon-gen LOGO.png OUT.png SIZE [OUT.png SIZE ...]

#include <QImage>
#include <QString>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 4 || argc % 2 != 0) {
        std::fprintf(stderr, "usage: kp2-icon-gen LOGO.png OUT.png SIZE [OUT.png SIZE ...]\n");
        return 2;
    }
    const QImage logo(QString::fromLocal8Bit(argv[1]));
    if (logo.isNull() || logo.width() != logo.height()) {
        std::fprintf(stderr, "kp2-icon-gen: %s is no square picture\n", argv[1]);
        return 1;
    }
    for (int i = 2; i + 1 < argc; i += 2) {
        char* end = nullptr;
        const long size = std::strtol(argv[i + 1], &end, 10);
        if (*end != '\0' || size < 8 || size > logo.width()) {
            std::fprintf(stderr, "kp2-icon-gen: bad size %s\n", argv[i + 1]);
            return 2;
        }
        const QImage icon = logo.scaled(static_cast<int>(size), static_cast<int>(size), Qt::IgnoreAspectRatio,
                                        Qt::SmoothTransformation)
                                .convertToFormat(QImage::Format_ARGB32);
        if (!icon.save(QString::fromLocal8Bit(argv[i]), "PNG")) {
            std::fprintf(stderr, "kp2-icon-gen: cannot write %s\n", argv[i]);
            return 1;
        }
    }
    return 0;
}
