#pragma once

#include "core/state/provider.h"
#include "features/accounts/domain/device_secret.h"
#include "features/contact_requests/data/contact_requests_gateway.h"

#include <memory>

namespace api {
class AccountsApi;
class ContactsApi;
} // namespace api

namespace contact_requests {

// The contact-request client of one account: every answer goes through one envelope check that
// turns refusals into ContactFailure (the first true flag in the record's member order is the
// code), and every request, peer and page is checked before anything else sees it; one bad
// part refuses the whole answer.
class ContactRequestsApi final : public ContactRequestsGateway
{
public:
    static constexpr std::size_t kMaxPage = 50;

    ContactRequestsApi(std::shared_ptr<api::ContactsApi> contacts,
        std::shared_ptr<api::AccountsApi> accounts, std::string accountId,
        accounts::DeviceSecret secret);

    QCoro::Task<RequestPage<ContactRequest>> requests(
        std::optional<std::string> cursor, bool incoming) override;
    QCoro::Task<RequestPage<RequestPeer>> blocked(std::optional<std::string> cursor) override;
    QCoro::Task<ContactRequest> decide(std::string requestId, RequestAction action) override;
    QCoro::Task<void> block(std::string userId, bool block) override;
    QCoro::Task<ContactRequest> send(RequestSendAttempt attempt) override;
    QCoro::Task<std::optional<ContactRequest>> get(std::string requestId) override;
    QCoro::Task<bool> exists(std::string requestId) override;
    QCoro::Task<std::optional<RequestPublicKey>> key(std::string userId) override;
    QCoro::Task<void> publishKey(RequestKeyPublication publication) override;
    QCoro::Task<void> revokeKey(std::string keyId) override;

    // The message shown for a server code.
    static std::string errorMessage(const std::string &code);

private:
    struct Private;
    std::shared_ptr<Private> d;
};

// The gateway of the active account, rebuilt with the account or the HTTP client. Reading it
// without a registered account fails with ContactFailure "Сначала завершите регистрацию.".
extern const core::state::Provider<ContactRequestsGateway> contactRequestsGatewayProvider;

} // namespace contact_requests
