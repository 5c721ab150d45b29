/*
 * Brings this device's emergency stores and the account's published identity into agreement and
 * returns the device's own declaration. prepare enters the PIN barrier, runQueued takes its turn
 * among the bootstraps of the same device, and runBody does the work, calling check after every
 * wait. The private store comes first, then the identity and the device certificate are published,
 * then the trust store follows. Both stores live for one run only, while a failed session test
 * closes the bootstrap for good.
 */
#include "features/emergency/application/emergency_key_bootstrap.h"

#include "core/session/pin_operation_barrier.h"
#include "core/storage/key_value_store.h"
#include "features/emergency/application/emergency_engine_steps.h"
#include "features/emergency/data/emergency_keys_gateway.h"
#include "features/emergency/data/emergency_private_store.h"
#include "features/emergency/data/emergency_trust_store.h"
#include "features/emergency/domain/emergency_bytes.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_id.h"
#include "features/pin/application/pin_session.h"

// Every call is made before it is awaited: g++ 12 destroys the temporaries of an awaited
// expression twice when the call throws, and these calls throw on every refusal.

namespace emergency {
namespace {

// The bootstraps queued per device, apart from the synchronizations' chain.
steps::KeyedChain &chain()
{
    // One chain for the whole process, so separate bootstrap objects of the same device also wait
    // for each other.
    static steps::KeyedChain tails;
    return tails;
}

} // namespace

bool EmergencyKeyBootstrap::same(
    const EmergencyIdentityDeclaration &a, const EmergencyIdentityDeclaration &b)
{
    // Payload and signature count as well, so a declaration with the same keys but signed anew is
    // a different one.
    return a.accountId == b.accountId && a.rootVersion == b.rootVersion
        && a.rootPublicKey == b.rootPublicKey && a.recipientKeyVersion == b.recipientKeyVersion
        && a.identityKey == b.identityKey && a.payload == b.payload && a.signature == b.signature;
}

EmergencyKeyBootstrap::EmergencyKeyBootstrap(std::shared_ptr<core::KeyValueStore> keychain,
    core::session::PinOperationBarrier &barrier, std::shared_ptr<pin::PinSession> session,
    std::shared_ptr<EmergencyKeysGateway> keys, Current current)
    : m_keychain(std::move(keychain))
    , m_barrier(barrier)
    , m_session(std::move(session))
    , m_keys(std::move(keys))
    , m_current(current ? std::move(current) : Current([] { return true; }))
    , m_accountId(m_session->accountId())
    , m_generation(barrier.generation(m_accountId))
{
    // The callback holds a bare this, so the registration must end before the object does; close()
    // gives it up and the destructor calls close().
    m_release = m_barrier.own(m_accountId, [this]() -> QCoro::Task<void> {
        close();
        co_return;
    });
}

EmergencyKeyBootstrap::~EmergencyKeyBootstrap()
{
    close();
}

void EmergencyKeyBootstrap::closeStores()
{
    // The member is emptied before the store is closed, so a repeated call finds nothing left to
    // do.
    if (const auto store = std::exchange(m_private, nullptr))
        store->close();
    if (const auto store = std::exchange(m_trust, nullptr))
        store->close();
}

void EmergencyKeyBootstrap::close()
{
    m_closed = true;
    closeStores();
    // close() can come from the barrier, a failed check and the destructor; the exchange lets the
    // release run only once.
    if (auto release = std::exchange(m_release, nullptr))
        release();
}

bool EmergencyKeyBootstrap::current() const
{
    return !m_closed && m_current();
}

void EmergencyKeyBootstrap::check()
{
    bool valid = false;
    try {
        const auto &identity = m_session->identity();
        const auto &localKey = m_session->localKey();
        // The generation must still be the one read at construction, so a bootstrap made before a
        // change in the barrier cannot carry on after it.
        valid = current() && m_session->valid() && identity
            && identity->accountId == m_session->accountId() && localKey && localKey->size() == 32
            && !allZero(localKey->view()) && m_barrier.generation(m_accountId) == m_generation;
    } catch (...) {
        valid = false;
    }
    if (!valid) {
        close();
        throw EmergencyBootstrapFailure();
    }
    // A malformed identifier is the format's own failure and leaves the bootstrap open.
    validateEmergencyId(m_accountId);
    validateEmergencyId(m_session->identity()->deviceId);
}

QCoro::Task<EmergencyBootstrapResult> EmergencyKeyBootstrap::prepare(bool allowCreate)
{
    check();
    const auto self = shared_from_this();
    // The barrier body returns no value, so the result travels through this shared slot, which
    // runBody fills as its last step.
    const auto out = std::make_shared<EmergencyBootstrapResult>();
    const core::session::PinOperationBarrier::Body body
        = [this, allowCreate, out] { return runQueued(allowCreate, out); };
    const core::session::PinOperationBarrier::Cancel cancel = [this] { close(); };
    auto step = m_barrier.run(m_accountId, body, cancel);
    co_await std::move(step);
    co_return *out;
}

QCoro::Task<void> EmergencyKeyBootstrap::runQueued(
    bool allowCreate, std::shared_ptr<EmergencyBootstrapResult> out)
{
    const auto self = shared_from_this();
    const auto key
        = EmergencyPrivateStore::storageKey(m_accountId, m_session->identity()->deviceId);
    // From here every path must reach leave, which is why failures are caught, held and rethrown
    // at the end.
    const auto ticket = chain().enter(key);
    std::exception_ptr failure;
    try {
        if (ticket.previous)
            co_await *ticket.previous;
        auto step2 = runBody(allowCreate, out);
        co_await std::move(step2);
    } catch (...) {
        failure = std::current_exception();
    }
    // Closed before the turn is passed on, so the next bootstrap of this device does not open its
    // stores while these are still open.
    closeStores();
    chain().leave(key, ticket);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> EmergencyKeyBootstrap::runBody(
    bool allowCreate, std::shared_ptr<EmergencyBootstrapResult> out)
{
    check();
    const auto deviceId = m_session->identity()->deviceId;
    const auto privateKey = EmergencyPrivateStore::storageKey(m_accountId, deviceId);
    auto step3 = m_keychain->read(privateKey);
    const auto record = co_await std::move(step3);
    check();
    const auto accountId = m_accountId;
    auto step4 = m_keys->identity(accountId);
    const auto published = co_await std::move(step4);
    check();
    // The account has an identity but this device has no record. A store created here would hold
    // keys other than the published ones, so this refuses even when creation is allowed.
    if (!record && published)
        throw EmergencyBootstrapFailure(true);
    // Refused before anything is written, so a call without permission to create leaves the device
    // as it was.
    if (!record && !allowCreate)
        throw EmergencyBootstrapFailure();
    const std::weak_ptr<EmergencyKeyBootstrap> weak = weak_from_this();
    // A weak pointer, since the bootstrap owns the stores and a strong one would form a cycle.
    // Once the bootstrap is gone the test is false.
    const Current stores = [weak] {
        const auto self = weak.lock();
        return self && self->current();
    };
    auto step5 = record
        ? EmergencyPrivateStore::open(m_keychain, m_barrier, m_session, stores)
        : EmergencyPrivateStore::initialize(m_keychain, m_barrier, m_session, stores);
    m_private = co_await std::move(step5);
    check();
    const auto keys = co_await m_private->publicKeys();
    check();
    const auto &[own, certificate] = keys;
    if (published && !same(*published, own))
        throw EmergencyBootstrapFailure(true);
    // The versions the server is expected to hold, zero for none. With recipient version 3 under
    // root 1 published, 3 and 1 are sent; a first publication sends 0 and 0.
    const std::int64_t expectedRecipient = published ? published->recipientKeyVersion : 0;
    const std::int64_t expectedRoot = published ? published->rootVersion : 0;
    const auto declaration = own;
    auto step7 = m_keys->publishIdentity(declaration, expectedRecipient, expectedRoot);
    const auto confirmed = co_await std::move(step7);
    check();
    // The server's answer must match what was sent before the device certificate goes out under
    // that identity.
    if (!same(confirmed, own))
        throw EmergencyBootstrapFailure();
    const auto device = certificate;
    auto step8 = m_keys->publishDevice(device);
    co_await std::move(step8);
    check();
    const auto trustKey = EmergencyTrustStore::storageKey(m_accountId, deviceId);
    auto step9 = m_keychain->read(trustKey);
    const auto trustRecord = co_await std::move(step9);
    check();
    // Decided by its own record, apart from the private store's. A run that stopped after creating
    // the private store is thus completed by the next one, which opens that store and creates the
    // missing trust store.
    auto step10 = trustRecord
        ? EmergencyTrustStore::open(m_keychain, m_barrier, m_session, stores)
        : EmergencyTrustStore::initialize(m_keychain, m_barrier, m_session, stores);
    m_trust = co_await std::move(step10);
    check();
    out->declaration = own;
}

} // namespace emergency
