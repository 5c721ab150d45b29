#pragma once

// One end of a call played by the test itself on the real gateway and crypto: it holds the
// frame channel, so it sends any frame a peer could (out of turn, repeated, with a wrong id) and
// reads every frame the controller under test sends.

#include "controller/call_controller_fixture.h"
#include "core/id/uuid.h"
#include "features/calls/crypto/call_crypto.h"

namespace calls::test {

class ScriptedPeer
{
public:
    // `side` is the account the test plays; its controller no longer hears its events.
    explicit ScriptedPeer(CallSide &side)
        : m_side(side)
    {
        side.onEvent = [this](const core::Event &event) { take(event); };
    }
    ~ScriptedPeer() { m_side.onEvent = nullptr; }

    // Takes up the call the other side placed and answers it with `sdp`.
    void answerCall(const std::string &callerId, const std::string &sdp = "v=0 peer answer")
    {
        const auto pending = settle(m_side.gateway->incoming());
        ASSERT_TRUE(pending.succeeded() && *pending.value);
        const auto &info = **pending.value;
        callId = info.callId;
        auto opened = m_crypto.openOffer(callId, m_side.account.id, callerId,
            m_side.identity.pair.view(), info.offer, m_side.peerPublic);
        offerSdp = opened.sdp;
        auto sealed = m_crypto.answer(m_side.identity.pair.view(), opened.incoming, sdp);
        m_channel.emplace(std::move(sealed.channel));
        const auto accepted = settle(m_side.gateway->accept(callId, sealed.text));
        ASSERT_TRUE(accepted.succeeded());
        ASSERT_EQ(*accepted.value, AcceptCallOutcome::accepted);
    }

    // Places a call to `calleeId` with `sdp`; the channel opens once the answer arrives.
    void placeCall(const std::string &calleeId, const std::string &sdp = "v=0 peer offer m=audio")
    {
        callId = core::Uuid::generate().toString();
        ASSERT_TRUE(settle(m_side.gateway->iceServers(callId, calleeId)).succeeded());
        auto sealed = m_crypto.offer(callId, calleeId, m_side.account.id,
            m_side.identity.pair.view(), m_side.peerPublic, sdp, false);
        m_pending.emplace(std::move(sealed.pending));
        const auto started = settle(m_side.gateway->start(callId, calleeId, sealed.text));
        ASSERT_TRUE(started.succeeded());
        ASSERT_EQ(*started.value, StartCallOutcome::started);
    }

    bool connected() const { return m_channel.has_value(); }

    bool send(const nlohmann::ordered_json &frame)
    {
        if (!m_channel)
            return false;
        const auto sent = settle(m_side.gateway->frame(callId, m_channel->seal(frame)));
        return sent.succeeded() && *sent.value;
    }

    // The frames the controller sent so far, in order, and those of one type.
    std::vector<nlohmann::ordered_json> frames;
    std::vector<nlohmann::ordered_json> framesOf(const std::string &type) const
    {
        std::vector<nlohmann::ordered_json> found;
        for (const auto &frame : frames)
            if (frame.value("type", std::string()) == type)
                found.push_back(frame);
        return found;
    }
    // Waits until `count` frames of `type` have come.
    bool waitFor(const std::string &type, std::size_t count = 1)
    {
        return spinUntil([&] { return framesOf(type).size() >= count; });
    }

    std::string callId;
    std::string offerSdp;

private:
    void take(const core::Event &event)
    {
        const auto type = event.value("type", std::string());
        if (event.value("callId", std::string()) != callId)
            return;
        if (type == "call.accepted" && m_pending) {
            auto opened = m_crypto.openAnswer(
                *m_pending, event.value("answer", std::string()), m_side.peerPublic);
            m_pending.reset();
            m_channel.emplace(std::move(opened.channel));
        } else if (type == "call.frame" && m_channel) {
            if (auto frame = m_channel->open(event.value("data", std::string())))
                frames.push_back(std::move(*frame));
        }
    }

    CallSide &m_side;
    CallCrypto m_crypto;
    std::optional<PendingOffer> m_pending;
    std::optional<CallChannel> m_channel;
};

} // namespace calls::test
