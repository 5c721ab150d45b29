/*
 * Lets tests drive the group call models by hand in place of a real controller. A test writes the
 * public fields and then calls set, ring or update: the fields change silently, and only those
 * calls emit the signals that announce the change. In the other direction, what the models ask of
 * the port is only recorded, in actions, invited and started, so the session stays as the test
 * left it. groupSession builds the usual argument of set.
 */
#pragma once

// A scripted group call controller and screen context for the group call screens' tests.

#include "call_screen_fakes.h"
#include "features/calls/controller/call_latch.h"
#include "features/calls/domain/call_failure.h"
#include "features/calls/group/screens/group_call_screen_context.h"
#include "features/calls/group/screens/group_call_screen_port.h"

namespace calls::test {

inline const std::string kOwnId = "8a4f1c2e-3b5d-4e6f-8a9b-0c1d2e3f4a5b";
inline const std::string kBob = "1b2c3d4e-5f60-4718-9a0b-1c2d3e4f5a6b";
inline const std::string kCarol = "2c3d4e5f-6071-4829-8b1c-2d3e4f5a6b7c";
inline const std::string kDave = "3d4e5f60-7182-493a-9c2d-3e4f5a6b7c8d";
inline const std::string kEve = "4e5f6071-8293-4a4b-8d3e-4f5a6b7c8d9e";

class FakeGroupPort final : public GroupCallScreenPort
{
public:
    std::optional<GroupCallScreenSession> session() const override { return current; }
    bool personalPair() const override { return pair; }
    bool canInvitePersonal() const override { return invitePersonal; }
    std::optional<std::string> ringing() const override { return ringingId; }
    std::shared_ptr<CallVideoStream> localVideo() const override { return local; }
    bool mirror() const override { return mirrored; }
    std::shared_ptr<CallVideoStream> remoteVideo(const std::string &accountId) const override
    {
        const auto found = remote.find(accountId);
        return found != remote.end() ? found->second : nullptr;
    }

    void accept() override { actions.push_back("accept"); }
    void leave() override { actions.push_back("leave"); }
    void toggleMute() override { actions.push_back("toggleMute"); }
    void toggleSpeaker() override { actions.push_back("toggleSpeaker"); }
    void toggleCamera() override { actions.push_back("toggleCamera"); }
    // The peer is recorded before the gate, so a test sees the request while its answer is still
    // held back. After the gate a set failure is thrown and wins over answer; an empty answer
    // means that the invitation went through, a text says why it was refused.
    QCoro::Task<std::optional<std::string>> invite(std::string peerId) override
    {
        invited.push_back(peerId);
        // The local copy keeps the latch alive during the wait, even if the test replaces
        // inviteGate meanwhile.
        const auto gate = inviteGate;
        if (gate)
            co_await gate->wait();
        if (failure)
            throw CallFailure(*failure);
        co_return answer;
    }
    void start(std::vector<std::string> peers, bool video) override
    {
        started.push_back({std::move(peers), video});
    }

    void set(std::optional<GroupCallScreenSession> session)
    {
        current = std::move(session);
        emit sessionChanged();
    }
    void ring(std::optional<std::string> id)
    {
        ringingId = std::move(id);
        emit ringingChanged();
    }

    std::optional<GroupCallScreenSession> current;
    bool pair = false;
    bool invitePersonal = false;
    std::optional<std::string> ringingId;
    std::shared_ptr<CallVideoStream> local;
    bool mirrored = false;
    std::map<std::string, std::shared_ptr<CallVideoStream>> remote;
    std::vector<std::string> actions;
    std::vector<std::string> invited;
    // Holds invitations until opened.
    std::shared_ptr<CallLatch> inviteGate;
    std::optional<std::string> answer;
    std::optional<std::string> failure;
    std::vector<std::pair<std::vector<std::string>, bool>> started;
};

class FakeGroupContext final : public GroupCallScreenContext
{
public:
    bool unlocked() const override { return isUnlocked; }
    bool curtain() const override { return curtainShown; }
    GroupCallOwnProfile own() const override { return profile; }
    GroupCallContacts contacts() const override { return list; }

    void update() { emit changed(); }

    bool isUnlocked = true;
    bool curtainShown = false;
    GroupCallOwnProfile profile {kOwnId, "alice", std::string("Алиса"), std::nullopt};
    // Tests rely on this order and on the gaps: Bob is at index 0, Carol has no display name and
    // Dave one of spaces only, so both appear by nickname, and the last contact cannot message.
    GroupCallContacts list {false, false,
        {{kBob, "bob", std::string("Боб Петров"), true, std::nullopt},
            {kCarol, "carol", std::nullopt, true, std::nullopt},
            {kDave, "dave", std::string("  "), true, std::nullopt},
            {kEve, "eve", std::string("Ева"), true, std::nullopt},
            {"5f607182-93a4-4b5c-9e4f-5a6b7c8d9eaf", "frank", std::string("Фрэнк"), false,
                std::nullopt}}};
};

// A call of the own account with the given others, all joined, in the given phase.
inline GroupCallScreenSession groupSession(CallPhase phase, std::vector<std::string> others)
{
    GroupCallScreenSession session;
    session.groupId = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d";
    session.phase = phase;
    // The own account goes first and the others follow in the given order, in participants and
    // members alike, so members[i + 1] belongs to others[i]. Only the own account gets a name; the
    // others stay unnamed unless a test names them.
    session.participants.push_back(kOwnId);
    session.members.push_back({kOwnId, "joined"});
    session.names[kOwnId] = "Вы";
    for (const auto &id : others) {
        session.participants.push_back(id);
        session.members.push_back({id, "joined"});
    }
    return session;
}

} // namespace calls::test
