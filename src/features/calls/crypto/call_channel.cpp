/*
 * Seals outgoing frames and opens incoming ones, tying each box to its call and counter through
 * the associated data. Sending and receiving have separate keys and counters, so neither direction
 * affects the other, and the peer must hold the same two keys swapped.
 */
#include "features/calls/crypto/call_channel.h"

#include "core/encoding/base64.h"
#include "features/calls/crypto/call_crypto_parts.h"
#include "features/calls/domain/call_failure.h"

namespace calls {

using namespace detail;

namespace {

// Both sides must build these bytes alike: a box moved to another call or given another number in
// its envelope fails to open.
ByteVector frameContext(const std::string &callId, std::uint64_t counter)
{
    ByteVector out;
    append(out, kFrameLabel);
    append(out, uuidBytes(callId));
    appendBigEndian(out, counter);
    return out;
}

CallFailure damaged()
{
    return CallFailure("Кадр звонка повреждён.");
}

} // namespace

CallChannel::CallChannel(
    std::string callId, sigproto::SecretBytes sendKey, sigproto::SecretBytes receiveKey)
    : m_callId(std::move(callId))
    , m_sendKey(std::move(sendKey))
    , m_receiveKey(std::move(receiveKey))
{ }

std::string CallChannel::seal(const nlohmann::ordered_json &frame)
{
    // Incremented first, so the first frame is number 1 and passes a receiver whose highest is
    // still 0.
    const auto counter = ++m_sent;
    const auto box = detail::seal(m_sendKey.view(), frame, frameContext(m_callId, counter));
    Json envelope = Json::object();
    envelope["v"] = 1;
    envelope["n"] = counter;
    envelope["box"] = core::base64::encode(box);
    return encodeBase64Json(envelope);
}

std::optional<nlohmann::ordered_json> CallChannel::open(std::string_view text)
{
    const auto envelope = decodeBase64Json(text);
    if (!envelope)
        throw damaged();
    const auto v = envelope->find("v");
    const auto n = envelope->find("n");
    const auto box = envelope->find("box");
    if (v == envelope->end() || !v->is_number_integer() || *v != 1 || n == envelope->end()
        || !n->is_number_integer() || box == envelope->end() || !box->is_string())
        throw damaged();
    // Gaps are allowed: after 5, frame 8 is taken, and 6 and 7 are then dropped.
    if (n->is_number_unsigned() ? n->get<std::uint64_t>() <= m_received : true)
        return std::nullopt; // a replay, a late frame, or a counter that never starts a frame
    const auto counter = n->get<std::uint64_t>();
    const auto boxBytes = core::base64::decode(box->get_ref<const std::string &>());
    if (!boxBytes)
        throw damaged();
    auto frame = detail::open(m_receiveKey.view(), *boxBytes, frameContext(m_callId, counter));
    // Reached only when the box has opened; otherwise a bogus frame numbered 900 would make the
    // real frames up to 900 look late.
    m_received = counter;
    return frame;
}

void CallChannel::dispose()
{
    m_sendKey = sigproto::SecretBytes();
    m_receiveKey = sigproto::SecretBytes();
}

} // namespace calls
