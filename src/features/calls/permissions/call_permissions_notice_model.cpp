/*
 * Works out, anew on each call, whether the reminder tile is visible and which of two texts it
 * carries, from the answer held by the shared permission state.
 */
#include "features/calls/permissions/call_permissions_notice_model.h"

#include "features/calls/permissions/call_permissions_state.h"

namespace calls {

CallPermissionsNoticeModel::CallPermissionsNoticeModel(
    core::state::Container &container, bool inSettings, QObject *parent)
    : CallPermissionsView(container, parent)
    , m_inSettings(inSettings)
{ }

bool CallPermissionsNoticeModel::shown() const
{
    const auto &answer = state().answer();
    if (!answer || !answer->needsAttention())
        return false;
    return m_inSettings || !answer->remindersDismissed();
}

QString CallPermissionsNoticeModel::subtitle() const
{
    const auto &answer = state().answer();
    // Without an answer this falls through to the second text, but shown() is false then.
    if (answer && answer->hasDenied())
        return QStringLiteral("Без разрешений входящие звонки могут не приходить");
    return QStringLiteral("Не удалось проверить все разрешения. Проверьте их вручную");
}

} // namespace calls
