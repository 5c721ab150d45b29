#pragma once

// The group call screens' port over the real controller: its session in the
// screens' terms, the ringing alert, the run's videos, and the actions started
// without awaiting them.

#include "core/state/container.h"
#include "features/calls/group/screens/group_call_screen_port.h"

#include <memory>

namespace calls {

class SfuGroupCallController;

class GroupCallScreenAdapter final : public GroupCallScreenPort
{
    Q_OBJECT

public:
    GroupCallScreenAdapter(
        core::state::Container &container, std::shared_ptr<SfuGroupCallController> controller);

    std::optional<GroupCallScreenSession> session() const override;
    bool personalPair() const override;
    bool canInvitePersonal() const override;
    std::optional<std::string> ringing() const override;
    std::shared_ptr<CallVideoStream> localVideo() const override;
    bool mirror() const override { return true; }
    std::shared_ptr<CallVideoStream> remoteVideo(const std::string &accountId) const override;

    void accept() override;
    void leave() override;
    void toggleMute() override;
    void toggleSpeaker() override;
    void toggleCamera() override;
    QCoro::Task<std::optional<std::string>> invite(std::string peerId) override;
    void start(std::vector<std::string> peers, bool video) override;

private:
    core::state::Container &m_container;
    std::shared_ptr<SfuGroupCallController> m_controller;
    core::state::Subscription m_alertWatch;
};

// Builds the screens' port over the controller of
// `sfuGroupCallControllerProvider`.
std::shared_ptr<GroupCallScreenPort> makeGroupCallScreenPort(core::state::Ref &ref);

} // namespace calls
