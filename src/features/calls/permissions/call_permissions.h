#pragma once

// Which system permissions incoming calls need, as one check of the host answers them.

#include <QString>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace calls {

enum class CallPermission { notifications, callChannel, fullScreen, lockScreen, backgroundWindows };

// "notifications", "callChannel", ...: the name the host channel uses.
QString wireName(CallPermission permission);
// The dialog's title and instruction for a permission.
QString permissionTitle(CallPermission permission);
QString permissionInstruction(CallPermission permission);

struct CallPermissions
{
    bool supported = false; // whether the host can check at all
    bool promptShown = false; // the start-up prompt was shown before
    std::set<CallPermission> dismissed; // reminders the user switched off
    // In check order: granted, denied, or none when it could not be checked.
    std::vector<std::pair<CallPermission, std::optional<bool>>> states;

    // Not granted (denied or unchecked), in check order.
    std::vector<CallPermission> missing() const;
    bool needsAttention() const { return supported && !missing().empty(); }
    bool remindersDismissed() const;
    bool hasDenied() const;

    bool operator==(const CallPermissions &) const = default;
};

} // namespace calls
