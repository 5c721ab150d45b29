/*
 * Sends permission requests to the host over one named channel and reduces each reply to yes or
 * no. Permissions travel as their wire names, except that a settings request names a page, which
 * two permissions share. The provider at the end builds the gateway on the container's host
 * messenger.
 */
#include "features/calls/permissions/call_permissions_gateway.h"

#include "core/channels/host_channel.h"
#include "core/state/container.h"

#include <QVariantList>
#include <QVariantMap>

namespace calls {

namespace {

const QString kChannel = QStringLiteral("zemaro/call_permissions");

// A host error or an unserved channel is the host saying no; anything else is a fault of ours.
QCoro::Task<bool> confirmed(QCoro::Task<QVariant> request)
{
    try {
        const QVariant answer = co_await std::move(request);
        // Only a real boolean true confirms: a null reply, a number or the text "true" counts as
        // no.
        co_return answer.typeId() == QMetaType::Bool &&answer.toBool();
    } catch (const core::ChannelException &) {
        // Other exception types pass through to the awaiting caller, so callers need their own
        // handling for them.
        co_return false;
    }
}

// The two last permissions live on one page of the system's other-permissions settings.
QString settingsPage(CallPermission permission)
{
    if (permission == CallPermission::lockScreen || permission == CallPermission::backgroundWindows)
        return QStringLiteral("otherPermissions");
    // The remaining permissions use their wire name as the page name: fullScreen sends
    // "fullScreen", while lockScreen sends "otherPermissions".
    return wireName(permission);
}

} // namespace

CallPermissionsGateway::CallPermissionsGateway(std::shared_ptr<core::HostMessenger> messenger)
    : m_messenger(std::move(messenger))
{ }

QCoro::Task<CallPermissions> CallPermissionsGateway::check()
{
    co_return CallPermissions {};
}

QCoro::Task<void> CallPermissionsGateway::markPromptShown()
{
    const core::HostChannel channel(m_messenger, kChannel);
    // The result is dropped: a host that refuses or does not serve the channel goes unnoticed by
    // the caller.
    co_await confirmed(channel.invoke(QString::fromLatin1("markPromptShown")));
}

QCoro::Task<bool> CallPermissionsGateway::dismissReminders(std::set<CallPermission> permissions)
{
    QVariantList names;
    // The set yields each permission once and in enum order, whatever order the caller added them
    // in. An empty set still sends a request, with an empty list.
    for (const CallPermission permission : permissions)
        names.append(wireName(permission));
    QVariantMap argument;
    argument.insert(QString::fromLatin1("permissions"), names);
    const core::HostChannel channel(m_messenger, kChannel);
    co_return co_await confirmed(channel.invoke(QString::fromLatin1("dismissReminders"), argument));
}

QCoro::Task<bool> CallPermissionsGateway::openSettings(CallPermission permission)
{
    QVariantMap argument;
    argument.insert(QString::fromLatin1("permission"), settingsPage(permission));
    // The channel object is a local of the coroutine, so it lives until the awaited reply has
    // arrived.
    const core::HostChannel channel(m_messenger, kChannel);
    co_return co_await confirmed(channel.invoke(QString::fromLatin1("openSettings"), argument));
}

const core::state::Provider<CallPermissionsGateway> callPermissionsGatewayProvider {
    "callPermissionsGateway", [](core::state::Ref &ref) {
        return std::make_shared<CallPermissionsGateway>(ref.read(core::hostMessengerProvider));
    }};

} // namespace calls
