/*
 * Gives each call permission its channel name and its Russian dialog texts, and answers questions
 * about the results of one check. The queries share the list of states, where an entry without a
 * value counts as missing but not as denied. The reminder query builds on the missing list and
 * compares it with the dismissed set.
 */
#include "features/calls/permissions/call_permissions.h"

#include <algorithm>

namespace calls {

QString wireName(CallPermission permission)
{
    switch (permission) {
    case CallPermission::notifications:
        return QStringLiteral("notifications");
    case CallPermission::callChannel:
        return QStringLiteral("callChannel");
    case CallPermission::fullScreen:
        return QStringLiteral("fullScreen");
    case CallPermission::lockScreen:
        return QStringLiteral("lockScreen");
    case CallPermission::backgroundWindows:
        return QStringLiteral("backgroundWindows");
    }
    // Reached only by a value outside the enumerators, such as a cast integer. A new enumerator
    // needs its own case here and in both text functions, or it yields an empty string.
    return {};
}

QString permissionTitle(CallPermission permission)
{
    switch (permission) {
    case CallPermission::notifications:
        return QStringLiteral("Уведомления приложения");
    case CallPermission::callChannel:
        return QStringLiteral("Уведомления входящих звонков");
    case CallPermission::fullScreen:
        return QStringLiteral("Полноэкранный входящий звонок");
    case CallPermission::lockScreen:
        return QStringLiteral("Экран блокировки");
    case CallPermission::backgroundWindows:
        return QStringLiteral("Всплывающие окна в фоновом режиме");
    }
    return {};
}

QString permissionInstruction(CallPermission permission)
{
    switch (permission) {
    case CallPermission::notifications:
        return QStringLiteral("Разрешите уведомления приложения.");
    case CallPermission::callChannel:
        return QStringLiteral("Включите уведомления канала «Входящие звонки» и высокий приоритет "
                              "для показа поверх экрана.");
    case CallPermission::fullScreen:
        return QStringLiteral("Разрешите полноэкранные уведомления о звонках.");
    case CallPermission::lockScreen:
        return QStringLiteral("В разделе «Другие разрешения» включите «Экран блокировки».");
    case CallPermission::backgroundWindows:
        return QStringLiteral("В разделе «Другие разрешения» включите «Отображать всплывающие "
                              "окна, когда запущено в фоновом режиме».");
    }
    return {};
}

std::vector<CallPermission> CallPermissions::missing() const
{
    std::vector<CallPermission> out;
    for (const auto &[permission, granted] : states) {
        // An empty optional also differs from true, so unchecked entries are collected along with
        // denied ones.
        if (granted != true)
            out.push_back(permission);
    }
    return out;
}

bool CallPermissions::remindersDismissed() const
{
    // all_of is true for an empty list, so without this check a state with nothing missing would
    // count as dismissed.
    if (!needsAttention())
        return false;
    const auto absent = missing();
    // One missing permission outside the set gives false: with fullScreen and lockScreen missing
    // and only lockScreen dismissed, the reminders are not dismissed.
    return std::all_of(absent.begin(), absent.end(),
        [this](CallPermission permission) { return dismissed.contains(permission); });
}

bool CallPermissions::hasDenied() const
{
    // An empty optional does not equal false, so a permission that could not be checked is not
    // reported as denied.
    return std::any_of(
        states.begin(), states.end(), [](const auto &state) { return state.second == false; });
}

} // namespace calls
