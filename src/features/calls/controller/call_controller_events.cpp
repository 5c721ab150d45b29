// The controller's live events, the in-call frames and their in-order sending, the keep-alive,
// the media connection with its reconnection grace, and its own event connection while locked.
#include "core/diagnostics/global_diagnostics.h"
#include "core/id/uuid.h"
#include "features/calls/controller/call_controller.h"
#include "features/calls/controller/call_controller_steps.h"
#include "features/calls/controller/call_media.h"
#include "features/calls/controller/call_providers.h"
#include "features/calls/controller/call_record.h"
#include "features/calls/device/call_sounds.h"
#include "features/calls/gateway/calls_gateway.h"
#include "features/calls/sfu/sfu_providers.h"

#include <QLoggingCategory>
#include <QTimer>

// Events reach handleEvent as JSON and are sorted by their type into checks for incoming calls,
// the accepted answer, in-call frames or the end of the call. A received frame is opened by the
// call's channel and changes the peer's state in the session. Frames going out pass through send,
// which lines them up behind one another, and the keep-alive uses the same path. Reports from the
// media connection move the session to active or end the call after a grace period. While the app
// is locked, a separate event connection feeds the same handleEvent.
Q_DECLARE_LOGGING_CATEGORY(lcCalls)

namespace calls {
namespace {

// A missing key and a value of another type look the same to the caller, so a malformed event is
// passed over instead of throwing.
std::optional<std::string> textOf(const core::Event &event, const char *key)
{
    const auto it = event.find(key);
    if (it == event.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> flagOf(const nlohmann::ordered_json &frame, const char *key)
{
    const auto it = frame.find(key);
    if (it == frame.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

} // namespace

QCoro::Task<void> CallController::handleEvent(core::Event event)
{
    if (!event.is_object())
        co_return;
    const auto type = textOf(event, "type");
    if (!type)
        co_return;
    auto callId = textOf(event, "callId");
    // Calls are keyed by the lower-case id: the server may write it in upper case.
    if (callId) {
        // Text that is not a UUID is left as it came; it then matches no call taken up under a
        // canonical id.
        if (auto canonical = core::canonicalUuidText(*callId))
            callId = std::move(canonical);
    }
    QPointer guard(this);
    if (*type == "ready") {
        // The ringing call is verified first because checkIncomingOnce does nothing while m_call
        // is set: a call that ended during a lost connection has to go before a new one can be
        // found.
        co_await verifyIncoming();
        if (guard)
            co_await checkIncoming();
    } else if (*type == "call.incoming" && textOf(event, "groupCall") != "true") {
        co_await checkIncoming();
    } else if (*type == "call.incoming" || *type == "call.group.incoming"
        || *type == "call.group.ended") {
        // An incoming event whose groupCall text is "true" falls through the branch above and
        // lands here with the group events.
        if (const auto group = m_container.read(groupCallControllerProvider))
            co_await group->check();
    } else if (*type == "call.accepted") {
        const auto answer = textOf(event, "answer");
        if (callId && answer)
            co_await accepted(*callId, *answer);
    } else if (*type == "call.frame") {
        const auto data = textOf(event, "data");
        if (callId && data)
            co_await frame(*callId, *data);
    } else if (*type == "call.ended") {
        if (!callId)
            co_return;
        // Done before looking at m_call, since an answer chosen in a notification may be held for
        // a call that the controller never took up.
        dropNotificationAnswer(*callId);
        if (m_call && m_call->id == *callId)
            finish(m_call, textOf(event, "reason").value_or("hangup"), {}, false);
    }
}

QCoro::Task<void> CallController::verifyIncoming()
{
    const auto call = m_call;
    if (!call || !m_session || m_session->phase != CallPhase::incoming)
        co_return;
    QPointer guard(this);
    try {
        const auto pending = co_await call->gateway->incoming();
        // An unreadable id gives an empty optional, which differs from call->id, so it ends the
        // ringing just as another call or no pending call does.
        if (guard && current(call)
            && (!pending || core::canonicalUuidText(pending->callId) != call->id))
            finish(call, "cancelled", {}, false);
    } catch (const std::exception &) {
        // The next "ready" or check asks again.
    }
}

QCoro::Task<void> CallController::frame(std::string callId, std::string data)
{
    const auto call = m_call;
    if (!call || call->id != callId || !call->channel)
        co_return;
    std::optional<nlohmann::ordered_json> opened;
    try {
        // A frame that cannot be opened costs only itself; the call goes on.
        opened = call->channel->open(data);
    } catch (const std::exception &e) {
        qCInfo(lcCalls) << "a frame was dropped:" << e.what();
        co_return;
    }
    if (!opened || !opened->is_object() || !m_session)
        co_return;
    // A missing flag is not equal to true. Once set, the mark stays, so later frames without the
    // flag do not take it back.
    if (flagOf(*opened, "sfu") == true)
        call->peerSfu = true;
    // Only a change is published. A ping repeating muted = true while peerMuted is already true
    // leaves the session alone, although the state arrives with every keep-alive.
    if (const auto muted = flagOf(*opened, "muted"); muted && *muted != m_session->peerMuted)
        publishChange({.peerMuted = *muted});
    if (const auto video = flagOf(*opened, "video"); video && *video != m_session->peerVideo) {
        // Before the call is active the change is taken over without a tone.
        if (m_session->phase == CallPhase::active)
            m_sounds->play(*video ? CallTone::videoOn : CallTone::videoOff);
        publishChange({.peerVideo = *video});
        const bool earpiece = !*video && !m_session->ownVideo && !m_session->speaker;
        core::detach(steps::hintQuietly(call->deviceSession, earpiece, std::nullopt));
    }
    // Asked on each frame once the peer has announced support, and detached so that the rest of
    // the frame does not wait for it.
    if (call->peerSfu)
        core::detach(maybeSfu(call));
    // The mute and video flags above still count after the move, but the video negotiation frames
    // below no longer apply.
    if (call->movedToSfu)
        co_return;
    const auto type = opened->find("type");
    if (type == opened->end() || !type->is_string())
        co_return;
    // "state" and "ping" need nothing beyond the steps above.
    try {
        co_await videoFrame(call, type->get<std::string>(), std::move(*opened));
    } catch (const std::exception &e) {
        qCInfo(lcCalls) << "a video frame failed:" << e.what();
    }
}

// Sends one frame in the order of the calls. Each call takes the last latch in the chain and
// leaves its own in its place, with no suspension between, so for frames A, B and C, B waits on
// A's latch and C on B's. Every way out has to open `mine`, or all later frames of this call would
// wait forever.
QCoro::Task<CallController::Sent> CallController::send(CallPtr call, nlohmann::ordered_json frame)
{
    auto before = call->sendChain;
    auto mine = std::make_shared<CallLatch>();
    call->sendChain = mine;
    // Taken before the wait: the controller may be gone when the frame ahead is sent, and a
    // guard made from a destroyed object afterwards reads freed memory.
    QPointer guard(this);
    co_await before->wait();
    // Asked after the wait, because the call may have ended while earlier frames went out.
    if (!guard || !current(call) || !call->channel) {
        mine->open();
        co_return Sent::refused;
    }
    Sent result = Sent::failed;
    try {
        // Sealed only when its turn has come, so frames are sealed in the same order in which they
        // are sent.
        const auto sealed = call->channel->seal(frame);
        // A false from the gateway is the server's refusal; an exception leaves the result at
        // failed. keepAliveTick ends the call on the first and not on the second.
        result = co_await call->gateway->frame(call->id, sealed) ? Sent::taken : Sent::refused;
    } catch (const std::exception &e) {
        // Not counted as sent: the caller decides what a lost frame means.
        qCInfo(lcCalls) << "a frame was not sent:" << e.what();
    }
    mine->open();
    co_return result;
}

nlohmann::ordered_json CallController::stateFrame(const Call &call, bool withVideo) const
{
    nlohmann::ordered_json frame {{"type", "state"}, {"muted", call.muted}};
    // Without the flag the key is left out, not sent as false. A mute change thus carries only
    // type and muted, and the receiver, finding no video flag, keeps what it knew.
    if (withVideo)
        frame["video"] = m_session ? m_session->ownVideo : false;
    return frame;
}

void CallController::startKeepAlive(const CallPtr &call)
{
    if (!current(call))
        return;
    // A restart replaces the running timer, so two chains of ticks never run for one call. Zero
    // stands for no timer.
    if (call->keepAlive)
        m_clock->cancel(std::exchange(call->keepAlive, 0));
    std::weak_ptr weak(call);
    // A periodic timer made of single shots: each tick starts the next.
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [this, weak, tickWeak = std::weak_ptr(tick)] {
        const auto held = weak.lock();
        if (!held || !current(held))
            return;
        // The next tick is armed before the ping is sent, so a slow request does not stretch the
        // interval.
        if (const auto again = tickWeak.lock())
            held->keepAlive = startTimer(kKeepAlive, *again);
        core::detach(keepAliveTick(held));
    };
    // The call owns the function, and the function holds only weak pointers to the call and to
    // itself. Strong ones would form a cycle that keeps both alive.
    call->keepAliveTick = tick;
    call->keepAlive = startTimer(kKeepAlive, *tick);
    // The full state goes out at once, video included, so the peer need not wait for the first
    // ping.
    core::detach([](CallController *self, CallPtr call) -> QCoro::Task<void> {
        co_await self->send(call, self->stateFrame(*call, true));
    }(this, call));
}

QCoro::Task<void> CallController::keepAliveTick(CallPtr call)
{
    QPointer guard(this);
    // Carries the three flags that frame() reads on the other side, so a lost state frame is made
    // good by a later ping.
    nlohmann::ordered_json ping {{"type", "ping"}, {"sfu", call->sfuSupported},
        {"muted", call->muted}, {"video", m_session ? m_session->ownVideo : false}};
    const auto sent = co_await send(call, std::move(ping));
    // A refused ping means the server no longer has this call; a failed request says only that
    // the network stumbled, and the media decides.
    if (guard && current(call) && sent == Sent::refused) {
        finish(call, "failed", {}, false);
        co_return;
    }
    // A video request still pending is repeated after each ping that was not refused, under the
    // revision it already has.
    if (guard && current(call) && call->videoRequestPending) {
        const nlohmann::ordered_json request {
            {"type", "video.request"}, {"revision", call->videoRevision}};
        co_await send(call, request);
    }
}

void CallController::connection(const CallPtr &call, MediaConnection state)
{
    if (!current(call))
        return;
    switch (state) {
    case MediaConnection::connecting:
        return;
    case MediaConnection::connected:
        core::detach(prepareSfu(call));
        // A running grace timer means the connection came back in time, so the warning sound and
        // the pending end are both called off.
        if (call->reconnectGrace) {
            m_sounds->stopLoop();
            m_clock->cancel(std::exchange(call->reconnectGrace, 0));
        }
        if (m_session && m_session->phase != CallPhase::active) {
            // A start time already set is kept, and the connected tone plays only when there was
            // none.
            const bool first = !m_session->activeSince.has_value();
            publishChange({.phase = CallPhase::active,
                .activeSince = first ? m_clock->now() : *m_session->activeSince});
            if (first)
                m_sounds->play(CallTone::connected);
        }
        return;
    case MediaConnection::lost:
        // A repeated report does not extend the grace period: it counts from the first loss.
        if (call->reconnectGrace)
            return;
        if (m_session && m_session->phase == CallPhase::active)
            m_sounds->loop(CallTone::reconnecting);
        call->reconnectGrace = startTimer(kReconnectGrace, [this, weak = std::weak_ptr(call)] {
            if (const auto held = weak.lock()) {
                // The timer has fired, so its handle is cleared before finish and nobody cancels a
                // spent one.
                held->reconnectGrace = 0;
                finish(held, "failed");
            }
        });
        return;
    case MediaConnection::failed:
        finish(call, "failed");
        return;
    }
}

// Can be called after any change of lock, account, session or foreground: it compares what is
// wanted with what runs, and does nothing when they agree.
void CallController::syncLockedEvents()
{
    const bool wanted
        = !m_disposed && m_locked && activeAccountId() && (m_session.has_value() || inForeground());
    if (!wanted) {
        stopLockedEvents();
        return;
    }
    if (m_stopLockedEvents)
        return;
    // Opened a turn later, so that a stop that comes first prevents it.
    auto stopped = std::make_shared<bool>(false);
    auto stop = std::make_shared<std::function<void()>>();
    // Two shared values cover both stages. Before the connection opens, `stop` is empty and the
    // flag alone prevents the opening; afterwards `stop` holds the function that closes it.
    m_stopLockedEvents = [stopped, stop] {
        *stopped = true;
        if (*stop)
            (*stop)();
    };
    QTimer::singleShot(0, this, [this, stopped, stop] {
        if (*stopped)
            return;
        const auto open = m_container.read(lockedCallEventsProvider);
        *stop = (*open)([guard = QPointer(this)](const core::Event &event) {
            // The connection may deliver after the controller is destroyed, so the handler holds a
            // guarded pointer instead of `this`.
            if (!guard || !event.is_object())
                return;
            const auto it = event.find("type");
            if (it == event.end() || !it->is_string())
                return;
            const auto type = it->get<std::string>();
            // The search at position 0 is a prefix test: "call.ended" passes, and events of other
            // features are left out.
            if (type == "ready" || type.rfind("call.", 0) == 0)
                core::detach(guard->handleEvent(event));
        });
    });
}

void CallController::stopLockedEvents()
{
    // The member is emptied before the call, so a nested stop finds nothing to do and a later sync
    // can open anew.
    if (auto stop = std::exchange(m_stopLockedEvents, nullptr))
        stop();
}

} // namespace calls
