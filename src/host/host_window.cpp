/*
 * Runs the program from its arguments to its exit code. The profile lock decides the path: a copy
 * that finds the profile in use hands over and ends, another lock failure shows an error window,
 * and the lock holder goes on to build the window, the activation socket and the channel services.
 * Only then is App loaded from its shared library and given the window and its end of the
 * channels. The objects are locals of one function, so their order of declaration also sets their
 * order of destruction.
 */
#include "host/host_window.h"

#include "core/channels/local_messenger.h"
#include "host/autostart.h"
#include "host/call_activities.h"
#include "host/call_sounds.h"
#include "host/device_bridge.h"
#include "host/instance_activation.h"
#include "host/notifications/local_notifications.h"
#include "host/profile.h"
#include "host/profile_lock.h"
#include "host/session_lock_watcher.h"
#include "host/system_services.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QLibrary>
#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <chrono>
#include <cstdio>

Q_LOGGING_CATEGORY(lcHost, "host.start")

namespace host {

namespace {

using StartFunction = int (*)(QQuickWindow *, core::HostMessenger *);

// Shown when the profile cannot be opened; App never starts then.
int showProfileFailure()
{
    // The engine is declared before the window it creates, so the window is destroyed first.
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import QtQuick.Controls
        import QtQuick.Layouts
        ApplicationWindow {
            objectName: "profileFailure"
            title: "Vesk"
            visible: true
            width: 420; height: 180
            ColumnLayout {
                anchors.fill: parent; anchors.margins: 20; spacing: 12
                Label { text: "Не удалось открыть профиль Vesk"; font.bold: true }
                Label {
                    text: "Проверьте доступ к данным приложения и повторите запуск."
                    wrapMode: Text.Wrap; Layout.fillWidth: true
                }
                Button {
                    objectName: "profileFailureOk"; text: "OK"
                    Layout.alignment: Qt.AlignRight; onClicked: Qt.quit()
                }
            }
        })",
        QUrl());
    std::unique_ptr<QObject> window(component.create());
    // If the window cannot be created, the event loop is not entered, since there would be nothing
    // to close; the exit code is 1 either way.
    if (!window)
        return 1;
    QGuiApplication::exec();
    return 1;
}

void bringToFront(QQuickWindow &window)
{
    // A hidden window has to be shown before raising and activating it can have an effect.
    window.show();
    window.raise();
    window.requestActivate();
}

} // namespace

int runHost(const QStringList &arguments)
{
    QString error;
    const auto options = parseHostOptions(arguments, &error);
    if (!options) {
        std::fprintf(stderr, "Vesk: %s\nusage: Vesk [--profile NAME]\n", qPrintable(error));
        // Exit codes differ by outcome: 2 for bad arguments, 0 after finding a running copy, 1
        // when the profile or App cannot be opened, and otherwise App's own start code or the
        // event loop's result.
        return 2;
    }
    const QString profile = profileDirectory(options->profile);
    // App keeps this profile's keychain entries apart from those of the others.
    QCoreApplication::instance()->setProperty("profileName", options->profile);

    ProfileLock::Failure failure {};
    // Taken before anything that belongs to the profile's single running copy, above all the
    // activation socket, whose constructor removes an existing socket of that name. As an earlier
    // local, the lock object is also destroyed after the socket's.
    const auto lock = ProfileLock::take(profile, &failure);
    if (!lock) {
        if (failure == ProfileLock::Failure::AlreadyRunning) {
            // The running copy comes to the front; this one ends either way.
            if (!InstanceActivation::requestActivation(profile, std::chrono::seconds(2)))
                qCWarning(lcHost) << "the running copy did not answer the hand-over";
            return 0;
        }
        qCCritical(lcHost) << "cannot lock the profile at" << profile;
        return showProfileFailure();
    }

    QQuickWindow window;
    window.setTitle(QStringLiteral("Vesk"));
    window.setMinimumSize(QSize(480, 600));
    window.resize(960, 720);
    InstanceActivation activation(profile);
    QObject::connect(&activation, &InstanceActivation::activationRequested, &window,
        [&window] { bringToFront(window); });

    // Both ends of the channels outlive App's use of them: App's process-wide services hold its
    // end until the program's static objects go, after this function has returned, so the pair
    // is never destroyed. A static pointer holds it, so it stays reachable rather than leaked.
    static auto *const pair = new core::LocalMessengerPair;
    core::LocalMessengerPair &channels = *pair;
    const QString programDirectory = QCoreApplication::applicationDirPath();
    // The bridge registers its handlers before App starts, so App can already call the device
    // services from within its start function.
    DeviceBridge bridge(channels.host(),
        {
            .profileDirectory = profile,
            .clipboard = [] { return QGuiApplication::clipboard()->mimeData(); },
            .sounds = std::make_unique<CallSounds>(programDirectory, systemSoundPlayers()),
            .activities = std::make_unique<CallActivities>(sessionBusAwakeInhibitor()),
            .autostart = std::make_unique<Autostart>(Autostart::defaultDirectory(),
                QCoreApplication::applicationFilePath(), options->profile),
        });
    // Nothing reads this result later; the local keeps it until runHost returns.
    const auto notifications = installNotifications(channels.host(),
        {QDBusConnection::sessionBus(), programDirectory + QStringLiteral("/assets/sounds")});
    SessionLockWatcher lockWatcher(QDBusConnection::systemBus(), QDBusConnection::sessionBus());
    QObject::connect(
        &lockWatcher, &SessionLockWatcher::lockRequested, &bridge, &DeviceBridge::sendLock);

    QLibrary app(programDirectory + QStringLiteral("/libApp.so"));
    // resolve() loads the library on demand and finds the symbol by its plain name, so App must
    // export it with C linkage. The cast is unchecked: a changed signature has to be changed in
    // StartFunction too.
    const auto start = reinterpret_cast<StartFunction>(app.resolve("vesk_app_start"));
    if (!start) {
        qCCritical(lcHost) << "cannot load App:" << app.errorString();
        return 1;
    }
    // Zero means App has started; another value becomes the exit code, and the event loop here is
    // not entered.
    if (const int failed = start(&window, &channels.app())) {
        qCCritical(lcHost) << "App did not start, code" << failed;
        return failed;
    }
    window.show();
    return QGuiApplication::exec();
}

} // namespace host
