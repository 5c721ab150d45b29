#pragma once

// The in-call frame channel: one key per direction, a counter per frame sent, and the highest
// counter received, so a replayed or late frame is dropped without an error.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <sigproto/bytes.h>
#include <string>

namespace calls {

class CallChannel
{
public:
    CallChannel(
        std::string callId, sigproto::SecretBytes sendKey, sigproto::SecretBytes receiveKey);
    CallChannel(CallChannel &&) noexcept = default;
    CallChannel &operator=(CallChannel &&) noexcept = default;

    const std::string &callId() const { return m_callId; }
    // The frame text; the counter advances even when the frame is never delivered.
    std::string seal(const nlohmann::ordered_json &frame);
    // The frame's object, or nothing for a counter not above the highest received. A damaged
    // frame or one that fails authentication raises a CallFailure and leaves the counter alone.
    std::optional<nlohmann::ordered_json> open(std::string_view text);
    void dispose();
    bool disposed() const { return m_sendKey.empty(); }

    std::uint64_t sent() const { return m_sent; }
    std::uint64_t highestReceived() const { return m_received; }

private:
    std::string m_callId;
    sigproto::SecretBytes m_sendKey;
    sigproto::SecretBytes m_receiveKey;
    std::uint64_t m_sent = 0;
    std::uint64_t m_received = 0;
};

} // namespace calls
