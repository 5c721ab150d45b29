#pragma once

// The ringing of one group invitation: the alert, the looping tone and a 45-second limit. After
// the limit the alert clears but the id is kept, so the same invitation never rings twice.

#include "features/calls/controller/call_clock.h"
#include "features/calls/controller/call_providers.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace calls {

class CallSounds;
class GroupCallAlert;

class GroupCallRinger
{
public:
    static constexpr std::chrono::seconds kRingTime {45};

    // `live` is false once the controller is disposed or its holder rebuilt: then the alert is
    // left to whoever comes next.
    GroupCallRinger(std::shared_ptr<CallClock> clock, std::shared_ptr<CallSounds> sounds,
        std::shared_ptr<DismissIncomingCall> dismiss, std::shared_ptr<GroupCallAlert> alert,
        std::function<bool()> live);
    ~GroupCallRinger();
    GroupCallRinger(const GroupCallRinger &) = delete;
    GroupCallRinger &operator=(const GroupCallRinger &) = delete;

    // As the server last wrote it (a decline names it so); the alert shows it in lower case.
    const std::optional<std::string> &ringingId() const { return m_ringing; }
    void ring(const std::string &groupId);
    // Stops the tone and dismisses the notification when one rang; forgets the id.
    void clear();

private:
    void timedOut(const std::string &shown);
    void dismiss(const std::string &groupId);

    std::shared_ptr<CallClock> m_clock;
    std::shared_ptr<CallSounds> m_sounds;
    std::shared_ptr<DismissIncomingCall> m_dismiss;
    std::shared_ptr<GroupCallAlert> m_alert;
    std::function<bool()> m_live;
    std::optional<std::string> m_ringing;
    CallClock::Id m_timer = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace calls
