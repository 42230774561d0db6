#include "entry/TrayMain.h"

#include <QApplication>

#include "ui/AppShell.h"
#include "ui/SingleInstance.h"

namespace kf::Tray {

int run(int argc, char** argv, const Settings& settings, const std::string& version) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Keelfold");
    QApplication::setApplicationVersion(QString::fromStdString(version));
    QApplication::setDesktopFileName("keelfold");
    // Closing the popup or the review window leaves the application running.
    QApplication::setQuitOnLastWindowClosed(false);

    ui::SingleInstance instance(ui::SingleInstance::defaultSocketPath());
    if (instance.askRunningInstance()) return 0;
    instance.listen();

    ui::AppShell shell(settings, version);
    QObject::connect(&instance, &ui::SingleInstance::activationRequested, &shell, &ui::AppShell::bringForward);
    shell.start();
    return QApplication::exec();
}

}  // namespace kf::Tray
