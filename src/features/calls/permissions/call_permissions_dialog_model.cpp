/*
 * Derives the dialog's texts and entries from the shared permissions answer and runs its two host
 * requests. Each request sets the busy flag, then continues in a detached coroutine that awaits
 * the gateway and reports back through the busy flag and error text. The coroutines can outlast
 * the dialog, so they hold the shared state themselves and look at a shared alive flag before
 * touching the model again.
 */
#include "features/calls/permissions/call_permissions_dialog_model.h"

#include "core/diagnostics/global_diagnostics.h"
#include "features/calls/permissions/call_permissions_gateway.h"
#include "features/calls/permissions/call_permissions_state.h"

#include <QVariantMap>

namespace calls {

CallPermissionsDialogModel::CallPermissionsDialogModel(
    core::state::Container &container, QObject *parent)
    : CallPermissionsView(container, parent)
{
    state().recheck();
}

CallPermissionsDialogModel::~CallPermissionsDialogModel()
{
    *m_alive = false;
}

bool CallPermissionsDialogModel::loading() const
{
    return !state().answer();
}

bool CallPermissionsDialogModel::allGranted() const
{
    const auto &answer = state().answer();
    // The support check matters because needsAttention is also false on a host that cannot check,
    // which must not read as everything granted.
    return answer && answer->supported && !answer->needsAttention();
}

bool CallPermissionsDialogModel::offerDismissal() const
{
    const auto &answer = state().answer();
    return answer && answer->needsAttention() && !answer->remindersDismissed();
}

QVariantList CallPermissionsDialogModel::entries() const
{
    QVariantList out;
    const auto &answer = state().answer();
    if (!answer || allGranted())
        return out;
    for (const auto &[permission, granted] : answer->states) {
        if (granted == true)
            continue;
        // Granted entries were skipped above, so a value here can only be false; no value means
        // the check failed, which changes the instruction's prefix and the button.
        const bool denied = granted.has_value();
        out.append(QVariantMap {
            {QStringLiteral("permission"), static_cast<int>(permission)},
            {QStringLiteral("title"), permissionTitle(permission)},
            {QStringLiteral("instruction"),
                (denied ? QString() : QStringLiteral("Не удалось проверить. "))
                    + permissionInstruction(permission)},
            {QStringLiteral("button"),
                denied ? QStringLiteral("Разрешить") : QStringLiteral("Проверить")},
        });
    }
    return out;
}

QString CallPermissionsDialogModel::closeText() const
{
    if (allGranted())
        return QStringLiteral("Готово");
    return offerDismissal() ? QStringLiteral("Позже") : QStringLiteral("Закрыть");
}

void CallPermissionsDialogModel::setBusy(bool busy, QString errorText)
{
    // Both values are replaced before the one signal, so starting a request also clears the
    // previous error.
    m_busy = busy;
    m_errorText = std::move(errorText);
    emit changed();
}

void CallPermissionsDialogModel::openSettings(int permission)
{
    // The number comes from QML and is cast to the enum later, so -1 or 5 is ignored here. The
    // upper bound relies on backgroundWindows being the last enumerator.
    if (m_busy || permission < 0
        || permission > static_cast<int>(CallPermission::backgroundWindows))
        return;
    setBusy(true, {});
    core::detach(openSettingsNow(permission));
}

QCoro::Task<> CallPermissionsDialogModel::openSettingsNow(int permission)
{
    // A copy of the pointer keeps the flag readable after the destructor has set it to false.
    const auto alive = m_alive;
    const auto held = holder(); // the request may outlive the dialog
    bool opened = false;
    try {
        opened = co_await held->gateway().openSettings(static_cast<CallPermission>(permission));
    } catch (const std::exception &) { }
    // No member may be used after the await until this check passes.
    if (!*alive)
        co_return;
    setBusy(false,
        opened ? QString()
               : QStringLiteral("Не удалось открыть настройки. Откройте системные настройки и "
                                "разрешите нужный пункт для Vesk вручную."));
}

void CallPermissionsDialogModel::dismiss()
{
    if (m_busy)
        return;
    setBusy(true, {});
    core::detach(dismissNow());
}

QCoro::Task<> CallPermissionsDialogModel::dismissNow()
{
    const auto alive = m_alive;
    const auto held = holder();
    const auto &answer = held->answer();
    // Copied before the await, so the request names what was missing when the user chose, even if
    // the answer changes meanwhile.
    const auto absent = answer ? answer->missing() : std::vector<CallPermission> {};
    bool saved = false;
    try {
        // A thrown error leaves saved false and so ends in the same message as a refusal.
        saved = co_await held->gateway().dismissReminders({absent.begin(), absent.end()});
    } catch (const std::exception &) { }
    if (!*alive)
        co_return;
    if (!saved) {
        setBusy(false, QStringLiteral("Не удалось сохранить выбор. Попробуйте ещё раз."));
        co_return;
    }
    // The new check lets the shared state pick up the dismissal. Busy stays set on this path, so
    // further presses do nothing while the dialog is being closed.
    state().recheck();
    emit closeRequested();
}

} // namespace calls
