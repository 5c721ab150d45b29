#pragma once

#include "features/emergency/domain/emergency_alert.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace emergency {

// The account's alerts as the chat layer and the screens use them. Implemented by
// EmergencyInbox.
class EmergencyAlerts
{
public:
    using Listener = std::function<void(const EmergencyAlertList &)>;

    virtual ~EmergencyAlerts() = default;

    // The alert list after looking for news; `urgent` when a wake-up announced one.
    virtual QCoro::Task<EmergencyAlertList> sync(bool urgent = false) = 0;
    virtual QCoro::Task<EmergencyAlertList> remove(std::string alertId) = 0;
    virtual const EmergencyAlertList &current() const = 0;
    // Called with every new list until the id is dropped or the inbox closes.
    virtual std::uint64_t listen(Listener listener) = 0;
    virtual void unlisten(std::uint64_t id) = 0;
    virtual void close() = 0;
    // The cursor of the last full receive, none before the first.
    virtual std::optional<std::int64_t> inboxCursor() const = 0;
    // The latest sync answered from the current list because a receive failed recently.
    virtual bool servedFromCache() const = 0;
};

} // namespace emergency
