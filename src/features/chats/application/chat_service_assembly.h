#pragma once

// Builds one account's chat engine: opens the vault in the private chat directory, registers it
// with the per-account operation barrier, makes the chats client and the service, and starts the
// outbox (after telling the photo runtime which photos it still needs). What it opened is closed
// again in the order it was opened; a build that is overtaken (the account or its session changed
// meanwhile) closes what it opened and fails.

#include "features/chats/application/chat_service.h"

#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

namespace core {
class HttpClient;
class KeyValueStore;
namespace session {
class PinOperationBarrier;
}
} // namespace core

namespace chats {

struct ChatServiceInputs
{
    std::string accountId;
    std::string deviceSecret;
    std::string directory; // the private chat directory
    std::shared_ptr<VaultKeyProtector> historyKey;
    std::shared_ptr<core::KeyValueStore> keychain;
    std::shared_ptr<core::HttpClient> http;
    std::shared_ptr<ChatStateSharing> chatStates;
    core::session::PinOperationBarrier *barrier = nullptr;
    // Whether the account and session the build started with are still the current ones.
    std::function<bool()> current;
    // The account's photo runtime, when one is linked: reconciled with the outbox before it
    // starts.
    std::shared_ptr<ChatPhotoRuntime> photos;
    // The account's call history client; without one the chats show no calls.
    std::shared_ptr<CallHistoryGateway> callHistory;
    // Forgets a peer's call keys when the chat stops trusting the peer; empty without calls.
    std::function<QCoro::Task<void>(std::string peer)> onCallTrustRemoved = {};
};

class ChatServiceHandle
{
public:
    ChatServiceHandle(std::shared_ptr<ChatVault> vault, std::shared_ptr<ChatService> service)
        : m_vault(std::move(vault))
        , m_service(std::move(service))
    { }
    const std::shared_ptr<ChatService> &service() const { return m_service; }
    const std::shared_ptr<ChatVault> &vault() const { return m_vault; }
    // The holder's disposal: the vault's close first (queued transactions still run), then the
    // service.
    QCoro::Task<void> dispose();

private:
    std::shared_ptr<ChatVault> m_vault;
    std::shared_ptr<ChatService> m_service;
};

QCoro::Task<std::shared_ptr<ChatServiceHandle>> openChatService(ChatServiceInputs inputs);

} // namespace chats
