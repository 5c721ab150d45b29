#pragma once

// The host's end of the channels, for tests of App code: install handlers that answer as the host
// program will, and hand App's end to the code under test (or to hostMessengerProvider).

#include "core/channels/host_channel.h"
#include "core/channels/local_messenger.h"

#include <memory>

namespace testing_support {

class HostDouble
{
public:
    // What App code receives; valid while this double lives.
    std::shared_ptr<core::HostMessenger> appEnd()
    {
        return std::shared_ptr<core::HostMessenger>(&m_pair.app(), [](core::HostMessenger *) {});
    }
    void handle(const QString &channel, core::ChannelHandler handler)
    {
        m_pair.host().setHandler(channel, std::move(handler));
    }
    // Calls App's handler of `channel`, as the host does for "lock".
    void send(
        const QString &channel, const QString &method, const QVariant &argument,
        core::ChannelReplyCallback reply = [](core::ChannelReply) {})
    {
        m_pair.host().send(channel, method, argument, std::move(reply));
    }

private:
    core::LocalMessengerPair m_pair;
};

} // namespace testing_support
