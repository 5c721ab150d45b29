#pragma once

#include "features/contact_requests/crypto/sodium_request_greeting_crypto.h"
#include "features/contact_requests/data/request_vault.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace contact_requests {

// The account's request keys with their seeds, its stored send attempts and the publication
// slots, kept as one record "contact-requests:v1:<account id>" in the chat vault. Every write is
// read back in the same transaction. Publication and revocation move through slots written
// before the server is told, so that any device can finish an interrupted step.
class RequestGreetingStore
{
public:
    using Json = nlohmann::ordered_json;

    RequestGreetingStore(std::shared_ptr<RequestVault> vault, std::string accountId,
        std::shared_ptr<SodiumRequestGreetingCrypto> crypto);

    std::string recordKey() const { return "contact-requests:v1:" + m_accountId; }

    QCoro::Task<RequestSendAttempt> prepareAttempt(std::optional<std::string> text,
        std::string recipientId, std::optional<RequestPublicKey> recipientKey);
    QCoro::Task<std::optional<RequestSendAttempt>> attemptForPeer(std::string recipientId);
    QCoro::Task<std::vector<RequestSendAttempt>> attempts();
    QCoro::Task<void> completeAttempt(std::string requestId);
    QCoro::Task<std::string> decrypt(EncryptedRequestGreeting greeting, std::string recipientId,
        RequestPublicKey recipientKey, std::string requestId, std::string senderId,
        RequestPublicKey senderKey);

    QCoro::Task<RequestKeyPublication> prepareKeyPublication(bool rotate);
    QCoro::Task<void> markKeyPublished(std::string keyId);
    QCoro::Task<void> prepareKeyRevocation();
    QCoro::Task<void> markKeyRevoked(std::string keyId);

    QCoro::Task<Json> sharedKeys();
    QCoro::Task<void> importShared(Json shared, std::int64_t generation, std::int64_t revision);
    QCoro::Task<void> checkMissingShared(
        std::int64_t generation, std::optional<RequestPublicKey> published);

    // The rules of a shared record, on a copy (the recovery drops a stale expected id).
    Json validatedShared(const Json &shared, bool recoverRevokedPredecessor = false) const;

private:
    Json readRecord(RequestVaultTransaction &tx) const;
    void writeRecord(RequestVaultTransaction &tx, const Json &record) const;
    RequestKeyMaterial keyOf(const Json &record, const std::string &keyId) const;
    Json sharedOf(const Json &record) const;

    std::shared_ptr<RequestVault> m_vault;
    std::string m_accountId;
    std::shared_ptr<SodiumRequestGreetingCrypto> m_crypto;
};

} // namespace contact_requests
