/*
 * Keeps the account's emergency receiver state, an encrypted copy in the account store, and uses
 * it to stock pre-keys, open incoming alerts and delete them. The three public operations go
 * through run, one at a time under the PIN barrier, and then work in passes. A pass loads and
 * verifies the copy, edits the decrypted JSON state and commits it as the next version. If the
 * store has moved on meanwhile, the pass is thrown away and repeated from a fresh load, up to
 * kMaxPasses. The server is told about saved or deleted alerts only after the state recording them
 * is committed.
 */
#include "features/emergency/application/emergency_receiver_pool.h"

#include "core/session/pin_operation_barrier.h"
#include "features/emergency/application/emergency_engine_steps.h"
#include "features/emergency/crypto/emergency_account_snapshot.h"
#include "features/emergency/crypto/emergency_alert_opener.h"
#include "features/emergency/crypto/emergency_signal_store.h"
#include "features/emergency/data/emergency_account_store_gateway.h"
#include "features/emergency/data/emergency_inbox_gateway.h"
#include "features/emergency/data/emergency_keys_gateway.h"
#include "features/emergency/data/emergency_pre_keys_gateway.h"
#include "features/emergency/data/emergency_private_store.h"
#include "features/emergency/data/emergency_trust_store.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_id.h"
#include "features/emergency/domain/emergency_json.h"
#include "features/emergency/domain/emergency_own_keys.h"
#include "features/emergency/domain/emergency_own_material.h"
#include "features/emergency/domain/emergency_receiver_state.h"
#include "features/emergency/domain/emergency_shared_keys.h"
#include "features/emergency/trust/emergency_key_trust.h"
#include "features/emergency/trust/emergency_recipient_rotation_proof.h"
#include "features/history/crypto/history_key.h"
#include "features/pin/application/pin_session.h"

#include <QCryptographicHash>
#include <algorithm>
#include <sodium.h>

// Every call is made before it is awaited: g++ 12 destroys the temporaries of an awaited
// expression twice when the call throws, and these calls throw on every refusal.

namespace emergency {
namespace {

using Json = nlohmann::json;
using Declarations = EmergencyRecipientRotationProof::Declarations;

[[noreturn]] void refuse(const char *detail)
{
    throw EmergencyFormatError(kUnconfirmedReceiver, detail);
}

// The receiver state as one pass works on it: its key pairs and pre-keys are wiped when the
// last holder lets go.
std::shared_ptr<Json> wipedState(Json state)
{
    // Passes share this one object by pointer, because the deleter wipes only this instance; a
    // plain Json copy would leave its key strings behind in freed memory.
    return std::shared_ptr<Json>(new Json(std::move(state)), [](Json *held) {
        wipeStrings(*held);
        delete held;
    });
}

// Decides whether a pass is repeated. Only a version conflict reported by the account store
// counts; the loops rethrow other failures at once.
bool conflict(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const EmergencyAccountStoreFailure &f) {
        return f.versionConflict();
    } catch (...) {
        return false;
    }
}

// The result leaves through a shared pointer because the callback given to withMaterial returns a
// task without a value.
QCoro::Task<void> proveChain(std::shared_ptr<VerifiedEmergencyAccountSnapshot> snapshot,
    EmergencyPrivateStore::MaterialPtr material, std::shared_ptr<Declarations> out)
{
    auto step = EmergencyRecipientRotationProof::verify(*snapshot, *material);
    *out = co_await std::move(step);
}

std::string sha256Hex(const std::string &base64)
{
    // The digest covers the decoded bytes, not the base64 text.
    const auto bytes = QByteArray::fromBase64(QByteArray::fromStdString(base64));
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

// The record of an opened alert, as every device of the account reads it.
Json recordOf(const EmergencyInboxItem &item, const EmergencyAlertProof &proof,
    const std::string &instruction)
{
    // acceptedAt comes from the inbox item, receivedAt from this device's clock. Optional members
    // that are absent become empty strings, so the record has the same shape in either case.
    return {{"sender", item.senderId}, {"senderDevice", item.senderDeviceId},
        {"attempt", proof.attempt}, {"acceptedAt", item.acceptedAt.toIso8601()},
        {"receivedAt", core::UtcTime::now().toIso8601()}, {"revision", item.settingsRevision},
        {"keyVersion", item.keyVersion}, {"instruction", instruction},
        {"proof",
            {{"manifestDigest", sha256Hex(item.manifest.value_or(""))},
                {"signature", item.signature.value_or("")}, {"serial", item.signerSerial},
                {"rootVersion", item.signerRootVersion},
                {"publicKey", item.signerPublicKey.value_or("")},
                {"certificate", item.signerCertificate.value_or("")},
                {"rootSignature", item.signerRootSignature.value_or("")}}}};
}

bool inboxFailure(const std::exception_ptr &failure)
{
    return steps::isA<EmergencyInboxFailure>(failure);
}

} // namespace

// Account id and barrier generation are captured once and compared again in current. A pool
// therefore serves one account in one generation: if the barrier moves from generation 4 to 5, the
// pool's checks refuse from then on. The id is read through m_session because the parameter has
// already been moved from.
EmergencyReceiverPool::EmergencyReceiverPool(std::shared_ptr<core::KeyValueStore> keychain,
    core::session::PinOperationBarrier &barrier, std::shared_ptr<pin::PinSession> session,
    std::shared_ptr<history::HistoryKey> historyKey, std::shared_ptr<EmergencyKeysGateway> keys,
    std::shared_ptr<EmergencyAccountStoreGateway> accountStore,
    std::shared_ptr<EmergencyPreKeysGateway> preKeys, Current current)
    : m_keychain(std::move(keychain))
    , m_barrier(barrier)
    , m_session(std::move(session))
    , m_historyKey(std::move(historyKey))
    , m_keys(std::move(keys))
    , m_accountStore(std::move(accountStore))
    , m_preKeys(std::move(preKeys))
    , m_current(std::move(current))
    , m_accountId(m_session->accountId())
    , m_generation(barrier.generation(m_accountId))
{
    // The callback captures a bare this, so the registration must not outlast the pool; the
    // destructor calls close, which runs m_release.
    m_release = m_barrier.own(m_accountId, [this]() -> QCoro::Task<void> {
        close();
        co_return;
    });
}

EmergencyReceiverPool::~EmergencyReceiverPool()
{
    close();
}

void EmergencyReceiverPool::close()
{
    // Set first, so that a suspended step finds the pool closed at its next check. The exchanges
    // below empty the set and the release function before using them, which makes a repeated or
    // nested close harmless.
    m_closed = true;
    for (const auto &snapshot : std::exchange(m_opened, {}))
        snapshot->dispose();
    if (auto release = std::exchange(m_release, nullptr))
        release();
}

bool EmergencyReceiverPool::current() const
{
    // True only while the session, its identity and the history key name the same account and the
    // barrier generation is unchanged. A session that throws when asked counts as not current.
    try {
        const auto &identity = m_session->identity();
        return !m_closed && (!m_current || m_current()) && m_session->valid() && identity
            && identity->accountId == m_historyKey->accountId()
            && m_session->accountId() == m_historyKey->accountId()
            && m_barrier.generation(m_accountId) == m_generation;
    } catch (...) {
        return false;
    }
}

void EmergencyReceiverPool::check()
{
    // Called again after most awaits: the session may be locked or the pool closed while a
    // coroutine is suspended, and the work must not go on with the old account's keys.
    if (!current() || !steps::historyKeyLive(*m_historyKey))
        refuse("not current");
}

EmergencyReceiverPool::Current EmergencyReceiverPool::storeCurrent() const
{
    // Held weakly, so that a store keeping this predicate does not keep the pool alive. Once the
    // pool is gone the answer is false.
    const std::weak_ptr<const EmergencyReceiverPool> weak = weak_from_this();
    return [weak] {
        const auto self = weak.lock();
        return self && self->current();
    };
}

void EmergencyReceiverPool::discard(
    const std::shared_ptr<VerifiedEmergencyAccountSnapshot> &snapshot)
{
    // load calls this with nullptr when it fails before a snapshot was opened.
    if (!snapshot)
        return;
    // Taken out of the set before disposal, so that close does not dispose the same snapshot
    // again.
    m_opened.erase(snapshot);
    snapshot->dispose();
}

QCoro::Task<void> EmergencyReceiverPool::run(std::function<QCoro::Task<void>()> operation)
{
    check();
    // No await lies between this test and setting the flag, so two callers on one thread cannot
    // both get through.
    if (m_running)
        throw EmergencyFormatError("Подготовка получателя уже выполняется.");
    const auto self = shared_from_this();
    m_running = true;
    std::exception_ptr failure;
    try {
        // Cancelling closes the whole pool, not just the running operation; a closed pool accepts
        // no further work.
        const core::session::PinOperationBarrier::Cancel cancel = [this] { close(); };
        auto step = m_barrier.run(m_accountId, operation, cancel);
        co_await std::move(step);
    } catch (...) {
        // The failure is kept and rethrown below so that m_running is cleared on both paths;
        // otherwise one failed operation would block the later ones.
        failure = std::current_exception();
    }
    m_running = false;
    if (failure)
        std::rethrow_exception(failure);
}

// Turns the stored copy into a verified snapshot and brings this device level with the account: it
// proves the chain of recipient keys, checks the published declaration, catches up with a newer
// key version and imports the account's trust records. On success the caller owns the snapshot and
// must pass it to discard.
QCoro::Task<EmergencyReceiverPool::Loaded> EmergencyReceiverPool::load()
{
    const auto self = shared_from_this();
    check();
    auto step1 = m_accountStore->get();
    const auto copy = co_await std::move(step1);
    check();
    // A copy sealed under another generation of the history key is refused before any attempt to
    // open it.
    if (!copy || copy->keyGeneration != m_historyKey->generation())
        refuse("no copy of this generation");
    const auto stores = storeCurrent();
    auto step2 = EmergencyPrivateStore::open(m_keychain, m_barrier, m_session, stores);
    const auto privateStore = co_await std::move(step2);
    std::shared_ptr<VerifiedEmergencyAccountSnapshot> snapshot;
    std::exception_ptr failure;
    try {
        check();
        auto step3 = privateStore->publicKeys();
        const auto keys = co_await std::move(step3);
        check();
        const auto own = keys.first;
        // The root key comes from this device's private store, so the downloaded copy is opened
        // against a root that the copy itself did not supply.
        const auto root = own.rootPublicKey;
        if (!m_snapshots)
            m_snapshots = co_await EmergencyAccountSnapshot::create();
        // Both are awaited here because instance() is used further down.
        co_await EmergencyOwnKeys::create();
        co_await EmergencyKeyTrust::create();
        check();
        snapshot = std::shared_ptr<VerifiedEmergencyAccountSnapshot>(m_snapshots->open(
            copy->ciphertext, stores, *m_historyKey, root, m_session, copy->version));
        // Registered at once, so that a close during one of the following awaits still disposes
        // the snapshot.
        m_opened.insert(snapshot);
        check();

        // The continuous chain of recipient key versions from this device's to the active one.
        const auto proofs = std::make_shared<Declarations>();
        const std::function<QCoro::Task<void>(EmergencyPrivateStore::MaterialPtr)> prove
            = [snapshot, proofs](EmergencyPrivateStore::MaterialPtr material) {
                  return proveChain(snapshot, std::move(material), proofs);
              };
        auto step4 = privateStore->withMaterial(prove);
        co_await std::move(step4);
        check();
        const auto shared = snapshot->sharedKeys();
        // The declaration this device would publish under the shared keys. The generated material
        // is needed only to derive it and is disposed as soon as the declaration is copied out.
        EmergencyIdentityDeclaration candidate;
        {
            const auto material = EmergencyOwnKeys::instance()->generateForShared(
                *shared, m_session->identity()->deviceId);
            candidate = material->declaration();
            material->dispose();
        }
        const auto active = shared->activeVersion();
        const auto version = own.recipientKeyVersion;
        // A device any number of versions behind catches up along the proven chain.
        if (active < version || (active == version && candidate.identityKey != own.identityKey))
            refuse("versions");

        const auto accountId = m_accountId;
        auto step5 = m_keys->identity(accountId);
        const auto published = co_await std::move(step5);
        check();
        // The published version must lie between this device's and the active one: with 3 and 5,
        // the values 3, 4 and 5 pass. The root key must match the local one as well.
        if (!published || published->rootPublicKey != root
            || published->recipientKeyVersion < version || published->recipientKeyVersion > active)
            refuse("published declaration");
        // Being in range is not enough: the published version must also have a declaration in the
        // proven chain, which the published identity is then checked against.
        const auto proof = (*proofs)->find(published->recipientKeyVersion);
        if (proof == (*proofs)->end())
            refuse("no proof for the published version");
        try {
            const auto trust = EmergencyKeyTrust::instance();
            const auto pinned = trust->acceptAuthenticatedDeclaration(proof->second, m_accountId);
            trust->verifyDiscoveredIdentity(*published, *pinned);
        } catch (const EmergencyFormatError &) {
            refuse("published declaration unproven");
        }
        // Publishing comes before local adoption. Take own version 3, active 5 and published 4:
        // the candidate is published with 4 as the expected version, then adopted. If adoption
        // fails, the next load finds 5 already published, requires it to carry the candidate's key
        // and goes straight on to adopt.
        if (active > version) {
            if (published->recipientKeyVersion != active) {
                const auto expectedVersion = published->recipientKeyVersion;
                const auto rootVersion = own.rootVersion;
                auto step6 = m_keys->publishIdentity(candidate, expectedVersion, rootVersion);
                co_await std::move(step6);
                check();
            } else if (published->identityKey != candidate.identityKey) {
                refuse("published rotation");
            }
            auto step7 = privateStore->adoptVerifiedRecipientRotation(*snapshot);
            co_await std::move(step7);
            // Own and active versions are equal here, and the range check above then forces the
            // published version to the same number, so only the identity key is left to compare.
            check();
        } else if (published->identityKey != own.identityKey) {
            refuse("published identity");
        }

        auto step8 = EmergencyTrustStore::open(m_keychain, m_barrier, m_session, stores);
        const auto trustStore = co_await std::move(step8);
        const auto trustFailure = std::make_shared<std::exception_ptr>();
        {
            const auto source = EmergencyAccountTrustSource::of(snapshot);
            const auto generation = m_historyKey->generation();
            auto step9 = trustStore->importAccountTrust(source, generation, root);
            // The failure is caught rather than thrown so that the trust store is closed before it
            // is passed on.
            co_await steps::caught(std::move(step9), trustFailure);
        }
        trustStore->close();
        if (*trustFailure)
            std::rethrow_exception(*trustFailure);
        check();
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached on success and failure alike; the private store is not needed beyond load.
    privateStore->close();
    if (failure) {
        discard(snapshot);
        std::rethrow_exception(failure);
    }
    Loaded loaded;
    loaded.copy = *copy;
    loaded.snapshot = snapshot;
    co_return loaded;
}

Json EmergencyReceiverPool::receiverState(const Loaded &loaded) const
{
    const auto bytes = loaded.snapshot->receiverState();
    return receiver_state::read(
        bytes.view(), *loaded.snapshot->sharedKeys(), m_historyKey->generation());
}

// Seals the edited state with the loaded peer trust and writes it on condition that the store is
// still at the loaded version. Loaded at 7, the copy goes out as 8 with 7 expected; if another
// device wrote 8 first, the resulting conflict makes the caller load again and redo its edit on
// the newer state.
QCoro::Task<void> EmergencyReceiverPool::commit(Loaded loaded, std::shared_ptr<Json> state)
{
    const auto self = shared_from_this();
    check();
    receiver_state::prune(*state);
    EmergencyAccountStoreCopy next;
    {
        auto text = receiver_state::encode(*state);
        const core::SecretBytes bytes(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
        // The encoded text contains private keys. It is overwritten as soon as SecretBytes has its
        // own copy, before sealing, which may throw.
        sodium_memzero(text.data(), text.size());
        const auto peerTrust = loaded.snapshot->peerTrust();
        next.keyGeneration = loaded.copy.keyGeneration;
        next.version = loaded.copy.version + 1;
        next.ciphertext = m_snapshots->seal(storeCurrent(), *m_historyKey, peerTrust.view(),
            bytes.view(), m_session, *loaded.snapshot->sharedKeys(), next.version);
    }
    check();
    const auto expected = loaded.copy.version;
    auto step = m_accountStore->put(next, expected);
    const auto answer = co_await std::move(step);
    check();
    // The store must answer with exactly the copy that was sent. A different answer is a refusal,
    // not a conflict, so the pass is not repeated.
    if (!(answer == next))
        refuse("put echo");
}

QCoro::Task<void> EmergencyReceiverPool::prepare()
{
    std::function<QCoro::Task<void>()> operation = [this] { return runPrepare(); };
    auto step = run(std::move(operation));
    co_await std::move(step);
}

// Repeats passes until one finds nothing left to do. A pass that changes the state ends after its
// commit and returns false, so a low stock usually takes three: generate, publish, confirm.
// Conflicts count against the same limit.
QCoro::Task<void> EmergencyReceiverPool::runPrepare()
{
    const auto self = shared_from_this();
    for (int pass = 0;; ++pass) {
        if (pass >= kMaxPasses)
            throw EmergencyAccountStoreFailure(
                "Общий receiver store изменился. Повторите подготовку.",
                EmergencyAccountStoreFailure::kVersionConflict);
        check();
        auto step1 = load();
        const auto loaded = co_await std::move(step1);
        const auto finished = std::make_shared<bool>(false);
        const auto failure = std::make_shared<std::exception_ptr>();
        {
            // Wraps the bool result in a task without a value, as caught expects. The inputs are
            // parameters, not captures, because the lambda object is a temporary and its captures
            // would be gone when the coroutine resumes.
            auto passStep = [](std::shared_ptr<EmergencyReceiverPool> pool, Loaded loaded,
                                std::shared_ptr<bool> out) -> QCoro::Task<void> {
                auto step = pool->preparePass(std::move(loaded));
                *out = co_await std::move(step);
            }(self, loaded, finished);
            co_await steps::caught(std::move(passStep), failure);
        }
        // Done before the failure is looked at, so that the snapshot is released on the retry,
        // rethrow and success paths alike.
        discard(loaded.snapshot);
        if (*failure && !conflict(*failure))
            std::rethrow_exception(*failure);
        if (!*failure && *finished)
            co_return;
    }
}

// Does at most one kind of change per pass. Keys already in the state but not yet published go
// first; only when there are none is the server's stock checked and, if low, refilled. Returns
// true when the stock is sufficient.
QCoro::Task<bool> EmergencyReceiverPool::preparePass(Loaded loaded)
{
    const auto self = shared_from_this();
    const auto state = wipedState(receiverState(loaded));
    const auto version = (*state)["activeVersion"].get<std::int64_t>();
    auto &entry = receiver_state::active(*state);
    std::vector<EmergencyPublicPreKey> unpublished;
    for (const auto &[key, bundle] : entry["signal"]["public"].items()) {
        std::int64_t id = 0;
        try {
            id = std::stoll(key);
        } catch (const std::exception &) {
            refuse("public key id");
        }
        const auto &published = entry["published"];
        // With public ids 1, 2 and 3 and a published list of 1 and 2, only 3 is collected.
        if (std::find(published.begin(), published.end(), Json(id)) == published.end()) {
            // Member by member: g++ 12 destroys a braced temporary inside a coroutine twice.
            EmergencyPublicPreKey unsent;
            unsent.keyId = id;
            unsent.bundle = bundle;
            unpublished.push_back(std::move(unsent));
        }
    }
    // Oldest first: the object orders its ids as texts.
    std::sort(unpublished.begin(), unpublished.end(),
        [](const auto &a, const auto &b) { return a.keyId < b.keyId; });
    // The remainder waits for the next pass, which finds those ids still missing from the
    // published list.
    if (unpublished.size() > kMaxPublish)
        unpublished.resize(kMaxPublish);
    if (!unpublished.empty()) {
        const auto storeVersion = loaded.copy.version;
        // Sent before the ids are marked as published. If sending fails, the exception leaves the
        // stored state unmarked and the keys are still due; marking first could record keys the
        // server never received.
        auto step1 = m_preKeys->publish(version, storeVersion, unpublished);
        co_await std::move(step1);
        check();
        auto &published = receiver_state::active(*state)["published"];
        for (const auto &key : unpublished)
            published.push_back(key.keyId);
        auto step2 = commit(loaded, state);
        co_await std::move(step2);
        co_return false;
    }
    const auto accountId = m_accountId;
    auto step3 = m_preKeys->readiness(accountId);
    const auto readiness = co_await std::move(step3);
    check();
    // A stock count for another key version says nothing about the keys in this state.
    if (readiness.keyVersion != version)
        refuse("readiness version");
    if (readiness.availableKeys >= kStock)
        co_return true;
    auto next = (*state)["nextKeyId"].get<std::int64_t>();
    // The store works on the signal object inside the state, so the generated keys reach commit
    // without being copied back.
    EmergencySignalStore store(receiver_state::active(*state)["signal"]);
    // Fills the gap up to kStock. If three keys are missing and nextKeyId is 41, keys 41, 42 and
    // 43 are made and nextKeyId becomes 44. The counter is committed with the keys, so a later
    // refill does not reuse their ids.
    for (auto count = kStock - readiness.availableKeys; count > 0; --count, ++next) {
        if (next < 1 || next > receiver_state::kMaxKeyId)
            refuse("key id out of range");
        store.generatePreKey(next);
    }
    (*state)["nextKeyId"] = next;
    auto step4 = commit(loaded, state);
    co_await std::move(step4);
    co_return false;
}

// Builds the list shown to the user from the records. One malformed record refuses the whole list
// instead of being left out silently.
EmergencyAlertList EmergencyReceiverPool::alerts(const Json &state)
{
    EmergencyAlertList list;
    const auto records = state.find("records");
    if (records == state.end() || !records->is_object())
        refuse("records");
    for (const auto &item : records->items()) {
        // Named, not bound: clang cannot capture a structured binding.
        const auto &id = item.key();
        const auto &record = item.value();
        const auto text = [&](const char *key) -> const std::string & {
            const auto it = record.is_object() ? record.find(key) : record.end();
            if (!record.is_object() || it == record.end() || !it->is_string())
                refuse("record member");
            return it->get_ref<const std::string &>();
        };
        EmergencyAlert alert;
        alert.id = id;
        alert.sender = text("sender");
        // The value is not shown, but the call still refuses a record that lacks it.
        text("senderDevice");
        alert.instruction = text("instruction");
        try {
            alert.acceptedAt = core::UtcTime::parse(text("acceptedAt"));
            // A record without a textual receivedAt falls back to acceptedAt. One that is present
            // but cannot be parsed is refused below.
            const auto received = record.find("receivedAt");
            alert.receivedAt = received != record.end() && received->is_string()
                ? core::UtcTime::parse(received->get_ref<const std::string &>())
                : alert.acceptedAt;
        } catch (const core::Failure &) {
            refuse("record time");
        }
        list.push_back(std::move(alert));
    }
    // Stable, so alerts with equal times keep the order in which the records were read.
    std::stable_sort(
        list.begin(), list.end(), [](const auto &a, const auto &b) { return a.time() < b.time(); });
    return list;
}

QCoro::Task<EmergencyReceiveResult> EmergencyReceiverPool::receive(
    std::shared_ptr<EmergencyInboxGateway> inbox)
{
    // The operation passed to run returns no value, so the result comes back through this shared
    // optional.
    const auto out = std::make_shared<std::optional<EmergencyReceiveResult>>();
    std::function<QCoro::Task<void>()> operation
        = [this, inbox, out] { return runReceive(inbox, out); };
    auto step = run(std::move(operation));
    co_await std::move(step);
    if (!*out)
        refuse("no result");
    auto result = std::move(**out);
    co_return result;
}

QCoro::Task<void> EmergencyReceiverPool::runReceive(std::shared_ptr<EmergencyInboxGateway> inbox,
    std::shared_ptr<std::optional<EmergencyReceiveResult>> out)
{
    const auto self = shared_from_this();
    if (!m_opener)
        m_opener = co_await EmergencyAlertOpener::create();
    // receivePass fills the result as its last step, so a pass cut short by a conflict leaves it
    // empty and the loop goes round again.
    for (int pass = 0; !*out; ++pass) {
        if (pass >= kMaxPasses)
            throw EmergencyAccountStoreFailure(
                "Общий receiver store изменился. Повторите получение.",
                EmergencyAccountStoreFailure::kVersionConflict);
        check();
        auto step1 = load();
        const auto loaded = co_await std::move(step1);
        const auto failure = std::make_shared<std::exception_ptr>();
        auto step2 = receivePass(loaded, inbox, out);
        co_await steps::caught(std::move(step2), failure);
        discard(loaded.snapshot);
        if (*failure && !conflict(*failure))
            std::rethrow_exception(*failure);
    }
}

// Walks the inbox from the stored cursor, applies each item to the state, commits if anything
// changed and only then reports to the server.
QCoro::Task<void> EmergencyReceiverPool::receivePass(Loaded loaded,
    std::shared_ptr<EmergencyInboxGateway> inbox,
    std::shared_ptr<std::optional<EmergencyReceiveResult>> out)
{
    const auto self = shared_from_this();
    const auto state = wipedState(receiverState(loaded));
    auto &s = *state;
    // States without these lists get empty ones, so that the lookups below have an array to work
    // on.
    if (!s.contains("rejected"))
        s["rejected"] = Json::array();
    if (!s.contains("deleting"))
        s["deleting"] = Json::array();
    const std::int64_t start = s.value("inboxCursor", std::int64_t(0));
    std::vector<std::string> saved;

    auto step1 = EmergencyTrustStore::open(m_keychain, m_barrier, m_session, storeCurrent());
    const auto trust = co_await std::move(step1);
    bool changed = false;
    bool blocked = false;
    // Two cursors: after follows the pages read, committed stops before the first item that could
    // not be handled. With items 11, 12 and 13 and an unpinned sender on 12, item 13 is still
    // opened and recorded, but committed stays at 11. The next receive sees 12 again and finds 13
    // among the records.
    std::int64_t committed = start;
    std::int64_t after = start;
    const auto walkFailure = std::make_shared<std::exception_ptr>();
    {
        // The raw pointers refer to locals of this frame, which stay valid because the walk is
        // awaited to its end right below.
        auto walk = [](std::shared_ptr<EmergencyReceiverPool> pool,
                        std::shared_ptr<EmergencyInboxGateway> inbox,
                        std::shared_ptr<EmergencyTrustStore> trust, std::shared_ptr<Json> state,
                        std::vector<std::string> *saved, bool *changed, bool *blocked,
                        std::int64_t *committed, std::int64_t *after) -> QCoro::Task<void> {
            auto &s = *state;
            // Reading stops after 32 pages even if more remain; the next receive goes on from the
            // committed cursor.
            for (int read = 0; read < 32; ++read) {
                const auto cursor = *after;
                auto step = inbox->list(cursor);
                const auto page = co_await std::move(step);
                pool->check();
                for (const auto &item : page.items) {
                    const auto &id = item.alertId;
                    bool handled = true;
                    if (item.deleted) {
                        // The server has already deleted the alert, so no further removal needs to
                        // be requested.
                        if (receiver_state::holds(s["deleting"], id)) {
                            receiver_state::drop(s["deleting"], id);
                            *changed = true;
                        }
                        // An alert already on record is kept even though the server has dropped
                        // it. One that was never opened gets a tombstone instead.
                        if (!s["records"].contains(id)
                            && !receiver_state::holds(s["tombstones"], id)) {
                            receiver_state::remember(s["tombstones"], id);
                            *changed = true;
                        }
                    } else if (receiver_state::holds(s["tombstones"], id)) {
                        // The account deleted this alert but the server still lists it, so its
                        // removal is queued again.
                        if (!receiver_state::holds(s["deleting"], id)) {
                            receiver_state::remember(s["deleting"], id);
                            *changed = true;
                        }
                    } else if (receiver_state::holds(s["rejected"], id)) {
                    } else if (s["records"].contains(id)) {
                        // Already opened, but the server does not know it, for example because an
                        // earlier report failed. It is reported again without being decrypted
                        // again.
                        if (!item.saved)
                            saved->push_back(id);
                    } else {
                        const auto sender = item.senderId;
                        auto look = trust->identity(sender);
                        const auto pinned = co_await std::move(look);
                        pool->check();
                        if (!pinned) {
                            // An unpinned sender is not a rejection. The alert stays unhandled and
                            // holds back the cursor, so it is tried again once the sender's
                            // identity is pinned.
                            handled = false;
                        } else {
                            try {
                                // The right side of an assignment is evaluated first, so open runs
                                // before the record's member exists. If it throws, no empty record
                                // is left behind.
                                s["records"][id] = pool->open(item, *pinned, s);
                                saved->push_back(id);
                            } catch (const EmergencyAlertRejected &) {
                                // Remembered so that later passes skip the alert and the cursor
                                // can move past it. Other exceptions are not caught here and end
                                // the walk.
                                receiver_state::remember(s["rejected"], id);
                            }
                            pool->check();
                            *changed = true;
                        }
                    }
                    if (!handled)
                        *blocked = true;
                    if (!*blocked)
                        *committed = item.sequence;
                }
                if (!*blocked)
                    *committed = page.inboxCursor;
                *after = page.inboxCursor;
                if (!page.hasMore)
                    break;
            }
        }(self, inbox, trust, state, &saved, &changed, &blocked, &committed, &after);
        co_await steps::caught(std::move(walk), walkFailure);
    }
    trust->close();
    if (*walkFailure)
        std::rethrow_exception(*walkFailure);

    // Removals the server answered with not found in an earlier call are finished, so their ids
    // leave the shared queue.
    for (const auto &gone : m_gone) {
        if (receiver_state::holds(s["deleting"], gone)) {
            receiver_state::drop(s["deleting"], gone);
            changed = true;
        }
    }
    // A check that finds nothing new writes nothing, which avoids needless versions and conflicts
    // with other devices.
    if (committed != start || changed) {
        s["inboxCursor"] = committed;
        auto step2 = commit(loaded, state);
        co_await std::move(step2);
    }
    const auto deleting = s["deleting"].get<std::vector<std::string>>();
    // Runs after the commit: had it thrown, the server would not have been told that an alert is
    // saved which the shared state does not hold.
    auto step3 = settleServer(inbox, saved, deleting);
    co_await std::move(step3);

    EmergencyReceiveResult result;
    result.alerts = alerts(s);
    result.inboxCursor = after;
    // Stays true while an item is blocked or a queued removal is not known to be finished. With a
    // and b queued and only a in m_gone, b keeps it true.
    result.more = blocked;
    for (const auto &id : s["deleting"].get<std::vector<std::string>>())
        result.more = result.more || !m_gone.contains(id);
    *out = std::move(result);
}

Json EmergencyReceiverPool::open(
    const EmergencyInboxItem &item, const PinnedEmergencyIdentity &sender, Json &state) const
{
    // The proof is verified before the state is consulted or any key is used.
    const auto proof = m_opener->verify(item, m_accountId, sender);
    // The same attempt from the same sender under a new alert id is rejected, so one attempt gives
    // at most one record.
    for (const auto &[id, record] : state["records"].items()) {
        if (record.is_object() && record.value("sender", Json()) == item.senderId
            && record.value("attempt", Json()) == proof.attempt)
            throw EmergencyAlertRejected("a second alert of one attempt");
    }
    auto &versions = state["versions"];
    // The alert names the key version it was encrypted for, which need not be the active one:
    // version 4 is looked up under the text key 4. Without a store for it, only this alert is
    // rejected.
    const auto key = std::to_string(item.keyVersion);
    if (!versions.contains(key) || !versions[key].is_object()
        || !versions[key].value("signal", Json()).is_object())
        throw EmergencyAlertRejected("no store of that key version");
    auto &signal = versions[key]["signal"];
    // A rejected alert consumes no pre-key: the store goes back as it was.
    Json before = signal;
    // The backup holds private keys too and is wiped however the function ends.
    const WipedJson wipe(before);
    try {
        EmergencySignalStore store(signal);
        // On success the changes decryption made to the store stay in the state and are committed
        // together with the record.
        const auto instruction = m_opener->decrypt(item, proof, m_accountId, store);
        return recordOf(item, proof, instruction);
    } catch (...) {
        // Applies to every exception, not just rejections; the caller sees the original one.
        signal = before;
        throw;
    }
}

// Reports saved alerts and requests removals. Inbox failures are tolerated because the work comes
// round again: an unsaved item is listed as such, and a removal stays in the deleting list. Other
// failures are passed on.
QCoro::Task<void> EmergencyReceiverPool::settleServer(std::shared_ptr<EmergencyInboxGateway> inbox,
    std::vector<std::string> saved, std::vector<std::string> deleting)
{
    const auto self = shared_from_this();
    for (const auto &id : saved) {
        const auto failure = std::make_shared<std::exception_ptr>();
        auto step = inbox->saved(id);
        co_await steps::caught(std::move(step), failure);
        if (*failure && !inboxFailure(*failure))
            std::rethrow_exception(*failure);
        check();
    }
    for (const auto &id : deleting) {
        if (m_gone.contains(id))
            continue;
        const auto failure = std::make_shared<std::exception_ptr>();
        auto step = inbox->remove(id);
        co_await steps::caught(std::move(step), failure);
        if (*failure && !inboxFailure(*failure))
            std::rethrow_exception(*failure);
        if (*failure) {
            try {
                std::rethrow_exception(*failure);
            } catch (const EmergencyInboxFailure &f) {
                // Not found means there is nothing left to remove. The id is remembered, so it is
                // not requested again and the next receive can drop it from the shared list.
                if (f.notFound())
                    m_gone.insert(id);
            }
        }
        check();
    }
}

QCoro::Task<EmergencyAlertList> EmergencyReceiverPool::remove(
    std::string alertId, std::shared_ptr<EmergencyInboxGateway> inbox)
{
    // Checked before the operation is queued, so a malformed id never reaches the state or the
    // server.
    validateEmergencyId(alertId);
    const auto out = std::make_shared<std::optional<EmergencyAlertList>>();
    std::function<QCoro::Task<void>()> operation
        = [this, alertId, inbox, out] { return runRemove(alertId, inbox, out); };
    auto step = run(std::move(operation));
    co_await std::move(step);
    if (!*out)
        refuse("no result");
    auto list = std::move(**out);
    co_return list;
}

QCoro::Task<void> EmergencyReceiverPool::runRemove(std::string alertId,
    std::shared_ptr<EmergencyInboxGateway> inbox,
    std::shared_ptr<std::optional<EmergencyAlertList>> out)
{
    const auto self = shared_from_this();
    for (int pass = 0; !*out; ++pass) {
        if (pass >= kMaxPasses)
            throw EmergencyAccountStoreFailure(
                "Общий receiver store изменился. Повторите удаление.",
                EmergencyAccountStoreFailure::kVersionConflict);
        check();
        auto step1 = load();
        const auto loaded = co_await std::move(step1);
        const auto failure = std::make_shared<std::exception_ptr>();
        // Only the state is changed inside the retry loop; the server is contacted once, after a
        // pass has succeeded.
        auto step2 = removePass(loaded, alertId, out);
        co_await steps::caught(std::move(step2), failure);
        discard(loaded.snapshot);
        if (*failure && !conflict(*failure))
            std::rethrow_exception(*failure);
    }
    const std::vector<std::string> none;
    const std::vector<std::string> deleting(1, alertId);
    // If the inbox refuses now, the alert is still gone for the account: the tombstone is
    // committed and the queued id lets a later receive repeat the removal.
    auto step3 = settleServer(inbox, none, deleting);
    co_await std::move(step3);
}

QCoro::Task<void> EmergencyReceiverPool::removePass(
    Loaded loaded, std::string alertId, std::shared_ptr<std::optional<EmergencyAlertList>> out)
{
    const auto self = shared_from_this();
    const auto state = wipedState(receiverState(loaded));
    auto &s = *state;
    // Removing an alert that has a tombstone and no record changes nothing, so only the list is
    // returned. An unknown id does get a tombstone, which keeps the alert from being opened if it
    // turns up later.
    if (s["records"].contains(alertId) || !receiver_state::holds(s["tombstones"], alertId)) {
        s["records"].erase(alertId);
        receiver_state::remember(s["tombstones"], alertId);
        if (!s.contains("deleting"))
            s["deleting"] = Json::array();
        receiver_state::remember(s["deleting"], alertId);
        auto step = commit(loaded, state);
        co_await std::move(step);
    }
    *out = alerts(s);
}

} // namespace emergency
