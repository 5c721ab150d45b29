#pragma once

// What one side of a call set-up holds between its two steps: the caller's ephemeral key and
// first shared secret until the answer comes, the callee's first shared secret until it answers.

#include <cstdint>
#include <optional>
#include <sigproto/keys.h>
#include <string>
#include <vector>

namespace calls {

class CallCrypto;

class PendingOffer
{
public:
    PendingOffer(PendingOffer &&) noexcept = default;
    PendingOffer &operator=(PendingOffer &&) noexcept = default;

    const std::string &callId() const { return m_callId; }
    const std::string &callerId() const { return m_callerId; }
    const std::string &calleeId() const { return m_calleeId; }
    const std::vector<std::uint8_t> &offerKey() const { return m_offerKey; }
    bool disposed() const { return m_disposed; }
    // For a call that never gets an answer; a second call does nothing.
    void dispose();

private:
    friend class CallCrypto;
    PendingOffer() = default;

    std::string m_callId;
    std::string m_callerId;
    std::string m_calleeId;
    std::optional<sigproto::PrivateKey> m_ephemeral;
    std::vector<std::uint8_t> m_offerKey;
    sigproto::SecretBytes m_firstSecret;
    bool m_disposed = false;
};

class IncomingOffer
{
public:
    IncomingOffer(IncomingOffer &&) noexcept = default;
    IncomingOffer &operator=(IncomingOffer &&) noexcept = default;

    const std::string &callId() const { return m_callId; }
    const std::string &callerId() const { return m_callerId; }
    const std::string &calleeId() const { return m_calleeId; }
    const std::vector<std::uint8_t> &offerKey() const { return m_offerKey; }
    bool disposed() const { return m_firstSecret.empty(); }
    // For a call declined, ended elsewhere or dropped; harmless twice.
    void dispose();

private:
    friend class CallCrypto;
    IncomingOffer() = default;

    std::string m_callId;
    std::string m_callerId;
    std::string m_calleeId;
    std::vector<std::uint8_t> m_offerKey;
    sigproto::SecretBytes m_firstSecret;
};

} // namespace calls
