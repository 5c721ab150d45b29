#pragma once

// Which group call rings: the screens show its banner from this, also while the account is
// locked and no group session can be opened.

#include "core/state/provider.h"

#include <functional>
#include <optional>
#include <string>

namespace calls {

class GroupCallAlert
{
public:
    const std::optional<std::string> &ringing() const { return m_ringing; }
    // Publishes only a change.
    void set(std::optional<std::string> groupId);
    void setPublisher(std::function<void()> publish) { m_publish = std::move(publish); }

private:
    std::optional<std::string> m_ringing;
    std::function<void()> m_publish;
};

extern const core::state::Provider<GroupCallAlert> groupCallAlertProvider;

} // namespace calls
