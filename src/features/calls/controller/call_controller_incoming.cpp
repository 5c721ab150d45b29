// The callee's side: finding a pending incoming call, opening its offer, ringing, accepting,
// declining, and answers chosen in a notification before the call reached the controller.
#include "core/diagnostics/global_diagnostics.h"
#include "core/id/uuid.h"
#include "features/calls/controller/call_controller.h"
#include "features/calls/controller/call_controller_steps.h"
#include "features/calls/controller/call_media.h"
#include "features/calls/controller/call_providers.h"
#include "features/calls/controller/call_record.h"
#include "features/calls/crypto/call_crypto.h"
#include "features/calls/device/call_device_session.h"
#include "features/calls/device/call_sounds.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/gateway/calls_gateway.h"
#include "features/calls/keys/call_keys_providers.h"
#include "features/calls/sdp/call_sdp.h"

#include <QLoggingCategory>

// A check asks the server for a pending call, claims its id, obtains the identity, opens the offer
// and publishes a session in the incoming phase. From there the call rings until it is accepted,
// declined or timed out, or is accepted at once when a held notification answer matches it.
// Accepting starts the device and media, seals the answer and starts the keep-alive once the
// server agrees. Only one check runs at a time, and requests made meanwhile are remembered. Since
// calls, lock and account can change during waits, those conditions are asked again afterwards.
Q_DECLARE_LOGGING_CATEGORY(lcCalls)

namespace calls {

QCoro::Task<void> CallController::checkIncoming()
{
    // The caller returns at once, without waiting for the running check; the flag makes that check
    // go round again.
    if (m_checkingIncoming) {
        m_recheckIncoming = true;
        co_return;
    }
    QPointer guard(this);
    m_checkingIncoming = true;
    std::exception_ptr failure;
    try {
        // Bounded: a pass that keeps being asked for again gives way after a few rounds.
        for (int pass = 0; pass < 8; ++pass) {
            // Cleared before the pass, so a request arriving while the pass is suspended is still
            // seen after it.
            m_recheckIncoming = false;
            co_await checkIncomingOnce();
            if (!guard || !m_recheckIncoming || m_call)
                break;
        }
    } catch (...) {
        // Kept for later, because the flag below has to be lowered first; otherwise one failure
        // would block all further checks.
        failure = std::current_exception();
    }
    if (!guard)
        co_return;
    // Has to come before scheduleNotificationAnswerRetry, which does nothing while a check is
    // running.
    m_checkingIncoming = false;
    // Asked for during the last pass: it runs after a pause rather than not at all.
    if (std::exchange(m_recheckIncoming, false) && !m_call && !m_disposed && !m_recheckTimer)
        m_recheckTimer = startTimer(kRecheckPause, [this] {
            m_recheckTimer = 0;
            core::detach(checkIncoming());
        });
    scheduleNotificationAnswerRetry();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> CallController::checkIncomingOnce()
{
    const auto accountId = activeAccountId();
    // A running call, direct or group, leaves no room for another, so the server is not even
    // asked.
    if (m_call || !accountId || m_disposed || groupSessionExists())
        co_return;
    QPointer guard(this);
    // A copy from before the request, to tell later whether the held answer is still the same one.
    const auto heldAnswer = m_notificationAnswer;
    std::shared_ptr<CallsGateway> gateway;
    std::optional<IncomingCallInfo> pending;
    try {
        gateway = m_container.read(callsGatewayProvider);
        if (!gateway)
            co_return;
        pending = co_await gateway->incoming();
    } catch (const std::exception &e) {
        // A failed request says nothing about the call, so a held notification answer stays for
        // the next try.
        qCInfo(lcCalls) << "the incoming check failed:" << e.what();
        co_return;
    }
    if (!guard)
        co_return;
    // The account may have been switched during the request; the reply then belongs to the former
    // one and is not acted on.
    const bool sameAccount = activeAccountId() == accountId;
    if (!pending) {
        if (sameAccount && !m_call) {
            // Only an answer that was held when the question was asked is dropped. If it expired
            // at 5000 then and the one held now expires at 9000, the new one came in during the
            // request and is kept.
            if (m_notificationAnswer && heldAnswer
                && m_notificationAnswer->callId == heldAnswer->callId
                && m_notificationAnswer->expiresAtMs == heldAnswer->expiresAtMs)
                dropNotificationAnswer();
            dismissIncomingCall(std::nullopt);
        }
        co_return;
    }
    if (!sameAccount || m_call)
        co_return;
    // Ids are bound into the sealed boxes and key the call: one lower-case form is taken up.
    const auto callId = core::canonicalUuidText(pending->callId);
    const auto peerId = core::canonicalUuidText(pending->peerId);
    if (!callId || !peerId)
        co_return;
    pending->callId = *callId;
    pending->peerId = *peerId;
    // Claimed before any further wait. A false means this process has already taken up the id, so
    // the same offer is not opened twice.
    if (!m_seen.insert(pending->callId).second)
        co_return;
    // Taken-up ids outlive a restart, so a replayed offer does not ring twice.
    const auto seenStore = m_container.read(seenCallOffersProvider);
    if (seenStore) {
        bool fresh = false;
        try {
            fresh = co_await seenStore->remember(pending->callId);
        } catch (const std::exception &e) {
            // A call dropped unheard is worse than one replay: it rings, and `m_seen` keeps it
            // to once in this process.
            qCWarning(lcCalls) << "taken-up calls could not be read, the call rings:" << e.what();
            fresh = true;
        }
        if (!guard)
            co_return;
        // The store knew the id from before, so this is a replay. The id stays in m_seen, and
        // later checks stop there without asking the store.
        if (!fresh)
            co_return;
        // Another call or account came in while the store was working. Both records are undone, so
        // this call can still be taken up later.
        if (m_call || activeAccountId() != accountId) {
            m_seen.erase(pending->callId);
            core::detach(seenStore->forget(pending->callId));
            co_return;
        }
    }
    // An id put back is taken up by a later check.
    const auto putBack = [this, seenStore](const std::string &id) {
        m_seen.erase(id);
        if (seenStore)
            core::detach(seenStore->forget(id));
    };
    std::optional<std::pair<std::string, std::string>> wrapped;
    try {
        // A wrapped offer gives the certificate and the inner offer text; an empty result means a
        // plain offer.
        wrapped = unwrapOffer(pending->offer);
    } catch (const std::exception &e) {
        // Tried again at the next check.
        qCInfo(lcCalls) << "a wrapped offer was damaged:" << e.what();
        putBack(pending->callId);
        co_return;
    }
    if (m_locked && !wrapped) {
        // The chat engine that holds the identity for a plain offer opens with the PIN lock.
        putBack(pending->callId);
        co_return;
    }
    auto call = std::make_shared<Call>();
    call->id = pending->callId;
    call->peerId = pending->peerId;
    call->gateway = gateway;
    // Set before the identity is fetched, so that `current(call)` has something to compare with
    // and no other call is taken up during the waits below.
    m_call = call;
    try {
        std::string certificate;
        if (wrapped)
            certificate = wrapped->first;
        auto identity = co_await incomingIdentity(call, certificate, wrapped.has_value());
        if (!guard)
            co_return;
        // Without an identity the offer cannot be opened now. The id is put back so that a later
        // check may try again.
        if (!identity) {
            putBack(call->id);
            if (current(call))
                m_call = nullptr;
            co_return;
        }
        if (!current(call)) {
            // The call ended during the wait. The fetched identity never reached the call record,
            // so it is cleared here.
            identity->identity.clear();
            co_return;
        }
        // Asked a second time because the lock may have closed while the identity was being
        // fetched.
        if (m_locked && !wrapped) {
            identity->identity.clear();
            putBack(call->id);
            m_call = nullptr;
            co_return;
        }
        // From here the call holds the identity, which acceptNow needs once more to seal the
        // answer and wipes right after.
        call->identity = std::move(identity);
        const auto crypto = m_container.read(callCryptoProvider);
        const auto &offerText = wrapped ? wrapped->second : pending->offer;
        // Uses the canonical call and peer ids set above, since the offer is bound to them and
        // another spelling would not open it.
        auto opened = crypto->openOffer(call->id, *accountId, call->peerId,
            call->identity->identity.view(), offerText, call->identity->remote);
        call->incomingOffer.emplace(std::move(opened.incoming));
        call->offerSdp = opened.sdp;
        call->video = CallSdp::hasVideo(opened.sdp);
        std::string name = "Входящий звонок";
        // While locked the caller's name is not looked up and the session shows the general title.
        // The mark lets namePeer put the name in later.
        call->unnamed = m_locked;
        if (!m_locked) {
            const auto names = m_container.read(callPeerNameProvider);
            name = co_await (*names)(call->peerId);
        }
        // Looking up the name is one more wait, during which the call may have ended; publishing
        // then would bring it back on screen.
        if (!guard || !current(call))
            co_return;
        publish(CallSession {.callId = call->id,
            .peerId = call->peerId,
            .peerName = name,
            .outgoing = false,
            .phase = CallPhase::incoming,
            .verified = call->identity->verified,
            .videoRequested = call->video,
            .peerVideo = call->video});
    } catch (const std::exception &e) {
        // The id is not put back here, so an offer that fails at this stage is not tried again at
        // each check.
        qCInfo(lcCalls) << "an incoming call could not be taken up:" << e.what();
        if (guard && current(call)) {
            release(call);
            m_call = nullptr;
            publish(std::nullopt);
        }
        co_return;
    }
    // The user has already answered in the notification, so the call goes straight to accepting,
    // with neither ring tone nor ring timer.
    if (takeNotificationAnswer(call->id)) {
        co_await accept();
        co_return;
    }
    dismissIncomingCall(call->id);
    if (!current(call))
        co_return;
    m_sounds->loop(CallTone::incoming);
    // Told to the server as well, so that the caller stops ringing at the same moment.
    call->ringTimer = startTimer(kRingTime, [this, weak = std::weak_ptr(call)] {
        // The timer holds the call weakly and so does not keep an ended call alive.
        if (const auto held = weak.lock()) {
            held->ringTimer = 0;
            finish(held, "noAnswer");
        }
    });
}

// Replaces the general title of a call that came in while locked. When the lookup fails, or the
// lock is closed again by its end, `unnamed` stays set and a later call can try again.
QCoro::Task<void> CallController::namePeer(CallPtr call)
{
    QPointer guard(this);
    std::string name;
    try {
        const auto names = m_container.read(callPeerNameProvider);
        name = co_await (*names)(call->peerId);
    } catch (const std::exception &e) {
        qCInfo(lcCalls) << "the caller's name was not found:" << e.what();
        co_return;
    }
    if (!guard || !current(call) || m_locked || !call->unnamed || !m_session)
        co_return;
    call->unnamed = false;
    publishChange({.peerName = name});
}

QCoro::Task<void> CallController::accept()
{
    const auto call = m_call;
    // The phase leaves incoming before the first wait, so a second press finds it changed and
    // returns here.
    if (!call || !call->incomingOffer || !m_session || m_session->phase != CallPhase::incoming)
        co_return;
    dropNotificationAnswer(call->id);
    m_sounds->stopLoop();
    if (call->ringTimer)
        m_clock->cancel(std::exchange(call->ringTimer, 0));
    publishChange({.phase = CallPhase::connecting});
    QPointer guard(this);
    // Unset means success. A CallFailure brings a text of its own, and any other exception leaves
    // an empty string, which still ends the call but without a message.
    std::optional<std::string> failure;
    try {
        co_await acceptNow(call);
    } catch (const CallFailure &e) {
        failure = e.message();
    } catch (const std::exception &e) {
        qCWarning(lcCalls) << "accepting failed:" << e.what();
        failure = std::string();
    }
    if (guard && failure)
        finish(call, "failed", *failure);
}

// Runs the steps of accepting in order and asks after each wait whether the call is still the
// current one. Exceptions go up to accept, which ends the call, except for those of the camera.
QCoro::Task<void> CallController::acceptNow(CallPtr call)
{
    QPointer guard(this);
    dismissIncomingCall(call->id);
    co_await startDevice(call);
    if (!guard || !current(call))
        co_return;
    const auto crypto = m_container.read(callCryptoProvider);
    const auto ice = co_await call->gateway->iceServers(call->id);
    if (!guard || !current(call))
        co_return;
    if (ice.outcome != StartCallOutcome::started) {
        // Told to the server: the caller would otherwise ring on until its own time-out.
        finish(call, "cancelled");
        co_return;
    }
    co_await openMedia(call, ice.servers);
    if (!guard || !current(call))
        co_return;
    if (call->video) {
        // A camera that fails does not cost the call: the error ends in this block, and the call
        // goes on with sound and the peer's video.
        try {
            if (call->deviceSession)
                co_await call->deviceSession->earpieceHint(false);
            co_await call->media->startVideo();
            if (call->deviceSession)
                co_await call->deviceSession->videoHint(true);
            if (guard && current(call))
                publishChange({.ownVideo = true});
        } catch (...) {
            if (guard && current(call)) {
                // A catch block cannot contain co_await, so stopping the half-started video runs
                // as a separate coroutine, whose shared pointer keeps the media alive until it is
                // done.
                core::detach([](std::shared_ptr<CallMedia> media) -> QCoro::Task<void> {
                    try {
                        co_await media->stopVideo();
                    } catch (...) { }
                }(call->media));
                publishChange(
                    {.message = "Камера недоступна. Видео собеседника остаётся доступным."});
            }
        }
        if (!guard || !current(call))
            co_return;
    }
    // Made after the camera was tried, so the outcome of that attempt is settled before the media
    // describes itself in the answer.
    const auto description = co_await call->media->answer(*call->offerSdp);
    if (!guard || !current(call))
        co_return;
    // Needs both the identity and the opened offer, so neither may be released before this line.
    auto sealed
        = crypto->answer(call->identity->identity.view(), *call->incomingOffer, description);
    call->incomingOffer.reset();
    // The channel is in place before the server hears of the answer: frame() drops what arrives
    // without one, and the peer may send as soon as it learns of the acceptance.
    call->channel.emplace(std::move(sealed.channel));
    wipeIdentity(*call);
    const auto outcome = co_await call->gateway->accept(call->id, sealed.text);
    if (!guard || !current(call))
        co_return;
    switch (outcome) {
    case AcceptCallOutcome::accepted:
        // Only an accepted call starts the keep-alive, which also sends the peer the first full
        // state.
        startKeepAlive(call);
        break;
    case AcceptCallOutcome::answeredElsewhere:
        // The server itself reported that the call is over for this device, so both endings pass
        // false, unlike the cancellation above, which the server has yet to hear of.
        finish(call, "answeredElsewhere", {}, false);
        break;
    case AcceptCallOutcome::notFound:
        finish(call, "cancelled", {}, false);
        break;
    }
}

QCoro::Task<void> CallController::decline()
{
    const auto call = m_call;
    // Only a call still ringing here is declined; an answered one is hung up instead.
    if (!call || call->outgoing || !m_session || m_session->phase != CallPhase::incoming)
        co_return;
    // The notice is started first and its latch is given to release; the session is then cleared
    // without waiting, so the screen closes at once.
    const auto notice = notifyEnd(call, "declined");
    m_call = nullptr;
    release(call, true, notice);
    publish(std::nullopt);
    QPointer guard(this);
    // The next check waits until the notice is through, so the server is not asked for pending
    // calls before it has been told about this one.
    co_await notice->wait();
    if (guard)
        co_await checkIncoming();
}

// Holds the user's answer until the matching call is found or the time runs out. A newer answer
// replaces the older one together with its timers.
QCoro::Task<void> CallController::answerFromNotification(
    std::string givenId, std::int64_t expiresAtMs)
{
    const auto canonical = core::canonicalUuidText(givenId);
    if (!canonical)
        co_return;
    const std::string callId = *canonical;
    // An answer already out of time is ignored, and so is one for another call than the current
    // one; a current call with the same id passes.
    if (expiresAtMs <= nowMs() || (m_call && m_call->id != callId))
        co_return;
    dropNotificationAnswer();
    m_notificationAnswer = NotificationAnswer {callId, expiresAtMs};
    // With 20000 ms left the timer runs for 20 seconds. It compares both id and expiry before
    // dropping, so it can only remove the answer it was started for.
    m_notificationAnswerExpiry
        = startTimer(std::chrono::milliseconds(expiresAtMs - nowMs()), [this, callId, expiresAtMs] {
              m_notificationAnswerExpiry = 0;
              if (m_notificationAnswer && m_notificationAnswer->callId == callId
                  && m_notificationAnswer->expiresAtMs == expiresAtMs)
                  dropNotificationAnswer();
          });
    if (m_session && m_session->callId == callId && m_session->phase == CallPhase::incoming) {
        // The call is already ringing here, so the answer has served its purpose and is dropped
        // before accepting.
        dropNotificationAnswer();
        co_await accept();
        co_return;
    }
    // The same call is being taken up but does not ring yet. checkIncomingOnce looks for the
    // answer when it gets there, and the retry stands by.
    if (m_call) {
        scheduleNotificationAnswerRetry();
        co_return;
    }
    QPointer guard(this);
    co_await checkIncoming();
    // If the check found no call yet, the answer is still held and is tried again after a delay.
    if (guard)
        scheduleNotificationAnswerRetry();
}

void CallController::setIncomingScreenVisible(bool visible)
{
    m_incomingScreenVisible = visible;
    syncLockedEvents();
    // While locked, events may have been missed, and a held answer needs its call, so either is a
    // reason to ask the server as soon as the screen shows.
    if (visible && (m_locked || m_notificationAnswer))
        core::detach(checkIncoming());
}

// Without an id any held answer goes; with one, only the answer for that call. Both timers go with
// it, so neither fires for an answer that no longer exists.
void CallController::dropNotificationAnswer(std::optional<std::string> onlyFor)
{
    if (!m_notificationAnswer || (onlyFor && m_notificationAnswer->callId != *onlyFor))
        return;
    m_notificationAnswer.reset();
    if (m_notificationAnswerRetry)
        m_clock->cancel(std::exchange(m_notificationAnswerRetry, 0));
    if (m_notificationAnswerExpiry)
        m_clock->cancel(std::exchange(m_notificationAnswerExpiry, 0));
}

// Consumes the held answer whether it matches or not, so it can be used once at most. The expiry
// is strict: an answer expiring at 1000 no longer counts when the clock shows 1000.
bool CallController::takeNotificationAnswer(const std::string &callId)
{
    if (!m_notificationAnswer)
        return false;
    const auto held = *m_notificationAnswer;
    dropNotificationAnswer();
    return held.callId == callId && held.expiresAtMs > nowMs();
}

void CallController::scheduleNotificationAnswerRetry()
{
    if (m_disposed || m_checkingIncoming || m_notificationAnswerRetry || !m_notificationAnswer)
        return;
    const auto remaining = m_notificationAnswer->expiresAtMs - nowMs();
    if (remaining <= 0) {
        dropNotificationAnswer();
        return;
    }
    // Never later than the expiry: with a configured delay of 2000 ms and 500 ms remaining, the
    // timer runs for 500.
    const auto delay = std::min(*m_container.read(notificationAnswerRetryDelayProvider),
        std::chrono::milliseconds(remaining));
    m_notificationAnswerRetry = startTimer(delay, [this, held = *m_notificationAnswer] {
        m_notificationAnswerRetry = 0;
        // The answer may have been used or replaced since the timer started; id and expiry
        // together tell whether it is still the same.
        if (m_disposed || !m_notificationAnswer || m_notificationAnswer->callId != held.callId
            || m_notificationAnswer->expiresAtMs != held.expiresAtMs)
            return;
        if (held.expiresAtMs <= nowMs()) {
            dropNotificationAnswer();
        } else if (activeAccountId() && inForeground() && !m_call) {
            // The check schedules the next retry itself on its way out, if the answer is still
            // held.
            core::detach(checkIncoming());
        } else {
            // Not a good moment to ask, so it waits another round. The rounds end with the expiry,
            // which drops the answer.
            scheduleNotificationAnswerRetry();
        }
    });
}

void CallController::dismissIncomingCall(std::optional<std::string> callId)
{
    const auto dismiss = m_container.read(dismissIncomingCallProvider);
    // Detached, with its exceptions swallowed, so a notification that cannot be removed neither
    // delays nor breaks the handling of the call.
    core::detach([](std::shared_ptr<DismissIncomingCall> dismiss,
                     std::optional<std::string> id) -> QCoro::Task<void> {
        try {
            co_await (*dismiss)(std::move(id));
        } catch (const std::exception &) { }
    }(dismiss, std::move(callId)));
}

} // namespace calls
