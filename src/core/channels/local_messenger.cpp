/*
 * Carries calls between two ends through queued invocations on one shared context object. send()
 * copies the argument and posts the delivery; when that runs, the peer's handler is called with a
 * wrapped reply callback, which posts the answer back the same way. A served call thus takes at
 * least two queued steps. Calls still queued when the context is destroyed are dropped, and their
 * replies never run.
 */
#include "core/channels/local_messenger.h"

#include "core/channels/channel_value.h"

#include <QLoggingCategory>
#include <QMetaObject>
#include <atomic>

Q_LOGGING_CATEGORY(lcChannels, "app.channels")

namespace core {

class LocalMessengerPair::End final : public HostMessenger
{
public:
    explicit End(QObject *context)
        : m_context(context)
    { }
    void connectTo(End *peer) { m_peer = peer; }

    void send(const QString &channel, const QString &method, const QVariant &argument,
        ChannelReplyCallback reply) override
    {
        auto finish = onceOnLoop(m_context, std::move(reply));
        auto copied = copyChannelValue(argument);
        if (!copied) {
            qCWarning(lcChannels) << "refused a value that a channel cannot carry on" << channel;
            // Even this refusal goes through the wrapper, so the caller's callback still runs
            // later and not inside send().
            finish(ChannelReply::error(
                QStringLiteral("channel_value"), QStringLiteral("Value cannot cross the channel")));
            return;
        }
        QMetaObject::invokeMethod(
            m_context,
            [peer = m_peer, channel, method, argument = std::move(*copied), finish] {
                // Looked up at delivery, so a handler installed after send() but before this turn
                // still serves the call. Working on a copy lets a handler replace or remove itself
                // while it runs.
                const auto handler = peer->m_handlers.value(channel);
                if (!handler) {
                    finish(ChannelReply::noHandler());
                    return;
                }
                handler(method, argument, finish);
            },
            Qt::QueuedConnection);
    }

    void setHandler(const QString &channel, ChannelHandler handler) override
    {
        if (handler)
            m_handlers.insert(channel, std::move(handler));
        else
            m_handlers.remove(channel);
    }

private:
    // The reply callback a handler gets: copies the value, ignores a second answer, and hands
    // the answer to the caller on the main loop.
    static ChannelReplyCallback onceOnLoop(QObject *context, ChannelReplyCallback reply)
    {
        // Shared by every copy of the returned callback, so two copies cannot both answer; atomic
        // because answers may come from different threads.
        auto answered = std::make_shared<std::atomic_bool>(false);
        QPointer<QObject> guard(context);
        return [guard, answered, reply = std::move(reply)](ChannelReply answer) {
            if (answered->exchange(true)) {
                qCWarning(lcChannels) << "a channel handler answered twice; the second is dropped";
                return;
            }
            // An answer whose value cannot be copied reaches the caller as an error, not as a null
            // success.
            if (answer.kind == ChannelReply::Kind::Success) {
                auto copied = copyChannelValue(answer.value);
                answer = copied ? ChannelReply::success(std::move(*copied))
                                : ChannelReply::error(QStringLiteral("channel_value"),
                                    QStringLiteral("Value cannot cross the channel"));
            }
            // A handler may keep the callback longer than the pair lives; its answer is then
            // discarded.
            if (!guard)
                return;
            QMetaObject::invokeMethod(
                guard.data(), [reply, answer = std::move(answer)] { reply(answer); },
                Qt::QueuedConnection);
        };
    }

    QObject *m_context;
    End *m_peer = nullptr;
    QHash<QString, ChannelHandler> m_handlers;
};

LocalMessengerPair::LocalMessengerPair()
    : m_context(std::make_unique<QObject>())
    , m_host(std::make_unique<End>(m_context.get()))
    , m_app(std::make_unique<End>(m_context.get()))
{
    // The ends need each other's address, so they are joined only once both exist.
    m_host->connectTo(m_app.get());
    m_app->connectTo(m_host.get());
}

LocalMessengerPair::~LocalMessengerPair() = default;

HostMessenger &LocalMessengerPair::host()
{
    return *m_host;
}

HostMessenger &LocalMessengerPair::app()
{
    return *m_app;
}

} // namespace core
