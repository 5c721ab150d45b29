/*
 * Keeps the local key store and the server's sealed record in step, one operation at a time. Each
 * public operation takes a turn with enter(), does its work through update() and gives the turn up
 * with leave(), on failure too. update() imports the server's record into the store, applies the
 * change there and writes the sealed result back as the next revision. resumeRevocation() pulls
 * the record and finishes a revocation it names under revokingKeyId; all operations but
 * published() go through it, so an interrupted revocation is picked up later.
 */
#include "features/contact_requests/application/shared_request_greeting_sync.h"

#include "features/contact_requests/application/request_key_sharing.h"
#include "features/contact_requests/application/shared_run.h"
#include "features/contact_requests/data/contact_requests_gateway.h"
#include "features/contact_requests/data/request_greeting_store.h"
#include "features/contact_requests/domain/request_greeting_failure.h"

#include <optional>

namespace contact_requests {

namespace {

// Member order does not matter when two records are compared.
bool sameRecord(const nlohmann::ordered_json &a, const nlohmann::ordered_json &b)
{
    // ordered_json compares members in their stored order, so both sides are reparsed as plain
    // json, which sorts them: {"a":1,"b":2} then equals {"b":2,"a":1}. The order inside arrays
    // still counts.
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// Bytes that a padded Base64 text stands for, without decoding it.
std::size_t decodedSize(const std::string &text)
{
    std::size_t padding = 0;
    while (padding < text.size() && padding < 2 && text[text.size() - 1 - padding] == '=')
        ++padding;
    // Eight characters ending in "==" stand for (8 - 2) * 3 / 4 = 4 bytes, rounded down.
    return (text.size() - padding) * 3 / 4;
}

// Turns a task with a result into the void task a Change returns. Both arguments live in the
// coroutine's frame, so they do not depend on the lambda that made the call.
QCoro::Task<void> keepPublication(QCoro::Task<RequestKeyPublication> task,
    std::shared_ptr<std::optional<RequestKeyPublication>> out)
{
    RequestKeyPublication publication = co_await std::move(task);
    *out = std::move(publication);
}

} // namespace

SharedRequestGreetingSync::SharedRequestGreetingSync(std::shared_ptr<RequestGreetingStore> store,
    std::string accountId, std::shared_ptr<RequestKeySharing> sharing,
    std::shared_ptr<ContactRequestsGateway> gateway)
    : m_store(std::move(store))
    , m_accountId(std::move(accountId))
    , m_sharing(std::move(sharing))
    , m_gateway(std::move(gateway))
{ }

SharedRequestGreetingSync::~SharedRequestGreetingSync() = default;

QCoro::Task<std::shared_ptr<SharedRun<bool>>> SharedRequestGreetingSync::enter()
{
    auto previous = m_last;
    auto mine = std::make_shared<SharedRun<bool>>();
    // Registered before the first suspension: of three calls A, B, C, B waits for A and C for B.
    // `previous` also keeps the run alive while the awaiter holds its raw pointer.
    m_last = mine;
    if (previous)
        co_await SharedRunEnded<bool> {previous.get()};
    co_return mine;
}

void SharedRequestGreetingSync::leave(const std::shared_ptr<SharedRun<bool>> &run)
{
    // If a later operation has queued, m_last is its run and must stay, or the next caller would
    // overtake it.
    if (m_last == run)
        m_last.reset();
    // Resumes the next operation right here, before leave() returns. A turn that never got here
    // would block all later ones.
    run->finish();
}

QCoro::Task<void> SharedRequestGreetingSync::synchronize()
{
    const auto run = co_await enter();
    std::exception_ptr failure;
    try {
        co_await resumeRevocation();
    } catch (...) {
        // Kept until the turn has been given up, then rethrown to the caller.
        failure = std::current_exception();
    }
    leave(run);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<RequestKeyPublication> SharedRequestGreetingSync::prepare(bool rotate)
{
    const auto run = co_await enter();
    std::exception_ptr failure;
    auto publication = std::make_shared<std::optional<RequestKeyPublication>>();
    try {
        co_await resumeRevocation();
        // Every try prepares again: the last one's publication counts.
        Change change = [store = m_store, rotate, publication] {
            return keepPublication(store->prepareKeyPublication(rotate), publication);
        };
        co_await update(std::move(change));
    } catch (...) {
        failure = std::current_exception();
    }
    leave(run);
    if (failure)
        std::rethrow_exception(failure);
    // Set by now: update() returns normally only after the change has run at least once.
    RequestKeyPublication result = **publication;
    co_return result;
}

QCoro::Task<void> SharedRequestGreetingSync::published(std::string keyId)
{
    const auto run = co_await enter();
    std::exception_ptr failure;
    try {
        Change change = [store = m_store, keyId] { return store->markKeyPublished(keyId); };
        co_await update(std::move(change));
    } catch (...) {
        failure = std::current_exception();
    }
    leave(run);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> SharedRequestGreetingSync::revokeCurrent()
{
    const auto run = co_await enter();
    std::exception_ptr failure;
    try {
        // This change goes through update() before the gateway is asked to revoke anything, so the
        // shared record is written first and resumeRevocation() works from it.
        Change change = [store = m_store] { return store->prepareKeyRevocation(); };
        co_await update(std::move(change));
        co_await resumeRevocation();
    } catch (...) {
        failure = std::current_exception();
    }
    leave(run);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> SharedRequestGreetingSync::resumeRevocation()
{
    // An empty change only skips the change step: update() still imports the server's record, and
    // writes if the local one differs.
    Change pull;
    co_await update(std::move(pull));
    const Json shared = co_await m_store->sharedKeys();
    const auto revoking = shared.find("revokingKeyId");
    if (revoking == shared.end() || !revoking->is_string())
        co_return;
    const std::string keyId = revoking->get<std::string>();
    // Revoked before it is marked: if this call fails, the mark is not set and a later operation
    // tries again. The same key id may therefore be sent more than once.
    co_await m_gateway->revokeKey(keyId);
    Change change = [store = m_store, keyId] { return store->markKeyRevoked(keyId); };
    co_await update(std::move(change));
}

QCoro::Task<void> SharedRequestGreetingSync::update(Change change)
{
    const std::shared_ptr<RequestKeySeal> seal = co_await m_sharing->key();
    const std::int64_t generation = seal->generation();
    // Only a conflict leads to another try; any other failure leaves the loop at once.
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const std::optional<SharedKeyState> held = co_await m_sharing->state(m_accountId);
        std::optional<Json> heldContent;
        if (held) {
            heldContent = decode(*seal, *held);
            co_await m_store->importShared(*heldContent, generation, held->revision);
        } else {
            const std::optional<RequestPublicKey> published = co_await m_gateway->key(m_accountId);
            co_await m_store->checkMissingShared(generation, published);
        }
        // Must bear repetition, since after a conflict it runs again on the newly imported record.
        if (change)
            co_await change();

        const Json local = co_await m_store->sharedKeys();
        m_store->validatedShared(local);
        // An account without a record and without keys gets no empty record.
        if (!held && local.at("keys").empty())
            co_return;
        if (heldContent && sameRecord(*heldContent, local))
            co_return;

        // A first write expects revision 0 and seals revision 1; over a held revision 7 it expects
        // 7 and seals 8.
        const std::int64_t base = held ? held->revision : 0;
        Json outgoing = local;
        outgoing["generation"] = generation;
        outgoing["revision"] = base + 1;
        std::string sealed = seal->seal(m_accountId, outgoing);
        if (decodedSize(sealed) > kMaxSealedBytes)
            throw RequestGreetingFailure("Хранилище ключей приветствий заполнено.");

        std::optional<SharedKeyState> answer;
        try {
            SharedKeyState written
                = co_await m_sharing->put(m_accountId, generation, base, std::move(sealed));
            answer = std::move(written);
        } catch (const SharedKeysConflict &) {
            // Another device wrote first: read its record and redo the change on top of it.
        }
        if (!answer)
            continue;
        const Json confirmed = decode(*seal, *answer);
        // The answer must be exactly the next revision and open to the content just sent before
        // the store takes it as confirmed.
        if (answer->revision != base + 1 || !sameRecord(confirmed, local))
            throw RequestGreetingFailure("Не удалось подтвердить запись ключей.");
        co_await m_store->importShared(confirmed, generation, base + 1);
        co_return;
    }
    throw RequestGreetingFailure("Ключи изменились на другом устройстве. Повторите действие.");
}

SharedRequestGreetingSync::Json SharedRequestGreetingSync::decode(
    RequestKeySeal &seal, const SharedKeyState &state) const
{
    if (state.peerId != m_accountId || state.generation != seal.generation() || state.revision < 1
        || state.sequence < 1)
        throw RequestGreetingFailure("Неверная общая запись ключей приветствий.");
    Json content = seal.open(m_accountId, state.sealed);
    if (!content.is_object())
        throw RequestGreetingFailure("Общие ключи приветствий повреждены.");
    const auto generation = content.find("generation");
    const auto revision = content.find("revision");
    // The numbers inside the seal must agree with those the server states beside it, so an old
    // sealed text under a newer revision is refused.
    const bool matches = generation != content.end() && revision != content.end()
        && generation->is_number_integer() && revision->is_number_integer()
        && *generation == seal.generation() && *revision == state.revision;
    if (!matches)
        throw RequestGreetingFailure("Неверная ревизия ключей приветствий.");
    // Taken out because the store's record is compared without them; update() adds them again when
    // it writes.
    content.erase("generation");
    content.erase("revision");
    return content;
}

} // namespace contact_requests
