#include "host/host_window.h"

#include <QApplication>

int main(int argc, char **argv)
{
    // A widgets application, not a plain GUI one: the tray icon is a widget and refuses to exist
    // without it.
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vesk"));
    QApplication::setApplicationDisplayName(QStringLiteral("Vesk"));
    QApplication::setDesktopFileName(QStringLiteral("vesk"));
    return host::runHost(QApplication::arguments());
}
