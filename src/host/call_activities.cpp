#include "host/call_activities.h"

#include <QVariantMap>

namespace host {

CallActivities::CallActivities(std::unique_ptr<AwakeInhibitor> inhibitor)
    : m_inhibitor(std::move(inhibitor))
{ }

CallActivities::~CallActivities()
{
    for (const quint32 token : std::as_const(m_holds))
        m_inhibitor->release(token);
}

void CallActivities::handle(
    const QString &method, const QVariant &argument, core::ChannelReplyCallback reply)
{
    // The call id is checked before the method, so that any request without one is refused alike.
    const QVariant callId = argument.typeId() == QMetaType::QVariantMap
        ? argument.toMap().value(QStringLiteral("callId"))
        : QVariant();
    if (callId.typeId() != QMetaType::QString) {
        reply(core::ChannelReply::error(
            QStringLiteral("call_device"), QStringLiteral("Call identifier required")));
        return;
    }
    const QString id = callId.toString();
    if (method == QLatin1String("start")) {
        if (!m_holds.contains(id)) {
            if (const auto token = m_inhibitor->hold(QStringLiteral("Vesk call")))
                m_holds.insert(id, *token);
        }
        reply(core::ChannelReply::success());
    } else if (method == QLatin1String("stop") || method == QLatin1String("releaseMedia")) {
        const auto held = m_holds.find(id);
        if (held != m_holds.end()) {
            m_inhibitor->release(held.value());
            m_holds.erase(held);
        }
        reply(core::ChannelReply::success());
    } else {
        reply(core::ChannelReply::notImplemented());
    }
}

} // namespace host
