// Building and tearing down the controller, placing a call, the caller's side of the answer,
// hanging up and the common end path.
#include "features/calls/controller/call_controller.h"

#include "core/channels/host_channel.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/id/uuid.h"
#include "features/accounts/application/account_providers.h"
#include "features/calls/controller/call_controller_steps.h"
#include "features/calls/controller/call_latch.h"
#include "features/calls/controller/call_providers.h"
#include "features/calls/controller/call_record.h"
#include "features/calls/crypto/call_crypto.h"
#include "features/calls/device/call_device_session.h"
#include "features/calls/device/call_sounds.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/gateway/calls_gateway.h"
#include "features/calls/sdp/call_sdp.h"
#include "features/calls/sfu/group_call_port.h"
#include "features/pin/application/pin_providers.h"
#include "features/settings/application/settings_providers.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcCalls, "app.calls")

namespace calls {

// Keeps only a reference to the container, which therefore has to outlive the controller. m_gone
// exists from here on because dispose() opens it even when build() never ran.
CallController::CallController(core::state::Container &container, std::shared_ptr<CallClock> clock)
    : m_container(container)
    , m_clock(std::move(clock))
    , m_gone(std::make_shared<CallLatch>())
{ }

CallController::~CallController()
{
    dispose();
}

// Takes the sounds, the account and the lock state first and subscribes afterwards, because the
// account watcher compares each notification with m_accountId. Both watchers capture the bare
// controller, so dispose() has to cancel them before it tears down the rest.
void CallController::build()
{
    m_sounds = m_container.read(callSoundsProvider);
    m_accountId = activeAccountId();
    m_locked = computeLocked();
    m_accountWatch = m_container.listen<accounts::StoredAccount>(
        accounts::activeAccountProvider, [this](std::shared_ptr<accounts::StoredAccount>) {
            // A notification need not mean another account: when the id is the same, this returns
            // and a running call goes on undisturbed.
            const auto now = activeAccountId();
            if (now == m_accountId)
                return;
            // A waiting notification answer is dropped only when there was an account to leave.
            // Going from none to "a" keeps it, going from "a" to "b" drops it.
            if (m_accountId)
                dropNotificationAnswer();
            m_accountId = now;
            m_locked = computeLocked();
            if (m_call)
                core::detach(hangUp());
            // Stopped before syncing, so that nothing opened under the previous account carries
            // over to the new one.
            stopLockedEvents();
            syncLockedEvents();
            if (now && inForeground() && m_locked)
                core::detach(checkIncoming());
        });
    m_pinWatch = m_container.listen<pin::PinSessionController>(
        pin::pinSessionProvider, [this](std::shared_ptr<pin::PinSessionController>) {
            m_locked = computeLocked();
            syncLockedEvents();
            // A call that rang over the lock gets its contact's name once the account is open.
            if (!m_locked && m_call && m_call->unnamed)
                core::detach(namePeer(m_call));
        });
}

// Runs once, whether called by the holder or by the destructor. The watchers and timers go first,
// so none of them can call back into a controller that is half torn down.
void CallController::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    m_accountWatch.cancel();
    m_pinWatch.cancel();
    dropNotificationAnswer();
    if (m_endedTimer)
        m_clock->cancel(m_endedTimer);
    m_endedTimer = 0;
    if (m_recheckTimer)
        m_clock->cancel(std::exchange(m_recheckTimer, 0));
    stopLockedEvents();
    // The call leaves m_call first, so a coroutine that resumes later finds it no longer current.
    // It is released before the latch opens because release() adds its device session to
    // m_releasing, and the loop below then stops that one too. No notice is passed, as none is
    // sent on this path.
    if (auto call = std::exchange(m_call, nullptr))
        release(call);
    m_gone->open();
    for (const auto &weak : std::exchange(m_releasing, {})) {
        if (const auto device = weak.lock())
            core::detach(steps::stopQuietly(device));
    }
}

std::shared_ptr<CallMedia> CallController::media() const
{
    return m_call ? m_call->media : nullptr;
}

// The way each new session value goes out. The pin activity is updated before the signal, so
// listeners already find it right. It counts a session in the ended phase as a call too, until
// that session is cleared.
void CallController::publish(std::optional<CallSession> session)
{
    m_session = std::move(session);
    if (const auto activity = m_container.read(pin::pinCallActivityProvider))
        activity->setOneToOne(m_session.has_value());
    emit sessionChanged();
    syncLockedEvents();
}

// Does nothing without a session, so a late change from a finished step cannot bring a cleared one
// back.
void CallController::publishChange(const CallSession::Changes &changes)
{
    if (m_session)
        publish(m_session->copyWith(changes));
}

std::optional<std::string> CallController::activeAccountId() const
{
    const auto account = m_container.read(accounts::activeAccountProvider);
    if (!account || !account->isActive())
        return std::nullopt;
    return account->id;
}

// Open only when the PIN session is valid and belongs to the active account; a missing account,
// controller or session counts as locked. With account "a" active and a PIN session for "b", the
// result is locked.
bool CallController::computeLocked() const
{
    const auto account = activeAccountId();
    const auto pins = m_container.read(pin::pinSessionProvider);
    const auto session = pins ? pins->session() : nullptr;
    return !(account && session && session->accountId() == *account && session->valid());
}

CallClock::Id CallController::startTimer(
    std::chrono::milliseconds delay, std::function<void()> callback)
{
    return m_clock->start(delay, std::move(callback));
}

std::int64_t CallController::nowMs() const
{
    return m_clock->now().toMSecsSinceEpoch();
}

// Refuses silently when a call is current, the account is locked or missing, or a group session
// exists. The ended screen of an earlier call does not block it, since finish() has already
// emptied m_call; the new session simply replaces the old one.
QCoro::Task<void> CallController::start(std::string peerId, std::string peerName, bool video)
{
    if (m_call || !activeAccountId() || m_locked || groupSessionExists())
        co_return;
    dropNotificationAnswer();
    const auto callId = core::Uuid::generate().toString();
    // Fails to the caller only when there is no gateway.
    const auto gateway = m_container.read(callsGatewayProvider);
    if (m_call || !gateway)
        co_return;
    auto call = std::make_shared<Call>();
    call->id = callId;
    call->peerId = peerId;
    call->gateway = gateway;
    call->outgoing = true;
    call->video = video;
    m_call = call;
    m_seen.insert(callId);
    publish(CallSession {.callId = callId,
        .peerId = peerId,
        .peerName = peerName,
        .outgoing = true,
        .phase = CallPhase::preparing,
        .videoRequested = video});
    // Turns null if the controller is destroyed while the coroutine is suspended. After a co_await
    // it has to be tested before any member is used.
    QPointer guard(this);
    std::optional<std::string> failure;
    try {
        co_await placeCall(call, video);
    } catch (const CallFailure &e) {
        failure = e.message();
    } catch (const std::exception &e) {
        // Only a CallFailure's own message is passed on to the session; the text of any other
        // exception goes to the log.
        qCWarning(lcCalls) << "placing a call failed:" << e.what();
        failure = std::string();
    }
    // If the user hung up meanwhile, the call is no longer current and finish() ignores the late
    // failure.
    if (guard && failure)
        finish(call, "failed", *failure);
}

// Runs the caller's steps in order: device session, identity, call keys, relay servers, media,
// offer, start request. The call can end during any wait, so each step first checks that the
// controller lives and the call is still current. Exceptions are left to start(), which turns them
// into a failed call.
QCoro::Task<void> CallController::placeCall(CallPtr call, bool video)
{
    QPointer guard(this);
    co_await startDevice(call);
    if (!guard || !current(call))
        co_return;
    const auto identitySource = m_container.read(callIdentityProvider);
    auto identity = co_await (*identitySource)(call->peerId);
    if (!guard || !current(call)) {
        // The identity is not on the call yet, so release() could not reach it; it has to be
        // cleared here.
        identity.identity.clear();
        co_return;
    }
    call->identity = std::move(identity);
    std::optional<std::string> certificate = co_await outgoingKeys(call);
    if (!guard || !current(call))
        co_return;
    // The PIN session may have ended during the waits above, and a call must not go on being
    // placed from a locked account.
    if (m_locked) {
        finish(call, "cancelled");
        co_return;
    }
    const auto crypto = m_container.read(callCryptoProvider);
    const auto ice = co_await call->gateway->iceServers(call->id, call->peerId);
    if (!guard)
        co_return;
    if (!current(call)) {
        // The notice sent by finish() may have overtaken this request at the server, so the end is
        // sent once more after the reply.
        core::detach(steps::endQuietly(call->gateway, call->id, "cancelled"));
        co_return;
    }
    if (ice.outcome != StartCallOutcome::started) {
        finish(call, ice.outcome == StartCallOutcome::busy ? "busy" : "unavailable", {}, false);
        co_return;
    }
    co_await openMedia(call, ice.servers);
    if (!guard || !current(call))
        co_return;
    // A camera that fails does not fail the call. Any exception in this block, from the device
    // hints as well, only sets a flag, because C++ does not allow co_await inside a catch handler
    // and the recovery has to wait for new media.
    if (video) {
        bool cameraFailed = false;
        try {
            co_await call->media->startVideo();
            if (call->deviceSession) {
                co_await call->deviceSession->videoHint(true);
                co_await call->deviceSession->earpieceHint(false);
            }
            if (guard && current(call))
                publishChange({.ownVideo = true});
        } catch (...) {
            cameraFailed = true;
        }
        if (!guard || !current(call))
            co_return;
        if (cameraFailed) {
            // Disconnected before the old media closes, so that its closing is not taken for a
            // lost connection of the call. The servers are still at hand for the second attempt
            // because ice is const and openMedia() got a copy.
            QObject::disconnect(call->connectionSubscription);
            QObject::disconnect(call->remoteVideoSubscription);
            const auto old = std::exchange(call->media, nullptr);
            core::detach(steps::closeQuietly(old));
            co_await openMedia(call, ice.servers);
            if (!guard || !current(call))
                co_return;
            call->video = false;
            publishChange({.videoRequested = false,
                .message = "Камера недоступна. Продолжаем голосовой звонок."});
        }
    }
    const auto description = co_await call->media->createOffer();
    if (!guard || !current(call))
        co_return;
    const auto accountId = activeAccountId().value_or(std::string());
    // Whether the offer has video is read from the description itself, since the video argument
    // stays true even after the fallback to voice.
    auto sealed = crypto->offer(call->id, call->peerId, accountId, call->identity->identity.view(),
        call->identity->remote, description, CallSdp::hasVideo(description));
    // Stored before the start request goes out: the answer can arrive while that request is still
    // waiting, and accepted() ignores an answer without a pending offer.
    call->pendingOffer.emplace(std::move(sealed.pending));
    wipeIdentity(*call);
    auto offer = std::move(sealed.text);
    if (certificate)
        offer = wrapOffer(offer, *certificate);
    const auto outcome = co_await call->gateway->start(call->id, call->peerId, offer);
    if (!guard)
        co_return;
    if (!current(call)) {
        core::detach(steps::endQuietly(call->gateway, call->id, "cancelled"));
        co_return;
    }
    // Busy ends the call without a notice to the server. Unavailable does send one here, unlike
    // the same outcome of the relay server request above.
    switch (outcome) {
    case StartCallOutcome::unavailable:
        finish(call, "unavailable");
        co_return;
    case StartCallOutcome::busy:
        finish(call, "busy", {}, false);
        co_return;
    case StartCallOutcome::started:
        break;
    }
    // The answer may have come before the server's confirmation did: the call is past ringing.
    if (call->channel || !call->pendingOffer)
        co_return;
    publishChange({.phase = CallPhase::ringing, .verified = call->identity->verified});
    m_sounds->loop(CallTone::ringback);
    // The timer holds the call weakly, so it does not keep a finished one alive. The id is zeroed
    // before finish(), so release() has no spent timer to cancel.
    call->ringTimer = startTimer(kRingTime, [this, weak = std::weak_ptr(call)] {
        if (const auto held = weak.lock()) {
            held->ringTimer = 0;
            finish(held, "noAnswer");
        }
    });
}

QCoro::Task<void> CallController::startDevice(CallPtr call)
{
    const auto settings = m_container.read(settings::settingsControllerProvider);
    const bool earpiece = settings && settings->settings().callOutputDevice == "earpiece";
    // The device side can end the call through this callback. It may come after the call or the
    // controller is gone, so it holds neither and hangs up only while this call is still the
    // current one.
    auto device = std::make_shared<CallDeviceSession>(m_container.read(core::hostMessengerProvider),
        call->id, earpiece, [guard = QPointer(this), weak = std::weak_ptr(call)] {
            const auto held = weak.lock();
            if (guard && held && guard->current(held))
                core::detach(guard->hangUp());
        });
    // Set before the wait, so that a release during start() finds the device session and stops it.
    call->deviceSession = device;
    QPointer guard(this);
    co_await device->start();
    if (guard && current(call))
        co_await device->earpieceHint(true);
}

QCoro::Task<void> CallController::openMedia(CallPtr call, std::vector<IceServerConfig> servers)
{
    if (servers.empty())
        throw CallFailure("На сервере не настроен ретранслятор звонков.");
    QPointer guard(this);
    const auto factory = m_container.read(callMediaFactoryProvider);
    auto media = co_await (*factory)(std::move(servers), true);
    // The call ended while its media was being made. release() has not seen this media, so it is
    // closed here.
    if (!guard || !current(call)) {
        core::detach(steps::closeQuietly(media));
        co_return;
    }
    call->media = media;
    // The user may have muted before there was any media, and the camera fallback replaces the
    // media, so the setting is kept on the call and applied to each new one.
    media->setMuted(call->muted);
    // The handlers hold the call weakly. The call owns the media, and a strong reference inside
    // the media's own connections would keep both alive in a circle.
    std::weak_ptr weak(call);
    call->connectionSubscription = QObject::connect(
        media.get(), &CallMedia::connectionChanged, this, [this, weak](MediaConnection state) {
            if (const auto held = weak.lock())
                connection(held, state);
        });
    call->remoteVideoSubscription = QObject::connect(media.get(), &CallMedia::remoteVideoChanged,
        this, [this, weak](std::shared_ptr<CallVideoStream> stream) {
            const auto held = weak.lock();
            if (!held || !current(held) || !stream || stream->trackCount() < 1 || !m_session)
                return;
            // Tested before the change below sets peerVideo, so the tone plays when the peer's
            // video first appears in an active call and not again for a further stream.
            if (m_session->phase == CallPhase::active && !m_session->peerVideo)
                m_sounds->play(CallTone::videoOn);
            publishChange({.videoRequested = true, .peerVideo = true});
            if (held->deviceSession)
                core::detach(steps::hintQuietly(held->deviceSession, false, std::nullopt));
        });
    // The loudspeaker may have been chosen while the call had no media yet.
    if (m_session && m_session->speaker) {
        try {
            co_await media->setSpeaker(true);
        } catch (const std::exception &e) {
            qCInfo(lcCalls) << "the speaker did not switch:" << e.what();
            // A speaker that does not switch is no reason to end the call; the session goes back
            // to showing it as off.
            if (guard && current(call))
                publishChange({.speaker = false});
        }
    }
}

// Handles the peer's answer to our offer. A repeated answer is ignored, because the first good one
// resets pendingOffer, and so is one for another call id.
QCoro::Task<void> CallController::accepted(std::string callId, std::string answer)
{
    auto call = m_call;
    if (!call || call->id != callId || !call->pendingOffer || !call->identity)
        co_return;
    QPointer guard(this);
    const auto crypto = m_container.read(callCryptoProvider);
    // Only an answer that opens counts: a forged or damaged one leaves the call ringing.
    std::optional<OpenedAnswer> opened;
    try {
        opened.emplace(crypto->openAnswer(*call->pendingOffer, answer, call->identity->remote));
    } catch (const std::exception &e) {
        qCWarning(lcCalls) << "an answer did not open:" << e.what();
        co_return;
    }
    if (call->ringTimer)
        m_clock->cancel(std::exchange(call->ringTimer, 0));
    m_sounds->stopLoop();
    publishChange({.phase = CallPhase::connecting, .verified = call->identity->verified});
    call->pendingOffer.reset();
    // From here the call counts as answered: placeCall() sees the channel and skips the ringing
    // phase, and hanging up gives "hangup" instead of "cancelled".
    call->channel.emplace(std::move(opened->channel));
    wipeIdentity(*call);
    try {
        co_await call->media->applyAnswer(opened->sdp);
        if (guard && current(call))
            startKeepAlive(call);
    } catch (const CallFailure &e) {
        if (guard)
            finish(call, "failed", e.message());
    } catch (const std::exception &) {
        if (guard)
            finish(call, "failed", std::string());
    }
}

// Picks the way out by the state of the call: a moved call leaves through the group run, an
// incoming one that still rings is declined, and the others go straight to finish(). A moved call
// whose group session is already gone falls through to the ordinary path.
QCoro::Task<void> CallController::hangUp()
{
    if (m_call && m_call->movedToSfu) {
        // The group run ends this call through endFromGroup once it has left.
        if (const auto group = existingGroupController(); group && group->hasSession()) {
            co_await group->leave();
            co_return;
        }
    }
    dropNotificationAnswer();
    const auto call = m_call;
    if (!call)
        co_return;
    if (!call->outgoing && m_session && m_session->phase == CallPhase::incoming) {
        co_await decline();
        co_return;
    }
    // An outgoing call that has no channel yet was never answered, so it is "cancelled". Once
    // answered, or if it was incoming, it is "hangup".
    finish(call, call->outgoing && !call->channel ? "cancelled" : "hangup");
}

// Clears only the ended screen, never a live call. The timer for that screen may keep running; it
// finds no matching session and does nothing.
void CallController::dismiss()
{
    if (m_session && m_session->phase == CallPhase::ended)
        publish(std::nullopt);
}

void CallController::endFromGroup(const std::string &callId, std::optional<std::string> message)
{
    // The group run names the call as the unit wrote it.
    if (!m_call || !core::sameUuidText(m_call->id, callId))
        return;
    if (message)
        finish(m_call, "failed", message);
    else
        finish(m_call, "hangup");
}

// The common end of a call. Only the current call passes the check and m_call is emptied before
// anything is sent or published, so a second ending, even one set off from within this method, has
// no effect.
void CallController::finish(
    CallPtr call, const std::string &reason, std::optional<std::string> message, bool notify)
{
    if (!current(call))
        return;
    dropNotificationAnswer(call->id);
    m_call = nullptr;
    std::shared_ptr<CallLatch> notice;
    if (notify)
        notice = notifyEnd(call, reason);
    // A call that moved offers its device session to the group run, which may go on without it.
    const auto ended = std::exchange(call->onSfuEnded, nullptr);
    std::shared_ptr<CallDeviceSession> offered;
    if (ended)
        offered = std::exchange(call->deviceSession, nullptr);
    release(call, true, notice);
    if (offered)
        core::detach(handOverDevice(ended, offered, notice));
    // An incoming call that was never accepted vanishes without an ended screen. An outgoing call,
    // or an accepted one, shows its reason first.
    const bool ringingHere
        = !call->outgoing && m_session && m_session->phase == CallPhase::incoming;
    if (!m_session || ringingHere) {
        qCInfo(lcCalls).noquote() << "a call ended before it was shown:" << reason.c_str();
        publish(std::nullopt);
    } else {
        auto changes = CallSession::Changes {.phase = CallPhase::ended, .endReason = reason};
        if (message)
            changes.message = message;
        auto ended = m_session->copyWith(changes);
        // The reason and the text the ended screen shows, for whoever reads the log after a
        // call that went wrong.
        qCInfo(lcCalls).noquote() << "a call ended:" << reason.c_str()
                                  << QString::fromStdString(ended.message.value_or(""));
        publish(std::move(ended));
        // release() has already stopped the ringing loop, so the end tone does not sound over it.
        // A reason without a tone stays silent.
        if (const auto tone = steps::endTone(reason))
            m_sounds->play(*tone);
        if (m_endedTimer)
            m_clock->cancel(m_endedTimer);
        // The call id is compared because another call may start within the 2.5 seconds. If A ends
        // and B starts one second later, the timer finds B's id in the session and leaves it
        // alone.
        m_endedTimer = startTimer(kEndedShown, [this, id = call->id] {
            m_endedTimer = 0;
            if (m_session && m_session->callId == id && m_session->phase == CallPhase::ended)
                publish(std::nullopt);
        });
    }
    core::detach(checkIncoming());
}

// Takes apart what the call holds, for finish() and dispose() alike; both remove it from m_call
// first. Timers, handlers and key material go at once, while closing the media and the device
// session is left to a detached clean-up. Fields are emptied as they are used, so a second run
// finds nothing left to free.
void CallController::release(
    CallPtr call, bool dismissIncoming, std::shared_ptr<CallLatch> notified)
{
    m_sounds->stopLoop();
    if (!call->outgoing && dismissIncoming)
        dismissIncomingCall(call->id);
    for (auto *timer :
        {&call->ringTimer, &call->keepAlive, &call->reconnectGrace, &call->videoOfferTimer}) {
        if (*timer)
            m_clock->cancel(std::exchange(*timer, 0));
    }
    // Disconnected before the media is closed, so that state changes during closing do not reach
    // connection().
    QObject::disconnect(call->connectionSubscription);
    QObject::disconnect(call->remoteVideoSubscription);
    if (call->pendingOffer)
        call->pendingOffer->dispose();
    call->pendingOffer.reset();
    if (call->incomingOffer)
        call->incomingOffer->dispose();
    call->incomingOffer.reset();
    if (call->channel)
        call->channel->dispose();
    call->channel.reset();
    wipeIdentity(*call);
    auto device = std::exchange(call->deviceSession, nullptr);
    auto media = std::exchange(call->media, nullptr);
    // Expired entries are dropped here, so the list does not grow with each call. It holds weak
    // references and leaves the lifetime of a session to its clean-up.
    std::erase_if(m_releasing, [](const auto &weak) { return weak.expired(); });
    if (device)
        m_releasing.push_back(device);
    // The clean-up gets shared pointers to the clock and the latch instead of the controller, so
    // it can run on after the controller is destroyed.
    core::detach(
        steps::cleanUp(m_clock, std::move(media), std::move(device), std::move(notified), m_gone));
}

QCoro::Task<void> CallController::handOverDevice(
    SfuEndHook hook, std::shared_ptr<CallDeviceSession> device, std::shared_ptr<CallLatch> notice)
{
    QPointer guard(this);
    // Copied before the wait, because the members cannot be read once the controller is gone.
    const auto clock = m_clock;
    const auto gone = m_gone;
    bool taken = false;
    try {
        // True means the group run now keeps the device session and nothing more is done with it.
        // An exception leaves this false, so the session is still stopped below.
        taken = co_await hook(device);
    } catch (const std::exception &e) {
        qCInfo(lcCalls) << "the group run did not take the device session:" << e.what();
    }
    if (taken)
        co_return;
    if (!guard) {
        // With the controller gone there is no m_releasing to join and nobody left to stop the
        // session later, so it is stopped here directly.
        co_await steps::stopQuietly(device);
        co_return;
    }
    // Stopped at once should the controller go meanwhile, as every released one is.
    m_releasing.push_back(device);
    // No media is passed, since release() has already sent it to a clean-up of its own.
    co_await steps::cleanUp(clock, nullptr, device, notice, gone);
}

// Translates the controller's reason into the server's wording and returns a latch, which the
// clean-up waits on before it lets go of the device session.
std::shared_ptr<CallLatch> CallController::notifyEnd(const CallPtr &call, const std::string &reason)
{
    return steps::sendEndNotice(call->gateway, call->id, callEndServerReason(reason));
}

// Clears only the inner identity and keeps the record around it, because accepted() still needs
// remote and verified after placeCall() has wiped the rest. Without an identity it does nothing.
void CallController::wipeIdentity(Call &call)
{
    if (call.identity)
        call.identity->identity.clear();
}

} // namespace calls
