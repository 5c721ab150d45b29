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
    return CallTone::ended;
}

QCoro::Task<void> sleep(std::shared_ptr<CallClock> clock, std::chrono::milliseconds delay)
{
    auto latch = std::make_shared<CallLatch>();
    clock->start(delay, [weak = std::weak_ptr(latch)] {
        if (const auto held = weak.lock())
            held->open();
    });
    co_await latch->wait();
}

namespace {

QCoro::Task<void> endWithRetries(std::shared_ptr<CallClock> clock,
    std::shared_ptr<CallsGateway> gateway, std::string callId, std::string reason,
    std::shared_ptr<CallLatch> done)
{
    const auto deadline = clock->now().addMSecs(
        std::chrono::duration_cast<std::chrono::milliseconds>(CallController::kReleaseWait)
            .count());
    auto pause = kEndRetryFirst;
    // Bounded by the release wait: at most a handful of attempts.
    for (int attempt = 0; attempt < 8; ++attempt) {
        try {
            co_await gateway->end(callId, reason);
            break;
        } catch (const std::exception &e) {
            qCInfo(lcCalls) << "end notice failed, attempt" << attempt + 1 << e.what();
        }
        if (clock->now().addMSecs(pause.count()) >= deadline)
            break;
        co_await sleep(clock, pause);
        pause = std::min(pause * 2, kEndRetryMax);
    }
    done->open();
}

} // namespace

std::shared_ptr<CallLatch> sendEndNotice(std::shared_ptr<CallClock> clock,
    std::shared_ptr<CallsGateway> gateway, std::string callId, std::string reason)
{
    auto done = std::make_shared<CallLatch>();
    if (!gateway) {
        done->open();
        return done;
    }
    core::detach(endWithRetries(
        std::move(clock), std::move(gateway), std::move(callId), std::move(reason), done));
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

QCoro::Task<void> hintQuietly(
    std::shared_ptr<CallDeviceSession> device, bool earpiece, std::optional<bool> video)
{
    if (!device)
        co_return;
    try {
        if (video)
            co_await device->videoHint(*video);
        co_await device->earpieceHint(earpiece);
    } catch (const std::exception &) { }
}

QCoro::Task<void> cleanUp(std::shared_ptr<CallClock> clock, std::shared_ptr<CallMedia> media,
    std::shared_ptr<CallDeviceSession> device, std::shared_ptr<CallLatch> notice)
{
    co_await closeQuietly(media);
    if (device) {
        try {
            co_await device->releaseMedia();
        } catch (const std::exception &) { }
    }
    if (notice && !notice->isOpen()) {
        auto waited = std::make_shared<CallLatch>();
        const auto timer = clock->start(
            std::chrono::duration_cast<std::chrono::milliseconds>(CallController::kReleaseWait),
            [weak = std::weak_ptr(waited)] {
                if (const auto held = weak.lock())
                    held->open();
            });
        QObject::connect(
            notice.get(), &CallLatch::wasOpened, waited.get(), [weak = std::weak_ptr(waited)] {
                if (const auto held = weak.lock())
                    held->open();
            });
        co_await waited->wait();
        clock->cancel(timer);
    }
    if (device) {
        try {
            co_await device->stop();
        } catch (const std::exception &) { }
    }
}

} // namespace calls::steps
