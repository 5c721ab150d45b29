/*
 * Each simulated device has its own keychain, operation barrier and PIN session but refers to one
 * shared server object, so what one device's engine writes through the gateways is what the next
 * one reads. The two gateway fakes keep their state in public fields: a test sets those, or hooks
 * that run before the state is consulted, and afterwards reads back the counters and recorded
 * writes. Helpers that look inside a device open the real stores over its keychain and close them
 * again. ownDeclaration and heldPeerTrust read what an engine has stored, so a setup has to run
 * before them.
 */
#pragma once

// Devices of one account over in-memory keychains, with an account store and a keys endpoint
// kept in memory that a test scripts as an adversary: conflicts on every write, lost answers,
// replayed copies, foreign declarations.

#include "core/crypto/secret_bytes.h"
#include "core/session/completion.h"
#include "core/session/pin_operation_barrier.h"
#include "core/storage/memory_key_value_store.h"
#include "emergency_keys_fixture.h"
#include "features/emergency/application/emergency_account_restore.h"
#include "features/emergency/application/emergency_account_synchronizer.h"
#include "features/emergency/application/emergency_key_bootstrap.h"
#include "features/emergency/application/emergency_own_setup.h"
#include "features/emergency/crypto/emergency_account_snapshot.h"
#include "features/emergency/data/emergency_account_store_gateway.h"
#include "features/emergency/data/emergency_keys_gateway.h"
#include "features/emergency/data/emergency_private_store.h"
#include "features/emergency/data/emergency_trust_store.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_shared_keys.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/crypto/history_key.h"
#include "features/pin/application/pin_session.h"
#include "settle.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace emergency {

// Readable in assertion messages.
inline void PrintTo(const EmergencyIdentityDeclaration &d, std::ostream *os)
{
    *os << d.accountId << " root " << d.rootVersion << ":" << d.rootPublicKey << " recipient "
        << d.recipientKeyVersion << ":" << d.identityKey << " signature " << d.signature;
}

} // namespace emergency

namespace emergency::testing {

inline const std::string kThirdDevice = "cccccccc-dddd-4eee-8fff-000000000000";

// What a failed outcome failed with, for the assertion's message.
template <class T> std::string failureText(const testing_support::Outcome<T> &outcome)
{
    if (!outcome.error)
        return "no failure";
    // An exception_ptr can be examined only by rethrowing it and catching the result.
    try {
        std::rethrow_exception(outcome.error);
    } catch (const std::exception &e) {
        // typeid on the caught reference gives the thrown type, not std::exception, so the message
        // tells the failure classes apart.
        return std::string(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Pins a peer's declaration (made from fixed secrets) in a device's trust store, as a chat would.
inline void pinPeerIn(const std::shared_ptr<core::KeyValueStore> &keychain,
    core::session::PinOperationBarrier &barrier, const std::shared_ptr<pin::PinSession> &session,
    std::uint8_t pairValue, const std::string &peer)
{
    // This guard stays true, so the helper works whatever the device's own owner flag says.
    const EmergencyTrustStore::Current always = [] { return true; };
    auto store = settle(EmergencyTrustStore::open(keychain, barrier, session, always));
    ASSERT_TRUE(store.succeeded()) << failureText(store);
    const auto pair = recipientPair(pairValue);
    // The three fills differ because restore refuses secrets that equal one another. Only the
    // recipient pair depends on pairValue: pinning one peer with 9 and then 10 offers the same
    // root with another identity key, both at version 1.
    const auto material = EmergencyOwnKeys::instance()->restore(
        peer, kDevice, filled(11), pair.view(), filled(12), filled(13), 1, 1);
    const auto declaration = material->declaration();
    const auto pinned = settle((*store.value)->acceptAuthenticatedDeclaration(declaration, peer));
    (*store.value)->close();
    // Checked after the close, so a refused pin leaves no store open. ASSERT returns from this
    // helper only; the calling test carries on.
    ASSERT_TRUE(pinned.succeeded()) << failureText(pinned);
}

// Whether a device's trust store pinned the peer.
inline bool pinnedIn(const std::shared_ptr<core::KeyValueStore> &keychain,
    core::session::PinOperationBarrier &barrier, const std::shared_ptr<pin::PinSession> &session,
    const std::string &peer)
{
    const EmergencyTrustStore::Current always = [] { return true; };
    auto store = settle(EmergencyTrustStore::open(keychain, barrier, session, always));
    // A store that does not open counts as not pinned, so false alone does not prove that the peer
    // is absent.
    if (!store.succeeded())
        return false;
    auto identity = settle((*store.value)->identity(peer));
    (*store.value)->close();
    return identity.succeeded() && *identity.value;
}

// Holds at most one copy and replaces it by compare and swap: a writer names the version it
// believes is held, or 0 for an empty store.
class FakeAccountStore final : public EmergencyAccountStoreGateway
{
public:
    // Request loses a write before it takes effect, Answer after it. Both throw the same network
    // failure, so the caller cannot tell from the error whether its copy was stored.
    enum class Loss { None, Request, Answer };

    QCoro::Task<std::optional<EmergencyAccountStoreCopy>> get() override
    {
        ++gets;
        // The hook runs before the answer is chosen, so a change it makes to held or replay is
        // already seen by this same get.
        if (onGet)
            co_await onGet();
        // Copies: g++ 12 moves from what co_return names.
        auto answer = replay ? replay : held;
        // A replay hides the held copy from every get until the test clears it, while put goes on
        // comparing with held.
        co_return answer;
    }
    QCoro::Task<EmergencyAccountStoreCopy> put(
        EmergencyAccountStoreCopy copy, std::int64_t expectedVersion) override
    {
        // Recorded before any outcome is decided, so sent also lists the writes that were lost or
        // refused.
        sent.push_back(copy);
        // A hook that replaces held here acts as another device writing between this caller's read
        // and its write, and makes the version check below fail.
        if (onPut)
            co_await onPut();
        // Disarmed before throwing, so one loss hits one write and a retry gets through. held is
        // untouched.
        if (lose == Loss::Request) {
            lose = Loss::None;
            throw EmergencyAccountStoreFailure(
                "Нет связи с сервером.", EmergencyAccountStoreFailure::kNetwork);
        }
        // With version 4 held, a put that expects 4 passes and one that expects 3 conflicts. The
        // copy's own version is not compared with the expected one. A conflict leaves an armed
        // Answer loss waiting for the next accepted write.
        if (alwaysConflict || expectedVersion != (held ? held->version : 0))
            throw EmergencyAccountStoreFailure(
                "conflict", EmergencyAccountStoreFailure::kVersionConflict);
        held = copy;
        // The copy is already stored. If it carried version 1 over an empty store, a plain repeat
        // that expects 0 now conflicts, and the caller has to read to learn that its own write
        // won.
        if (lose == Loss::Answer) {
            lose = Loss::None;
            throw EmergencyAccountStoreFailure(
                "Нет связи с сервером.", EmergencyAccountStoreFailure::kNetwork);
        }
        co_return copy;
    }

    std::optional<EmergencyAccountStoreCopy> held;
    std::optional<EmergencyAccountStoreCopy> replay;
    std::vector<EmergencyAccountStoreCopy> sent;
    int gets = 0;
    bool alwaysConflict = false;
    Loss lose = Loss::None;
    std::function<QCoro::Task<void>()> onGet;
    std::function<QCoro::Task<void>()> onPut;
};

// Keeps one declaration per account and one certificate per device. Tests may fill the maps
// directly to plant a foreign declaration.
class FakeKeys final : public EmergencyKeysGateway
{
public:
    QCoro::Task<std::optional<EmergencyIdentityDeclaration>> identity(
        std::string accountId) override
    {
        ++reads;
        if (onIdentity)
            co_await onIdentity();
        std::optional<EmergencyIdentityDeclaration> answer;
        if (const auto it = identities.find(accountId); it != identities.end())
            answer = it->second;
        co_return answer;
    }
    QCoro::Task<EmergencyIdentityDeclaration> publishIdentity(
        EmergencyIdentityDeclaration declaration, std::int64_t expectedRecipientKeyVersion,
        std::int64_t expectedRootVersion) override
    {
        // Counts refused publications too.
        ++publishes;
        const auto it = identities.find(declaration.accountId);
        const bool none = it == identities.end();
        // Both versions must match what is held, and an unknown account counts as 0 and 0. A held
        // declaration with recipient key version 5 and root version 1 is replaced only by a caller
        // that names 5 and 1.
        if ((none ? 0 : it->second.recipientKeyVersion) != expectedRecipientKeyVersion
            || (none ? 0 : it->second.rootVersion) != expectedRootVersion)
            throw EmergencyKeysFailure("conflict");
        identities[declaration.accountId] = declaration;
        // confirmAs changes the answer alone: the map keeps what was sent, so the caller is told
        // of a declaration other than the stored one.
        auto answer = confirmAs ? *confirmAs : declaration;
        co_return answer;
    }
    QCoro::Task<> publishDevice(EmergencyDeviceKeyCertificate certificate) override
    {
        // The latest certificate for a device replaces the earlier one without a look at its
        // serial.
        certificates[certificate.deviceId] = certificate;
        co_return;
    }

    std::map<std::string, EmergencyIdentityDeclaration> identities;
    std::map<std::string, EmergencyDeviceKeyCertificate> certificates;
    std::optional<EmergencyIdentityDeclaration> confirmAs;
    int reads = 0;
    int publishes = 0;
    std::function<QCoro::Task<void>()> onIdentity;
};

// What two or three devices of the account share: the server and the history key's bytes.
struct AccountServer
{
    std::shared_ptr<FakeAccountStore> store = std::make_shared<FakeAccountStore>();
    std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
};

// The server is held by reference and must outlive the device.
struct Device
{
    // Every device gets the same account, session secret and history key bytes. Only the device id
    // and the key's generation vary, so two devices can open each other's copies or disagree on
    // the generation alone.
    explicit Device(
        AccountServer &server, const std::string &device = kDevice, std::int64_t generation = 3)
        : server(server)
        , keychain(std::make_shared<core::MemoryKeyValueStore>())
        , session(std::make_shared<pin::PinSession>(kAccount, std::nullopt,
              core::SecretBytes(filled(0x42)), nullptr,
              core::session::PinEnvelopeIdentity {kAccount, device, 3, "vesk/pin/1/credential"},
              false))
        , historyKey(std::make_shared<history::HistoryKey>(kAccount, generation,
              core::SecretBytes(filled(0x77)), history::HistoryCrypto::instance()))
    { }

    // Each call makes a new engine over the same keychain and session, so calling it again
    // resembles a restart that keeps the stored records.
    std::shared_ptr<EmergencyOwnSetup> setup()
    {
        return std::make_shared<EmergencyOwnSetup>(
            keychain, barrier, session, historyKey, server.keys, server.store, owner);
    }
    std::shared_ptr<EmergencyAccountSynchronizer> synchronizer()
    {
        return std::make_shared<EmergencyAccountSynchronizer>(
            keychain, barrier, session, historyKey, server.keys, server.store, owner);
    }
    std::shared_ptr<EmergencyAccountRestore> restorer(bool resolve = false)
    {
        return std::make_shared<EmergencyAccountRestore>(
            keychain, barrier, session, historyKey, server.store, server.keys, owner, resolve);
    }
    // This engine is given neither the account store nor the history key; the keys endpoint is its
    // only way to the server.
    std::shared_ptr<EmergencyKeyBootstrap> bootstrap()
    {
        return std::make_shared<EmergencyKeyBootstrap>(
            keychain, barrier, session, server.keys, owner);
    }

    // Peeks at the raw keychain entry without opening the store, so a record that cannot be
    // decrypted still counts as present.
    bool hasPrivateRecord() const
    {
        return keychain->peek(EmergencyPrivateStore::storageKey(kAccount, deviceId())).has_value();
    }
    bool hasTrustRecord() const
    {
        return keychain->peek(EmergencyTrustStore::storageKey(kAccount, deviceId())).has_value();
    }
    const std::string &deviceId() const { return session->identity()->deviceId; }

    EmergencyIdentityDeclaration ownDeclaration()
    {
        const EmergencyPrivateStore::Current always = [] { return true; };
        auto store = settle(EmergencyPrivateStore::open(keychain, barrier, session, always));
        EXPECT_TRUE(store.succeeded());
        auto keys = settle((*store.value)->publicKeys());
        (*store.value)->close();
        return keys.value->first;
    }
    // Pins a peer in this device's trust store, as a chat would.
    void pinPeer(std::uint8_t pairValue, const std::string &peer = kOtherAccount)
    {
        pinPeerIn(keychain, barrier, session, pairValue, peer);
    }
    // The peer trust of the copy the server holds, opened with this device's history key.
    std::string heldPeerTrust()
    {
        const auto snapshots = *settle(EmergencyAccountSnapshot::create()).value;
        const std::function<bool()> always = [] { return true; };
        const auto &held = *server.store->held;
        // Opening needs this device's own root public key and the version the server holds, so the
        // device must already have keys and a copy must have been written.
        const auto opened = snapshots->open(held.ciphertext, always, *historyKey,
            ownDeclaration().rootPublicKey, session, held.version);
        const auto bytes = opened->peerTrust();
        opened->dispose();
        return std::string(bytes.view().begin(), bytes.view().end());
    }

    AccountServer &server;
    std::shared_ptr<core::MemoryKeyValueStore> keychain;
    core::session::PinOperationBarrier barrier;
    std::shared_ptr<pin::PinSession> session;
    std::shared_ptr<history::HistoryKey> historyKey;
    // Setting this to false turns the guard off for engines already made, because the callback
    // reads the flag at each call.
    bool ownerCurrent = true;
    // Captures this: a copied Device would go on reading the flag of the original.
    std::function<bool()> owner = [this] { return ownerCurrent; };
};

} // namespace emergency::testing
