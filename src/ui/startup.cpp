/*
 * Helpers for program start: missing_display() reads only environment variables and needs no Qt
 * object, while load_qt_translations() needs the application to exist, since it hands it the
 * translator. The other two report a logo that does not decode and wrap a port lister so that
 * extra ports join its list.
 */
#include "ui/startup.hpp"

#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "ui/logo.hpp"

namespace kp2::ui {

namespace {
[[maybe_unused]] bool set(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset.
    return value != nullptr && *value != '\0';
}
}  // namespace

std::optional<std::string> missing_display() {
#if defined(_WIN32)
    return std::nullopt;  // Windows always has its desktop
#else
    if (set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM")) return std::nullopt;
    return std::string(
        "no display: neither DISPLAY nor WAYLAND_DISPLAY is set; start the program from a desktop session "
        "(or set QT_QPA_PLATFORM)");
#endif
}

bool load_qt_translations(QApplication& app) {
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    QLocale::setDefault(russian);
    // The application is the parent and frees the translator at exit, so it is deleted by hand
    // only when loading fails.
    auto* translator = new QTranslator(&app);
    const QString carried = QStringLiteral(":/kp2");
    const QString folder = QFile::exists(carried + QStringLiteral("/qtbase_ru.qm"))
                               ? carried
                               : QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!translator->load(russian, QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
        delete translator;
        return false;
    }
    return QApplication::installTranslator(translator);
}

std::optional<QImage> load_logo_or_report(const char* program) {
    auto logo = load_logo();
    if (!logo) std::cerr << program << ": the built-in picture does not decode; the program is damaged\n";
    return logo;
}

HandleLink::PortLister with_extra_ports(HandleLink::PortLister system, std::vector<std::string> extra) {
    return [system = std::move(system), extra = std::move(extra)]() -> PortList {
        PortList listed = system();
        if (extra.empty()) return listed;
        std::vector<std::string> ports = listed ? *listed : std::vector<std::string>{};
        for (const auto& port : extra) {
            // Searching the growing list also drops repeats within `extra`: with A from the system
            // and B, A, B as extras, the result is A, B.
            if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
        }
        return ports;
    };
}

}  // namespace kp2::ui
