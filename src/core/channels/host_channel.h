#pragma once

#include "core/channels/host_messenger.h"
#include "core/state/provider.h"

#include <memory>
#include <qcoro/qcorotask.h>
#include <stdexcept>

namespace core {

// A channel call that did not answer with a value. `kind` tells an error reply (with the host's
// code and message) from a method or channel the host does not serve.
class ChannelException : public std::runtime_error
{
public:
    ChannelException(ChannelReply::Kind kind, QString code, QString message);
    ChannelReply::Kind kind() const { return m_kind; }
    const QString &code() const { return m_code; }
    const QString &message() const { return m_message; }
    bool unserved() const
    {
        return m_kind == ChannelReply::Kind::NotImplemented
            || m_kind == ChannelReply::Kind::NoHandler;
    }

private:
    ChannelReply::Kind m_kind;
    QString m_code;
    QString m_message;
};

// App's view of one named channel: awaitable calls to the host, and the handler for calls the
// host makes on it.
class HostChannel
{
public:
    HostChannel(std::shared_ptr<HostMessenger> messenger, QString name);

    const QString &name() const { return m_name; }
    // The host's value; throws ChannelException for anything else.
    QCoro::Task<QVariant> invoke(QString method, QVariant argument = {}) const;
    void setHandler(ChannelHandler handler) const;

private:
    std::shared_ptr<HostMessenger> m_messenger;
    QString m_name;
};

// Called once by App's entry point with the end the host hands over; the host keeps it alive for
// the life of the process.
void installHostMessenger(HostMessenger *messenger);

// The end installed by the host, or, when App runs without one (tests, tools), an end on which
// every channel is unserved.
extern const state::Provider<HostMessenger> hostMessengerProvider;

} // namespace core
