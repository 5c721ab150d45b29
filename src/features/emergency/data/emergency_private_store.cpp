/*
 * Keeps one device's emergency keys as a sealed fixed-layout record in a keychain entry and lends
 * them out decoded for one operation at a time. The static entry points build a store through
 * create, then queue a body on the slot's serial, which supplies the key. Each body starts from
 * readRecord or a check that no entry exists, and writes go through firstWrite or replaceRecord,
 * which read the entry back before trusting it. The bodies share m_lastText, the sealed text last
 * accepted, to notice a record changed elsewhere, and m_live, the decoded materials that close
 * must dispose. The second half moves a record to the keys of a shared account store.
 */
#include "features/emergency/data/emergency_private_store.h"

#include "core/encoding/base64.h"
#include "core/session/pin_operation_barrier.h"
#include "core/storage/key_value_store.h"
#include "features/emergency/data/emergency_record_slot.h"
#include "features/emergency/domain/emergency_bytes.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_json.h"
#include "features/emergency/domain/emergency_own_keys.h"
#include "features/emergency/domain/emergency_own_material.h"
#include "features/emergency/domain/emergency_shared_keys.h"
#include "features/pin/application/pin_session.h"
#include "features/pin/data/pin_local_index.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace emergency {
namespace {

constexpr const char *kPrefix = "zemaro.emergency.private.v1.";
constexpr const char *kContext = "vesk/emergency-private/1";
constexpr std::size_t kMaxText = 1024;
constexpr std::size_t kMinSealed = 164;
// The smallest record is 123 bytes up to the key pair plus one more byte; the largest is 124 bytes
// around a pair of 256, so 380. decodeRecord relies on the minimum before it reads at fixed
// offsets.
constexpr std::size_t kMinRecord = 124;
constexpr std::size_t kMaxRecord = 380;

// Gives every refusal here the same exception without a reason, so callers cannot tell a missing
// record from a damaged or changed one.
[[noreturn]] void refuse()
{
    throw EmergencyPrivateStoreFailure();
}

// Big-endian, most significant byte first: 258 becomes six zero bytes, then 1 and 2. The cast to
// unsigned keeps the shifts well defined for negative values, and getInt64 reverses it bit for
// bit.
void putInt64(std::uint8_t *out, std::int64_t value)
{
    const auto v = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

std::int64_t getInt64(const std::uint8_t *in)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | in[i];
    return static_cast<std::int64_t>(v);
}

// Lets a plain lambda that finishes its work at once satisfy a function type that must return a
// task. Such a lambda is not a coroutine itself, so no suspended frame refers to its captures.
QCoro::Task<void> noWork()
{
    co_return;
}

// Turns the two format errors of the key code into the store's own failure; other exceptions pass
// unchanged. It covers synchronous bodies only, because an error inside a returned task would
// surface later, at the co_await.
template <class Body> auto asStoreFailure(Body &&body) -> decltype(body())
{
    try {
        return body();
    } catch (const EmergencyFormatError &) {
        refuse();
    } catch (const core::FormatError &) {
        refuse();
    }
}

} // namespace

// Uses the same prefix that the constructor hands to the slot, so the two must change together.
std::string EmergencyPrivateStore::storageKey(
    const std::string &accountId, const std::string &deviceId)
{
    return EmergencyRecordSlot::entryName(kPrefix, accountId, deviceId);
}

// Public so that make_shared can reach it, with Token marking it as create's. The close hook needs
// a weak pointer to the finished object, so create installs it after construction.
EmergencyPrivateStore::EmergencyPrivateStore(Token, std::shared_ptr<core::KeyValueStore> keychain,
    core::session::PinOperationBarrier &barrier, core::session::PinEnvelopeIdentity identity,
    std::function<std::span<const std::uint8_t>()> localKey, Current validity)
    : m_slot(std::make_unique<EmergencyRecordSlot>(std::move(keychain), barrier,
        std::move(identity), kPrefix, kContext, std::move(localKey), std::move(validity), refuse))
{ }

// The hook set in create cannot help here, since its weak pointer has already expired when the
// destructor runs; the remaining materials are disposed by this direct call.
EmergencyPrivateStore::~EmergencyPrivateStore()
{
    close();
}

void EmergencyPrivateStore::fail() const
{
    refuse();
}

bool EmergencyPrivateStore::closed() const
{
    return m_slot->closed();
}

// Disposes materials even while a caller's function still holds a pointer to them, so that
// function may find its material disposed after any suspension. Forgetting m_lastText also makes a
// later replaceRecord refuse.
void EmergencyPrivateStore::close()
{
    m_lastText.reset();
    for (const auto &material : m_live)
        material->dispose();
    m_live.clear();
    m_slot->close();
}

// Layout: format byte, an int64 that is 1, key version, serial, three 32-byte secrets at 25, 57
// and 89, the pair's length at 121, the pair at 123 and the flag last. A 64-byte pair gives 188
// bytes with the flag at 187.
core::SecretBytes EmergencyPrivateStore::encodeRecord(
    const EmergencyOwnMaterial &m, bool signerPending)
{
    const auto pair = m.recipientKeyPair().view();
    if (pair.empty() || pair.size() > 256)
        refuse();
    core::SecretBytes out(pair.size() + 124);
    auto *p = out.data();
    p[0] = 2;
    putInt64(p + 1, 1);
    putInt64(p + 9, m.recipientKeyVersion());
    putInt64(p + 17, m.serial());
    std::copy_n(m.settingsKey().data(), 32, p + 25);
    std::copy_n(m.rootSeed().data(), 32, p + 57);
    std::copy_n(m.deviceSeed().data(), 32, p + 89);
    // Two bytes are needed because the largest allowed pair, 256 bytes, does not fit in one: it is
    // stored as 1 and 0.
    p[121] = static_cast<std::uint8_t>(pair.size() >> 8);
    p[122] = static_cast<std::uint8_t>(pair.size());
    std::copy(pair.begin(), pair.end(), p + 123);
    p[123 + pair.size()] = signerPending ? 1 : 0;
    return out;
}

EmergencyPrivateStore::MaterialPtr EmergencyPrivateStore::decodeRecord(
    const core::SecretBytes &record)
{
    const auto size = record.size();
    const auto *p = record.data();
    // The size is tested first, so neither the format byte nor the fixed offsets below are read
    // from a record that is too short.
    if (size < kMinRecord || size > kMaxRecord || (p[0] != 1 && p[0] != 2))
        refuse();
    const bool v2 = p[0] == 2;
    if (getInt64(p + 1) != 1)
        refuse();
    // The stored length must account for the whole record, so trailing bytes are refused. With a
    // 64-byte pair, format 2 has 188 bytes (188 - 123 - 1 = 64) and format 1, which lacks the
    // flag, has 187. The minimum size keeps the subtraction from wrapping.
    const std::size_t n = (std::size_t(p[121]) << 8) | p[122];
    if (n != size - 123 - (v2 ? 1 : 0))
        refuse();
    if (v2 && p[size - 1] > 1)
        refuse();
    // A format 1 record carries no flag and counts as not pending. Rewriting it through
    // encodeRecord turns it into format 2.
    const bool pending = v2 && p[size - 1] == 1;
    const auto &identity = m_slot->identity();
    auto material = asStoreFailure([&] {
        return EmergencyOwnKeys::instance()->restore(identity.accountId, identity.deviceId,
            {p + 25, 32}, {p + 123, n}, {p + 57, 32}, {p + 89, 32}, getInt64(p + 9),
            getInt64(p + 17));
    });
    // Set only after restore has succeeded, so a refused record leaves the flag of the previous
    // one in place.
    m_signerPending = pending;
    return material;
}

// Does not add the material to m_live or dispose it; the caller has to do both. A missing entry is
// a failure here, so code that allows for one reads the slot directly first.
QCoro::Task<EmergencyPrivateStore::MaterialPtr> EmergencyPrivateStore::readRecord(
    const core::SecretBytes &key)
{
    const auto text = co_await m_slot->read();
    if (!text || text->size() > kMaxText)
        refuse();
    const auto plaintext = m_slot->open(key, *text, kMinSealed, kMaxText);
    if (!plaintext)
        refuse();
    // Another store object replaced the record since this one read it.
    if (m_lastText && *m_lastText != *text)
        refuse();
    auto material = decodeRecord(*plaintext);
    // Advanced only once the record has decoded. The first read of a store object accepts
    // whichever valid record it finds; later reads must see that same text or one this object
    // wrote.
    m_lastText = *text;
    co_return material;
}

// Writes an entry that must not exist yet. Sealing comes before the index and the keychain are
// touched, so an encoding or sealing failure leaves both unchanged.
QCoro::Task<void> EmergencyPrivateStore::firstWrite(
    const core::SecretBytes &key, const EmergencyOwnMaterial &material)
{
    m_slot->check();
    std::string text;
    {
        const auto record = encodeRecord(material, false);
        text = m_slot->seal(key, record.view());
    }
    // Remembered first, so that the account's local clean-up can find the entry once written.
    pin::PinLocalIndex index(m_slot->identity().accountId, m_slot->keychain());
    co_await index.remember(m_slot->identity());
    // The index call suspended, so the slot is checked again and the entry's absence is tested
    // here, right before the write, even though callers have looked already.
    m_slot->check();
    if (co_await m_slot->read())
        refuse();
    co_await m_slot->write(text);
    if (co_await m_slot->read() != text)
        refuse();
    m_lastText = text;
    // Equal text shows that the keychain kept the entry; decoding it again shows that the record
    // can be opened with this key and restored. The copy serves no other purpose and is disposed
    // at once.
    const auto back = co_await readRecord(key);
    back->dispose();
}

QCoro::Task<std::shared_ptr<EmergencyPrivateStore>> EmergencyPrivateStore::create(
    std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
    core::session::PinEnvelopeIdentity identity,
    std::function<std::span<const std::uint8_t>()> localKey, Current validity)
{
    // Taken before the first suspension. If the account's generation moves while the key library
    // is being prepared, the caller's identity and key may belong to a state that has ended, so no
    // store is built.
    const auto generation = barrier.generation(identity.accountId);
    // Must complete before any body calls EmergencyOwnKeys::instance(), which the decoding and
    // generating code uses without awaiting anything.
    co_await EmergencyOwnKeys::create();
    if (barrier.generation(identity.accountId) != generation || !validity())
        refuse();
    auto store = std::make_shared<EmergencyPrivateStore>(Token {}, std::move(keychain), barrier,
        std::move(identity), std::move(localKey), std::move(validity));
    // A strong pointer in the hook would keep the store alive for as long as the hook is held, and
    // the destructor would not run.
    std::weak_ptr<EmergencyPrivateStore> weak = store;
    store->m_slot->own([weak] {
        if (const auto s = weak.lock())
            s->close();
    });
    store->m_slot->check();
    co_return store;
}

namespace {

// Both conditions are evaluated at each call, not captured as a result. An empty `current` adds no
// condition.
EmergencyPrivateStore::Current sessionValidity(
    std::shared_ptr<pin::PinSession> session, EmergencyPrivateStore::Current current)
{
    return [session, current] { return session->valid() && (!current || current()); };
}

// Looks the key up in the session at each call, so a session that has dropped its key yields an
// empty span instead of an old copy.
std::function<std::span<const std::uint8_t>()> sessionKey(std::shared_ptr<pin::PinSession> session)
{
    return [session]() -> std::span<const std::uint8_t> {
        return session->localKey() ? session->localKey()->view() : std::span<const std::uint8_t>();
    };
}

core::session::PinEnvelopeIdentity sessionIdentity(const pin::PinSession &session)
{
    // Besides needing an unlocked session, this refuses an identity of a different account, which
    // would otherwise name and seal another account's entry.
    if (!session.identity() || !session.localKey()
        || session.identity()->accountId != session.accountId())
        refuse();
    return *session.identity();
}

// The candidate's own copy of the key, wiped with the store.
std::function<std::span<const std::uint8_t>()> ownedKey(core::SecretBytes key)
{
    // std::function copies its closure, so the key sits behind a shared pointer and the copies
    // refer to one buffer.
    auto held = std::make_shared<core::SecretBytes>(std::move(key));
    return [held]() -> std::span<const std::uint8_t> { return held->view(); };
}

} // namespace

QCoro::Task<std::shared_ptr<EmergencyPrivateStore>> EmergencyPrivateStore::open(
    std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
    std::shared_ptr<pin::PinSession> session, Current current)
{
    auto identity = sessionIdentity(*session);
    auto key = sessionKey(session);
    auto validity = sessionValidity(session, std::move(current));
    auto store = co_await create(
        std::move(keychain), barrier, std::move(identity), std::move(key), std::move(validity));
    try {
        const std::function<QCoro::Task<void>(MaterialPtr)> nothing
            = [](MaterialPtr) { return noWork(); };
        // Running an empty operation reads and decodes the record, so open fails for a missing or
        // unreadable one instead of returning a store that fails at first use.
        co_await store->withMaterial(nothing);
    } catch (...) {
        store->close();
        throw;
    }
    co_return store;
}

QCoro::Task<std::shared_ptr<EmergencyPrivateStore>> EmergencyPrivateStore::initialize(
    std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
    std::shared_ptr<pin::PinSession> session, Current current)
{
    auto identity = sessionIdentity(*session);
    auto key = sessionKey(session);
    auto validity = sessionValidity(session, std::move(current));
    auto store = co_await create(
        std::move(keychain), barrier, std::move(identity), std::move(key), std::move(validity));
    try {
        // A raw pointer is enough because `store` stays in this coroutine's frame until the
        // awaited body has ended.
        auto *self = store.get();
        const EmergencyRecordSlot::Body body
            = [self](const core::SecretBytes &key) { return self->initializeRecord(key); };
        co_await self->m_slot->serial(body);
    } catch (...) {
        store->close();
        throw;
    }
    co_return store;
}

QCoro::Task<void> EmergencyPrivateStore::initializeRecord(const core::SecretBytes &key)
{
    if (co_await m_slot->read())
        refuse();
    const auto &id = m_slot->identity();
    const auto material = asStoreFailure(
        [&] { return EmergencyOwnKeys::instance()->generate(id.accountId, id.deviceId); });
    // Registered before the first suspension, so a close during the write disposes the new
    // material too.
    m_live.insert(material);
    std::exception_ptr failure;
    try {
        co_await firstWrite(key, *material);
    } catch (...) {
        // The exception is held back so that success and failure share the same disposal below
        // before it is rethrown.
        failure = std::current_exception();
    }
    material->dispose();
    m_live.erase(material);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> EmergencyPrivateStore::withMaterial(
    std::function<QCoro::Task<void>(MaterialPtr)> function)
{
    // Keeps the store alive while the operation waits or runs, even if the caller drops its last
    // pointer; the body captures only `this`.
    const auto self = shared_from_this();
    // Named: GCC 12 destroys a closure made inside a co_await expression twice.
    const EmergencyRecordSlot::Body body
        = [this, function](const core::SecretBytes &key) { return runWithMaterial(key, function); };
    co_await m_slot->serial(body);
}

// Takes `function` by value because the closure that starts this coroutine passes its captured
// copy, while the key stays a reference to the slot's.
QCoro::Task<void> EmergencyPrivateStore::runWithMaterial(
    const core::SecretBytes &key, std::function<QCoro::Task<void>(MaterialPtr)> function)
{
    const auto material = co_await readRecord(key);
    m_live.insert(material);
    std::exception_ptr failure;
    try {
        m_slot->check();
        co_await function(material);
        // A session locked while the function ran discards what it did.
        m_slot->check();
    } catch (...) {
        failure = std::current_exception();
    }
    material->dispose();
    m_live.erase(material);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<std::pair<EmergencyIdentityDeclaration, EmergencyDeviceKeyCertificate>>
EmergencyPrivateStore::publicKeys()
{
    // The operation returns nothing, so the result travels through this shared holder. Declaration
    // and certificate are copied out before the material is disposed, and a failed operation
    // throws before the empty holder could be read.
    auto keys = std::make_shared<
        std::optional<std::pair<EmergencyIdentityDeclaration, EmergencyDeviceKeyCertificate>>>();
    // Named: GCC 12 destroys a coroutine argument made from a temporary twice.
    const std::function<QCoro::Task<void>(MaterialPtr)> collect = [keys](MaterialPtr m) {
        keys->emplace(m->declaration(), m->certificate());
        return noWork();
    };
    co_await withMaterial(collect);
    co_return std::move(**keys);
}

QCoro::Task<void> EmergencyPrivateStore::importCandidateMaterial(
    std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
    core::session::PinEnvelopeIdentity identity, core::SecretBytes localKey, Current validity,
    std::shared_ptr<EmergencySharedKeys> shared)
{
    auto key = ownedKey(std::move(localKey));
    auto store = co_await create(
        std::move(keychain), barrier, std::move(identity), std::move(key), std::move(validity));
    auto *self = store.get();
    try {
        const EmergencyRecordSlot::Body body = [self, shared](const core::SecretBytes &key) {
            return self->importRecord(key, shared);
        };
        co_await self->m_slot->serial(body);
    } catch (...) {
        store->close();
        throw;
    }
    // The candidate store lives for this one import, so it is closed on success as well as on
    // failure.
    store->close();
}

QCoro::Task<void> EmergencyPrivateStore::importRecord(
    const core::SecretBytes &key, std::shared_ptr<EmergencySharedKeys> shared)
{
    const auto &id = m_slot->identity();
    if (!shared || shared->disposed() || shared->accountId() != id.accountId)
        refuse();
    // Made even when a record exists, since it then serves as the expected value for the
    // comparison. If anything below throws, the caller's close disposes it through m_live.
    const auto mine = asStoreFailure(
        [&] { return EmergencyOwnKeys::instance()->generateForShared(*shared, id.deviceId); });
    m_live.insert(mine);
    const auto existing = co_await m_slot->read();
    if (!existing) {
        co_await firstWrite(key, *mine);
    } else {
        const auto held = co_await readRecord(key);
        m_live.insert(held);
        // The device seed and serial are not compared: the device keeps its own key.
        const bool same = held->accountId() == mine->accountId()
            && held->recipientKeyVersion() == mine->recipientKeyVersion()
            && constantTimeEqual(held->settingsKey().view(), mine->settingsKey().view())
            && constantTimeEqual(held->rootSeed().view(), mine->rootSeed().view())
            && constantTimeEqual(held->recipientKeyPair().view(), mine->recipientKeyPair().view());
        held->dispose();
        if (!same)
            refuse();
    }
    mine->dispose();
    m_slot->check();
}

QCoro::Task<void> EmergencyPrivateStore::withCandidateMaterial(
    std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
    core::session::PinEnvelopeIdentity identity, core::SecretBytes localKey, Current validity,
    std::function<QCoro::Task<void>(MaterialPtr)> function)
{
    auto key = ownedKey(std::move(localKey));
    auto store = co_await create(
        std::move(keychain), barrier, std::move(identity), std::move(key), std::move(validity));
    try {
        co_await store->withMaterial(std::move(function));
    } catch (...) {
        store->close();
        throw;
    }
    store->close();
}

} // namespace emergency

namespace emergency {
namespace {

// Disposes a handed-out material and drops it from the live set when the operation ends.
struct LiveMaterial
{
    std::set<EmergencyPrivateStore::MaterialPtr> &live;
    EmergencyPrivateStore::MaterialPtr material;
    ~LiveMaterial()
    {
        material->dispose();
        live.erase(material);
    }
};

// The receiver state archives the stored pair at its version and the shared pair at the active
// one; any format error counts as a missing archive.
bool archivesBothEnds(const core::SecretBytes &state, std::int64_t from,
    const EmergencyOwnMaterial &material, std::int64_t to, const EmergencySharedKeys &shared)
{
    // Declared before the wiper, so that the wiper is destroyed first and still finds the parsed
    // values.
    nlohmann::json json;
    // The parsed copy holds the archived key pairs.
    const WipedJson wipe(json);
    try {
        json = nlohmann::json::parse(state.view().begin(), state.view().end());
        if (!json.is_object() || json.value("schema", nlohmann::json()) != 1
            || json.value("activeVersion", nlohmann::json()) != to)
            return false;
        const auto &versions = json.at("versions");
        // Looks under versions, the version as a decimal string, signal, identity; version 2 is
        // the key "2". A missing step throws and ends as false below, and text that is not Base64
        // also gives false.
        const auto archives = [&](std::int64_t version, const core::SecretBytes &pair) {
            const auto &identity = versions.at(std::to_string(version)).at("signal").at("identity");
            if (!identity.is_string())
                return false;
            auto bytes = core::base64::decode(identity.get_ref<const std::string &>());
            const bool same = bytes && constantTimeEqual(*bytes, pair.view());
            // The decoded pair is a second plain copy of the secret, outside the parsed JSON, so
            // it is wiped separately.
            if (bytes)
                sodium_memzero(bytes->data(), bytes->size());
            return same;
        };
        return archives(from, material.recipientKeyPair())
            && archives(to, shared.recipientKeyPair());
    } catch (const nlohmann::json::exception &) {
        return false;
    }
}

} // namespace

// Overwrites the record this object read before. Without a remembered text there is nothing to
// compare the entry with, so it refuses.
QCoro::Task<void> EmergencyPrivateStore::replaceRecord(
    const core::SecretBytes &key, const EmergencyOwnMaterial &material, bool signerPending)
{
    m_slot->check();
    if (!m_lastText)
        refuse();
    std::string text;
    {
        const auto record = encodeRecord(material, signerPending);
        text = m_slot->seal(key, record.view());
    }
    // The entry must still be the text read earlier; one that has since been changed or removed is
    // not overwritten.
    if (co_await m_slot->read() != m_lastText)
        refuse();
    std::exception_ptr failure;
    try {
        co_await m_slot->write(text);
        if (co_await m_slot->read() != text)
            refuse();
        // Must precede readRecord, which would otherwise compare the new entry with the old text
        // and refuse it.
        m_lastText = text;
        const auto back = co_await readRecord(key);
        back->dispose();
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure after the write leaves the store unsure of the entry: it closes.
    if (failure) {
        close();
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> EmergencyPrivateStore::adoptRotation(std::shared_ptr<SharedStoreView> store)
{
    const auto self = shared_from_this();
    const EmergencyRecordSlot::Body body
        = [this, store](const core::SecretBytes &key) { return runAdopt(key, store); };
    co_await m_slot->serial(body);
}

QCoro::Task<void> EmergencyPrivateStore::runAdopt(
    const core::SecretBytes &key, std::shared_ptr<SharedStoreView> store)
{
    const auto stored = co_await readRecord(key);
    m_live.insert(stored);
    const LiveMaterial storedGuard {m_live, stored};
    const auto &shared = store->sharedKeys;
    // `disposed` is a snapshot from when the view was made, whereas the shared keys are asked
    // again now. Root and settings key must equal the stored ones: a rotation changes the
    // recipient pair and nothing else.
    if (store->disposed || !shared || shared->disposed()
        || shared->accountId() != m_slot->identity().accountId
        || store->rootPublicKey != stored->declaration().rootPublicKey
        || !constantTimeEqual(shared->settingsKey().view(), stored->settingsKey().view())
        || !constantTimeEqual(shared->rootSeed().view(), stored->rootSeed().view()))
        refuse();
    const auto active = shared->activeVersion();
    const auto version = stored->recipientKeyVersion();
    const bool samePair
        = constantTimeEqual(shared->recipientKeyPair().view(), stored->recipientKeyPair().view());
    // Already up to date, so repeating an adoption succeeds without a write.
    if (active == version && samePair)
        co_return;
    // Only a forward move to a different pair remains. From version 1 to active version 3, the
    // archive must hold the stored pair under "1" and the shared pair under "3"; version 2 is not
    // examined. The same pair under another version is refused.
    if (version >= active || samePair
        || !archivesBothEnds(store->receiverState, version, *stored, active, *shared))
        refuse();
    // Takes the pair and version from the shared keys but keeps this device's own seed and serial.
    const auto next = asStoreFailure([&] {
        return EmergencyOwnKeys::instance()->restore(stored->accountId(), stored->deviceId(),
            stored->settingsKey().view(), shared->recipientKeyPair().view(),
            stored->rootSeed().view(), stored->deviceSeed().view(), active, stored->serial());
    });
    m_live.insert(next);
    const LiveMaterial nextGuard {m_live, next};
    co_await replaceRecord(key, *next, m_signerPending);
}

QCoro::Task<void> EmergencyPrivateStore::resolveFirstRoot(std::shared_ptr<SharedStoreView> store)
{
    const auto self = shared_from_this();
    const EmergencyRecordSlot::Body body
        = [this, store](const core::SecretBytes &key) { return runResolve(key, store); };
    co_await m_slot->serial(body);
}

QCoro::Task<void> EmergencyPrivateStore::runResolve(
    const core::SecretBytes &key, std::shared_ptr<SharedStoreView> store)
{
    const auto stored = co_await readRecord(key);
    m_live.insert(stored);
    const LiveMaterial storedGuard {m_live, stored};
    const auto &shared = store->sharedKeys;
    const auto &id = m_slot->identity();
    // Every condition marks a root that was prepared here and not used yet. Equal roots are
    // refused too, since there is then no other root to resolve to.
    if (store->disposed || !shared || shared->disposed() || shared->accountId() != id.accountId
        || stored->serial() != 1 || stored->recipientKeyVersion() != 1 || m_signerPending
        || stored->declaration().rootPublicKey == store->rootPublicKey)
        refuse();
    // Only while no peer trust exists on this device.
    const auto trustName
        = EmergencyRecordSlot::entryName("zemaro.emergency.trust.v1.", id.accountId, id.deviceId);
    const auto trust = co_await m_slot->keychain()->read(trustName);
    // The trust entry is read from the keychain directly, so the slot is checked again after that
    // suspension.
    m_slot->check();
    if (trust)
        refuse();
    const auto next = asStoreFailure(
        [&] { return EmergencyOwnKeys::instance()->generateForShared(*shared, id.deviceId); });
    m_live.insert(next);
    const LiveMaterial nextGuard {m_live, next};
    // The new material must lead to the root the shared store names; a mismatch is refused before
    // the old record is touched.
    if (next->declaration().rootPublicKey != store->rootPublicKey)
        refuse();
    // Unlike an adoption, this replaces the device's own key material as well and writes the flag
    // as clear.
    co_await replaceRecord(key, *next, false);
}

} // namespace emergency
