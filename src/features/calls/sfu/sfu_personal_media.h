#pragma once

// A moved one-to-one call's media: the call's view of the group run's media for its one peer.
// Mute, camera and speaker go through the group call controller, which owns the group media;
// closing does nothing. There is no session description to make any more. Its connection is lost
// while the group media is, and, while the call is still the two of them, while the peer's media
// no longer arrives: the call then ends as a lost call on the relay does.

#include "features/calls/controller/call_media.h"
#include "features/calls/sfu/group_call_port.h"

#include <functional>
#include <memory>
#include <string>

namespace calls {

class SfuPersonalMedia final : public CallMedia
{
    Q_OBJECT

public:
    struct Controls
    {
        std::function<void(bool)> mute;
        std::function<QCoro::Task<void>(bool)> camera;
        std::function<QCoro::Task<void>(bool)> speaker;
        // Whether the group run is still the pair of the moved call (none: always); a call that
        // grew is the group run's to end.
        std::function<bool()> pair;
    };

    SfuPersonalMedia(std::shared_ptr<GroupCallMedia> media, std::string peerId, Controls controls);

    MediaConnection connection() const;
    std::shared_ptr<CallVideoStream> currentRemoteVideo() const override;
    std::shared_ptr<CallVideoStream> localVideo() const override;
    bool mirror() const override { return true; }
    void setMuted(bool muted) override;
    QCoro::Task<void> setSpeaker(bool on) override;
    QCoro::Task<void> selectAudioInput(std::string deviceId) override;
    QCoro::Task<void> selectAudioOutput(std::string deviceId) override;
    QCoro::Task<void> selectCamera(std::string deviceId) override;
    QCoro::Task<void> switchCamera() override;
    QCoro::Task<void> startVideo() override;
    QCoro::Task<void> stopVideo() override;
    QCoro::Task<std::string> createOffer(bool receiveVideo = false) override;
    QCoro::Task<std::string> answer(std::string offer) override;
    QCoro::Task<void> applyAnswer(std::string answer) override;
    QCoro::Task<void> rollbackOffer() override;
    QCoro::Task<void> close() override;

private:
    std::shared_ptr<GroupCallMedia> m_media;
    std::string m_peerId;
    Controls m_controls;
};

} // namespace calls
