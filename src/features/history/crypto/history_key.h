#pragma once

// The open history key of one account: 32 bytes every device of the account shares, with the
// account id and the key's generation. It protects the chat vault's key, derives one key per
// chat for chat states and history records, and wipes itself on dispose.

#include "core/crypto/secret_bytes.h"
#include "core/crypto/vault_key_protector.h"

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace history {

class HistoryCrypto;
// A record or state as the chat engine builds it: a JSON object whose member order is kept.
using JsonMap = nlohmann::ordered_json;

class HistoryKey final : public core::VaultKeyProtector
{
public:
    // Takes over `key` (32 bytes).
    HistoryKey(std::string accountId, std::int64_t generation, core::SecretBytes key,
        std::shared_ptr<const HistoryCrypto> crypto);
    ~HistoryKey() override;
    HistoryKey(const HistoryKey &) = delete;
    HistoryKey &operator=(const HistoryKey &) = delete;

    const std::string &accountId() const { return m_accountId; }
    std::int64_t generation() const { return m_generation; }
    bool closed() const { return m_closed; }

    // The vault key sealed (Base64, 96 characters for 32 bytes) and opened again.
    std::string seal(std::span<const std::uint8_t> vaultKey) override;
    core::SecretBytes open(std::string_view sealed) override;

    std::string encryptState(const std::string &peerId, const JsonMap &state);
    JsonMap decryptState(const std::string &peerId, std::string_view ciphertext);
    std::string encryptRecord(
        const std::string &peerId, const std::string &recordId, const JsonMap &record);
    JsonMap decryptRecord(
        const std::string &peerId, const std::string &recordId, std::string_view ciphertext);

    // A fresh copy of the 32 key bytes; the caller wipes it.
    core::SecretBytes exportForLink() const;
    // Wipes the key and every per-chat key; for ever closed afterwards. Repeatable.
    void dispose();

    // Test access: the key bytes and the per-chat cache as they are now.
    std::span<const std::uint8_t> keyBytesForTest() const { return m_key.view(); }
    const std::map<std::string, core::SecretBytes> &chatKeysForTest() const { return m_chatKeys; }

private:
    void requireOpen() const;
    const core::SecretBytes &chatKey(const std::string &peerId);
    std::string stateLabel(const std::string &peerId) const;
    std::string recordLabel(const std::string &peerId, const std::string &recordId) const;

    std::string m_accountId;
    std::int64_t m_generation;
    core::SecretBytes m_key;
    std::shared_ptr<const HistoryCrypto> m_crypto;
    std::map<std::string, core::SecretBytes> m_chatKeys;
    bool m_closed = false;
};

} // namespace history
