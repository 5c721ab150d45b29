#include "host/call_activities.h"

#include <QVariantMap>

namespace host {

CallActivities::CallActivities(std::unique_ptr<AwakeInhibitor> inhibitor)
    : m_inhibitor(std::move(inhibitor))
{ }

CallActivities::~CallActivities()
{
    for (const Hold &hold : std::as_const(m_holds))
        m_inhibitor->release(hold.token);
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
    // Two sessions of one call (a retried start, the group call taking a call over) each name
    // themselves, so that one ending does not wake the display under the other. A request that
    // names no session holds and ends the call's hold as a whole.
    const QVariant session = argument.toMap().value(QStringLiteral("session"));
    const QString holder = session.isValid() && !session.isNull() ? session.toString() : QString();
    if (method == QLatin1String("start")) {
        auto held = m_holds.find(id);
        if (held == m_holds.end()) {
            if (const auto token = m_inhibitor->hold(QStringLiteral("Vesk call")))
                held = m_holds.insert(id, Hold {*token, {}});
        }
        if (held != m_holds.end())
            held->holders.insert(holder);
        reply(core::ChannelReply::success());
    } else if (method == QLatin1String("stop") || method == QLatin1String("releaseMedia")) {
        const auto held = m_holds.find(id);
        if (held != m_holds.end()) {
            if (holder.isEmpty())
                held->holders.clear();
            else
                held->holders.remove(holder);
            if (held->holders.isEmpty()) {
                m_inhibitor->release(held->token);
                m_holds.erase(held);
            }
        }
        reply(core::ChannelReply::success());
    } else {
        reply(core::ChannelReply::notImplemented());
    }
}

} // namespace host
