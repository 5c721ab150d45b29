#include "app_entry.h"

#include "core/channels/host_channel.h"
#include "core/config/api_config.h"

#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

Q_LOGGING_CATEGORY(lcApp, "app.start")

int vesk_app_start(QQuickWindow *window, core::HostMessenger *messenger)
{
    if (!window)
        return 1;
    core::installHostMessenger(messenger);
    try {
        core::ApiConfig::resolve();
    } catch (const core::ApiConfigurationException &) {
        // Still start: registration tells the user; nothing talks to a bad origin.
        qCCritical(lcApp) << "the API origin of this build is misconfigured";
    }
    // The engine lives as long as the window that shows its items.
    auto *engine = new QQmlEngine(window);
    QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/qt/qml/App/Root/qml/Root.qml")));
    auto *root = qobject_cast<QQuickItem *>(component.create());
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
