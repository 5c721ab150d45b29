#pragma once

#include "features/contact_requests/domain/contact_request.h"
#include "features/contact_requests/domain/request_key.h"

#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace contact_requests {

class ContactRequestsGateway;
class RequestGreetingStore;
class RequestGreetingSync;
template <class T> struct SharedRun;

// The contact-request logic of one account: sends go through a stored attempt so that a retry
// after a lost answer resends the very same request; at most one send per peer and one key
// publication run at a time; listed greetings are opened with the account's keys. Its holder
// keeps it alive while its operations run.
class ContactRequestsService
{
public:
    static constexpr const char *kGreetingTooLong
        = "Приветствие должно содержать не более 280 символов.";
    static constexpr const char *kPeerHasNoKey
        = "Собеседник ещё не опубликовал ключ для приветствия. Текст сохранён в форме.";

    ContactRequestsService(std::shared_ptr<ContactRequestsGateway> gateway,
        std::shared_ptr<RequestGreetingStore> store, std::shared_ptr<RequestGreetingSync> sync);
    ~ContactRequestsService();

    const std::shared_ptr<RequestGreetingStore> &store() const { return m_store; }
    const std::shared_ptr<ContactRequestsGateway> &gateway() const { return m_gateway; }
    // The account's request-key synchronisation (none in tests that need none).
    const std::shared_ptr<RequestGreetingSync> &sync() const { return m_sync; }

    // A second call for a peer whose send runs gets the first call's result.
    QCoro::Task<ContactRequest> send(std::string peerId, std::string text);
    QCoro::Task<RequestPage<ContactRequest>> requests(
        std::optional<std::string> cursor, bool incoming);
    // Never fails: a greeting that does not open marks the request unreadable.
    QCoro::Task<ContactRequest> decrypt(ContactRequest request, bool synchronize = true);
    QCoro::Task<ContactRequest> decide(std::string requestId, RequestAction action);
    // Joins a running publication (which then rotates nothing).
    QCoro::Task<void> ensureKey(bool rotate = false);
    QCoro::Task<void> revokeCurrentKey();
    // Drops stored attempts the server already has; the first failure ends the run.
    QCoro::Task<void> reconcileAttempts();

    bool isSending(const std::string &peerId) const { return m_sends.contains(peerId); }

private:
    QCoro::Task<ContactRequest> sendOnce(std::string peerId, std::string text);
    QCoro::Task<ContactRequest> submit(RequestSendAttempt attempt);
    QCoro::Task<void> publish(bool rotate);
    QCoro::Task<void> runSend(
        std::string peerId, std::string text, std::shared_ptr<SharedRun<ContactRequest>> shared);
    QCoro::Task<void> runPublication(bool rotate, std::shared_ptr<SharedRun<bool>> shared);

    std::shared_ptr<ContactRequestsGateway> m_gateway;
    std::shared_ptr<RequestGreetingStore> m_store;
    std::shared_ptr<RequestGreetingSync> m_sync;
    std::map<std::string, std::shared_ptr<SharedRun<ContactRequest>>> m_sends;
    std::shared_ptr<SharedRun<bool>> m_publication;
};

} // namespace contact_requests
