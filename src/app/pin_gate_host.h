#pragma once

// The active account's PIN gate, wired to the real PIN lock: the gate's view-model over the real
// services, the session it watches, the host's lock requests, the idle lock fed from the
// application's input events and the auto-lock setting, and the offline guard of a session
// without a server lease. One host per gate, made when the gate is shown for an account.

#include <QObject>
#include <QPointer>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace core::state {
class Container;
}
namespace pin {
class PinProtocolApi;
class PinGateModel;
class PinGateLocker;
class PinGateServices;
class PinOfflineGuard;
class PinSession;
} // namespace pin

namespace app {

class PinGateHost : public QObject
{
    Q_OBJECT
public:
    PinGateHost(core::state::Container &container, QObject *parent = nullptr);
    ~PinGateHost() override;

    pin::PinGateModel *model() const { return m_model; }
    pin::PinGateLocker *locker() const { return m_locker; }
    pin::PinOfflineGuard *offlineGuard() const { return m_guard; }

    // On return to the foreground: the lease, the offline guard and the idle deadline.
    void resumed();

private:
    struct Watches;
    // The account's id or device secret changed under this gate: its session and attempt end.
    void accountChanged();
    void sync();
    void syncOfflineGuard(const std::shared_ptr<pin::PinSession> &session);
    bool ownSession(const std::shared_ptr<pin::PinSession> &session) const;
    bool protectedSession() const;
    static QCoro::Task<void> recheckUnprotected(QPointer<PinGateHost> host,
        std::shared_ptr<const pin::PinProtocolApi> api, std::weak_ptr<pin::PinSession> checked);

    core::state::Container &m_container;
    std::string m_accountId;
    std::string m_deviceSecret;
    std::shared_ptr<pin::PinGateServices> m_services;
    pin::PinGateModel *m_model = nullptr;
    pin::PinGateLocker *m_locker = nullptr;
    pin::PinOfflineGuard *m_guard = nullptr;
    std::weak_ptr<pin::PinSession> m_guarded;
    std::unique_ptr<Watches> m_watches;
};

} // namespace app
