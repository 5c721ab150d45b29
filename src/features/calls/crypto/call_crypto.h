#pragma once

// The one place where call set-up material is sealed, signed, opened and verified: the offer box
// only the callee's identity opens, signed by the caller and stamped with the time; the answer
// box; and the two session keys that drive the frame channel. Which identity keys (the chat's or
// the pairwise call keys) is the caller's business.

#include "features/calls/crypto/call_channel.h"
#include "features/calls/crypto/call_offers.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <span>
#include <string>
#include <vector>

namespace calls {

using ByteSpan = std::span<const std::uint8_t>;

struct SealedOffer
{
    std::string text;
    PendingOffer pending;
};

struct OpenedOffer
{
    std::string sdp;
    IncomingOffer incoming;
};

struct SealedAnswer
{
    std::string text;
    CallChannel channel;
};

struct OpenedAnswer
{
    std::string sdp;
    CallChannel channel;
};

class CallCrypto
{
public:
    using Clock = std::function<std::int64_t()>; // wall-clock milliseconds since the epoch

    // How far ahead of this device's clock an offer's stamp may lie. The age limit alone would
    // let a stamp from the future keep an offer fresh for twice the limit.
    static constexpr std::chrono::seconds kMaxClockSkew {60};
    static constexpr std::chrono::seconds kDefaultMaxAge {300};

    explicit CallCrypto(Clock clock = {});
    static QCoro::Task<std::shared_ptr<CallCrypto>> create(Clock clock = {});

    // The identity key pair is libsignal's serialized form; public keys are 33 bytes.
    SealedOffer offer(const std::string &callId, const std::string &calleeId,
        const std::string &callerId, ByteSpan callerIdentity, ByteSpan calleePublic,
        const std::string &text, bool video = false) const;
    OpenedOffer openOffer(const std::string &callId, const std::string &calleeId,
        const std::string &callerId, ByteSpan calleeIdentity, const std::string &offerText,
        ByteSpan callerPublic, std::chrono::seconds maxAge = kDefaultMaxAge) const;
    SealedAnswer answer(
        ByteSpan calleeIdentity, IncomingOffer &incoming, const std::string &description) const;
    OpenedAnswer openAnswer(
        PendingOffer &pending, const std::string &answerText, ByteSpan calleePublic) const;
    // 32 random bytes for the group-call media keys.
    static std::vector<std::uint8_t> newMediaKey();

private:
    Clock m_clock;
};

} // namespace calls
