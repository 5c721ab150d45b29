#pragma once

#include "features/contact_requests/data/request_vault.h"

#include <memory>

namespace chats {
class ChatVault;
}

namespace contact_requests {

// The request-key store's vault served by the account's chat vault: the same sealed records and
// the same serialized transactions as the chat engine's own.
class ChatRequestVault final : public RequestVault
{
public:
    explicit ChatRequestVault(std::shared_ptr<chats::ChatVault> vault);
    QCoro::Task<void> transaction(std::function<void(RequestVaultTransaction &)> body) override;

private:
    std::shared_ptr<chats::ChatVault> m_vault;
};

} // namespace contact_requests
