/*
 * Turns the callback-based messenger into an awaitable call. invoke() sends with a callback that
 * fills a ReplyWaiter, suspends until the waiter signals, and then returns the value or throws
 * ChannelException. The callback's copies share one Unanswered token, which supplies an error
 * reply when the last of them goes without an answer. The provider reads the installed messenger
 * when its builder runs, so installHostMessenger() has to come before that.
 */
#include "core/channels/host_channel.h"

#include <QObject>
#include <QTimer>
#include <qcoro/qcorosignal.h>

namespace core {

namespace {

class ReplyWaiter : public QObject
{
    Q_OBJECT
public:
    void finish(ChannelReply reply)
    {
        // The first reply stands. The token's destructor calls this after a normal answer too, and
        // must not replace it.
        if (m_reply)
            return;
        // Stored before the signal, because the coroutine woken by it reads reply() at once.
        m_reply = std::move(reply);
        emit finished();
    }
    const std::optional<ChannelReply> &reply() const { return m_reply; }

signals:
    void finished();

private:
    std::optional<ChannelReply> m_reply;
};

// Ends a call once every copy of its reply callback went unanswered: a host that drops a call,
// or goes with calls open, must not leave the caller suspended for good.
class Unanswered
{
public:
    explicit Unanswered(std::weak_ptr<ReplyWaiter> waiter)
        : m_waiter(std::move(waiter))
    { }
    Unanswered(const Unanswered &) = delete;
    Unanswered &operator=(const Unanswered &) = delete;
    ~Unanswered()
    {
        if (const auto waiter = m_waiter.lock())
            waiter->finish(ChannelReply::error(
                QStringLiteral("channel_closed"), QStringLiteral("The call ended unanswered")));
    }

private:
    std::weak_ptr<ReplyWaiter> m_waiter;
};

// An end with nothing on the other side.
class UnservedMessenger final : public HostMessenger
{
public:
    void send(
        const QString &, const QString &, const QVariant &, ChannelReplyCallback reply) override
    {
        // The zero timer keeps the messenger's promise that a reply never runs inside send().
        QTimer::singleShot(0, [reply = std::move(reply)] { reply(ChannelReply::noHandler()); });
    }
    void setHandler(const QString &, ChannelHandler) override { }
};

HostMessenger *installedMessenger = nullptr;

const char *describe(ChannelReply::Kind kind)
{
    switch (kind) {
    case ChannelReply::Kind::Error:
        return "the host answered with an error";
    case ChannelReply::Kind::NotImplemented:
        return "the host does not implement this method";
    case ChannelReply::Kind::NoHandler:
        return "the host does not serve this channel";
    case ChannelReply::Kind::Success:
        break;
    }
    return "channel call failed";
}

} // namespace

// what() tells only the kind; the host's own code and message are reached through their accessors.
ChannelException::ChannelException(ChannelReply::Kind kind, QString code, QString message)
    : std::runtime_error(describe(kind))
    , m_kind(kind)
    , m_code(std::move(code))
    , m_message(std::move(message))
{ }

HostChannel::HostChannel(std::shared_ptr<HostMessenger> messenger, QString name)
    : m_messenger(std::move(messenger))
    , m_name(std::move(name))
{ }

QCoro::Task<QVariant> HostChannel::invoke(QString method, QVariant argument) const
{
    auto waiter = std::make_shared<ReplyWaiter>();
    auto messenger = m_messenger; // the call may outlive this object
    auto unanswered = std::make_shared<Unanswered>(waiter);
    // The waiter is held weakly, so a host that keeps the callback does not keep an abandoned
    // call's waiter alive. The token is held strongly, so it lasts as long as any copy of the
    // callback.
    messenger->send(m_name, method, argument,
        [weak = std::weak_ptr<ReplyWaiter>(waiter), unanswered](ChannelReply reply) {
            if (const auto waiter = weak.lock())
                waiter->finish(std::move(reply));
        });
    // Without this the suspended call would itself hold the token, and dropped callbacks would
    // never end it.
    unanswered.reset();
    // If send() already dropped the callback, the error is in place and its signal has passed;
    // waiting for it would never end.
    if (!waiter->reply())
        co_await qCoro(waiter.get(), &ReplyWaiter::finished);
    ChannelReply reply = *waiter->reply();
    if (reply.kind != ChannelReply::Kind::Success)
        throw ChannelException(reply.kind, std::move(reply.code), std::move(reply.message));
    co_return std::move(reply.value);
}

void HostChannel::setHandler(ChannelHandler handler) const
{
    m_messenger->setHandler(m_name, std::move(handler));
}

void installHostMessenger(HostMessenger *messenger)
{
    installedMessenger = messenger;
}

const state::Provider<HostMessenger> hostMessengerProvider {"hostMessenger",
    [](state::Ref &) -> std::shared_ptr<HostMessenger> {
        // The empty deleter leaves ownership with the host.
        if (installedMessenger)
            return std::shared_ptr<HostMessenger>(installedMessenger, [](HostMessenger *) {});
        return std::make_shared<UnservedMessenger>();
    },
    /*keepAlive=*/true};

} // namespace core

#include "host_channel.moc"
