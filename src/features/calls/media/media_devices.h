#pragma once

// The small media-engine layer the call screens and the call media share: the devices the system
// offers (with a change notice) and a camera captured on its own for a preview. Tests substitute
// their own through mediaDevicesProvider.

#include "core/state/provider.h"
#include "features/calls/controller/call_media.h"
#include "features/calls/media/media_device.h"

#include <QObject>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace calls {

class MediaDevices : public QObject
{
    Q_OBJECT

public:
    ~MediaDevices() override = default;

    // In the engine's order; empty when no device monitor runs.
    virtual std::vector<MediaDevice> list() = 0;
    // A camera's picture for a preview (empty id: the camera facing the user when facingUser,
    // else the first one). Fails with CallFailure "Нет доступа к камере.".
    virtual QCoro::Task<std::shared_ptr<CallVideoStream>> captureCamera(
        std::string deviceId, bool facingUser = true)
        = 0;
    // Stops a stream captureCamera gave; the stream then stays on its last frame.
    virtual void release(const std::shared_ptr<CallVideoStream> &stream) = 0;

signals:
    // A device was added or removed; list() again.
    void changed();
};

// The GStreamer device monitor, or the test devices when MediaSources says so.
std::shared_ptr<MediaDevices> makeMediaDevices();

extern const core::state::Provider<MediaDevices> mediaDevicesProvider;

} // namespace calls
