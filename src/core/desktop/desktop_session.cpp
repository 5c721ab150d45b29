/*
 * Turns the host's "lock" calls into a Qt signal: initialize registers one channel handler that
 * emits and then replies.
 */
#include "core/desktop/desktop_session.h"

#include "core/state/container.h"

namespace core {

DesktopSession &DesktopSession::instance()
{
    static DesktopSession session;
    return session;
}

void DesktopSession::initialize(std::shared_ptr<HostMessenger> messenger)
{
    if (!messenger) {
        // Static, so the container, and with it what it keeps alive, outlasts this call.
        static state::Container scope;
        messenger = scope.read(hostMessengerProvider);
    }
    HostChannel(messenger, QStringLiteral("zemaro/session"))
        .setHandler([this](const QString &method, const QVariant &, ChannelReplyCallback reply) {
            if (method == QLatin1String("lock"))
                emit lockRequested();
            reply(ChannelReply::success());
        });
}

} // namespace core
