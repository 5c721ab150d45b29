// Shared setup of the PIN lock tests: the stand-in server with one registered device, the real
// PIN library loaded by its path, an in-memory keychain with faults on demand, and the services
// of the PIN lock wired as the gate wires them.
#pragma once

#include "core/crypto/secret_bytes.h"
#include "core/network/http_client_provider.h"
#include "core/session/pin_operation_barrier.h"
#include "core/session/pin_protocol_failure.h"
#include "core/storage/memory_key_value_store.h"
#include "features/pin/application/pin_configuration_service.h"
#include "features/pin/application/pin_protocol_recovery.h"
#include "features/pin/application/pin_protocol_unlock_service.h"
#include "features/pin/data/pin_configuration_api.h"
#include "features/pin/data/pin_envelope_store.h"
#include "features/pin/data/pin_native_client.h"
#include "features/pin/data/pin_protocol_api.h"
#include "settle.h"
#include "stand_in_server.h"

#include <QRandomGenerator>
#include <QUuid>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

namespace pin::test {

using core::session::PinProtocolFailure;

// Builds a fresh account, device and set of PIN services for each test and turns their coroutines
// into plain outcomes the tests can check. SetUp registers the account and learns the device id,
// configure takes a PIN through prepare and activate, and unlock opens it again at the server's
// current revision. The configuration and unlock services share one keychain store, one native
// client and one operation barrier, so what one writes the other reads. Callbacks given to the
// services refer back to the fixture: tests steer them by setting its fields and read its counters
// afterwards, so no service may run after the fixture is gone.
inline core::SecretBytes pinOf(const char *digits)
{
    return core::SecretBytes::fromText(digits);
}

inline std::string newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

// Folds an outcome into one word to compare or print. A protocol failure gives its bare code, such
// as "pinInvalid", and is looked for first; another core failure gives "other:" and its message.
// Without either, the result is "ok", "timeout" or "unknown".
template <class T> std::string codeOf(const testing_support::Outcome<T> &outcome)
{
    if (const auto failure = outcome.template failure<PinProtocolFailure>())
        return failure->code();
    if (const auto failure = outcome.template failure<core::Failure>())
        return "other:" + failure->message();
    return outcome.succeeded() ? "ok" : (outcome.timedOut ? "timeout" : "unknown");
}

class PinRoadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The server is one shared instance, so requests, accounts and canned answers of the
        // previous test are dropped before anything is added.
        server().reset();
        client = core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
        accountId = newUuid();
        secret = QUuid::createUuid().toString(QUuid::Id128).toStdString();
        server().addAccount(QString::fromStdString(accountId), QString::fromStdString(secret));
        api = std::make_shared<PinProtocolApi>(client, secret);
        const auto device = settle(api->currentDevice());
        // The configuration API and the envelope store below need the device id. A failed
        // assertion here ends SetUp, and the test body is then not run.
        ASSERT_TRUE(device.succeeded()) << codeOf(device);
        deviceId = *device.value;
        config = std::make_shared<PinConfigurationApi>(client, secret, accountId, deviceId);
        envelopes = std::make_shared<PinEnvelopeStore>(store, accountId, deviceId);
    }

    static StandInServer &server() { return StandInServer::shared(); }

    // The history key's wrap for a new revision, as the history area would write it: one record
    // written and read back through the (guarded) store it is given. Under a new credential the
    // key opens as `heldHistory` says.
    std::shared_ptr<PinHistoryBinding> history()
    {
        auto binding = std::make_shared<PinHistoryBinding>();
        binding->accountId = accountId;
        // Reads the record for the given revision and compares it with heldHistory; a missing
        // record counts as different too. The coroutine reaches the fixture through its closure
        // after it resumes, so the binding must stay alive until the check ends.
        binding->checkUnder
            = [this](std::shared_ptr<core::KeyValueStore> keychain, PinEnvelopeIdentity identity,
                  core::SecretBytes, PinProtocolAccess access,
                  PinHistoryWrapFailures failures) -> QCoro::Task<void> {
            ++historyChecks;
            EXPECT_EQ(access.grant.size(), 32u);
            const auto name = "zemaro.history.wrapped.v4." + identity.accountId + "."
                + identity.deviceId + "." + std::to_string(identity.revision);
            const auto text = co_await keychain->read(name);
            if (text != heldHistory)
                throw PinProtocolFailure(failures->code, failures->differs);
        };
        // An empty key throws a plain runtime error and not a protocol failure, so callers meet an
        // exception that carries no code.
        binding->exportKey = [this] {
            if (exportedHistoryKey.empty())
                throw std::runtime_error("closed");
            return core::SecretBytes(exportedHistoryKey);
        };
        binding->wrapForRevision
            = [](std::shared_ptr<core::KeyValueStore> keychain, PinEnvelopeIdentity identity,
                  core::SecretBytes, PinHistoryWrapFailures failures) -> QCoro::Task<void> {
            const auto name = "zemaro.history.wrapped.v4." + identity.accountId + "."
                + identity.deviceId + "." + std::to_string(identity.revision);
            // Removing the old record first keeps the read-back honest: if the write were lost, a
            // leftover "wrapped" from an earlier try would otherwise pass as the new one.
            co_await keychain->remove(name);
            co_await keychain->write(name, "wrapped");
            const auto back = co_await keychain->read(name);
            if (back != "wrapped")
                throw PinProtocolFailure(failures->code, failures->differs);
        };
        return binding;
    }

    // Each call gives a new service with no preparation of its own. To go on with a prepared one,
    // a test must keep the pointer or hand it to configure.
    std::shared_ptr<PinConfigurationService> configurationService()
    {
        return PinConfigurationService::make(
            {config, native, store, barrier, accountId, deviceId, {}});
    }

    // Prepares and activates a PIN (and a panic PIN) for the current revision.
    testing_support::Outcome<void> configure(const char *digits, const char *panic = nullptr,
        PinAuthority authority = {}, std::shared_ptr<PinConfigurationService> service = {})
    {
        if (!service)
            service = configurationService();
        const auto status = settle(api->status());
        EXPECT_TRUE(status.succeeded());
        // Revision 0 means no PIN yet and selects "setup"; any other revision selects "change". A
        // failed status also falls back to 0, but the expectation above has then already marked
        // the test as failed.
        const auto revision = status.value ? status.value->revision : 0;
        std::optional<core::SecretBytes> panicPin;
        if (panic)
            panicPin = pinOf(panic);
        // Both steps need the authority: prepare gets a copy and activate takes the original.
        auto prepared = settle(service->prepare(history(), localKey.copy(), pinOf(digits),
            revision == 0 ? "setup" : "change", revision, authority.copy(), std::move(panicPin)));
        // A failed prepare is returned as it is, and activate is not called.
        if (!prepared.succeeded())
            return prepared;
        return settle(service->activate(std::move(authority)));
    }

    std::shared_ptr<PinProtocolUnlockService> unlockService()
    {
        // Stands in for opening the history key during recovery: it reports success whatever the
        // identity and access, and checks only the key.
        auto recovery = std::make_shared<PinProtocolRecovery>(store,
            [this](PinEnvelopeIdentity, core::SecretBytes key,
                PinProtocolAccess) -> QCoro::Task<PinHistoryOpen> {
                EXPECT_TRUE(key == localKey); // the history key opens with the device's own key
                co_return PinHistoryOpen::Opened;
            });
        PinMaterialBuilder builder
            = [this](PinProtocolAttempt,
                  core::SecretBytes key) -> QCoro::Task<api::EmergencyMaterial> {
            // Counted before materialFailure may throw, so a failed build is counted as well.
            ++materialBuilds;
            EXPECT_TRUE(key == localKey);
            // Thrown inside the coroutine, the exception is kept in the task and reaches whoever
            // awaits it, as a real build failure would.
            if (materialFailure)
                materialFailure();
            co_return api::EmergencyMaterial {"bWFuaWZlc3Q=", std::string(86, 'A') + "==", {}};
        };
        // withoutBuilder is read here, once: a test must set it before it asks for the service.
        // The other switches are read when the callbacks run and can change later.
        return PinProtocolUnlockService::make({api, native, envelopes, barrier, accountId, deviceId,
            {}, withoutBuilder ? PinMaterialBuilder() : builder, recovery, {},
            [this](const std::string &code) { quietReports.push_back(code); }});
    }

    // The current revision the server reports.
    std::int64_t revision()
    {
        const auto status = settle(api->status());
        // A failed status gives -1, which cannot be mistaken for revision 0 of a device without a
        // PIN.
        return status.value ? status.value->revision : -1;
    }

    // Asks the server for the revision at each call, so the same service can unlock before and
    // after a change. The unlock gets its own limit of 30 seconds.
    testing_support::Outcome<PinProtocolUnlock> unlock(
        const std::shared_ptr<PinProtocolUnlockService> &service, const char *digits)
    {
        return settle(service->unlock(pinOf(digits), revision()), std::chrono::seconds(30));
    }

    std::shared_ptr<core::HttpClient> client;
    std::string accountId;
    std::string secret;
    std::string deviceId;
    std::shared_ptr<core::MemoryKeyValueStore> store
        = std::make_shared<core::MemoryKeyValueStore>();
    std::shared_ptr<core::session::PinOperationBarrier> barrier
        = std::make_shared<core::session::PinOperationBarrier>();
    std::shared_ptr<PinNativeClient> native = std::make_shared<PinNativeClient>(VESK_PIN_LIBRARY);
    std::shared_ptr<PinProtocolApi> api;
    std::shared_ptr<PinConfigurationApi> config;
    std::shared_ptr<PinEnvelopeStore> envelopes;
    // Random for each test; the callbacks compare against it to prove that an unlock recovered
    // this very key.
    core::SecretBytes localKey = core::SecretBytes::random(32);
    int materialBuilds = 0;
    // Thrown from inside the builder when set.
    std::function<void()> materialFailure;
    bool withoutBuilder = false;
    std::vector<std::string> quietReports;
    // Equals what wrapForRevision writes, so checks pass by default; another value makes
    // checkUnder fail.
    std::string heldHistory = "wrapped";
    // What a fresh export of the open history key gives (empty: the key is closed).
    std::vector<std::uint8_t> exportedHistoryKey = std::vector<std::uint8_t>(32, 0x5a);
    int historyChecks = 0;
};

} // namespace pin::test
