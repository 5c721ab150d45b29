/*
 * Turns a chat's protocol state into an encrypted record for the gateway and back, with a revision
 * number guarding against lost writes. Storing and loading both end in the same decoding step, so
 * callers see content only after its peer, key generation, numbering and form have been checked.
 * Nothing is cached here.
 */
#include "features/history/application/chat_states.h"

#include "features/history/crypto/history_key.h"
#include "features/history/data/history_gateway.h"
#include "features/history/domain/history_failure.h"

namespace history {

namespace {

const char kDamaged[] = "Состояние чата повреждено.";

} // namespace

ChatStates::ChatStates(std::shared_ptr<HistoryKey> key, std::shared_ptr<HistoryGateway> gateway)
    : m_key(std::move(key))
    , m_gateway(std::move(gateway))
{ }

// A first write passes 0 and must come back as revision 1; a write over 7 must come back as 8. The
// returned content is decrypted from the server's answer, not taken from the argument.
QCoro::Task<ChatStateCopy> ChatStates::put(
    std::string peerId, JsonMap content, std::int64_t expectedRevision)
{
    // Read together with the encryption and before the wait, so the generation sent belongs to the
    // ciphertext.
    const auto generation = m_key->generation();
    auto ciphertext = m_key->encryptState(peerId, content);
    const auto stored
        = co_await m_gateway->putState(peerId, generation, expectedRevision, std::move(ciphertext));
    // A write numbered otherwise is refused, and the server that misnumbered it is not asked
    // again what it holds: the caller's next write meets the real revision as a conflict.
    if (stored.revision != expectedRevision + 1)
        throw HistoryFailure("Сервер вернул неверную ревизию состояния.");
    co_return _decode(peerId, stored);
}

QCoro::Task<std::optional<ChatStateCopy>> ChatStates::get(std::string peerId)
{
    const auto record = co_await m_gateway->state(peerId);
    if (!record)
        co_return std::nullopt;
    co_return _decode(peerId, *record);
}

ChatStateCopy ChatStates::_decode(const std::string &peerId, const ChatStateWire &record)
{
    if (record.peerId != peerId || record.keyGeneration != m_key->generation()
        || record.revision < 1 || record.sequence < 1)
        throw destroyedFailure(kDamaged);
    auto content = m_key->decryptState(peerId, record.ciphertext);
    // contains() goes first because operator[] on a mutable JSON object would insert a missing
    // key.
    const bool versionOne = content.contains("version") && content["version"].is_number_integer()
        && content["version"].get<std::int64_t>() == 1;
    if (!versionOne || !content.contains("signal") || !content["signal"].is_object())
        throw HistoryFailure(kDamaged);
    return {record.revision, std::move(content)};
}

} // namespace history
