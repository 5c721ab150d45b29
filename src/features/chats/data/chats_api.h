#pragma once

// The engine's client of the server's chat operations: the bearer header, whole-answer checks,
// the engine's types, and every refusal as a ChatFailure with a text that says what happened.

#include "features/chats/data/chats_gateway.h"

#include <memory>

namespace core {
class HttpClient;
}
namespace api {
class ChatsApi;
}

namespace chats {

class ChatsApi final : public ChatsGateway
{
public:
    // The chat list may hold as many chats as an account may have contacts (1000): a shorter
    // cap would refuse the whole list of an account with many contacts.
    static constexpr std::size_t kMaxChats = 1000;

    ChatsApi(std::shared_ptr<core::HttpClient> client, std::string deviceSecret);
    ~ChatsApi() override;

    QCoro::Task<std::optional<ChatPublicKeys>> keys(std::string peer) override;
    QCoro::Task<void> publish(std::string peer, ChatPublicKeys keys, std::string consent) override;
    QCoro::Task<std::vector<ChatSummary>> chats() override;
    QCoro::Task<WireMessage> send(OutgoingPost post) override;
    QCoro::Task<WirePage> sync(
        std::string peer, std::int64_t after, std::optional<std::int64_t> confirmed) override;
    QCoro::Task<void> markRead(std::string peer, std::int64_t sequence, bool share) override;
    QCoro::Task<void> deleteForEveryone(std::string peer, std::string id) override;

private:
    std::unique_ptr<api::ChatsApi> m_api;
    std::string m_deviceSecret;
};

} // namespace chats
