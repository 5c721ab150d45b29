/*
 * Keeps the trust record of one account and device as a sealed entry in key-value storage. create
 * builds a store, then initialize writes the first record or open reads the existing one. Later
 * operations run inside serial, where readRecord refreshes the cached snapshot, a copy is changed,
 * and writeRecord seals it, writes it and reads it back. m_snapshot and m_lastText describe the
 * same record and change together; the text is what a later write expects to find in storage. The
 * two functions at the end use short-lived stores.
 */
#include "features/emergency/data/emergency_trust_store.h"

#include "core/session/pin_operation_barrier.h"
#include "core/storage/key_value_store.h"
#include "features/emergency/data/emergency_record_slot.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_id.h"
#include "features/emergency/trust/emergency_key_trust.h"
#include "features/pin/application/pin_session.h"
#include "features/pin/data/pin_local_index.h"

#include <limits>

namespace emergency {
namespace {

constexpr const char *kPrefix = "zemaro.emergency.trust.v1.";
constexpr const char *kContext = "vesk/emergency-trust/1";
constexpr std::size_t kMaxText = 22369680;
constexpr std::size_t kMinSealed = 40;
// The record limit plus kMinSealed: 16777216 + 40 = 16777256. Raising kMaxRecordBytes means
// raising this too, or a record that was written could be refused on reading.
constexpr std::size_t kMaxSealed = 16777256;

// written tells the caller whether the entry may already hold the new record; writeRecord alone
// passes true.
[[noreturn]] void refuse(bool written = false)
{
    throw EmergencyTrustStoreFailure(written);
}

std::span<const std::uint8_t> bytesOf(const std::string &text)
{
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// Format errors of stored data become the store's failure.
template <class Body> auto asStoreFailure(Body &&body) -> decltype(body())
{
    // Converts these two types only, and only while body runs: an error raised later in an awaited
    // task would pass by.
    try {
        return body();
    } catch (const EmergencyFormatError &) {
        refuse();
    } catch (const core::FormatError &) {
        refuse();
    }
}

} // namespace

std::string EmergencyTrustStore::storageKey(
    const std::string &accountId, const std::string &deviceId)
{
    return EmergencyRecordSlot::entryName(kPrefix, accountId, deviceId);
}

EmergencyTrustStore::EmergencyTrustStore(Token, std::shared_ptr<core::KeyValueStore> keychain,
    core::session::PinOperationBarrier &barrier, std::shared_ptr<pin::PinSession> session,
    Current current)
    : m_session(session)
    , m_trust(EmergencyKeyTrust::instance())
{
    if (!session->identity())
        refuse();
    // Asks the session at every call instead of keeping a copy, so the slot gets an empty span
    // once the session has no key.
    const auto localKey = [session]() -> std::span<const std::uint8_t> {
        return session->localKey() ? session->localKey()->view() : std::span<const std::uint8_t>();
    };
    const auto validity = [session, current] {
        return session->valid() && session->identity()
            && session->identity()->accountId == session->accountId() && (!current || current());
    };
    m_slot = std::make_unique<EmergencyRecordSlot>(std::move(keychain), barrier,
        *session->identity(), kPrefix, kContext, localKey, validity, [] { refuse(); });
}

EmergencyTrustStore::~EmergencyTrustStore()
{
    close();
}

bool EmergencyTrustStore::closed() const
{
    return m_slot->closed();
}

void EmergencyTrustStore::close()
{
    m_lastText.reset();
    m_snapshot.reset();
    m_slot->close();
}

QCoro::Task<void> EmergencyTrustStore::serial(
    std::function<QCoro::Task<void>(const core::SecretBytes &)> body)
{
    // Bodies capture a bare this, so self must keep the store alive until the slot has finished.
    // This needs a store owned by a shared_ptr, which create provides.
    const auto self = shared_from_this();
    co_await m_slot->serial(body);
}

QCoro::Task<std::shared_ptr<EmergencyTrustStore>> EmergencyTrustStore::create(
    std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
    std::shared_ptr<pin::PinSession> session, Current current)
{
    // Taken before the wait and compared after it: if the account's generation moved meanwhile, no
    // store is built.
    const auto generation = barrier.generation(session->accountId());
    // The constructor reads EmergencyKeyTrust::instance(), so this has to finish first.
    co_await EmergencyKeyTrust::create();
    if (barrier.generation(session->accountId()) != generation)
        refuse();
    auto store = std::make_shared<EmergencyTrustStore>(
        Token {}, std::move(keychain), barrier, std::move(session), std::move(current));
    // The store owns the slot, so a strong pointer in the slot's callback could form a cycle that
    // keeps both alive.
    std::weak_ptr<EmergencyTrustStore> weak = store;
    store->m_slot->own([weak] {
        if (const auto s = weak.lock())
            s->close();
    });
    co_return store;
}

QCoro::Task<void> EmergencyTrustStore::readRecord(const core::SecretBytes &key)
{
    const auto text = co_await m_slot->read();
    // A missing entry is an error here; initialize is the way to create one.
    if (!text || text->size() > kMaxText)
        refuse();
    const auto plaintext = m_slot->open(key, *text, kMinSealed, kMaxSealed);
    if (!plaintext)
        refuse();
    // Unchanged text skips decoding, and must: its sequence equals the cached one, which the test
    // below would refuse. The text has still been opened with the key first.
    if (m_snapshot && m_lastText == *text)
        co_return;
    const auto &id = m_slot->identity();
    // Any other text needs a higher sequence than the cached one: after 7, a different record with
    // 7 or 6 is refused and 8 passes.
    auto snapshot = asStoreFailure([&] {
        return trust_record::decode(plaintext->view(), id.accountId, id.deviceId, *m_trust);
    });
    // A replayed older copy of the entry.
    if (m_snapshot && snapshot.sequence <= m_snapshot->sequence)
        refuse();
    // Both are replaced only after every check, so a refused read leaves the earlier pair in
    // place.
    m_snapshot = std::move(snapshot);
    m_lastText = *text;
}

EmergencyTrustSnapshot EmergencyTrustStore::nextSnapshot(
    EmergencyTrustPeers peers, std::optional<EmergencyAccountObservation> observation) const
{
    // The first record gets sequence 1, the lowest decode takes. At the largest value the next one
    // would overflow, so it is refused.
    const auto sequence = m_snapshot ? m_snapshot->sequence : 0;
    if (sequence == std::numeric_limits<std::int64_t>::max())
        refuse();
    EmergencyTrustSnapshot next;
    next.sequence = sequence + 1;
    next.peers = std::make_shared<const EmergencyTrustPeers>(std::move(peers));
    // No observation means keep the current one, not clear it, so accepting a peer does not forget
    // the shared store last applied.
    next.accountObservation
        = observation ? observation : (m_snapshot ? m_snapshot->accountObservation : std::nullopt);
    return next;
}

// expected is the exact text the entry must hold before the write, or nullopt when it must be
// absent. An empty permitted sets no condition.
QCoro::Task<void> EmergencyTrustStore::writeRecord(const core::SecretBytes &key,
    EmergencyTrustSnapshot next, std::optional<std::string> expected,
    std::function<bool()> permitted)
{
    const auto &id = m_slot->identity();
    std::string text;
    {
        auto record = trust_record::encode(id.accountId, id.deviceId, next);
        if (record.size() > trust_record::kMaxRecordBytes)
            refuse();
        text = m_slot->seal(key, bytesOf(record));
        std::fill(record.begin(), record.end(), '\0');
    }
    // Catches a change made by another writer since the record was read; writing over it would
    // lose that change.
    if (co_await m_slot->read() != expected)
        refuse();
    // Asked after the read, since permission may end while that is awaited.
    if (permitted && !permitted())
        refuse();
    co_await m_slot->write(text);
    // From here on the entry holds the new, complete record: whatever fails says so.
    bool stillPermitted = !permitted || permitted();
    // readRecord opens and verifies the new text as it would any other and makes it the cached
    // snapshot; the sequence passes because it is one higher. Store failures in this block are
    // thrown again with written set.
    try {
        if (co_await m_slot->read() != text)
            refuse();
        co_await readRecord(key);
    } catch (const EmergencyTrustStoreFailure &) {
        refuse(true);
    }
    // Reported only after the cache was refreshed, so the next operation starts from what is
    // stored even though this one fails.
    if (!stillPermitted)
        refuse(true);
}

QCoro::Task<void> EmergencyTrustStore::runInitialize(const core::SecretBytes &key)
{
    if (co_await m_slot->read())
        refuse();
    pin::PinLocalIndex index(m_slot->identity().accountId, m_slot->keychain());
    // Remembered before the write: if the write fails, the index names an identity without a
    // record, while the other order could leave a record the index does not know.
    co_await index.remember(m_slot->identity());
    m_slot->check();
    const auto first = nextSnapshot({}, std::nullopt);
    const std::function<bool()> always;
    co_await writeRecord(key, first, std::nullopt, always);
}

QCoro::Task<std::shared_ptr<EmergencyTrustStore>> EmergencyTrustStore::initialize(
    std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
    std::shared_ptr<pin::PinSession> session, Current current)
{
    auto store
        = co_await create(std::move(keychain), barrier, std::move(session), std::move(current));
    try {
        auto *self = store.get();
        // Named: GCC 12 destroys a closure made inside a co_await expression twice.
        const std::function<QCoro::Task<void>(const core::SecretBytes &)> body
            = [self](const core::SecretBytes &key) { return self->runInitialize(key); };
        co_await store->serial(body);
        // The wait above may have outlasted the session, so the slot is checked again before the
        // store is handed out.
        store->m_slot->check();
    } catch (...) {
        store->close();
        throw;
    }
    co_return store;
}

QCoro::Task<std::shared_ptr<EmergencyTrustStore>> EmergencyTrustStore::open(
    std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
    std::shared_ptr<pin::PinSession> session, Current current)
{
    auto store
        = co_await create(std::move(keychain), barrier, std::move(session), std::move(current));
    try {
        auto *self = store.get();
        const std::function<QCoro::Task<void>(const core::SecretBytes &)> body
            = [self](const core::SecretBytes &key) -> QCoro::Task<void> {
            // The inner coroutine takes the store pointer and the key reference as parameters,
            // which live in its own frame; captures would live in the closure and could be gone
            // when it resumes.
            return [](EmergencyTrustStore *s, const core::SecretBytes &k) -> QCoro::Task<void> {
                co_await s->readRecord(k);
            }(self, key);
        };
        co_await store->serial(body);
        store->m_slot->check();
    } catch (...) {
        store->close();
        throw;
    }
    co_return store;
}

QCoro::Task<void> EmergencyTrustStore::runIdentity(
    const core::SecretBytes &key, std::string peerId, std::shared_ptr<PinnedIdentityPtr> out)
{
    validateEmergencyId(peerId);
    co_await readRecord(key);
    const auto snapshot = *m_snapshot;
    // A peer that is not pinned leaves out null, which is an answer and not a failure.
    if (const auto it = snapshot.peers->find(peerId); it != snapshot.peers->end())
        *out = it->second.identity;
}

QCoro::Task<PinnedIdentityPtr> EmergencyTrustStore::identity(std::string peerId)
{
    const auto out = std::make_shared<PinnedIdentityPtr>();
    const std::function<QCoro::Task<void>(const core::SecretBytes &)> body =
        [this, peerId, out](const core::SecretBytes &key) { return runIdentity(key, peerId, out); };
    co_await serial(body);
    co_return *out;
}

QCoro::Task<void> EmergencyTrustStore::runAccept(const core::SecretBytes &key,
    EmergencyIdentityDeclaration declaration, std::string peerId,
    std::shared_ptr<PinnedIdentityPtr> out)
{
    co_await readRecord(key);
    const auto snapshot = *m_snapshot;
    const auto found = snapshot.peers->find(peerId);
    const auto previous = found == snapshot.peers->end() ? nullptr : found->second.identity;
    PinnedIdentityPtr kept;
    try {
        kept = m_trust->acceptAuthenticatedDeclaration(declaration, peerId, previous);
    } catch (const EmergencyFormatError &e) {
        throw EmergencyDeclarationRejected(e.detail());
    }
    // Getting the same pointer back means there is nothing new to pin, so no write is made and the
    // sequence stays.
    if (kept == previous) {
        *out = kept;
        co_return;
    }
    // The limit applies to new peers only: with 500 pinned, an update to one of them still passes.
    if (!previous && snapshot.peers->size() >= trust_record::kMaxPeers)
        refuse();
    auto peers = *snapshot.peers;
    auto &peer = peers[peerId];
    peer.identity = kept;
    const std::function<bool()> always;
    co_await writeRecord(key, nextSnapshot(std::move(peers), std::nullopt), m_lastText, always);
    *out = m_snapshot->peers->at(peerId).identity;
}

QCoro::Task<PinnedIdentityPtr> EmergencyTrustStore::acceptAuthenticatedDeclaration(
    EmergencyIdentityDeclaration declaration, std::string peerId)
{
    const auto out = std::make_shared<PinnedIdentityPtr>();
    const std::function<QCoro::Task<void>(const core::SecretBytes &)> body
        = [this, declaration, peerId, out](
              const core::SecretBytes &key) { return runAccept(key, declaration, peerId, out); };
    co_await serial(body);
    co_return *out;
}

QCoro::Task<void> EmergencyTrustStore::verifyDiscovery(
    std::string peerId, EmergencyIdentityDeclaration declaration)
{
    // Discovery only compares with an existing pin and never creates one.
    const auto pinned = co_await identity(peerId);
    if (!pinned)
        refuse();
    m_trust->verifyDiscoveredIdentity(declaration, *pinned);
}

QCoro::Task<core::SecretBytes> EmergencyTrustStore::exportAccountTrust()
{
    const auto out = std::make_shared<std::string>();
    const std::function<QCoro::Task<void>(const core::SecretBytes &)> body
        = [this, out](const core::SecretBytes &key) -> QCoro::Task<void> {
        return [](EmergencyTrustStore *s, const core::SecretBytes &k,
                   std::shared_ptr<std::string> o) -> QCoro::Task<void> {
            co_await s->readRecord(k);
            *o = trust_record::encodePortable(
                s->m_slot->identity().accountId, *s->m_snapshot->peers);
        }(this, key, out);
    };
    co_await serial(body);
    if (out->size() > trust_record::kMaxRecordBytes)
        refuse();
    core::SecretBytes bytes(bytesOf(*out));
    std::fill(out->begin(), out->end(), '\0');
    co_return bytes;
}

// Merges the shared peers into a copy of the local ones and, with write set, stores the result.
// Without it the merge and its checks run the same, but the entry stays as it is.
QCoro::Task<void> EmergencyTrustStore::runApply(const core::SecretBytes &key,
    EmergencyAccountTrustSource source, std::int64_t generation, bool write)
{
    const auto &id = m_slot->identity();
    if (!source.live())
        refuse();
    auto incomingBytes = source.peerTrust();
    if (incomingBytes.size() > trust_record::kMaxRecordBytes)
        refuse();
    co_await readRecord(key);
    const auto current = *m_snapshot;
    if (!source.live())
        refuse();
    const EmergencyAccountObservation observed {
        generation, source.version, source.rootPublicKey, source.digest};
    // With generation 3 and version 5 applied last, 3/4 is refused, 3/5 needs the same digest, and
    // 3/6 or 4/1 pass; the root key must be equal in each case.
    if (const auto &o = current.accountObservation) {
        // Never back to an older shared store, nor another store of the same version.
        if (o->rootPublicKey != source.rootPublicKey || generation < o->generation
            || (generation == o->generation && source.version < o->version)
            || (generation == o->generation && source.version == o->version
                && o->digest != source.digest))
            refuse();
    }
    const auto incoming = asStoreFailure([&] {
        return trust_record::decodePortable(
            incomingBytes.view(), id.accountId, id.deviceId, *m_trust);
    });
    auto merged = *current.peers;
    asStoreFailure([&] {
        for (const auto &[peerId, in] : incoming) {
            const auto local = merged.find(peerId);
            if (local == merged.end()) {
                if (merged.size() >= trust_record::kMaxPeers)
                    refuse();
                merged.emplace(peerId, in);
                continue;
            }
            auto &l = local->second;
            const auto &ld = l.identity->declaration;
            const auto &id2 = in.identity->declaration;
            if (ld.rootVersion != id2.rootVersion || ld.rootPublicKey != id2.rootPublicKey)
                refuse();
            // The higher recipientKeyVersion wins and is checked with the other as its
            // predecessor. Local 4 against incoming 3 keeps the local one, and the call is made
            // only for the error it throws if the two do not fit. Local 3 against incoming 3 or 4
            // takes the result as the new local identity.
            if (id2.recipientKeyVersion < ld.recipientKeyVersion)
                m_trust->acceptAuthenticatedDeclaration(ld, peerId, in.identity);
            else
                l.identity = m_trust->acceptAuthenticatedDeclaration(id2, peerId, l.identity);
            // Runs after the identity is settled, because certificates are verified against it.
            // Devices known only locally are left alone.
            for (const auto &[device, certificate] : in.certificates) {
                const auto mine = l.certificates.find(device);
                // The same rule by serial: local 9 against incoming 7 stays, but must still verify
                // with 7 as its predecessor.
                if (mine != l.certificates.end()
                    && mine->second->certificate.serial > certificate->certificate.serial) {
                    m_trust->verifyDeviceCertificate(
                        mine->second->certificate, device, *l.identity, certificate);
                    continue;
                }
                if (mine == l.certificates.end()
                    && l.certificates.size() >= trust_record::kMaxCertificates)
                    refuse();
                l.certificates[device] = m_trust->verifyDeviceCertificate(certificate->certificate,
                    device, *l.identity, mine == l.certificates.end() ? nullptr : mine->second);
            }
        }
        return 0;
    });
    // Compared as canonical text, since the pointers may differ while their contents are equal.
    const bool peersChanged = trust_record::encodePortable(id.accountId, merged)
        != trust_record::encodePortable(id.accountId, *current.peers);
    // A changed observation alone is written too, since the next import is measured against it.
    // Importing the same store again writes nothing.
    if (write && (peersChanged || current.accountObservation != observed)) {
        const std::function<bool()> permitted = source.live;
        co_await writeRecord(key, nextSnapshot(std::move(merged), observed), m_lastText, permitted);
    }
    m_slot->check();
    if (!source.live())
        refuse();
}

QCoro::Task<void> EmergencyTrustStore::importAccountTrust(
    EmergencyAccountTrustSource source, std::int64_t generation, std::string rootPublicKey)
{
    // Generation and root key must match the values the caller passes separately, not just those
    // inside the source.
    if (!source.live() || source.accountId != m_session->accountId() || generation < 1
        || generation > 2147483647 || generation != source.generation
        || rootPublicKey != source.rootPublicKey)
        refuse();
    const std::function<QCoro::Task<void>(const core::SecretBytes &)> body
        = [this, source, generation](
              const core::SecretBytes &key) { return runApply(key, source, generation, true); };
    co_await serial(body);
}

QCoro::Task<void> EmergencyTrustStore::validateAccountTrust(
    EmergencyAccountTrustSource source, std::int64_t generation, std::string rootPublicKey)
{
    if (!source.live() || source.accountId != m_session->accountId() || generation < 1
        || generation > 2147483647 || generation != source.generation
        || rootPublicKey != source.rootPublicKey)
        refuse();
    const std::function<QCoro::Task<void>(const core::SecretBytes &)> body
        = [this, source, generation](
              const core::SecretBytes &key) { return runApply(key, source, generation, false); };
    co_await serial(body);
}

// With generation 3 observed, a missing store is accepted for generation 4 under the same root key
// and refused for 3. Without an observation there is nothing to contradict it.
QCoro::Task<void> EmergencyTrustStore::verifyAccountStoreMissing(
    std::int64_t generation, std::string rootPublicKey)
{
    if (generation < 1 || generation > 2147483647)
        refuse();
    const auto snapshot = std::make_shared<std::optional<EmergencyTrustSnapshot>>();
    const std::function<QCoro::Task<void>(const core::SecretBytes &)> body
        = [this, snapshot](const core::SecretBytes &key) -> QCoro::Task<void> {
        return [](EmergencyTrustStore *s, const core::SecretBytes &k,
                   std::shared_ptr<std::optional<EmergencyTrustSnapshot>> o) -> QCoro::Task<void> {
            co_await s->readRecord(k);
            *o = s->m_snapshot;
        }(this, key, snapshot);
    };
    co_await serial(body);
    // The server may lose the shared store only together with a new history-key generation.
    if (const auto &o = (*snapshot)->accountObservation;
        o && (o->generation >= generation || o->rootPublicKey != rootPublicKey))
        refuse();
}

} // namespace emergency

namespace emergency {

QCoro::Task<void> EmergencyTrustStore::verifyAccountTrustContents(
    std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
    std::shared_ptr<pin::PinSession> session, EmergencyAccountTrustSource source)
{
    const Current none;
    // session is copied here, not moved, because its account is read below. The store serves for
    // its slot checks, ids and trust rules; the stored record is not read.
    auto store = co_await create(std::move(keychain), barrier, session, none);
    try {
        auto bytes = source.peerTrust();
        store->m_slot->check();
        if (!source.live() || source.accountId != session->accountId())
            refuse();
        const auto &id = store->m_slot->identity();
        asStoreFailure([&] {
            return trust_record::decodePortable(
                bytes.view(), id.accountId, id.deviceId, *store->m_trust);
        });
        store->m_slot->check();
        if (!source.live())
            refuse();
    } catch (...) {
        store->close();
        throw;
    }
    store->close();
}

QCoro::Task<PinnedIdentityPtr> EmergencyTrustStore::candidateIdentity(
    std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
    core::session::PinEnvelopeIdentity identity, core::SecretBytes localKey, std::string peerId,
    Current current)
{
    // Copied first because identity is moved in the same call that takes the account id.
    const auto accountId = identity.accountId;
    auto session = std::make_shared<pin::PinSession>(
        accountId, std::nullopt, std::move(localKey), nullptr, std::move(identity), false);
    std::shared_ptr<EmergencyTrustStore> store;
    PinnedIdentityPtr pinned;
    std::exception_ptr failure;
    // The error is held back so that store and session are cleaned up on both paths, then thrown
    // again.
    try {
        store = co_await open(std::move(keychain), barrier, session, std::move(current));
        pinned = co_await store->identity(peerId);
    } catch (...) {
        failure = std::current_exception();
    }
    // Closed before the session is disposed, since the slot reads its key through the session. It
    // is null if open failed, and open closes its own store in that case.
    if (store)
        store->close();
    // Disposing the temporary session wipes its copy of the key.
    session->dispose();
    if (failure)
        std::rethrow_exception(failure);
    co_return pinned;
}

} // namespace emergency
