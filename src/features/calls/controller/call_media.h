#pragma once

// The media of one call as the controller and the call screens see it: the peer connection that
// makes and takes session descriptions, reports its connection state and hands out the video
// streams. The relay media and the media-unit facade implement it; tests script their own.

#include "features/calls/gateway/calls_gateway.h"

#include <QImage>
#include <QObject>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace calls {

enum class MediaConnection { connecting, connected, lost, failed };

// A video stream the media hands out; borrowed, valid until the media closes. Frames arrive
// decoded on the main loop; a tile draws the newest one and drops the rest.
class CallVideoStream : public QObject
{
    Q_OBJECT

public:
    ~CallVideoStream() override = default;
    virtual int trackCount() const = 0;
    // Null until the first frame arrives.
    virtual QImage currentFrame() const = 0;
    // The first video track's "facingMode" as the camera reports it; empty when unknown.
    virtual std::string facingMode() const { return {}; }

signals:
    void frameChanged();
};

class CallMedia : public QObject
{
    Q_OBJECT

public:
    ~CallMedia() override = default;

    virtual std::shared_ptr<CallVideoStream> currentRemoteVideo() const = 0;
    virtual std::shared_ptr<CallVideoStream> localVideo() const = 0;
    virtual bool mirror() const = 0;
    // Disables or enables the local microphone tracks without stopping them.
    virtual void setMuted(bool muted) = 0;
    virtual QCoro::Task<void> setSpeaker(bool on) = 0;
    virtual QCoro::Task<void> selectAudioInput(std::string deviceId) = 0;
    virtual QCoro::Task<void> selectAudioOutput(std::string deviceId) = 0;
    virtual QCoro::Task<void> selectCamera(std::string deviceId) = 0;
    virtual QCoro::Task<void> switchCamera() = 0;
    virtual QCoro::Task<void> startVideo() = 0;
    virtual QCoro::Task<void> stopVideo() = 0;
    virtual QCoro::Task<std::string> createOffer(bool receiveVideo = false) = 0;
    virtual QCoro::Task<std::string> answer(std::string offer) = 0;
    virtual QCoro::Task<void> applyAnswer(std::string answer) = 0;
    virtual QCoro::Task<void> rollbackOffer() = 0;
    // A second close does nothing.
    virtual QCoro::Task<void> close() = 0;

signals:
    void connectionChanged(calls::MediaConnection state);
    // A new remote stream, or none (null).
    void remoteVideoChanged(std::shared_ptr<calls::CallVideoStream> stream);
};

// Opens a call's media with its relay servers; relay-only for every call.
using CallMediaFactory = std::function<QCoro::Task<std::shared_ptr<CallMedia>>(
    std::vector<IceServerConfig> servers, bool relayOnly)>;

} // namespace calls

Q_DECLARE_METATYPE(calls::MediaConnection)
