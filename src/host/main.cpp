#include "core/channels/local_messenger.h"

#include <QGuiApplication>
#include <QLibrary>
#include <QLoggingCategory>
#include <QQuickWindow>

Q_LOGGING_CATEGORY(lcHost, "host.start")

namespace {

using StartFunction = int (*)(QQuickWindow *, core::HostMessenger *);

QString appLibraryPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/libApp.so");
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Vesk"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Vesk"));

    // Both ends of the channels outlive App's use of them; handlers join on the host end.
    core::LocalMessengerPair channels;

    QQuickWindow window;
    window.setTitle(QStringLiteral("Vesk"));
    window.setMinimumSize(QSize(720, 520));
    window.resize(960, 680);

    QLibrary app(appLibraryPath());
    const auto start = reinterpret_cast<StartFunction>(app.resolve("vesk_app_start"));
    if (!start) {
        qCCritical(lcHost) << "cannot load App:" << app.errorString();
        return 1;
    }
    if (const int failed = start(&window, &channels.app())) {
        qCCritical(lcHost) << "App did not start, code" << failed;
        return failed;
    }
    window.show();
    return QGuiApplication::exec();
}
