#include "app_entry.h"

#include "app_scope.h"
#include "core/channels/host_channel.h"
#include "core/config/api_config.h"
#include "features/pin/application/pin_providers.h"
#include "root_view_model.h"

#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)
Q_IMPORT_QML_PLUGIN(App_RootPlugin)

Q_LOGGING_CATEGORY(lcApp, "app.start")

int vesk_app_start(QQuickWindow *window, core::HostMessenger *messenger)
{
    if (!window)
        return 1;
    core::installHostMessenger(messenger);
    app::applyDevelopmentServer(app::rootContainer());
    pin::installPinCleanupSteps(app::rootContainer());
    try {
        core::ApiConfig::resolve();
    } catch (const core::ApiConfigurationException &) {
        // Still start: registration tells the user; nothing talks to a bad origin.
        qCCritical(lcApp) << "the API origin of this build is misconfigured";
    }
    // The engine lives as long as the window that shows its items.
    auto *engine = new QQmlEngine(window);
    // Where this Qt's module builder puts our modules; not yet a default import path.
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // TODO: the account state feeds the root view once the account controller is in; until then
    // it shows the registration slot, which is empty, so nothing reads the keychain early.
    auto *rootModel = new app::RootViewModel(window);
    app::RootInputs inputs;
    inputs.load = app::RootInputs::AccountLoad::Loaded;
    rootModel->setInputs(inputs);
    QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/qt/qml/App/Root/qml/ZemaroApp.qml")));
    if (!component.isReady()) { // initial properties on a broken component crash this Qt
        qCCritical(lcApp) << "root view failed:" << component.errorString();
        return 2;
    }
    auto *root = qobject_cast<QQuickItem *>(component.createWithInitialProperties(
        {{QStringLiteral("rootModel"), QVariant::fromValue(rootModel)}}));
    if (!root) {
        qCCritical(lcApp) << "root view failed:" << component.errorString();
        return 2;
    }
    root->setParent(window);
    root->setParentItem(window->contentItem());
    QObject::connect(window->contentItem(), &QQuickItem::widthChanged, root,
        [root, window] { root->setWidth(window->contentItem()->width()); });
    QObject::connect(window->contentItem(), &QQuickItem::heightChanged, root,
        [root, window] { root->setHeight(window->contentItem()->height()); });
    root->setSize(window->contentItem()->size());
    return 0;
}
