#include "features/calls/permissions/call_permissions_prompt_model.h"

#include "core/diagnostics/global_diagnostics.h"
#include "features/calls/permissions/call_permissions_gateway.h"
#include "features/calls/permissions/call_permissions_state.h"

namespace calls {

namespace {

QCoro::Task<> markShown(std::shared_ptr<CallPermissionsState> held)
{
    try {
        co_await held->gateway().markPromptShown();
    } catch (const std::exception &) {
        // The prompt may then open once more after the next start; nothing worse.
    }
}

} // namespace

CallPermissionsPromptModel::CallPermissionsPromptModel(
    core::state::Container &container, QObject *parent)
    : CallPermissionsView(container, parent)
{ }

bool CallPermissionsPromptModel::attempt(bool enabled, bool topmost, bool foreground)
{
    if (m_handled || !enabled || !topmost || !foreground)
        return false;
    const auto &answer = state().answer();
    if (!answer)
        return false;
    if (answer->promptShown || answer->remindersDismissed()) {
        m_handled = true;
        emit changed();
        return false;
    }
    // A later answer may still need the prompt.
    if (!answer->needsAttention())
        return false;
    m_handled = true;
    emit changed();
    core::detach(markShown(holder()));
    return true;
}

} // namespace calls
