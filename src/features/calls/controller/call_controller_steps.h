#pragma once

// Small steps of the call controller that need none of its state: the quiet clean-ups that never
// fail the caller, the end notice, the end tones, and the pairwise call keys.

#include "features/calls/controller/call_clock.h"
#include "features/calls/controller/call_latch.h"
#include "features/calls/device/call_sounds.h"

#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace core::state {
class Container;
}

namespace calls {

class CallsGateway;
class CallMedia;
class CallDeviceSession;
class CallController;
struct CallRecord;

namespace steps {

// The tone played when a call ends for this reason, if any.
std::optional<CallTone> endTone(const std::string &reason);

// Sends the end notice once; its failure is swallowed. The latch opens when the request has
// ended, either way.
std::shared_ptr<CallLatch> sendEndNotice(
    std::shared_ptr<CallsGateway> gateway, std::string callId, std::string reason);

// One attempt, its failure ignored (for a call that was dropped before it became current).
QCoro::Task<void> endQuietly(
    std::shared_ptr<CallsGateway> gateway, std::string callId, std::string reason);
QCoro::Task<void> closeQuietly(std::shared_ptr<CallMedia> media);
QCoro::Task<void> stopQuietly(std::shared_ptr<CallDeviceSession> device);
// The earpiece hint (and the video hint when `video` is given), failures ignored.
QCoro::Task<void> hintQuietly(
    std::shared_ptr<CallDeviceSession> device, bool earpiece, std::optional<bool> video);
// The detached end of a released call: close the media, release the device's media, wait for the
// end notice at most the release wait, then stop the device session. Each failure is ignored.
QCoro::Task<void> cleanUp(std::shared_ptr<CallClock> clock, std::shared_ptr<CallMedia> media,
    std::shared_ptr<CallDeviceSession> device, std::shared_ptr<CallLatch> notice,
    std::shared_ptr<CallLatch> gone);
// Completes after `delay` on the clock, or once `cut` opens.
QCoro::Task<void> sleep(std::shared_ptr<CallClock> clock, std::chrono::milliseconds delay,
    std::shared_ptr<CallLatch> cut);

} // namespace steps
} // namespace calls
