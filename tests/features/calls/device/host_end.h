#pragma once

// The host's end of the channels for the device tests: it records every request App makes and
// answers from a script, and it can call App the way the host would.

#include "core/channels/local_messenger.h"
#include "settle.h"

#include <QTimer>
#include <QVariantMap>
#include <memory>
#include <vector>

namespace calls::test {

struct HostRequest
{
    QString channel;
    QString method;
    QVariant argument;
};

class HostEnd
{
public:
    explicit HostEnd(QStringList channels)
    {
        for (const QString &channel : channels) {
            pair.host().setHandler(channel,
                [this, channel](const QString &method, const QVariant &argument,
                    core::ChannelReplyCallback reply) {
                    requests.push_back({channel, method, argument});
                    reply(answer);
                });
        }
    }

    // App's end, as the program hands it to the calls code.
    std::shared_ptr<core::HostMessenger> app()
    {
        return std::shared_ptr<core::HostMessenger>(&pair.app(), [](core::HostMessenger *) {});
    }

    // The host calls App and waits for the answer.
    core::ChannelReply callApp(const QString &channel, const QString &method, QVariant argument)
    {
        std::optional<core::ChannelReply> got;
        pair.host().send(channel, method, argument, [&](core::ChannelReply r) { got = r; });
        for (int i = 0; i < 100 && !got; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return got.value_or(core::ChannelReply::noHandler());
    }

    // Lets requests sent without waiting reach the host.
    static void settleQueue()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    std::vector<QString> methods() const
    {
        std::vector<QString> out;
        for (const auto &r : requests)
            out.push_back(r.method);
        return out;
    }

    core::LocalMessengerPair pair;
    std::vector<HostRequest> requests;
    core::ChannelReply answer = core::ChannelReply::success();
};

} // namespace calls::test
