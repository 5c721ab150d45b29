#pragma once

#include "features/calls/permissions/call_permissions_view.h"

#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

namespace calls {

// The permissions dialog: every permission not granted with what to do about it, a button to
// its system settings, and turning the home's reminder off for what is missing now. Opening it
// checks again. One host request at a time.
class CallPermissionsDialogModel : public CallPermissionsView
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the page that opens the dialog")
    // No answer yet: a progress indicator only.
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool allGranted READ allGranted NOTIFY changed)
    Q_PROPERTY(bool offerDismissal READ offerDismissal NOTIFY changed)
    // One map per permission not granted: permission (int), title, instruction, button.
    Q_PROPERTY(QVariantList entries READ entries NOTIFY changed)
    Q_PROPERTY(QString closeText READ closeText NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

public:
    CallPermissionsDialogModel(core::state::Container &container, QObject *parent = nullptr);
    ~CallPermissionsDialogModel() override;

    bool loading() const;
    bool allGranted() const;
    bool offerDismissal() const;
    QVariantList entries() const;
    QString closeText() const;
    bool busy() const { return m_busy; }
    QString errorText() const { return m_errorText; }

    Q_INVOKABLE void openSettings(int permission);
    Q_INVOKABLE void dismiss();

signals:
    void closeRequested();

private:
    QCoro::Task<> openSettingsNow(int permission);
    QCoro::Task<> dismissNow();
    void setBusy(bool busy, QString errorText);

    bool m_busy = false;
    QString m_errorText;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace calls
