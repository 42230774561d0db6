#include "entry/TrayMain.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "ui/AppShell.h"
#include "ui/SingleInstance.h"

namespace kf::Tray {

namespace {
bool defined(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}
}  // namespace

int run(int argc, char** argv, const Settings& settings, const std::string& version) {
    // Qt would abort without a display; say what to do instead.
    if (!defined("DISPLAY") && !defined("WAYLAND_DISPLAY") && !defined("QT_QPA_PLATFORM")) {
        std::fputs("error: the tray application needs a graphical session (no DISPLAY or WAYLAND_DISPLAY); "
                   "without one, use --headless or --snapshot\n",
                   stderr);
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("Keelfold");
    QApplication::setApplicationVersion(QString::fromStdString(version));
    QApplication::setDesktopFileName("keelfold");
    // Closing the popup or the review window leaves the application running.
    QApplication::setQuitOnLastWindowClosed(false);

    ui::SingleInstance instance(ui::SingleInstance::defaultSocketPath());
    if (instance.askRunningInstance()) return 0;
    instance.listen();

    // KF_THEME (light, dark, high-contrast) overrides the desktop's choice.
    std::optional<ui::Theme::Variant> theme;
    if (const char* v = std::getenv("KF_THEME"); v && *v) {
        theme = ui::Theme::parseVariant(v);
        if (!theme) std::fprintf(stderr, "warning: KF_THEME=%s is not light, dark or high-contrast; ignored\n", v);
    }
    ui::AppShell shell(settings, version, theme);
    QObject::connect(&instance, &ui::SingleInstance::activationRequested, &shell, &ui::AppShell::bringForward);
    shell.start();
    return QApplication::exec();
}

}  // namespace kf::Tray
