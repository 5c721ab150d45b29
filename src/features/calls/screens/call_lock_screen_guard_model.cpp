/*
 * Fetches a pending notification answer, parses it, passes it on and then triggers a look at group
 * calls. check() detaches doCheck(), which awaits m_take, hands a readable answer to m_answer and
 * calls m_checkGroup last. The three steps are injected as callbacks; create() binds them to the
 * device session and to controllers read from the container, skipping a controller that is null.
 */
#include "features/calls/screens/call_lock_screen_guard_model.h"

#include "core/diagnostics/global_diagnostics.h"
#include "core/state/container.h"
#include "features/calls/controller/call_controller.h"
#include "features/calls/controller/call_providers.h"
#include "features/calls/device/call_device_session.h"
#include "features/calls/group/sfu_group_call_controller.h"

namespace calls {

std::optional<NotificationAnswerData> readNotificationAnswer(const QVariantMap &answer)
{
    const QVariant id = answer.value(QStringLiteral("callId"));
    const QVariant expires = answer.value(QStringLiteral("expiresAt"));
    // The types are checked because toString() would also convert numbers; an "expiresAt" stored
    // as a number is rejected, as is a missing key.
    if (id.typeId() != QMetaType::QString || expires.typeId() != QMetaType::QString)
        return std::nullopt;
    bool ok = false;
    const qint64 expiresAt = expires.toString().toLongLong(&ok);
    // Text that is not wholly an integer, such as "12.5", rejects the entire answer.
    if (!ok)
        return std::nullopt;
    const QVariant group = answer.value(QStringLiteral("groupCall"));
    // Anything but the text "true", a boolean true included, counts as an ordinary call.
    return NotificationAnswerData {id.toString().toStdString(), expiresAt,
        group.typeId() == QMetaType::QString && group.toString() == QLatin1String("true")};
}

CallLockScreenGuardModel::CallLockScreenGuardModel(
    Take take, Answer answer, CheckGroup checkGroup, QObject *parent)
    : QObject(parent)
    , m_take(std::move(take))
    , m_answer(std::move(answer))
    , m_checkGroup(std::move(checkGroup))
{ }

CallLockScreenGuardModel::~CallLockScreenGuardModel()
{
    *m_alive = false;
}

CallLockScreenGuardModel *CallLockScreenGuardModel::create(
    core::state::Container &container, QObject *parent)
{
    // The callbacks hold a plain pointer, so the container must outlive the model.
    auto *c = &container;
    return new CallLockScreenGuardModel([] { return CallDeviceSession::takeIncomingAnswer(); },
        [c](NotificationAnswerData data) {
            if (data.groupCall) {
                // A group call's answer carries the group's id.
                if (const auto group = c->read(sfuGroupCallControllerProvider))
                    group->answerFromNotification(data.callId, data.expiresAtMs);
                return;
            }
            if (const auto controller = c->read(callControllerProvider))
                core::detach(controller->answerFromNotification(data.callId, data.expiresAtMs));
        },
        [c] {
            if (const auto group = c->read(sfuGroupCallControllerProvider))
                core::detach(group->check());
        },
        parent);
}

void CallLockScreenGuardModel::check()
{
    core::detach(doCheck());
}

QCoro::Task<void> CallLockScreenGuardModel::doCheck()
{
    const auto alive = m_alive;
    // Copied so that the callable outlives the coroutine it returns, even if the model is
    // destroyed during the await.
    const auto take = m_take;
    std::optional<QVariantMap> answer;
    try {
        answer = co_await take();
    } catch (const std::exception &) {
        // A failed fetch ends the whole check, so the group look is skipped too.
        co_return;
    }
    if (!*alive)
        co_return;
    // An absent or malformed answer skips only this step; the group look below still runs.
    if (const auto data = answer ? readNotificationAnswer(*answer) : std::nullopt)
        m_answer(*data);
    if (m_checkGroup)
        m_checkGroup();
}

} // namespace calls
