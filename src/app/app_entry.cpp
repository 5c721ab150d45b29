/*
 * Starts the application in the window the host hands over. The messenger, toolkit texts, server
 * override, wiring and quit handler go in first, because AppStart and the screens it makes read
 * the container they prepare. AppStart then puts up the probe screen and carries on by itself from
 * the event loop.
 */
#include "app_entry.h"

#include "app_scope.h"
#include "app_start.h"
#include "app_wiring.h"
#include "core/channels/host_channel.h"
#include "core/config/api_config.h"
#include "toolkit_texts.h"

#include <QLoggingCategory>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)
Q_IMPORT_QML_PLUGIN(App_RootPlugin)
Q_IMPORT_QML_PLUGIN(App_AccountsPlugin)
Q_IMPORT_QML_PLUGIN(App_SettingsPlugin)
Q_IMPORT_QML_PLUGIN(App_HistoryPlugin)
Q_IMPORT_QML_PLUGIN(App_PinPlugin)
Q_IMPORT_QML_PLUGIN(App_PhotosPlugin)
Q_IMPORT_QML_PLUGIN(App_ChatsPlugin)
Q_IMPORT_QML_PLUGIN(App_ServiceChatPlugin)
Q_IMPORT_QML_PLUGIN(App_ContactsPlugin)
Q_IMPORT_QML_PLUGIN(App_CallsPlugin)
Q_IMPORT_QML_PLUGIN(App_UsersPlugin)
Q_IMPORT_QML_PLUGIN(App_ContactRequestsPlugin)
Q_IMPORT_QML_PLUGIN(App_DevicesPlugin)

Q_LOGGING_CATEGORY(lcApp, "app.entry")

int vesk_app_start(QQuickWindow *window, core::HostMessenger *messenger)
{
    if (!window)
        return 1;
    core::installHostMessenger(messenger);
    app::installToolkitTexts(window);
    // Comes before the wiring, which already reads providers from the same container.
    app::applyDevelopmentServer(app::rootContainer());
    app::installAppWiring(app::rootContainer());
    app::closeWhenQuitting(app::rootContainer(), window);
    try {
        core::ApiConfig::resolve();
    } catch (const core::ApiConfigurationException &) {
        // Still start: registration tells the user; nothing talks to a bad origin.
        qCCritical(lcApp) << "the API origin of this build is misconfigured";
    }
    // Lives as long as the window; nothing of the account is read before the keychain answers.
    auto *start = new app::AppStart(window, app::rootContainer());
    // 0 means the probe screen is up; the root view follows later, once the keychain answers. 1
    // stands for no window, 2 for a probe screen that could not be made.
    return start->show() ? 0 : 2;
}
