/*
 * Runs one preparation pass as a chain of awaited steps: load the peers, set up the own keys,
 * stock the receiver pool, send the declaration to each peer in turn. Between the steps it tests
 * that the object is open, its creator still agrees and the PIN session is valid. Key setup is
 * skipped once a pass has got through the pool, while stocking and declaring repeat on every call.
 * The closed flag lives in shared memory, so the tests handed to the setup, the pool and the store
 * read it without pointing back to this object.
 */
#include "features/emergency/application/emergency_contact_preparation.h"

#include "core/failure/caught.h"
#include "core/session/pin_operation_barrier.h"
#include "features/emergency/application/emergency_own_setup.h"
#include "features/emergency/application/emergency_receiver_pool.h"
#include "features/emergency/data/emergency_private_store.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/pin/application/pin_session.h"

// Every call is made before it is awaited: g++ 12 destroys the temporaries of an awaited
// expression twice when the call throws.

namespace emergency {

EmergencyContactPreparation::EmergencyContactPreparation(
    std::shared_ptr<core::KeyValueStore> keychain, core::session::PinOperationBarrier &barrier,
    std::shared_ptr<pin::PinSession> session, std::shared_ptr<history::HistoryKey> historyKey,
    std::shared_ptr<EmergencyKeysGateway> keys,
    std::shared_ptr<EmergencyAccountStoreGateway> accountStore,
    std::shared_ptr<EmergencyPreKeysGateway> preKeys, Current current, PeerLoader peers,
    DeclarationSender sendDeclaration, std::function<void()> prepared)
    : m_keychain(std::move(keychain))
    , m_barrier(barrier)
    , m_session(std::move(session))
    , m_current(std::move(current))
    , m_peers(std::move(peers))
    , m_send(std::move(sendDeclaration))
    , m_prepared(std::move(prepared))
{
    // Captures the shared flag and the session by value instead of this, so the test still answers
    // after the preparation is destroyed. An empty creator test counts as passing.
    const Current parts = [closed = m_closed, creator = m_current, session = m_session] {
        return !*closed && (!creator || creator()) && session->valid();
    };
    m_ownSetup = std::make_shared<EmergencyOwnSetup>(
        m_keychain, m_barrier, m_session, historyKey, keys, accountStore, parts);
    // Must follow the own setup: the gateways are copied there and moved away here, so the reverse
    // order would hand the setup null pointers.
    m_pool = std::make_shared<EmergencyReceiverPool>(m_keychain, m_barrier, m_session,
        std::move(historyKey), std::move(keys), std::move(accountStore), std::move(preKeys), parts);
}

EmergencyContactPreparation::~EmergencyContactPreparation()
{
    close();
}

void EmergencyContactPreparation::close()
{
    *m_closed = true;
    if (m_ownSetup)
        m_ownSetup->close();
    if (m_pool)
        m_pool->close();
}

bool EmergencyContactPreparation::current() const
{
    // A test that throws counts as no longer current, so check() reports it as
    // EmergencyOwnSetupFailure instead of leaking the foreign error.
    try {
        return !*m_closed && (!m_current || m_current()) && m_session->valid();
    } catch (...) {
        return false;
    }
}

void EmergencyContactPreparation::check() const
{
    if (!current())
        throw EmergencyOwnSetupFailure();
}

QCoro::Task<void> EmergencyContactPreparation::prepare()
{
    check();
    // Peers are loaded before any key work, so a failing loader ends the pass with keys and pool
    // untouched.
    auto loading = m_peers();
    auto peers = co_await std::move(loading);
    check();
    if (!m_preparedOnce) {
        auto setting = setUpOwnKeys();
        co_await std::move(setting);
        check();
    }
    const auto pool = m_pool;
    auto stocking = pool->prepare();
    co_await std::move(stocking);
    check();
    if (!m_preparedOnce) {
        // Set before the callback, which therefore sees preparedOnce() as true and runs at most
        // once. A pool failure never gets here, so the next call repeats the key setup; a later
        // declaration failure does not undo the flag.
        m_preparedOnce = true;
        if (m_prepared)
            m_prepared();
    }
    auto declaring = declare(std::move(peers));
    co_await std::move(declaring);
}

QCoro::Task<void> EmergencyContactPreparation::setUpOwnKeys()
{
    const auto ownSetup = m_ownSetup;
    auto failure = std::make_shared<std::exception_ptr>();
    // The setup is a parameter, not a capture: a coroutine copies its parameters into its frame,
    // while captures would die with this temporary lambda at the first suspension.
    auto first = [](std::shared_ptr<EmergencyOwnSetup> setup) -> QCoro::Task<void> {
        auto step = setup->prepare(false);
        co_await std::move(step);
    }(ownSetup);
    co_await core::caught(std::move(first), failure);
    if (!*failure)
        co_return;
    // A first root prepared here before the account's keys arrived gives way to the account's.
    bool linkRequired = false;
    // Rethrown only to look at the type. Other exceptions are swallowed here because the stored
    // pointer still holds them and is rethrown unchanged below.
    try {
        std::rethrow_exception(*failure);
    } catch (const EmergencyBootstrapFailure &e) {
        linkRequired = e.linkRequired();
    } catch (...) { }
    if (!linkRequired)
        std::rethrow_exception(*failure);
    check();
    auto again = ownSetup->prepare(true);
    co_await std::move(again);
}

QCoro::Task<void> EmergencyContactPreparation::declare(std::vector<std::string> peers)
{
    const Current test = [closed = m_closed, creator = m_current, session = m_session] {
        return !*closed && (!creator || creator()) && session->valid();
    };
    auto opening = EmergencyPrivateStore::open(m_keychain, m_barrier, m_session, test);
    const auto store = co_await std::move(opening);
    std::exception_ptr firstFailure;
    auto failure = std::make_shared<std::exception_ptr>();
    auto reading = [](std::shared_ptr<EmergencyPrivateStore> held,
                       std::shared_ptr<EmergencyIdentityDeclaration> out) -> QCoro::Task<void> {
        auto keys = co_await held->publicKeys();
        *out = keys.first;
    };
    const auto declaration = std::make_shared<EmergencyIdentityDeclaration>();
    auto read = reading(store, declaration);
    co_await core::caught(std::move(read), failure);
    if (*failure) {
        store->close();
        std::rethrow_exception(*failure);
    }
    for (const auto &peer : peers) {
        // Losing the session stops the loop at once, and this failure then replaces any send error
        // collected so far.
        if (!current()) {
            store->close();
            throw EmergencyOwnSetupFailure();
        }
        *failure = nullptr;
        auto sending = m_send(peer, *declaration);
        co_await core::caught(std::move(sending), failure);
        // Keeps the earliest error only. With three peers of which the second and third fail, all
        // three are tried and the second one's error is rethrown at the end.
        if (*failure && !firstFailure)
            firstFailure = *failure;
    }
    store->close();
    if (firstFailure)
        std::rethrow_exception(firstFailure);
}

} // namespace emergency
