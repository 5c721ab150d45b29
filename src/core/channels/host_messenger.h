#pragma once

// The named request/reply channels between the host program and App. Both sides hold one end;
// only values cross (null, booleans, integers, floating-point numbers, texts, byte arrays, lists
// and text-keyed maps), each as a copy. This header is shared by both binaries, so it stays
// free of anything but Qt Core.

#include <QString>
#include <QVariant>
#include <functional>

namespace core {

// One call's answer: a value (possibly null), an error with a code and a message, the answer for
// a method the handler does not know, or the answer for a channel nobody handles.
struct ChannelReply
{
    enum class Kind { Success, Error, NotImplemented, NoHandler };

    Kind kind = Kind::Success;
    QVariant value;
    QString code;
    QString message;

    static ChannelReply success(QVariant value = {})
    {
        return {Kind::Success, std::move(value), {}, {}};
    }
    static ChannelReply error(QString code, QString message)
    {
        return {Kind::Error, {}, std::move(code), std::move(message)};
    }
    static ChannelReply notImplemented() { return {Kind::NotImplemented, {}, {}, {}}; }
    static ChannelReply noHandler() { return {Kind::NoHandler, {}, {}, {}}; }
};

using ChannelReplyCallback = std::function<void(ChannelReply)>;

// Answers every call exactly once, at once or later, on the main thread.
using ChannelHandler = std::function<void(
    const QString &method, const QVariant &argument, ChannelReplyCallback reply)>;

// One end of the channels.
class HostMessenger
{
public:
    virtual ~HostMessenger() = default;
    // Calls `method` on the other end's handler of `channel`; `reply` runs once, on a later turn
    // of the main loop, never inside this call.
    virtual void send(const QString &channel, const QString &method, const QVariant &argument,
        ChannelReplyCallback reply)
        = 0;
    // Installs this end's handler of `channel`; an empty handler removes it.
    virtual void setHandler(const QString &channel, ChannelHandler handler) = 0;
};

} // namespace core
