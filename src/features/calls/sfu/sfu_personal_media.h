#pragma once

// A moved one-to-one call's media: the call's view of the group run's media for its one peer.
// Mute, camera and speaker go through the group call controller, which owns the group media;
// closing does nothing. There is no session description to make any more.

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
