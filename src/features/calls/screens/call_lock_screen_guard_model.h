#pragma once

// The lock-screen guard's check on each return to the foreground: an answer the user chose in an
// incoming-call notification is handed to the call or group call controller, and the group call
// controller looks for invitations at once. This host never holds an answer, but a malformed one
// is dropped all the same.

#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace core::state {
class Container;
}

namespace calls {

struct NotificationAnswerData
{
    std::string callId;
    std::int64_t expiresAtMs = 0;
    bool groupCall = false;
    bool operator==(const NotificationAnswerData &) const = default;
};

// Reads "callId" (a text), "expiresAt" (a text holding an integer) and "groupCall" ("true").
std::optional<NotificationAnswerData> readNotificationAnswer(const QVariantMap &answer);

class CallLockScreenGuardModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the root view")

public:
    using Take = std::function<QCoro::Task<std::optional<QVariantMap>>()>;
    using Answer = std::function<void(NotificationAnswerData)>;
    // Starts a fresh look at pending group calls, without waiting for it.
    using CheckGroup = std::function<void()>;
    CallLockScreenGuardModel(
        Take take, Answer answer, CheckGroup checkGroup, QObject *parent = nullptr);
    ~CallLockScreenGuardModel() override;

    // The guard over the container's device session and call controllers.
    static CallLockScreenGuardModel *create(core::state::Container &container, QObject *parent);

    Q_INVOKABLE void check();

private:
    QCoro::Task<void> doCheck();

    Take m_take;
    Answer m_answer;
    CheckGroup m_checkGroup;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace calls
