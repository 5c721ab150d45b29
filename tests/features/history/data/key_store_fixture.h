/*
 * Builds HistoryKeys over in-memory doubles, so that key tests can prepare the server's and the
 * device's side and then look at what was called. Tests seed the two halves first, make the key
 * store with keys(), and hand it to unlocked() for the finished key. The doubles are held by
 * shared pointers, so key stores made from one fixture work on the same data.
 */
#pragma once
// A key store over an in-memory keychain and an in-memory server, with the vectors' device half
// and share.

#include "core/encoding/base64.h"
#include "core/storage/memory_key_value_store.h"
#include "fake_gateway.h"
#include "features/history/application/pin_access.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/crypto/history_key.h"
#include "features/history/data/history_keys.h"
#include "history_test_support.h"
#include "history_vectors.h"

namespace history::test {

// The PIN lock's legacy record and clean-up index, as tests want them.
class FakePinRecords final : public PinLocalRecords
{
public:
    bool guarded = false;
    bool scoped = false;
    bool protocolHistory = false;
    std::optional<std::vector<std::uint8_t>> unprotected;
    std::vector<PinEnvelopeIdentity> remembered;

    QCoro::Task<bool> protectedByPin(std::string) override { co_return guarded; }
    QCoro::Task<std::optional<core::SecretBytes>> unprotectedKey(std::string) override
    {
        if (!unprotected)
            co_return std::nullopt;
        // Copies the bytes, so the field stays filled and a second call gets the same key.
        co_return core::SecretBytes(*unprotected);
    }
    QCoro::Task<void> rememberScope(PinEnvelopeIdentity identity) override
    {
        // Repeated identities are kept, in call order, so tests can count the calls too.
        remembered.push_back(identity);
        co_return;
    }
    QCoro::Task<bool> keepsScopes(std::string) override { co_return scoped; }
    QCoro::Task<bool> keepsProtocolHistory(std::string) override { co_return protocolHistory; }
};

struct KeyStoreFixture
{
    std::shared_ptr<core::MemoryKeyValueStore> store
        = std::make_shared<core::MemoryKeyValueStore>();
    std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
    std::shared_ptr<FakePinRecords> pinRecords = std::make_shared<FakePinRecords>();
    std::optional<bool> soleDevice = true;
    int checks = 0;

    HistoryKeys keys(HistoryKeys::Options options = {})
    {
        // The lambda holds this and reads soleDevice only when it runs: the fixture must outlive
        // the key store, and a test may change the answer after keys(). It replaces any check
        // passed in options, while a caller's pinRecords is kept.
        options.newHistoryCheck = [this]() -> QCoro::Task<std::optional<bool>> {
            ++checks;
            co_return soleDevice;
        };
        if (!options.pinRecords)
            options.pinRecords = pinRecords;
        return HistoryKeys(kAccount, store, gateway, HistoryCrypto::instance(), std::move(options));
    }

    static std::shared_ptr<const core::SecretBytes> localKey()
    {
        return std::make_shared<const core::SecretBytes>(secretHex(kLocalKeyHex));
    }
    static std::shared_ptr<const core::SecretBytes> proof()
    {
        return std::make_shared<const core::SecretBytes>(secretHex(kProofHex));
    }
    static PinEnvelopeIdentity identity() { return {kAccount, kDevice, kRevision, kCredential}; }

    // The server holds the vectors' share; the device its half.
    void serverHoldsVectorShare() { gateway->holdKey(kGeneration, *core::base64::decode(kShare)); }
    void deviceHoldsVectorHalf() { store->put(HistoryKeys::deviceKeyName(kAccount), kDeviceHalf); }

    std::shared_ptr<HistoryKey> unlocked(HistoryKeys keys)
    {
        auto outcome = settle(keys.unlock());
        if (!outcome.succeeded()) {
            // Null when the error is of another type, which the message then shows as "other". The
            // test goes on after the failure, so callers get a null pointer.
            const auto failure = outcome.template failure<core::Failure>();
            ADD_FAILURE() << "unlock failed: " << (failure ? failure->message() : "other");
            return nullptr;
        }
        return *outcome.value;
    }
};

} // namespace history::test
