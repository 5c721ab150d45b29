/*
 * Joins the history feature to the PIN feature by overriding five providers of the container. One
 * gives history code a view of the current PIN session and its secrets, one gives it the PIN's
 * local records, and three let PIN code open, wrap and check the history key. The key operations
 * share one pattern: a gateway with the right credential, a store and a local key go into a
 * HistoryKeys, which unlocks or imports the key. A wrap for a new revision is followed by a second
 * unlock that has to give the same key. Functions that work for an account check that it is still
 * the active one before they use its device secret.
 */
#include "history_pin_wiring.h"

#include "core/failure/failure.h"
#include "core/network/http_client_provider.h"
#include "core/session/pin_protocol_failure.h"
#include "core/state/container.h"
#include "core/storage/key_value_store_provider.h"
#include "core/time/utc_time.h"
#include "features/accounts/application/account_providers.h"
#include "features/history/application/history_providers.h"
#include "features/history/application/pin_access.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/crypto/history_key.h"
#include "features/history/data/history_api.h"
#include "features/history/data/history_gateway.h"
#include "features/history/data/history_keys.h"
#include "features/history/domain/history_failure.h"
#include "features/pin/application/pin_history_hooks.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/data/pin_guarded_store.h"
#include "features/pin/data/pin_local_index.h"
#include "features/pin/domain/pin_failure.h"
#include "features/pin/legacy/legacy_pin_history.h"
#include "features/pin/legacy/local_pin_store.h"

namespace app {

namespace {

// The copies the PIN readers hand out for one build of the holder; the readers zero them when the
// holder is rebuilt or disposed.
struct SessionCopies
{
    // Null here means that the session has no such secret, which copyOf() turns into an empty
    // optional.
    std::shared_ptr<core::SecretBytes> proof;
    std::shared_ptr<core::SecretBytes> grant;
    std::shared_ptr<core::SecretBytes> localKey;
    // Set when a PIN reader threw while the copies were made. PinSessionView::secret() then throws
    // too, so that an expired session is not taken for one that merely lacks the secret.
    bool expired = false;
};

// The caller gets bytes of its own and may move or clear them without touching the kept ones,
// which serve later requests.
std::optional<core::SecretBytes> copyOf(const std::shared_ptr<core::SecretBytes> &kept)
{
    if (!kept)
        return std::nullopt;
    return kept->copy();
}

// A snapshot of one build of the provider: the session, its number and the copies do not change
// afterwards. Validity is the exception, asked of the session at each call, so a view that is
// still held notices that its session has ended.
class PinSessionView final : public history::PinSessionAccess
{
public:
    PinSessionView(std::shared_ptr<pin::PinSessionController> controller,
        std::shared_ptr<pin::PinSession> session, std::uint64_t id, SessionCopies copies)
        : m_controller(std::move(controller))
        , m_session(std::move(session))
        , m_id(id)
        , m_copies(std::move(copies))
    { }

    // Zero stands for no session. The counter is raised before its first session gets a view, so a
    // real session has number 1 or higher.
    std::uint64_t sessionId() const override { return m_session ? m_id : 0; }
    std::optional<std::string> accountId() const override
    {
        if (!m_session)
            return std::nullopt;
        return m_session->accountId();
    }
    std::optional<history::PinEnvelopeIdentity> envelopeIdentity() const override
    {
        if (!m_session)
            return std::nullopt;
        return m_session->identity();
    }
    bool leaseValid() const override
    {
        // Both are needed: a valid session without a lease gives false here, although secret()
        // would still serve it.
        return m_session && m_session->lease() && m_session->valid();
    }
    std::optional<core::SecretBytes> pinProofFor(const std::string &accountId) const override
    {
        return secret(accountId, m_copies.proof);
    }
    std::optional<core::SecretBytes> pinGrantFor(const std::string &accountId) const override
    {
        return secret(accountId, m_copies.grant);
    }
    std::optional<core::SecretBytes> localPinKeyFor(const std::string &accountId) const override
    {
        return secret(accountId, m_copies.localKey);
    }
    void lock() override { m_controller->lock(); }

private:
    // The order of the checks decides the answer. No session or another account gives nullopt; the
    // right account with an ended session throws; a valid session without this secret gives
    // nullopt through copyOf(). Since the account is compared first, a question about another
    // account does not fail with this session's expiry.
    std::optional<core::SecretBytes> secret(
        const std::string &accountId, const std::shared_ptr<core::SecretBytes> &kept) const
    {
        if (!m_session || m_session->accountId() != accountId)
            return std::nullopt;
        // A session that ended after this view was built is as expired as one found so.
        if (m_copies.expired || !m_session->valid())
            throw core::session::PinProtocolFailure(
                "sessionExpired", "Сеанс защиты закрыт. Введите PIN.");
        return copyOf(kept);
    }

    std::shared_ptr<pin::PinSessionController> m_controller;
    std::shared_ptr<pin::PinSession> m_session;
    std::uint64_t m_id;
    SessionCopies m_copies;
};

// The legacy local PIN record and the clean-up index of protocol revisions.
class PinRecords final : public history::PinLocalRecords
{
public:
    PinRecords(std::string accountId, std::shared_ptr<core::KeyValueStore> store)
        : m_accountId(std::move(accountId))
        , m_store(std::move(store))
    { }

    QCoro::Task<bool> protectedByPin(std::string accountId) override
    {
        const pin::LocalPinStore local(accountId, m_store);
        const auto record = co_await local.read();
        // A device without a record counts as unprotected.
        co_return record && record->isProtected;
    }
    QCoro::Task<std::optional<core::SecretBytes>> unprotectedKey(std::string accountId) override
    {
        const pin::LocalPinStore local(accountId, m_store);
        auto key = co_await local.unprotectedKey();
        co_return key;
    }
    QCoro::Task<void> rememberScope(history::PinEnvelopeIdentity identity) override
    {
        // The index belongs to the account these records were made for, while the other methods
        // use the account passed to them. protocolKeys() makes the records with
        // identity.accountId, so there the two agree.
        pin::PinLocalIndex index(m_accountId, m_store);
        co_await index.remember(std::move(identity));
    }
    QCoro::Task<bool> keepsScopes(std::string accountId) override
    {
        // Only the presence of the index entry counts. Its content is not parsed, so an index that
        // entries() could not read still gives true.
        const auto index = co_await m_store->read(pin::PinLocalIndex::key(accountId));
        co_return index.has_value();
    }
    // Looks in the store under each indexed scope for a wrapped key or a reset entry and stops at
    // the first one found. An empty index gives false.
    QCoro::Task<bool> keepsProtocolHistory(std::string accountId) override
    {
        pin::PinLocalIndex index(accountId, m_store);
        std::vector<std::string> scopes;
        bool readable = true;
        try {
            scopes = co_await index.entries();
        } catch (const std::logic_error &) {
            readable = false;
        } catch (const core::FormatError &) {
            readable = false;
        }
        // An index that cannot be read does not prove that there is no protocol history, so the
        // answer is the cautious one: there is some.
        if (!readable)
            co_return true;
        // Each entry is "<device id>/<revision>", checked by the index.
        for (const auto &scope : scopes) {
            // For the entry "phone1/12" the slash is at 6, so the device id is "phone1" and the
            // revision 12. Both store names below are derived from this identity.
            const auto slash = scope.find('/');
            const history::PinEnvelopeIdentity identity {
                accountId, scope.substr(0, slash), std::stoll(scope.substr(slash + 1)), {}};
            const auto record
                = co_await m_store->read(history::HistoryKeys::protocolWrappedKeyName(identity));
            const auto request
                = co_await m_store->read(history::HistoryKeys::protocolResetName(identity));
            if (record || request)
                co_return true;
        }
        co_return false;
    }

private:
    std::string m_accountId;
    std::shared_ptr<core::KeyValueStore> m_store;
};

// Numbers the sessions the PIN holder publishes, so that a new session never takes an old one's.
struct SessionCounter
{
    // Weak, so that counting does not keep a finished session alive. Once that session is gone
    // lock() gives null, and the next session differs from it even if it is allocated at the same
    // address.
    std::weak_ptr<pin::PinSession> last;
    std::uint64_t id = 0;
};

// Throws instead of returning null, so callers use the result unchecked. The id is compared
// because the active account can change while an operation waits; the operation then stops here
// rather than going on with another account's device secret.
std::shared_ptr<const accounts::StoredAccount> activeAccountOf(
    core::state::Container *container, const std::string &accountId)
{
    const auto account = container->read(accounts::activeAccountProvider);
    if (!account || !account->isActive() || account->id != accountId)
        throw history::HistoryFailure("Сначала завершите регистрацию.");
    return account;
}

// The history key store of `identity` over `store`, talking through `gateway`.
std::shared_ptr<history::HistoryKeys> protocolKeys(core::state::Container *container,
    std::shared_ptr<core::KeyValueStore> store, const history::PinEnvelopeIdentity &identity,
    std::shared_ptr<const core::SecretBytes> localKey,
    std::shared_ptr<history::HistoryGateway> gateway,
    std::shared_ptr<const history::HistoryCrypto> crypto)
{
    const auto account = activeAccountOf(container, identity.accountId);
    const auto client = container->read(core::httpClientProvider);
    history::HistoryKeys::Options options;
    options.localKey = std::move(localKey);
    // This identity sets these keys apart from those of LegacyHistory::unlock(), which leaves it
    // unset and passes a PIN proof in the options instead.
    options.envelopeIdentity = identity;
    options.newHistoryCheck
        = history::soleDeviceCheck(client, std::string(account->deviceSecret.text()));
    // The provider holds a pointer to a function object, and the test asks whether that function
    // is set. The records are made over the same store as the keys, so when a configuration passes
    // its own store, the index entries go there together with the wrap.
    const auto records = container->read(history::pinLocalRecordsProvider);
    if (*records)
        options.pinRecords = (*records)(identity.accountId, store);
    return std::make_shared<history::HistoryKeys>(identity.accountId, std::move(store),
        std::move(gateway), std::move(crypto), std::move(options));
}

// A gateway that sends only the new unlock's grant, for as long as it lasts.
std::shared_ptr<history::HistoryGateway> grantGateway(
    core::state::Container *container, const std::string &accountId, pin::PinProtocolAccess access)
{
    const auto account = activeAccountOf(container, accountId);
    history::HistoryApi::PinCredentials pin;
    // A device without PIN has no grant: its requests carry only the device secret.
    if (!access.grant.empty()) {
        pin.pinGrant = std::make_shared<core::SecretBytes>(std::move(access.grant));
        // Evaluated whenever it is called, against a copied expiry time. The comparison is strict:
        // with an expiry of 12:00:00 the grant still holds at 11:59:59 and no longer at 12:00:00
        // itself.
        pin.pinGrantValid
            = [expiresAt = access.expiresAt] { return core::UtcTime::now() < expiresAt; };
    }
    return std::make_shared<history::HistoryApi>(container->read(core::httpClientProvider),
        std::string(account->deviceSecret.text()), std::move(pin));
}

// Shows that the history opens under the given credential and keeps nothing: the key is disposed
// as soon as it has been unlocked. There is no result for failure, since whatever goes wrong
// reaches the caller as an exception. The parameters are taken by value because the coroutine
// still needs them after its first suspension.
QCoro::Task<pin::PinHistoryOpen> openHistory(core::state::Container *container,
    history::PinEnvelopeIdentity identity, core::SecretBytes localKey,
    pin::PinProtocolAccess access)
{
    const auto kept = std::make_shared<core::SecretBytes>(std::move(localKey));
    const auto crypto = co_await history::HistoryCrypto::create();
    const auto gateway = grantGateway(container, identity.accountId, std::move(access));
    const auto keys = protocolKeys(container, container->read(core::secureKeyValueStoreProvider),
        identity, kept, gateway, crypto);
    std::shared_ptr<history::HistoryKey> key;
    try {
        key = co_await keys->unlock();
    } catch (...) {
        // This is the same object that protocolKeys() received, so clearing it wipes the bytes for
        // the HistoryKeys as well. It therefore has to come after the last use of keys, here as on
        // the successful path.
        kept->clear();
        throw;
    }
    key->dispose();
    kept->clear();
    co_return pin::PinHistoryOpen::Opened;
}

// Checks the target identity and the open key separately, because either could belong to another
// account. A missing key, a closed one and one of another account give the same error.
// wrapOpenKey() calls this before it removes anything from the store.
void requireOpen(const std::shared_ptr<history::HistoryKey> &open, const std::string &accountId,
    const history::PinEnvelopeIdentity &identity)
{
    if (identity.accountId != accountId)
        throw history::HistoryFailure("Ключ истории принадлежит другому аккаунту.");
    if (!open || open->closed() || open->accountId() != accountId)
        throw history::HistoryFailure("Ключ истории не открыт.");
}

// Opens the history key of `identity` through `keys`; it must be `open`.
QCoro::Task<void> requireSame(std::shared_ptr<history::HistoryKeys> keys,
    std::shared_ptr<history::HistoryKey> open, pin::PinHistoryWrapFailures failures)
{
    const auto reopened = co_await keys->unlock();
    // The generation alone is not enough, since different key bytes could carry the same number.
    // The result is kept in a variable so that the reopened key is disposed before the function
    // returns or throws.
    const bool same = reopened->generation() == open->generation()
        && reopened->exportForLink() == open->exportForLink();
    reopened->dispose();
    // The code and the text come from the caller, so a mismatch is reported in the terms of the
    // configuration that asked for the check.
    if (!same)
        throw core::session::PinProtocolFailure(failures->code, failures->differs);
}

// Stores `open` under the new revision through the configuration's store, then opens it from
// there again: a wrap that cannot be read back fails the configuration, not a later unlock.
QCoro::Task<void> wrapOpenKey(core::state::Container *container, std::string accountId,
    std::shared_ptr<history::HistoryKey> open, std::shared_ptr<history::HistoryGateway> gateway,
    std::shared_ptr<core::KeyValueStore> store, history::PinEnvelopeIdentity identity,
    core::SecretBytes localKey, pin::PinHistoryWrapFailures failures)
{
    const auto kept = std::make_shared<core::SecretBytes>(std::move(localKey));
    requireOpen(open, accountId, identity);
    const auto crypto = co_await history::HistoryCrypto::create();
    const auto keys = protocolKeys(container, store, identity, kept, gateway, crypto);
    // A record of an earlier, never activated prepare of this revision belongs to another
    // credential: left in place it would refuse every later wrap.
    const auto name = history::HistoryKeys::protocolWrappedKeyName(identity);
    // Done after requireOpen() and after the crypto and the keys are made, so a failure in any of
    // those leaves the stored record untouched.
    co_await store->remove(name);
    // Reads the name back to be sure that the removal took effect. If a record is still there, the
    // configuration stops before the import.
    const auto left = co_await store->read(name);
    if (left)
        throw core::session::PinProtocolFailure(failures->code, failures->notRemoved);
    auto bytes = open->exportForLink();
    // The key goes in under its existing generation. It is the same key under another wrap, and
    // requireSame() compares that number too.
    co_await keys->importKey(std::move(bytes), open->generation());
    // A second HistoryKeys over the same store makes the check start from what was stored, not
    // from anything the first one may still hold in memory.
    const auto check = protocolKeys(container, store, identity, kept, gateway, crypto);
    co_await requireSame(check, open, std::move(failures));
    kept->clear();
}

// Opens the history key under a new credential, through the grant of its first unlock.
QCoro::Task<void> checkOpenKey(core::state::Container *container, std::string accountId,
    std::shared_ptr<history::HistoryKey> open, std::shared_ptr<core::KeyValueStore> store,
    history::PinEnvelopeIdentity identity, core::SecretBytes localKey,
    pin::PinProtocolAccess access, pin::PinHistoryWrapFailures failures)
{
    const auto kept = std::make_shared<core::SecretBytes>(std::move(localKey));
    requireOpen(open, accountId, identity);
    const auto crypto = co_await history::HistoryCrypto::create();
    // Unlike wrapOpenKey(), which is handed a gateway, this one builds its own from the new
    // access. The check thus depends on the new credential and not on the session that is open
    // now.
    const auto gateway = grantGateway(container, accountId, std::move(access));
    const auto keys = protocolKeys(container, store, identity, kept, gateway, crypto);
    co_await requireSame(keys, open, std::move(failures));
    kept->clear();
}

// The account's open history key wrapped for a new revision.
QCoro::Task<void> wrapForRevision(core::state::Container *container, std::string accountId,
    std::shared_ptr<core::KeyValueStore> store, history::PinEnvelopeIdentity identity,
    core::SecretBytes localKey, pin::PinHistoryWrapFailures failures)
{
    const auto holder = container->read(history::historyKeyProvider);
    // Waits for a key that is still loading, and a failed load throws here. A null key is caught
    // later by requireOpen().
    const auto open = co_await holder->value();
    // The current session's gateway, kept built (and its copies unwiped) while the wrap runs.
    const auto watching = container->listen<history::HistoryGateway>(
        history::historyGatewayProvider, [](std::shared_ptr<history::HistoryGateway>) {});
    const auto gateway = container->read(history::historyGatewayProvider);
    co_await wrapOpenKey(container, std::move(accountId), open, gateway, std::move(store),
        std::move(identity), std::move(localKey), std::move(failures));
}

// A fresh copy of the account's open history key; throws while none is open.
core::SecretBytes openKeyExport(core::state::Container *container)
{
    const auto holder = container->read(history::historyKeyProvider);
    const auto &state = holder->state();
    // There are two ways to have no key: the holder has no value, or its value is a null pointer.
    // The export is synchronous, so a key that is still loading also throws here, whereas
    // wrapForRevision() would wait for it.
    if (!state.hasValue() || !*state.value())
        throw std::runtime_error("no open history key");
    return (*state.value())->exportForLink();
}

// The account's open history key, opened again under a new credential.
QCoro::Task<void> checkUnderCredential(core::state::Container *container, std::string accountId,
    std::shared_ptr<core::KeyValueStore> store, history::PinEnvelopeIdentity identity,
    core::SecretBytes localKey, pin::PinProtocolAccess access, pin::PinHistoryWrapFailures failures)
{
    // The session's gateway is not needed here, because checkOpenKey() makes one from the access
    // passed in.
    const auto holder = container->read(history::historyKeyProvider);
    const auto open = co_await holder->value();
    co_await checkOpenKey(container, std::move(accountId), open, std::move(store),
        std::move(identity), std::move(localKey), std::move(access), std::move(failures));
}

// A history client that proves the legacy PIN with `proof` (none: without the header).
std::shared_ptr<history::HistoryGateway> proofGateway(core::state::Container *container,
    const std::string &deviceSecret, std::shared_ptr<const core::SecretBytes> proof)
{
    history::HistoryApi::PinCredentials pin;
    pin.pinProof = std::move(proof);
    return std::make_shared<history::HistoryApi>(
        container->read(core::httpClientProvider), deviceSecret, std::move(pin));
}

// Puts the proof under shared ownership, since a gateway and the key options use the same bytes.
// No proof stays null. The object itself is created non-const, which is what lets the release
// function of open() cast the const away and clear it.
std::shared_ptr<const core::SecretBytes> heldProof(std::optional<core::SecretBytes> bytes)
{
    if (!bytes)
        return nullptr;
    return std::make_shared<core::SecretBytes>(std::move(*bytes));
}

// The legacy PIN path's part of the history: the server's check of a proof, binding the key to
// the device's local key, and the key held open through a move to the six-digit PIN.
class LegacyHistory final : public pin::PinLegacyHistory
{
public:
    LegacyHistory(core::state::Container *container, std::string accountId,
        std::string deviceSecret, std::shared_ptr<core::KeyValueStore> store)
        : m_container(container)
        , m_accountId(std::move(accountId))
        , m_deviceSecret(std::move(deviceSecret))
        , m_store(std::move(store))
    { }

    QCoro::Task<void> verify(std::optional<core::SecretBytes> proof) override
    {
        const auto gateway = proofGateway(m_container, m_deviceSecret, heldProof(std::move(proof)));
        // The reply is not looked at. The proof counts as verified when the request does not
        // throw, whether or not the server holds a share of the key.
        co_await gateway->key();
    }

    QCoro::Task<void> bind(
        std::optional<core::SecretBytes> proof, core::SecretBytes localKey) override
    {
        // Looks for legacy entries before unlocking, because unlock() treats a device without them
        // as a new one and may create a key. With none of the three names in the store there is
        // nothing to bind.
        bool any = false;
        for (const auto &name : legacyNames()) {
            const auto item = co_await m_store->read(name);
            any = any || item.has_value();
        }
        if (!any)
            co_return;
        try {
            // Opening the key with the local key is what binds it; the opened key itself is not
            // needed and is disposed. The empty function means that no check for a changed
            // situation runs between the waits.
            const auto key = co_await unlock(heldProof(std::move(proof)),
                std::make_shared<core::SecretBytes>(std::move(localKey)), [] {});
            key->dispose();
        } catch (const history::HistoryFailure &failure) {
            // A destroyed history has no key left to bind, so it counts as done. Other history
            // failures go on to the caller.
            if (!failure.destroyed())
                throw;
        }
    }

    QCoro::Task<Held> open(std::optional<core::SecretBytes> proof, core::SecretBytes localKey,
        std::function<void()> current) override
    {
        const auto local = std::make_shared<core::SecretBytes>(std::move(localKey));
        const auto proven = heldProof(std::move(proof));
        std::shared_ptr<history::HistoryKey> key;
        try {
            key = co_await unlock(proven, local, current);
            // Runs once more because unlock() ends with a wait. If it throws, the key has already
            // been assigned, which is why the handler disposes it.
            current();
        } catch (...) {
            local->clear();
            if (key)
                key->dispose();
            throw;
        }
        // The local key has served its purpose once the key is open. The callbacks below receive
        // the local key of the new revision as an argument.
        local->clear();
        // The configuration proves the legacy PIN through the same proof while it wraps.
        const auto gateway = proofGateway(m_container, m_deviceSecret, proven);
        auto binding = std::make_shared<pin::PinHistoryBinding>();
        binding->accountId = m_accountId;
        // These callbacks are built on the key opened above and do not ask the history key holder.
        // The lambda is not a coroutine: it passes its captures by value, so a task that has
        // started does not depend on the lambda or the binding staying alive.
        binding->wrapForRevision
            = [container = m_container, key, gateway, accountId = m_accountId](
                  std::shared_ptr<core::KeyValueStore> store, history::PinEnvelopeIdentity identity,
                  core::SecretBytes localKey, pin::PinHistoryWrapFailures failures) {
                  return wrapOpenKey(container, accountId, key, gateway, std::move(store),
                      std::move(identity), std::move(localKey), std::move(failures));
              };
        binding->checkUnder = [container = m_container, key, accountId = m_accountId](
                                  std::shared_ptr<core::KeyValueStore> store,
                                  history::PinEnvelopeIdentity identity, core::SecretBytes localKey,
                                  pin::PinProtocolAccess access,
                                  pin::PinHistoryWrapFailures failures) {
            return checkOpenKey(container, accountId, key, std::move(store), std::move(identity),
                std::move(localKey), std::move(access), std::move(failures));
        };
        binding->exportKey = [key] { return key->exportForLink(); };
        // Hands the opened key over together with the function that gives it up. The caller runs
        // that function when the move is over and uses none of the callbacks afterwards: they
        // share this key, and the gateway sends the proof that is cleared here.
        co_return Held {binding, [key, proven] {
                            key->dispose();
                            if (proven)
                                std::const_pointer_cast<core::SecretBytes>(proven)->clear();
                        }};
    }

private:
    // The per-account key of a legacy device: bound to the local key once opened with it, or
    // created on the account's only device when there is none anywhere.
    // `current` runs after every wait; the store the keys write to runs it too.
    QCoro::Task<std::shared_ptr<history::HistoryKey>> unlock(
        std::shared_ptr<const core::SecretBytes> proof,
        std::shared_ptr<const core::SecretBytes> localKey, std::function<void()> current)
    {
        const auto crypto = co_await history::HistoryCrypto::create();
        current();
        // Wraps the member store for this one operation. The keys, the records and the reads below
        // go through it, so they stop as soon as current() throws.
        const auto store = std::make_shared<pin::PinGuardedStore>(m_store, current);
        const auto gateway = proofGateway(m_container, m_deviceSecret, proof);
        const auto soleDevice
            = history::soleDeviceCheck(m_container->read(core::httpClientProvider), m_deviceSecret);
        history::HistoryKeys::Options options;
        options.pinProof = proof;
        options.localKey = std::move(localKey);
        options.newHistoryCheck = soleDevice;
        const auto records = m_container->read(history::pinLocalRecordsProvider);
        if (*records)
            options.pinRecords = (*records)(m_accountId, store);
        const auto keys = std::make_shared<history::HistoryKeys>(
            m_accountId, store, gateway, crypto, std::move(options));
        bool local = false;
        for (const auto &name : legacyNames()) {
            const auto item = co_await store->read(name);
            local = local || item.has_value();
        }
        if (!local) {
            // A key held on the server or half-held here came from another device: making a new
            // one would cut this device off the account's history.
            const auto share = co_await gateway->key();
            current();
            const auto half
                = co_await store->read(history::HistoryKeys::deviceKeyName(m_accountId));
            if (share || half)
                throw history::HistoryFailure(
                    "Ключ истории не найден. Подключите устройство через QR.");
            const auto sole = co_await soleDevice();
            current();
            // Only a definite yes goes on to make a key. An empty answer, which leaves the
            // question open, is refused just like a no.
            if (!sole || !*sole)
                throw history::HistoryFailure(
                    "Подключите устройство через QR, чтобы сохранить общий ключ истории.");
            // The server comes first because its reply gives the generation under which the new
            // key is stored.
            const auto created = co_await gateway->createKey();
            current();
            // Imports 32 random bytes, a 256-bit key. The unlock below then opens it in the same
            // way as a key that was there before.
            co_await keys->importKey(crypto->random(32), created.generation);
        }
        auto key = co_await keys->unlock();
        co_return key;
    }

    // The history key's entries of the legacy modes 1 to 3.
    std::vector<std::string> legacyNames() const
    {
        // bind() and unlock() share this list, so they agree on what counts as a key held on this
        // device. The device key entry is left out, since unlock() reads it separately as a sign
        // of a half-held key.
        return {history::HistoryKeys::wrappedKeyName(m_accountId),
            history::HistoryKeys::protectedKeyName(m_accountId),
            history::HistoryKeys::localWrappedKeyName(m_accountId)};
    }

    // Not owned: the container has to outlive this object and the callbacks that open() makes from
    // it.
    core::state::Container *m_container;
    std::string m_accountId;
    std::string m_deviceSecret;
    std::shared_ptr<core::KeyValueStore> m_store;
};

} // namespace

void installHistoryPinAccess(core::state::Container &container)
{
    // Made outside the builder and shared with it, so the count carries over when the provider is
    // rebuilt.
    auto counter = std::make_shared<SessionCounter>();
    container.overrideWith(history::historyPinSessionProvider,
        [counter](core::state::Ref &ref) -> std::shared_ptr<history::PinSessionAccess> {
            // Watching rebuilds the view when the PIN provider changes, which is how history code
            // gets a view of the new session.
            const auto controller = ref.watch(pin::pinSessionProvider);
            const auto session = controller->session();
            // A rebuild for the same session keeps its number. Session A gets 1 and still has 1
            // after a rebuild, a view without a session reports 0, and a later session B gets 2.
            if (session && session != counter->last.lock()) {
                counter->last = session;
                ++counter->id;
            }
            SessionCopies copies;
            if (session) {
                try {
                    copies.proof = pin::pinProofFor(ref, session->accountId());
                    copies.grant = pin::pinGrantFor(ref, session->accountId());
                    copies.localKey = pin::localPinKeyFor(ref, session->accountId());
                } catch (const core::session::PinProtocolFailure &) {
                    // The first reader that throws leaves the copies after it null. That does no
                    // harm, because secret() looks at expired before it looks at a copy.
                    copies.expired = true;
                }
            }
            return std::make_shared<PinSessionView>(
                controller, session, counter->id, std::move(copies));
        });
    container.overrideWithValue(history::pinLocalRecordsProvider,
        std::make_shared<history::PinLocalRecordsFactory>(
            [](std::string accountId, std::shared_ptr<core::KeyValueStore> store) {
                return std::make_shared<PinRecords>(std::move(accountId), std::move(store));
            }));
    // The factories from here on capture the container's address, not its contents, and read
    // providers when they are used. What they create must not be used after the container is gone.
    container.overrideWithValue(pin::pinLegacyHistoryProvider,
        std::make_shared<pin::PinLegacyHistoryFactory>(
            [container = &container](std::string accountId, std::string deviceSecret,
                std::shared_ptr<core::KeyValueStore> store) {
                return std::make_shared<LegacyHistory>(
                    container, std::move(accountId), std::move(deviceSecret), std::move(store));
            }));
    container.overrideWithValue(pin::pinHistoryOpenerProvider,
        std::make_shared<pin::PinHistoryOpener>(
            [container = &container](history::PinEnvelopeIdentity identity,
                core::SecretBytes localKey, pin::PinProtocolAccess access) {
                return openHistory(
                    container, std::move(identity), std::move(localKey), std::move(access));
            }));
    container.overrideWithValue(pin::pinHistoryBindingProvider,
        std::make_shared<pin::PinHistoryBindingFactory>(
            [container = &container](std::string accountId) {
                // Unlike the binding of LegacyHistory::open(), this one holds no key. Each
                // callback finds the account's open key when it is called, so the binding can be
                // made before a key is open and needs no release.
                auto binding = std::make_shared<pin::PinHistoryBinding>();
                binding->accountId = accountId;
                binding->wrapForRevision
                    = [container, accountId](std::shared_ptr<core::KeyValueStore> store,
                          history::PinEnvelopeIdentity identity, core::SecretBytes localKey,
                          pin::PinHistoryWrapFailures failures) {
                          return wrapForRevision(container, accountId, std::move(store),
                              std::move(identity), std::move(localKey), std::move(failures));
                      };
                binding->checkUnder
                    = [container, accountId](std::shared_ptr<core::KeyValueStore> store,
                          history::PinEnvelopeIdentity identity, core::SecretBytes localKey,
                          pin::PinProtocolAccess access, pin::PinHistoryWrapFailures failures) {
                          return checkUnderCredential(container, accountId, std::move(store),
                              std::move(identity), std::move(localKey), std::move(access),
                              std::move(failures));
                      };
                binding->exportKey = [container] { return openKeyExport(container); };
                return binding;
            }));
}

} // namespace app
