// Own video in a running call and the renegotiation that carries it over the relay media: the
// caller makes every offer (its own, or one the callee asked for), one at a time with one more
// queued, and withdraws an offer that is not answered in time.
#include "core/diagnostics/global_diagnostics.h"
#include "core/id/uuid.h"
#include "features/calls/controller/call_controller.h"
#include "features/calls/controller/call_controller_steps.h"
#include "features/calls/controller/call_media.h"
#include "features/calls/controller/call_record.h"
#include "features/calls/device/call_device_session.h"
#include "features/calls/device/call_sounds.h"
#include "features/calls/domain/call_failure.h"

#include <QLoggingCategory>
#include <QPointer>
#include <limits>

Q_DECLARE_LOGGING_CATEGORY(lcCalls)

namespace calls {
namespace {

constexpr const char *kCameraUnavailable
    = "Камера недоступна. Проверьте разрешение и подключение камеры.";

// A missing key or a value of another type gives nullopt instead of a throw from the JSON library.
// An empty string passes through, so callers that mind must test for it.
std::optional<std::string> textIn(const nlohmann::ordered_json &frame, const char *key)
{
    const auto it = frame.find(key);
    if (it == frame.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::int64_t> revisionIn(const nlohmann::ordered_json &frame)
{
    const auto it = frame.find("revision");
    if (it == frame.end() || !it->is_number_integer())
        return std::nullopt;
    // A value above the signed maximum, such as 9223372036854775808, would turn negative in the
    // conversion below and look older than the revisions before it, so it is refused.
    if (it->is_number_unsigned()
        && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return it->get<std::int64_t>();
}

QCoro::Task<void> stopVideoQuietly(std::shared_ptr<CallMedia> media)
{
    try {
        if (media)
            co_await media->stopVideo();
    } catch (const std::exception &) { }
}

} // namespace

// Flips own video from what the session shows now. The media switches first, then the session is
// published, then the peer is told. On the relay media the caller follows up with an offer and the
// callee with a request for one; a call moved to the media unit needs neither.
QCoro::Task<void> CallController::toggleVideo()
{
    const auto call = m_call;
    if (!call || !call->media || !m_session || m_session->phase != CallPhase::active
        || call->videoChanging || call->cameraChanging || call->abortingVideoOffer)
        co_return;
    QPointer guard(this);
    // Set before the first await, so a second toggle, a camera switch or a move to the media unit
    // that arrives meanwhile turns back at its own check.
    call->videoChanging = true;
    const auto media = call->media;
    const auto device = call->deviceSession;
    const bool on = !m_session->ownVideo;
    bool failed = false;
    try {
        if (on) {
            co_await media->startVideo();
            if (device) {
                co_await device->videoHint(true);
                co_await device->earpieceHint(false);
            }
            // The call may have ended, or the controller gone, during the awaits above, hence the
            // test before touching the session.
            if (guard && current(call)) {
                publishChange({.videoRequested = true, .ownVideo = true, .clearMessage = true});
                if (!call->movedToSfu && call->outgoing) {
                    co_await sendVideoOffer(call);
                } else if (!call->movedToSfu) {
                    // The caller acts on a revision higher than the last it saw and treats an
                    // equal one as a repeat, so each new request must raise the number.
                    call->videoRequestPending = true;
                    const nlohmann::ordered_json request {
                        {"type", "video.request"}, {"revision", ++call->videoRevision}};
                    // Not answered: the keep-alive repeats it until the caller confirms.
                    co_await send(call, request);
                }
            }
        } else {
            co_await media->stopVideo();
            if (device)
                co_await device->videoHint(false);
            // A request left pending here would go on holding back the move to the media unit.
            call->videoRequestPending = false;
            if (guard && current(call)) {
                publishChange({.ownVideo = false});
                restoreAudioRoute(call);
            }
        }
        if (guard && current(call))
            co_await send(call, stateFrame(*call, true));
    } catch (const std::exception &e) {
        qCInfo(lcCalls) << "own video did not switch:" << e.what();
        // A coroutine cannot await inside a catch handler, so the failure is only noted here and
        // undone below.
        failed = true;
    }
    if (!guard)
        co_return;
    // A throw at any step, even after the camera started, ends with own video off, so the session
    // and the media agree again.
    if (failed) {
        co_await stopVideoQuietly(media);
        if (guard && current(call)) {
            publishChange({.ownVideo = false, .message = std::string(kCameraUnavailable)});
            restoreAudioRoute(call);
        }
    }
    if (guard)
        call->videoChanging = false;
}

// While cameraChanging is set, sendVideoOffer queues instead of sending, which is why the method
// ends by sending whatever was queued.
QCoro::Task<void> CallController::switchCamera()
{
    const auto call = m_call;
    if (!call || !call->media || !m_session || !m_session->ownVideo || call->videoChanging
        || call->cameraChanging || call->videoOfferPending || call->abortingVideoOffer)
        co_return;
    QPointer guard(this);
    call->cameraChanging = true;
    const auto media = call->media;
    std::optional<std::string> failure;
    try {
        co_await media->switchCamera();
    } catch (const CallFailure &e) {
        // A CallFailure carries text meant for the screen; other exceptions get the general
        // message below.
        failure = e.message();
    } catch (const std::exception &) {
        failure = "Не удалось переключить камеру.";
    }
    if (!guard)
        co_return;
    call->cameraChanging = false;
    if (!current(call))
        co_return;
    if (failure)
        publishChange({.message = *failure});
    else
        publishChange({.clearMessage = true});
    co_await sendQueuedVideoOffer(call);
}

QCoro::Task<void> CallController::sendQueuedVideoOffer(CallPtr call)
{
    if (!current(call) || !call->videoOfferQueued || call->videoOfferPending
        || call->abortingVideoOffer)
        co_return;
    // Cleared first because sendVideoOffer sets it again if the offer still has to wait.
    call->videoOfferQueued = false;
    co_await sendVideoOffer(call, call->queuedOfferFromPeer);
}

// Does nothing while either side has video, so the route changes back only once the call is audio
// alone.
void CallController::restoreAudioRoute(const CallPtr &call)
{
    if (!m_session || m_session->ownVideo || m_session->peerVideo)
        return;
    // The earpiece is the opposite of the speaker: speaker on gives a false hint. The nullopt
    // leaves the video hint unsent.
    core::detach(steps::hintQuietly(call->deviceSession, !m_session->speaker, std::nullopt));
}

// Roles decide which frames count: the caller takes requests and answers, the callee takes offers
// and confirmations. A frame that does not fit the role is ignored.
QCoro::Task<void> CallController::videoFrame(
    CallPtr call, std::string type, nlohmann::ordered_json frame)
{
    QPointer guard(this);
    if (type == "video.request" && call->outgoing) {
        const auto revision = revisionIn(frame);
        if (!revision)
            co_return;
        // With 4 as the last revision seen, 5 is a new request, 4 is a repeat and 3 is dropped as
        // stale.
        if (*revision > call->remoteVideoRevision) {
            // Recorded before the offer goes out, so a repeat that arrives during the negotiation
            // does not queue a second offer.
            call->remoteVideoRevision = *revision;
            if (call->videoOfferPending) {
                call->videoOfferQueued = true;
                call->queuedOfferFromPeer = true;
            } else {
                co_await sendVideoOffer(call, true);
            }
        } else if (*revision == call->remoteVideoRevision && !call->videoOfferPending
            && !call->cameraChanging && !call->abortingVideoOffer) {
            // A repeat whose confirmation went astray: what it asked for is in place already.
            const nlohmann::ordered_json confirm {
                {"type", "video.confirm"}, {"revision", *revision}};
            co_await send(call, confirm);
        }
    } else if (type == "sdp.offer" && !call->outgoing) {
        const auto offerId = textIn(frame, "offerId");
        auto sdp = textIn(frame, "sdp");
        // The id ties the answer to its offer, so an empty one is refused. An offer that arrives
        // while another is being answered is dropped.
        if (!offerId || offerId->empty() || !sdp || !call->media || call->answeringVideoOffer)
            co_return;
        const auto media = call->media;
        call->answeringVideoOffer = true;
        std::string answer;
        try {
            answer = co_await media->answer(std::move(*sdp));
        } catch (...) {
            // The flag must fall before the error travels on, or every later offer in this call
            // would be ignored.
            call->answeringVideoOffer = false;
            throw;
        }
        call->answeringVideoOffer = false;
        if (!guard || !current(call))
            co_return;
        const nlohmann::ordered_json reply {
            {"type", "sdp.answer"}, {"offerId", *offerId}, {"sdp", answer}};
        co_await send(call, reply);
    } else if (type == "sdp.answer" && call->outgoing) {
        const auto offerId = textIn(frame, "offerId");
        auto sdp = textIn(frame, "sdp");
        // An answer to an offer already withdrawn, for instance after a timeout, fails the pending
        // or the id test here.
        if (!offerId || !sdp || !call->videoOfferPending || call->applyingVideoAnswer
            || call->videoOfferId != *offerId)
            co_return;
        co_await applyVideoAnswer(call, *offerId, std::move(*sdp));
    } else if (type == "video.confirm" && !call->outgoing) {
        // If the latest request is 3, a late confirmation of 2 leaves it pending. A frame without
        // a usable revision yields nullopt, which equals no number.
        if (revisionIn(frame) == call->videoRevision)
            call->videoRequestPending = false;
    }
}

QCoro::Task<void> CallController::applyVideoAnswer(
    CallPtr call, std::string offerId, std::string sdp)
{
    QPointer guard(this);
    // While this is set abortVideoOffer returns at once and a second answer is dropped, so nothing
    // rolls the offer back under the answer being applied.
    call->applyingVideoAnswer = true;
    // The answer came in time, so the withdrawal must not fire. Zero stands for no timer running.
    if (call->videoOfferTimer)
        m_clock->cancel(std::exchange(call->videoOfferTimer, 0));
    bool failed = false;
    try {
        const auto media = call->media;
        co_await media->applyAnswer(std::move(sdp));
    } catch (const std::exception &e) {
        qCInfo(lcCalls) << "a video answer was not applied:" << e.what();
        failed = true;
    }
    if (!guard)
        co_return;
    // Has to be cleared before the abort below, which would otherwise return without doing
    // anything.
    call->applyingVideoAnswer = false;
    if (failed) {
        co_await abortVideoOffer(call, offerId);
        co_return;
    }
    if (!current(call) || call->videoOfferId != offerId)
        co_return;
    call->videoOfferPending = false;
    call->videoOfferId.reset();
    // Confirms the revision noted when the offer was made, not the newest. If the offer served 3
    // and request 4 came meanwhile, 3 is confirmed and 4 is served by the queued offer.
    if (call->offerFromPeer) {
        const nlohmann::ordered_json confirm {
            {"type", "video.confirm"}, {"revision", call->offerPeerRevision}};
        co_await send(call, confirm);
        if (!guard || !current(call))
            co_return;
    }
    // Tested afresh because another offer may have started while the confirmation was being sent.
    if (call->videoOfferQueued && !call->videoOfferPending && !call->abortingVideoOffer) {
        call->videoOfferQueued = false;
        co_await sendVideoOffer(call, call->queuedOfferFromPeer);
    }
}

QCoro::Task<void> CallController::sendVideoOffer(CallPtr call, bool fromPeer)
{
    if (!current(call) || !call->outgoing || !call->channel || !call->media)
        co_return;
    if (call->videoOfferPending || call->abortingVideoOffer || call->cameraChanging) {
        // One deep: a later request only changes whose offer it is.
        call->videoOfferQueued = true;
        call->queuedOfferFromPeer = fromPeer;
        co_return;
    }
    QPointer guard(this);
    const auto offerId = core::Uuid::generate().toString();
    // The offer is marked pending before the description exists, so a call arriving during
    // createOffer queues behind it.
    call->videoOfferPending = true;
    call->videoOfferId = offerId;
    call->offerFromPeer = fromPeer;
    // A snapshot: remoteVideoRevision may rise while this offer is under way, and both the
    // confirmation and the withdrawal need the number it was made for.
    call->offerPeerRevision = call->remoteVideoRevision;
    bool failed = false;
    try {
        const auto media = call->media;
        const auto description = co_await media->createOffer(true);
        // If the offer was withdrawn or replaced during the await, its state belongs to someone
        // else now, so this leaves without aborting.
        if (!guard || !current(call) || call->videoOfferId != offerId)
            co_return;
        // Started before the send, so the time spent sending counts too. The captured id makes a
        // late firing harmless to a newer offer, since abortVideoOffer compares it.
        call->videoOfferTimer
            = startTimer(kVideoOfferTime, [this, weak = std::weak_ptr(call), offerId] {
                  if (const auto held = weak.lock()) {
                      // The timer has fired, so it is forgotten here and the abort does not try to
                      // cancel it.
                      held->videoOfferTimer = 0;
                      core::detach(abortVideoOffer(held, offerId));
                  }
              });
        const nlohmann::ordered_json offer {
            {"type", "sdp.offer"}, {"offerId", offerId}, {"sdp", description}};
        const auto sent = co_await send(call, offer);
        // Any outcome other than taken withdraws the offer at once instead of waiting for the
        // timer.
        failed = sent != Sent::taken;
    } catch (const std::exception &e) {
        qCInfo(lcCalls) << "a video offer was not made:" << e.what();
        failed = true;
    }
    if (guard && failed)
        co_await abortVideoOffer(call, offerId);
}

// Takes back an unanswered or failed offer. One made for the peer is left open to be asked for
// again; one of this side's own turns own video off. If the withdrawal itself throws, the call
// ends.
QCoro::Task<void> CallController::abortVideoOffer(CallPtr call, std::string offerId)
{
    if (!current(call) || !call->videoOfferPending || call->applyingVideoAnswer
        || call->videoOfferId != offerId)
        co_return;
    QPointer guard(this);
    // Cleared before the rollback is awaited, so a late answer or a second abort finds nothing
    // pending, while the aborting flag keeps new offers queued until the media is ready.
    call->videoOfferPending = false;
    call->videoOfferId.reset();
    call->abortingVideoOffer = true;
    if (call->videoOfferTimer)
        m_clock->cancel(std::exchange(call->videoOfferTimer, 0));
    const auto media = call->media;
    bool failed = false;
    try {
        co_await media->rollbackOffer();
        if (!guard)
            co_return;
        if (!current(call)) {
            call->abortingVideoOffer = false;
            co_return;
        }
        // If the offer served revision 5 and 5 is still the newest, it drops to 4, so a repeated 5
        // counts as new. If 6 has arrived, it stays, because 6 is queued already.
        if (call->offerFromPeer) {
            // The peer's next repeat of the same request then starts a new offer.
            if (call->remoteVideoRevision == call->offerPeerRevision)
                --call->remoteVideoRevision;
        } else if (m_session && m_session->ownVideo) {
            co_await media->stopVideo();
            // Only tells the device that video is off; restoreAudioRoute sets the earpiece from
            // the speaker choice afterwards.
            co_await steps::hintQuietly(call->deviceSession, false, false);
            if (guard && current(call)) {
                publishChange({.ownVideo = false, .message = "Не удалось включить видео."});
                restoreAudioRoute(call);
                // The toggle told the peer the camera was on; it should not wait for the next
                // ping to learn otherwise.
                core::detach([](CallController *self, CallPtr call) -> QCoro::Task<void> {
                    // Controller and call are passed as parameters, which the coroutine keeps in
                    // its own frame; captures would vanish with the temporary lambda at the first
                    // suspension.
                    co_await self->send(call, self->stateFrame(*call, true));
                }(this, call));
            }
        }
    } catch (const std::exception &e) {
        qCWarning(lcCalls) << "a video offer could not be withdrawn:" << e.what();
        failed = true;
    }
    if (!guard)
        co_return;
    call->abortingVideoOffer = false;
    if (failed) {
        finish(call, "failed");
        co_return;
    }
    // Requests that came during the withdrawal were only queued, so they get their offer now.
    co_await sendQueuedVideoOffer(call);
}

} // namespace calls
