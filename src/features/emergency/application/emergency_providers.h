#pragma once

// The state holders through which the rest of the program reaches alerts: the key-value store
// every emergency store uses, the account's inbox, its alert list and the readiness counter.
// App fills the inbox; until it does (and whenever the account cannot receive) it holds none.

#include "core/state/async_holder.h"
#include "core/state/container.h"
#include "features/emergency/application/emergency_alerts.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace core {
class KeyValueStore;
}

namespace emergency {

// The keychain store, under its own name so that tests can give the alert stores another.
extern const core::state::Provider<core::KeyValueStore> emergencyStorageProvider;

// The active, unlocked account's inbox, or nullptr when it has none (no usable PIN session or
// no emergency keys on this device); never a failure for that.
using EmergencyInboxHolder = core::state::AsyncHolder<EmergencyAlerts>;
extern const core::state::Provider<EmergencyInboxHolder> emergencyInboxProvider;

// The inbox's alert list as it changes: watchers are told of every new list.
class EmergencyAlertFeed
{
public:
    // None while the inbox loads or when there is none: read as no alerts.
    const std::optional<EmergencyAlertList> &alerts() const { return m_alerts; }
    void set(std::optional<EmergencyAlertList> alerts) { m_alerts = std::move(alerts); }

private:
    std::optional<EmergencyAlertList> m_alerts;
};
extern const core::state::Provider<EmergencyAlertFeed> emergencyAlertsProvider;

// Counts changes that may alter the recipients' readiness; views that show it reload on every
// change. Starts at 0 with every PIN session.
class EmergencyReadinessChanges
{
public:
    explicit EmergencyReadinessChanges(core::state::Container *container = nullptr)
        : m_container(container)
    { }
    std::int64_t value() const { return m_value; }
    // Adds one and tells the watchers; the value before.
    std::int64_t changed();

private:
    core::state::Container *m_container;
    std::int64_t m_value = 0;
};
extern const core::state::Provider<EmergencyReadinessChanges> emergencyReadinessChangesProvider;

} // namespace emergency
