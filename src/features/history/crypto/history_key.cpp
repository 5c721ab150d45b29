/*
 * Holds the account's history key and encrypts chat states, message records and the vault key with
 * keys derived from it. Chat keys are derived on first use and cached per peer; the vault key gets
 * its own wrapping key. Each ciphertext is bound to its place by a label passed as associated
 * data, so the same ids must be given to open it. After dispose the key refuses further use.
 */
#include "features/history/crypto/history_key.h"

#include "core/encoding/base64.h"
#include "core/encoding/bounded_json.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/crypto/lenient_base64.h"
#include "features/history/domain/history_failure.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace history {

namespace {

const char kClosed[] = "Ключ истории закрыт.";
const char kVaultDamaged[] = "Ключ хранилища повреждён.";
const char kStateDamaged[] = "Состояние чата повреждено.";
const char kRecordDamaged[] = "Запись истории повреждена.";

// The compact JSON text of `map` in a buffer that is wiped when it goes.
core::SecretBytes plaintextOf(const JsonMap &map)
{
    // The text is a plain heap copy of the content, so it is overwritten once the guarded buffer
    // has it. sodium_memzero is used because an ordinary memset before destruction may be
    // optimised away.
    std::string text = map.dump();
    core::SecretBytes plain = core::SecretBytes::fromText(text);
    sodium_memzero(text.data(), text.size());
    return plain;
}

} // namespace

HistoryKey::HistoryKey(std::string accountId, std::int64_t generation, core::SecretBytes key,
    std::shared_ptr<const HistoryCrypto> crypto)
    : m_accountId(std::move(accountId))
    , m_generation(generation)
    , m_key(std::move(key))
    , m_crypto(std::move(crypto))
{ }

HistoryKey::~HistoryKey()
{
    dispose();
}

void HistoryKey::requireOpen() const
{
    if (m_closed)
        throw HistoryFailure(kClosed);
}

// Both directions of states and records come through here, which is where they meet the closed
// check. The reference points into the cache and must not be used after dispose().
const core::SecretBytes &HistoryKey::chatKey(const std::string &peerId)
{
    requireOpen();
    const auto found = m_chatKeys.find(peerId);
    if (found != m_chatKeys.end())
        return found->second;
    auto derived = m_crypto->derive(m_key.view(), "vesk/chat/v1:" + peerId);
    return m_chatKeys.emplace(peerId, std::move(derived)).first->second;
}

// The generation is part of the label, so a state sealed under generation 1 does not open under
// generation 2.
std::string HistoryKey::stateLabel(const std::string &peerId) const
{
    return "vesk/chat-state/v1:" + m_accountId + ":" + peerId + ":" + std::to_string(m_generation);
}

// Carries no generation; HistoryRecords compares that separately. Peer and record id are in it, so
// a ciphertext moved to another message or chat fails to open.
std::string HistoryKey::recordLabel(const std::string &peerId, const std::string &recordId) const
{
    return "vesk/history/v1:" + m_accountId + ":" + peerId + ":" + recordId;
}

std::string HistoryKey::seal(std::span<const std::uint8_t> vaultKey)
{
    requireOpen();
    // One text does two jobs: it separates the wrapping key from the chat keys and is the
    // associated data of the sealed result. open() must build exactly the same text.
    const std::string label = "vesk/vault-key/v1:" + m_accountId;
    const auto wrap = m_crypto->derive(m_key.view(), label);
    return core::base64::encode(m_crypto->seal(wrap.view(), vaultKey, label));
}

core::SecretBytes HistoryKey::open(std::string_view sealed)
{
    requireOpen();
    const std::string label = "vesk/vault-key/v1:" + m_accountId;
    const auto wrap = m_crypto->derive(m_key.view(), label);
    const auto bytes = decodeBase64(sealed);
    if (!bytes)
        throw HistoryFailure(kVaultDamaged);
    return m_crypto->open(wrap.view(), *bytes, label);
}

std::string HistoryKey::encryptState(const std::string &peerId, const JsonMap &state)
{
    const auto plain = plaintextOf(state);
    const auto &key = chatKey(peerId);
    return core::base64::encode(m_crypto->seal(key.view(), plain.view(), stateLabel(peerId)));
}

JsonMap HistoryKey::decryptState(const std::string &peerId, std::string_view ciphertext)
{
    const auto &key = chatKey(peerId);
    const auto bytes = decodeBase64(ciphertext);
    // Text that is not Base64 or not JSON is a FormatError here, while a failed opening or a value
    // that is not an object is a HistoryFailure. Callers have to expect both.
    if (!bytes)
        throw core::FormatError("chat state is not Base64");
    const auto plain = m_crypto->open(key.view(), *bytes, stateLabel(peerId));
    JsonMap value;
    try {
        value = core::parseBoundedJson<JsonMap>(plain.data(), plain.data() + plain.size());
    } catch (const nlohmann::json::exception &) {
        throw core::FormatError("chat state is not UTF-8 JSON");
    }
    if (!value.is_object())
        throw HistoryFailure(kStateDamaged);
    return value;
}

std::string HistoryKey::encryptRecord(
    const std::string &peerId, const std::string &recordId, const JsonMap &record)
{
    const auto plain = plaintextOf(record);
    const auto &key = chatKey(peerId);
    return core::base64::encode(
        m_crypto->seal(key.view(), plain.view(), recordLabel(peerId, recordId)));
}

JsonMap HistoryKey::decryptRecord(
    const std::string &peerId, const std::string &recordId, std::string_view ciphertext)
{
    // Unlike decryptState, bad Base64 and bad JSON are reported as a damaged record, in the
    // failure type that callers of records already handle.
    const auto bytes = decodeBase64(ciphertext);
    if (!bytes)
        throw HistoryFailure(kRecordDamaged);
    const auto &key = chatKey(peerId);
    const auto plain = m_crypto->open(key.view(), *bytes, recordLabel(peerId, recordId));
    JsonMap value;
    try {
        value = core::parseBoundedJson<JsonMap>(plain.data(), plain.data() + plain.size());
    } catch (const nlohmann::json::exception &) {
        throw HistoryFailure(kRecordDamaged);
    }
    // Valid JSON such as a list or a number is refused, since callers look up members by name.
    if (!value.is_object())
        throw HistoryFailure(kRecordDamaged);
    return value;
}

core::SecretBytes HistoryKey::exportForLink() const
{
    requireOpen();
    // The copy is the caller's to keep and wipe; dispose() clears only the key held here.
    return m_key.copy();
}

void HistoryKey::dispose()
{
    // May run more than once: an explicit call is followed by the destructor's, which finds the
    // cache empty and overwrites the key with zeros again.
    m_closed = true;
    if (!m_key.empty())
        sodium_memzero(m_key.data(), m_key.size());
    // The derived keys are wiped before the map lets go of them, as each one alone opens its chat.
    for (auto &[peer, key] : m_chatKeys) {
        if (!key.empty())
            sodium_memzero(key.data(), key.size());
    }
    m_chatKeys.clear();
}

} // namespace history
