#include "features/contact_requests/data/chat_request_vault.h"

#include "features/chats/data/chat_vault.h"

namespace contact_requests {

namespace {

class ChatRequestTransaction final : public RequestVaultTransaction
{
public:
    explicit ChatRequestTransaction(chats::VaultTransaction &tx)
        : m_tx(tx)
    { }
    // Local records only: the store's record is never a synchronized message.
    std::optional<std::string> read(const std::string &key) override
    {
        const auto value = m_tx.readLocal(key);
        if (!value)
            return std::nullopt;
        return value->dump();
    }
    void write(const std::string &key, const std::string &jsonText) override
    {
        // Member order is kept: the store's record is read back in the order it was written.
        m_tx.write(key, chats::Json::parse(jsonText));
    }

private:
    chats::VaultTransaction &m_tx;
};

} // namespace

ChatRequestVault::ChatRequestVault(std::shared_ptr<chats::ChatVault> vault)
    : m_vault(std::move(vault))
{ }

QCoro::Task<void> ChatRequestVault::transaction(std::function<void(RequestVaultTransaction &)> body)
{
    chats::ChatVault::SyncBody run = [&body](chats::VaultTransaction &tx) {
        ChatRequestTransaction adapted(tx);
        body(adapted);
    };
    co_await m_vault->update(std::move(run));
}

} // namespace contact_requests
