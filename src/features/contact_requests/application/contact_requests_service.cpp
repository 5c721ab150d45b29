/*
 * Sends, lists, opens and decides contact requests, using the gateway for the server and the store
 * for unfinished sends. A send is stored as an attempt, then submitted, and the attempt is removed
 * once the server's answer settles it; one left behind is taken up by the next send to that peer
 * or by reconcileAttempts. Sends to one peer and key publications each run one at a time, with
 * later callers waiting on the run held in m_sends or m_publication.
 */
#include "features/contact_requests/application/contact_requests_service.h"

#include "features/contact_requests/application/request_greeting_sync.h"
#include "features/contact_requests/application/shared_run.h"
#include "features/contact_requests/crypto/sodium_request_greeting_crypto.h"
#include "features/contact_requests/data/contact_requests_gateway.h"
#include "features/contact_requests/data/request_greeting_store.h"
#include "features/contact_requests/domain/request_greeting_failure.h"
#include "features/contacts/domain/contact.h"

#include <algorithm>
#include <set>
#include <vector>

namespace contact_requests {

using contacts::ContactFailure;

namespace {

// Refusals after which the same attempt can never succeed.
const std::set<std::string> kDropAttempt = {
    "keyStale", "invalidGreeting", "invalidUser", "alreadyContact", "limitReached", "retryLater"};

} // namespace

ContactRequestsService::ContactRequestsService(std::shared_ptr<ContactRequestsGateway> gateway,
    std::shared_ptr<RequestGreetingStore> store, std::shared_ptr<RequestGreetingSync> sync)
    : m_gateway(std::move(gateway))
    , m_store(std::move(store))
    , m_sync(std::move(sync))
{ }

ContactRequestsService::~ContactRequestsService() = default;

QCoro::Task<ContactRequest> ContactRequestsService::send(std::string peerId, std::string text)
{
    auto shared = m_sends[peerId];
    if (!shared) {
        shared = std::make_shared<SharedRun<ContactRequest>>();
        // Stored before runSend starts, since that may finish without suspending: its cleanup
        // would then miss the entry, and later sends to this peer would keep getting the old
        // result.
        m_sends[peerId] = shared;
        runSend(peerId, std::move(text), shared);
    }
    co_await SharedRunEnded<ContactRequest> {shared.get()};
    if (shared->error)
        std::rethrow_exception(shared->error);
    // A copy: the task's return moves from what it is given, and others share this value.
    ContactRequest result = *shared->value;
    co_return result;
}

QCoro::Task<void> ContactRequestsService::runSend(
    std::string peerId, std::string text, std::shared_ptr<SharedRun<ContactRequest>> shared)
{
    try {
        ContactRequest sent = co_await sendOnce(peerId, std::move(text));
        shared->value = std::move(sent);
    } catch (...) {
        shared->error = std::current_exception();
    }
    // The entry goes on success and failure alike, and before finish, so a caller woken by finish
    // can start a fresh send at once.
    const auto found = m_sends.find(peerId);
    if (found != m_sends.end() && found->second == shared)
        m_sends.erase(found);
    shared->finish();
}

// A stored attempt takes precedence over the text given here. Say request r1 arrived but its
// answer was lost: the next call finds r1, gets it from the gateway, removes the attempt and
// returns it. If the server does not know r1, the same attempt is submitted again.
QCoro::Task<ContactRequest> ContactRequestsService::sendOnce(std::string peerId, std::string text)
{
    std::optional<RequestSendAttempt> attempt = co_await m_store->attemptForPeer(peerId);
    if (!attempt) {
        std::optional<std::string> greeting;
        try {
            greeting = SodiumRequestGreetingCrypto::normalizeGreeting(text);
        } catch (const RequestGreetingFailure &) {
            throw ContactFailure(kGreetingTooLong);
        }
        std::optional<RequestPublicKey> peerKey;
        // Without a greeting both key steps are skipped, so a peer with no published key can still
        // be sent a request.
        if (greeting) {
            co_await ensureKey();
            peerKey = co_await m_gateway->key(peerId);
            if (!peerKey)
                throw ContactFailure(kPeerHasNoKey);
        }
        // The attempt is stored last, so a failure in the steps above leaves none behind.
        RequestSendAttempt prepared = co_await m_store->prepareAttempt(greeting, peerId, peerKey);
        attempt = std::move(prepared);
    } else {
        // The earlier send may have arrived and only its answer been lost.
        std::optional<ContactRequest> known = co_await m_gateway->get(attempt->requestId);
        if (known) {
            co_await m_store->completeAttempt(attempt->requestId);
            ContactRequest opened = co_await decrypt(std::move(*known));
            co_return opened;
        }
    }
    ContactRequest submitted = co_await submit(std::move(*attempt));
    co_return submitted;
}

// The attempt is removed when the server accepts it or refuses it with a code in kDropAttempt,
// such as limitReached. Other failures, such as one without a server code, pass straight through
// and leave it stored for the next send.
QCoro::Task<ContactRequest> ContactRequestsService::submit(RequestSendAttempt attempt)
{
    std::optional<ContactRequest> sent;
    std::optional<ContactFailure> refusal;
    try {
        ContactRequest answer = co_await m_gateway->send(attempt);
        sent = std::move(answer);
    } catch (const ContactFailure &failure) {
        if (!failure.serverCode() || !kDropAttempt.contains(*failure.serverCode()))
            throw;
        // Held until after the handler, because co_await is not allowed inside a catch block and
        // the attempt must be removed before the failure goes on.
        refusal = failure;
    }
    co_await m_store->completeAttempt(attempt.requestId);
    if (refusal)
        throw *refusal;
    ContactRequest opened = co_await decrypt(std::move(*sent));
    co_return opened;
}

QCoro::Task<RequestPage<ContactRequest>> ContactRequestsService::requests(
    std::optional<std::string> cursor, bool incoming)
{
    RequestPage<ContactRequest> page = co_await m_gateway->requests(std::move(cursor), incoming);
    const auto hasGreeting = [](const ContactRequest &request) {
        return request.status == ContactRequestStatus::pending && request.greeting.has_value();
    };
    // One synchronisation serves the whole page. If it fails, the page survives: of three items
    // with one pending greeting, that one is marked unreadable and the other two go through
    // decrypt, which returns them without text.
    bool synchronized = true;
    if (std::any_of(page.items.begin(), page.items.end(), hasGreeting)) {
        try {
            co_await m_sync->synchronize();
        } catch (...) {
            synchronized = false;
        }
    }
    RequestPage<ContactRequest> result {{}, page.nextCursor};
    result.items.reserve(page.items.size());
    for (auto &request : page.items) {
        if (!synchronized && hasGreeting(request)) {
            result.items.push_back(request.decrypted(std::nullopt, true));
            continue;
        }
        ContactRequest opened = co_await decrypt(std::move(request), false);
        result.items.push_back(std::move(opened));
    }
    co_return result;
}

QCoro::Task<ContactRequest> ContactRequestsService::decrypt(
    ContactRequest request, bool synchronize)
{
    // A request that is decided or has no greeting comes back without text, yet is not marked
    // unreadable.
    if (request.status != ContactRequestStatus::pending || !request.greeting)
        co_return request.decrypted(std::nullopt);
    try {
        if (synchronize)
            co_await m_sync->synchronize();
        if (!request.senderKey || !request.recipientKey)
            throw RequestGreetingFailure("missing key");
        EncryptedRequestGreeting greeting = EncryptedRequestGreeting::fromJson(*request.greeting);
        RequestPublicKey senderKey = RequestPublicKey::fromJson(*request.senderKey);
        RequestPublicKey recipientKey = RequestPublicKey::fromJson(*request.recipientKey);
        // The ids are copied and the request is not moved from, because the fallback after the
        // catch still needs it whole.
        std::string text = co_await m_store->decrypt(std::move(greeting), request.recipientId,
            std::move(recipientKey), request.id, request.senderId, std::move(senderKey));
        co_return request.decrypted(std::move(text));
    } catch (...) { }
    co_return request.decrypted(std::nullopt, true);
}

QCoro::Task<ContactRequest> ContactRequestsService::decide(
    std::string requestId, RequestAction action)
{
    ContactRequest decided = co_await m_gateway->decide(requestId, action);
    // Once decided, nothing is left to resend under this id; a request still pending keeps its
    // attempt.
    if (decided.status != ContactRequestStatus::pending)
        co_await m_store->completeAttempt(requestId);
    ContactRequest opened = co_await decrypt(std::move(decided));
    co_return opened;
}

QCoro::Task<void> ContactRequestsService::ensureKey(bool rotate)
{
    auto shared = m_publication;
    if (!shared) {
        shared = std::make_shared<SharedRun<bool>>();
        // Set before the run starts, as in send, so that a run which ends at once finds itself
        // here and clears it.
        m_publication = shared;
        runPublication(rotate, shared);
    }
    co_await SharedRunEnded<bool> {shared.get()};
    if (shared->error)
        std::rethrow_exception(shared->error);
}

QCoro::Task<void> ContactRequestsService::runPublication(
    bool rotate, std::shared_ptr<SharedRun<bool>> shared)
{
    try {
        co_await publish(rotate);
        shared->value = true;
    } catch (...) {
        shared->error = std::current_exception();
    }
    if (m_publication == shared)
        m_publication.reset();
    shared->finish();
}

QCoro::Task<void> ContactRequestsService::publish(bool rotate)
{
    // The order matters: the sync hears of the key id after the gateway has taken the key, so a
    // failed upload never reaches published. The id is copied first because the publication is
    // moved into the call.
    RequestKeyPublication publication = co_await m_sync->prepare(rotate);
    const std::string keyId = publication.key.keyId;
    co_await m_gateway->publishKey(std::move(publication));
    co_await m_sync->published(keyId);
}

QCoro::Task<void> ContactRequestsService::revokeCurrentKey()
{
    co_await m_sync->revokeCurrent();
}

QCoro::Task<void> ContactRequestsService::reconcileAttempts()
{
    const std::vector<RequestSendAttempt> stored = co_await m_store->attempts();
    for (const auto &attempt : stored) {
        // Asked anew for each attempt, since a send can start during the waits of this loop. A
        // running send settles its own attempt, so it is left alone here.
        if (isSending(attempt.recipientId))
            continue;
        const bool known = co_await m_gateway->exists(attempt.requestId);
        if (known)
            co_await m_store->completeAttempt(attempt.requestId);
    }
}

} // namespace contact_requests
