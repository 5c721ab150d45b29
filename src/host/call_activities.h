#pragma once

// "zemaro/call_device": keeps the display awake while a call runs, one desktop hold per call
// id, shared by every session of that call that announced it.

#include "core/channels/host_messenger.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>

namespace host {

// The desktop's idle inhibitor: holds keep the screen from blanking and the system from idle
// sleep until released.
class AwakeInhibitor
{
public:
    virtual ~AwakeInhibitor() = default;
    // nullopt when the desktop refused or has no inhibitor.
    virtual std::optional<quint32> hold(const QString &reason) = 0;
    virtual void release(quint32 token) = 0;
};

// The freedesktop screen-saver inhibitor on the session bus.
std::unique_ptr<AwakeInhibitor> sessionBusAwakeInhibitor();

class CallActivities
{
public:
    explicit CallActivities(std::unique_ptr<AwakeInhibitor> inhibitor);
    ~CallActivities(); // releases whatever holds are left
    CallActivities(const CallActivities &) = delete;
    CallActivities &operator=(const CallActivities &) = delete;

    void handle(const QString &method, const QVariant &argument, core::ChannelReplyCallback reply);
    qsizetype activeCalls() const { return m_holds.size(); }

private:
    struct Hold
    {
        quint32 token = 0;
        QSet<QString> holders; // the sessions that started it; "" for one that named none
    };

    std::unique_ptr<AwakeInhibitor> m_inhibitor;
    QHash<QString, Hold> m_holds;
};

} // namespace host
