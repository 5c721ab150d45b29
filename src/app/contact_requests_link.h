#pragma once

// Contact requests joined to the areas they use: the account's shared request keys kept as an
// encrypted state of its own history. Each area stays within itself, and App joins them here.

#include "features/contact_requests/application/request_key_sharing.h"

#include <functional>

namespace core::state {
class Container;
}
namespace history {
class HistoryGateway;
class HistoryKey;
} // namespace history

namespace app {

// Conflicts become the request area's SharedKeysConflict; other history failures pass unchanged.
class HistoryRequestKeySharing final : public contact_requests::RequestKeySharing
{
public:
    // Gives the account's history key once it is open.
    using KeySource = std::function<QCoro::Task<std::shared_ptr<history::HistoryKey>>()>;
    HistoryRequestKeySharing(KeySource key, std::shared_ptr<history::HistoryGateway> gateway);

    QCoro::Task<std::shared_ptr<contact_requests::RequestKeySeal>> key() override;
    QCoro::Task<std::optional<contact_requests::SharedKeyState>> state(std::string peerId) override;
    QCoro::Task<contact_requests::SharedKeyState> put(std::string peerId, std::int64_t generation,
        std::int64_t expectedRevision, std::string sealed) override;

private:
    KeySource m_key;
    std::shared_ptr<history::HistoryGateway> m_gateway;
};

// Also stops the request-key publisher first when the account's chats are stopped.
void installContactRequestsLink(core::state::Container &container);

} // namespace app
