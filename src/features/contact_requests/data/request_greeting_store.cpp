/*
 * Keeps one JSON record per account with greeting key material, revoked key ids, unfinished send
 * attempts and the slots that name the current, pending, expected and revoking keys. Operations
 * run in vault transactions that read and check the record, change a copy and write it back. New
 * attempts and keys are stored before they are returned and confirmed in a second transaction, so
 * a repeated call yields the same request or key. Publication and revocation each take a prepare
 * call and a later mark call. Import merges shared keys into the record.
 */
#include "features/contact_requests/data/request_greeting_store.h"

#include "core/id/uuid.h"
#include "features/contact_requests/domain/request_greeting_failure.h"

#include <algorithm>
#include <set>

namespace contact_requests {

using Json = RequestGreetingStore::Json;

namespace {

const char *const kDamagedStore = "Хранилище запросов повреждено.";
const char *const kLostKey = "Служебный ключ потерян. Автоматическая замена запрещена.";
const char *const kDamagedKey = "Служебный ключ повреждён.";
const char *const kConflict = "Конфликт ключей приветствий.";
const char *const kBadRevocation = "Неверный отзыв ключей приветствий.";
const char *const kBadPublication = "Неверная публикация ключей приветствий.";

const char *const kSlots[]
    = {"currentKeyId", "pendingKeyId", "expectedCurrentKeyId", "revokingKeyId"};

[[noreturn]] void fail(const char *message, bool lostKey = false)
{
    throw RequestGreetingFailure(message, lostKey);
}

// A slot's key id; none when absent or null.
std::optional<std::string> slot(const Json &record, const char *name, const char *damaged)
{
    const auto found = record.find(name);
    if (found == record.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string())
        fail(damaged);
    return found->get<std::string>();
}

// Ids that are not strings are passed over silently, so code that must refuse them checks the
// array itself, as validatedShared and importShared do.
std::set<std::string> revokedOf(const Json &record)
{
    std::set<std::string> out;
    for (const auto &id : record.at("revoked")) {
        if (id.is_string())
            out.insert(id.get<std::string>());
    }
    return out;
}

std::int64_t integerOr(const Json &record, const char *name, std::int64_t fallback)
{
    const auto found = record.find(name);
    return found != record.end() && found->is_number_integer() ? found->get<std::int64_t>()
                                                               : fallback;
}

} // namespace

RequestGreetingStore::RequestGreetingStore(std::shared_ptr<RequestVault> vault,
    std::string accountId, std::shared_ptr<SodiumRequestGreetingCrypto> crypto)
    : m_vault(std::move(vault))
    , m_accountId(std::move(accountId))
    , m_crypto(std::move(crypto))
{ }

Json RequestGreetingStore::readRecord(RequestVaultTransaction &tx) const
{
    const auto text = tx.read(recordKey());
    if (!text) {
        // Built in memory only; it reaches the vault when an operation writes.
        Json fresh;
        fresh["version"] = 1;
        fresh["accountId"] = m_accountId;
        fresh["keys"] = Json::object();
        fresh["attempts"] = Json::object();
        fresh["revoked"] = Json::array();
        return fresh;
    }
    // Parsing without exceptions gives a discarded value for broken text, which is not an object
    // and so ends in the same failure as a wrong member.
    Json record = Json::parse(*text, nullptr, false);
    const auto version = record.is_object() ? record.find("version") : record.end();
    // The integer test is needed because nlohmann treats 1.0 as equal to 1. A damaged or foreign
    // record is refused, not replaced by a fresh one, which would lose its keys.
    if (!record.is_object() || version == record.end() || !version->is_number_integer()
        || *version != 1 || record.value("accountId", Json()) != m_accountId
        || !record.value("keys", Json()).is_object()
        || !record.value("attempts", Json()).is_object()
        || !record.value("revoked", Json()).is_array())
        fail(kDamagedStore);
    return record;
}

void RequestGreetingStore::writeRecord(RequestVaultTransaction &tx, const Json &record) const
{
    const std::string text = record.dump();
    tx.write(recordKey(), text);
    // Compared byte for byte, so the vault must give back compact JSON in the written member
    // order; one that reorders members would fail here.
    if (tx.read(recordKey()) != text)
        fail("Не удалось проверить сохранение запросов.");
}

// Also called just as a check, with the result dropped. The entry must carry the id it is stored
// under and a seed that yields its public key. record may be the stored record or shared keys, as
// both have a keys object.
RequestKeyMaterial RequestGreetingStore::keyOf(const Json &record, const std::string &keyId) const
{
    const auto &keys = record.at("keys");
    const auto found = keys.find(keyId);
    if (found == keys.end())
        fail(kLostKey);
    std::optional<RequestKeyMaterial> material;
    try {
        material = RequestKeyMaterial::fromJson(*found);
    } catch (const core::FormatError &) {
        fail(kDamagedKey);
    }
    if (material->key.keyId != keyId)
        fail(kDamagedKey);
    m_crypto->validateMaterial(*material);
    return std::move(*material);
}

// The result contains the secret seeds. Send attempts and the imported generation and revision are
// left out.
Json RequestGreetingStore::sharedOf(const Json &record) const
{
    Json shared;
    shared["version"] = 1;
    shared["purpose"] = "contact-request-keys";
    shared["accountId"] = m_accountId;
    shared["keys"] = record.at("keys");
    shared["revoked"] = record.at("revoked");
    for (const char *name : kSlots) {
        if (const auto found = record.find(name); found != record.end())
            shared[name] = *found;
    }
    return shared;
}

Json RequestGreetingStore::validatedShared(const Json &shared, bool recoverRevokedPredecessor) const
{
    const char *const broken = "Общие ключи приветствий повреждены.";
    if (!shared.is_object() || shared.value("version", Json()) != 1
        || shared.value("purpose", Json()) != "contact-request-keys"
        || shared.value("accountId", Json()) != m_accountId
        || !shared.value("keys", Json()).is_object() || !shared.value("revoked", Json()).is_array())
        fail(broken);
    Json copy = shared;
    for (const auto &[id, entry] : copy.at("keys").items())
        keyOf(copy, id);
    std::set<std::string> revoked;
    // A revoked key keeps its material under keys; an id without it is refused.
    for (const auto &id : copy.at("revoked")) {
        if (!id.is_string() || !copy.at("keys").contains(id.get<std::string>()))
            fail(kBadRevocation);
        revoked.insert(id.get<std::string>());
    }
    const auto current = slot(copy, "currentKeyId", kBadPublication);
    const auto pending = slot(copy, "pendingKeyId", kBadPublication);
    auto expected = slot(copy, "expectedCurrentKeyId", kBadPublication);
    const auto revoking = slot(copy, "revokingKeyId", kBadPublication);
    // Case: no key is current, K1 is revoked, and K2 is pending with K1 as expected. Dropping the
    // expected id turns K2 into a first publication that passes the checks below; without the flag
    // the same input fails because K1 is revoked.
    if (recoverRevokedPredecessor && !current && pending && !revoked.count(*pending) && expected
        && revoked.count(*expected)) {
        copy.erase("expectedCurrentKeyId");
        expected.reset();
    }
    for (const auto &id : {current, pending, expected, revoking}) {
        if (id && (!copy.at("keys").contains(*id) || revoked.count(*id)))
            fail(kBadPublication);
    }
    // Without a pending key there must be no expected one; with one, expected must equal current,
    // or both be none. Current K1, pending K2, expected K1 passes, and so does pending K2 alone;
    // pending K1 beside current K1 fails.
    if (!pending ? expected.has_value() : (pending == current || expected != current))
        fail(kBadPublication);
    return copy;
}

// One attempt is kept per recipient until completeAttempt removes it. A second call returns the
// first attempt and ignores the new text and key, so a retry carries the same request id and
// ciphertext.
QCoro::Task<RequestSendAttempt> RequestGreetingStore::prepareAttempt(
    std::optional<std::string> text, std::string recipientId,
    std::optional<RequestPublicKey> recipientKey)
{
    if (recipientId == m_accountId)
        fail("Нельзя отправить запрос самому себе.");
    std::optional<RequestSendAttempt> attempt;
    co_await m_vault->transaction([&](RequestVaultTransaction &tx) {
        Json record = readRecord(tx);
        auto &stored = record["attempts"];
        if (const auto found = stored.find(recipientId); found != stored.end()) {
            attempt = RequestSendAttempt::fromJson(*found);
            return; // a stored attempt is sent again unchanged
        }
        const auto normalized = SodiumRequestGreetingCrypto::normalizeGreeting(text);
        RequestSendAttempt fresh {core::Uuid::generate().toString(), m_accountId, recipientId, {}};
        // Text that is empty after trimming needs no keys; the request is then stored without a
        // greeting.
        if (normalized) {
            const auto current = slot(record, "currentKeyId", kDamagedStore);
            if (!current || !recipientKey)
                fail("Для приветствия нужны опубликованные служебные ключи обоих пользователей.");
            if (slot(record, "pendingKeyId", kDamagedStore))
                fail("Сначала завершите публикацию служебного ключа.");
            // The request id is part of the sealed plaintext, so it is generated before sealing
            // and stored together with the ciphertext.
            fresh.greeting = m_crypto->encrypt(*normalized, recipientId, *recipientKey,
                fresh.requestId, m_accountId, keyOf(record, *current));
        }
        stored[recipientId] = fresh.toJson();
        writeRecord(tx, record);
        attempt = std::move(fresh);
    });
    // A separate transaction confirms that the attempt was kept before the caller gets it to send.
    co_await m_vault->transaction([&](RequestVaultTransaction &tx) {
        const Json record = readRecord(tx);
        const auto found = record.at("attempts").find(recipientId);
        if (found == record.at("attempts").end() || found->dump() != attempt->toJson().dump())
            fail("Не удалось сохранить попытку отправки.");
    });
    co_return std::move(*attempt);
}

QCoro::Task<std::optional<RequestSendAttempt>> RequestGreetingStore::attemptForPeer(
    std::string recipientId)
{
    std::optional<RequestSendAttempt> attempt;
    co_await m_vault->transaction([&](RequestVaultTransaction &tx) {
        const Json record = readRecord(tx);
        // Reading creates nothing: for a new account the fresh record is dropped and the answer is
        // none.
        if (const auto found = record.at("attempts").find(recipientId);
            found != record.at("attempts").end())
            attempt = RequestSendAttempt::fromJson(*found);
    });
    co_return attempt;
}

QCoro::Task<std::vector<RequestSendAttempt>> RequestGreetingStore::attempts()
{
    std::vector<RequestSendAttempt> out;
    co_await m_vault->transaction([&](RequestVaultTransaction &tx) {
        const Json record = readRecord(tx);
        for (const auto &[recipient, entry] : record.at("attempts").items())
            out.push_back(RequestSendAttempt::fromJson(entry));
    });
    co_return out;
}

QCoro::Task<void> RequestGreetingStore::completeAttempt(std::string requestId)
{
    co_await m_vault->transaction([&](RequestVaultTransaction &tx) {
        Json record = readRecord(tx);
        Json kept = Json::object();
        // Attempts are keyed by recipient, so one is found by request id only by going through
        // them. An unknown id leaves them as they were, so the call may be repeated.
        for (const auto &[recipient, entry] : record.at("attempts").items()) {
            if (!(entry.is_object() && entry.value("requestId", Json()) == requestId))
                kept[recipient] = entry;
        }
        record["attempts"] = std::move(kept);
        writeRecord(tx, record);
    });
}

QCoro::Task<std::string> RequestGreetingStore::decrypt(EncryptedRequestGreeting greeting,
    std::string recipientId, RequestPublicKey recipientKey, std::string requestId,
    std::string senderId, RequestPublicKey senderKey)
{
    std::string text;
    co_await m_vault->transaction([&](RequestVaultTransaction &tx) {
        const Json record = readRecord(tx);
        // The greeting names both key ids: its sender reopens it with the sender key, and any
        // other account is treated as the recipient.
        const std::string &ownKeyId
            = m_accountId == senderId ? greeting.senderKeyId : greeting.recipientKeyId;
        // A revoked key's material is still in the record, so the refusal has to be explicit.
        if (revokedOf(record).count(ownKeyId))
            fail("Служебный ключ этого приветствия отозван.");
        text = m_crypto->decrypt(greeting, m_accountId, keyOf(record, ownKeyId), recipientId,
            recipientKey, requestId, senderId, senderKey);
    });
    co_return text;
}

// A pending key is handed out again whatever rotate says. Without a current key, or with rotate, a
// new one is made. Otherwise the current key is offered again with itself as expected, such as K1
// with expected K1.
QCoro::Task<RequestKeyPublication> RequestGreetingStore::prepareKeyPublication(bool rotate)
{
    std::optional<RequestKeyPublication> publication;
    co_await m_vault->transaction([&](RequestVaultTransaction &tx) {
        Json record = readRecord(tx);
        const auto current = slot(record, "currentKeyId", kDamagedStore);
        if (const auto pending = slot(record, "pendingKeyId", kDamagedStore)) {
            // An interrupted publication is repeated unchanged.
            publication = RequestKeyPublication {
                keyOf(record, *pending).key, slot(record, "expectedCurrentKeyId", kDamagedStore)};
        } else if (!current || rotate) {
            const RequestKeyMaterial made = m_crypto->generateKey();
            // Stored before it is returned, so after a lost answer the next call repeats this key
            // instead of making another. Rotating from K1 to K2 gives pending K2 and expected K1;
            // a first key stores null as expected.
            record["keys"][made.key.keyId] = made.toJson();
            record["pendingKeyId"] = made.key.keyId;
            record["expectedCurrentKeyId"] = current ? Json(*current) : Json();
            writeRecord(tx, record);
            publication = RequestKeyPublication {made.key, current};
        } else {
            publication = RequestKeyPublication {keyOf(record, *current).key, current};
        }
    });
    co_await m_vault->transaction([&](RequestVaultTransaction &tx) {
        // A missing or damaged key throws and is caught, so it ends in the same message as a
        // public key that differs.
        try {
            if (keyOf(readRecord(tx), publication->key.keyId).key.publicKey
                == publication->key.publicKey)
                return;
        } catch (const RequestGreetingFailure &) { }
        fail("Не удалось сохранить служебный ключ.");
    });
    co_return std::move(*publication);
}

QCoro::Task<void> RequestGreetingStore::markKeyPublished(std::string keyId)
{
    co_await m_vault->transaction([&](RequestVaultTransaction &tx) {
        Json record = readRecord(tx);
        keyOf(record, keyId);
        if (revokedOf(record).count(keyId))
            fail("Служебный ключ отозван.");
        // Makes a repeated call harmless: the key is already current and nothing is written.
        if (slot(record, "currentKeyId", kDamagedStore) == keyId)
            return;
        if (slot(record, "pendingKeyId", kDamagedStore) != keyId)
            fail("Неизвестная попытка публикации ключа.");
        // The replaced key stays under keys, so greetings sealed with it can still be opened.
        // expectedCurrentKeyId goes together with pendingKeyId, since validatedShared refuses it
        // alone.
        record["currentKeyId"] = keyId;
        record.erase("pendingKeyId");
        record.erase("expectedCurrentKeyId");
        writeRecord(tx, record);
    });
}

QCoro::Task<void> RequestGreetingStore::prepareKeyRevocation()
{
    co_await m_vault->transaction([&](RequestVaultTransaction &tx) {
        Json record = readRecord(tx);
        // An unfinished revocation goes on with the same key, even if currentKeyId has changed
        // since. The key stays current until markKeyRevoked.
        auto id = slot(record, "revokingKeyId", kDamagedStore);
        if (!id)
            id = slot(record, "currentKeyId", kDamagedStore);
        if (!id)
            return;
        keyOf(record, *id);
        record["revokingKeyId"] = *id;
        writeRecord(tx, record);
    });
}

QCoro::Task<void> RequestGreetingStore::markKeyRevoked(std::string keyId)
{
    co_await m_vault->transaction([&](RequestVaultTransaction &tx) {
        Json record = readRecord(tx);
        keyOf(record, keyId);
        if (!revokedOf(record).count(keyId))
            record["revoked"].push_back(keyId);
        // With current K1, pending K2 and expected K1, revoking K1 leaves K2 pending alone, which
        // validatedShared accepts as a first publication.
        for (const char *name : {"revokingKeyId", "currentKeyId", "expectedCurrentKeyId"}) {
            if (slot(record, name, kDamagedStore) == keyId)
                record.erase(name);
        }
        // The expected id goes too, whatever it names, because it may not stand without a pending
        // key.
        if (slot(record, "pendingKeyId", kDamagedStore) == keyId) {
            record.erase("pendingKeyId");
            record.erase("expectedCurrentKeyId");
        }
        writeRecord(tx, record);
    });
}

QCoro::Task<Json> RequestGreetingStore::sharedKeys()
{
    Json shared;
    co_await m_vault->transaction(
        [&](RequestVaultTransaction &tx) { shared = sharedOf(readRecord(tx)); });
    co_return shared;
}

// Keys and revoked ids are united, the slots come from the incoming side, and local attempts are
// untouched. The checks throw before writeRecord, so a refused import writes nothing.
QCoro::Task<void> RequestGreetingStore::importShared(
    Json shared, std::int64_t generation, std::int64_t revision)
{
    co_await m_vault->transaction([&](RequestVaultTransaction &tx) {
        const Json incoming = validatedShared(shared, true);
        Json record = readRecord(tx);
        // Revisions are compared only within one generation. With generation 3 and revision 7
        // stored, 3 and 6 is refused, 3 and 7 may be imported again, and 4 is accepted with any
        // revision.
        if (integerOr(record, "sharedGeneration", -1) == generation
            && revision < integerOr(record, "sharedRevision", 0))
            fail("Сервер вернул старые ключи приветствий.");
        for (const auto &[id, entry] : incoming.at("keys").items()) {
            const RequestKeyMaterial theirs = keyOf(incoming, id);
            if (record.at("keys").contains(id)) {
                const RequestKeyMaterial ours = keyOf(record, id);
                // One id must mean one key; taking over a different seed would make greetings
                // sealed to the local key unreadable.
                if (!(ours.seed == theirs.seed) || ours.key.publicKey != theirs.key.publicKey)
                    fail(kConflict);
            }
            record["keys"][id] = theirs.toJson();
        }
        std::set<std::string> revoked = revokedOf(record);
        for (const auto &id : record.at("revoked")) {
            if (!id.is_string())
                fail(kBadRevocation);
        }
        const auto theirsRevoked = revokedOf(incoming);
        // The union takes no id out, so a key revoked on either side stays revoked.
        revoked.insert(theirsRevoked.begin(), theirsRevoked.end());
        Json merged = Json::array();
        for (const auto &id : revoked) { // std::set orders by code units
            if (!record.at("keys").contains(id))
                fail(kBadRevocation);
            merged.push_back(id);
        }
        record["revoked"] = std::move(merged);
        for (const char *name : kSlots) {
            // The local slot goes even if the incoming side has none. A revoked id is not taken
            // over: if K1 is revoked here but current there, no key is current after the merge.
            record.erase(name);
            const auto value = slot(incoming, name, kBadPublication);
            if (value && !revoked.count(*value))
                record[name] = *value;
        }
        // Skipping a revoked pending key can leave its expected id behind.
        if (!record.contains("pendingKeyId"))
            record.erase("expectedCurrentKeyId");
        // Checks the merged result without the recovery step; the returned copy is not needed.
        validatedShared(sharedOf(record));
        record["sharedGeneration"] = generation;
        record["sharedRevision"] = revision;
        writeRecord(tx, record);
    });
}

QCoro::Task<void> RequestGreetingStore::checkMissingShared(
    std::int64_t generation, std::optional<RequestPublicKey> published)
{
    co_await m_vault->transaction([&](RequestVaultTransaction &tx) {
        const Json record = readRecord(tx);
        // A match means that shared keys of this generation were imported before, so finding none
        // now is a failure, not a first use.
        if (integerOr(record, "sharedGeneration", -1) == generation)
            fail("Ключи приветствий недоступны. Откройте обновлённое исходное устройство.");
        if (!published)
            return;
        // Tested before keyOf, which would fail with the same text but without the lostKey mark.
        if (!record.at("keys").contains(published->keyId))
            fail(kLostKey, /*lostKey=*/true);
        if (keyOf(record, published->keyId).key.publicKey != published->publicKey)
            fail(kConflict);
    });
}

} // namespace contact_requests
