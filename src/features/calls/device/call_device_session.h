#pragma once

// Tells the host that a call runs on this device, so that it keeps the display awake for the
// call, and carries the host's hang-up request back to the controller that made the session.

#include "core/channels/host_messenger.h"

#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace calls {

class CallDeviceSession
{
public:
    // `earpiece` is carried for the speaker route; this platform has no earpiece.
    CallDeviceSession(std::shared_ptr<core::HostMessenger> messenger, std::string callId,
        bool earpiece, std::function<void()> hangUp);
    ~CallDeviceSession();
    CallDeviceSession(const CallDeviceSession &) = delete;
    CallDeviceSession &operator=(const CallDeviceSession &) = delete;

    // Another controller carries the call on: the host's hang-up goes there from now on.
    void setHangUp(std::function<void()> hangUp);

    const std::string &callId() const;
    bool earpiece() const;
    bool stopped() const;

    // Announces the call to the host; a second start waits for the first request. A host that
    // refuses fails with CallFailure "Не удалось запустить звонок в фоне.".
    QCoro::Task<void> start();
    // The call's media is gone: the host may let the display sleep. Not a stop.
    QCoro::Task<void> releaseMedia();
    // The call is over; only the first stop tells the host.
    QCoro::Task<void> stop();

    // Hints for platforms with a camera indicator or an earpiece; nothing here.
    QCoro::Task<void> videoHint(bool on);
    QCoro::Task<void> earpieceHint(bool on);

    static QCoro::Task<void> requestBluetoothPermission();
    // The host's pending answer to an incoming call; this host never holds one.
    static QCoro::Task<std::optional<QVariantMap>> takeIncomingAnswer();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace calls
