/*
 * Takes the window from the keychain probe screen to the root view. show() makes the probe model
 * and its screen and starts the first probe; the model gets startApp() as its way onward.
 * startApp() runs the start-up services, puts their results into the container, and then makes the
 * controllers and the root view that work on it. Both screens go through create() and present(),
 * which load the QML and swap it into the window.
 */
#include "app_start.h"

#include "app_scope.h"
#include "call_wiring.h"
#include "chat_wiring.h"
#include "core/config/licence_registry.h"
#include "core/desktop/desktop_session.h"
#include "core/desktop/desktop_tray.h"
#include "core/diagnostics/client_diagnostics.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/notifications/app_notifications.h"
#include "core/state/container.h"
#include "core/storage/key_value_store_provider.h"
#include "features/photos/application/photo_runtime.h"
#include "keychain_check.h"
#include "keychain_classifier.h"
#include "keychain_startup_model.h"
#include "root_controller.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <cstdio>

Q_LOGGING_CATEGORY(lcAppStart, "app.start")

namespace app {

// Building this set runs none of the services; they are closures that startApp() hands to
// runStartUp, so a caller of AppStart can pass others in their place. The tray closure holds the
// window weakly and sees null if the window has gone by then.
StartUpServices standardStartUpServices(QQuickWindow *window)
{
    return {
        .listenForSessionLocks = [] { core::DesktopSession::instance().initialize(); },
        .createDiagnostics = [] { return createDiagnosticsForThisBuild(); },
        .installErrorHooks = [](auto diagnostics) { core::installGlobalDiagnostics(diagnostics); },
        .startPhotoCleanup = [] { core::detach(photos::startPhotoTemporaryCleanup()); },
        .initializeNotifications = [] { return core::AppNotifications::instance().initialize(); },
        .initializeTray
        = [window = QPointer<QQuickWindow>(
               window)] { return core::DesktopTray::instance().initialize(window); },
        // Only where to read them: the licence page reads the texts when first opened.
        .registerLicences =
            [] {
                core::LicenceRegistry::instance().addSource([] {
                    return core::shippedLicences(QCoreApplication::applicationDirPath()
                        + QStringLiteral("/assets/licenses"));
                });
            },
    };
}

// The window is the QObject parent, so this object, its engine and its controllers are destroyed
// with it. The container is held by reference and must outlive them.
AppStart::AppStart(QQuickWindow *window, core::state::Container &container,
    std::optional<StartUpServices> services)
    : QObject(window)
    , m_window(window)
    , m_container(container)
    , m_services(services ? std::move(*services) : standardStartUpServices(window))
    , m_engine(new QQmlEngine(this))
{
    // Where this Qt's module builder puts our modules; not yet a default import path.
    m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
}

AppStart::~AppStart() = default;

bool AppStart::show()
{
    // The first callback is one probe round, where an empty result means the keychain answered;
    // the second is what follows a success. Each round reads the store provider anew.
    m_startupModel = new KeychainStartupModel(
        [this]() -> QCoro::Task<std::optional<KeychainProbeFailure>> {
            // The same store, with the same options, that every record goes through; held here
            // until the round ends.
            const auto store = m_container.read(core::secureKeyValueStoreProvider);
            const auto failure = co_await verifyKeychain(*store, classifyKeychainFailure);
            co_return failure;
        },
        [this] { return startApp(); }, this);
    QQuickItem *probe = create(QStringLiteral("qrc:/qt/qml/App/Root/qml/KeychainStartup.qml"),
        {{QStringLiteral("startupModel"), QVariant::fromValue(m_startupModel)}});
    if (!probe)
        return false;
    present(probe);
    // Comes after present(): should a probe finish without waiting, the root view would otherwise
    // go up first and the probe screen would then replace it.
    m_startupModel->retry();
    return true;
}

QCoro::Task<void> AppStart::startApp()
{
    if (m_started) // called once per process, by the probe screen
        co_return;
    // Set before the first wait, so a second call made while the start-up is still running returns
    // at once. It is not reset, so a root view that fails to load is not tried again.
    m_started = true;
    // The window, and this object with it, can be destroyed while the start-up is awaited. The
    // guard must be tested before any member is touched again.
    QPointer guard(this);
    StartUpResult result = co_await runStartUp(m_container, m_services);
    if (!guard)
        co_return;
    // Has to precede the controllers and the root view, which read the container as soon as they
    // are made.
    installStartUpValues(m_container, result);
    watchLockedSecurityNotices(m_container);
    m_rootController = new RootController(m_container, this);
    startCallController(m_container, this);
    QQuickItem *root = create(QStringLiteral("qrc:/qt/qml/App/Root/qml/ZemaroApp.qml"),
        {{QStringLiteral("controller"), QVariant::fromValue(m_rootController)}});
    // present() has not been called yet, so the probe screen stays in the window and rootViewShown
    // is not emitted.
    if (!root) {
        qCCritical(lcAppStart) << "the root view cannot be shown";
        co_return;
    }
    present(root);
    if (qEnvironmentVariableIsSet("VESK_REPORT_FIRST_FRAME"))
        reportFirstRegistrationFrame();
    emit rootViewShown();
}

void AppStart::reportFirstRegistrationFrame()
{
    // For the start-up benchmark: one line when the registration screen's first frame is on
    // screen (on a fresh profile the root view goes from its spinner to it).
    RootViewModel *model = m_rootController->rootModel();
    // Shared, because connect() below stores a copy of the lambda: the direct call and the signal
    // handler must see the same flag, or the line could be printed twice.
    auto armed = std::make_shared<bool>(false);
    const auto arm = [this, model, armed] {
        if (*armed || model->home() != RootViewModel::Home::Registration)
            return;
        *armed = true;
        connect(
            m_window, &QQuickWindow::frameSwapped, this,
            [] {
                std::printf("first-frame\n");
                std::fflush(stdout);
            },
            Qt::SingleShotConnection);
        // Asks for a new frame; if the scene had nothing left to draw, frameSwapped might not
        // come.
        m_window->update();
    };
    connect(model, &RootViewModel::changed, this, arm);
    // The model may already be at the registration screen, in which case no further change would
    // arm the report. Connecting first leaves no gap between the two.
    arm();
}

QQuickItem *AppStart::create(const QString &url, const QVariantMap &properties)
{
    QQmlComponent component(m_engine, QUrl(url));
    if (!component.isReady()) { // initial properties on a broken component crash this Qt
        qCCritical(lcAppStart) << "screen failed:" << component.errorString();
        return nullptr;
    }
    // Gives null both when creation fails and when the root object is not an item. The new item
    // has no parent yet; present() gives it one.
    auto *item = qobject_cast<QQuickItem *>(component.createWithInitialProperties(properties));
    if (!item)
        qCCritical(lcAppStart) << "screen failed:" << component.errorString();
    return item;
}

void AppStart::present(QQuickItem *item)
{
    QQuickItem *content = m_window->contentItem();
    // Two different parents: the window as QObject parent owns the item and deletes it, while the
    // content item as visual parent makes it appear.
    item->setParent(m_window);
    item->setParentItem(content);
    item->setSize(content->size());
    // QML does not resize a parentless root to its window, so the size is copied once and then
    // followed. With the item as context, the connections end when it is deleted.
    connect(content, &QQuickItem::widthChanged, item,
        [item, content] { item->setWidth(content->width()); });
    connect(content, &QQuickItem::heightChanged, item,
        [item, content] { item->setHeight(content->height()); });
    // The old screen goes later, not at once: this call can come out of the probe model that
    // screen is still using. The new item is already in place, so the window is not left empty.
    if (m_shown)
        m_shown->deleteLater();
    m_shown = item;
    item->forceActiveFocus();
}

} // namespace app
