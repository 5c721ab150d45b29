/*
 * Tells the host over one channel when a call starts, releases its media and stops, and passes the
 * host's hang-up to the session registered last for that call id. The work runs in free coroutines
 * that hold the shared State, not the session, so a request under way outlives the
 * CallDeviceSession. A process-wide map links call ids to states: a start enters its state, while
 * a release, a stop or a failed start takes it out. Neither the map nor State has a lock, so all
 * of this has to run on one thread.
 */
#include "features/calls/device/call_device_session.h"

#include "core/channels/host_channel.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/session/completion.h"
#include "features/calls/domain/call_failure.h"

#include <QLoggingCategory>
#include <QString>
#include <cstdint>
#include <exception>
#include <map>

namespace calls {

namespace {

Q_LOGGING_CATEGORY(lcCallDevice, "app.calls.device")

const QString kChannel = QStringLiteral("zemaro/call_device");

} // namespace

struct CallDeviceSession::State
{
    std::shared_ptr<core::HostMessenger> messenger;
    std::string callId;
    bool earpiece = false;
    std::function<void()> hangUp;
    // Names this session's share of the host's hold on the call id, so that another session of
    // the same call (a retry, the group call taking over) keeps its own share.
    std::uint64_t holder = 0;
    // Never cleared once set: a later start or release then returns without telling the host
    // anything.
    bool stopped = false;
    // The one start request: later starts wait for it and share its outcome.
    std::optional<core::session::Completion> started;
    std::exception_ptr startFailure;

    QVariantMap argument() const
    {
        return {{QStringLiteral("callId"), QString::fromStdString(callId)},
            {QStringLiteral("session"), QVariant::fromValue<qulonglong>(holder)}};
    }
};

namespace {

using State = CallDeviceSession::State;

// Which session currently owns each call id; the host's hang-up request goes to it.
std::map<std::string, std::weak_ptr<State>> &registry()
{
    // Holds weak pointers, so an entry here does not keep a finished session's state alive.
    static std::map<std::string, std::weak_ptr<State>> sessions;
    return sessions;
}

void unregister(const std::shared_ptr<State> &state)
{
    auto &sessions = registry();
    const auto found = sessions.find(state->callId);
    // Removes the entry only if it is still this state's own. If sessions A and B share a call id
    // and B started last, stopping A leaves B reachable for the hang-up.
    if (found != sessions.end() && found->second.lock() == state)
        sessions.erase(found);
}

// The handler never fails: anything but a well-formed hang-up for a running session is ignored.
void handleHostRequest(
    const QString &method, const QVariant &argument, core::ChannelReplyCallback reply)
{
    // Answered before any check and before the callback runs, so the host gets its reply whatever
    // the request holds.
    reply(core::ChannelReply::success());
    if (method != QLatin1String("hangUp") || argument.typeId() != QMetaType::QVariantMap)
        return;
    const QVariant id = argument.toMap().value(QStringLiteral("callId"));
    if (id.typeId() != QMetaType::QString)
        return;
    const auto found = registry().find(id.toString().toStdString());
    if (found == registry().end())
        return;
    const auto state = found->second.lock();
    if (state && !state->stopped && state->hangUp)
        state->hangUp();
}

// Runs detached, so a failure has no caller to reach: it is stored for the waiters instead. The
// completion fires on both paths, as a start waiting for it would otherwise hang.
QCoro::Task<void> sendStart(std::shared_ptr<State> state)
{
    try {
        co_await core::HostChannel(state->messenger, kChannel)
            .invoke(QStringLiteral("start"), state->argument());
    } catch (...) {
        state->startFailure = std::current_exception();
    }
    state->started->fire();
}

QCoro::Task<void> startNow(std::shared_ptr<State> state)
{
    if (state->stopped)
        co_return;
    registry()[state->callId] = state;
    core::HostChannel(state->messenger, kChannel).setHandler(handleHostRequest);
    if (!state->started) {
        // Must exist before sendStart is launched, because that task runs at once up to its first
        // wait and fires this completion at its end.
        state->started.emplace();
        core::detach(sendStart(state));
    }
    const core::session::Completion started = *state->started;
    co_await started;
    if (!state->startFailure)
        co_return;
    // The stored failure is not cleared, so another start on this session fails the same way
    // without asking the host again; a retry needs a new session.
    unregister(state);
    try {
        // Only a channel error becomes a CallFailure; any other exception passes to the caller
        // unchanged.
        std::rethrow_exception(state->startFailure);
    } catch (const core::ChannelException &e) {
        qCWarning(lcCallDevice) << "the host refused the call:" << e.what() << e.code();
        throw CallFailure("Не удалось запустить звонок в фоне.");
    }
}

QCoro::Task<void> releaseNow(std::shared_ptr<State> state)
{
    // From here the host's hang-up no longer finds this session. The stopped flag stays unset, so
    // a later stop still reaches the host.
    unregister(state);
    if (state->stopped)
        co_return;
    co_await core::HostChannel(state->messenger, kChannel)
        .invoke(QStringLiteral("releaseMedia"), state->argument());
}

QCoro::Task<void> stopNow(std::shared_ptr<State> state)
{
    unregister(state);
    if (state->stopped)
        co_return;
    // Set before the wait, so a second stop during the request sends nothing and returns at once.
    // It also stays set if the request fails.
    state->stopped = true;
    co_await core::HostChannel(state->messenger, kChannel)
        .invoke(QStringLiteral("stop"), state->argument());
}

} // namespace

CallDeviceSession::CallDeviceSession(std::shared_ptr<core::HostMessenger> messenger,
    std::string callId, bool earpiece, std::function<void()> hangUp)
    : m_state(std::make_shared<State>())
{
    static std::uint64_t lastHolder = 0;
    m_state->messenger = std::move(messenger);
    m_state->callId = std::move(callId);
    m_state->earpiece = earpiece;
    m_state->hangUp = std::move(hangUp);
    // Incremented first, so sessions count from 1 and the default 0 names none of them.
    m_state->holder = ++lastHolder;
}

CallDeviceSession::~CallDeviceSession()
{
    // A session that goes away no longer answers the host's hang-up.
    m_state->hangUp = nullptr;
}

void CallDeviceSession::setHangUp(std::function<void()> hangUp)
{
    m_state->hangUp = std::move(hangUp);
}

const std::string &CallDeviceSession::callId() const
{
    return m_state->callId;
}

bool CallDeviceSession::earpiece() const
{
    return m_state->earpiece;
}

bool CallDeviceSession::stopped() const
{
    return m_state->stopped;
}

QCoro::Task<void> CallDeviceSession::start()
{
    return startNow(m_state);
}

QCoro::Task<void> CallDeviceSession::releaseMedia()
{
    return releaseNow(m_state);
}

QCoro::Task<void> CallDeviceSession::stop()
{
    return stopNow(m_state);
}

QCoro::Task<void> CallDeviceSession::videoHint(bool)
{
    co_return;
}

QCoro::Task<void> CallDeviceSession::earpieceHint(bool)
{
    co_return;
}

QCoro::Task<void> CallDeviceSession::requestBluetoothPermission()
{
    co_return;
}

QCoro::Task<std::optional<QVariantMap>> CallDeviceSession::takeIncomingAnswer()
{
    co_return std::nullopt;
}

} // namespace calls
