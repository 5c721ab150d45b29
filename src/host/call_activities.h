#pragma once

// "zemaro/call_device": keeps the display awake while a call runs, one hold per call id.

#include "core/channels/host_messenger.h"

#include <QHash>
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
    std::unique_ptr<AwakeInhibitor> m_inhibitor;
    QHash<QString, quint32> m_holds;
};

} // namespace host
