#include "features/calls/group/group_call_ringer.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/id/uuid.h"
#include "features/calls/device/call_sounds.h"
#include "features/calls/group/group_call_alert.h"

namespace calls {

GroupCallRinger::GroupCallRinger(std::shared_ptr<CallClock> clock,
    std::shared_ptr<CallSounds> sounds, std::shared_ptr<DismissIncomingCall> dismiss,
    std::shared_ptr<GroupCallAlert> alert, std::function<bool()> live)
    : m_clock(std::move(clock))
    , m_sounds(std::move(sounds))
    , m_dismiss(std::move(dismiss))
    , m_alert(std::move(alert))
    , m_live(std::move(live))
{ }

GroupCallRinger::~GroupCallRinger()
{
    *m_alive = false;
    if (m_timer)
        m_clock->cancel(m_timer);
}

void GroupCallRinger::ring(const std::string &groupId)
{
    // The server may write the same invitation's id in either letter case: it is still the one
    // that rang. It is shown in lower case and kept as the server last wrote it, the text a
    // decline must name.
    if (m_ringing && core::sameUuidText(*m_ringing, groupId)) {
        m_ringing = groupId;
        return;
    }
    clear();
    m_ringing = groupId;
    const auto shown = core::canonicalUuidText(groupId).value_or(groupId);
    if (m_alert)
        m_alert->set(shown);
    m_timer = m_clock->start(kRingTime, [this, alive = m_alive, shown] {
        if (*alive)
            timedOut(shown);
    });
    if (m_sounds)
        m_sounds->loop(CallTone::incoming);
}

void GroupCallRinger::timedOut(const std::string &shown)
{
    m_timer = 0;
    if (!m_ringing || !core::sameUuidText(*m_ringing, shown) || !m_live())
        return;
    if (m_sounds)
        m_sounds->stopLoop();
    dismiss(shown);
    if (m_alert)
        m_alert->set(std::nullopt);
}

void GroupCallRinger::clear()
{
    if (m_timer)
        m_clock->cancel(std::exchange(m_timer, 0));
    if (const auto was = std::exchange(m_ringing, std::nullopt)) {
        if (m_sounds)
            m_sounds->stopLoop();
        dismiss(core::canonicalUuidText(*was).value_or(*was));
    }
    if (m_alert && m_live())
        m_alert->set(std::nullopt);
}

void GroupCallRinger::dismiss(const std::string &groupId)
{
    if (m_dismiss && *m_dismiss)
        core::detach((*m_dismiss)(groupId));
}

} // namespace calls
