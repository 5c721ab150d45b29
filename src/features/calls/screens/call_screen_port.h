#pragma once

// What the call screens reach outside themselves: the controller's session, media and actions,
// the stored device choices and the media engine. The app's port reads the real
// holders; tests script their own.

#include "features/calls/controller/call_media.h"
#include "features/calls/domain/call_session.h"

#include <QObject>
#include <cstdint>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace core::state {
class Container;
}

namespace calls {

// One media device as the media engine lists it; kind is "audioinput", "audiooutput" or
// "videoinput".
struct CallDeviceInfo
{
    std::string deviceId;
    std::string label;
    std::string kind;
    bool operator==(const CallDeviceInfo &) const = default;
};

// What the audio test reads of a running call media: the microphone's level, the packets that
// arrived and the level played.
struct CallAudioLevels
{
    double inputLevel = 0;
    std::int64_t packets = 0;
    double outputLevel = 0;
};

// One call media of the audio test's loopback.
class CallTestMedia
{
public:
    virtual ~CallTestMedia() = default;
    virtual QCoro::Task<std::string> createOffer() = 0;
    virtual QCoro::Task<std::string> answer(std::string offer) = 0;
    virtual QCoro::Task<void> applyAnswer(std::string answer) = 0;
    virtual void setPlayback(bool on) = 0;
    virtual QCoro::Task<CallAudioLevels> audioStats() = 0;
    // A second close does nothing.
    virtual QCoro::Task<void> close() = 0;
};

// The media engine as the call screens use it: the device list and its change notice, the
// audio test's media and the camera preview.
class CallMediaEngine : public QObject
{
    Q_OBJECT

public:
    ~CallMediaEngine() override = default;
    virtual QCoro::Task<std::vector<CallDeviceInfo>> list() = 0;
    // Opens a call media without servers: capturing the input (none: the default) when
    // `capture`, playing to the output.
    virtual QCoro::Task<std::shared_ptr<CallTestMedia>> openTestMedia(
        std::string input, std::string output, bool capture)
        = 0;
    // A camera stream for a preview: the given device, else the one facing the user.
    virtual QCoro::Task<std::shared_ptr<CallVideoStream>> captureCamera(std::string deviceId) = 0;
    // Stops the stream's tracks and lets go of the camera.
    virtual QCoro::Task<void> releaseCamera(std::shared_ptr<CallVideoStream> stream) = 0;

signals:
    void changed();
};

enum class CallDeviceSlot { input, output, camera };

class CallScreenPort : public QObject
{
    Q_OBJECT

public:
    ~CallScreenPort() override = default;

    virtual std::optional<CallSession> session() const = 0;
    virtual std::shared_ptr<CallMedia> media() const = 0;
    // Inviting a third person into a call that moved onto the media unit.
    virtual bool canInvite() const { return false; }
    // A group call runs that is more than this call moved onto the media unit with its two
    // people: the group's screen shows the call, this one draws nothing.
    virtual bool groupCallShown() const { return false; }

    virtual void hangUp() = 0;
    virtual void dismiss() = 0;
    virtual void accept() = 0;
    virtual void decline() = 0;
    virtual void toggleMute() = 0;
    virtual void toggleVideo() = 0;
    virtual void toggleSpeaker() = 0;
    virtual void switchCamera() = 0;
    // Applies a device to the running call and stores it; gives a text to show, or none. An
    // empty id is the system's default.
    virtual QCoro::Task<std::optional<std::string>> selectDevice(
        CallDeviceSlot slot, std::string deviceId)
        = 0;
    virtual std::string chosenDevice(CallDeviceSlot slot) const = 0;
    // Stores a device choice as the setting only; gives the settings' text, or none.
    virtual QCoro::Task<std::optional<std::string>> storeDevice(
        CallDeviceSlot slot, std::string deviceId)
        = 0;
    // The media engine; never null.
    virtual std::shared_ptr<CallMediaEngine> engine() const = 0;

signals:
    void sessionChanged();
    void settingsChanged();
};

// The port over the container's call controller, settings and device list.
std::shared_ptr<CallScreenPort> controllerCallScreenPort(core::state::Container &container);

} // namespace calls
