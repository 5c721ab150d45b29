#pragma once

#include "core/channels/host_messenger.h"

#include <memory>
#include <qcoro/qcorotask.h>
#include <stdexcept>

namespace settings {

enum class MacosAutostartStatus { Enabled, RequiresApproval, Disabled };

// Start at log-in could not be changed. Carries nothing: the host's reasons are not for users.
class MacosAutostartException : public std::runtime_error
{
public:
    MacosAutostartException()
        : std::runtime_error("start at log-in unchanged")
    { }
};

// Start at log-in, served by the host over "zemaro/autostart".
class MacosAutostart
{
public:
    static constexpr const char *kChannel = "zemaro/autostart";

    explicit MacosAutostart(std::shared_ptr<core::HostMessenger> messenger);

    // Any answer that does not fit the request, and any channel failure, is
    // MacosAutostartException.
    QCoro::Task<MacosAutostartStatus> setEnabled(bool enabled) const;
    // At start: switches it on again when the settings say so; does nothing for false.
    QCoro::Task<void> restoreEnabled(bool enabled) const;

private:
    std::shared_ptr<core::HostMessenger> m_messenger;
};

// The other desktop platform's start-at-login component: nothing to do here, never fails.
class BootstrapWindowsAutostart
{
public:
    QCoro::Task<void> apply(bool) const { co_return; }
};

} // namespace settings
