/*
 * Carries out the small asynchronous chores around a call's end: choosing a tone, telling the
 * gateway, closing the media and stopping the device session. Waiting is built on latches: a sleep
 * makes a latch of its own, lets the clock and an optional second latch open it, and awaits it.
 * cleanUp joins the pieces, using a notice latch such as sendEndNotice returns to shorten the wait
 * before the device stops.
 */
#include "features/calls/controller/call_controller_steps.h"

#include "core/diagnostics/global_diagnostics.h"
#include "features/calls/controller/call_controller.h"
#include "features/calls/controller/call_media.h"
#include "features/calls/device/call_device_session.h"
#include "features/calls/gateway/calls_gateway.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcCalls)

namespace calls::steps {

std::optional<CallTone> endTone(const std::string &reason)
{
    if (reason == "declined" || reason == "busy")
        return CallTone::busy;
    if (reason == "noAnswer" || reason == "unavailable" || reason == "failed")
        return CallTone::failed;
    if (reason == "answeredElsewhere")
        return std::nullopt;
    // An unknown or empty reason also lands here, so only the case just above is silent.
    return CallTone::ended;
}

namespace {

// Links one way: opening `other` opens `latch`, not the reverse. A null `other` adds no link.
void openWith(const std::shared_ptr<CallLatch> &latch, const std::shared_ptr<CallLatch> &other)
{
    if (!other)
        return;
    // A signal emitted before the connect is not replayed, so without this check an open latch
    // would go unnoticed and the wait would run its full delay.
    if (other->isOpen()) {
        latch->open();
        return;
    }
    QObject::connect(
        other.get(), &CallLatch::wasOpened, latch.get(), [weak = std::weak_ptr(latch)] {
            if (const auto held = weak.lock())
                held->open();
        });
}

} // namespace

QCoro::Task<void> sleep(std::shared_ptr<CallClock> clock, std::chrono::milliseconds delay,
    std::shared_ptr<CallLatch> cut)
{
    auto latch = std::make_shared<CallLatch>();
    // The timer holds the latch weakly, so a late callback finds nothing to open.
    const auto timer = clock->start(delay, [weak = std::weak_ptr(latch)] {
        if (const auto held = weak.lock())
            held->open();
    });
    openWith(latch, cut);
    co_await latch->wait();
    // Needed when the cut came first and the timer is still running.
    clock->cancel(timer);
}

namespace {

QCoro::Task<void> endOnce(std::shared_ptr<CallsGateway> gateway, std::string callId,
    std::string reason, std::shared_ptr<CallLatch> done)
{
    try {
        co_await gateway->end(callId, reason);
    } catch (const std::exception &e) {
        qCInfo(lcCalls) << "end notice failed:" << e.what();
    }
    // Stands after the try so that success and a caught failure both release whoever waits.
    done->open();
}

} // namespace

std::shared_ptr<CallLatch> sendEndNotice(
    std::shared_ptr<CallsGateway> gateway, std::string callId, std::string reason)
{
    auto done = std::make_shared<CallLatch>();
    // With nothing to send the latch comes back open, and cleanUp then skips its wait.
    if (!gateway) {
        done->open();
        return done;
    }
    core::detach(endOnce(std::move(gateway), std::move(callId), std::move(reason), done));
    return done;
}

QCoro::Task<void> endQuietly(
    std::shared_ptr<CallsGateway> gateway, std::string callId, std::string reason)
{
    try {
        if (gateway)
            co_await gateway->end(callId, reason);
    } catch (const std::exception &) { }
}

QCoro::Task<void> closeQuietly(std::shared_ptr<CallMedia> media)
{
    try {
        if (media)
            co_await media->close();
    } catch (const std::exception &) { }
}

QCoro::Task<void> stopQuietly(std::shared_ptr<CallDeviceSession> device)
{
    try {
        // Unlike its neighbours this has no null check; cleanUp tests the device before calling.
        co_await device->stop();
    } catch (const std::exception &) { }
}

QCoro::Task<void> hintQuietly(
    std::shared_ptr<CallDeviceSession> device, bool earpiece, std::optional<bool> video)
{
    if (!device)
        co_return;
    try {
        // Both hints share one try, so a failed video hint also skips the earpiece hint.
        if (video)
            co_await device->videoHint(*video);
        co_await device->earpieceHint(earpiece);
    } catch (const std::exception &) { }
}

QCoro::Task<void> cleanUp(std::shared_ptr<CallClock> clock, std::shared_ptr<CallMedia> media,
    std::shared_ptr<CallDeviceSession> device, std::shared_ptr<CallLatch> notice,
    std::shared_ptr<CallLatch> gone)
{
    co_await closeQuietly(media);
    if (device) {
        try {
            co_await device->releaseMedia();
        } catch (const std::exception &) { }
    }
    if (notice && !notice->isOpen()) {
        // Whichever comes first: the notice, the end of the release wait, the controller's end.
        auto cut = std::make_shared<CallLatch>();
        openWith(cut, notice);
        openWith(cut, gone);
        co_await sleep(clock,
            std::chrono::duration_cast<std::chrono::milliseconds>(CallController::kReleaseWait),
            cut);
    }
    if (device)
        co_await stopQuietly(device);
}

} // namespace calls::steps
