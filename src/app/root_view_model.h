#pragma once

#include "root_view.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace app {

// The root view's state for QML: which home to show and which layers lie above it. Fed by the
// start-up with the account state, the lock curtain and the PIN session as they change.
class RootViewModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the start-up")
    Q_PROPERTY(Home home READ home NOTIFY changed)
    Q_PROPERTY(QString storageFailureCode READ storageFailureCode NOTIFY changed)
    Q_PROPERTY(QString pinGateAccountId READ pinGateAccountId NOTIFY changed)
    Q_PROPERTY(bool busyVeil READ busyVeil NOTIFY changed)
    Q_PROPERTY(bool locked READ locked NOTIFY changed)
    Q_PROPERTY(bool curtain READ curtain NOTIFY changed)
    Q_PROPERTY(bool callPermissionPrompt READ callPermissionPrompt NOTIFY changed)
    // The theme's brightness (the setting, or the system's for "system") and the text scale.
    Q_PROPERTY(bool dark READ dark NOTIFY appearanceChanged)
    Q_PROPERTY(double textScale READ textScale NOTIFY appearanceChanged)

public:
    enum class Home { Loading, StorageError, LogoutRecovery, Registration, Home };
    Q_ENUM(Home)

    explicit RootViewModel(QObject *parent = nullptr);

    void setInputs(const RootInputs &inputs);
    void setAppearance(bool dark, double textScale);
    // The storage-error page's button: the account state is discarded and read again.
    Q_INVOKABLE void retryLoad();

    Home home() const { return Home(int(m_view.home)); }
    QString storageFailureCode() const { return m_view.storageFailureCode; }
    QString pinGateAccountId() const { return m_view.pinGateAccountId; }
    bool busyVeil() const { return m_view.busyVeil; }
    bool locked() const { return m_view.locked; }
    bool curtain() const { return m_view.curtain; }
    bool callPermissionPrompt() const { return m_view.callPermissionPrompt; }
    bool dark() const { return m_dark; }
    double textScale() const { return m_textScale; }

signals:
    void changed();
    void appearanceChanged();
    void retryRequested();
    // A page asks for another area's page to be pushed ("newDeviceLink", "profile", ...).
    void pageRequested(const QString &page);

private:
    RootView m_view;
    bool m_dark = false;
    double m_textScale = 1.0;
};

} // namespace app
