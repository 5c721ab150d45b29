#pragma once

// The "decline" action of an incoming-call notification: declines the call on the server
// without opening any screen, once the notification is still current and the account is the
// one it was shown for. Never fails and never reports anything.

#include "features/calls/gateway/calls_gateway.h"
#include "features/calls/group/group_calls_gateway.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace calls {

// What the action reaches while the application may not be running; App fills it from the
// stored account and a private HTTP client.
struct CallNotificationActionHost
{
    struct Account
    {
        bool active = false;
        std::string deviceSecret;
    };
    // The account whose log-out is pending, if any.
    std::function<QCoro::Task<std::optional<std::string>>()> pendingLogout;
    std::function<QCoro::Task<std::optional<Account>>()> storedAccount;
    // The gateways over a private client of its own (made on first use), closed by `close`.
    std::function<std::shared_ptr<CallsGateway>(std::string deviceSecret)> callsGateway;
    std::function<std::shared_ptr<GroupCallsGateway>(std::string deviceSecret)> groupCallsGateway;
    std::function<void()> close;
    std::function<std::int64_t()> now; // wall-clock milliseconds since the epoch
};

// Payload "call:<call id>:<until, ms since the epoch>", or "group-call:<group id>:<until>" for a
// group invitation. Nothing on this platform delivers the action: the local notifications hand
// the service only the handler for taps.
QCoro::Task<void> backgroundCallNotificationAction(
    QString actionId, QString payload, CallNotificationActionHost host);

} // namespace calls
