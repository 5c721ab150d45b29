#include "features/calls/keys/background_call_notification_action.h"

#include "core/id/uuid.h"

#include <QDateTime>
#include <QStringList>

namespace calls {

namespace {

struct Declinable
{
    std::string callId; // the group's id for a group call
    std::int64_t until = 0;
    bool group = false;
};

std::optional<Declinable> parsePayload(const QString &payload, std::int64_t now)
{
    const auto parts = payload.split(QLatin1Char(':'));
    if (parts.size() != 3
        || (parts[0] != QLatin1String("call") && parts[0] != QLatin1String("group-call")))
        return std::nullopt;
    // Compared with the server's pending call in the one lower-case form.
    const auto callId = core::canonicalUuidText(parts[1].toStdString());
    if (!callId)
        return std::nullopt;
    bool number = false;
    const auto until = parts[2].toLongLong(&number);
    if (!number || now >= until)
        return std::nullopt;
    return Declinable {*callId, until, parts[0] == QLatin1String("group-call")};
}

QCoro::Task<std::optional<std::string>> usableSecret(CallNotificationActionHost host)
{
    // Each awaited value is named: g++ 12 mishandles temporaries awaited inside a condition.
    const auto logout = co_await host.pendingLogout();
    const auto account = co_await host.storedAccount();
    std::optional<std::string> secret;
    if (!logout && account && account->active)
        secret = account->deviceSecret;
    co_return secret;
}

QCoro::Task<void> decline(CallNotificationActionHost host, Declinable call)
{
    const auto secret = co_await usableSecret(host);
    if (!secret)
        co_return;
    std::shared_ptr<CallsGateway> calls;
    std::shared_ptr<GroupCallsGateway> groups;
    bool pending = false;
    // A group invitation is declined under its id as the server wrote it.
    std::string groupId;
    // Each gateway is held by name while awaited: g++ 12 mishandles awaited temporaries.
    if (call.group) {
        if (!host.groupCallsGateway)
            co_return;
        groups = host.groupCallsGateway(*secret);
        const auto invitation = co_await groups->incoming();
        pending = invitation && core::canonicalUuidText(invitation->groupId) == call.callId;
        if (pending)
            groupId = invitation->groupId;
    } else {
        calls = host.callsGateway(*secret);
        const auto incoming = co_await calls->incoming();
        pending = incoming && core::canonicalUuidText(incoming->callId) == call.callId;
    }
    if (!pending)
        co_return;
    // The notification may have gone stale, or the account changed, while we asked.
    const auto still = co_await usableSecret(host);
    if (still != secret || host.now() >= call.until)
        co_return;
    if (groups)
        co_await groups->decline(groupId);
    else
        co_await calls->end(call.callId, "declined");
}

} // namespace

QCoro::Task<void> backgroundCallNotificationAction(
    QString actionId, QString payload, CallNotificationActionHost host)
{
    if (!host.now)
        host.now = [] { return QDateTime::currentMSecsSinceEpoch(); };
    if (actionId != QLatin1String("decline"))
        co_return;
    const auto call = parsePayload(payload, host.now());
    if (!call)
        co_return;
    try {
        co_await decline(host, *call);
    } catch (...) {
        // Swallowed: a declined notification has no screen to tell.
    }
    if (host.close)
        host.close();
}

} // namespace calls
