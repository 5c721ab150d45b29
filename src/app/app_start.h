#pragma once

// App's life in the window: the keychain probe screen first, and once the keychain answers,
// the start-up sequence and the root view in its place.

#include "start_up.h"

#include <QObject>
#include <QPointer>

class QQmlEngine;
#include <QQuickItem>
class QQuickWindow;

namespace app {

class KeychainStartupModel;
class RootController;

class AppStart : public QObject
{
    Q_OBJECT

public:
    // `services`: the process-wide services of the start-up (the real ones when not given).
    AppStart(QQuickWindow *window, core::state::Container &container,
        std::optional<StartUpServices> services = std::nullopt);
    ~AppStart() override;

    // Shows the probe screen and starts the first probe before the first frame. False when the
    // screen could not be made.
    bool show();

    QQuickItem *shownItem() const { return m_shown; }
    RootController *rootController() const { return m_rootController; }

signals:
    // The root view replaced the probe screen.
    void rootViewShown();

private:
    QCoro::Task<void> startApp();
    QQuickItem *create(const QString &url, const QVariantMap &properties);
    void present(QQuickItem *item);
    void reportFirstRegistrationFrame();

    QQuickWindow *m_window;
    core::state::Container &m_container;
    StartUpServices m_services;
    QQmlEngine *m_engine;
    KeychainStartupModel *m_startupModel = nullptr;
    RootController *m_rootController = nullptr;
    QPointer<QQuickItem> m_shown;
    bool m_started = false;
};

// The real services: the desktop session, diagnostics and their hooks, notifications, the tray
// on `window`.
StartUpServices standardStartUpServices(QQuickWindow *window);

} // namespace app
